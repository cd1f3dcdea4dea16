/*
 * Checks each listed file by really opening it. The constructor starts up to WIDTH Trials, and
 * each Trial reports its result to tried(). tried() records whether the file is kept, then starts
 * the next unopened name on that same Trial. Once every Trial has run out of names, the kept names
 * and stats go to cb in their original order. `over` silences all results after the first fatal
 * error or after the final report.
 */
#include "net/handlers/ReadableFiles.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "p2p/uv/UvLog.h"
#include "p2p/uv/UvLoop.h"

namespace net {

// One open in flight; it moves on to the next file when its result is in.
struct ReadableFiles::Trial : p2p::UvFile::FileCb {
  explicit Trial(ReadableFiles& owner) : owner(owner) {}
  void handleFileOpen() override { owner.tried(*this, 0, ""); }
  void handleFileError(int status, const std::string& msg) override { owner.tried(*this, status, msg); }

  ReadableFiles& owner;
  size_t index = 0;
  std::unique_ptr<FilePort::File> file;
};

ReadableFiles::ReadableFiles(p2p::UvLoop* loop, FilePort* files, std::string root, std::deque<std::string> names,
                             std::deque<uv_stat_t> stats, p2p::UvFile::FileCb* cb)
    : loop(loop),
      files(files),
      root(std::move(root)),
      names(std::move(names)),
      stats(std::move(stats)),
      cb(p2p::UvFile::FileCb::refTo(cb)),
      kept(this->names.size(), false) {
  assert(!this->names.empty() && this->names.size() == this->stats.size());
  // Five names need only five Trials, while a hundred share 32.
  const size_t width = std::min(WIDTH, this->names.size());
  for (size_t i = 0; i < width; ++i) {
    trials.push_back(std::make_unique<Trial>(*this));
    start(*trials.back());
  }
}

// The files still opening are closed once their opens are in; their results go nowhere.
ReadableFiles::~ReadableFiles() = default;

bool ReadableFiles::leavesOut(int status) {
  switch (status) {
    case UV_EACCES:
    case UV_EPERM:
    case UV_ENOENT:
    case UV_ELOOP:
    case UV_ENOTDIR:
    case UV_EISDIR:
    case UV_EINVAL:
    case UV_ENXIO:
    case UV_ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

void ReadableFiles::start(Trial& trial) {
  // `started` counts names handed out so far; `index` ties the result back to its slot in `kept`.
  trial.index = started++;
  trial.file = files->openBelow(root, names[trial.index], &trial);
}

void ReadableFiles::tried(Trial& trial, int status, const std::string& msg) {
  if (over) return;
  // The file reports from inside its own request: it goes on a later turn.
  loop->deleteSoon(std::move(trial.file));
  if (status == 0) {
    kept[trial.index] = true;
  } else if (leavesOut(status)) {
    // The open follows no link, so a loop error here means the name itself is a link.
    const char* why = status == UV_ELOOP ? "a symbolic link, not followed" : msg.c_str();
    UV_LOG("WARN") << "not sent: " << names[trial.index] << ": " << why;
  } else {
    // Set first so that the other Trials' later results are dropped, and cb hears only this one
    // error.
    over = true;
    if (p2p::UvFile::FileCb* to = cb.get()) to->handleFileError(status, msg);
    return;
  }
  // The finished Trial is reused for the next name rather than making a new one.
  if (started < names.size()) return start(trial);
  // `done` counts Trials left without names. With 40 names and 32 Trials, eight restart once, and
  // the report waits for all 32.
  if (++done < trials.size()) return;
  over = true;
  std::deque<std::string> keptNames;
  std::deque<uv_stat_t> keptStats;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!kept[i]) continue;
    keptNames.push_back(std::move(names[i]));
    keptStats.push_back(stats[i]);
  }
  if (p2p::UvFile::FileCb* to = cb.get()) to->handleFileScan(std::move(keptNames), std::move(keptStats));
}

}  // namespace net
