/*
 * Sets up the process's default signal handling from flags: it ignores SIGHUP and SIGPIPE,
 * prepares an alternate stack, and installs one handler for the fatal signals. Each signal passes
 * two tests, whether the flag list enables it and whether the program already has a handler for
 * it, and an existing handler is kept. The alternate stack is set up before the handlers that ask
 * for it. Failing to install a handler ends the process.
 */
#include "base/signal_handler_install.h"

#include <string.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "base/failure_signal_handler.h"
#include "base/init_vornel_flags.h"
#include "base/internal/startup_hooks.h"
#include "base/signal_stack.h"
#include "core/debugging/internal/address_is_readable.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/numbers.h"
#include "core/strings/str_split.h"

CORE_FLAG(std::string, install_named_signal_handlers, "failure,profiling,stackdump",
          "comma-separated list of signal numbers/groups to install if "
          "install_signal_handlers==true.  Items can be negated with a leading hyphen. The last "
          "match applies. e.g. 'failure,-11' means all the failure signal handlers except signal "
          "11.  You may use -hup and/or -pipe to disable the default behavior of ignoring SIGHUP "
          "and SIGPIPE, whether or not the install_signal_handlers flag is set.  Any existing "
          "handlers registered before InitVornel will not be replaced.");
CORE_FLAG(bool, use_alternate_stack_for_signal_handlers, true,
          "Run signal handlers on a separate stack.");
CORE_FLAG(bool, alarm_on_failure, true,
          "Set an alarm in the crash handler to avoid infinite loops");

namespace {

constexpr int kFailureSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP};

bool IsFailureSignal(int signal) {
  for (int s : kFailureSignals) {
    if (s == signal) return true;
  }
  return false;
}

// True when the action is a real handler (neither the default nor "ignore").
bool HasHandler(const struct sigaction& action) {
  // On Linux sa_handler and sa_sigaction share storage, so this also recognises handlers installed
  // with SA_SIGINFO.
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void IgnoreIfWanted(std::string_view group, int signal, const char* message) {
  if (!ShouldInstallDefaultSignalHandler(group, signal)) return;
  if (!core::GetFlag(FLAGS_silent_init)) VLOG(1) << message;
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void InstallAlternateStack() {
  const size_t size = GetRequiredAlternateSignalStackSize();
  void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  // Once SetAlternateSignalStack accepts the memory it must stay mapped, since handlers will run
  // on it; it is released here only when the call returns false.
  if (stack == MAP_FAILED) PLOG(FATAL) << "mmap for alternate signal stack";
  if (!SetAlternateSignalStack(stack, size)) munmap(stack, size);
}

}  // namespace

bool ShouldInstallDefaultSignalHandler(std::string_view group, int signal) {
  // The flags are asked first, so a signal they disable is refused whatever its present handler.
  // If the present action cannot be read, the signal counts as free.
  if (!base::internal::DefaultSignalHandlerFlagEnabled(group, signal)) return false;
  struct sigaction current = {};
  if (sigaction(signal, nullptr, &current) != 0) return true;
  return !HasHandler(current);
}

bool UseAlternateStackForSignal(int signal) {
  return core::GetFlag(FLAGS_use_alternate_stack_for_signal_handlers) && IsFailureSignal(signal);
}

bool UseAlternateSignalHandlerStack() {
  return core::GetFlag(FLAGS_install_signal_handlers) &&
         !core::GetFlag(FLAGS_install_named_signal_handlers).empty() &&
         core::GetFlag(FLAGS_use_alternate_stack_for_signal_handlers);
}

// The two ignored signals come first because they do not depend on install_signal_handlers. The
// looping handler and the failure handler exclude each other: with infinite_loop_on_signal set,
// the function returns before the second is installed.
void InstallSignalHandlers() {
  IgnoreIfWanted("hup", SIGHUP, "Ignoring SIGHUPs");
  IgnoreIfWanted("pipe", SIGPIPE, "Ignoring SIGPIPEs");
  if (UseAlternateSignalHandlerStack()) InstallAlternateStack();
  if (core::GetFlag(FLAGS_infinite_loop_on_signal)) {
    base::internal::InstallSignalHandler(true, LoopingSignalHandler);
    return;
  }
  struct sigaction sa = {};
  // The probe must work before a handler relies on it.
  if (!core::debugging_internal::AddressIsReadable(&sa)) {
    LOG(FATAL) << "Check failed: base::AddressIsReadable(&sa) ";
  }
  base::internal::InstallSignalHandler(false, FailureSignalHandler);
}

namespace base {
namespace internal {

bool DefaultSignalHandlerFlagEnabled(std::string_view group, int signal) {
  bool enabled = false;
  // These two groups are on unless the list negates them, even with install_signal_handlers off.
  // Other groups start disabled and need a matching item.
  if (group == "pipe" || group == "hup") {
    enabled = true;
  } else if (!core::GetFlag(FLAGS_install_signal_handlers)) {
    return false;
  }
  const std::string list = core::GetFlag(FLAGS_install_named_signal_handlers);
  const std::string number = std::to_string(signal);
  // The whole list is read, and later matches overwrite earlier ones. With 'failure,-11', signal
  // 11 is first enabled by its group and then disabled by its number, while signal 6 matches only
  // the group and stays enabled. In the order '-11,failure' signal 11 would end up enabled.
  for (std::string_view item : core::StrSplit(list, ',')) {
    if (item.empty()) continue;
    const bool negative = item.front() == '-';
    if (negative) item.remove_prefix(1);
    if (item == group || item == number) enabled = !negative;
  }
  return enabled;
}

void InstallSignalHandler(bool looping, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  // SA_NODEFER leaves the signal unblocked while its handler runs, so a second fault inside the
  // failure handler is delivered to it again. The looping handler keeps its signal blocked
  // instead.
  action.sa_flags = SA_SIGINFO | (looping ? 0 : SA_NODEFER);
  for (int signal : kFailureSignals) {
    if (!DefaultSignalHandlerFlagEnabled("failure", signal)) continue;
    struct sigaction current = {};
    // A handler that the program set up earlier is left alone; a signal that is ignored or at its
    // default gets the new one.
    if (sigaction(signal, nullptr, &current) == 0 && HasHandler(current)) continue;
    // The same action object serves every signal in the loop, so the flag is cleared as well as
    // set and nothing carries over from the signal before.
    if (UseAlternateStackForSignal(signal)) {
      action.sa_flags |= SA_ONSTACK;
    } else {
      action.sa_flags &= ~SA_ONSTACK;
    }
    struct sigaction replaced = {};
    const char* name = strsignal(signal);
    if (sigaction(signal, &action, &replaced) != 0) {
      LOG(FATAL) << "Could not set " << name << " handler";
    }
    // Another thread may have registered a handler between the query above and this installation.
    // The returned old action reveals that, and the process stops because the other handler has
    // already been displaced.
    if (HasHandler(replaced)) {
      LOG(FATAL) << "Registration of existing handler for " << name
                 << " races with InstallOneSignalHandler";
    }
  }
}

}  // namespace internal
}  // namespace base
