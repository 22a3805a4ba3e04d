/*
 * Checks how a launcher command line is sorted into JVM options, native flags and Java arguments,
 * both for a classic launch and for a deploy archive that is its own executable. Rows of tables go
 * through Classic or Deploy, which build a temporary argument vector and hand back the parsed
 * Arguments, and ExpectSorted compares the result with the row. Other tests cover the re-execution
 * vector, mixing of native flags, Java string creation and the native memory tracking variable.
 * The environment is state shared by the tests, so CLASSPATH and JMR_PLAIN_FLAGS are cleared or
 * set before parsing that depends on them. Parsing that ends the process runs in a child.
 */
#include "zuraradi/java/launcher/arguments.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/flags/flag.h"
#include "testing/child_process.h"
#include "testing/test.h"

// Registered in this binary so that mixing recognises the names. The bool can also be written with
// a "no" prefix, while the int cannot, and the mixing test relies on that difference.
CORE_FLAG(bool, launcher_test_switch, false, "A bool flag the mixing tests look for");
CORE_FLAG(int, launcher_test_level, 0, "An int flag the mixing tests look for");

namespace zuraradi_java_launcher {
namespace internal {
namespace {

using Strings = std::vector<std::string>;

// A null-terminated argument vector over copies of `args`.
class Argv {
 public:
  // The pointers are taken only once the strings sit in their final place, since a short string
  // can keep its characters inside the string object. They stay valid only while strings_ is
  // neither changed nor moved.
  explicit Argv(Strings args) : strings_(std::move(args)) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  // Leaves out the terminating null, as the argc of main does.
  int argc() { return static_cast<int>(strings_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  Strings strings_;
  std::vector<char*> pointers_;
};

Strings Vector(int count, char** array) { return Strings(array, array + count); }

Strings VmOptions(const Arguments& args) {
  Strings out;
  for (int32_t i = 0; i < args.vm_args()->size(); ++i) {
    out.emplace_back(args.vm_args()->GetOption(i));
  }
  return out;
}

// The argument vector dies when this returns, yet callers read the result's arrays afterwards, so
// the tests need a result that does not point into it. The returned raw pointer is owned by the
// caller from here on.
std::unique_ptr<Arguments> Classic(Strings args) {
  Argv argv(std::move(args));
  return std::unique_ptr<Arguments>(Arguments::ProcessLauncherArguments(argv.argc(), argv.argv()));
}

std::unique_ptr<Arguments> Deploy(Strings args) {
  Argv argv(std::move(args));
  return std::unique_ptr<Arguments>(Arguments::ProcessJarExecArguments(argv.argc(), argv.argv()));
}

// One command line and the sorting expected of it. Rows that leave out the last two fields expect
// 0 for both, meaning no early exit was asked for.
struct SortCase {
  const char* what;
  Strings argv;
  Strings vm;
  // Begins with the program name, so a row without native flags still expects one entry here; the
  // Java list has no such entry.
  Strings native;
  Strings java;
  std::string classname;
  int32_t mode = 0;
  int32_t show_version = 0;
};

void ExpectSorted(const Arguments& got, const SortCase& c) {
  EXPECT_EQ(VmOptions(got), c.vm);
  EXPECT_EQ(Vector(got.native_argc(), got.native_argv()), c.native);
  EXPECT_EQ(Vector(got.java_argc(), got.java_argv()), c.java);
  EXPECT_EQ(got.classname(), c.classname);
  EXPECT_EQ(got.early_exit().mode, c.mode);
  EXPECT_EQ(got.early_exit().show_version, c.show_version);
}

TEST_CASE("classic sorting") {
  // A CLASSPATH from the surrounding environment would take the place of the "." that every row
  // expects as its first JVM option.
  unsetenv("CLASSPATH");
  // Sorting stops at the first word taken as the class; what follows is Java's, even -Xmx1g. Each
  // class path option adds an entry instead of replacing the earlier one. A -DFLAGS_v=1 stays a
  // JVM option and also yields --v=1, but a bare -DFLAGS_ yields no native flag. Startup profiling
  // appends one agent flag at the end, built on the last value given: after a and then b,c, a
  // duration of 5 makes b,c,startup_profiling,startup_profiling_duration:5.
  const SortCase cases[] = {
      {"mixed kinds",
       {"l", "-Xmx1g", "-Dfoo=bar", "--log_dir=/tmp", "Main", "a", "b"},
       {"-Djava.class.path=.", "-Xmx1g", "-Dfoo=bar"},
       {"l", "--log_dir=/tmp"},
       {"a", "b"},
       "Main"},
      {"options after the class are Java arguments",
       {"l", "Main", "-Xmx1g"}, {"-Djava.class.path=."}, {"l"}, {"-Xmx1g"}, "Main"},
      {"every class path stays, in order",
       {"l", "-cp", "a.jar", "--class-path=b.jar", "-classpath", "c.jar", "M"},
       {"-Djava.class.path=.", "-Djava.class.path=a.jar", "-Djava.class.path=b.jar",
        "-Djava.class.path=c.jar"},
       {"l"}, {}, "M"},
      {"empty --class-path=", {"l", "--class-path=", "M"},
       {"-Djava.class.path=.", "-Djava.class.path="}, {"l"}, {}, "M"},
      {"--add-opens without = is a native flag",
       {"l", "--add-opens", "java.base/java.lang=ALL-UNNAMED", "Main"},
       {"-Djava.class.path=."}, {"l", "--add-opens"}, {"Main"},
       "java.base/java.lang=ALL-UNNAMED"},
      {"launcher options", {"l", "-server", "-noverify", "-Xdiag", "-verify", "M"},
       {"-Djava.class.path=.", "-Xverify:none", "-Dsun.java.launcher.diag=true", "-Xverify:all"},
       {"l"}, {}, "M"},
      {"-version alone", {"l", "-version"}, {"-Djava.class.path=."}, {"l"}, {}, "", 6},
      {"the first mode wins", {"l", "-version", "-help"}, {"-Djava.class.path=."}, {"l"}, {}, "",
       6},
      {"show-version after a mode is ignored", {"l", "-help", "-showversion", "Main"},
       {"-Djava.class.path=."}, {"l"}, {}, "Main", 2, 0},
      {"show-version before a mode counts", {"l", "--show-version", "-X"},
       {"-Djava.class.path=."}, {"l"}, {}, "", 4, 1},
      {"--help goes to the native flags too", {"l", "--help"}, {"-Djava.class.path=."},
       {"l", "--help"}, {}, "", 12},
      {"early-exit options that add JVM options",
       {"l", "--show-module-resolution", "--validate-modules", "-Xinternalversion"},
       {"-Djava.class.path=.", "-Djdk.module.showModuleResolution=true",
        "-Djdk.module.minimumBoot=true", "-Djdk.module.validation=true"},
       {"l"}, {}, "", 10},
      {"startup profiling", {"l", "--startup_profiling", "--startup_profiling_rate=7", "M"},
       {"-Djava.class.path=."},
       {"l", "--java_agent_launcher_flags=startup_profiling,startup_profiling_rate:7"}, {}, "M"},
      {"startup profiling keeps the agent's options given",
       {"l", "--java_agent_launcher_flags=a", "-java_agent_launcher_flags=b,c",
        "--startup_profiling", "--startup_profiling_duration=5", "-DFLAGS_v=1", "M"},
       {"-Djava.class.path=.", "-DFLAGS_v=1"},
       {"l", "--java_agent_launcher_flags=a", "-java_agent_launcher_flags=b,c", "--v=1",
        "--java_agent_launcher_flags=b,c,startup_profiling,startup_profiling_duration:5"},
       {}, "M"},
      {"duration without activation", {"l", "--startup_profiling_duration=30", "M"},
       {"-Djava.class.path=."}, {"l"}, {}, "M"},
      {"JVM properties that are native flags",
       {"l", "-DFLAGS_v=1", "-DFLAGS_x", "-DFLAGS_", "-Dzad_user=bob", "M"},
       {"-Djava.class.path=.", "-DFLAGS_v=1", "-DFLAGS_x", "-DFLAGS_", "-Dzad_user=bob"},
       {"l", "--v=1", "--x", "--zad_user=bob"}, {}, "M"},
  };
  for (const SortCase& c : cases) {
    CAPTURE(c.what);
    ExpectSorted(*Classic(c.argv), c);
  }
}

TEST_CASE("classic sorting of -jar, CLASSPATH and the deploy-archive candidates") {
  setenv("CLASSPATH", "env.jar", 1);
  auto args = Classic({"l", "-Xmx1g", "-jar", "app.jar", "x", "-y"});
  unsetenv("CLASSPATH");
  // The environment's class path comes first in place of ".", and the -jar file is appended after
  // the options that preceded it.
  EXPECT_EQ(VmOptions(*args),
            (Strings{"-Djava.class.path=env.jar", "-Xmx1g", "-Djava.class.path=app.jar"}));
  char* cwd = get_current_dir_name();
  // The relative app.jar is expected as an absolute path under the current directory. The
  // directory name is allocated by the C library, hence the free.
  EXPECT_EQ(args->jar_file(), std::string(cwd) + "/app.jar");
  free(cwd);
  // The value of -jar ends option parsing just as a class name does, so -y is not treated as a
  // launcher option.
  EXPECT_EQ(Vector(args->java_argc(), args->java_argv()), (Strings{"x", "-y"}));
  EXPECT_FALSE(args->HasClassname());
  EXPECT(args->reexec_allowed());
  EXPECT_EQ(args->classname_encoding(), kEncodingPlatform);

  auto candidates =
      Classic({"l", "-cp", "a.jar:b_deploy.jar:_deploy.jar:d_deploy.jar", "-Xno-exec-jar", "M"});
  // Neither the bare suffix _deploy.jar nor the closing d_deploy.jar is reported. Forbidding
  // re-execution with -Xno-exec-jar does not stop candidates from being collected.
  EXPECT_EQ(candidates->deploy_jar_candidates(), (Strings{"b_deploy.jar"}));
  EXPECT_FALSE(candidates->reexec_allowed());
  auto three = Classic({"l", "-cp", "a.jar:b_deploy.jar:c_deploy.jar:d_deploy.jar", "M"});
  EXPECT_EQ(three->deploy_jar_candidates(), (Strings{"b_deploy.jar", "c_deploy.jar"}));
  EXPECT_EQ(Classic({"l", "/abs/x.jar_deploy.jar"})->jar_file(), "");
}

TEST_CASE("deploy-archive sorting") {
  // The word run is dropped when it separates and kept as a Java argument when it does not. In "-f
  // build.xml run -v" build.xml counts as a program argument, so even -v goes to Java; in "-cp x
  // --v=1 run a" x belongs to -cp, so run still separates. The executable stays in front of any
  // class path given: -cp x gives /p/app:x.
  const SortCase cases[] = {
      {"no run: all Java", {"/p/app", "a", "b"}, {"-Djava.class.path=/p/app"}, {"/p/app"},
       {"a", "b"}, ""},
      {"options before run", {"/p/app", "-Xmx1g", "--v=1", "run", "a"},
       {"-Djava.class.path=/p/app", "-Xmx1g"}, {"/p/app", "--v=1"}, {"a"}, ""},
      {"-version alone", {"/p/app", "-version"}, {"-Djava.class.path=/p/app"}, {"/p/app"}, {}, "",
       6},
      {"-version with more is Java's", {"/p/app", "-version", "a"},
       {"-Djava.class.path=/p/app"}, {"/p/app"}, {"-version", "a"}, ""},
      {"--help alone", {"/p/app", "--help"}, {"-Djava.class.path=/p/app"},
       {"/p/app", "--help"}, {}, "", 12},
      {"a class path extends the executable", {"/p/app", "-cp", "x", "run"},
       {"-Djava.class.path=/p/app", "-Djava.class.path=/p/app:x"}, {"/p/app"}, {}, ""},
      {"-Xno-exec-jar is ignored", {"/p/app", "-Xno-exec-jar", "run", "-Xmx1g"},
       {"-Djava.class.path=/p/app"}, {"/p/app"}, {"-Xmx1g"}, ""},
      // "run" separates only when every argument before it is an option or an option's value.
      {"a program argument before run", {"/p/app", "x.clj", "run"},
       {"-Djava.class.path=/p/app"}, {"/p/app"}, {"x.clj", "run"}, ""},
      {"an option's value before run", {"/p/app", "-f", "build.xml", "run", "-v"},
       {"-Djava.class.path=/p/app"}, {"/p/app"}, {"-f", "build.xml", "run", "-v"}, ""},
      {"the first run separates", {"/p/app", "--v=1", "run", "run", "x"},
       {"-Djava.class.path=/p/app"}, {"/p/app", "--v=1"}, {"run", "x"}, ""},
      {"a class path's value before run", {"/p/app", "-cp", "x", "--v=1", "run", "a"},
       {"-Djava.class.path=/p/app", "-Djava.class.path=/p/app:x"}, {"/p/app", "--v=1"}, {"a"},
       ""},
  };
  for (const SortCase& c : cases) {
    CAPTURE(c.what);
    auto args = Deploy(c.argv);
    ExpectSorted(*args, c);
    // These three hold for every row whatever its options, so they are not fields of the row. A
    // classic launch differs in the encoding, which is the platform's there.
    EXPECT_EQ(args->jar_file(), "/p/app");
    EXPECT_FALSE(args->reexec_allowed());
    EXPECT_EQ(args->classname_encoding(), kEncodingModifiedUtf8);
  }
  EXPECT(Deploy({"/p/app", "-XX:+DisableHermetic", "run"})->hermetic_disabled());
  // The option is noticed even behind a program argument, where sorting hands it to Java.
  EXPECT(Deploy({"/p/app", "a", "-XX:+DisableHermetic"})->hermetic_disabled());
  EXPECT_FALSE(Deploy({"/p/app", "run", "a"})->hermetic_disabled());
}

TEST_CASE("command-line errors end the process quietly with their message") {
  struct Case {
    bool deploy;
    Strings argv;
    const char* message;
  };
  // A word starting with a dash is not accepted as the value of -cp or -jar, so "-cp -Xmx1g" fails
  // like a missing value.
  const Case cases[] = {
      {false, {"l", "-cp"}, "Error: -classpath flag specified without classpath string."},
      {false, {"l", "-cp", "-Xmx1g", "M"},
       "Error: -classpath flag specified without classpath string."},
      {false, {"l", "-jar", "-x"}, "Error: -jar flag was specified without jarfile."},
      {false, {"l", "-jar"}, "Error: -jar flag was specified without jarfile."},
      {false, {"l", "-Xmx1g"}, "Error: No java program specified."},
      {true, {"/p/app", "-jar", "x.jar", "run"}, "-jar flag not accepted for executable jar file."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    // These command lines end the process while being parsed. A child whose body simply returns
    // exits with 0, so a parse that wrongly succeeded would fail the status check below.
    testing::ChildResult result = testing::RunInChild([&] {
      unsetenv("CLASSPATH");
      if (c.deploy) {
        Deploy(c.argv);
      } else {
        Classic(c.argv);
      }
    });
    EXPECT(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.output.find(c.message), std::string::npos);
  }
}

TEST_CASE("the re-execution vector moves the program behind run") {
  struct Case {
    Strings argv;
    Strings want;
  };
  // The archive replaces the program name and options keep their order in front of run. A class
  // name turns into --jar_main_class=, whereas -jar and its file are dropped. With no program at
  // all, as for -version, run goes at the end.
  const Case cases[] = {
      {{"l", "-cp", "a_deploy.jar:lib.jar", "com.example.Main", "x", "y"},
       {"a_deploy.jar", "-cp", "a_deploy.jar:lib.jar", "--jar_main_class=com.example.Main", "run",
        "x", "y"}},
      {{"l", "-Xmx1g", "-jar", "/p/b_deploy.jar", "x"}, {"a_deploy.jar", "-Xmx1g", "run", "x"}},
      {{"l", "-version"}, {"a_deploy.jar", "-version", "run"}},
  };
  for (const Case& c : cases) {
    Argv argv(c.argv);
    // The result is a null-terminated array, and the caller owns both it and each string in it.
    // The strings are freed first because the loop reads them through the array.
    char** out = RearrangeArgvForExec("a_deploy.jar", argv.argc(), argv.argv());
    Strings got;
    for (char** p = out; *p != nullptr; ++p) got.emplace_back(*p);
    EXPECT_EQ(got, c.want);
    for (char** p = out; *p != nullptr; ++p) free(*p);
    free(out);
  }
}

TEST_CASE("flag mixing copies registered native flags from the Java arguments") {
  // This variable turns mixing on by itself, which would spoil the check with mixing off.
  unsetenv("JMR_PLAIN_FLAGS");
  // Only the first three are expected to be copied. The others have a "no" form of an int, an
  // unregistered or missing name, a single dash, or no dash at all.
  const Strings java = {"--launcher_test_level=3", "--nolauncher_test_switch",
                        "--launcher_test_switch", "--nolauncher_test_level", "--input=x",
                        "--", "--=x", "-launcher_test_level=1", "plain"};
  Strings argv = {"/p/app", "run"};
  argv.insert(argv.end(), java.begin(), java.end());

  // Without mixing, both the copy here and the removal further down must leave the arguments
  // unchanged.
  auto off = Deploy(argv);
  off->MaybeCopyJavaArgvCppFlagsToCppArgv();
  EXPECT_EQ(Vector(off->native_argc(), off->native_argv()), (Strings{"/p/app"}));

  // The property has to stand before run to be a JVM option; behind it, it would be a Java
  // argument.
  Strings by_property = {"/p/app", "-Dvornel.mix.lang.flags", "run"};
  by_property.insert(by_property.end(), java.begin(), java.end());
  auto on = Deploy(by_property);
  EXPECT(on->MixingEnabled());
  on->MaybeCopyJavaArgvCppFlagsToCppArgv();
  EXPECT_EQ(Vector(on->native_argc(), on->native_argv()),
            (Strings{"/p/app", "--launcher_test_level=3", "--nolauncher_test_switch",
                     "--launcher_test_switch"}));
  // Copying leaves the Java side whole; taking flags out of it is a separate step.
  EXPECT_EQ(Vector(on->java_argc(), on->java_argv()), java);

  // Java knows launcher_test_level, so only the switch forms go; the program's own --input stays.
  auto java_knows = [](std::string_view name) { return name == "launcher_test_level"; };
  off->RemoveNativeOnlyFlagsFromJavaArgv(java_knows);
  EXPECT_EQ(Vector(off->java_argc(), off->java_argv()), java);
  // Both switch forms disappear, as they are registered natively and unknown to Java.
  // --nolauncher_test_level stays because it is not a valid form of a registered flag.
  on->RemoveNativeOnlyFlagsFromJavaArgv(java_knows);
  EXPECT_EQ(Vector(on->java_argc(), on->java_argv()),
            (Strings{"--launcher_test_level=3", "--nolauncher_test_level", "--input=x", "--",
                     "--=x", "-launcher_test_level=1", "plain"}));

  // The last setting decides.
  EXPECT_FALSE(Deploy({"/p/app", "-Dvornel.mix.lang.flags=true", "-Dvornel.mix.lang.flags=false",
                       "run"})->MixingEnabled());
  setenv("JMR_PLAIN_FLAGS", "", 1);
  EXPECT(Deploy({"/p/app", "run"})->MixingEnabled());
  unsetenv("JMR_PLAIN_FLAGS");
}

TEST_CASE("flag mixing: an option beginning with the property's name turns it on, =false off") {
  unsetenv("JMR_PLAIN_FLAGS");
  struct Case {
    Strings options;
    bool mixing;
  };
  // Matching is by prefix, so flagsX and flags.other=1 count while the shorter flag does not. Only
  // a lowercase =false turns mixing off, and among several matching options the last one wins.
  const Case cases[] = {
      {{"-Dvornel.mix.lang.flags"}, true},
      {{"-Dvornel.mix.lang.flags="}, true},
      {{"-Dvornel.mix.lang.flags=true"}, true},
      {{"-Dvornel.mix.lang.flags=false"}, false},
      {{"-Dvornel.mix.lang.flags=false", "-Dvornel.mix.lang.flags=1"}, true},
      {{"-Dvornel.mix.lang.flags.other=1"}, true},
      {{"-Dvornel.mix.lang.flags=FALSE"}, true},
      {{"-Dvornel.mix.lang.flagsX"}, true},
      {{"-Dvornel.mix.lang.flag"}, false},
      {{"-Dvornel.mix.lang.flags", "-Dvornel.mix.lang.flags=false"}, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.options.front());
    // The options must precede run in one form and the class name in the other, or they would be
    // sorted as Java arguments.
    Strings deploy = {"/p/app"};
    deploy.insert(deploy.end(), c.options.begin(), c.options.end());
    deploy.push_back("run");
    EXPECT_EQ(Deploy(deploy)->MixingEnabled(), c.mixing);
    Strings classic = {"l"};
    classic.insert(classic.end(), c.options.begin(), c.options.end());
    classic.push_back("Main");
    EXPECT_EQ(Classic(classic)->MixingEnabled(), c.mixing);
  }
}

// The JVM's modified UTF-8 constructor, recorded by a stand-in for its interface.
std::string* modified_utf8_received = nullptr;

TEST_CASE("MakeJavaString hands the JVM exactly the given bytes as modified UTF-8") {
  JNINativeInterface_ table;
  // Every entry but the one set below stays null, so calling any other JNI function would crash
  // instead of passing unnoticed.
  memset(&table, 0, sizeof(table));
  // A lambda can become a plain function pointer only if it captures nothing, so the recording
  // goes through a global pointer.
  table.NewStringUTF = [](JNIEnv*, const char* utf) {
    *modified_utf8_received = utf;
    // The address serves only as a token, to check that the result is handed back unchanged;
    // nothing may use it as a Java object.
    return reinterpret_cast<jstring>(modified_utf8_received);
  };
  JNIEnv env;
  env.functions = &table;
  struct Case {
    const char* memory;
    size_t length;
    std::string want;
  };
  // Lengths count bytes, not characters: 3 bytes of the third text cover x and the two-byte letter
  // after it, but not y. The JNI function takes no length, so "abcdef" with 3 must reach it as a
  // terminated "abc".
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcdef", 3, "abc"},
      {"x\xc3\xa9y", 3, "x\xc3\xa9"},
      {"rest", 0, ""},
  };
  for (const ArgumentEncoding encoding : {kEncodingModifiedUtf8, kEncodingModifiedUtf8Too}) {
    for (const Case& c : cases) {
      CAPTURE(c.memory);
      CAPTURE(c.length);
      // A starting value that no case expects, so even the zero-length case proves that the
      // function was called.
      std::string received = "untouched";
      modified_utf8_received = &received;
      const jstring made = Arguments::MakeJavaString(&env, c.memory, c.length, encoding);
      modified_utf8_received = nullptr;
      EXPECT_EQ(reinterpret_cast<void*>(made), reinterpret_cast<void*>(&received));
      EXPECT_EQ(received, c.want);
    }
  }
}

TEST_CASE("native memory tracking reaches the JVM through the environment") {
  // The variable's name holds the process id, so it is built inside the child, where the setter
  // runs. The change also stays out of the test process.
  testing::ChildResult result = testing::RunInChild([] {
    std::string name = "NMT_LEVEL_" + std::to_string(getpid());
    Arguments::MaybeSetNmtEnvVar("-XX:NativeMemoryTracking=");
    // An option without a level must not set the variable. The distinct exit codes tell which
    // check failed.
    if (getenv(name.c_str()) != nullptr) _exit(2);
    Arguments::MaybeSetNmtEnvVar("-XX:NativeMemoryTracking=summary");
    const char* value = getenv(name.c_str());
    if (value == nullptr || std::string(value) != "summary") _exit(3);
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
