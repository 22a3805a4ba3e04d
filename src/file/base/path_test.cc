/*
 * Checks the path functions in two ways: tables of inputs with exact expected answers, then random
 * paths compared with what the file system says. The tables work on text alone, and CAPTURE names
 * the row a failure came from. Two parts touch state outside the test: the port case sets a global
 * flag and puts it back, and the last case builds a directory tree under /tmp and removes it
 * again.
 */
#include "file/base/path.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "testing/test.h"

namespace file {
namespace {

TEST_CASE("CleanPath, JoinPath, Basename, Dirname and AddSlash over their examples") {
  const struct {
    const char* in;
    const char* clean;
  } clean_rows[] = {
      {"", "."},         {"a/..", "."},        {"a/../..", ".."},       {"/../a", "/a"},
      {"//a//b//", "/a/b"}, {"./a/./b/", "a/b"}, {"a/b/../../../c", "../c"}, {"/", "/"},
      {"/..", "/"},      {"..", ".."},         {"a//", "a"},            {"../..", "../.."},
      {"...", "..."},    {".a/..b", ".a/..b"}, {"a/../../b/..", ".."},  {"///", "/"},
  };
  for (const auto& row : clean_rows) {
    CAPTURE(row.in);
    EXPECT_EQ(CleanPath(row.in), row.clean);
  }
  // One slash goes at the seam when both sides bring one, and no more: "a//" and "//b" have four
  // and give "a///b" with three. An empty side adds no slash, so "a" and "" stay "a".
  const struct {
    const char* a;
    const char* b;
    const char* joined;
  } join_rows[] = {
      {"", "", ""}, {"a", "", "a"}, {"", "b", "b"}, {"a/", "/b", "a/b"}, {"a//", "//b", "a///b"},
      {"x", "/y", "x/y"}, {"x", "y", "x/y"}, {"x/", "y", "x/y"},
  };
  for (const auto& row : join_rows) {
    CAPTURE(row.a);
    CAPTURE(row.b);
    EXPECT_EQ(JoinPath(row.a, row.b), row.joined);
  }
  // With true as first argument an absolute piece discards what came before it, so "/b" drops "a";
  // with false its leading slash is only a separator.
  EXPECT_EQ(internal::JoinPathImpl(true, {"a", "/b", "c"}), "/b/c");
  EXPECT_EQ(internal::JoinPathImpl(false, {"a", "/b", "c"}), "a/b/c");
  // The empty piece is skipped, and the last "/" is itself absolute, so it throws away "a/b/" and
  // leaves the root.
  EXPECT_EQ(internal::JoinPathImpl(true, {"a", "", "b/", "/"}), "/");
  EXPECT_EQ(internal::JoinPathImpl(false, {"", "a/", "", "/b"}), "a/b");
  // The split is at the last slash, and a trailing slash means an empty base name: "a/b/" gives ""
  // and "a/b". Only the root keeps its slash in the directory part, since "/a" must not turn into
  // a relative name.
  const struct {
    const char* in;
    const char* base;
    const char* dir;
  } split_rows[] = {
      {"/a/b", "b", "/a"}, {"/a", "a", "/"}, {"a/", "", "a"}, {"a", "a", ""},
      {"/", "", "/"},      {"a/b/", "", "a/b"}, {"", "", ""},
  };
  for (const auto& row : split_rows) {
    CAPTURE(row.in);
    EXPECT_EQ(Basename(row.in), row.base);
    EXPECT_EQ(Dirname(row.in), row.dir);
  }
  // An empty path stays empty, because adding a slash would turn it into the root.
  EXPECT_EQ(AddSlash(""), "");
  EXPECT_EQ(AddSlash("a"), "a/");
  EXPECT_EQ(AddSlash("a/"), "a/");
}

TEST_CASE("The canonical form of a file name drops this host's prefixes and collapses slashes") {
  // The host must match as a whole component at the very start, so "/remote/h1x/y" and
  // "x/remote/h1/y" keep theirs, and a bare "h1" without a colon is an ordinary name. Unlike
  // CleanPath, this form leaves "..", a leading "./" and a final "/." alone; only a "." between
  // slashes goes.
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"localhost:/tmp/x", "/tmp/x"},
      {"h1:/tmp/x", "/tmp/x"},
      {"h1", "h1"},
      {"h1:", ""},
      {"h2:/tmp/x", "h2:/tmp/x"},
      {"/remote/h1/tmp//x", "/tmp/x"},
      {"//remote//h1/a/b", "/a/b"},
      {"/remote/h2/tmp/x", "/remote/h2/tmp/x"},
      {"/remote/h1x/y", "/remote/h1x/y"},
      {"/remote/h1", "/"},
      {"x/remote/h1/y", "x/remote/h1/y"},
      {"x//remote/h1/y", "x/remote/h1/y"},
      {"a/./b//c/..", "a/b/c/.."},
      {"./a", "./a"},
      {"a/.//./b", "a/b"},
      {"a/.", "a/."},
      {"/", "/"},
  };
  for (const auto& row : rows) {
    CAPTURE(row.in);
    EXPECT_EQ(internal::CanonicalizeFileName(row.in, "h1", false), row.out);
  }
  // Routed through the remote file server, names of this host stay remote.
  EXPECT_EQ(internal::CanonicalizeFileName("/remote/h1/tmp//x", "h1", true), "/remote/h1/tmp/x");
}

