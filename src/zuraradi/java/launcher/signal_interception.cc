#include "zuraradi/java/launcher/signal_interception.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/internal/startup_hooks.h"
#include "core/base/internal/spinlock.h"
#include "core/log/check.h"

namespace zuraradi_java_launcher {

namespace {

constexpr int kMaxSignal = 64;
constexpr int kSignalSlots = kMaxSignal + 1;
constexpr int kLibjsigVersion = 2;

enum JvmSignalState : int32_t {
  kJvmNotInstalling = 0,
  kJvmInstalling = 1,
  kJvmInstalled = 2,
};

}  // namespace

// Guarded by SignalLocker::signal_lock_; the stored records are also read by the JVM's handlers
// without it, which is why they live at fixed addresses and are never moved.
int32_t g_jvm_signal_state = kJvmNotInstalling;
int32_t g_jvm_thread_id = 0;
struct sigaction g_stored_handlers[kSignalSlots];
bool g_jvm_uses_signal[kSignalSlots];
// The signals a handler of the runtime's own keeps (base::internal::KeepSignal), each with the
// action installed for it since; the same lock and the same fixed addresses.
bool g_runtime_keeps_signal[kSignalSlots];
struct sigaction g_kept_actions[kSignalSlots];

namespace {

// The threads whose fault the failure handler left to the JVM, each with its signal: to them, and
// to no other thread, the JVM's handler finds the default action to chain to, and so writes its
// own report of their fault. Another thread that faults meanwhile still chains to the failure
// handler, which records its fault before leaving it too: the JVM reports whichever of them
// reaches its report first. Guarded by SignalLocker::signal_lock_; a slot's thread goes from 0 to
// a thread id once.
constexpr int kLeftFaults = 16;
struct LeftFault {
  int32_t tid = 0;
  int sig = 0;
};
LeftFault g_left_faults[kLeftFaults];
int g_left_count = 0;
// What the JVM chains to for a thread of g_left_faults (or all threads once they are full).
struct sigaction g_default_action[kSignalSlots];

}  // namespace

namespace zuraradi_java_launcher_interception {

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
using SignalFn = sighandler_t (*)(int, sighandler_t);

SigactionFn real_sigaction = nullptr;
SignalFn real_signal = nullptr;
SignalFn real_sigset = nullptr;

}  // namespace zuraradi_java_launcher_interception

namespace {

namespace interception = zuraradi_java_launcher_interception;

// Blocks every signal of the calling thread, then takes the lock; the reverse on destruction.
class SignalLocker {
 public:
  SignalLocker() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_mask_);
    signal_lock_.Lock();
  }
  ~SignalLocker() {
    signal_lock_.Unlock();
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  SignalLocker(const SignalLocker&) = delete;
  SignalLocker& operator=(const SignalLocker&) = delete;

  // Lets other threads in while the caller yields the processor; signals stay blocked.
  void YieldOnce() {
    signal_lock_.Unlock();
    sched_yield();
    signal_lock_.Lock();
  }

 private:
  static core::base_internal::SpinLock signal_lock_;
  sigset_t saved_mask_;
};

constinit core::base_internal::SpinLock SignalLocker::signal_lock_;

std::atomic<bool> g_functions_found{false};
constinit core::base_internal::SpinLock g_lookup_lock;

template <typename Fn>
void GetRealFunctionAddress(Fn* func_addr, const char* name) {
  *func_addr = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  CHECK(reinterpret_cast<void *>(*func_addr) != nullptr);
}

void FindRealFunctions() {
  if (g_functions_found.load(std::memory_order_acquire)) return;
  core::base_internal::SpinLockHolder hold(&g_lookup_lock);
  if (g_functions_found.load(std::memory_order_relaxed)) return;
  GetRealFunctionAddress(&interception::real_sigaction, "sigaction");
  GetRealFunctionAddress(&interception::real_signal, "signal");
  GetRealFunctionAddress(&interception::real_sigset, "sigset");
  g_functions_found.store(true, std::memory_order_release);
}

int32_t CurrentThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

bool ValidSignal(int sig) { return static_cast<unsigned>(sig) <= kMaxSignal; }

// The JVM is told of no handler before its own: the one it replaces is the runtime's, which the
// JVM reaches through JVM_get_signal_action. Told of it, the JVM under -XX:-UseSignalChaining
// refuses to start ("Encountered unexpected pre-existing sigaction handler") and under
// -XX:+AllowUserSignalHandlers installs none of its own, so that its first implicit null check
// ends the program.
struct sigaction AsSeenByJvm(const struct sigaction& previous) {
  if ((previous.sa_flags & SA_SIGINFO) == 0 &&
      (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN)) {
    return previous;
  }
  struct sigaction none = {};
  none.sa_handler = SIG_DFL;
  sigemptyset(&none.sa_mask);
  return none;
}

int SetSignalAction(int sig, const struct sigaction* act, struct sigaction* oact) {
  FindRealFunctions();
  if (!ValidSignal(sig)) {
    if (oact != nullptr) oact->sa_handler = SIG_ERR;
    errno = EINVAL;
    return -1;
  }
  SignalLocker locker;
  // The thread id is asked of the kernel only while the JVM installs its handlers: every other
  // call (dozens at start-up) goes straight on.
  if (g_jvm_signal_state == kJvmInstalling) {
    const int32_t self = CurrentThreadId();
    while (g_jvm_signal_state == kJvmInstalling && g_jvm_thread_id != self) locker.YieldOnce();
  }

  if (g_runtime_keeps_signal[sig]) {
    if (oact != nullptr) *oact = g_kept_actions[sig];
    if (act != nullptr) g_kept_actions[sig] = *act;
    return 0;
  }
  if (g_jvm_signal_state == kJvmInstalled && g_jvm_uses_signal[sig]) {
    if (oact != nullptr) *oact = g_stored_handlers[sig];
    if (act != nullptr) g_stored_handlers[sig] = *act;
    return 0;
  }
  if (g_jvm_signal_state == kJvmInstalling) {
    struct sigaction previous;
    const int result = interception::real_sigaction(sig, act, &previous);
    // A refused installation leaves the records as they were.
    if (result != 0) return result;
    g_stored_handlers[sig] = previous;
    if (oact != nullptr) *oact = AsSeenByJvm(previous);
    g_jvm_uses_signal[sig] = true;
    return result;
  }
  return interception::real_sigaction(sig, act, oact);
}

sighandler_t SetSignalHandler(int sig, sighandler_t handler) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction old = {};
  if (SetSignalAction(sig, &action, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

}  // namespace

void InterceptSignals() { FindRealFunctions(); }

}  // namespace zuraradi_java_launcher

namespace launcher = zuraradi_java_launcher;

namespace base::internal {

// The JVM hands the faults it does not recognise to the handler stored for the signal; finding the
// default action instead it writes its own fatal-error report and aborts. The calling thread's
// fault is left so; other threads still chain to the stored handler.
bool LeaveFatalSignalToOwner(int sig) {
  if (!launcher::ValidSignal(sig)) return false;
  launcher::SignalLocker locker;
  if (launcher::g_jvm_signal_state != launcher::kJvmInstalled ||
      !launcher::g_jvm_uses_signal[sig]) {
    return false;
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  launcher::g_default_action[sig] = fallback;
  if (launcher::g_left_count < launcher::kLeftFaults) {
    launcher::g_left_faults[launcher::g_left_count++] = {launcher::CurrentThreadId(), sig};
    return true;
  }
  // No room to tell the thread apart: every thread's fault goes to the JVM's report from now on.
  launcher::g_stored_handlers[sig] = fallback;
  return true;
}

void KeepSignal(int sig, const struct sigaction& replaced) {
  if (!launcher::ValidSignal(sig)) return;
  launcher::SignalLocker locker;
  if (launcher::g_runtime_keeps_signal[sig]) return;
  launcher::g_kept_actions[sig] = replaced;
  launcher::g_runtime_keeps_signal[sig] = true;
}

const struct sigaction* KeptSignalAction(int sig) {
  if (!launcher::ValidSignal(sig)) return nullptr;
  launcher::SignalLocker locker;
  return launcher::g_runtime_keeps_signal[sig] ? &launcher::g_kept_actions[sig] : nullptr;
}

}  // namespace base::internal

extern "C" {

__attribute__((visibility("default"))) int sigaction(int sig, const struct sigaction* act,
                                                     struct sigaction* oact) noexcept {
  return launcher::SetSignalAction(sig, act, oact);
}

__attribute__((visibility("default"))) sighandler_t signal(int sig, sighandler_t handler) noexcept {
  return launcher::SetSignalHandler(sig, handler);
}

// Same as `signal`: no hold semantics.
__attribute__((visibility("default"))) sighandler_t sigset(int sig, sighandler_t handler) noexcept {
  return launcher::SetSignalHandler(sig, handler);
}

__attribute__((visibility("default"))) void JVM_begin_signal_setting() {
  launcher::SignalLocker locker;
  launcher::g_jvm_signal_state = launcher::kJvmInstalling;
  launcher::g_jvm_thread_id = launcher::CurrentThreadId();
}

__attribute__((visibility("default"))) void JVM_end_signal_setting() {
  launcher::SignalLocker locker;
  launcher::g_jvm_signal_state = launcher::kJvmInstalled;
}

__attribute__((visibility("default"))) struct sigaction* JVM_get_signal_action(int sig) {
  if (!launcher::ValidSignal(sig)) return nullptr;
  launcher::SignalLocker locker;
  if (!launcher::g_jvm_uses_signal[sig]) return nullptr;
  // Asked by the JVM's handler on the faulting thread when it chains.
  if (launcher::g_left_count > 0) {
    const int32_t self = launcher::CurrentThreadId();
    for (int i = 0; i < launcher::g_left_count; ++i) {
      const launcher::LeftFault& left = launcher::g_left_faults[i];
      if (left.tid == self && left.sig == sig) return &launcher::g_default_action[sig];
    }
  }
  return &launcher::g_stored_handlers[sig];
}

__attribute__((visibility("default"))) int JVM_get_libjsig_version() {
  return launcher::kLibjsigVersion;
}

}  // extern "C"
