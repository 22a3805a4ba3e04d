#include "zuraradi/java/launcher/signal_interception.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "base/internal/startup_hooks.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "core/synchronization/notification.h"
#include "thread/internal/watchers.h"
#include "thread/stack_dump.h"
#include "thread/thread.h"

namespace zuraradi_java_launcher {
namespace {

// The interception state only moves forward (the JVM installs once per process), so every
// scenario runs in its own child process. A child reports each failed expectation on standard
// error; the parent requires a clean exit with nothing written.
#define CHILD_EXPECT(cond)                                                        \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::string line = std::string("line ") + std::to_string(__LINE__) + ": " + \
                         #cond + "\n";                                            \
      (void)!write(STDERR_FILENO, line.data(), line.size());                      \
    }                                                                             \
  } while (0)

void RunScenario(void (*scenario)()) {
  testing::ChildResult result = testing::RunInChild([scenario] {
    InterceptSignals();
    scenario();
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "");
}

// sigset is deprecated in the C library's declaration; ours is the same call as signal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
sighandler_t CallSigset(int sig, sighandler_t handler) { return sigset(sig, handler); }
#pragma GCC diagnostic pop

void HandlerA(int) {}
void HandlerB(int) {}
void JvmHandler(int) {}

// What the system really has installed, asked past our own exported sigaction.
sighandler_t InstalledHandler(int sig) {
  using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
  auto system_sigaction = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"));
  struct sigaction current = {};
  if (system_sigaction == nullptr || system_sigaction(sig, nullptr, &current) != 0) return SIG_ERR;
  return current.sa_handler;
}

struct sigaction ActionWith(sighandler_t handler) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return action;
}

TEST_CASE("signal installs at once before the JVM and returns the previous handler") {
  RunScenario([] {
    CHILD_EXPECT(signal(SIGUSR2, HandlerA) != SIG_ERR);
    CHILD_EXPECT(signal(SIGUSR2, HandlerB) == HandlerA);
    CHILD_EXPECT(InstalledHandler(SIGUSR2) == HandlerB);
    CHILD_EXPECT(CallSigset(SIGUSR2, HandlerA) == HandlerB);
    CHILD_EXPECT(InstalledHandler(SIGUSR2) == HandlerA);
    struct sigaction flags = {};
    CHILD_EXPECT(sigaction(SIGUSR2, nullptr, &flags) == 0);
    CHILD_EXPECT((flags.sa_flags & SA_RESTART) != 0);
    CHILD_EXPECT(JVM_get_signal_action(SIGUSR2) == nullptr);
  });
}

TEST_CASE("the JVM's installation saves the previous handler and later ones are only stored") {
  RunScenario([] {
    struct sigaction before = ActionWith(HandlerA);
    CHILD_EXPECT(sigaction(SIGSEGV, &before, nullptr) == 0);

    JVM_begin_signal_setting();
    struct sigaction jvm = ActionWith(JvmHandler);
    struct sigaction replaced = {};
    CHILD_EXPECT(sigaction(SIGSEGV, &jvm, &replaced) == 0);
    // Stored for the JVM to chain to, not reported to it as a handler in its way.
    CHILD_EXPECT(replaced.sa_handler == SIG_DFL);
    CHILD_EXPECT(InstalledHandler(SIGSEGV) == JvmHandler);
    JVM_end_signal_setting();

    struct sigaction* stored = JVM_get_signal_action(SIGSEGV);
    CHILD_EXPECT(stored != nullptr && stored->sa_handler == HandlerA);

    struct sigaction later = ActionWith(HandlerB);
    struct sigaction old = {};
    CHILD_EXPECT(sigaction(SIGSEGV, &later, &old) == 0);
    CHILD_EXPECT(old.sa_handler == HandlerA);
    CHILD_EXPECT(InstalledHandler(SIGSEGV) == JvmHandler);
    CHILD_EXPECT(JVM_get_signal_action(SIGSEGV) == stored);
    CHILD_EXPECT(stored->sa_handler == HandlerB);
    CHILD_EXPECT(signal(SIGSEGV, HandlerA) == HandlerB);
    CHILD_EXPECT(InstalledHandler(SIGSEGV) == JvmHandler);

    // A signal the JVM left alone still goes to the system.
    CHILD_EXPECT(signal(SIGUSR1, HandlerA) != SIG_ERR);
    CHILD_EXPECT(InstalledHandler(SIGUSR1) == HandlerA);
    CHILD_EXPECT(JVM_get_signal_action(SIGUSR1) == nullptr);
  });
}

