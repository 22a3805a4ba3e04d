// Signal interposition: the executable exports its own `sigaction`, `signal` and `sigset`, which
// every object of the process binds to ahead of the C library's, and the four chaining functions
// the JVM calls around the installation of its own handlers.
//
// Before the JVM starts installing, every installation goes straight to the system. While it
// installs (between JVM_begin_signal_setting and JVM_end_signal_setting) only the installing thread
// gets through; other threads wait, and the handler each JVM installation replaced is saved. After
// the JVM finished, an installation for a signal the JVM handles is not made: it is saved instead,
// so that the JVM's handler chains to it. So is every installation for a signal that a handler of
// the runtime's own keeps (base::internal::KeepSignal, defined here: the all-threads dump's
// SIGPWR), whenever it is made; that handler chains to it. Other signals go to the system as
// before. The failure handler, handed a fault the JVM does not recognise, has the default action
// given to the JVM in its place for the faulting thread (base::internal::LeaveFatalSignalToOwner,
// defined here): the JVM then writes its own fatal-error report and aborts, and the failure
// handler reports at that abort.
//
// Thread safety: every function may be called from any thread. The state is guarded by a spin lock
// that is only ever taken with all signals of the calling thread blocked, so no handler can
// interrupt a holder on its own thread. Nothing here allocates after the one look-up of the C
// library's functions (dlsym), which `InterceptSignals` makes early, before other threads exist.
#ifndef ZURARADI_JAVA_LAUNCHER_SIGNAL_INTERCEPTION_H_
#define ZURARADI_JAVA_LAUNCHER_SIGNAL_INTERCEPTION_H_

#include <signal.h>

namespace zuraradi_java_launcher {

// Looks the C library's signal functions up unless that was done already. A missing one ends the
// process. Called first thing in main.
void InterceptSignals();

}  // namespace zuraradi_java_launcher

// The JVM's signal-chaining interface, exported from the executable.
extern "C" {
// The calling thread begins installing the JVM's handlers.
void JVM_begin_signal_setting();
// The JVM has installed its handlers.
void JVM_end_signal_setting();
// The handler to chain to for `sig`: null for a signal number outside 0..64 or a signal the JVM
// does not handle; the default action on a thread whose fault of `sig` was left to the JVM. The
// record stays at its address for the life of the process.
struct sigaction* JVM_get_signal_action(int sig);
// The version of the chaining interface: 2.
int JVM_get_libjsig_version();
}

#endif  // ZURARADI_JAVA_LAUNCHER_SIGNAL_INTERCEPTION_H_
