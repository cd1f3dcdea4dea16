// The last step of listing an offered folder: each file found is opened once, as it will be
// opened to be sent (below the folder, following no link), and closed again, before any of them
// is announced. A file that cannot be opened (unreadable, gone, or a link or something else that
// took its place since it was listed) is left out with one WARN line naming it, so that it does
// not end the copy halfway. A failure that is no file's own (no descriptor left, an I/O error)
// ends the listing instead: leaving files out for it would lose them.
//
// At most WIDTH opens are in flight. The result goes to `cb` once, as handleFileScan of the files
// kept, in their order, with their records, or as handleFileError. Its owner may delete it at
// any time, its report included (deleteSoon then): nothing more is reported.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/handlers/FilePort.h"

namespace net {

class ReadableFiles {
 public:
  static constexpr size_t WIDTH = 32;

  // `names` (not empty) and `stats` as the scan gave them, files only.
  ReadableFiles(p2p::UvLoop* loop, FilePort* files, std::string root, std::deque<std::string> names,
                std::deque<uv_stat_t> stats, p2p::UvFile::FileCb* cb);
  ~ReadableFiles();
  ReadableFiles(const ReadableFiles&) = delete;
  ReadableFiles& operator=(const ReadableFiles&) = delete;

  // What a failed open of one file means for the listing: that file is left out, or (false) the
  // listing ends.
  static bool leavesOut(int status);

 private:
  struct Trial;

  void start(Trial& trial);
  void tried(Trial& trial, int status, const std::string& msg);

  p2p::UvLoop* loop;
  FilePort* files;
  std::string root;
  std::deque<std::string> names;
  std::deque<uv_stat_t> stats;
  p2p::Liveness::Ref<p2p::UvFile::FileCb> cb;
  std::vector<std::unique_ptr<Trial>> trials;
  std::vector<bool> kept;
  size_t started = 0;
  size_t done = 0;
  bool over = false;
};

}  // namespace net
