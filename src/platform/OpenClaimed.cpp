#include "platform/OpenClaimed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

OpenResult failed(int error) { return OpenResult{Opened::Failed, -1, error}; }

// Locks the system does not offer here are none; only EWOULDBLOCK means another holder.
Opened lockOutcome(int fd, int operation) {
  int status;
  do {
    status = ::flock(fd, operation | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  if (status == 0) return Opened::Claimed;
  if (errno == EWOULDBLOCK) return Opened::Busy;
  if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return Opened::Unlocked;
  return Opened::Failed;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What the claim finds, the descriptor being a regular file.
OpenResult claim(int fd, const std::string& path, const struct stat& opened, Claim how) {
  Opened outcome = Opened::Claimed;
  if (how == Claim::Look) {
    outcome = lockOutcome(fd, LOCK_SH);
    if (outcome == Opened::Claimed) ::flock(fd, LOCK_UN);  // a comparison must not stand in its own writer's way
  } else if (how == Claim::Write) {
    outcome = lockOutcome(fd, LOCK_EX);
    // Locked, but perhaps only after the file was renamed or replaced: then it is not the
    // temporary file any more, and cutting or writing it would reach another name's file.
    struct stat named {};
    if ((outcome == Opened::Claimed || outcome == Opened::Unlocked) &&
        (::lstat(path.c_str(), &named) != 0 || !sameFile(named, opened)))
      outcome = Opened::Swapped;
  }
  if (outcome == Opened::Failed) return failed(-errno);
  const bool kept = outcome == Opened::Claimed || outcome == Opened::Unlocked;
  return OpenResult{outcome, kept ? fd : -1, 0};
}

}  // namespace

OpenResult openClaimed(const std::string& path, int flags, Claim how) {
  const bool cut = (flags & O_TRUNC) != 0;
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return failed(-errno);
  struct stat opened {};
  OpenResult result;
  if (::fstat(fd, &opened) != 0) {
    result = failed(-errno);
  } else if (!S_ISREG(opened.st_mode)) {
    result = OpenResult{Opened::Swapped, -1, 0};
  } else {
    result = claim(fd, path, opened, how);
    if (cut && result.fd >= 0 && ::ftruncate(fd, 0) != 0) result = failed(-errno);
  }
  if (result.fd < 0) ::close(fd);
  return result;
}

}  // namespace platform
