/*
 * Checks the JDK search against small directory trees built below a temporary root. FindJdkDir
 * gets its paths from each test, so the outcome depends just on the tree, the flags and the
 * environment variables that SearchTree resets; a test therefore builds its SearchTree before it
 * sets either. InitLauncher publishes a process-wide path or ends the process, so it runs in child
 * processes that report through their exit status and output.
 */
#include "zuraradi/java/launcher/jdk_discovery.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/child_process.h"
#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

// A temporary tree, the current directory for the test's lifetime, with the flags and the
// environment variables of the search reset.
class SearchTree {
 public:
  SearchTree() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string templ = "/tmp/jdk_search.XXXXXX";
    root_ = mkdtemp(templ.data());
    char* cwd = get_current_dir_name();
    // The starting directory is copied before chdir, because the destructor has to return to it;
    // the buffer from get_current_dir_name is released with free.
    old_cwd_ = cwd;
    free(cwd);
    REQUIRE(chdir(root_.c_str()) == 0);
    for (const char* var : {"JAVA_RUNFILES", "TEST_SRCDIR", "VORNEL3_CORP_JDK"}) unsetenv(var);
    // Names a directory that does not exist below the fresh root, so the corporate fallback finds
    // nothing until a test points the variable elsewhere. The tests that expect an empty result
    // depend on this.
    setenv("VORNEL3_CORP_JDK", (root_ + "/no-corp-jdk").c_str(), 1);
    core::SetFlag(&FLAGS_launcher_javabase, std::string());
    core::SetFlag(&FLAGS_launcher_javabase_jdk_fallback, true);
  }
  // Leaves the tree before deleting it, so that the process does not stay in a removed directory.
  // The fallback flag is not restored here; the next SearchTree sets it to true again.
  ~SearchTree() {
    for (const char* var : {"JAVA_RUNFILES", "TEST_SRCDIR", "VORNEL3_CORP_JDK"}) unsetenv(var);
    core::SetFlag(&FLAGS_launcher_javabase, std::string());
    if (chdir(old_cwd_.c_str()) != 0) abort();
    if (system(("rm -rf '" + root_ + "'").c_str()) != 0) abort();
  }
  // Makes the directory `relative` (and its parents) below the root; returns its absolute path.
  std::string Dir(const std::string& relative) {
    // The path goes through the shell in single quotes, so `relative` must not contain one. With
    // -p, a directory that already exists is no error.
    std::string path = root_ + "/" + relative;
    REQUIRE(system(("mkdir -p '" + path + "'").c_str()) == 0);
    return path;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string old_cwd_;
};

std::string Find(const JdkSearchPaths& paths) {
  std::string base;
  return FindJdkDir(paths, &base);
}

TEST_CASE("an existing absolute JDK base is used with a trailing slash") {
  SearchTree tree;
  std::string jdk = tree.Dir("jdk");
  core::SetFlag(&FLAGS_launcher_javabase, jdk);
  EXPECT_EQ(Find({tree.root() + "/bin/app", "", "unused"}), jdk + "/");
}

TEST_CASE("a relative base is found below the current directory and published absolute") {
  SearchTree tree;
  JdkSearchPaths paths{tree.root() + "/install/app", "", "rel/jdk"};
  // At this point the only rel/jdk in the tree is the one beside the executable, which makes the
  // empty result below meaningful.
  tree.Dir("install/rel/jdk");  // beside the executable: not looked at
  EXPECT_EQ(Find(paths), "");
  std::string below_cwd = tree.Dir("rel/jdk");
  EXPECT_EQ(Find(paths), below_cwd + "/");
  // The flag's own trailing slash must not be doubled: "rel/jdk/" leads to the same result as
  // "rel/jdk".
  core::SetFlag(&FLAGS_launcher_javabase, std::string("rel/jdk/"));
  EXPECT_EQ(Find({tree.root() + "/install/app", "", "unused"}), below_cwd + "/");
}

TEST_CASE("a relative base is found in the run-files tree") {
  SearchTree tree;
  SUBCASE("next to a deploy archive") {
    // The "_deploy.jar" ending gives way to ".runfiles": x/app_deploy.jar leads to x/app.runfiles,
    // and the base is looked up below its vornel3 directory.
    std::string want = tree.Dir("x/app.runfiles/vornel3/third_party/java/jdk/jdk-64");
    EXPECT_EQ(Find({tree.root() + "/x/app_deploy.jar", "", "third_party/java/jdk/jdk-64"}),
              want + "/");
  }
  SUBCASE("named by a relative JAVA_RUNFILES") {
    std::string want = tree.Dir("r/vornel3/base");
    // "r" is resolved against the current directory, which is the root, so the result is still an
    // absolute path.
    setenv("JAVA_RUNFILES", "r", 1);
    EXPECT_EQ(Find({tree.root() + "/x/app", "", "base"}), want + "/");
  }
  SUBCASE("named by TEST_SRCDIR") {
    std::string want = tree.Dir("srcdir/vornel3/base");
    setenv("TEST_SRCDIR", (tree.root() + "/srcdir").c_str(), 1);
    EXPECT_EQ(Find({tree.root() + "/x/app", "", "base"}), want + "/");
  }
}