void InfoHandler(int, siginfo_t*, void*) {}

// The JVM asks first and refuses (-XX:-UseSignalChaining) or leaves alone
// (-XX:+AllowUserSignalHandlers) a signal that has a handler: the runtime's handlers are not one.
TEST_CASE("while the JVM installs it is told of no handler before its own, only of an ignored signal") {
  RunScenario([] {
    struct sigaction runtime = {};
    runtime.sa_sigaction = InfoHandler;
    runtime.sa_flags = SA_SIGINFO;
    sigemptyset(&runtime.sa_mask);
    CHILD_EXPECT(sigaction(SIGBUS, &runtime, nullptr) == 0);
    CHILD_EXPECT(signal(SIGPIPE, SIG_IGN) != SIG_ERR);

    JVM_begin_signal_setting();
    for (int sig : {SIGBUS, SIGPIPE, SIGXFSZ}) {
      struct sigaction asked = {};
      asked.sa_flags = -1;
      CHILD_EXPECT(sigaction(sig, nullptr, &asked) == 0);
      CHILD_EXPECT((asked.sa_flags & SA_SIGINFO) == 0);
      CHILD_EXPECT(asked.sa_handler == (sig == SIGPIPE ? SIG_IGN : SIG_DFL));
      struct sigaction jvm = ActionWith(JvmHandler);
      struct sigaction replaced = {};
      CHILD_EXPECT(sigaction(sig, &jvm, &replaced) == 0);
      CHILD_EXPECT(replaced.sa_handler == asked.sa_handler);
      CHILD_EXPECT(InstalledHandler(sig) == JvmHandler);
    }
    JVM_end_signal_setting();

    struct sigaction* bus = JVM_get_signal_action(SIGBUS);
    CHILD_EXPECT(bus != nullptr && bus->sa_sigaction == InfoHandler &&
                 (bus->sa_flags & SA_SIGINFO) != 0);
    struct sigaction* pipe = JVM_get_signal_action(SIGPIPE);
    CHILD_EXPECT(pipe != nullptr && pipe->sa_handler == SIG_IGN);
    struct sigaction* xfsz = JVM_get_signal_action(SIGXFSZ);
    CHILD_EXPECT(xfsz != nullptr && xfsz->sa_handler == SIG_DFL);
    // Once installed, the program is answered with what is stored, as before.
    struct sigaction later = {};
    CHILD_EXPECT(sigaction(SIGBUS, nullptr, &later) == 0);
    CHILD_EXPECT(later.sa_sigaction == InfoHandler);
  });
}

