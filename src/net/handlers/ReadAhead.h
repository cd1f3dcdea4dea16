// The bytes copy senders read ahead of the stream, shared by every copy connection of the process.
//
// A connection may read ahead up to SEND_LOADED_BYTES alone, and so a transfer runs as fast as
// ever; several share TOTAL, none taking more than an equal part of it once others are in, so
// that a peer who opens many copy connections and reads nothing cannot make the sender hold
// SEND_LOADED_BYTES for each. What a connection holds already is never taken back: it shrinks as
// its chunks go out. The file whose chunks go out may always hold its two pieces (`always`), so
// no connection ever starves. Thread-safe: every engine of the process draws on one pool.
#pragma once

#include <atomic>
#include <cstdint>

namespace net {

class ReadAhead {
 public:
  static constexpr int64_t TOTAL = 32 << 20;

  class Pool {
   public:
    explicit Pool(int64_t total = TOTAL) : total(total) {}
    int64_t held() const { return loaded; }
    int members() const { return shares; }

   private:
    friend class ReadAhead;
    const int64_t total;
    std::atomic<int64_t> loaded{0};
    std::atomic<int> shares{0};
  };

  // The process's pool.
  static Pool& shared();

  // Joins the pool; leaving it gives back whatever is still held.
  explicit ReadAhead(Pool& pool = shared());
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Takes `bytes` more when this connection's part and the pool allow, or when `always`.
  bool take(int64_t bytes, bool always = false);
  // Bytes sent or dropped.
  void give(int64_t bytes);
  int64_t held() const { return mine; }
  // What this connection may hold now.
  int64_t part() const;

 private:
  Pool& pool;
  int64_t mine = 0;
};

}  // namespace net
