// Which signal handlers the process installs at start-up, and how.
//
// Named groups of handlers ("failure" for the fatal signals, "profiling", "stackdump", and "hup"
// and "pipe" for ignoring SIGHUP and SIGPIPE) are switched by --install_named_signal_handlers, a
// comma-separated list where the last matching item wins. A handler somebody installed before
// start-up is never replaced. Installations go through the process's own sigaction, so under the
// JVM they take part in its signal chaining.
#ifndef BASE_SIGNAL_HANDLER_INSTALL_H_
#define BASE_SIGNAL_HANDLER_INSTALL_H_

#include <signal.h>

#include <string>
#include <string_view>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(std::string, install_named_signal_handlers);
CORE_DECLARE_FLAG(bool, use_alternate_stack_for_signal_handlers);
CORE_DECLARE_FLAG(bool, alarm_on_failure);

// (InstallSignalHandlers, called once by start-up, is declared in base/internal/startup_hooks.h.)

// The group is enabled for `signal` and the signal's current action is the default or "ignore".
bool ShouldInstallDefaultSignalHandler(std::string_view group, int signal);

// Whether a handler for `signal` runs on the alternate signal stack: the failure signals do when
// --use_alternate_stack_for_signal_handlers is set.
bool UseAlternateStackForSignal(int signal);

namespace base {
namespace internal {

// Whether the named group is enabled for `signal` by the flags.
bool DefaultSignalHandlerFlagEnabled(std::string_view group, int signal);

// Installs `handler` (SA_SIGINFO, and SA_NODEFER unless `looping`) for every failure signal whose
// "failure" group is enabled and that has no handler yet.
void InstallSignalHandler(bool looping, void (*handler)(int, siginfo_t*, void*));

}  // namespace internal
}  // namespace base

#endif  // BASE_SIGNAL_HANDLER_INSTALL_H_
