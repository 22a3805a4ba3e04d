/*
 * Checks the launcher from reading its options to shutting the JVM down. Option parsing, stack
 * sizing and queueing are called directly in the test process. Whatever may end the process,
 * launch a JVM or use up once-per-process state runs in a child, which reports through its exit
 * status and standard error. The test process itself never calls Launch, and the check that GetJvm
 * is null before a launch depends on that. A single child takes a real JVM through its whole life,
 * and the order of its steps matters, since after Shutdown no further launch is possible.
 */
#include "zuraradi/java/launcher/launcher.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/flags/flag.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "util/java/jni_helper.h"
#include "zuraradi/java/launcher/jdk_discovery.h"
#include "zuraradi/java/launcher/launcher_impl.h"
#include "zuraradi/java/launcher/signal_interception.h"
#include "zuraradi/java/launcher/tls_access.h"

// Static thread-local storage of this binary that the VM thread's stack must make room for.
alignas(64) thread_local char launcher_test_tls_block[64 * 1024];

namespace zuraradi_java_launcher {
namespace {

using internal::LauncherImpl;

// A child process stops at its first failed expectation, naming the line.
#define CHILD_REQUIRE(cond)                                                       \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::string line = std::string("failed at line ") +                         \
                         std::to_string(__LINE__) + ": " + #cond + "\n";          \
      (void)!write(STDERR_FILENO, line.data(), line.size());                      \
      _exit(1);                                                                   \
    }                                                                             \
  } while (0)

// The counterpart of CHILD_REQUIRE: a failed requirement exits with status 1 after writing its
// line, and the captured output then shows that line. A child ended by a signal fails the first
// expectation.
void ExpectCleanChild(const testing::ChildResult& result) {
  CAPTURE(result.output);
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
}

// Adds the texts as the user's own options. DropUnknownLauncherOptions leaves these alone, unlike
// those added with AddLauncherOption.
void AddAll(JvmOptions* options, const std::vector<const char*>& texts) {
  for (const char* text : texts) options->AddOption(text, -1);
}

TEST_CASE("the later of -Xss and -XX:ThreadStackSize sets the Java stack size") {
  // With a minimum of 0 no size counts as too low, so small ones such as 3072 do not fill the
  // output with warnings.
  core::SetFlag(&FLAGS_java_warn_min_stack_size, 0);
  struct Case {
    std::vector<const char*> options;
    uint64_t bytes;
  };
  // A number for -XX:ThreadStackSize is multiplied by its suffix and then by 1024: 1m gives
  // 1048576 * 1024 = 1073741824. For -Xss only the suffix counts: 0X10m is 16 * 1048576 =
  // 16777216. Between two -Xss options the later wins too, even when it is smaller: 3K gives 3072.
  const Case cases[] = {
      {{"-Xss1m", "-XX:ThreadStackSize=2048"}, 2097152},
      {{"-XX:ThreadStackSize=2048", "-Xss1m"}, 1048576},
      {{"-Xss512k"}, 524288},
      {{"-Xss2m"}, 2097152},
      {{"-Xss1048576"}, 1048576},
      {{"-Xss4k", "-Xmx1g", "-Xss3K"}, 3072},
      // Read as the JVM reads them: kilobytes with a suffix, hexadecimal.
      {{"-XX:ThreadStackSize=2k"}, 2097152},
      {{"-XX:ThreadStackSize=1m"}, 1073741824},
      {{"-XX:ThreadStackSize=0x800"}, 2097152},
      {{"-Xss0x200000"}, 2097152},
      {{"-Xss0X10m"}, 16777216},
  };
  for (const Case& c : cases) {
    CAPTURE(c.options.back());
    JvmOptions options;
    AddAll(&options, c.options);
    EXPECT_EQ(LauncherImpl::GetThreadStackSize(options), c.bytes);
  }
  // Flags outlive a test case, and children inherit them. The next case expects a warning that
  // names 233472, so the minimum must be back at that value.
  core::SetFlag(&FLAGS_java_warn_min_stack_size, 233472);
}

TEST_CASE("a stack size below the recommended minimum warns and is used") {
  testing::ChildResult result = testing::RunInChild([] {
    JvmOptions options;
    options.AddOption("-Xss200k", -1);
    CHILD_REQUIRE(LauncherImpl::GetThreadStackSize(options) == 204800);
    // 200k is 204800 bytes, below 233472, so the first call warns. With the minimum at 0 the
    // second call must stay silent, which is why the output may hold the warning only once.
    core::SetFlag(&FLAGS_java_warn_min_stack_size, 0);
    CHILD_REQUIRE(LauncherImpl::GetThreadStackSize(options) == 204800);
  });
  ExpectCleanChild(result);
  const std::string warning =
      "Java thread stack size (204800) is below recommended value (233472), and may result in odd "
      "behavior or error.";
  const size_t first = result.output.find(warning);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(result.output.find(warning, first + 1), std::string::npos);
}


