// The start-up sequence's own decisions: the sizes shown by -XshowSettings and the mapping of
// launch results to exits. The whole road runs in java_launcher_e2e_test.cc.
#include "zuraradi/java/launcher/launcher_main.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "base/vornel_initializer.h"
#include "core/flags/flag.h"
#include "testing/child_process.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(int, v);
VORNEL_DECLARE_int32(fibers_default_thread_stack_size);
extern VornelInitializer vornel_initializer_module_FLAGS_fibers_default_thread_stack_size;

namespace zuraradi_java_launcher {
namespace internal {
namespace {

TEST_CASE("heap and stack sizes for the settings display") {
  struct Case {
    std::vector<const char*> options;
    // Initial heap, maximum heap and thread stack, in that order and in bytes; 0 stands for a size
    // that no option sets.
    std::vector<int64_t> sizes;
  };
  // The last option for a size wins, and -Xss and -XX:ThreadStackSize set the same one: with
  // "-XX:ThreadStackSize=512" last, the stack is 512 * 1024 = 524288 bytes, not the 1048576 of
  // -Xss1m. A bare number is bytes for -Xmx but kilobytes for -XX:ThreadStackSize.
  const Case cases[] = {
      {{}, {0, 0, 0}},
      {{"-Xmx2g", "-XX:ThreadStackSize=512", "-Xss1m"}, {0, 2147483648, 1048576}},
      {{"-Xmx2g", "-Xss1m", "-XX:ThreadStackSize=512"}, {0, 2147483648, 524288}},
      {{"-Xms64m", "-Xms128m", "-Xmx1024"}, {134217728, 1024, 0}},
      {{"-Xss256k"}, {0, 0, 262144}},
      // As the JVM reads them: -XX:ThreadStackSize in kilobytes with a suffix, hexadecimal sizes.
      {{"-XX:ThreadStackSize=1k"}, {0, 0, 1048576}},
      {{"-Xmx0x10000000", "-Xss0x100000"}, {0, 268435456, 1048576}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.options.size());
    JvmOptions options;
    for (const char* o : c.options) options.AddOption(o, -1);
    EXPECT_EQ(Arguments::ExtractHeapAndStackFlagSizes(options), c.sizes);
  }
}

TEST_CASE("a malformed size shown by the settings display ends the process") {
  // The first three end in a suffix that is no unit; the last has a valid one, but 99999999999999
  // * 2^40 does not fit in 64 bits. LauncherImpl::GetThreadStackSize treats such text differently:
  // it falls back on the JVM's own size.
  for (const char* option : {"-Xmx2q", "-Xms1x", "-XX:ThreadStackSize=1q", "-Xss99999999999999t"}) {
    CAPTURE(option);
    testing::ChildResult result = testing::RunInChild([option] {
      JvmOptions options;
      options.AddOption(option, -1);
      Arguments::ExtractHeapAndStackFlagSizes(options);
    });
    CAPTURE(result.output);
    EXPECT(result.Aborted());
    // The message must quote the whole option, not just its value, so that the user can tell which
    // one to correct.
    EXPECT_NE(result.output.find(std::string("Flag parsing failed for ") + option),
              std::string::npos);
  }
}

TEST_CASE("launch results: quiet ends, fatal ends and nothing") {
  struct Case {
    int32_t status;
    bool aborts;        // fatal: stack dump and abort; otherwise exit status 1
    const char* message;
  };
  const Case cases[] = {
      {1, false, "JVM failed to load."},
      {2, false, "JVM failed to start."},
      {3, true, "JVM thread not attached."},
      {4, true, "Unreachable"},
      {5, true, "Unreachable"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.status);
    testing::ChildResult result = testing::RunInChild([&c] {
      JniResult launched;
      launched.status = c.status;
      LauncherMainImpl::CheckSuccess(launched);
    });
    CAPTURE(result.output);
    EXPECT_NE(result.output.find(c.message), std::string::npos);
    if (c.aborts) {
      EXPECT(result.Aborted());
    } else {
      EXPECT(result.exited);
      EXPECT_EQ(result.exit_status, 1);
    }
  }
  // Statuses without a meaning of their own must fall through like 0. This loop runs in the test
  // process itself, so a status that wrongly ended the process would take the whole test run with
  // it.
  for (int32_t status : {0, 7, -1}) {
    CAPTURE(status);
    JniResult result;
    result.status = status;
    LauncherMainImpl::CheckSuccess(result);  // returns
  }
}

TEST_CASE("the module initialiser raises the fibers' thread stack size to 262144") {
  struct Case {
    int32_t before;
    int32_t after;
  };
  const Case cases[] = {{0, 262144}, {65536, 262144}, {262143, 262144}, {262144, 262144},
                        {1048576, 1048576}};
  const std::string raised =
      "Java Launcher:  Fiber default thread stack size too low, increasing to 262144";
  for (const Case& c : cases) {
    CAPTURE(c.before);
    // An initialiser runs once per process: each case in a child of its own.
    testing::ChildResult result = testing::RunInChild([&c] {
      // The verbosity has to be set before the initialiser runs, because the message is looked for
      // in what it logs.
      core::SetFlag(&FLAGS_v, 2);
      FLAGS_fibers_default_thread_stack_size = c.before;
      vornel_initializer_module_FLAGS_fibers_default_thread_stack_size.Require();
      // The parent cannot see the child's flag, so a wrong value is reported as exit status 3,
      // which fails the check for 0 below.
      if (FLAGS_fibers_default_thread_stack_size != c.after) _exit(3);
    });
    CAPTURE(result.output);
    EXPECT(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    // The message appears exactly when the value changes: 262143 is raised with it, while 262144
    // and 1048576 stay as they are without it.
    EXPECT_EQ(result.output.find(raised) != std::string::npos, c.before != c.after);
  }
}

TEST_CASE("the leak checker is not switched off by default") {
  EXPECT_EQ(__lsan_is_turned_off(), 0);
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
