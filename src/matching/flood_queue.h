// The flooding matcher's event queue: a radix heap over integer times. Times never go below the
// last one popped, so an event sits in the bucket named by the highest bit where its time differs
// from that last time; popping refills bucket 0 from the first non-empty bucket. Each event is
// moved O(64) times at most, usually a few; buckets keep their capacity between calls. A mask of
// the non-empty buckets makes clearing and finding the next bucket cost the buckets in use, not
// all 65, which is most of a small call.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace sylvix::matching {

struct FloodEvent {
  uint64_t time;
  uint32_t id;       // a node, or a region with kFloodRegionEvent set
  uint32_t version;  // the node's or region's version when scheduled; a mismatch means stale
};

inline constexpr uint32_t kFloodRegionEvent = 1u << 31;

class FloodQueue {
 public:
  void clear() {
    for (uint64_t m = used_; m != 0; m &= m - 1) buckets_[std::countr_zero(m)].clear();
    if (used0_) buckets_[64].clear();
    used_ = 0;
    used0_ = false;
    last_ = 0;
    size_ = 0;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  uint64_t last() const { return last_; }

  // time >= last(): the caller only schedules events at or after the current time.
  void push(const FloodEvent& e) {
    put(e);
    ++size_;
  }

  // The earliest time queued; the queue must not be empty.
  uint64_t min_time() {
    refill();
    return last_;
  }

  // The earliest event (ties in any order); the queue must not be empty.
  FloodEvent pop() {
    refill();
    std::vector<FloodEvent>& b = buckets_[0];
    const FloodEvent e = b.back();
    b.pop_back();
    if (b.empty()) used_ &= ~uint64_t{1};
    --size_;
    return e;
  }

 private:
  // Bucket i of the mask is buckets_[i] for i < 64; bucket 64 (times differing in the top bit)
  // has a flag of its own. Inlined: a call per event moved costs as much as the move.
  [[gnu::always_inline]] void put(const FloodEvent& e) {
    const size_t i = bucket_of(e.time);
    buckets_[i].push_back(e);
    if (i < 64) {
      used_ |= uint64_t{1} << i;
    } else {
      used0_ = true;
    }
  }

  void refill() {
    if (used_ & 1) return;
    size_t i;
    if (used_ != 0) {
      i = static_cast<size_t>(std::countr_zero(used_));
      used_ &= used_ - 1;
    } else {
      i = 64;
      used0_ = false;
    }
    std::vector<FloodEvent>& from = buckets_[i];
    uint64_t lo = from[0].time;
    for (const FloodEvent& e : from) lo = std::min(lo, e.time);
    last_ = lo;
    for (const FloodEvent& e : from) put(e);  // into lower buckets only
    from.clear();
  }

  size_t bucket_of(uint64_t t) const { return t == last_ ? 0 : 64 - static_cast<size_t>(std::countl_zero(t ^ last_)); }

  std::array<std::vector<FloodEvent>, 65> buckets_;
  uint64_t used_ = 0;  // bit i: buckets_[i] is not empty
  bool used0_ = false;  // buckets_[64] is not empty
  uint64_t last_ = 0;
  size_t size_ = 0;
};

}  // namespace sylvix::matching
