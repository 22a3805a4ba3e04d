// thread::Executor: an object that runs callables on behalf of its callers. Implementations
// supply Schedule, TrySchedule, ScheduleIfReadyToRun, ScheduleAt and num_pending_closures; the
// base class builds Add, ScheduleMany and ScheduleAfterForMigration on them. Thread safety is the
// implementation's.
#ifndef THREAD_EXECUTOR_H_
#define THREAD_EXECUTOR_H_

#include <cstddef>
#include <string>

#include "core/flags/flag.h"
#include "core/time/time.h"
#include "core/types/span.h"
#include "thread/callable.h"
#include "thread/closure.h"

CORE_DECLARE_FLAG(std::string, default_executor);
CORE_DECLARE_FLAG(int32_t, default_executor_threads);

namespace thread {

class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  // Runs `c`: a repeatable closure stays its creator's; a one-shot closure is owned by the
  // scheduled callable, released just before its Run, destroyed with the callable otherwise.
  virtual void Add(Closure* c);
  virtual void Schedule(Callable fn) = 0;
  // Schedules each callable in order; an empty span does nothing.
  virtual void ScheduleMany(core::Span<Callable> fns);
  virtual bool TrySchedule(Callable fn) = 0;
  virtual bool ScheduleIfReadyToRun(Callable fn) = 0;
  // ScheduleAt(core::Now() + d, fn).
  virtual void ScheduleAfterForMigration(core::Duration d, Callable fn);
  virtual void ScheduleAt(core::Time t, Callable fn) = 0;
  virtual size_t num_pending_closures() const = 0;

  // Runs c->Run() on the timed-call thread after `d` (0 when negative; never when infinite). `c`
  // stays the caller's.
  static void Delay(core::Duration d, Closure* c);

  // The calling thread's current-executor slot (thread pool workers store their executor here).
  static Executor** CurrentExecutorPointerInternal();
};

// The do-nothing destructor of the current-executor key.
void noop(void*);

}  // namespace thread

#endif  // THREAD_EXECUTOR_H_