// The volatile write is a use of the block that the compiler cannot drop.
TEST_CASE("the VM thread's stack makes room for static thread-local storage") {
  *static_cast<volatile char*>(&launcher_test_tls_block[1]) = 1;
  // 1 and 1048577 are not multiples of the page size, so they show the rounding. For 1 the result
  // must hold 1 + 65536 bytes, and the next multiple of 4096 is 69632.
  for (uint64_t java_size : {uint64_t{1}, uint64_t{4096}, uint64_t{1048576}, uint64_t{1048577}}) {
    CAPTURE(java_size);
    const uint64_t adjusted = LauncherImpl::AdjustForTls(java_size);
    EXPECT_EQ(adjusted % 4096, 0u);
    EXPECT_GE(adjusted, java_size + sizeof(launcher_test_tls_block));
  }
}

TEST_CASE("queued work is counted until the VM thread takes it") {
  LauncherImpl impl(nullptr);
  std::string ran;
  // No JVM was launched, so there is no VM thread to take the work. The three ways of queueing
  // must all count towards the same number, and none may run the closure on the calling thread.
  impl.Schedule([&ran] { ran += 'a'; });
  EXPECT(impl.ScheduleIfReadyToRun([&ran] { ran += 'b'; }));
  EXPECT(impl.TrySchedule([&ran] { ran += 'c'; }));
  EXPECT_EQ(impl.num_pending_closures(), 3u);
  EXPECT_EQ(ran, "");
}

TEST_CASE("launcher-inserted -XX: options this JVM does not know are dropped, user options never") {
  JvmOptions options;
  for (const char* text :
       {"-XX:+KnownSwitch", "-XX:-MadeUpSwitch", "-XX:MadeUpSize=3", "-Dkeep=1"}) {
    options.AddLauncherOption(text, -1);
  }
  AddAll(&options, {"-XX:+UserMadeUp", "-Xmx1g"});
  std::vector<std::string> asked;
  // The callback stands in for asking the JVM whether it knows a switch, and it records each
  // question.
  internal::DropUnknownLauncherOptions(&options, [&asked](const std::string& name) {
    asked.push_back(name);
    return name == "KnownSwitch";
  });
  // Only the two unknown launcher options go; the others keep their order, which matters because a
  // later option can override an earlier one.
  REQUIRE_EQ(options.size(), 4);
  EXPECT_EQ(std::string(options.GetOption(0)), "-XX:+KnownSwitch");
  EXPECT_EQ(std::string(options.GetOption(1)), "-Dkeep=1");
  EXPECT_EQ(std::string(options.GetOption(2)), "-XX:+UserMadeUp");
  EXPECT_EQ(std::string(options.GetOption(3)), "-Xmx1g");
  // The name is asked for without its sign or value: "-XX:MadeUpSize=3" becomes "MadeUpSize".
  // Neither -Dkeep=1 nor the user's options lead to a question.
  EXPECT_EQ(asked, (std::vector<std::string>{"KnownSwitch", "MadeUpSwitch", "MadeUpSize"}));
}

TEST_CASE("the launcher's agent switch, unknown to this JVM, becomes the static agent library") {
  struct Case {
    bool switch_known;
    std::vector<std::string> expected;
  };
  // When the switch is unknown, the replacement takes the place of the launcher's entry instead of
  // going to the end. The user's identical switch stays even then, so who added an option decides,
  // not its text.
  for (const Case& c :
       {Case{false, {"-agentlib:vornel3agentlib", "-XX:+VornelJvmtiInExecutable"}},
        Case{true, {"-XX:+VornelJvmtiInExecutable", "-XX:+VornelJvmtiInExecutable"}}}) {
    CAPTURE(c.switch_known);
    JvmOptions options;
    options.AddLauncherOption("-XX:+VornelJvmtiInExecutable", -1);
    AddAll(&options, {"-XX:+VornelJvmtiInExecutable"});  // the user's: never replaced
    internal::DropUnknownLauncherOptions(&options, [&c](const std::string& name) {
      return c.switch_known && name == "VornelJvmtiInExecutable";
    });
    std::vector<std::string> got;
    for (int32_t i = 0; i < options.size(); ++i) got.emplace_back(options.GetOption(i));
    EXPECT_EQ(got, c.expected);
  }
}

