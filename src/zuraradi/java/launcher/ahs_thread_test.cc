// The heap-sizing thread's start and the failures that end it; the JVM keeps running on them.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/flags/flag.h"
#include "file/base/test_tree_factory.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "zuraradi/java/adaptableheap/adaptable_heap_worker.h"
#include "zuraradi/java/launcher/launcher_impl.h"

CORE_DECLARE_FLAG(double, ahs_container_free_threshold);

namespace zuraradi_java_launcher {
namespace internal {
namespace {

using adaptable_heap_worker::AhsWorker;

TEST_CASE("heap sizing: the performance-data path of a user and process") {
  EXPECT_EQ(AhsWorker::HsperfPath("ada", 4242), "/tmp/hsperfdata_ada/4242");
}

TEST_CASE("heap sizing: each missing piece ends the thread with its own message") {
  struct Case {
    double threshold;
    bool hsperf_file;  // whether this process has a performance-data file
    std::string message;
  };
  const Case cases[] = {
      {-0.1,
       false,
       "AHS worker initialization failed. The process will continue to run, but with AHS "
       "disabled. AhsOptions value `container_free_threshold` should be nonnegative: -0.1"},
      {0, false,
       "AHS hsperf reader initialization failed. The process will  continue to run, but with AHS "
       "disabled. Initialization error message: "},
      // Without the node agent's data the worker is still made; here the performance data is
      // no such file, which ends it.
      {0.25, true,
       "AHS worker initialization failed. The process will continue to run, but with AHS "
       "disabled. Initialization error message: "},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    testing::ChildResult result = testing::RunInChild([&c] {
      file_testing::InitLocalFiles();  // the performance-data file is found through the file layer
      core::SetFlag(&FLAGS_ahs_container_free_threshold, c.threshold);
      std::string hsperf;
      if (c.hsperf_file) {
        const passwd* user = getpwuid(geteuid());
        if (user == nullptr) _exit(2);
        hsperf = AhsWorker::HsperfPath(user->pw_name, getpid());
        mkdir(hsperf.substr(0, hsperf.rfind('/')).c_str(), 0755);
        std::ofstream(hsperf) << "performance data";
      }
      LauncherImpl impl(nullptr);
      LauncherImpl::AHSThreadRoutine(&impl);
      if (!hsperf.empty()) unlink(hsperf.c_str());
    });
    CAPTURE(result.output);
    EXPECT(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    const size_t first = result.output.find(c.message);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(result.output.find("AHS", first + c.message.size()), std::string::npos);
  }
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
