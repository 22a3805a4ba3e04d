/*
 * Checks the vector, breadth-first and generic callback forms of local file matching against the C
 * library's glob and against fixed lists of expected paths. Small wrappers reduce the outcome of
 * each form to the same record of paths and status. The reference side expands a pattern with
 * glob, drops recovery names, and sorts into readdir order where a form reports paths unsorted.
 * Tests that depend on permission bits lock a directory, match in a child that has given up root,
 * and judge it by its exit status. The last test instead polls for the file of a running JVM.
 */
#include <dirent.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file/base/file_factory.h"
#include "file/base/helpers.h"
#include "file/base/path.h"
#include "file/base/test_tree_factory.h"
#include "file/localfile/local_file.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace file {
namespace {

// GiveToNobody spells the same number in its chown command, so the two must change together.
constexpr uid_t kNobody = 65534;

// A temporary directory, removed with everything in it.
class GlobScratchDir {
 public:
  GlobScratchDir() {
    file_testing::InitLocalFiles();
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array, not a string literal.
    char templ[] = "/tmp/local_glob_test.XXXXXX";
    REQUIRE(mkdtemp(templ) != nullptr);
    path_ = templ;
  }
  // The chmod comes first because a test may leave a directory with mode 0, which an owner other
  // than root could not list or empty.
  ~GlobScratchDir() {
    (void)system(("chmod -R u+rwx " + path_ + " 2>/dev/null; rm -rf " + path_).c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // Creates files and directories (names ending in '/') in the order given.
  void Make(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
      // mkdir creates one level only, so a parent must be listed before its children. Names must
      // not be empty, since back() needs a character.
      if (name.back() == '/') {
        REQUIRE(mkdir((*this / name).c_str(), 0755) == 0);
      } else {
        // The content is the name as passed, so sizes follow from it: a/one holds 5 bytes and
        // a/three 7.
        std::ofstream(*this / name) << name;
      }
    }
  }
  // Hands the tree to the unprivileged user (when running as root).
  void GiveToNobody() const {
    // mkdtemp gives the top directory mode 0700, so without the chown the child could not enter
    // the tree after leaving root.
    if (geteuid() == 0) REQUIRE(system(("chown -R 65534 " + path_).c_str()) == 0);
  }

 private:
  std::string path_;
};

localfile::LocalFileFactory& Local() {
  static localfile::LocalFileFactory* factory = new localfile::LocalFileFactory;
  return *factory;
}

// Turns the flag bits that the vector form takes directly into the option fields for the callback
// forms, so one type value drives all three. Other bits are dropped.
Options MatchOptions(int type) {
  Options options;
  options.mutable_match()->set_match_dot((type & MATCH_DOT) != 0);
  options.mutable_match()->set_match_recovery_entries((type & MATCH_RECOVERY) != 0);
  options.mutable_match()->set_match_strict((type & MATCH_STRICT) != 0);
  return options;
}

struct Found {
  std::vector<std::string> paths;
  core::Status status;
};

Found VectorMatch(const std::string& pattern, int type) {
  Found found;
  Operation op;
  if (!Local().MatchWithOp(pattern.c_str(), &found.paths, static_cast<MatchType>(type), &op)) {
    found.status = op.status();
    // The callers look only at the status, so a false return with an OK status would otherwise
    // pass for success.
    if (found.status.ok()) found.status = core::UnknownError("false without a status");
  }
  return found;
}

// Naming the MatchCallback type around the lambda selects the overload; paths are kept in the
// order reported, because one test compares that order.
Found BreadthFirstMatch(const std::string& pattern, const Options& options) {
  Found found;
  found.status = Local().Match(
      pattern, FileFactory::MatchCallback([&](std::string_view path, FileStat*, bool*) {
        found.paths.emplace_back(path);
      }),
      options);
  return found;
}

Found GenericLocalMatch(const std::string& pattern, const Options& options) {
  Found found;
  found.status = Local().Match(
      pattern,
      FileFactory::StatusOrMatchCallback(
          [&](std::string_view path, const core::StatusOr<tech::file::StatProto>& stat, bool*) {
            // Per-entry stat errors reach the callback; they are no match.
            if (stat.ok()) found.paths.emplace_back(path);
          }),
      options);
  return found;
}

// ---- The reference: the C library's glob.

std::string Escape(std::string_view text) {
  // Puts a backslash before the characters special to glob, so that a real name placed in a
  // pattern matches only itself: a*b becomes a\*b, which does not match axb. A ] needs none, as it
  // means nothing without an open bracket.
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Tells a component that must be expanded from one that names a single entry. A backslash hides
// the character after it, and [ counts only if a ] follows: st\*ar and [x are literal, while *\**
// is a glob because of its first star.
bool HasWildcard(std::string_view component) {
  for (size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?' ||
               (c == '[' && component.find(']', i + 1) != std::string_view::npos)) {
      return true;
    }
  }
  return false;
}

// Empty pieces are dropped, so /t//d/ gives t and d. Callers that care about a trailing slash must
// look at the path itself.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the end, so that the last component is closed as if a slash followed it.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// glob(3) of the whole pattern, without the "." and ".." entries it gives under GLOB_PERIOD.
std::vector<std::string> Glob(const std::string& pattern, bool period) {
  glob_t g;
  std::vector<std::string> out;
  // Without GLOB_ERR, unreadable directories are skipped instead of ending the search. A nonzero
  // result, such as no match, gives an empty list. The paths come sorted, which the comparison
  // with the vector form relies on.
  if (glob(pattern.c_str(), period ? GLOB_PERIOD : 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::vector<std::string> parts = Split(g.gl_pathv[i]);
      // Tests the last component, which Split finds even before a trailing slash: d/../ is
      // dropped, but d/../f stays.
      if (!parts.empty() && (parts.back() == "." || parts.back() == "..")) continue;
      out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
  }
  return out;
}

// glob(3) one component at a time, so that the dot rule holds at every level (glob itself
// matches intermediate directories without GLOB_PERIOD). With `bracket_dot`, a component that
// starts with a bracket may match a leading dot.
std::vector<std::string> LevelGlob(const std::string& pattern, bool dot, bool bracket_dot) {
  // Literal components gather in prefix up to the first glob, which glob(3) expands; the function
  // then calls itself for each directory found. Each call replaces one wildcard component by an
  // escaped literal, so the recursion ends. The pattern must be absolute, because prefix is
  // rebuilt with a leading slash.
  const std::vector<std::string> parts = Split(pattern);
  const bool trailing_slash = pattern.back() == '/';
  std::string prefix;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!HasWildcard(parts[k])) {
      prefix += "/" + parts[k];
      continue;
    }
    // GLOB_PERIOD applies to the whole component, so with bracket_dot set [!x]* finds .hid just as
    // [.]h* does.
    const bool period = dot || (bracket_dot && parts[k][0] == '[');
    std::string rest;
    for (size_t j = k + 1; j < parts.size(); ++j) rest += "/" + parts[j];
    // Split lost the trailing slash; putting it back makes glob return only directories, each
    // ending in a slash.
    if (rest.empty()) return Glob(prefix + "/" + parts[k] + (trailing_slash ? "/" : ""), period);
    std::vector<std::string> out;
    for (std::string directory : Glob(prefix + "/" + parts[k] + "/", period)) {
      directory.pop_back();
      // Without Escape the directory a*b would act as a pattern again and also find axb/in, which
      // would then appear twice.
      for (const std::string& found :
           LevelGlob(Escape(directory) + rest + (trailing_slash ? "/" : ""), dot, bracket_dot)) {
        out.push_back(found);
      }
    }
    return out;
  }
  // No wildcard is left, so glob only removes the escapes and returns the path if it exists.
  return Glob(pattern, false);
}

// Leaves out recovery entries as every local form does.
std::vector<std::string> WithoutRecovery(std::vector<std::string> paths,
                                         const std::string& pattern, int type) {
  if ((type & MATCH_RECOVERY) != 0 || (pattern.back() != '*' && pattern.back() != '?')) {
    return paths;
  }
  // Only the end of the path is tested, so d3~/a stays.
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [](const std::string& p) { return p.back() == '~'; }),
              paths.end());
  return paths;
}

