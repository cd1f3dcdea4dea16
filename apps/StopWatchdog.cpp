#include "StopWatchdog.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace StopWatchdog {

// Says kBoundSeconds.
const char* const kGivingUpLine = "file operations still running after 5 s; exiting anyway";

namespace {

enum class State { Idle, Armed, Disarmed, Fired };

// Static storage that needs no destructor: the countdown may still be sleeping while exit runs.
std::atomic<State> state{State::Idle};

void giveUp(int status) {
  State armed = State::Armed;
  if (!state.compare_exchange_strong(armed, State::Fired)) return;  // disarmed meanwhile
  // One write of the whole line, and nothing that could wait for a lock a blocked thread holds.
  char lineFeed = '\n';
  iovec parts[] = {{const_cast<char*>(kGivingUpLine), std::strlen(kGivingUpLine)}, {&lineFeed, 1}};
  (void)!writev(STDERR_FILENO, parts, 2);
  _exit(status);
}

}  // namespace

void arm(int status) noexcept {
  State idle = State::Idle;
  if (!state.compare_exchange_strong(idle, State::Armed)) return;
  try {
    // Detached: a normal end must not wait for the countdown, which dies with the process.
    std::thread([status] {
      std::this_thread::sleep_for(std::chrono::seconds(kBoundSeconds));
      giveUp(status);
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no time bound on the stop: %s\n", e.what());
  }
}

void disarm() noexcept { state = State::Disarmed; }

}  // namespace StopWatchdog
