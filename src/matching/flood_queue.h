// The flooding matcher's event queue: a radix heap over integer times. Times never go below the
// last one popped, so an event sits in the bucket named by the highest bit where its time differs
// from that last time; popping refills bucket 0 from the first non-empty bucket. Each event is
// moved O(64) times at most, usually a few; buckets keep their capacity between calls.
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
    for (auto& b : buckets_) b.clear();
    last_ = 0;
    size_ = 0;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  uint64_t last() const { return last_; }

  // time >= last(): the caller only schedules events at or after the current time.
  void push(const FloodEvent& e) {
    buckets_[bucket_of(e.time)].push_back(e);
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
    const FloodEvent e = buckets_[0].back();
    buckets_[0].pop_back();
    --size_;
    return e;
  }

 private:
  void refill() {
    if (!buckets_[0].empty()) return;
    size_t i = 1;
    while (buckets_[i].empty()) ++i;
    auto& from = buckets_[i];
    uint64_t lo = from[0].time;
    for (const FloodEvent& e : from) lo = std::min(lo, e.time);
    last_ = lo;
    for (const FloodEvent& e : from) buckets_[bucket_of(e.time)].push_back(e);
    from.clear();
  }

  size_t bucket_of(uint64_t t) const { return t == last_ ? 0 : 64 - static_cast<size_t>(std::countl_zero(t ^ last_)); }

  std::array<std::vector<FloodEvent>, 65> buckets_;
  uint64_t last_ = 0;
  size_t size_ = 0;
};

}  // namespace sylvix::matching