TEST_CASE("fallbacks: the executable's JDK, then the corporate JDK") {
  SearchTree tree;
  // A base that does not exist makes the search go on to its fallbacks.
  core::SetFlag(&FLAGS_launcher_javabase, tree.root() + "/missing");
  // Only directories are made. No java file exists at jdk/bin/java, so the JDK is derived from the
  // path and the jre/bin directory.
  tree.Dir("jdk/jre/bin");
  JdkSearchPaths paths{tree.root() + "/jdk/bin/java", "", "unused"};
  EXPECT_EQ(Find(paths), tree.root() + "/jdk/");
  // /proc/self/exe leads to no JDK here, which leaves the auxiliary vector's file name to supply
  // it.
  JdkSearchPaths by_execfn{tree.root() + "/elsewhere/app", tree.root() + "/jdk/bin/java", "u"};
  EXPECT_EQ(Find(by_execfn), tree.root() + "/jdk/");

  core::SetFlag(&FLAGS_launcher_javabase_jdk_fallback, false);
  EXPECT_EQ(Find(paths), "");
  // The flag that turns off the executable's JDK does not turn off the corporate one.
  std::string corp = tree.Dir("corp");
  setenv("VORNEL3_CORP_JDK", corp.c_str(), 1);
  EXPECT_EQ(Find(paths), corp + "/");
}

TEST_CASE("SetJdkDirFromExePath") {
  SearchTree tree;
  tree.Dir("with/jre/bin");
  tree.Dir("without/bin");
  struct Case {
    std::string exe;
    bool ok;
    std::string want;
  };
  // "/opt/jdk/sbin/java" guards against matching "bin/java" without the slash before it. A
  // bin/java path counts only when jre/bin exists beside it, hence "with" and "without"; a
  // jre/bin/java path is accepted although "nojre" is never created.
  const Case cases[] = {
      {"java", false, ""},
      {"bin/java", false, ""},
      {"/opt/jdk/sbin/java", false, ""},
      {tree.root() + "/without/bin/java", false, ""},
      {tree.root() + "/with/bin/java", true, tree.root() + "/with/"},
      {tree.root() + "/nojre/jre/bin/java", true, tree.root() + "/nojre/"},
      {tree.root() + "/with/lib/java", false, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.exe);
    // The sentinel shows that a refused path leaves the output untouched.
    std::string got = "unchanged";
    EXPECT_EQ(SetJdkDirFromExePath(c.exe, &got), c.ok);
    EXPECT_EQ(got, c.ok ? c.want : "unchanged");
  }
}

TEST_CASE("InitLauncher publishes the JDK or ends the process quietly") {
  SearchTree tree;
  std::string jdk = tree.Dir("jdk");
  testing::ChildResult found = testing::RunInChild([&] {
    core::SetFlag(&FLAGS_launcher_javabase, jdk);
    // Separate exit codes tell the failures apart: 2 for a path published too early, 3 for a wrong
    // one.
    if (GetVornelWrenkJdkPath() != nullptr) _exit(2);
    InitLauncher(false);
    if (std::string(GetVornelWrenkJdkPath()) != jdk + "/") _exit(3);
  });
  EXPECT(found.exited);
  EXPECT_EQ(found.exit_status, 0);
  EXPECT_NE(found.output.find("Using the JDK at " + jdk + "/"), std::string::npos);

  testing::ChildResult missing = testing::RunInChild([&] {
    core::SetFlag(&FLAGS_launcher_javabase, tree.root() + "/none");
    core::SetFlag(&FLAGS_launcher_javabase_jdk_fallback, false);
    InitLauncher(false);
  });
  EXPECT(missing.exited);
  EXPECT_EQ(missing.exit_status, 1);
  // The directories tried, and the flag and variable that name a JDK.
  CAPTURE(missing.output);
  // The comma after the first directory shows that the message goes on to name at least one more.
  EXPECT_NE(missing.output.find("No JDK found; tried " + tree.root() + "/none/, "),
            std::string::npos);
  EXPECT_NE(missing.output.find("--launcher_javabase=DIR before \"run\", or set "
                                "VORNEL3_CORP_JDK=DIR."),
            std::string::npos);

  testing::ChildResult hermetic = testing::RunInChild([] {
    InitLauncher(true);
    if (std::string(GetVornelWrenkJdkPath()) != GetSelfPath()) _exit(3);
  });
  EXPECT_EQ(hermetic.exit_status, 0);
}

// No SearchTree here: the real configured base is checked, and it must contain the JVM library at
// lib/server/libjvm.so.
TEST_CASE("the configured JDK is the built-in base") {
  std::string base = DefaultJavabase();
  struct stat st;
  EXPECT_EQ(stat((base + "/lib/server/libjvm.so").c_str(), &st), 0);
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
