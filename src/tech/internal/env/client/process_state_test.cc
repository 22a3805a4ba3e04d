// The envelope record, decided from the environment once per process: each case runs in a child.
#include "tech/internal/env/client/process_state.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/logging.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace tech {
namespace env {
namespace {

TEST_CASE("the envelope is attached by its socket variable unless the process opts out") {
  struct Case {
    const char* socket_path;  // null: unset
    const char* opt_out;      // null: unset
    bool attached;
    const char* uds_path;
  };
  const Case cases[] = {
      {"/run/env.sock", nullptr, true, "/run/env.sock"},
      {"", nullptr, false, ""},
      {nullptr, nullptr, false, ""},
      {"/run/env.sock", "1", false, ""},
      {"/run/env.sock", "", false, ""},
      {"/run/env.sock", "yes", false, ""},
      {"/run/env.sock", "0", true, "/run/env.sock"},
      {"/run/env.sock", "01", true, "/run/env.sock"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.socket_path == nullptr ? "(unset)" : c.socket_path);
    CAPTURE(c.opt_out == nullptr ? "(unset)" : c.opt_out);
    testing::ChildResult result = testing::RunInChild([&c] {
      for (auto [name, value] : {std::pair{kEnvBootstrapPath, c.socket_path},
                                 std::pair{"ENVELOPE_OPT_OUT", c.opt_out}}) {
        if (value == nullptr) {
          unsetenv(name);
        } else {
          setenv(name, value, 1);
        }
      }
      base_logging::logging_internal::SetLoggingFlagsParsed();
      const ProcessState* state = ProcessState::get();
      // Decided once: a later change of the environment is not seen.
      setenv(kEnvBootstrapPath, "/run/other.sock", 1);
      unsetenv("ENVELOPE_OPT_OUT");
      fprintf(stderr, "attached=%d path=[%s] same=%d\n", state->IsEnvelopeAttached(),
              state->GetUdsPath().c_str(), ProcessState::get() == state);
    });
    CAPTURE(result.output);
    EXPECT(result.exited);
    EXPECT_EQ(result.output, "attached=" + std::to_string(c.attached) + " path=[" + c.uds_path +
                                 "] same=1\n");
  }
}

TEST_CASE("the envelope record asked for before the flags are parsed ends the process") {
  testing::ChildResult result = testing::RunInChild([] { ProcessState::get(); });
  CAPTURE(result.output);
  EXPECT(result.Aborted());
  EXPECT_NE(result.output.find("Check failed: base_logging::logging_internal::LoggingFlagsParsed() "
                               "tech::env::ProcessState::get called before flags are parsed."),
            std::string::npos);
}

}  // namespace
}  // namespace env
}  // namespace tech
