/*
 * Checks the expansion against real files, since its result depends on what the directories hold.
 * Tests that touch the disk first create a WildcardTree, which switches the process into a
 * temporary directory, so the relative class paths they pass resolve there until the tree is
 * destroyed.
 */
#include "zuraradi/java/launcher/classpath_wildcards.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

// A fresh directory made the current one for the test's lifetime, with lib/ holding archives and
// non-archives.
class WildcardTree {
 public:
  WildcardTree() {
    std::string templ = "/tmp/wildcards.XXXXXX";
    // mkdtemp fills in the X's inside templ's own buffer, and root_ copies the resulting path.
    root_ = mkdtemp(templ.data());
    REQUIRE(getcwd(old_cwd_, sizeof(old_cwd_)) != nullptr);
    REQUIRE(chdir(root_.c_str()) == 0);
    REQUIRE(mkdir("lib", 0755) == 0);
    for (const char* name : {"lib/x.jar", "lib/y.JAR", "lib/z.Jar", "lib/notes.txt",
                             "lib/a.b:c.jar", "top.jar", "lib/.hidden.jar"}) {
      std::ofstream(name) << "x";
    }
    // Archives are picked by name alone, so this directory is expected in the expansion too.
    REQUIRE(mkdir("lib/dir.jar", 0755) == 0);
  }
  ~WildcardTree() {
    // Going back comes before the removal, so that later tests do not start in a deleted
    // directory.
    if (chdir(old_cwd_) != 0) abort();
    std::string command = "rm -rf '" + root_ + "'";
    if (system(command.c_str()) != 0) abort();
  }

 private:
  std::string root_;
  char old_cwd_[4096];
};

// Keeps empty parts: "a::b" gives three, and an empty text gives one.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(':', start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

TEST_CASE("a class path without a star is left alone") {
  std::string replacement = "untouched";
  EXPECT_FALSE(ExpandClasspathWildcards("a.jar:b.jar", &replacement));
  EXPECT_EQ(replacement, "untouched");
}

TEST_CASE("dir/* expands to the directory's archives only, each behind the directory") {
  WildcardTree tree;
  std::string replacement;
  REQUIRE(ExpandClasspathWildcards("lib/*", &replacement));
  std::vector<std::string> got = Split(replacement);
  // Directory listing order is not fixed, so the names are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"lib/.hidden.jar", "lib/dir.jar", "lib/x.jar",
                                           "lib/y.JAR"}));
}

TEST_CASE("wildcard rules for elements") {
  WildcardTree tree;
  struct Case {
    const char* classpath;
    const char* want;
  };
  const Case cases[] = {
      {"a.jar:missing/*:b.jar", "a.jar:b.jar"},
      {"lib/*.jar:lib*:a*b", "lib/*.jar:lib*:a*b"},
      {"*", "top.jar"},
      {"a.jar::missing/*", "a.jar:"},
      {"missing/*", ""},
      {"::*", "::top.jar"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.classpath);
    std::string replacement = "old";
    EXPECT(ExpandClasspathWildcards(c.classpath, &replacement));
    EXPECT_EQ(replacement, c.want);
  }
}

TEST_CASE("a file named exactly like the wildcard keeps it unexpanded") {
  WildcardTree tree;
  std::ofstream("*") << "x";
  std::string replacement;
  EXPECT(ExpandClasspathWildcards("*:a.jar", &replacement));
  EXPECT_EQ(replacement, "*:a.jar");
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
