// The packed java_launcher executable, run as a child process: the greeting, exit statuses,
// early-exit modes, bad inputs, and the ways a user starts it (symbolic link, other working
// directory, PATH).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/files.h"
#include "testing/test.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

namespace {

#if !defined(__SANITIZE_THREAD__)

using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::kApps;
using zuraradi_java_launcher::e2e::kStay;
using zuraradi_java_launcher::e2e::LogsContain;
using zuraradi_java_launcher::e2e::ReadFile;
using zuraradi_java_launcher::e2e::Run;
using zuraradi_java_launcher::e2e::RunCommand;
using zuraradi_java_launcher::e2e::RunOnce;
using zuraradi_java_launcher::e2e::ScratchDir;
using zuraradi_java_launcher::e2e::WriteExecutable;

// No crash report, stack dump or JVM error file.
void ExpectNoCrashReport(const Run& run) {
  CAPTURE(run.output);
  EXPECT_NE(run.status, -1);
  for (const char* sign : {"Stack trace", "stack trace", "*** SIG", "hs_err", "Check failed",
                           "core dumped", "Sanitizer"}) {
    EXPECT_FALSE(Contains(run.output, sign));
  }
}

// Runs several test cases check, each for its own part of what the run shows.
const std::string kHello = kApps + "/hello" + kStay + "run";
const std::string kHelloTwoNames = kApps + "/hello" + kStay + "run Ada Grace";
const std::string kOptionLikeArguments =
    kApps + "/printargs" + kStay + "run --v=0 --in=x --other=y -v 'two words'";
const std::string kPrintArgsElsewhere = "cd / && " + kApps + "/printargs" + kStay + "run a";

// A failure that was an orderly one: a non-zero status and no crash report.
void ExpectOrderlyFailure(const Run& run) {
  ExpectNoCrashReport(run);
  EXPECT_NE(run.status, 0);
}

TEST_CASE("end to end: hello greets its arguments and exits 0") {
  const Run& none = RunOnce(kHello);
  CAPTURE(none.output);
  EXPECT_EQ(none.status, 0);
  EXPECT(Contains(none.output, "Hello, world!\n"));
  const Run& some = RunOnce(kHelloTwoNames);
  CAPTURE(some.output);
  EXPECT_EQ(some.status, 0);
  EXPECT(Contains(some.output, "Hello, Ada Grace!\n"));
  // After "run" every argument belongs to the program, also ones that look like options (--v is
  // also a native flag).
  const Run& options = RunOnce(kOptionLikeArguments);
  CAPTURE(options.output);
  EXPECT_EQ(options.status, 0);
  EXPECT(Contains(options.output, "[--v=0]\n[--in=x]\n[--other=y]\n[-v]\n[two words]\n"));
}

TEST_CASE("end to end: the program's first unnamed thread is Thread-0, as under java -jar") {
  // The threads the launcher and the agent attach or start carry names of their own: an unnamed
  // one takes a number (the attached launcher thread took Thread-0, and the heap sampler's thread
  // or the debugger's one more).
  const ScratchDir hub;
  for (const std::string& options :
       {std::string(), std::string("--java_agent_launcher_flags=heapz:tlab "),
        std::string("--java_agent_in_launcher=false "),
        "-Dcom.vornel.zuvo.enable=true -Dcom.vornel.zuvo.disabled_override=true "
        "-Dcom.vornel.zuvo.hub.dir=" + hub.path() + " "}) {
    CAPTURE(options);
    const Run run = RunCommand(kApps + "/thread_name" + kStay + options + "run");
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, "first thread: Thread-0\n"));
  }
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator serves that build
// The dynamic linker's bindings of a run: for each object that looked a symbol up, the object
// that served it, by symbol name ("from to symbol" per line of LD_DEBUG=bindings).
struct Binding {
  std::string from;
  std::string to;
  std::string symbol;
};

std::vector<Binding> ReadBindings(const std::string& dir) {
  std::vector<Binding> bindings;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::istringstream lines(ReadFile(entry.path().string()));
    for (std::string line; std::getline(lines, line);) {
      // "<pid>: binding file <from> [0] to <to> [0]: normal symbol `<name>' [<version>]"
      const size_t file_at = line.find("binding file ");
      const size_t to_at = line.find(" to ", file_at);
      const size_t symbol_at = line.find("symbol `", to_at);
      if (file_at == std::string::npos || to_at == std::string::npos ||
          symbol_at == std::string::npos) {
        continue;
      }
      const auto object = [](std::string text) { return text.substr(0, text.rfind(" [")); };
      const size_t name_end = line.find('\'', symbol_at + 8);
      bindings.push_back({object(line.substr(file_at + 13, to_at - file_at - 13)),
                          object(line.substr(to_at + 4, line.find(": ", to_at) - to_at - 4)),
                          line.substr(symbol_at + 8, name_end - symbol_at - 8)});
    }
  }
  return bindings;
}

TEST_CASE("end to end: the JVM and the C++ library allocate through the executable's allocator") {
  const ScratchDir debug;
  // Every reference bound at load, so that each one shows whether or not the run calls it.
  const Run run = RunCommand("LD_BIND_NOW=1 LD_DEBUG=bindings LD_DEBUG_OUTPUT='" + debug.path() +
                             "/bindings' " + kApps + "/hello" + kStay + "run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "Hello, world!\n"));
  const std::vector<Binding> bindings = ReadBindings(debug.path());
  struct Expected {
    const char* library;  // the end of the looking-up object's path
    const char* symbol;
  };
  constexpr Expected kExpected[] = {
      {"/libjvm.so", "malloc"},          {"/libjvm.so", "free"},
      {"/libjvm.so", "realloc"},         {"/libjvm.so", "posix_memalign"},
      {"/libjvm.so", "malloc_trim"},     {"/libstdc++.so.6", "_Znwm"},
  };
  const auto ends_with = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(),
                                                      tail) == 0;
  };
  for (const Expected& e : kExpected) {
    CAPTURE(e.library);
    CAPTURE(e.symbol);
    int seen = 0;
    for (const Binding& b : bindings) {
      if (b.symbol != e.symbol || !ends_with(b.from, e.library)) continue;
      ++seen;
      CAPTURE(b.to);
      EXPECT(ends_with(b.to, "/hello"));
    }
    EXPECT_GT(seen, 0);
  }
}

