// What the copy handlers need of the file system, behind one interface so that tests can put
// in-memory files (and their failures) in its place. Every operation returns at once and
// reports later, on the loop thread, to a p2p::UvFile::FileCb; a FileCb that is destroyed first
// hears nothing more.
//
// Memory handed to read or write is used in place by a request that may outlive everything
// else: deleting the File drops the results but does not stop a request already started. So
// each read and write takes a `hold`, which the port keeps until that request has completed,
// whether or not anyone still hears of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "p2p/uv/UvFile.h"
#include "platform/OpenClaimed.h"

namespace p2p {
class UvLoop;
}

namespace net {

class FilePort {
 public:
  using Cb = p2p::UvFile::FileCb;
  using Claim = platform::Claim;

  // Besides the system's own codes, an open fails with these.
  static constexpr int BUSY = UV_EBUSY;        // another receive is writing the file
  static constexpr int SWAPPED = UV_EFTYPE;    // not a regular file, or no longer under its name

  // One open file. At most one request at a time.
  class File {
   public:
    virtual ~File() = default;
    // Later results go to `cb`.
    virtual void setCb(Cb* cb) = 0;
    // Up to `len` bytes at `offset` into `bytes`: handleFileRead(bytes, n), n == 0 at the end.
    virtual void read(char* bytes, int len, int64_t offset, std::shared_ptr<void> hold) = 0;
    // All `len` bytes at `offset`: handleFileWrite(bytes, len), or handleFileError.
    virtual void write(const char* bytes, int len, int64_t offset, std::shared_ptr<void> hold) = 0;
    // Sets the file's length: handleFileTruncate().
    virtual void truncate(int64_t length) = 0;
    // Stat of the open file: handleFileStats(stats).
    virtual void stats() = 0;
    // Its data on the disk, then its stat: handleFileFlush(stats).
    virtual void flush() = 0;
  };

  virtual ~FilePort() = default;

  // Starts opening the regular file `path`, taking `claim` of it: handleFileOpen() or
  // handleFileError. The open never waits for the other end of a pipe or a device; anything but
  // a regular file fails with SWAPPED, a file another receive writes with BUSY. With
  // Claim::Write the lock lasts as long as the File (and a request still in flight after it),
  // and a truncating `access` cuts the file only once it is locked.
  virtual std::unique_ptr<File> open(const std::string& path, p2p::UvFile::Access access, Claim claim, Cb* cb) = 0;
  // handleFileStats(stats) or handleFileError.
  virtual void stats(const std::string& path, Cb* cb) = 0;
  // handleFileExists(present, stats) of the entry itself: true for a folder too, and a symbolic
  // link is reported as one (UvFile::isLink), not followed. A missing path is no error.
  virtual void exists(const std::string& path, Cb* cb) = 0;
  // `hold` is kept until the rename is done, whether or not anyone still hears of it: the
  // temporary file's lock must outlast its name.
  virtual void rename(const std::string& from, const std::string& to, Cb* cb, std::shared_ptr<void> hold) = 0;
  // Removes a file or a symbolic link itself: handleFileRemove().
  virtual void remove(const std::string& path, Cb* cb) = 0;
  // A folder's entries on the disk (the renames in it): handleFileFlush(stats). It is done also
  // when `cb` is null or gone.
  virtual void flushFolder(const std::string& path, Cb* cb) = 0;
  // Creates `path` and its missing parents, and puts the entry of each folder it made on the
  // disk (a flush of its parent): handleFileMkdirs(), or handleFileError when it cannot, also
  // when a file stands where a folder is wanted.
  virtual void mkdirs(const std::string& path, Cb* cb) = 0;
  // Every file and folder under `path`, depth first, each folder's files before its subfolders,
  // with their stat records: handleFileScan(names, stats).
  virtual void scan(const std::string& path, Cb* cb) = 0;

  // Expires once the port is gone and every request it started (but a scan) has completed,
  // whether or not anyone still heard of it: until then a later attempt at the same files could
  // meet its writes.
  virtual std::weak_ptr<void> requestsWatch() const = 0;
  // Starts opening for reading `path`, a file below the folder `root`, following no symbolic
  // link below `root` (`root` itself is taken as named): handleFileOpen(), or handleFileError,
  // with UV_ELOOP for a link on the way.
  virtual std::unique_ptr<File> openBelow(const std::string& root, const std::string& path, Cb* cb) = 0;
};

// The real files, through p2p::UvFile on `loop`.
std::unique_ptr<FilePort> newUvFilePort(p2p::UvLoop* loop);

}  // namespace net
