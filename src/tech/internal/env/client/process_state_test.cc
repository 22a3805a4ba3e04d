// The envelope record, decided from the environment once per process: each case runs in a child.
#include "tech/internal/env/client/process_state.h"

#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "tech/internal/env/client/threadsafe_env_lib.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace tech {
namespace env {
namespace {

// Each row sets the two variables and expects both the stored record and the early test's answers.
// The early test ignores the opt-out, so it can say true where the record says not attached.
TEST_CASE("the envelope is attached by its socket variable unless the process opts out") {
  struct Case {
    const char* socket_path;  // null: unset
    const char* opt_out;      // null: unset
    bool attached;
    const char* uds_path;
    // IsEnvelopeAlreadyRunning with enable_threadsafe_env_function on, then off.
    bool running_threadsafe;
    bool running_plain;
  };
  // An empty socket path separates the two modes: the thread-safe one asks only whether the
  // variable exists and says true, the plain one also wants a non-empty value and says false. For
  // the opt-out only the first character counts, so "01" stays attached like "0".
  const Case cases[] = {
      {"/run/env.sock", nullptr, true, "/run/env.sock", true, true},
      {"", nullptr, false, "", true, false},
      {nullptr, nullptr, false, "", false, false},
      {"/run/env.sock", "1", false, "", true, true},
      {"/run/env.sock", "", false, "", true, true},
      {"/run/env.sock", "yes", false, "", true, true},
      {"/run/env.sock", "0", true, "/run/env.sock", true, true},
      {"/run/env.sock", "01", true, "/run/env.sock", true, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.socket_path == nullptr ? "(unset)" : c.socket_path);
    CAPTURE(c.opt_out == nullptr ? "(unset)" : c.opt_out);
    // The record is created once per process, so without a fresh child every row after the first
    // would see the first row's decision.
    testing::ChildResult result = testing::RunInChild([&c] {
      for (auto [name, value] : {std::pair{kEnvBootstrapPath, c.socket_path},
                                 std::pair{"ENVELOPE_OPT_OUT", c.opt_out}}) {
        if (value == nullptr) {
          // A child inherits its parent's environment, so a variable meant to be absent has to be
          // removed explicitly.
          unsetenv(name);
        } else {
          setenv(name, value, 1);
        }
      }
      // The early test reads the environment on every call, before and after flag parsing.
      const bool running_threadsafe = IsEnvelopeAlreadyRunning();
      // The first answer relies on the flag starting out true; it is switched off only for the
      // second.
      core::SetFlag(&FLAGS_enable_threadsafe_env_function, false);
      const bool running_plain = IsEnvelopeAlreadyRunning();
      // This has to come before the first get(), which is fatal until the logging flags count as
      // parsed.
      base_logging::logging_internal::SetLoggingFlagsParsed();
      const ProcessState* state = ProcessState::get();
      // Decided once: a later change of the environment is not seen.
      setenv(kEnvBootstrapPath, "/run/other.sock", 1);
      unsetenv("ENVELOPE_OPT_OUT");
      fprintf(stderr, "attached=%d path=[%s] same=%d running=%d,%d\n", state->IsEnvelopeAttached(),
              state->GetUdsPath().c_str(), ProcessState::get() == state, running_threadsafe,
              running_plain);
    });
    CAPTURE(result.output);
    EXPECT(result.exited);
    // The whole output must match, so any extra message fails the row. The first row expects
    // "attached=1 path=[/run/env.sock] same=1 running=1,1" and a newline.
    EXPECT_EQ(result.output, "attached=" + std::to_string(c.attached) + " path=[" + c.uds_path +
                                 "] same=1 running=" + std::to_string(c.running_threadsafe) +
                                 "," + std::to_string(c.running_plain) + "\n");
  }
}

TEST_CASE("the envelope record asked for before the flags are parsed ends the process") {
  // The child never marks the flags as parsed, so get() stops at its check before creating a
  // record.
  testing::ChildResult result = testing::RunInChild([] { ProcessState::get(); });
  CAPTURE(result.output);
  EXPECT(result.Aborted());
  EXPECT_NE(result.output.find("Check failed: base_logging::logging_internal::LoggingFlagsParsed() "
                               "tech::env::ProcessState::get called before flags are parsed."),
            std::string::npos);
}

// The view in the last lookup covers 22 of its 23 characters, which cuts off the final X and
// leaves the name that was set.
TEST_CASE("GetEnv tells an unset variable from an empty one") {
  setenv("PROCESS_STATE_TEST_SET", "a=b", 1);
  setenv("PROCESS_STATE_TEST_EMPTY", "", 1);
  unsetenv("PROCESS_STATE_TEST_UNSET");
  EXPECT(ruv::GetEnv("PROCESS_STATE_TEST_SET") == std::optional<std::string>("a=b"));
  EXPECT(ruv::GetEnv("PROCESS_STATE_TEST_EMPTY") == std::optional<std::string>(""));
  EXPECT_FALSE(ruv::GetEnv("PROCESS_STATE_TEST_UNSET").has_value());
  // The name is a view: only its own bytes are looked up.
  EXPECT(ruv::GetEnv(std::string_view("PROCESS_STATE_TEST_SETX", 22)) ==
         std::optional<std::string>("a=b"));
  // The variables were set in the test process itself, not in a child, so they are removed for the
  // tests that follow.
  unsetenv("PROCESS_STATE_TEST_SET");
  unsetenv("PROCESS_STATE_TEST_EMPTY");
}

}  // namespace
}  // namespace env
}  // namespace tech