TEST_CASE("end to end: C library functions found by name are the executable's allocator") {
  // The JDK's foreign linker looks malloc, free and strdup up in the C library's handle, as
  // foreign-function libraries do; their blocks and the JVM's are freed by one another.
  const Run run = RunCommand("JAVA_TOOL_OPTIONS=--enable-native-access=ALL-UNNAMED " + kApps +
                             "/foreign_free" + kStay + "--add-modules=jdk.incubator.foreign run");
  CAPTURE(run.output);
  ExpectNoCrashReport(run);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "freed 3000 blocks\n"));
}

TEST_CASE("end to end: C library functions found with dlvsym are the executable's allocator") {
  // A JNI library finds malloc and free with dlvsym in the C library's handle and mixes their
  // blocks with those of the functions its calls bind to.
  const Run run =
      RunCommand(kApps + "/versioned_free" + kStay + "run '" VORNEL_VERSIONED_FREE_JNI "'");
  CAPTURE(run.output);
  ExpectNoCrashReport(run);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "freed 3000 blocks\n"));
}
#endif

TEST_CASE("end to end: log files go to the command's own directory, with the start-up lines") {
  const Run& plain = RunOnce(kHello);
  CAPTURE(plain.output);
  EXPECT_EQ(plain.status, 0);
  EXPECT(LogsContain(plain, "hello.", "Using the JDK at "));
  EXPECT_FALSE(LogsContain(plain, "", "--noinstall_signal_handlers"));

  const Run run = RunCommand(kApps + "/hello" + kStay +
                             "--noinstall_signal_handlers --fibers_default_thread_stack_size=65536 "
                             "--v=2 run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(LogsContain(run, "hello.", "You can safely remove --noinstall_signal_handlers. "));
  EXPECT(LogsContain(run, "hello.",
                     "Java Launcher:  Fiber default thread stack size too low, increasing to "
                     "262144"));
}

TEST_CASE("end to end: a manifest main class is read as UTF-8, without the blanks around it") {
  // Well-formed: "Grüße𝒜" is 7 UTF-16 units, the last character a surrogate pair.
  const Run unicode = RunCommand(kApps + "/unicode_main" + kStay + "run");
  CAPTURE(unicode.output);
  EXPECT_EQ(unicode.status, 0);
  EXPECT(Contains(unicode.output, "main ran in 7 units\n"));
  // Malformed bytes become a replacement character: no such class, an orderly failure.
  const Run malformed = RunCommand(kApps + "/bad_utf8" + kStay + "run");
  CAPTURE(malformed.output);
  ExpectOrderlyFailure(malformed);
  EXPECT(Contains(malformed.output, "com.vornel.launchertest.Bad"));
  // Blanks and a tab after the name, which the JDK's launcher trims.
  const Run trailing = RunCommand(kApps + "/trailing_main" + kStay + "run a");
  CAPTURE(trailing.output);
  EXPECT_EQ(trailing.status, 0);
  EXPECT_FALSE(Contains(trailing.output, "Could not find or load main class"));
}

// The feature version a JDK directory's `release` file names (JAVA_VERSION="25.0.3"), 0 when
// it names none.
int ReleaseFeatureVersion(const std::string& jdk) {
  std::istringstream lines(ReadFile(jdk + "/release"));
  const std::string key = "JAVA_VERSION=\"";
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, key.size(), key) == 0) return atoi(line.c_str() + key.size());
  }
  return 0;
}

// The build's JDK and its feature version, then the first JDK 24 or later in /usr/lib/jvm, when
// the machine has one beside it.
std::vector<std::pair<std::string, int>> JdksToTry() {
  const int built = ReleaseFeatureVersion(VORNEL_JDK_HOME);
  REQUIRE(built > 0);
  std::vector<std::pair<std::string, int>> jdks = {{VORNEL_JDK_HOME, built}};
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/jvm", ignored)) {
    const std::string dir = entry.path().string();
    const int feature = ReleaseFeatureVersion(dir);
    if (feature >= 24 && std::filesystem::is_regular_file(dir + "/lib/server/libjvm.so")) {
      jdks.emplace_back(dir, feature);
      break;
    }
  }
  if (jdks.size() == 1) MESSAGE("no JDK 24 or later in /usr/lib/jvm: the build's JDK alone");
  return jdks;
}

TEST_CASE("end to end: the manifest's attributes apply on the build's JDK and a newer one") {
  // The JDK's launcher helper reads the manifest: from JDK 22 on it takes the opened jar, where
  // the launcher looked for the method that takes its name and failed a check; and JDK 24 on
  // refuses to start under the security-manager property the launcher added.
  for (const auto& [jdk, feature] : JdksToTry()) {
    CAPTURE(jdk);
    const Run run = RunCommand(kApps + "/opened_reader" + kStay + "--launcher_javabase=" + jdk +
                               " run");
    CAPTURE(run.output);
    ExpectNoCrashReport(run);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, "opened: 3\nfeature=" + std::to_string(feature) + "\n"));
  }
}

TEST_CASE("end to end: the main method is the one the JDK's java runs") {
  // From JDK 25 on a static main without arguments and an instance main (on an instance the
  // class's constructor makes) start a program too; the launcher called only a static main of
  // a String[] and ended with NoSuchMethodError. An older JDK finds no main method in either.
  for (const auto& [jdk, feature] : JdksToTry()) {
    for (const std::string app : {"instance_main", "no_argument_main"}) {
      CAPTURE(jdk);
      CAPTURE(app);
      const Run stock = RunCommand(jdk + "/bin/java -jar " + kApps + "/" + app + ".jar a b");
      CAPTURE(stock.output);
      EXPECT_EQ(stock.status == 0, feature >= 25);
      const Run run =
          RunCommand(kApps + "/" + app + kStay + "--launcher_javabase=" + jdk + " run a b");
      CAPTURE(run.output);
      ExpectNoCrashReport(run);
      EXPECT_EQ(run.status, stock.status);
      EXPECT(Contains(run.output, stock.output));
    }
  }
}

