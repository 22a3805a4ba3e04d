// LauncherImpl: the VM thread and what it owns. The JVM is created, used and destroyed on this one
// thread, whose stack is the Java thread stack the options ask for plus the static thread-local
// storage of every loaded object, mapped by the launcher (a guard page below it) and kept to the
// end of the process. Work reaches the thread as callables in a queue; the launcher's
// own requests (create the JVM, run a caller's function with a JNIEnv, destroy the JVM) wait for
// their result through a future.
//
// Thread safety: `mu_` serialises StartVmThread, InvokeInVmThread and Shutdown and is held while
// the caller waits for the VM thread, so only one request is ever outstanding. The JVM handle is
// also published in an atomic, so that readers (Launcher::GetJvm) never wait for a running request.
// The queue has its own mutex, never held while a callable runs. The object lives to the end of
// the process.
//
// Hand-overs: each request is followed by the caller's next one within a fraction of a millisecond
// (the end of main is followed by the JVM's destruction), and waking a thread that went to sleep
// costs about as much. So the VM thread, once its queue is empty, watches the queue's count for
// kHandOverSpinMicros before it sleeps on the queue's mutex; work that arrives meanwhile is taken
// without a wake-up.
#ifndef ZURARADI_JAVA_LAUNCHER_LAUNCHER_IMPL_H_
#define ZURARADI_JAVA_LAUNCHER_LAUNCHER_IMPL_H_

#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/flags/flag.h"
#include "core/synchronization/mutex.h"
#include "thread/callable.h"
#include "thread/executor.h"
#include "zuraradi/java/launcher/jvm_options.h"

CORE_DECLARE_FLAG(uint64_t, java_warn_min_stack_size);
CORE_DECLARE_FLAG(bool, use_adaptable_heap_sizing);

namespace zuraradi_java_launcher {

// The outcome of a request run on the VM thread.
struct JniResult {
  enum Status : int32_t {
    kOk = 0,
    kLoadFailed = 1,       // the JVM library did not load
    kCreateFailed = 2,     // JVM creation failed
    kNoEnv = 3,            // the VM thread got no JNIEnv
    kJavaException = 6,    // the function left a Java exception pending; `message` names its class
  };
  jvalue value = {};
  int32_t status = kOk;
  std::string message;
};

using JniFunction = std::function<jvalue(JNIEnv*)>;

namespace internal {

class LauncherImpl : public thread::Executor {
 public:
  // Takes over `libjvm_handle` (closed with dlclose when released).
  explicit LauncherImpl(void* libjvm_handle);
  ~LauncherImpl() override;

  // Starts the VM thread and creates the JVM on it: 0 on success, 2 when creation failed.
  int StartVmThread(JvmOptions* options);

  // Runs `fn` on the VM thread and waits for its result. Fatal without a JVM.
  JniResult InvokeInVmThread(const JniFunction& fn);

  // With --use_adaptable_heap_sizing, starts the heap-sizing thread, which runs the worker until
  // shutdown or its first failure; 0 (failures to start are fatal). `options` is not used.
  int StartAHSThread(JvmOptions* options);
  // The heap-sizing thread's body (`arg` is the LauncherImpl): builds the worker from the ahs_
  // flags and runs its passes, --ahs_thread_sleep_time_ms apart, while the launcher runs; every
  // failure logs an ERROR and returns. Shutdown ends the pause between passes at once.
  static void* AHSThreadRoutine(void* arg);

  // Destroys the JVM on the VM thread, joins the thread (and the heap-sizing thread) and closes
  // the library. A second call only warns.
  void Shutdown();

  // The JVM handle: null until creation succeeded and again after shutdown. Never blocks.
  JavaVM* vm() const { return vm_.load(std::memory_order_acquire); }

  // Publishes `env` as the calling thread's own environment (null clears it): in the thread's
  // launcher block at TlsAccess::jni_offset_ (when the program exports the block) and as
  // util::java::JniHelper's environment of the thread.
  static void SetThreadLocalJniEnv(JNIEnv* env);

  // Executor interface.
  void Schedule(thread::Callable fn) override;
  bool TrySchedule(thread::Callable fn) override;
  bool ScheduleIfReadyToRun(thread::Callable fn) override;
  void ScheduleAt(core::Time t, thread::Callable fn) override;
  size_t num_pending_closures() const override;

  // Stack sizing. The Java thread stack size in bytes the options ask for (the JVM's default when
  // they name none or a size of 0); fatal for a malformed size.
  static uint64_t GetThreadStackSize(const JvmOptions& options);
  // `java_stack_size` plus the static thread-local storage of every loaded object, rounded up to
  // a multiple of 4096.
  static uint64_t AdjustForTls(uint64_t java_stack_size);
  // The JVM's default thread stack size in bytes; 0 when the JVM does not report it.
  static uint64_t ExtractVmDefaultStackSize();

 private:
  static void* VmThreadRoutine(void* arg);
  // Starts the VM thread into vm_thread_ on a stack of `stack_size` bytes; pthread_create's answer.
  int CreateVmThread(uint64_t stack_size);
  bool QueueReadyToPop() const { return !queue_.empty() || queue_stopped_; }
  // Returns when work is queued or kHandOverSpinMicros have passed, without sleeping.
  void AwaitWorkWithoutSleeping() const;

  std::atomic<JavaVM*> vm_{nullptr};
  void* libjvm_handle_;
  pthread_t* vm_thread_ = nullptr;
  void* vm_stack_ = nullptr;  // the VM thread's stack mapping (guard page first), when mapped here
  size_t vm_stack_bytes_ = 0;
  pthread_t* ahs_thread_ = nullptr;  // set while a heap-sizing thread may run; guarded by mu_
  std::atomic<bool> running_{true};
  // Set when Shutdown begins to take the JVM down, which removes its performance data: the
  // heap-sizing thread then ends quietly instead of reporting the missing file.
  std::atomic<bool> vm_ending_{false};
  core::Mutex mu_;
  // Set by Shutdown once the JVM is gone, so that the heap-sizing thread leaves its pause between
  // passes for the join instead of sleeping it out.
  core::Mutex ahs_mu_;
  bool ahs_stopping_ = false;  // guarded by ahs_mu_

  mutable core::Mutex queue_mu_;
  std::deque<thread::Callable> queue_;
  // queue_.size(), written under queue_mu_ and read without it while the VM thread waits for work.
  std::atomic<size_t> queued_{0};
  bool queue_stopped_ = false;  // never set by the launcher: the thread ends on `running_`
};

// SIGPIPE is ignored from the process's start until the JVM is created: before the JVM installs
// its own handler, a record written to a standard error that is a pipe nobody reads any more
// (`2>&1 | head -1`, `--logtostderr`) would end the program. IgnoreSigpipeUntilJvm keeps the action
// the process started with; RestoreSigpipe puts it back, for the JVM to find and for an exec, and
// does nothing without an IgnoreSigpipeUntilJvm before it.
void IgnoreSigpipeUntilJvm();
void RestoreSigpipe();

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_LAUNCHER_IMPL_H_
