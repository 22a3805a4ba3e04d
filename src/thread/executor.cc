#include "thread/executor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "base/walltime.h"
#include "core/synchronization/mutex.h"
#include "core/time/clock.h"
#include "thread/per_thread.h"
#include "thread/timed_call.h"

CORE_FLAG(std::string, default_executor, "threadpool",
          "Implementation to use for the process's default executor, as returned from "
          "thread::Executor::DefaultExecutor(). If the requested implementation is not known "
          "(e.g., a typo or not linked into the binary), the process will crash.");
CORE_FLAG(int32_t, default_executor_threads, 0,
          "If > 0, the number of threads to use for the default executor.  Otherwise, one thread "
          "per physical cpu (max 32), with at least two threads in debug mode to force "
          "multi-threaded behavior.");

Closure::~Closure() = default;
void Closure::UnusedKeyMethod() {}

namespace thread {

namespace {
std::atomic<int> current_executor_key{0};

// Owns a one-shot closure until it runs; destroys it when dropped without running.
class OneShot {
 public:
  explicit OneShot(Closure* c) : c_(c) {}
  OneShot(OneShot&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  ~OneShot() { delete c_; }
  void operator()() {
    if (c_->IsRepeatable()) {
      c_->Run();  // still ours: destroyed with this callable
      return;
    }
    std::exchange(c_, nullptr)->Run();
  }

 private:
  Closure* c_;
};
}  // namespace

void noop(void*) {}

Executor::~Executor() = default;

void Executor::Add(Closure* c) {
  if (c->IsRepeatable()) {
    Schedule([c] { c->Run(); });
  } else {
    Schedule(OneShot(c));
  }
}

void Executor::ScheduleMany(core::Span<Callable> fns) {
  for (Callable& fn : fns) Schedule(std::move(fn));
}

void Executor::ScheduleAfterForMigration(core::Duration d, Callable fn) {
  ScheduleAt(core::Now() + d, std::move(fn));
}

void Executor::Delay(core::Duration d, Closure* c) {
  if (d < core::ZeroDuration()) d = core::ZeroDuration();
  const core::Time at = core::Now() + d;
  // An infinite duration gives +inf, a timed call that never fires.
  TimedCall::RunAt(base::ToWallTime(at), [c] { c->Run(); });
}

Executor** Executor::CurrentExecutorPointerInternal() {
  return reinterpret_cast<Executor**>(PerThread::Slot(&current_executor_key, noop));
}

}  // namespace thread
