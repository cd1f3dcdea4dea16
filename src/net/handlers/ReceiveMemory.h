// What one receive of a ticket remembers across the connections of its paths, so that a retry
// stays cheap without letting a sender learn anything about files it did not send: the files
// this receive itself completed, as they were on the disk then. Only those may be shown to a
// sender in the plain exchange under their final name. Shared by the receive sequence and its
// copy connections (which may outlive it).
//
// Bounded whatever the sender announces: once the names kept cost MAX_COMPLETED_BYTES, a file
// completed after is not remembered, and a retry receives it again whole.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace net {

struct ReceiveMemory {
  static constexpr size_t MAX_COMPLETED_BYTES = 8 << 20;
  // What an entry costs beside its name: the map's node and the figures.
  static constexpr size_t ENTRY_BYTES = 96;

  struct Completed {
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    uint64_t ino = 0;
  };

  void complete(const std::string& finalPath, const uv_stat_t& stats) {
    auto it = completed.find(finalPath);
    if (it == completed.end()) {
      const size_t cost = finalPath.size() + ENTRY_BYTES;
      if (completedBytes + cost > MAX_COMPLETED_BYTES) return;
      completedBytes += cost;
      it = completed.emplace(finalPath, Completed{}).first;
    }
    it->second = Completed{static_cast<int64_t>(stats.st_size), stats.st_mtim.tv_sec, stats.st_mtim.tv_nsec,
                           stats.st_ino};
  }
  // True when `stats` is still the file this receive completed under that name.
  bool completedHere(const std::string& finalPath, const uv_stat_t& stats) const {
    auto it = completed.find(finalPath);
    return it != completed.end() && it->second.size == static_cast<int64_t>(stats.st_size) &&
           it->second.mtimeSec == stats.st_mtim.tv_sec && it->second.mtimeNsec == stats.st_mtim.tv_nsec &&
           it->second.ino == stats.st_ino;
  }

  std::map<std::string, Completed> completed;
  size_t completedBytes = 0;  // what the entries of `completed` cost
};

}  // namespace net