TEST_CASE("end to end: options the launcher adds that this JVM does not know are dropped") {
  // The agent switch, always added, is unknown to a stock JDK and dropped. With heap sizing the
  // two collector options are removed as obsolete for JDK 17, which one line says, and the
  // heap-sizing thread runs without a node agent's data, within the process's own control group,
  // and says so in one INFO line; no error. That thread starts beside the program: with it the
  // program runs until the line is logged (unbuffered), which a program that ends at once could
  // outrun on a loaded machine, its performance-data file gone before the thread reads it.
  const std::string removed =
      "Removing JVM options that this JDK no longer has: -XX:+G1UseMutatorUtilization "
      "-XX:G1MaxMutatorUtilizationPercent=95";
  const std::string sizing = "Adaptive heap sizing: memory of the control group ";
  for (const std::string flags : {"", "--use_adaptable_heap_sizing "}) {
    CAPTURE(flags);
    const Run run =
        flags.empty()
            ? RunOnce(kHelloTwoNames)
            : RunCommand(kApps + "/await_log" + kStay + "--logbuflevel=-1 " + flags + "run '" +
                         sizing + "'");
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output,
                    flags.empty() ? "Hello, Ada Grace!\n" : "logged: " + sizing + "\n"));
    // Nothing about heap sizing but the thread's end on the stock JDK, which has no resizing flag
    // (README): a program slowed by a loaded machine can still be running when it comes.
    EXPECT_EQ(testing::CountOccurrences(run.output, "AHS"),
              testing::CountOccurrences(run.output, "AHS Worker Work() failed, so quitting"));
    std::string logs;
    for (const auto& [name, text] : run.logs) logs += text;
    CAPTURE(logs);
    const std::string all = run.output + logs;
    const size_t first = all.find(removed);
    EXPECT_EQ(first != std::string::npos, !flags.empty());
    EXPECT_EQ(Contains(logs, sizing), !flags.empty());
    EXPECT_EQ(Contains(logs, "without the cluster agent's memory-upscaling data"), !flags.empty());
  }
}

TEST_CASE("end to end: a JCEKS key of a class outside the key classes is refused, as under java") {
  // The launcher's key-store filter stands in for the JDK's: a key store whose entry holds any
  // other class must not have that class deserialized, which would let a key store file run the
  // class path's deserialization code.
  const std::string main = "com.vornel.launchertest.SealedKey";
  const Run packed = RunCommand(kApps + "/printargs" + kStay + "--jar_main_class=" + main + " run");
  const Run stock = RunCommand(std::string(VORNEL_JDK_HOME) + "/bin/java -cp " + kApps +
                               "/classes " + main);
  CAPTURE(packed.output);
  CAPTURE(stock.output);
  EXPECT_EQ(packed.status, 0);
  EXPECT_EQ(stock.status, 0);
  EXPECT(Contains(stock.output, "refused: "));
  EXPECT_FALSE(Contains(packed.output, "deserialized "));
  // The test classes' native-code loader says it ran, in the packed program only.
  EXPECT(Contains(packed.output, stock.output));
}

TEST_CASE("end to end: the heap-sizing thread's pause between passes does not hold the exit") {
  // The program's end joins that thread, which slept out its pause first: a main that returned
  // or threw during the first pause ended up to --ahs_thread_sleep_time_ms later (one second by
  // default; here ten minutes, which `timeout` cuts short with SIGKILL, status 137: the JVM is
  // gone by then, and a SIGTERM does not end the process).
  struct Case {
    const char* program;
    int status;
    const char* printed;
  };
  const Case cases[] = {
      {"/hello", 0, "Hello, world!\n"},
      {"/thrower", 1, "java.lang.IllegalStateException: thrown by main\n"},
  };
  for (const Case& c : cases) {
    const Run run = RunCommand("timeout -s KILL 60 " + kApps + c.program + kStay +
                               "--use_adaptable_heap_sizing --ahs_thread_sleep_time_ms=600000 run");
    CAPTURE(run.output);
    EXPECT_EQ(run.status, c.status);
    EXPECT(Contains(run.output, c.printed));
  }
}

TEST_CASE("end to end: a main that throws hands the exception to Java's handler and exits 1") {
  // As under `java`, the exception reaches the thread's uncaught-exception handler: the default
  // one prints through System.err, wherever the program pointed it, and a program's own one
  // replaces the printing.
  const ScratchDir dir;
  const std::string err_file = dir.path() + "/err.txt";
  // Under JNI's checks the launcher's own look at the exception draws no warning either.
  struct Case {
    std::string options;
    std::string arguments;
    const char* printed;  // in the run's output
    bool trace_printed;   // the "Exception in thread" text is in the output
  };
  const Case cases[] = {
      {"", "", "Exception in thread \"main\" java.lang.IllegalStateException: thrown by main\n",
       true},
      {"-Xcheck:jni ", "",
       "Exception in thread \"main\" java.lang.IllegalStateException: thrown by main\n", true},
      {"", " handler", "handler got thrown by main on main\n", false},
      {"", " seterr " + err_file, "", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.options);
    CAPTURE(c.arguments);
    const Run run = RunCommand(kApps + "/thrower" + kStay + c.options + "run" + c.arguments);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(Contains(run.output, "WARNING"));
    EXPECT(Contains(run.output, c.printed));
    EXPECT_EQ(Contains(run.output, "Exception in thread"), c.trace_printed);
    EXPECT_EQ(Contains(run.output, "at com.vornel.launchertest.Thrower.main"), c.trace_printed);
  }
  std::ifstream err(err_file);
  const std::string redirected((std::istreambuf_iterator<char>(err)),
                               std::istreambuf_iterator<char>());
  CAPTURE(redirected);
  EXPECT(Contains(redirected,
                  "Exception in thread \"main\" java.lang.IllegalStateException: thrown by main\n"));
}

