#include "platform/OpenBelow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = other.release();
    }
    return *this;
  }
  int get() const { return fd; }
  int release() {
    const int kept = fd;
    fd = -1;
    return kept;
  }

 private:
  int fd;
};

// The names between "/" separators; empty ones (doubled separators) are none.
std::vector<std::string> namesOf(const std::string& below) {
  std::vector<std::string> names;
  std::string name;
  for (char c : below) {
    if (c != '/') {
      name += c;
    } else if (!name.empty()) {
      names.push_back(std::move(name));
      name.clear();
    }
  }
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

int kindError(mode_t mode, bool wantFolder) {
  if (S_ISLNK(mode)) return -ELOOP;
  if (wantFolder) return S_ISDIR(mode) ? 0 : -ENOTDIR;
  if (S_ISDIR(mode)) return -EISDIR;
  return S_ISREG(mode) ? 0 : -EINVAL;
}

// What `fd` turned out to be, against what was wanted.
int checkKind(int fd, bool wantFolder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  return kindError(st.st_mode, wantFolder);
}

}  // namespace

int openBelow(const std::string& root, const std::string& below) {
  const std::vector<std::string> names = namesOf(below);
  if (names.empty()) return -EINVAL;
  for (const std::string& name : names)
    if (name == "." || name == "..") return -EINVAL;

  Fd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return -errno;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    // O_PATH with O_NOFOLLOW opens a link itself, which the check then refuses.
    Fd next(::openat(folder.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -errno;
    if (int status = checkKind(next.get(), true)) return status;
    folder = std::move(next);
  }
  // O_NONBLOCK: a pipe in the file's place neither blocks the open nor is read; on a regular
  // file it changes nothing.
  Fd file(::openat(folder.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return -errno;
  if (int status = checkKind(file.get(), false)) return status;
  return file.release();
}

}  // namespace platform
