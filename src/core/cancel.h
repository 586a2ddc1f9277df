// A caller's way to stop a long native operation early (Ctrl-C in Python): operations that can
// run for seconds poll it every so many iterations and return what they have when it fires.
#pragma once

namespace sylvix::core {

struct Cancel {
  bool (*poll)(void* ctx) = nullptr;  // true: stop now
  void* ctx = nullptr;

  bool requested() const { return poll != nullptr && poll(ctx); }
};

}  // namespace sylvix::core
