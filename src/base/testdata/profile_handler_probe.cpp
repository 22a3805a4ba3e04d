// Registers threads with the profiling timer's owner and prints what each registration left: the
// handler's choices, both interval timers and the actions of SIGPROF and SIGALRM. Built twice: as
// a program stamped like a library loaded into a JVM (target name ending in ".so"), whose handler
// may own its signal, and as one stamped like the launcher, whose handler must touch nothing.
// Argument: the number of threads to register after the main thread.
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/profile_handler.h"

namespace {

const char* ActionName(int signal) {
  struct sigaction current;
  if (sigaction(signal, nullptr, &current) != 0) return "?";
  if (current.sa_handler == SIG_IGN) return (current.sa_flags & SA_RESTART) ? "ign+restart" : "ign";
  if (current.sa_handler == SIG_DFL) return "dfl";
  return "handler";
}

// "<interval in microseconds>/<running or stopped>".
void PrintTimer(const char* name, int which) {
  struct itimerval timer;
  if (getitimer(which, &timer) != 0) {
    printf(" %s=?", name);
    return;
  }
  const bool running = timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
  printf(" %s=%ld/%s", name,
         static_cast<long>(timer.it_interval.tv_sec * 1000000 + timer.it_interval.tv_usec),
         running ? "running" : "stopped");
}

void PrintState(const char* when) {
  printf("%s:", when);
  const ProfileHandler* handler = ProfileHandler::Instance();
  printf(" ticks=%d timer=%s signal=%s own=%d state=%d", handler->ticks_per_second(),
         handler->timer_type() == ITIMER_PROF ? "prof" : "real",
         handler->signal_number() == SIGPROF ? "SIGPROF" : "SIGALRM",
         handler->may_own_signal() ? 1 : 0, handler->sharing_state());
  PrintTimer("prof", ITIMER_PROF);
  PrintTimer("real", ITIMER_REAL);
  printf(" SIGPROF=%s SIGALRM=%s\n", ActionName(SIGPROF), ActionName(SIGALRM));
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? atoi(argv[1]) : 0;
  printf("before: SIGPROF=%s SIGALRM=%s\n", ActionName(SIGPROF), ActionName(SIGALRM));
  ProfileHandlerRegisterThread();
  PrintState("main");
  for (int i = 0; i < threads; ++i) {
    std::thread([] { ProfilerRegisterThread(); }).join();
    char when[32];
    snprintf(when, sizeof when, "thread %d", i + 1);
    PrintState(when);
  }
  return 0;
}
