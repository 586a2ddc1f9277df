// Per-thread working memory that survives re-entry: a pool worker can pick up another shot
// while it waits inside a decode that already holds its thread's scratch.
#pragma once

#include <memory>

namespace sylvix::core {

// The calling thread's own T for the lifetime of the lease, or a fresh private T when the
// thread's is already leased further up the stack. One thread slot per type T.
template <class T>
class ThreadLease {
 public:
  ThreadLease() {
    thread_local Slot slot;
    if (slot.in_use) {
      own_ = std::make_unique<T>();
      value_ = own_.get();
    } else {
      slot.in_use = true;
      held_ = &slot.in_use;
      value_ = &slot.value;
    }
  }
  ~ThreadLease() {
    if (held_) *held_ = false;
  }
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

  T& operator*() { return *value_; }
  T* operator->() { return value_; }
  T& get() { return *value_; }
  // True when the thread's own T was already leased, so this lease holds a private one.
  bool is_temporary() const { return own_ != nullptr; }

 private:
  struct Slot {
    T value;
    bool in_use = false;
  };
  T* value_ = nullptr;
  bool* held_ = nullptr;
  std::unique_ptr<T> own_;
};

}  // namespace sylvix::core
