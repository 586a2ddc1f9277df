#include "server/helper_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sylvix::server {

namespace {

struct HelperPool {
  std::mutex mutex;
  std::condition_variable ready;
  // Every queued task has a waiting helper reserved for it, so a task never waits behind a
  // busy helper.
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;  // waiting helpers not yet reserved
  size_t started = 0;
  size_t running = 0;  // helper threads alive, idle or not
  // More idle helpers than decodes that can run at once would only hold stacks.
  const size_t max_idle = std::max<size_t>(4, std::thread::hardware_concurrency());
};

HelperPool& pool() {
  static HelperPool* p = new HelperPool;  // helpers outlive static destruction at exit
  return *p;
}

void helper_loop(std::function<void()> task) {
  HelperPool& p = pool();
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task reports through its own channel; a throw only means it has nothing to send.
    }
    task = nullptr;  // let go of the task's captures (a cached decoder) before idling
    std::unique_lock<std::mutex> lock(p.mutex);
    if (p.idle >= p.max_idle) {
      --p.running;
      return;
    }
    ++p.idle;
    p.ready.wait(lock, [&] { return !p.tasks.empty(); });
    task = std::move(p.tasks.front());
    p.tasks.pop_front();
  }
}

}  // namespace

bool run_on_helper(std::function<void()> task) {
  HelperPool& p = pool();
  {
    std::unique_lock<std::mutex> lock(p.mutex);
    if (p.idle > 0) {
      try {
        p.tasks.push_back(std::move(task));
      } catch (...) {
        return false;
      }
      --p.idle;
      lock.unlock();
      p.ready.notify_one();
      return true;
    }
    ++p.started;
    ++p.running;
  }
  try {
    std::thread(helper_loop, std::move(task)).detach();
    return true;
  } catch (...) {
    std::lock_guard<std::mutex> lock(p.mutex);
    --p.started;
    --p.running;
    return false;
  }
}

size_t helper_threads_started() {
  std::lock_guard<std::mutex> lock(pool().mutex);
  return pool().started;
}

size_t helper_threads_busy() {
  std::lock_guard<std::mutex> lock(pool().mutex);
  return pool().running - pool().idle;
}

size_t helper_threads_idle() {
  std::lock_guard<std::mutex> lock(pool().mutex);
  return pool().idle;
}

}  // namespace sylvix::server
