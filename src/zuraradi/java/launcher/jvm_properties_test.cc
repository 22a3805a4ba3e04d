/*
 * Checks the JVM options that Arguments builds from a command line, without starting a JVM. Most
 * tests turn an argument list into Arguments with Sort, call one further step on it, and compare
 * the texts that Options copies out. Class path rewriting is checked on single strings through
 * Transform instead. Flags and the working directory belong to the whole process, so the tests
 * that change them put them back before they end.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "base/init_vornel_flags.h"
#include "file/base/test_tree_factory.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/launcher_flags.h"
#include "zuraradi/java/launcher/zip_fixture.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

using Strings = std::vector<std::string>;

// Takes the list by value because argv needs writable characters: its pointers lead into this copy
// and are valid only until the return. The caller owns the result.
std::unique_ptr<Arguments> Sort(bool deploy, Strings args) {
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  // Terminated by a null as main's argv is; argc comes from args, so it does not count the null.
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  Arguments* sorted = deploy ? Arguments::ProcessJarExecArguments(argc, argv.data())
                              : Arguments::ProcessLauncherArguments(argc, argv.data());
  return std::unique_ptr<Arguments>(sorted);
}

// Copies each option into a string, so that comparisons go by text and not by pointer.
Strings Options(const Arguments& args) {
  Strings out;
  for (int32_t i = 0; i < args.vm_args()->size(); ++i) {
    out.emplace_back(args.vm_args()->GetOption(i));
  }
  return out;
}

TEST_CASE("AddJavaProperties names the program and the launcher") {
  unsetenv("CLASSPATH");
  const std::string pid = std::to_string(getpid());
  struct Case {
    Strings argv;
    std::string command;
  };
  // The slashes of the main class become dots and its arguments follow it; with no main class, as
  // in the second case, the command property is still added but stays empty.
  const Case cases[] = {
      {{"l", "com/example/Main", "a", "b"}, "-Dsun.java.command=com.example.Main a b"},
      {{"l", "-version"}, "-Dsun.java.command="},
  };
  for (const Case& c : cases) {
    auto args = Sort(false, c.argv);
    args->AddJavaProperties();
    Strings options = Options(*args);
    // The six properties must come last and in this order; options before them are not compared.
    Strings tail(options.end() - 6, options.end());
    EXPECT_EQ(tail, (Strings{c.command, "-Dsun.java.launcher=VORNEL3",
                             "-Dsun.java.launcher.pid=" + pid,
                             "-Dsun.net.maxDatagramSockets=2147483647",
                             "-Dsun.misc.URLClassPath.disableJarChecking=true",
                             "-Dsun.security.util.HostnameChecker.enableStrictHostnameChecking="
                             "true"}));
  }
  // For a deploy archive the command is the program's own path: "run" is left out and "x" kept.
  // Index 1 is read because the class path option stands at 0.
  auto deploy = Sort(true, {"/p/app", "run", "x"});
  deploy->AddJavaProperties();
  EXPECT_EQ(std::string(deploy->vm_args()->GetOption(1)), "-Dsun.java.command=/p/app x");
}

// A fresh directory made the current one for the test's lifetime.
class ScratchDir {
 public:
  // mkdtemp writes the generated name over the X's, hence the writable string. The old directory
  // is noted before chdir, or there would be no way back.
  ScratchDir() {
    std::string templ = "/tmp/cp_transform.XXXXXX";
    root_ = mkdtemp(templ.data());
    char* cwd = get_current_dir_name();
    old_ = cwd;
    free(cwd);
    REQUIRE(chdir(root_.c_str()) == 0);
  }
  // Goes back first, so that the process is not left standing in a removed directory.
  ~ScratchDir() {
    if (chdir(old_.c_str()) != 0) abort();
    if (system(("rm -rf '" + root_ + "'").c_str()) != 0) abort();
  }

 private:
  std::string root_;
  std::string old_;
};

// The transformer may put another string behind the pointer, so the result is read back through
// it. Whatever it leaves there must come from malloc, since it is freed here.
std::string Transform(const std::string& option) {
  char* text = strdup(option.c_str());
  Arguments::ClasspathTransformer(&text);
  std::string result = text;
  free(text);
  return result;
}

TEST_CASE("ClasspathTransformer reads argument files and expands wildcards") {
  file_testing::InitLocalFiles();
  ScratchDir dir;
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // Transform reads it.
  std::ofstream("cp.txt") << "a.jar:b.jar\n";
  std::ofstream("two.txt") << "lib/*\n";
  REQUIRE(system("mkdir lib && touch lib/x.jar") == 0);
  // The file's closing newline does not become part of the class path.
  EXPECT_EQ(Transform("-Djava.class.path=@cp.txt"), "-Djava.class.path=a.jar:b.jar");
  EXPECT_EQ(Transform("-Djava.class.path=@two.txt"), "-Djava.class.path=lib/x.jar");
  // A value with a colon after the @, and below it one naming no file, stay as they are.
  EXPECT_EQ(Transform("-Djava.class.path=@x:y"), "-Djava.class.path=@x:y");
  EXPECT_EQ(Transform("-Djava.class.path=@missing"), "-Djava.class.path=@missing");
  EXPECT_EQ(Transform("-Djava.class.path=lib/*:c.jar"), "-Djava.class.path=lib/x.jar:c.jar");
  EXPECT_EQ(Transform("-Dother=lib/*"), "-Dother=lib/*");
  // Once a file is really named "@cp.txt", the option that was replaced by cp.txt's content above
  // stays literal, although cp.txt still exists.
  std::ofstream("@cp.txt") << "whatever";
  EXPECT_EQ(Transform("-Djava.class.path=@cp.txt"), "-Djava.class.path=@cp.txt");
}

TEST_CASE("SetAgentOptions takes the agent from the executable") {
  unsetenv("CLASSPATH");
  const std::string agent = "-agentpath:/opt/x/libjvmstatagent.so";
  // With the flag on, the libjvmstatagent.so option gives way to two options placed ahead of the
  // class path; with it off, the user's options stay in order. The other agent survives both ways.
  for (bool in_launcher : {true, false}) {
    CAPTURE(in_launcher);
    core::SetFlag(&FLAGS_java_agent_in_launcher, in_launcher);
    auto args = Sort(false, {"l", agent, "-agentpath:/opt/other.so", "M"});
    args->SetAgentOptions();
    Strings want = {"-Djava.class.path=.", agent, "-agentpath:/opt/other.so"};
    if (in_launcher) want = {"-Xlog:jvmti=off", "-XX:+VornelJvmtiInExecutable",
                             "-Djava.class.path=.", "-agentpath:/opt/other.so"};
    EXPECT_EQ(Options(*args), want);
  }
  // Back to the flag's default for the tests that follow in this process.
  core::SetFlag(&FLAGS_java_agent_in_launcher, true);
}

TEST_CASE("class-data sharing from the deploy archive's manifest") {
  using testing_zip::ElfPrefix;
  using testing_zip::MakeArchive;
  using testing_zip::WriteTempFile;
  std::string with = WriteTempFile(
      "cds.jar", MakeArchive(ElfPrefix(), {{"META-INF/MANIFEST.MF",
                                            "Main-Class: a.B\nJsa-Offset: 4096\n"}}));
  std::string without = WriteTempFile(
      "nocds.jar", MakeArchive(ElfPrefix(), {{"META-INF/MANIFEST.MF", "Main-Class: a.B\n"}}));
  auto args = Sort(true, {with});
  args->SetUpSharedArchiveOptions();
  EXPECT_EQ(Options(*args), (Strings{"-Djava.class.path=" + with,
                                     "-XX:SharedArchiveFile=" + with,
                                     "-Dcds.start.file.offset=4096"}));
  // Without Jsa-Offset in the manifest, the class path stays the only option.
  auto none = Sort(true, {without});
  none->SetUpSharedArchiveOptions();
  EXPECT_EQ(none->vm_args()->size(), 1);
  // The archive that gave three options above now gives one: the flag outweighs the manifest.
  core::SetFlag(&FLAGS_disable_deploy_jar_cds, true);
  auto disabled = Sort(true, {with});
  disabled->SetUpSharedArchiveOptions();
  EXPECT_EQ(disabled->vm_args()->size(), 1);
  core::SetFlag(&FLAGS_disable_deploy_jar_cds, false);
}

// A remembered manifest value stands in for the file only while the start-up sequence cannot
// have changed how the file opens; the remembered values here differ from the file's on purpose.
TEST_CASE("a remembered class-data sharing value serves while file access is unchanged") {
  using testing_zip::ElfPrefix;
  using testing_zip::MakeArchive;
  using testing_zip::WriteTempFile;
  const std::string jar = WriteTempFile(
      "remembered.jar", MakeArchive(ElfPrefix(), {{"META-INF/MANIFEST.MF",
                                                   "Main-Class: a.B\nJsa-Offset: 4096\n"}}));
  const std::string saved_uid = FLAGS_uid;
  const std::string saved_gid = FLAGS_gid;
  const std::string saved_chroot = core::GetFlag(FLAGS_chroot);
  struct Case {
    const char* what;
    const char* chroot;
    const char* uid;
    const char* gid;
    const char* remembered;  // null: nothing remembered
    const char* offset;      // the offset the options carry, null: no options
  } cases[] = {
      {"remembered value", "", "", "", "777", "777"},
      {"remembered absence", "", "", "", "", nullptr},
      {"nothing remembered", "", "", "", nullptr, "4096"},
      {"root directory change asked", "/x", "", "", "777", "4096"},
      {"user change asked", "", "nobody", "", "777", "4096"},
      {"group change asked", "", "", "nogroup", "777", "4096"},
      {"group following a user not yet applied", "", "", "=uid", "777", "4096"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    core::SetFlag(&FLAGS_chroot, std::string(c.chroot));
    FLAGS_uid = c.uid;
    FLAGS_gid = c.gid;
    auto args = Sort(true, {jar});
    // Null skips the call, so the file is read and gives 4096. An empty text is itself a
    // remembered answer, that there is no offset, and suppresses the options although the file has
    // one.
    if (c.remembered != nullptr) args->RememberSharedArchiveOffset(c.remembered);
    args->SetUpSharedArchiveOptions();
    Strings expected = {"-Djava.class.path=" + jar};
    if (c.offset != nullptr) {
      expected.push_back("-XX:SharedArchiveFile=" + jar);
      expected.push_back(std::string("-Dcds.start.file.offset=") + c.offset);
    }
    EXPECT_EQ(Options(*args), expected);
  }
  core::SetFlag(&FLAGS_chroot, saved_chroot);
  FLAGS_uid = saved_uid;
  FLAGS_gid = saved_gid;
}

TEST_CASE("hermetic JDK options") {
  auto args = Sort(true, {"/p/app"});
  // An empty third argument adds nothing, while an empty fourth one, below, still adds both
  // options, with an empty home directory.
  args->AddHermeticJDKOption("/p/app", "100", "", "home");
  EXPECT_EQ(args->vm_args()->size(), 1);
  args->AddHermeticJDKOption("/p/app", "100", "200", "");
  EXPECT_EQ(Options(*args), (Strings{"-Djava.class.path=/p/app",
                                     "-XX:UseHermeticJDK=/p/app,100,200",
                                     "-Djdk.internal.misc.JavaHome.Directory="}));
  // This call ends the process with status 1 when the user has disabled hermetic mode, so it runs
  // in a child whose status and output can be checked.
  testing::ChildResult result = testing::RunInChild([] {
    auto disabled = Sort(true, {"/p/app", "-XX:+DisableHermetic", "run"});
    disabled->AddHermeticJDKOption("/p/app", "1", "2", "h");
  });
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.output.find("Hermetic is already disabled by -XX:+DisabledHermetic."),
            std::string::npos);
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