TEST_CASE("a signal the runtime keeps stays with its handler and later installations are stored") {
  RunScenario([] {
    CHILD_EXPECT(base::internal::KeptSignalAction(SIGUSR2) == nullptr);
    struct sigaction runtime = ActionWith(HandlerA);
    struct sigaction replaced = {};
    CHILD_EXPECT(sigaction(SIGUSR2, &runtime, &replaced) == 0);
    base::internal::KeepSignal(SIGUSR2, replaced);
    const struct sigaction* kept = base::internal::KeptSignalAction(SIGUSR2);
    CHILD_EXPECT(kept != nullptr && kept->sa_handler == SIG_DFL);

    // Before the JVM installs, while it installs and after: answered with what was stored before.
    CHILD_EXPECT(signal(SIGUSR2, HandlerB) == SIG_DFL);
    JVM_begin_signal_setting();
    struct sigaction jvm = ActionWith(JvmHandler);
    struct sigaction old = {};
    CHILD_EXPECT(sigaction(SIGUSR2, &jvm, &old) == 0);
    CHILD_EXPECT(old.sa_handler == HandlerB);
    JVM_end_signal_setting();
    CHILD_EXPECT(JVM_get_signal_action(SIGUSR2) == nullptr);
    CHILD_EXPECT(signal(SIGUSR2, HandlerB) == JvmHandler);
    CHILD_EXPECT(InstalledHandler(SIGUSR2) == HandlerA);
    CHILD_EXPECT(base::internal::KeptSignalAction(SIGUSR2) == kept);
    CHILD_EXPECT(kept != nullptr && kept->sa_handler == HandlerB);
    struct sigaction asked = {};
    CHILD_EXPECT(sigaction(SIGUSR2, nullptr, &asked) == 0);
    CHILD_EXPECT(asked.sa_handler == HandlerB);

    // Kept once: a second call changes nothing; other signals still go to the system.
    base::internal::KeepSignal(SIGUSR2, ActionWith(SIG_IGN));
    CHILD_EXPECT(kept != nullptr && kept->sa_handler == HandlerB);
    CHILD_EXPECT(signal(SIGUSR1, HandlerB) != SIG_ERR);
    CHILD_EXPECT(InstalledHandler(SIGUSR1) == HandlerB);
    CHILD_EXPECT(base::internal::KeptSignalAction(SIGUSR1) == nullptr);
  });
}

TEST_CASE("a refused installation by the JVM marks nothing") {
  RunScenario([] {
    JVM_begin_signal_setting();
    struct sigaction jvm = ActionWith(JvmHandler);
    CHILD_EXPECT(sigaction(SIGKILL, &jvm, nullptr) == -1);
    JVM_end_signal_setting();
    CHILD_EXPECT(JVM_get_signal_action(SIGKILL) == nullptr);
  });
}

