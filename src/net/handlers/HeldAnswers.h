// How often the receiver's comparison has answered about each file this program holds, counted
// against the file itself (its device and inode), not against the name a sender asked for: a
// sender may rename what it requests, come back on another connection, receive or ticket, and
// it is still the same file it is guessing at. Each answer says whether a guess of the held
// prefix was right, so a file is answered at most MAX_ANSWERS times until this program writes
// into it (cut at the resume point, or written) or completes it: after that, whatever was
// guessed about it is gone. A file out of answers counts as not held.
//
// One table for the whole engine (the Manager's), on the loop thread. It is bounded: once
// MAX_FILES files are in it, any other file counts as not held.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace net {

class HeldAnswers {
 public:
  static constexpr int MAX_ANSWERS = 2;
  static constexpr size_t MAX_FILES = 4096;

  // One answer about the file `stats` describes: false, and nothing counted, when it has had
  // its answers or the table has no room for it.
  bool take(const uv_stat_t& stats);
  // This program wrote into the file, or completed it: its answers start again.
  void forget(const uv_stat_t& stats);
  size_t files() const { return answers.size(); }

 private:
  using Identity = std::pair<uint64_t, uint64_t>;  // device, inode
  static Identity identityOf(const uv_stat_t& stats) { return {stats.st_dev, stats.st_ino}; }

  std::map<Identity, int> answers;
};

}  // namespace net