// Returns a new, empty directory, which the caller must remove. The array has to be writable
// because mkdtemp fills in the X characters in place.
std::string MakeTempDir() {
  char path[] = "/tmp/launcher_test_XXXXXX";
  REQUIRE(mkdtemp(path) != nullptr);
  return path;
}

TEST_CASE("a JDK directory without a JVM library names every candidate") {
  const std::string jdk = MakeTempDir();
  // A directory and a dangling link do not count as the library.
  REQUIRE_EQ(system(("mkdir -p " + jdk + "/lib/amd64/server/libjvm.so " + jdk +
                     "/jre/lib/amd64/server && ln -s " + jdk + "/nowhere " + jdk +
                     "/jre/lib/amd64/server/libjvm.so").c_str()),
             0);
  testing::ChildResult result = testing::RunInChild([&jdk] {
    core::SetFlag(&FLAGS_launcher_javabase, jdk);
    JvmOptions options;
    JNIEnv* env = nullptr;
    // A missing library does not come back as a status: Launch itself ends the process with exit
    // status 1, so nothing after this call would run.
    Launcher::Launch(&options, &env, false);
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 1);
  const std::string dir = jdk + "/";
  // The candidates are a dangling link, a directory and a path that does not exist, in the order
  // of the message. All three must be named, so that the user sees where a library was expected.
  EXPECT_NE(result.output.find("JDK not found (no libjvm.so at " + dir +
                               "jre/lib/amd64/server/libjvm.so, " + dir +
                               "lib/amd64/server/libjvm.so or " + dir +
                               "lib/server/libjvm.so). Specify correct --launcher_javabase."),
            std::string::npos);
  system(("rm -rf " + jdk).c_str());
}

TEST_CASE("a JVM library that does not load gives 1") {
  const std::string jdk = MakeTempDir();
  // The file exists, so the search for the library succeeds and the failure comes from loading it.
  // That is why Launch returns 1 here instead of ending the process as for a missing library.
  REQUIRE_EQ(system(("mkdir -p " + jdk + "/lib/server && echo junk > " + jdk +
                     "/lib/server/libjvm.so").c_str()),
             0);
  testing::ChildResult result = testing::RunInChild([&jdk] {
    core::SetFlag(&FLAGS_launcher_javabase, jdk);
    JvmOptions options;
    JNIEnv* env = nullptr;
    CHILD_REQUIRE(Launcher::Launch(&options, &env, false) == 1);
    CHILD_REQUIRE(Launcher::GetJvm() == nullptr);
  });
  ExpectCleanChild(result);
  system(("rm -rf " + jdk).c_str());
}

TEST_CASE("calls before Launch") {
  EXPECT(Launcher::GetJvm() == nullptr);
  // Both calls are fatal without a JVM, so each needs a child of its own; GetJvm merely answers
  // null.
  EXPECT(testing::RunInChild([] { Launcher::Shutdown(); }).Aborted());
  EXPECT(testing::RunInChild([] {
           Launcher::InvokeInVmThread([](JNIEnv*) { return jvalue{}; });
         }).Aborted());
}

TEST_CASE("the launcher's JNI library and its native") {
  // Null arguments are enough because neither function may need the VM or environment it is given.
  // The number is JNI_VERSION_1_8, the JNI version that the library asks for.
  EXPECT_EQ(JNI_OnLoad_vornel3launcherlib(nullptr, nullptr), 0x10008);
  EXPECT_EQ(Java_com_vornel_zuraradi_java_launcher_LauncherExport_isVornel3JavaLauncherPresent0(
                nullptr, nullptr),
            JNI_TRUE);
}

// A JVM starts threads, which ThreadSanitizer does not support in a forked child; these cases are
// left to the other builds.
#if !defined(__SANITIZE_THREAD__)
jvalue ParseInt(JNIEnv* env, const char* text) {
  jvalue value = {};
  jclass integer = env->FindClass("java/lang/Integer");
  jmethodID parse = env->GetStaticMethodID(integer, "parseInt", "(Ljava/lang/String;)I");
  // Text that is not a number leaves a NumberFormatException pending, and value.i then means
  // nothing. InvokeInVmThread turns the exception into kJavaException.
  value.i = env->CallStaticIntMethod(integer, parse, env->NewStringUTF(text));
  return value;
}

// Whether `env` is the calling thread's published environment, both where the monitoring agent
// reads it (the launcher's block) and where the JNI helpers do.
bool IsPublishedEnv(JNIEnv* env) {
  if (TlsAccess::get_tls_fn_ == nullptr) return false;
  JNIEnv* in_block = nullptr;
  // The accessor returns the calling thread's own block, so the answer holds only for the thread
  // that asks. The environment lies jni_offset_ bytes into it.
  memcpy(&in_block, static_cast<char*>(TlsAccess::get_tls_fn_()) + TlsAccess::jni_offset_,
         sizeof(in_block));
  return in_block == env && util::java::JniHelper::GetThreadLocalJniEnvNoAlloc() == env;
}

TEST_CASE("with a JVM: main runs on the VM thread, GetJvm never waits, shutdown is once") {
  testing::ChildResult result = testing::RunInChild([] {
    // Comes before the launch because the JVM installs its signal handlers while it is being
    // created.
    InterceptSignals();
    JvmOptions options;
    options.AddOption("-Xmx64m", -1);
    options.AddOption("-Xss1m", -1);
    JNIEnv* env = nullptr;
    CHILD_REQUIRE(Launcher::Launch(&options, &env, false) == 0);
    CHILD_REQUIRE(env != nullptr);
    CHILD_REQUIRE(IsPublishedEnv(env));
    JavaVM* vm = Launcher::GetJvm();
    CHILD_REQUIRE(vm != nullptr);
    // The JVM found the executable's chaining functions and handed its SIGSEGV handler to them.
    CHILD_REQUIRE(JVM_get_signal_action(SIGSEGV) != nullptr);

    // The VM thread's stack is the Java stack plus the thread-local storage of the objects loaded
    // at its start (no more than of those loaded now), with an inaccessible page right below it.
    const uint64_t at_most = LauncherImpl::AdjustForTls(1048576);
    JniResult stack = Launcher::InvokeInVmThread([](JNIEnv*) {
      pthread_attr_t attributes;
      void* low = nullptr;
      size_t size = 0;
      CHILD_REQUIRE(pthread_getattr_np(pthread_self(), &attributes) == 0);
      CHILD_REQUIRE(pthread_attr_getstack(&attributes, &low, &size) == 0);
      pthread_attr_destroy(&attributes);
      jvalue value = {};
      value.j = static_cast<jlong>(size);
      // The last byte below the stack. A mapping's end address is exclusive: with the stack
      // starting at 0x7000 this is 0x6fff, which the range 6000-7000 contains.
      const auto below = reinterpret_cast<uintptr_t>(low) - 1;
      std::ifstream maps("/proc/self/maps");
      std::string line;
      while (std::getline(maps, line)) {
        uintptr_t from = 0, to = 0;
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && from <= below &&
            below < to) {
          // The closure has a single result, so failures travel as negative sizes: -1 for a page
          // below that can be accessed, -2 further down when no mapping holds the address.
          value.j = std::string(perms).substr(0, 3) == "---" ? value.j : -1;
          return value;
        }
      }
      value.j = -2;
      return value;
    });
    CHILD_REQUIRE(stack.status == JniResult::kOk);
    CHILD_REQUIRE(stack.value.j != -1);  // the page below is accessible
    CHILD_REQUIRE(stack.value.j != -2);  // nothing is mapped below
    // The lower bound is 1048576 + 65536 = 1114112 bytes: the thread-local block must not eat into
    // the stack that -Xss1m promised to Java.
    CHILD_REQUIRE(stack.value.j >= static_cast<jlong>(1048576 + sizeof(launcher_test_tls_block)));
    // A size of 0 is the JVM's own, read from the loaded JVM (a failed check before), and so is a
    // size the JVM refuses, which it then names in its own message (a failed check before too).
    for (const char* zero : {"-Xss0", "-Xss0k", "-XX:ThreadStackSize=0", "-Xssk",
                             "-XX:ThreadStackSize=", "-Xss1q", "-Xss1.5m", "-Xss-1", "-Xss 1m",
                             "-Xss0x", "-Xss99999999999999999999", "-Xss99999999999999t",
                             "-XX:ThreadStackSize=+2048", "-XX:ThreadStackSize=-5",
                             "-XX:ThreadStackSize=abc", "-XX:ThreadStackSize=18014398509481984"}) {
      // The valid -Xss2m comes first to show that a refused size does not fall back on an earlier
      // option: the result is the JVM's own 1048576, not 2097152. The last text is 2^54, which
      // overflows 64 bits once multiplied by 1024.
      JvmOptions zero_options;
      AddAll(&zero_options, {"-Xss2m", zero});
      CHILD_REQUIRE(LauncherImpl::GetThreadStackSize(zero_options) == 1048576);
    }
    CHILD_REQUIRE(stack.value.j <= static_cast<jlong>(at_most));
    CHILD_REQUIRE(stack.value.j % 4096 == 0);

    const pthread_t main_thread = pthread_self();
    std::atomic<bool> seen_by_other{false};
    JniResult ok = Launcher::InvokeInVmThread([&](JNIEnv* vm_env) {
      CHILD_REQUIRE(!pthread_equal(pthread_self(), main_thread));
      // Published by the JVM's creation on this thread.
      CHILD_REQUIRE(IsPublishedEnv(vm_env));
      // Another thread asks for the JVM while this request runs.
      std::thread other([&] { seen_by_other.store(Launcher::GetJvm() == vm); });
      // The request cannot finish before the other thread does. If GetJvm waited for the VM thread
      // to be free, each would wait for the other and the test would hang.
      other.join();
      return ParseInt(vm_env, "42");
    });
    CHILD_REQUIRE(seen_by_other.load());
    CHILD_REQUIRE(ok.status == JniResult::kOk);
    CHILD_REQUIRE(ok.value.i == 42);

    JniResult thrown = Launcher::InvokeInVmThread([](JNIEnv* vm_env) {
      return ParseInt(vm_env, "forty-two");
    });
    CHILD_REQUIRE(thrown.status == JniResult::kJavaException);
    // The exception does not reach the main thread as a pending one; its class name arrives in the
    // message.
    CHILD_REQUIRE(thrown.message.find("java.lang.NumberFormatException") != std::string::npos);
    // The VM thread was detached after the exception and attaches again for the next request.
    JniResult again = Launcher::InvokeInVmThread([](JNIEnv* vm_env) {
      CHILD_REQUIRE(IsPublishedEnv(vm_env));
      return ParseInt(vm_env, "7");
    });
    CHILD_REQUIRE(again.status == JniResult::kOk && again.value.i == 7);

    // Requests that follow one another at once reach the VM thread while it watches its queue; one
    // that comes after it has gone to sleep wakes it. Each runs once, in order.
    constexpr int kRequests = 200;
    std::atomic<int> runs{0};
    for (int i = 0; i < kRequests; ++i) {
      // The first 100 requests follow one another without a pause. The 20 milliseconds before
      // request 100 give the VM thread time to stop watching its queue and fall asleep, so that
      // this request has to wake it.
      if (i == kRequests / 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      JniResult echoed = Launcher::InvokeInVmThread([i, &runs](JNIEnv*) {
        runs.fetch_add(1);
        jvalue value = {};
        value.i = i;
        return value;
      });
      CHILD_REQUIRE(echoed.status == JniResult::kOk && echoed.value.i == i);
    }
    // Each reply was matched to its own request above; the total shows in addition that no closure
    // ran twice.
    CHILD_REQUIRE(runs.load() == kRequests);

    Launcher::Shutdown();
    CHILD_REQUIRE(Launcher::GetJvm() == nullptr);
    Launcher::Shutdown();  // only warns
    JvmOptions more;
    // A process can launch only once, even after a shutdown. This call aborts the child, so the
    // parent expects an abort and not a clean exit.
    Launcher::Launch(&more, &env, false);  // fatal
  });
  CAPTURE(result.output);
  EXPECT(result.Aborted());
  EXPECT_NE(result.output.find("JVM shutdown requested multiple times"), std::string::npos);
  EXPECT_NE(result.output.find("Called Launch() multiple times"), std::string::npos);
  // Tells the intended abort at the end from a requirement that failed earlier.
  EXPECT_EQ(result.output.find("failed at line"), std::string::npos);
}

TEST_CASE("with a JVM: an option it does not know fails creation with 2") {
  testing::ChildResult result = testing::RunInChild([] {
    JvmOptions options;
    options.AddOption("-XX:+NoSuchOptionAnywhere", -1);
    JNIEnv* env = nullptr;
    // The option was added as the user's, so it is not dropped as unknown but reaches the JVM,
    // which refuses it. The library has loaded by then, hence 2 and not 1, and the call returns so
    // that the caller can decide how to end.
    CHILD_REQUIRE(Launcher::Launch(&options, &env, false) == 2);
    CHILD_REQUIRE(Launcher::GetJvm() == nullptr);
  });
  ExpectCleanChild(result);
}
#endif

}  // namespace
}  // namespace zuraradi_java_launcher
