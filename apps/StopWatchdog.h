// A bound on how long a program may take to end once it has been told to stop. Its orderly
// teardown waits for the work of libuv's thread pool, and a file operation blocked for good (an
// open of a pipe nobody writes, a hung network mount) would otherwise keep it alive forever. When
// the bound runs out the process ends with _exit: exit would run the library's destructors,
// which wait for that same blocked thread. What is on the disk then is what a kill leaves.
#pragma once

namespace StopWatchdog {

constexpr int kBoundSeconds = 5;

// What is printed when the bound runs out.
extern const char* const kGivingUpLine;

// Starts the bound: unless disarm() comes first, the process prints kGivingUpLine and ends with
// `status` kBoundSeconds from now. Only the first call counts. Never throws; should the bound not
// start, that is said on standard error and the stop goes on unbounded.
void arm(int status) noexcept;

// The wait that the bound guards is over; a bound under way does nothing any more.
void disarm() noexcept;

}  // namespace StopWatchdog
