#include "vurevured/java/agent/profile_handler.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>

#include "base/internal/startup_hooks.h"
#include "core/base/internal/strerror.h"
#include "core/log/log.h"
#include "vurevured/java/agent/persistent_data.h"

namespace vurevured_java_agent {

std::atomic<uint64_t> elapsed_profile_ticks_{0};

namespace {

// The kernel's clock id of thread `tid`'s CPU time (scheduler clock, per thread).
clockid_t ThreadCpuClock(pid_t tid) { return static_cast<clockid_t>((~tid) << 3) | 6; }

constexpr int kMicrosPerSecond = 1000000;

int ClampFrequency(int frequency) { return std::min(frequency, ProfileHandler::kMaxFrequency); }

// A timer call the kernel refuses (a system-call filter answers EPERM or ENOSYS to setitimer or
// timer_create) leaves every CPU profile without a tick: said once a process, at ERROR, naming the
// call; each restart and stop meets the refusal again, which then stays in the verbose log.
void ReportTimerFailure(const char* call, int err) {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true, std::memory_order_relaxed)) {
    LOG(ERROR) << call << " failed: " << core::base_internal::StrError(err) << " [" << err
               << "]; the profiling timer does not run, so CPU profiles take no samples";
  } else {
    VLOG(1) << call << " failed: " << core::base_internal::StrError(err) << " [" << err << "]";
  }
}

}  // namespace

void SignalHandler(int signal, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  PersistentData* data = PersistentData::GetData();
  ProfileHandler* handler = data != nullptr ? data->profile_handler_ : nullptr;
  if (handler != nullptr && !InFailureSignalHandler()) handler->Dispatch(signal, info, ucontext);
  errno = saved_errno;
}

ProfileHandler::ListChange::ListChange(ProfileHandler* handler) : handler_(handler) {
  handler_->dispatch_lock_.Lock();
  handler_->dispatch_state_.fetch_or(kListChanging, std::memory_order_acquire);
  // Ticks in flight run on other threads (one on this thread would have ended before this code
  // went on) and take a few microseconds.
  while ((handler_->dispatch_state_.load(std::memory_order_acquire) & ~kListChanging) != 0) {
    sched_yield();
  }
}

ProfileHandler::ListChange::~ListChange() {
  handler_->dispatch_state_.fetch_and(~kListChanging, std::memory_order_release);
  handler_->dispatch_lock_.Unlock();
}

void ProfileHandler::Dispatch(int signal, siginfo_t* info, void* ucontext) {
  // A tick while the list changes (possibly on this very thread) is dropped; ticks on other
  // threads do not keep each other out.
  uint32_t state = dispatch_state_.load(std::memory_order_relaxed);
  do {
    if ((state & kListChanging) != 0) return;
  } while (!dispatch_state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed));
  const int timer_frequency = frequency_;
  const uint32_t tick = static_cast<uint32_t>(elapsed_profile_ticks_.fetch_add(1) + 1);
  for (ProfileHandlerToken* token : tokens_) {
    const int frequency = token->frequency;
    if (frequency != timer_frequency) {
      // Registration keeps 0 < frequency <= timer_frequency; the guard keeps a broken list from
      // dividing by 0.
      if (frequency <= 0 || timer_frequency <= 0) continue;
      const uint32_t step = static_cast<uint32_t>(std::max(timer_frequency / frequency, 1));
      if (tick % step != 0) continue;
    }
    token->callback(signal, info, ucontext, token->callback_arg);
  }
  dispatch_state_.fetch_sub(1, std::memory_order_release);
}

ProfileHandler::~ProfileHandler() {
  if (running_) Stop();
  core::MutexLock lock(&control_mutex_);
  ListChange change(this);
  for (ProfileHandlerToken* token : tokens_) delete token;
  tokens_.clear();
}

struct sigaction ProfileHandler::SetHandlerInternal(struct sigaction* action) {
  // SIGPROF is never one of the signals handled on the alternate signal stack.
  action->sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action->sa_mask);
  struct sigaction previous = {};
  if (sigaction(SIGPROF, action, &previous) != 0) {
    LOG(INFO) << "Scheduling profiler action failed with error " << errno;
  }
  return previous;
}

void ProfileHandler::SetHandler(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  SetHandlerInternal(&action);
}

bool ProfileHandler::SetSigprofInterval(int seconds, int microseconds) {
  static struct itimerval timer;
  timer.it_interval.tv_sec = seconds;
  timer.it_interval.tv_usec = microseconds;
  timer.it_value = timer.it_interval;
  if (setitimer(ITIMER_PROF, &timer, nullptr) == -1) {
    ReportTimerFailure("setitimer(ITIMER_PROF)", errno);
    return false;
  }
  return true;
}