TEST_CASE("end to end: an exception ending main runs the program's code in the handler alone") {
  // The launcher described the exception into a text of its own before the JVM's handler printed
  // it: the program's getMessage ran twice, and with the heap still full the description's own
  // allocations failed with ERROR lines of their own.
  struct Case {
    std::string command;
    // One of these is in the run's output, exactly once: with the heap full, the JVM's handler
    // prints the trace when its own allocations still find room, and otherwise says it could not
    // (both under `java -jar`, depending on where the last allocation left the heap).
    std::vector<const char*> once;
    const char* also;  // in the run's output
  };
  const Case cases[] = {
      {kApps + "/thrower" + kStay + "run noisy", {"message read\n"},
       "com.vornel.launchertest.Thrower$1: thrown by main\n"},
      {kApps + "/thrower" + kStay + "--jar_main_class=com.vornel.launchertest.Exhauster -Xmx32m " +
           "run keep",
       {"Exception: java.lang.OutOfMemoryError thrown from the UncaughtExceptionHandler in thread "
        "\"main\"\n",
        "Exception in thread \"main\" java.lang.OutOfMemoryError: Java heap space\n"},
       "java.lang.OutOfMemoryError"},
  };
  for (const Case& c : cases) {
    const Run run = RunCommand(c.command);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 1);
    int found = 0;
    for (const char* once : c.once) {
      const size_t at = run.output.find(once);
      if (at == std::string::npos) continue;
      ++found;
      EXPECT_EQ(run.output.find(once, at + 1), std::string::npos);
    }
    EXPECT_EQ(found, 1);
    EXPECT_FALSE(Contains(run.output, "describe"));
    EXPECT_FALSE(Contains(run.output, "jni_helper"));
    EXPECT(Contains(run.output, c.also));
  }
}

TEST_CASE("end to end: an exception loading the main class is described as java does, status 1") {
  // A system class loader that refuses the main class with an exception no linkage error is, as
  // a signed jar that does not verify does.
  const Run run =
      RunCommand(kApps + "/thrower" + kStay +
                 "-Djava.system.class.loader=com.vornel.launchertest.RefusingLoader run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 1);
  EXPECT(Contains(run.output,
                  "Error: A JNI error has occurred, please check your installation and try again\n"
                  "Exception in thread \"main\" java.lang.IllegalStateException: refused "
                  "com.vornel.launchertest.Thrower\n"));
  EXPECT_FALSE(Contains(run.output, "Check failed"));
}

TEST_CASE("end to end: a program that survives running out of heap prints only its own output") {
  // The agent asks for the JVM's resource-exhausted event, and the JVM logs each one it posts on
  // standard output unless its jvmti log is off: the program's output then carried a JVM line
  // per OutOfMemoryError.
  const std::string exhauster =
      kApps + "/thrower" + kStay + "--jar_main_class=com.vornel.launchertest.Exhauster -Xmx32m ";
  for (const std::string agent : {"", "--java_agent_in_launcher=false "}) {
    CAPTURE(agent);
    const Run run = RunCommand(exhauster + agent + "run 2>/dev/null");
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, "caught 1\ncaught 2\n"));
    EXPECT_FALSE(Contains(run.output, "Resource Exhausted"));
  }
  // A user's own log option, given later, still wins.
  const Run logged = RunCommand(exhauster + "-Xlog:jvmti=error run 2>/dev/null");
  EXPECT(Contains(logged.output, "Posting Resource Exhausted event"));
}

TEST_CASE("end to end: stack sizes the JVM refuses end with its message, as under java") {
  struct Case {
    const char* option;
    int status;
    const char* printed;
  };
  const Case cases[] = {
      {"-Xss16k", 1, "The Java thread stack size specified is too small"},  // overflowed
      {"-Xss1", 1, "The Java thread stack size specified is too small"},    // no thread at all
      {"-XX:ThreadStackSize=1", 1, "The Java thread stack size specified is too small"},
      {"-Xss100g", 1, "Invalid thread stack size: -Xss100g"},  // no such stack to be had
      {"-Xss0", 0, "Hello, Ada Grace!\n"},                     // the JVM's default
  };
  for (const Case& c : cases) {
    const std::string option = c.option;
    CAPTURE(option);
    const Run run = RunCommand(kApps + "/hello" + kStay + option + " run Ada Grace");
    CAPTURE(run.output);
    EXPECT_EQ(run.status, c.status);
    EXPECT(Contains(run.output, c.printed));
    ExpectNoCrashReport(run);
  }
}

TEST_CASE("end to end: a start-up message into a broken pipe does not end the program") {
  // Standard error is a pipe nobody reads any more (`2>&1 | head -1` once head has ended): the
  // message that the log directory is missing, written before the JVM ignores SIGPIPE, killed the
  // program (status 141, nothing run), where java runs; so did the records that --logtostderr
  // writes there while the launcher finds and loads the JVM.
  const ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo";
  REQUIRE(RunCommand("mkfifo " + fifo).status == 0);
  for (const std::string& flags :
       {"--log_dir=" + dir.path() + "/nowhere", "--log_dir=" + dir.path() + " --logtostderr"}) {
    CAPTURE(flags);
    const Run run = RunCommand("exec 4<>" + fifo + " 5>" + fifo + " && exec 4<&- && " + kApps +
                               "/hello --uid= " + flags + " run Ada 2>&5; echo \"status $?\"");
    CAPTURE(run.output);
    EXPECT(Contains(run.output, "Hello, Ada!\nstatus 0\n"));
  }
}

TEST_CASE("end to end: a program that ends the process itself keeps its exit status") {
  for (int status : {0, 3}) {
    CAPTURE(status);
    const Run run = RunCommand(kApps + "/thrower" + kStay +
                               "--jar_main_class=com.vornel.launchertest.Exiter run " +
                               std::to_string(status));
    ExpectNoCrashReport(run);
    EXPECT_EQ(run.status, status);
    EXPECT(Contains(run.output, "exiting with " + std::to_string(status) + "\n"));
  }
}

TEST_CASE("end to end: early-exit modes end before main") {
  const Run version = RunCommand(kApps + "/hello" + kStay + "-version run");
  CAPTURE(version.output);
  EXPECT_EQ(version.status, 0);
  const Run jdk_version = RunCommand(std::string(VORNEL_JDK_HOME) + "/bin/java -version");
  const std::string first_line = jdk_version.output.substr(0, jdk_version.output.find('\n'));
  REQUIRE_FALSE(first_line.empty());
  EXPECT(Contains(version.output, first_line));
  EXPECT_FALSE(Contains(version.output, "Hello"));

  // The usage line names the program in the launcher's fixed form, then the JDK's JVM options.
  const Run help = RunCommand(kApps + "/hello" + kStay + "-help run");
  CAPTURE(help.output);
  EXPECT_EQ(help.status, 0);
  EXPECT(Contains(help.output,
                  "Usage:\n\n  $JRE/bin/java [JVM option|C++ flag]* -jar hello  [Java arg]*\n\n"
                  "where $JRE is a Vornel JDK ("));
  EXPECT(Contains(help.output, "), and where JVM options include:\n"));
  EXPECT(Contains(help.output, "-classpath"));
  EXPECT_FALSE(Contains(help.output, "Hello"));

  const Run dry = RunCommand(kApps + "/hello" + kStay + "--dry-run run");
  CAPTURE(dry.output);
  EXPECT_EQ(dry.status, 0);
  EXPECT_FALSE(Contains(dry.output, "Hello"));

  // -showversion prints the version and the program still runs.
  const Run show = RunCommand(kApps + "/hello" + kStay + "-showversion run Ada");
  CAPTURE(show.output);
  EXPECT_EQ(show.status, 0);
  EXPECT(Contains(show.output, first_line));
  EXPECT(Contains(show.output, "Hello, Ada!"));
}

