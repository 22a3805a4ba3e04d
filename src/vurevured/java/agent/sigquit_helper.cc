#include "vurevured/java/agent/sigquit_helper.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "core/log/log.h"
#include "core/synchronization/condition.h"
#include "core/time/duration.h"

namespace vurevured_java_agent {

namespace {
constexpr char kThreadName[] = "SIGQUIT_thread";

// Whether a SIGQUIT runs a handler rather than its default action (the end of the process, as
// under the JVM's -Xrs) or nothing. Asked of the kernel itself: the process's sigaction may answer
// with the record of a handler chained behind the JVM's rather than the one installed.
bool SigQuitIsHandled() {
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
  } action = {};
  if (syscall(SYS_rt_sigaction, SIGQUIT, nullptr, &action, sizeof action.mask) != 0) return false;
  return action.handler != reinterpret_cast<void*>(SIG_DFL) &&
         action.handler != reinterpret_cast<void*>(SIG_IGN);
}

constexpr char kUnhandled[] =
    "no handler for SIGQUIT (the JVM installs none under -Xrs or -XX:+ReduceSignalUsage)";

thread::Options JoinableOptions() {
  thread::Options options;
  options.set_joinable(true);
  return options;
}
}  // namespace

SigQuitHelper SigQuitHelper::sigquits_;

bool SigQuitHelper::Start(int period_seconds) {
  return sigquits_.StartSigQuitThread(period_seconds);
}

void SigQuitHelper::Stop() { sigquits_.StopSigQuitThread(); }

SigQuitHelper::~SigQuitHelper() {
  StopSigQuitThread();
  core::MutexLock lock(&mutex_);
  if (thread_ != nullptr) thread_->Join();
}

bool SigQuitHelper::StartSigQuitThread(int period_seconds) {
  if (period_seconds < kMinPeriodSeconds) {
    LOG(ERROR) << "Refusing periodic thread dumps every " << period_seconds
               << " seconds: the period must be at least " << kMinPeriodSeconds << " second";
    core::MutexLock lock(&mutex_);
    return started_;
  }
  core::MutexLock lock(&mutex_);
  if (started_) return true;
  if (!SigQuitIsHandled()) {
    LOG(ERROR) << "Refusing periodic thread dumps: " << kUnhandled;
    return false;
  }
  // A stopped thread has been woken: it ends promptly.
  if (thread_ != nullptr) thread_->Join();
  thread_ = std::make_unique<MonitorThread>(period_seconds, getpid());
  thread_->Start();
  started_ = true;
  return true;
}

void SigQuitHelper::StopSigQuitThread() {
  core::MutexLock lock(&mutex_);
  if (!started_) return;
  thread_->RequestStop();
  started_ = false;
}

SigQuitHelper::MonitorThread::MonitorThread(int period_seconds, pid_t pid)
    : Thread(JoinableOptions(), kThreadName), period_seconds_(period_seconds), pid_(pid) {}

void SigQuitHelper::MonitorThread::RequestStop() {
  core::MutexLock lock(&mutex_);
  running_ = false;
}

void SigQuitHelper::MonitorThread::Run() {
  const bool* running = &running_;
  auto stopped = [](const bool* r) { return !*r; };
  core::MutexLock lock(&mutex_);
  while (running_) {
    if (mutex_.AwaitWithTimeout(core::Condition(+stopped, running),
                                core::Seconds(period_seconds_))) {
      break;
    }
    // The signal's default action would end the process.
    if (!SigQuitIsHandled()) {
      LOG(ERROR) << "Periodic thread dumps stop: " << kUnhandled;
      break;
    }
    kill(pid_, SIGQUIT);
  }
}

}  // namespace vurevured_java_agent