bool ProfileHandler::CreateAndStartTimer(int interval_usec, const ProfilerOptions* options) {
  struct itimerspec spec = {};
  // One tick a second is a whole second: the nanosecond field takes less than one.
  spec.it_interval.tv_sec = interval_usec / kMicrosPerSecond;
  spec.it_interval.tv_nsec = static_cast<long>(interval_usec % kMicrosPerSecond) * 1000;
  spec.it_value = spec.it_interval;

  struct sigevent event = {};
  event.sigev_signo = SIGPROF;
  clockid_t clock;
  if (options->thread_id > 0) {
    event.sigev_notify = SIGEV_THREAD_ID;
    event._sigev_un._tid = options->thread_id;
    clock = options->clock_type == ProfilerOptions::kCpuClock ? ThreadCpuClock(options->thread_id)
                                                              : CLOCK_REALTIME;
  } else {
    event.sigev_notify = SIGEV_SIGNAL;
    clock = options->clock_type == ProfilerOptions::kCpuClock ? CLOCK_PROCESS_CPUTIME_ID
                                                              : CLOCK_REALTIME;
  }
  if (options->clock_type != ProfilerOptions::kCpuClock &&
      options->clock_type != ProfilerOptions::kWallClock) {
    LOG(ERROR) << "Unrecognized clock type: " << static_cast<int32_t>(options->clock_type);
    return false;
  }
  timer_t timer;
  if (timer_create(clock, &event, &timer) < 0) {
    ReportTimerFailure("timer_create", errno);
    return false;
  }
  if (timer_settime(timer, 0, &spec, nullptr) < 0) {
    ReportTimerFailure("timer_settime", errno);
    timer_delete(timer);
    return false;
  }
  timer_ = timer;
  timer_created_ = true;
  return true;
}

bool ProfileHandler::Start(int frequency, const ProfilerOptions* options) {
  if (frequency <= 0) return false;
  frequency = ClampFrequency(frequency);
  interval_usec_ = 1000000 / frequency;
  {
    ListChange change(this);
    frequency_ = frequency;
    options_ = *options;
  }
  struct sigaction action = {};
  action.sa_sigaction = SignalHandler;
  SetHandlerInternal(&action);
  if (options->timer_type == 1) {
    if (!CreateAndStartTimer(interval_usec_, options)) return false;
  } else {
    // The microsecond field takes less than a second (one tick a second is refused there).
    if (!SetSigprofInterval(interval_usec_ / kMicrosPerSecond, interval_usec_ % kMicrosPerSecond)) {
      return false;
    }
  }
  running_ = true;
  return true;
}

void ProfileHandler::Stop() {
  if (timer_created_) {
    if (timer_delete(timer_) < 0) {
      LOG(INFO) << "Deleting interval timer failed with error " << errno;
    }
    timer_created_ = false;
  } else {
    SetSigprofInterval(0, 0);
  }
  SetHandler(SIG_IGN);
  running_ = false;
}

ProfileHandlerToken* ProfileHandler::RegisterCallback(ProfileCallback callback,
                                                      void* callback_arg, int frequency,
                                                      const ProfilerOptions* options) {
  if (frequency <= 0) return nullptr;
  frequency = ClampFrequency(frequency);
  auto* token = new ProfileHandlerToken{callback, callback_arg, frequency};
  core::MutexLock lock(&control_mutex_);
  const int old_frequency = frequency_;
  const ProfilerOptions old_options = options_;
  if (running_) Stop();
  int new_frequency;
  ProfilerOptions new_options;
  {
    ListChange change(this);
    tokens_.push_back(token);
    new_frequency = std::max(old_frequency, frequency);
    new_options = options != nullptr ? *options : old_options;
  }
  Start(new_frequency, &new_options);
  return token;
}

void ProfileHandler::UnregisterCallback(ProfileHandlerToken* token) {
  core::MutexLock lock(&control_mutex_);
  const int old_frequency = frequency_;
  const ProfilerOptions old_options = options_;
  if (running_) Stop();
  bool remain;
  {
    ListChange change(this);
    tokens_.erase(std::remove(tokens_.begin(), tokens_.end(), token), tokens_.end());
    remain = !tokens_.empty();
  }
  delete token;
  if (remain) {
    Start(old_frequency, &old_options);
  } else {
    // Also after a start whose POSIX timer failed, which left SignalHandler installed: without
    // callbacks SIGPROF is ignored.
    Stop();
  }
}

}  // namespace vurevured_java_agent