TEST_CASE("end to end: the JVM found the executable's signal-chaining functions") {
  const std::string log_options = " -Xcheck:jni -Xlog:jni+resolve=debug";
  const std::string activated = "is activated, all active signal checking is disabled";
  const Run run = RunCommand(kApps + "/hello" + kStay + log_options + " run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, activated));
  // The JDK's own launcher, which has no chaining functions, does not say so.
  const Run stock = RunCommand(std::string(VORNEL_JDK_HOME) + "/bin/java" + log_options +
                               " -cp " + kApps + "/hello.jar com.vornel.examples.hello.Hello");
  CAPTURE(stock.output);
  EXPECT_EQ(stock.status, 0);
  EXPECT_FALSE(Contains(stock.output, activated));
}

TEST_CASE("end to end: bad inputs give a clear error and a non-zero status") {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  WriteExecutable(dir + "/not_a_jar", "plain text");

  struct Case {
    std::string command;
    std::string message;
  };
  const Case cases[] = {
      {kApps + "/missing_class" + kStay + "run", "com.vornel.launchertest.NoSuchClass"},
      {kApps + "/hello" + kStay + "--launcher_javabase=/no/such/jdk run", "/no/such/jdk"},
      {kApps + "/../java_launcher" + kStay + "-jar " + dir + "/not_a_jar", "Could not open JAR"},
      // A -XX: option the user gave is handed to the JVM even when it does not know it.
      {kApps + "/hello" + kStay + "-XX:+NoSuchOptionAnywhere run", "JVM failed to start."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.command);
    const Run run = RunCommand(c.command);
    ExpectOrderlyFailure(run);
    EXPECT(Contains(run.output, c.message));
  }
}

TEST_CASE("end to end: start-up errors are one plain line each, with exit status 1") {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  const std::string hello = ReadFile(kApps + "/hello");
  const std::string elf = ReadFile(kApps + "/../java_launcher");
  REQUIRE(hello.size() > elf.size());
  // The central directory at the end is cut off: the file is no archive any more.
  WriteExecutable(dir + "/truncated", hello.substr(0, hello.size() - 200));
  // The appended archive's bytes are overwritten with garbage halfway through.
  std::string corrupted = hello;
  for (size_t i = elf.size(); i < corrupted.size() - 100; ++i) corrupted[i] = 'x';
  WriteExecutable(dir + "/corrupted", corrupted);
  // A launcher without an archive, and one cut inside its own image (its header tables gone).
  WriteExecutable(dir + "/bare", elf);
  const size_t cut_size = elf.size() - 100;
  WriteExecutable(dir + "/cut", elf.substr(0, cut_size));
  const std::string no_main = kApps + "/no_main";
  auto corrupt = [&](const std::string& name) {
    return "The Java application archive appended to " + dir + "/" + name +
           " is missing or corrupt\n";
  };
  struct Case {
    std::string command;
    std::string output;
  };
  const Case cases[] = {
      {dir + "/truncated", corrupt("truncated")},
      {dir + "/truncated -e 'print(1)'", corrupt("truncated")},
      {dir + "/truncated" + kStay + "run", corrupt("truncated")},
      {dir + "/corrupted -e 'print(1)'", corrupt("corrupted")},
      {dir + "/bare -e 'print(1)'", corrupt("bare")},
      {dir + "/bare" + kStay + "run", corrupt("bare")},
      {no_main, "no main manifest attribute, in " + no_main + "\n"},
      {no_main + " -e 'print(1)'", "no main manifest attribute, in " + no_main + "\n"},
      {no_main + kStay + "run", "no main manifest attribute, in " + no_main + "\n"},
      {dir + "/cut" + kStay + "run", dir + "/cut is cut short: the file has " +
                                         std::to_string(cut_size) +
                                         " bytes, the launcher image in it " +
                                         std::to_string(elf.size()) + "\n"},
      {dir + "/bare -cp", "Error: -classpath flag specified without classpath string.\n"},
      {dir + "/bare -Xmx1g", "Error: No java program specified.\n"},
      // A native flag whose value cannot be read: the line naming the flag and the value.
      {kApps + "/hello" + kStay + "--max_log_size=10M run",
       "ERROR: Illegal value '10M' specified for flag 'max_log_size'\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.command);
    const Run run = RunCommand(c.command);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.status, 1);
  }

  // A program its user may run but not read (mode 711), as another user than root, who reads
  // every file: the reason, not "missing or corrupt".
  if (geteuid() == 0) {
    char other[] = "/tmp/launcher_e2e.XXXXXX";
    REQUIRE(mkdtemp(other) != nullptr);
    const std::string unreadable = std::string(other) + "/unreadable";
    WriteExecutable(unreadable, hello);
    REQUIRE(chmod(other, 0711) == 0);
    REQUIRE(chmod(unreadable.c_str(), 0711) == 0);
    // With "run", without any argument, as a packed program is most often started, and with
    // the program's own arguments or only options, which a launcher without an archive would
    // take for a class name or for no program at all.
    const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    for (const char* arguments : {" run", "", " x", " -Xmx1g", " --uid= x"}) {
      CAPTURE(arguments);
      const Run run = RunCommand(nobody + unreadable + arguments);
      EXPECT_EQ(run.output, "The Java application archive appended to " + unreadable +
                                " cannot be read: Permission denied\n");
      EXPECT_EQ(run.status, 1);
    }
    // A launcher without an archive, unreadable too, is the JDK's launcher for arguments that
    // name no program; an option the JDK answers alone is answered from either file.
    const std::string bare = std::string(other) + "/bare";
    WriteExecutable(bare, elf);
    REQUIRE(chmod(bare.c_str(), 0711) == 0);
    const Run no_program = RunCommand(nobody + bare + " -Xmx1g");
    EXPECT_EQ(no_program.output, "Error: No java program specified.\n");
    EXPECT_EQ(no_program.status, 1);
    for (const std::string& path : {unreadable, bare}) {
      CAPTURE(path);
      const Run version = RunCommand(nobody + path + " -version");
      EXPECT_NE(version.output.find("openjdk version"), std::string::npos);
      EXPECT_EQ(version.status, 0);
    }
    std::filesystem::remove_all(other);
  }

  // A program whose path is longer than the kernel can name (a page), started by a relative path
  // from a directory half-way down: the JVM cannot open it, as under `java -jar`, and says so; no
  // failed check. The directories are made and removed one level at a time, by descriptor.
  {
    constexpr int kLevels = 22;
    const std::string component(200, 'd');
    std::vector<int> fds = {open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::string middle = dir;  // the first half of the levels
    std::string rest = ".";    // the second half, from there
    for (int i = 0; i < kLevels; ++i) {
      REQUIRE(fds.back() >= 0);
      REQUIRE(mkdirat(fds.back(), component.c_str(), 0755) == 0);
      fds.push_back(openat(fds.back(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      (i < kLevels / 2 ? middle : rest) += "/" + component;
    }
    REQUIRE(fds.back() >= 0);
    const int out = openat(fds.back(), "hello", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    REQUIRE(out >= 0);
    REQUIRE(write(out, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size()));
    close(out);
    REQUIRE(middle.size() + 1 + rest.size() + 6 > 4096);
    const Run run = RunCommand("cd " + middle + " && " + rest + "/hello" + kStay + "run");
    // The last line: the address sanitizer's runtime, which cannot name the executable either,
    // warns before it.
    const std::string message = "Error: An unexpected error occurred while trying to open file " +
                                middle + "/" + rest + "/hello\n";
    CAPTURE(run.output);
    EXPECT((run.output.size() >= message.size() &&
            run.output.compare(run.output.size() - message.size(), message.size(), message) == 0));
    EXPECT_FALSE(Contains(run.output, "Check failed"));
    EXPECT_EQ(run.status, 1);
    REQUIRE(unlinkat(fds.back(), "hello", 0) == 0);
    for (size_t i = fds.size() - 1; i > 0; --i) {
      close(fds[i]);
      REQUIRE(unlinkat(fds[i - 1], component.c_str(), AT_REMOVEDIR) == 0);
    }
    close(fds[0]);
  }

  // After start-up has begun: the log directory that is not there, named with the reason (the
  // program still runs), and the JDK that is not found, with the directories tried and the flag.
  const Run no_log_dir =
      RunCommand("VORNEL_LOG_DIR=" + dir + "/nowhere " + kApps + "/hello" + kStay + "run");
  CAPTURE(no_log_dir.output);
  EXPECT_EQ(no_log_dir.status, 0);
  EXPECT(Contains(no_log_dir.output, "Could not open any log file: " + dir +
                                         "/nowhere: No such file or directory\n"));
  EXPECT(Contains(no_log_dir.output, "Hello, world!\n"));
  const Run no_jdk = RunCommand("VORNEL3_CORP_JDK=/no/corp/jdk " + kApps + "/hello" + kStay +
                                "--launcher_javabase=/no/such/jdk run");
  CAPTURE(no_jdk.output);
  ExpectOrderlyFailure(no_jdk);
  EXPECT(Contains(no_jdk.output,
                  "No JDK found; tried /no/such/jdk/, /no/corp/jdk. Name a JDK 17 directory with "
                  "--launcher_javabase=DIR before \"run\", or set VORNEL3_CORP_JDK=DIR.\n"));
  EXPECT_FALSE(Contains(no_jdk.output, "trusk"));
  // JDKs whose JVM library cannot serve: each refusal names the library and why, then "JVM
  // failed to load.". One holds no ELF file (the loader's reason follows the library's path); one
  // a library of this machine that loads but is no JVM (the JDK's signal-chaining one: the agent's
  // look at the JVM's tables failed a check); one that library marked as built for another
  // processor (64-bit ARM, machine 183), which the loader reports as a file that is not there.
  const std::string broken_jdk = dir + "/broken_jdk";
  std::filesystem::create_directories(broken_jdk + "/lib/server");
  std::ofstream(broken_jdk + "/lib/server/libjvm.so") << std::string(4096, 'x');
  const std::string other_library_jdk = dir + "/other_library_jdk";
  std::filesystem::create_directories(other_library_jdk + "/lib/server");
  std::filesystem::copy_file(std::string(VORNEL_JDK_HOME) + "/lib/server/libjsig.so",
                             other_library_jdk + "/lib/server/libjvm.so");
  const std::string other_processor_jdk = dir + "/other_processor_jdk";
  std::filesystem::create_directories(other_processor_jdk + "/lib/server");
  std::string library = ReadFile(other_library_jdk + "/lib/server/libjvm.so");
  REQUIRE(library.size() > 20);
  library[18] = static_cast<char>(183);
  library[19] = 0;
  std::ofstream(other_processor_jdk + "/lib/server/libjvm.so", std::ios::binary) << library;
  const struct {
    std::string jdk;
    std::string reason;  // after the library's path
  } refusals[] = {
      {broken_jdk, ": invalid ELF header"},
      {other_library_jdk, " defines no JNI_CreateJavaVM, so it is not a HotSpot JVM"},
      {other_processor_jdk,
       " is an ELF file for another processor (machine 183; this one is x86-64, machine 62)"},
  };
  for (const auto& refusal : refusals) {
    const Run run =
        RunCommand(kApps + "/hello" + kStay + "--launcher_javabase=" + refusal.jdk + " run");
    CAPTURE(run.output);
    ExpectOrderlyFailure(run);
    EXPECT_EQ(run.status, 1);
    EXPECT(Contains(run.output, "Cannot load the JVM library: " + refusal.jdk +
                                    "/lib/server/libjvm.so" + refusal.reason + "\n"));
    EXPECT(Contains(run.output, "JVM failed to load.\n"));
    EXPECT_FALSE(Contains(run.output, "No such file or directory"));
  }
}

#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer needs more address space than this
TEST_CASE("end to end: a VM thread that cannot have its stack starts on the JVM's default one") {
  // A Java stack larger than the address space allowed: the VM thread's stack cannot be mapped.
  // The thread starts on a stack of the JVM's default size and the JVM says what it cannot do, as
  // under java (it was a failed check).
  const Run run = RunCommand("ulimit -v 800000 && " + kApps + "/hello" + kStay + "-Xss1g run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 1);
  EXPECT(Contains(run.output, "Error occurred during initialization of VM\n"));
  EXPECT_FALSE(Contains(run.output, "Check failed"));
  std::string logs;
  for (const auto& [name, text] : run.logs) logs += text;
  EXPECT(Contains(logs, "Could not create the VM thread with a stack of "));
}
#endif

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow needs more
TEST_CASE("end to end: the address-space limits of the flag and of ulimit leave the JVM room") {
  // The JVM sizes its heap and class space from the limit. The allocator's first regions were
  // reserved before the flag set it, at 1 GiB each: under 4500 MB the JVM failed with "Could not
  // allocate compressed class space" (a JVM alone runs there).
  for (const std::string& limit : {std::string(" --virtual_memory_limit_mb=4500 run"),
                                  std::string(" run")}) {
    CAPTURE(limit);
    const bool by_flag = limit != " run";
    const Run run = RunCommand((by_flag ? "" : "ulimit -v 4608000 && ") + kApps + "/hello" +
                               kStay + limit);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, "Hello, world!\n"));
  }
}
#endif

TEST_CASE("end to end: started through a symbolic link, from another directory and via PATH") {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  REQUIRE(symlink((kApps + "/printargs").c_str(), (dir + "/linked").c_str()) == 0);
  const std::string relative_to_dir = "cd " + dir + " && ";
  const std::string cases[] = {
      dir + "/linked" + kStay + "run a",
      relative_to_dir + "./linked" + kStay + "run a",
      relative_to_dir + "PATH=" + dir + ":$PATH linked" + kStay + "run a",
      kPrintArgsElsewhere,
  };
  for (const std::string& command : cases) {
    CAPTURE(command);
    const Run run = command == kPrintArgsElsewhere ? RunOnce(command) : RunCommand(command);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, "[a]\n"));
  }
}

TEST_CASE("end to end: the main class from the manifest, --jar_main_class, a class name or -jar") {
  const std::string launcher = kApps + "/../java_launcher";
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      // Deploy-archive mode: the flag replaces the manifest's class.
      {kApps + "/thrower" + kStay + "--jar_main_class=com.vornel.launchertest.PrintArgs run x",
       "[x]\n"},
      // Classic mode with a class path and a class name.
      {launcher + kStay + "-cp " + kApps + "/hello.jar com.vornel.examples.hello.Hello Ada",
       "Hello, Ada!\n"},
      // Classic -jar with a relative path: the manifest's class of the jar.
      {"cd " + kApps + " && ../java_launcher" + kStay + "-jar hello.jar Ada", "Hello, Ada!\n"},
      // Zero program arguments: main gets an empty array.
      {kApps + "/printargs" + kStay + "run", "loadFromLauncher: launcher present=true\ncwd="},
  };
  for (const Case& c : cases) {
    CAPTURE(c.command);
    const Run run = RunCommand(c.command);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, c.expected));
  }
}

