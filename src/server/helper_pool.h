// Helper threads for timed decodes. A decode runs on a helper so that its caller can stop waiting
// when the budget is spent; a helper that finishes waits for the next decode instead of ending,
// so no thread is started per call. A helper stuck in an overrun decode is merely busy: nothing
// waits for it, and it rejoins the idle set (or ends, when enough helpers are idle) once done.
#pragma once

#include <cstddef>
#include <functional>

namespace sylvix::server {

// Starts `task` at once on an idle helper, or on a new helper when none is idle. False when no
// thread could be started; the task has not run then.
bool run_on_helper(std::function<void()> task);

// Helpers started so far in this process, how many of them wait idle now, and how many are still
// running a task (an abandoned decode among them).
size_t helper_threads_started();
size_t helper_threads_idle();
size_t helper_threads_busy();

}  // namespace sylvix::server
