// The profiling timer's owner, seen through two small programs (testdata/profile_handler_probe.cpp)
// that differ only in their build stamp, each run with its own environment.
#include "base/profile_handler.h"

#include <string>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/test.h"

namespace {

// The probe's report, run with `environment` (assignments for env(1)) and `threads` later
// registrations, none of the handler's variables inherited.
std::string RunProfileHandlerProbe(const char* probe, const std::string& environment,
                                   int threads) {
  // The `-u` options clear the caller's own settings first, and the assignments in `environment`
  // are added afterwards, so a variable named there still reaches the probe. `environment` is left
  // unquoted so that two assignments split into two words and an empty string adds none; the
  // probe's path is quoted in case it holds spaces.
  return testing::RunCommand("env -u CPUPROFILE_FREQUENCY -u FREQUENCY -u CPUPROFILE_REALTIME " +
                             environment + " '" + probe + "' " + std::to_string(threads));
}

#if defined(BASE_TEST_PROFILE_HANDLER_LIBRARY_PROBE)
TEST_CASE("The frequency comes from CPUPROFILE_FREQUENCY or FREQUENCY, 1 to 4000, else 100 "
          "(program)") {
  struct Case {
    const char* environment;
    const char* main;
  };
  // The `prof=` number is the timer interval in microseconds, 1000000 divided by the ticks and cut
  // to a whole number: 250 ticks give 4000 and 3 give 333333. Too large a value is clamped (100000
  // becomes 4000 ticks, 250 microseconds), while 250x, 0 and -5 fall back to 100. With both
  // variables set, CPUPROFILE_FREQUENCY wins. One tick a second is an edge case for setitimer,
  // which wants tv_usec below 1000000 and so needs the interval in tv_sec.
  const Case cases[] = {
      {"", "ticks=100 timer=prof signal=SIGPROF own=1 state=1 prof=10000/running"},
      {"CPUPROFILE_FREQUENCY=250", "ticks=250 timer=prof signal=SIGPROF own=1 state=1 "
                                   "prof=4000/running"},
      {"CPUPROFILE_FREQUENCY=250x", "ticks=100 timer=prof signal=SIGPROF own=1 state=1 "
                                    "prof=10000/running"},
      {"CPUPROFILE_FREQUENCY=0", "ticks=100 timer=prof signal=SIGPROF own=1 state=1 "
                                 "prof=10000/running"},
      {"CPUPROFILE_FREQUENCY=-5", "ticks=100 timer=prof signal=SIGPROF own=1 state=1 "
                                  "prof=10000/running"},
      {"CPUPROFILE_FREQUENCY=100000", "ticks=4000 timer=prof signal=SIGPROF own=1 state=1 "
                                      "prof=250/running"},
      {"FREQUENCY=50", "ticks=50 timer=prof signal=SIGPROF own=1 state=1 prof=20000/running"},
      {"CPUPROFILE_FREQUENCY=1", "ticks=1 timer=prof signal=SIGPROF own=1 state=1 "
                                 "prof=1000000/running"},
      {"CPUPROFILE_FREQUENCY=3", "ticks=3 timer=prof signal=SIGPROF own=1 state=1 "
                                 "prof=333333/running"},
      {"FREQUENCY=50 CPUPROFILE_FREQUENCY=400", "ticks=400 timer=prof signal=SIGPROF own=1 "
                                                "state=1 prof=2500/running"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.environment);
    // With 0 later registrations the report ends after the main line. SIGPROF must have gone from
    // its default action to ignored, because the default action would end the process at the first
    // tick.
    EXPECT_EQ(RunProfileHandlerProbe(BASE_TEST_PROFILE_HANDLER_LIBRARY_PROBE, c.environment, 0),
              "before: SIGPROF=dfl SIGALRM=dfl\nmain: " + std::string(c.main) +
                  " real=0/stopped SIGPROF=ign+restart SIGALRM=dfl\n");
  }
}

TEST_CASE("CPUPROFILE_REALTIME, even empty, selects the real-time timer and SIGALRM (program)") {
  // The real-time timer is reloaded only when its signal is taken, never while it is ignored, so
  // it may already have run out once: its interval tells that it was set.
  const std::string report = RunProfileHandlerProbe(BASE_TEST_PROFILE_HANDLER_LIBRARY_PROBE,
                                                    "CPUPROFILE_REALTIME= FREQUENCY=250", 0);
  CAPTURE(report);
  // The space after `CPUPROFILE_REALTIME=` ends that assignment, so the variable is set but empty.
  // The 4000 is 1000000 / 250, now on the real timer, while the profiling timer stays at 0 and
  // SIGPROF keeps its default action.
  EXPECT(testing::Matches("before: SIGPROF=dfl SIGALRM=dfl\n"
                          "main: ticks=250 timer=real signal=SIGALRM own=1 state=1 prof=0/stopped "
                          "real=4000/* SIGPROF=dfl SIGALRM=ign+restart\n",
                          report));
}

TEST_CASE("The second thread finds the shared timer running and stops it; later ones change "
          "nothing (program)") {
  // The profiling timer only: the real-time one may have run out before the second registration.
  const std::string settings = "ticks=100 timer=prof signal=SIGPROF own=1";
  const std::string actions = " SIGPROF=ign+restart SIGALRM=dfl\n";
  const std::string stopped = " prof=0/stopped real=0/stopped";
  // The argument 2 asks for two registrations after the main one. The state goes from 1 to 2 at
  // thread 1 and the interval drops to 0; thread 2 must then report exactly the same values.
  EXPECT_EQ(RunProfileHandlerProbe(BASE_TEST_PROFILE_HANDLER_LIBRARY_PROBE, "", 2),
            "before: SIGPROF=dfl SIGALRM=dfl\n"
            "main: " + settings + " state=1 prof=10000/running real=0/stopped" + actions +
            "thread 1: " + settings + " state=2" + stopped + actions +
            "thread 2: " + settings + " state=2" + stopped + actions);
}
#endif

#if defined(BASE_TEST_PROFILE_HANDLER_LAUNCHER_PROBE)
TEST_CASE("In the launcher executable registrations start no timer and change no signal action "
          "(program)") {
  struct Case {
    const char* environment;
    const char* settings;
  };
  const Case cases[] = {
      {"CPUPROFILE_FREQUENCY=250", "ticks=250 timer=prof signal=SIGPROF"},
      {"CPUPROFILE_REALTIME=", "ticks=100 timer=real signal=SIGALRM"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.environment);
    const std::string report =
        RunProfileHandlerProbe(BASE_TEST_PROFILE_HANDLER_LAUNCHER_PROBE, c.environment, 2);
    // The environment is still read, so the settings differ between the cases, yet the state is 0
    // even after the third registration.
    const std::string untouched =
        " own=0 state=0 prof=0/stopped real=0/stopped SIGPROF=dfl SIGALRM=dfl\n";
    const std::string settings = c.settings;
    EXPECT_EQ(report, "before: SIGPROF=dfl SIGALRM=dfl\n"
                      "main: " + settings + untouched +
                      "thread 1: " + settings + untouched +
                      "thread 2: " + settings + untouched);
  }
}
#endif

TEST_CASE("ProfileHandlerRegisterThread is the handler's: it counts the calling thread's "
          "registrations") {
  // The count is compared as a difference because this thread may have registered before the test
  // began. Both entry points must add one, even though the handler may not act here.
  const int before = ProfileHandler::RegistrationsOfCallingThread();
  ProfileHandlerRegisterThread();
  ProfilerRegisterThread();
  EXPECT_EQ(ProfileHandler::RegistrationsOfCallingThread(), before + 2);
  // This test binary is stamped like the launcher: its handler touches nothing.
  EXPECT_FALSE(ProfileHandler::Instance()->may_own_signal());
  EXPECT_EQ(ProfileHandler::Instance()->sharing_state(), ProfileHandler::kUntouched);
}

}  // namespace