TEST_CASE("end to end: the program's native-code loader runs before main unless switched off") {
  const Run& on = RunOnce(kPrintArgsElsewhere);
  CAPTURE(on.output);
  EXPECT_EQ(on.status, 0);
  // The Java side found the launcher's JNI library and native inside the executable.
  EXPECT(Contains(on.output, "loadFromLauncher: launcher present=true\n[a]\n"));
  const Run off = RunCommand(kApps + "/printargs" + kStay + "--nonative_deps_auto_load run a");
  CAPTURE(off.output);
  EXPECT_EQ(off.status, 0);
  EXPECT_FALSE(Contains(off.output, "loadFromLauncher"));
  EXPECT(Contains(off.output, "[a]\n"));
}

TEST_CASE("end to end: a program without a native-code loader throws nothing when it starts") {
  // A debugger attached at start stops at every exception the JVM reports as uncaught, also at
  // one that native code throws and clears: the loader's absence must not raise one. The JVM
  // logs every exception thrown.
  const Run absent = RunCommand(kApps + "/hello" + kStay + "-Xlog:exceptions=info run");
  CAPTURE(absent.output);
  EXPECT_EQ(absent.status, 0);
  EXPECT(Contains(absent.output, "Hello, world!\n"));
  EXPECT_FALSE(Contains(absent.output, "LauncherExport"));
  EXPECT(LogsContain(absent, "WARNING",
                     "This binary appears to not have any native code dependencies"));
  // The loader of a program that has one is still found and run.
  const Run present = RunCommand(kApps + "/printargs" + kStay + "-Xlog:exceptions=info run a");
  CAPTURE(present.output);
  EXPECT_EQ(present.status, 0);
  EXPECT(Contains(present.output, "loadFromLauncher: launcher present=true\n[a]\n"));
}

