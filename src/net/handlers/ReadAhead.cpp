/*
 * Counts one connection's read-ahead both in `mine` and in the pool's shared `loaded`, which take
 * and give change together; the destructor hands back whatever `mine` still holds.
 */
#include "net/handlers/ReadAhead.h"

#include <algorithm>
#include <cassert>

#include "net/handlers/CopyRules.h"

namespace net {

ReadAhead::Pool& ReadAhead::shared() {
  static Pool pool;
  return pool;
}

ReadAhead::ReadAhead(Pool& pool) : pool(pool) { ++pool.shares; }

ReadAhead::~ReadAhead() {
  give(mine);
  --pool.shares;
}

int64_t ReadAhead::part() const {
  // Pool size split by members, counting at least one so an empty pool cannot divide by zero; 32
  // MiB over 4 shares gives 8 MiB before both clamps.
  const int64_t equal = pool.total / std::max(1, pool.shares.load());
  return std::min<int64_t>(SEND_LOADED_BYTES, std::max<int64_t>(equal, 2 * DISK_PIECE));
}

bool ReadAhead::take(int64_t bytes, bool always) {
  assert(bytes >= 0);
  if (!always) {
    if (mine + bytes > part()) return false;
    // Checked and taken in one step: another engine's loop may take at the same time.
    int64_t loaded = pool.loaded.load();
    do {
      if (loaded + bytes > pool.total) return false;
    } while (!pool.loaded.compare_exchange_weak(loaded, loaded + bytes));
  } else {
    // Skips both limits, so `loaded` may exceed the pool's total.
    pool.loaded += bytes;
  }
  mine += bytes;
  return true;
}

void ReadAhead::give(int64_t bytes) {
  assert(bytes >= 0 && bytes <= mine);
  mine -= bytes;
  pool.loaded -= bytes;
}

}  // namespace net