// ThreadSanitizer does not support starting threads in a forked child; left to the other builds.
#if !defined(__SANITIZE_THREAD__)
TEST_CASE("another thread's installation waits until the JVM has finished") {
  RunScenario([] {
    JVM_begin_signal_setting();
    std::atomic<bool> installed{false};
    std::thread other([&installed] {
      signal(SIGUSR1, HandlerA);
      installed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHILD_EXPECT(!installed.load());
    // The installing thread itself is not held up.
    CHILD_EXPECT(signal(SIGUSR2, JvmHandler) != SIG_ERR);
    JVM_end_signal_setting();
    other.join();
    CHILD_EXPECT(installed.load());
    CHILD_EXPECT(InstalledHandler(SIGUSR1) == HandlerA);
  });
}
#endif

#if !defined(__SANITIZE_THREAD__)
TEST_CASE("a fault left to the JVM gives the default action to that thread alone") {
  RunScenario([] {
    struct sigaction before = ActionWith(HandlerA);
    CHILD_EXPECT(sigaction(SIGSEGV, &before, nullptr) == 0);
    CHILD_EXPECT(sigaction(SIGBUS, &before, nullptr) == 0);
    JVM_begin_signal_setting();
    struct sigaction jvm = ActionWith(JvmHandler);
    CHILD_EXPECT(sigaction(SIGSEGV, &jvm, nullptr) == 0);
    CHILD_EXPECT(sigaction(SIGBUS, &jvm, nullptr) == 0);
    JVM_end_signal_setting();
    // A signal the JVM does not handle is never left to it.
    CHILD_EXPECT(!base::internal::LeaveFatalSignalToOwner(SIGUSR1));

    // Another thread's fault, left while this thread also faults: the JVM, asked on this thread,
    // still chains to the stored handler, which records this fault too before leaving it.
    std::thread left([] {
      CHILD_EXPECT(base::internal::LeaveFatalSignalToOwner(SIGSEGV));
      const struct sigaction* action = JVM_get_signal_action(SIGSEGV);
      CHILD_EXPECT(action != nullptr && action->sa_handler == SIG_DFL);
      // Its other signals are not left.
      action = JVM_get_signal_action(SIGBUS);
      CHILD_EXPECT(action != nullptr && action->sa_handler == HandlerA);
    });
    left.join();
    const struct sigaction* action = JVM_get_signal_action(SIGSEGV);
    CHILD_EXPECT(action != nullptr && action->sa_handler == HandlerA);
    CHILD_EXPECT(base::internal::LeaveFatalSignalToOwner(SIGSEGV));
    action = JVM_get_signal_action(SIGSEGV);
    CHILD_EXPECT(action != nullptr && action->sa_handler == SIG_DFL);
    // The handler stored for the signal stays what it was.
    struct sigaction stored = {};
    CHILD_EXPECT(sigaction(SIGSEGV, nullptr, &stored) == 0);
    CHILD_EXPECT(stored.sa_handler == HandlerA);
  });
}
#endif

TEST_CASE("signal numbers outside 0..64 are refused") {
  for (int sig : {-1, 65, INT_MIN, INT_MAX}) {
    CAPTURE(sig);
    struct sigaction action = ActionWith(HandlerA);
    struct sigaction old = {};
    errno = 0;
    EXPECT_EQ(sigaction(sig, &action, &old), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT((old.sa_handler == SIG_ERR));
    EXPECT((signal(sig, HandlerA) == SIG_ERR));
    EXPECT((CallSigset(sig, HandlerA) == SIG_ERR));
    EXPECT(JVM_get_signal_action(sig) == nullptr);
  }
}

TEST_CASE("the system's refusals come back unchanged") {
  errno = 0;
  EXPECT((signal(SIGKILL, HandlerA) == SIG_ERR));
  EXPECT_EQ(errno, EINVAL);
}

TEST_CASE("the chaining interface is version 2") { EXPECT_EQ(JVM_get_libjsig_version(), 2); }

}  // namespace
}  // namespace zuraradi_java_launcher

namespace zuraradi_java_launcher {
namespace {

std::atomic<int> program_sigpwr_calls{0};
void CountingSigpwrHandler(int) { program_sigpwr_calls.fetch_add(1); }

// Blocks SIGPWR until told to take it again: a request sent meanwhile times out and arrives late.
class DeafThread : public Thread {
 public:
  DeafThread() : Thread(thread::Options().set_joinable(true), "deaf") {}
  core::Notification blocked, unblock, unblocked;

 protected:
  void Run() override {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPWR);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    blocked.Notify();
    unblock.WaitForNotification();
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);  // the pending request is handled here
    unblocked.Notify();
  }
};

class DumpText : public ThreadStackWriter {
 public:
  void Write(const char* text, size_t length) override { out.append(text, length); }
  std::string out;
};

// The all-threads dump's text; the signal-safe walk gives up while the registry is locked.
std::string DumpAll() {
  DumpText w;
  for (int i = 0; i < 100 && w.out.empty(); ++i) DumpAllThreadStacks(&w, false, nullptr);
  return w.out;
}

}  // namespace

TEST_CASE("a dump request that arrives after its requester gave up is not the program's SIGPWR") {
  RunScenario([] {
    thread::internal::InitStacks();
    DumpAll();  // installs the dump's handler, which keeps SIGPWR
    struct sigaction program = ActionWith(CountingSigpwrHandler);
    CHILD_EXPECT(sigaction(SIGPWR, &program, nullptr) == 0);
    CHILD_EXPECT(base::internal::KeptSignalAction(SIGPWR) != nullptr);
    auto* deaf = new DeafThread;
    deaf->Start();
    deaf->blocked.WaitForNotification();
    CHILD_EXPECT(DumpAll().find("status: could not fetch stack trace") != std::string::npos);
    deaf->unblock.Notify();
    deaf->unblocked.WaitForNotification();
    deaf->Join();
    delete deaf;
    CHILD_EXPECT(program_sigpwr_calls.load() == 0);
    // The program's own SIGPWR still reaches its handler.
    raise(SIGPWR);
    CHILD_EXPECT(program_sigpwr_calls.load() == 1);
  });
}

}  // namespace zuraradi_java_launcher