TEST_CASE("end to end: with flag mixing, native-only flags leave the program's arguments") {
  // "--v" is a native flag the program's flags library does not know; "--in" is one it knows
  // (and no native flag); "--other" is neither.
  const std::string args = " run --v=0 --in=x --other=y";
  const Run mixed = RunCommand("JMR_PLAIN_FLAGS=1 " + kApps + "/printargs" + kStay + args);
  CAPTURE(mixed.output);
  EXPECT_EQ(mixed.status, 0);
  EXPECT(Contains(mixed.output, "[--in=x]\n[--other=y]\n"));
  EXPECT_FALSE(Contains(mixed.output, "[--v=0]"));
  // Without it they all stay.
  const Run& plain = RunOnce(kOptionLikeArguments);
  CAPTURE(plain.output);
  EXPECT_EQ(plain.status, 0);
  EXPECT(Contains(plain.output, "[--v=0]\n[--in=x]\n[--other=y]\n"));
}

TEST_CASE("end to end: a deploy archive named on a classic command line is re-executed") {
  const std::string launcher = kApps + "/../java_launcher";
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  // The same archive without the execute permission runs in this process as an ordinary jar.
  const std::string plain = dir + "/plain_deploy.jar";
  WriteExecutable(plain, ReadFile(kApps + "/printargs"));
  REQUIRE(chmod(plain.c_str(), 0644) == 0);
  // Class-path entries are candidates when their name ends in "_deploy.jar".
  const std::string deploy = dir + "/printargs_deploy.jar";
  WriteExecutable(deploy, ReadFile(kApps + "/printargs"));
  struct Case {
    std::string command;
    std::string program;  // the program that ran: its log files are named after it
  };
  const Case cases[] = {
      {launcher + kStay + "-jar " + kApps + "/printargs a", "printargs."},
      {launcher + kStay + "-cp " + deploy + " com.vornel.launchertest.PrintArgs a",
       "printargs_deploy.jar."},
      {launcher + kStay + "-cp " + plain + " com.vornel.launchertest.PrintArgs a",
       "java_launcher."},
      {launcher + kStay + "-Xno-exec-jar -jar " + kApps + "/printargs a", "java_launcher."},
      {launcher + kStay + "-jar " + plain + " a", "java_launcher."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.command);
    const Run run = RunCommand(c.command);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, "[a]\n"));
    REQUIRE_FALSE(run.logs.empty());
    for (const auto& log : run.logs) {
      CAPTURE(log.first);
      EXPECT_EQ(log.first.rfind(c.program, 0), 0u);
    }
    // Nothing is logged to the user's terminal on the way: no record, no notice about records
    // before start-up.
    EXPECT_FALSE(Contains(run.output, "Logging before InitVornel"));
    EXPECT_FALSE(Contains(run.output, "deploy jar"));
  }
}

