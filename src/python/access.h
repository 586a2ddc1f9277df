// Per-object access tracking and thread affinity for Python-facing objects. Plain C++ (no
// Python), so the native tests can exercise it; the binding layer turns refusals into the
// "Already borrowed" / "Already mutably borrowed" RuntimeError and the affinity panic.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace sylvix::py {

inline constexpr const char* kMsgAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kMsgAlreadyMutablyBorrowed = "Already mutably borrowed";

// Shared access is counted up from 0; exclusive access is the value -1. Never waits: a
// conflicting request fails at once.
class AccessCounter {
 public:
  bool try_shared() noexcept {
    int64_t cur = state_.load(std::memory_order_relaxed);
    do {
      if (cur < 0) return false;
    } while (!state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() noexcept {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

  int64_t state() const noexcept { return state_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> state_{0};
};

// For objects bound to the thread that created them.
class ThreadAffinity {
 public:
  ThreadAffinity() : owner_(std::this_thread::get_id()) {}
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_;
};

inline constexpr const char* kMsgWrongThread =
    "{} is bound to the thread that created it and cannot be used from another thread";

}  // namespace sylvix::py