TEST_CASE("FileName parses factory roots, directories and base names") {
  // A factory root matches only with its final slash, so "/memfile" is a local file in "/".
  // is_local and is_remote are not opposites: both are false for "/memfile/x". An empty base name
  // does not make a root either, as "/a/b/" shows.
  const struct {
    const char* in;
    const char* factory;
    const char* root;
    const char* host;
    const char* directory;
    const char* basename;
    bool is_local;
    bool is_remote;
    bool is_root;
  } rows[] = {
      {"/memfile/x/y", "mem-file", "/memfile/", "", "x", "y", false, false, false},
      {"/memfile/", "mem-file", "/memfile/", "", "", "", false, false, true},
      {"/memfile/x", "mem-file", "/memfile/", "", "", "x", false, false, false},
      {"/memfile", "local-file", "", "", "/", "memfile", true, false, false},
      {"/tmp", "local-file", "", "", "/", "tmp", true, false, false},
      {"/", "local-file", "", "", "/", "", true, false, true},
      {"rel", "local-file", "", "", "", "rel", true, false, false},
      {"", "local-file", "", "", "", "", true, false, false},
      {"/a/b/", "local-file", "", "", "/a/b", "", true, false, false},
      {"/remote/otherhost", "local-file", "", "otherhost", "", "", false, true, true},
      {"/remote/otherhost/", "local-file", "", "otherhost", "/", "", false, true, true},
      {"/remote/otherhost/memfile/a", "mem-file", "/memfile/", "otherhost", "", "a", false, true,
       false},
      {"/remote", "local-file", "", "", "/", "remote", true, false, false},
  };
  for (const auto& row : rows) {
    CAPTURE(row.in);
    FileName name;
    // A leftover value shows that Parse overwrites the field even for rows whose base name is
    // empty.
    name.basename = "stale";
    name.Parse(row.in);
    EXPECT_EQ(name.factory_name, row.factory);
    EXPECT_EQ(name.root, row.root);
    EXPECT_EQ(name.remote_host, row.host);
    EXPECT_EQ(name.directory, row.directory);
    EXPECT_EQ(name.basename, row.basename);
    EXPECT_EQ(name.is_local, row.is_local);
    EXPECT_EQ(name.is_remote, row.is_remote);
    EXPECT_EQ(name.is_root_directory(), row.is_root);
  }
}