TEST_CASE("end to end: without TZ, a re-executed deploy archive dates its logs in the local zone") {
  // The local zone of a process without TZ is the file $LOCALTIME names: a zone with no daylight
  // time and an offset no test machine's /etc/localtime is likely to have.
  const std::string without_tz =
      "unset TZ; export LOCALTIME=/usr/share/zoneinfo/Asia/Kolkata; ";
  const std::string launcher = kApps + "/../java_launcher";
  const std::string commands[] = {
      launcher + kStay + "-jar " + kApps + "/printargs a",                // re-executed
      launcher + kStay + "-Xno-exec-jar -jar " + kApps + "/printargs a",  // run in this process
      kApps + "/printargs" + kStay + "run a",                              // started directly
  };
  for (const std::string& command : commands) {
    CAPTURE(command);
    const Run run = RunCommand(without_tz + command);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, "[a]\n"));
    EXPECT(LogsContain(run, ".log.INFO.", "Current timezone is IST (currently UTC +05:30)"));
  }
}

TEST_CASE("end to end: the process-spawn helper name and the --help hint") {
  const std::string launcher = kApps + "/../java_launcher";
  // Started as the JDK's spawn helper in a process that has no such helper.
  const Run helper = RunCommand("bash -c 'exec -a jspawnhelper " + launcher + "'");
  CAPTURE(helper.output);
  EXPECT_EQ(helper.status, 1);
  EXPECT(Contains(helper.output, "Failed to find JDK_spawn_process"));
  // Only the exact name counts: a path ending in it is an ordinary start.
  const Run path = RunCommand("bash -c 'exec -a /x/jspawnhelper " + launcher + "'");
  CAPTURE(path.output);
  EXPECT_FALSE(Contains(path.output, "JDK_spawn_process"));
  EXPECT(Contains(path.output, "No java program specified"));

  const Run help = RunCommand(kApps + "/hello --help");
  CAPTURE(help.output);
  EXPECT(Contains(help.output,
                  "If you want the Java binary's --help, please rerun with the arguments \"run "
                  "--help\" or \"--helpfull\"\n\n"));
  EXPECT_FALSE(Contains(help.output, "Hello"));
}

TEST_CASE("the executable exports what the JVM and Java code look up by name") {
  const Run symbols = RunCommand("nm -D --defined-only " + std::string(VORNEL_E2E_DIR) +
                                 "/../java_launcher");
  REQUIRE_EQ(symbols.status, 0);
  for (const char* name :
       {"sigaction", "signal", "sigset", "JVM_begin_signal_setting", "JVM_end_signal_setting",
        "JVM_get_signal_action", "JVM_get_libjsig_version", "GetTls", "GetTlsSize",
        "GetVornelWrenkJdkPath", "JNI_OnLoad_vornel3launcherlib", "__lsan_is_turned_off",
        "Java_com_vornel_zuraradi_java_launcher_LauncherExport_isVornel3JavaLauncherPresent0",
        "vornel_find_phdr", "libunwind_init_main_stack_limits", "libunwind_get_thread_stack_limits",
        "libunwind_get_thread_stack_low_high", "_vornel_dl_debug_state_hook", "dlopen",
        "dlclose",
        "Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsComputedTargetGcCpuOverhead0",
        "Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsFlagTargetGcCpuOverhead0",
        "Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsEffectiveAverageGcCpuOverhead0"}) {
    CAPTURE(name);
    EXPECT(Contains(symbols.output, std::string(" ") + name + "\n"));
  }
  // Called directly inside the program only: the runtime's functions and flags stay out of the
  // table, which every start-up's dynamic linking would otherwise go through.
  for (const char* name : {" JavaLauncherLinkage\n", " FLAGS_v\n", " _ZN4core", " _ZN22zuraradi"}) {
    CAPTURE(name);
    EXPECT_FALSE(Contains(symbols.output, name));
  }
}

// ICU: the regex engine opens it on the first Unicode property; zstd: the compression trace hooks
// look its entry points up in the library that calls them.
TEST_CASE("the executable loads neither ICU nor zstd at start-up") {
  const Run needed = RunCommand("readelf -d " + std::string(VORNEL_E2E_DIR) + "/../java_launcher");
  REQUIRE_EQ(needed.status, 0);
  REQUIRE(Contains(needed.output, "(NEEDED)"));
  for (const char* library : {"libicu", "libzstd"}) {
    CAPTURE(library);
    EXPECT_FALSE(Contains(needed.output, library));
  }
}

#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
