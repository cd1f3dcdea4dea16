/*
 * Counts answers per device and inode: an unknown file enters with one answer if there is room,
 * and a known one gains answers until MAX_ANSWERS.
 */
#include "net/handlers/HeldAnswers.h"

namespace net {

bool HeldAnswers::take(const uv_stat_t& stats) {
  auto it = answers.find(identityOf(stats));
  if (it == answers.end()) {
    // A full table refuses only new files; files already in it keep their count.
    if (answers.size() >= MAX_FILES) return false;
    answers.emplace(identityOf(stats), 1);
    return true;
  }
  if (it->second >= MAX_ANSWERS) return false;
  ++it->second;
  return true;
}

void HeldAnswers::forget(const uv_stat_t& stats) { answers.erase(identityOf(stats)); }

}  // namespace net