// The position of each entry in its directory's readdir order.
int ReaddirPosition(const std::string& directory, const std::string& name) {
  // The first call for a directory records its whole listing and later calls reuse it, so
  // positions hold only while the directory stays unchanged.
  static std::map<std::string, std::map<std::string, int>> cache;
  auto [it, fresh] = cache.try_emplace(directory);
  if (fresh) {
    DIR* d = opendir(directory.c_str());
    int at = 0;
    for (struct dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) it->second[e->d_name] = at++;
    if (d != nullptr) closedir(d);
  }
  // A name that was not listed, or whose directory could not be opened, gets position 0.
  return it->second[name];
}

// Sorts `paths` (absolute, under the pattern's literal root) into the order of a level-by-level
// expansion: readdir order at every level, except that the levels marked in `reversed` are
// visited in the reverse of readdir order.
std::vector<std::string> InExpansionOrder(std::vector<std::string> paths,
                                          const std::vector<bool>& reversed) {
  // The key holds one readdir position per level, compared from the root down. Negating a position
  // reverses its level: entries at 3 and 5 become -3 and -5, so the one at 5 comes first. Levels
  // beyond the end of reversed keep readdir order.
  auto key = [&](const std::string& path) {
    const std::vector<std::string> parts = Split(path);
    std::vector<int> k;
    std::string directory;
    for (size_t i = 0; i < parts.size(); ++i) {
      const int at = ReaddirPosition(directory.empty() ? "/" : directory, parts[i]);
      k.push_back(i < reversed.size() && reversed[i] ? -at : at);
      directory += "/" + parts[i];
    }
    return k;
  };
  std::stable_sort(paths.begin(), paths.end(),
                   [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return paths;
}

std::string Describe(const std::vector<std::string>& paths) {
  std::string out = "{";
  for (const std::string& p : paths) out += " " + p;
  return out + " }";
}

TEST_CASE("The three local match forms agree with glob(3) on a generated tree (child as nobody)") {
  GlobScratchDir dir;
  dir.Make({"a", "b", "c", ".hid", "x~", ".h~", "st*ar", "br[a]c", "q?m", "~tilde", "file.c",
            "d1/", "d1/a", "d1/b.c", "d1/.dot", "d1/e~", "d1/sub/", "d1/sub/f", "d1/sub/.g",
            "d1/sub/h~", "d1/sub2/", "d2/", "d2/a", "d2/[x]", "d2/a*b/", "d2/a*b/in", "d2/axb/",
            "d2/axb/in", "d2/sub/", "d2/sub/f", ".hd/", ".hd/a", ".hd/sub/", ".hd/sub/f", "d3~/",
            "d3~/a", "locked/", "locked/x", "locked/sub/", "locked/sub/f"});
  dir.GiveToNobody();
  // Mode 0 denies entering as well as listing, so even the literal locked/x cannot be looked up.
  REQUIRE(chmod((dir / "locked").c_str(), 0) == 0);
  const std::vector<std::string> patterns = {
      "a", "missing", "*", "?", "[a-c]", "[!x]*", "*/*", "d*/s*/*", "*/*/*", "*/", "d1/*~", "*/a",
      "locked/*", "locked/x", "locked/*/f", "st\\*ar", "*\\**", "br\\[a\\]c", "*\\[*",
      "d2/\\[x\\]", "d2/*/in", ".*", "~*", "*.c", "d1/sub/", "*/sub/?", "[.]h*/*", "*~/?"};
  // Giving up root with setuid cannot be undone, so a child does it and the parent keeps the
  // rights to remove the tree.
  const testing::ChildResult r = testing::RunInChild([&] {
    // Root is not bound by the mode bits, so the locked directory would stay readable. Exit code 3
    // tells a failed setuid from a failed comparison, which gives 1.
    if (geteuid() == 0 && setuid(kNobody) != 0) _exit(3);
    std::ostringstream failures;
    int compared = 0;
    for (const std::string& relative : patterns) {
      const std::string pattern = dir / relative;
      std::vector<bool> glob_levels;
      for (const std::string& part : Split(pattern)) glob_levels.push_back(HasWildcard(part));
      // The generic matcher expands every glob level but the last one last-found first.
      std::vector<bool> lifo = glob_levels;
      // Clears the last glob level, which leaves false, false, true, true, false for that example.
      // With a single glob no level is reversed.
      for (size_t i = lifo.size(); i-- > 0;) {
        if (lifo[i]) {
          lifo[i] = false;
          break;
        }
      }
      for (int type = 0; type < 4; ++type) {
        const bool dot = (type & MATCH_DOT) != 0;
        const Options options = MatchOptions(type);
        const std::vector<std::string> vector_want =
            WithoutRecovery(Glob(pattern, dot), pattern, type);
        // A glob with a trailing slash reports files too, without the slash.
        std::string bfs_pattern = pattern;
        if (bfs_pattern.back() == '/' &&
            std::find(glob_levels.begin(), glob_levels.end(), true) != glob_levels.end()) {
          bfs_pattern.pop_back();
        }
        const std::vector<std::string> bfs_want = InExpansionOrder(
            WithoutRecovery(LevelGlob(bfs_pattern, dot, true), pattern, type), {});
        const std::vector<std::string> generic_want =
            InExpansionOrder(WithoutRecovery(LevelGlob(pattern, dot, false), pattern, type), lifo);
        const struct {
          const char* form;
          Found found;
          const std::vector<std::string>& want;
        } forms[] = {
            {"vector", VectorMatch(pattern, type), vector_want},
            {"breadth-first", BreadthFirstMatch(pattern, options), bfs_want},
            {"generic", GenericLocalMatch(pattern, options), generic_want},
        };
        for (const auto& form : forms) {
          ++compared;
          // The lists are compared in order, so a form that finds the right paths in another
          // sequence fails too.
          if (!form.found.status.ok() || form.found.paths != form.want) {
            failures << form.form << " " << relative << " type " << type << ": "
                     << form.found.status << " " << Describe(form.found.paths) << " want "
                     << Describe(form.want) << "\n";
          }
        }
      }
    }
    // The comparison must have had something to compare.
    if (Glob(dir / "*/*/*", true).size() < 5) failures << "tree too small\n";
    // If the locked directory could be read, the patterns below it would no longer test denied
    // access.
    if (Glob(dir / "locked/*", false).size() != 0) failures << "locked directory is readable\n";
    fprintf(stderr, "%s", failures.str().c_str());
    // The count shows that no case was skipped: 3 forms, 4 types and 28 patterns make 336
    // comparisons.
    _exit(failures.str().empty() && compared == 3 * 4 * static_cast<int>(patterns.size()) ? 0 : 1);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Strict matching fails on an unreadable directory; non-strict finds nothing there") {
  GlobScratchDir dir;
  dir.Make({"open/", "open/f", "locked/", "locked/x", "locked/sub/", "locked/sub/f"});
  dir.GiveToNobody();
  REQUIRE(chmod((dir / "locked").c_str(), 0) == 0);
  // The locked rows differ only by strictness between an empty success and an error, and the open
  // rows show that strict matching alone causes no failure.
  const struct {
    std::string pattern;
    bool strict;
    bool fails;  // with PERMISSION_DENIED
  } rows[] = {
      {"locked/x", false, false}, {"locked/x", true, true},   {"locked/*", false, false},
      {"locked/*", true, true},   {"*/*", false, false},      {"*/*", true, true},
      {"locked/*/f", true, true}, {"open/f", true, false},    {"open/*", true, false},
  };
  const testing::ChildResult r = testing::RunInChild([&] {
    if (geteuid() == 0 && setuid(kNobody) != 0) _exit(3);
    std::ostringstream failures;
    for (const auto& row : rows) {
      const std::string pattern = dir / row.pattern;
      const int type = row.strict ? MATCH_STRICT : 0;
      const Found found[] = {VectorMatch(pattern, type),
                             BreadthFirstMatch(pattern, MatchOptions(type)),
                             GenericLocalMatch(pattern, MatchOptions(type))};
      // Form 0 is the vector form, 1 the breadth-first and 2 the generic one, as in the array
      // above.
      for (int form = 0; form < 3; ++form) {
        const core::Status& status = found[form].status;
        const bool denied = core::IsPermissionDenied(status);
        bool only_open = true;
        for (const std::string& p : found[form].paths) only_open &= p == dir / "open/f";
        // A row that should succeed needs an OK status, since an error of another kind would not
        // show up as denied.
        if (denied != row.fails || (!row.fails && !status.ok()) || !only_open) {
          failures << "form " << form << " " << row.pattern << " strict " << row.strict << ": "
                   << status << " " << Describe(found[form].paths) << "\n";
        }
      }
    }
    fprintf(stderr, "%s", failures.str().c_str());
    _exit(failures.str().empty() ? 0 : 1);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Local match edge cases") {
  GlobScratchDir dir;
  dir.Make({"a/", "a/x/", "a/x/b", "a/y/", "a/f", "a/.x", "a/b~", "a/z/", "a/z/c"});
  Operation op;
  EXPECT_FALSE(Local().MatchWithOp((dir / "a/*").c_str(), nullptr, MATCH_DEFAULT, &op));
  EXPECT_EQ(op.status().code(), core::StatusCode::kInvalidArgument);
  EXPECT_EQ(op.status().message(), "Match passed NULL for list for pattern " + (dir / "a/*"));

  // The entry already present shows that matches are appended to the list, with the new ones
  // sorted among themselves.
  std::vector<std::string> matches = {"kept"};
  EXPECT(Local().Match((dir / "a/*").c_str(), &matches, MATCH_DEFAULT));
  EXPECT_EQ(matches, (std::vector<std::string>{"kept", dir / "a/f", dir / "a/x", dir / "a/y",
                                               dir / "a/z"}));
  matches.clear();
  EXPECT(Local().Match((dir / "a/*").c_str(), &matches,
                       static_cast<MatchType>(MATCH_DOT | MATCH_RECOVERY)));
  EXPECT_EQ(matches, (std::vector<std::string>{dir / "a/.x", dir / "a/b~", dir / "a/f",
                                               dir / "a/x", dir / "a/y", dir / "a/z"}));

  // Breadth-first: a bracket may match a leading dot, a star may not.
  Found found = BreadthFirstMatch(dir / "a/[.]x", Options());
  EXPECT_EQ(found.paths, std::vector<std::string>{dir / "a/.x"});
  found = BreadthFirstMatch(dir / "a/*x", Options());
  EXPECT_EQ(found.paths, std::vector<std::string>{dir / "a/x"});
  // A trailing slash reports files too, without the slash.
  found = BreadthFirstMatch(dir / "a/?/", Options());
  // Callback order follows the directory, so the paths are sorted first. The names .x and b~ have
  // two characters and do not fit a single question mark.
  std::sort(found.paths.begin(), found.paths.end());
  EXPECT_EQ(found.paths,
            (std::vector<std::string>{dir / "a/f", dir / "a/x", dir / "a/y", dir / "a/z"}));

  // Relative patterns open "." and report bare names.
  char cwd[4096];
  REQUIRE(getcwd(cwd, sizeof(cwd)) != nullptr);
  REQUIRE(chdir((dir / "a").c_str()) == 0);
  const Found relative[] = {BreadthFirstMatch("?", Options()), GenericLocalMatch("?", Options())};
  // The working directory belongs to the whole process, so it is restored before the checks and
  // before the tree is removed.
  REQUIRE(chdir(cwd) == 0);
  for (const Found& f : relative) {
    std::vector<std::string> sorted = f.paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"f", "x", "y", "z"}));
  }
}

// The vector form once reported paths through '.' and '..', and files for a trailing '/'.
TEST_CASE("Local forms: no wildcard takes '.' or '..', and a trailing '/' after a glob keeps "
          "only directories") {
  GlobScratchDir dir;
  dir.Make({"f", ".h/", ".h/f", "d/", "d/f", "d/b/", "e/", "e/b"});
  const struct {
    std::string pattern;
    int type;
    std::vector<std::string> want;  // relative to the scratch directory, sorted
  } rows[] = {
      {".*/f", MATCH_DEFAULT, {".h/f"}},
      {".*/f", MATCH_DOT, {".h/f"}},
      {".?/f", MATCH_DOT, {".h/f"}},
      {"d/.*/f", MATCH_DEFAULT, {}},
      // A literal parent is looked up, not listed.
      {"d/../*", MATCH_DEFAULT, {"d/../d", "d/../e", "d/../f"}},
      {"*/b/", MATCH_DEFAULT, {"d/b/"}},
      {"[de]/b/", MATCH_DEFAULT, {"d/b/"}},
      {"?/f/", MATCH_DEFAULT, {}},
      {"d/b/", MATCH_DEFAULT, {"d/b/"}},
  };
  for (const auto& row : rows) {
    CAPTURE(row.pattern);
    CAPTURE(row.type);
    std::vector<std::string> want;
    for (const std::string& relative : row.want) want.push_back(dir / relative);
    Found forms[] = {VectorMatch(dir / row.pattern, row.type),
                     BreadthFirstMatch(dir / row.pattern, MatchOptions(row.type)),
                     GenericLocalMatch(dir / row.pattern, MatchOptions(row.type))};
    for (Found& found : forms) {
      // The forms differ in order, which does not matter here, but the want lists must be written
      // sorted.
      std::sort(found.paths.begin(), found.paths.end());
      EXPECT(found.status.ok());
      EXPECT_EQ(found.paths, want);
    }
  }
}

TEST_CASE("Breadth-first match reports a FileStat exactly when the statmask asks for one") {
  GlobScratchDir dir;
  dir.Make({"a/", "a/one", "a/three"});
  for (const uint64_t mask : {uint64_t{0}, uint64_t{tech::file::STAT_LENGTH}}) {
    Options options;
    options.mutable_stat()->set_statmask(mask);
    std::map<std::string, int64_t> lengths;
    EXPECT(Local()
               .Match(dir / "a/*",
                      FileFactory::MatchCallback([&](std::string_view path, FileStat* stat,
                                                     bool*) {
                        // No real length is -1, so it marks a null FileStat. Keying by base name
                        // makes the callback order irrelevant.
                        lengths[std::string(Basename(path))] = stat == nullptr ? -1 : stat->length;
                      }),
                      options)
               .ok());
    std::map<std::string, int64_t> want;
    for (const std::string name : {"one", "three"}) {
      struct stat st;
      REQUIRE(stat((dir / "a/" + name).c_str(), &st) == 0);
      want[name] = mask == 0 ? -1 : st.st_size;
    }
    EXPECT_EQ(lengths, want);
  }
}

TEST_CASE("MatchAndStat of the heap-sizing glob finds a JDK 17 java child's performance data") {
  GlobScratchDir dir;
  // Given a .java file, the launcher compiles and runs it in one process, so the pid from fork is
  // that of the JVM. The sleep of 120 seconds outlasts the polling delays below.
  std::ofstream(dir / "Sleep.java")
      << "public class Sleep { public static void main(String[] a) throws Exception {"
         " Thread.sleep(120000); } }";
  const std::string java = std::string(VORNEL_JDK_HOME) + "/bin/java";
  const pid_t child = fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    // The arguments are variadic, so the list must end with a null of pointer type.
    execl(java.c_str(), "java", "-XX:+UsePerfData", "-Xshare:auto", (dir / "Sleep.java").c_str(),
          static_cast<char*>(nullptr));
    // Unlike a return, _exit runs no destructors, so a failed exec does not delete the parent's
    // scratch directory.
    _exit(127);
  }
  // The slash makes the whole file name count: without it, pid 123 would also match a file named
  // 4123.
  const std::string suffix = "/" + std::to_string(child);
  bool found = false;
  FileStat stat;
  // The JVM creates its file early in start-up; wait for it, as long as the child lives.
  for (int i = 0; i < 600 && !found; ++i) {
    std::vector<std::pair<std::string, FileStat>> matches;
    REQUIRE(MatchAndStat("/tmp/hsperfdata_*/*", &matches, Defaults()).ok());
    REQUIRE(std::is_sorted(matches.begin(), matches.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; }));
    for (const auto& [path, s] : matches) {
      if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(),
                                                      suffix) == 0) {
        found = true;
        stat = s;
      }
    }
    // With WNOHANG, waitpid returns 0 while the child runs; any other value ends the wait, as no
    // file can be expected any more.
    if (!found && waitpid(child, nullptr, WNOHANG) != 0) break;
    // 600 rounds of 100 ms allow about 60 seconds, besides the time spent matching.
    if (!found) usleep(100000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT(found);
  EXPECT_GT(stat.length, 0);
}

}  // namespace
}  // namespace file