TEST_CASE("ParseCravelRemoteName splits host and rest, with default and replaced ports") {
  // The given port serves only names without one, and -1 means none is added. Replacement looks at
  // the whole port in the name: 4901 becomes 4903 even when 80 is passed, while 49011 stays.
  const struct {
    const char* in;
    int port;
    bool replace;
    const char* host;
    const char* rest;
  } rows[] = {
      {"/remote/h:4901/x", -1, true, "h:4903", "/x"},
      {"/remote/h:4901/x", 80, true, "h:4903", "/x"},
      {"/remote/h:4901/x", -1, false, "h:4901", "/x"},
      {"/remote/h/x", 80, true, "h:80", "/x"},
      {"/remote/h/x", -1, true, "h", "/x"},
      {"/remote/h", -1, true, "h", ""},
      {"/remote/", -1, true, "", ""},
      {"/remote/:4901", -1, true, ":4903", ""},
      {"/remote/h:49011/x", -1, true, "h:49011", "/x"},
  };
  const bool saved = FLAGS_remote_file_replace_port_4901;
  for (const auto& row : rows) {
    CAPTURE(row.in);
    CAPTURE(row.port);
    FLAGS_remote_file_replace_port_4901 = row.replace;
    // Both start with a leftover, so the rows that expect "" prove that the outputs are written.
    std::string host = "stale", name = "stale";
    EXPECT_EQ(ParseCravelRemoteName(row.in, row.port, &host, &name), row.rest);
    EXPECT_EQ(host, row.host);
    EXPECT_EQ(name, row.rest);
  }
  FLAGS_remote_file_replace_port_4901 = saved;
  // A name that is not remote returns "" and leaves both outputs untouched. "/remote/h" returns ""
  // too but sets the host, so the return value alone does not tell the two apart.
  for (const char* not_remote : {"/remot", "/remotex/h/x", "remote/h/x", ""}) {
    std::string host = "kept", name = "kept";
    EXPECT_EQ(ParseCravelRemoteName(not_remote, 80, &host, &name), "");
    EXPECT_EQ(host, "kept");
    EXPECT_EQ(name, "kept");
  }
  EXPECT_EQ(ParseCravelRemoteName("/remote/h/x/y", 1, nullptr, nullptr), "/x/y");
}

TEST_CASE("CleanPath of a path inside a directory tree names what realpath names") {
  char templ[] = "/tmp/clean_path_test.XXXXXX";
  REQUIRE(mkdtemp(templ) != nullptr);
  // CleanPath works on text while realpath follows symbolic links, so the root is resolved first;
  // if /tmp were a link, every comparison below would differ.
  char* resolved_root = realpath(templ, nullptr);
  REQUIRE(resolved_root != nullptr);
  const std::string root = resolved_root;
  free(resolved_root);
  constexpr int kDepth = 5;
  // Every directory over {a, b} up to kDepth levels.
  std::vector<std::string> dirs = {""};
  // The list grows while it is walked, hence the index: push_back may move the elements. Parents
  // come before their children, so each mkdir finds its parent. Five levels give 1+2+4+8+16+32 =
  // 63 entries, the first being the root itself.
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (std::count(dirs[i].begin(), dirs[i].end(), '/') == kDepth) continue;
    for (const char* child : {"a", "b"}) {
      std::string dir = dirs[i] + "/" + child;
      REQUIRE(mkdir((root + dir).c_str(), 0700) == 0);
      dirs.push_back(dir);
    }
  }
  // The fixed seed makes every run test the same paths.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string path;
    int depth = 0;
    const int components = 1 + static_cast<int>(random() % 10);
    for (int c = 0; c < components; ++c) {
      path.append(1 + random() % 3, '/');
      std::string component;
      switch (random() % 4) {
        case 0: component = "a"; break;
        case 1: component = "b"; break;
        case 2: component = "."; break;
        default: component = ".."; break;
      }
      // Stay inside the tree: never above the root, never below the deepest level.
      if (component == ".." && depth == 0) component = ".";
      // realpath fails on a component that does not exist, so a step down from level 5 becomes a
      // step up to level 4.
      if ((component == "a" || component == "b") && depth == kDepth) component = "..";
      depth += component == ".." ? -1 : (component == "." ? 0 : 1);
      path.append(component);
    }
    if (random() % 2 == 0) path.append("/");
    const std::string full = root + path;
    char* real = realpath(full.c_str(), nullptr);
    REQUIRE(real != nullptr);
    CAPTURE(path);
    EXPECT_EQ(CleanPath(full), real);
    free(real);
  }
  // Children are removed before their parents, since rmdir takes only empty directories. The loop
  // ends at index 1; entry 0 is the root, removed last.
  for (size_t i = dirs.size(); i-- > 1;) REQUIRE(rmdir((root + dirs[i]).c_str()) == 0);
  REQUIRE(rmdir(root.c_str()) == 0);
}

}  // namespace
}  // namespace file
