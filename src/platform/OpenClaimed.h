#pragma once

#include <string>

namespace platform {

// What an open on the receive path takes of the file besides its descriptor. Receives write a
// temporary file only under an exclusive lock of its open file description (flock), which two
// receives in one program do not share, and which a kill releases with the process.
enum class Claim {
  None,   // the file is read or flushed only
  Look,   // a copy held to be compared: nobody may be writing it (the lock is probed, not kept)
  Write,  // the temporary file: locked for this descriptor, and still under its name
};

enum class Opened {
  Claimed,   // `fd` is a regular file, claimed as asked
  Unlocked,  // the same on a file system without locks: nothing keeps two writers apart
  Busy,      // another descriptor holds the lock: another receive is writing the file
  Swapped,   // not a regular file, or no longer under its name: it changed after it was looked at
  Failed,    // `error` (a negative errno) says why
};

struct OpenResult {
  Opened outcome = Opened::Failed;
  int fd = -1;  // only with Claimed and Unlocked
  int error = 0;
};

// Opens `path` with the open(2) `flags`, never waiting for the other end of a pipe or a device
// (O_NONBLOCK, O_NOCTTY), and keeps the descriptor only if it is a regular file. O_TRUNC in
// `flags` cuts the file only once it is claimed: a file another receive writes is never cut.
//
// Runs blocking system calls: call it off the loop thread.
OpenResult openClaimed(const std::string& path, int flags, Claim claim);

}  // namespace platform
