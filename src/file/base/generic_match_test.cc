/*
 * Checks GenericMatch against an in-memory tree: which paths reach the callback, which directories
 * are listed, which candidates are stat'ed and which errors become the result. The tests fill a
 * FakeTree, hand its functions to GenericMatch, mostly through Match, and compare the reports and
 * logged calls with literal tables. The logs grow with every call, so a tree that serves several
 * rows has the log under test cleared before each match. Expected vectors are ordered, and their
 * order follows from the order in which entries were added.
 */
#include "file/base/generic_match.h"

#include <map>
#include <string>
#include <vector>

#include "testing/test.h"

namespace file {
namespace {

// A file system in a table: each path is a file or a directory, or a path whose stat or listing
// fails with a given status. Directories list their children in insertion order.
class FakeTree {
 public:
  // The root is entered as a type only. Add would list it as a nameless child of itself, since "/"
  // has the parent "/" and an empty last component.
  void Root() { types_["/"] = tech::file::DIRECTORY; }
  void File(const std::string& path) { Add(path, tech::file::FILE); }
  void Dir(const std::string& path) { Add(path, tech::file::DIRECTORY); }
  void FailStat(const std::string& path, core::Status status) { stat_errors_[path] = status; }
  void FailList(const std::string& path, core::Status status) { list_errors_[path] = status; }

  core::Status Stat(std::string_view path, tech::file::StatProto* stat, const Options&) {
    // Logged before any normalisation, so a test sees the exact spelling GenericMatch asked for,
    // such as "//" or "/a/d/".
    stats_.emplace_back(path);
    std::string key(path);
    // Runs of slashes shrink to one, an erase at a time: "a//bz" becomes "a/bz", the spelling
    // under which Add stored it.
    for (size_t at; (at = key.find("//")) != std::string::npos;) key.erase(at, 1);
    // Errors are looked up ahead of types_, so FailStat also works for a path that was not added,
    // as "/a/y/b" in the error test. The trailing slash is still there, so an error set for "/a/x"
    // does not cover "/a/x/".
    if (auto e = stat_errors_.find(key); e != stat_errors_.end()) return e->second;
    // A trailing slash demands a directory: "/a/d/" finds "/a/d", but "/a/f/" is not found when
    // "/a/f" is a file. The size test keeps the root "/" from being cut to an empty key.
    const bool directory_wanted = key.size() > 1 && key.back() == '/';
    if (directory_wanted) key.pop_back();
    auto t = types_.find(key);
    if (t == types_.end()) return core::NotFoundError(key);
    if (directory_wanted && t->second == tech::file::FILE) return core::NotFoundError(key);
    stat->set_file_type(t->second);
    stat->set_length(static_cast<int64_t>(key.size()));
    return core::Status();
  }

  core::StatusOr<std::deque<DirectoryEntry>> List(const std::string& path) {
    lists_.push_back(path);
    // Unlike Stat, this does not normalise. The row "a//b?" therefore passes only if GenericMatch
    // lists "a", without a trailing slash.
    if (auto e = list_errors_.find(path); e != list_errors_.end()) return e->second;
    auto c = children_.find(path);
    if (c == children_.end()) return core::NotFoundError(path);
    return c->second;
  }

  struct Result {
    std::vector<std::string> reported;  // "path" or "path !code" for an error value
    core::Status status;
  };
  Result Match(std::string_view pattern, const Options& options = Options(),
               int stop_after = -1, std::string extra = "") {
    Result result;
    result.status = GenericMatch(
        [this](std::string_view p, tech::file::StatProto* s, const Options& o) {
          return Stat(p, s, o);
        },
        [this](const std::string& p) { return List(p); }, pattern, options,
        [&](std::string_view path, const core::StatusOr<tech::file::StatProto>& stat,
            bool* stop) {
          EXPECT_FALSE(*stop);
          result.reported.push_back(
              stat.ok() ? std::string(path)
                        : std::string(path) + " !" + std::string(core::StatusCodeToString(
                                                        stat.status().code())));
          // The count drops before the comparison, so 2 stops at the second report, while the
          // default -1 moves away from zero and leaves stop unset.
          if (--stop_after == 0) *stop = true;
        },
        std::move(extra));
    return result;
  }

  std::vector<std::string> stats_;
  std::vector<std::string> lists_;

 private:
  void Add(const std::string& path, tech::file::FileType type) {
    types_[path] = type;
    const size_t slash = path.rfind('/');
    // "rel" goes under "", "/a" under "/" and "/a/x" under "/a".
    const std::string parent =
        slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    // Without a slash in the path, npos + 1 wraps to 0 and substr keeps the whole name.
    children_[parent].push_back({path.substr(slash + 1), type});
    // Gives a directory without children an empty listing; otherwise List would answer not found.
    if (type == tech::file::DIRECTORY) children_[path];
  }

  std::map<std::string, tech::file::FileType> types_;
  std::map<std::string, std::deque<DirectoryEntry>> children_;
  std::map<std::string, core::Status> stat_errors_;
  std::map<std::string, core::Status> list_errors_;
};

Options WithStatmask(uint64_t mask) {
  Options options;
  options.mutable_stat()->set_statmask(mask);
  return options;
}

TEST_CASE("GenericMatch expands patterns as the edge table says") {
  FakeTree tree;
  tree.Dir("/a");
  tree.Dir("/a/x");
  tree.Dir("/a/y");
  tree.File("/a/f");
  tree.File("/a/x~");
  tree.File("/a/.profile");
  tree.File("/a/x/b");
  tree.File("/a/y/b");
  tree.Dir("/a/x/c");
  tree.Dir("/a/y/c");
  tree.File("/a/x/c/1");
  tree.File("/a/y/c/2");
  tree.File("/a/y/c/3");
  // A name that holds a real star: the escaped pattern must find it by a stat, with no listing.
  tree.File("a*b");
  tree.Dir("a");
  // A bracket that is never closed has to match as a plain character, also when it is a whole
  // directory name.
  tree.Dir("a/[");
  tree.File("a/[/b1");
  tree.File("a/[/c1");
  tree.File("a/bz");
  tree.File("rel");
  tree.Root();
  // Entries such as ".profile" and "x~" are left out of a plain "*". Each of these two options
  // brings back one kind, and a pattern that spells the dot or the tilde needs neither.
  Options dot;
  dot.mutable_match()->set_match_dot(true);
  Options recovery;
  recovery.mutable_match()->set_match_recovery_entries(true);
  const struct {
    std::string pattern;
    Options options;
    std::vector<std::string> reported;
    std::vector<std::string> listed;
  } rows[] = {
      {"/etc/hosts", Options(), {}, {}},
      {"/a/x/b", Options(), {"/a/x/b"}, {}},
      {"a\\*b", Options(), {"a*b"}, {}},
      {"/a/*", Options(), {"/a/x", "/a/y", "/a/f"}, {"/a"}},
      {"/a/*", dot, {"/a/x", "/a/y", "/a/f", "/a/.profile"}, {"/a"}},
      {"/a/.*", Options(), {"/a/.profile"}, {"/a"}},
      {"/a/*", recovery, {"/a/x", "/a/y", "/a/f", "/a/x~"}, {"/a"}},
      {"/a/?", Options(), {"/a/x", "/a/y", "/a/f"}, {"/a"}},
      {"/a/?~", Options(), {"/a/x~"}, {"/a"}},
      {"/a/x~", Options(), {"/a/x~"}, {}},
      {"/a/*/", Options(), {"/a/x/", "/a/y/"}, {"/a"}},
      {"/a/*/b", Options(), {"/a/x/b", "/a/y/b"}, {"/a"}},
      // Intermediate directories are expanded last-found first.
      {"/a/*/c/?", Options(), {"/a/y/c/2", "/a/y/c/3", "/a/x/c/1"},
       {"/a", "/a/y/c", "/a/x/c"}},
      {"*", Options(), {"a*b", "a", "rel"}, {""}},
      {"a//b?", Options(), {"a//bz"}, {"a"}},
      {"a/[/b?", Options(), {"a/[/b1"}, {"a/["}},
      {"/*", Options(), {"/a"}, {"/"}},
  };
  for (const auto& row : rows) {
    CAPTURE(row.pattern);
    tree.lists_.clear();
    const FakeTree::Result r = tree.Match(row.pattern, row.options);
    EXPECT(r.status.ok());
    EXPECT_EQ(r.reported, row.reported);
    EXPECT_EQ(tree.lists_, row.listed);
  }
}

TEST_CASE("GenericMatch of the empty pattern and of slashes stats them as written") {
  FakeTree tree;
  tree.Root();
  for (const std::string pattern : {"", "/", "//"}) {
    CAPTURE(pattern);
    tree.stats_.clear();
    const FakeTree::Result r = tree.Match(pattern);
    // Exactly one stat is expected, with the pattern unchanged. The empty pattern is not found,
    // which gives no report and still an OK result; "//" resolves to the root but is reported as
    // "//".
    EXPECT_EQ(tree.stats_, std::vector<std::string>{pattern});
    EXPECT_EQ(r.reported, pattern.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{pattern});
    EXPECT(r.status.ok());
  }
}

TEST_CASE("GenericMatch stats candidates only when the mask or the pattern asks for it") {
  FakeTree tree;
  tree.Dir("/a");
  tree.File("/a/f");
  tree.Dir("/a/d");
  tree.File("/a/d/g");
  const struct {
    std::string pattern;
    uint64_t statmask;
    std::vector<std::string> stats;
  } rows[] = {
      {"/a/*", 0, {}},
      {"/a/*", tech::file::STAT_LENGTH, {"/a/f", "/a/d"}},
      {"/a/*/", 0, {"/a/d/"}},  // files are not even candidates of a directory match
      {"/a/*/g", 0, {"/a/d/g"}},
  };
  for (const auto& row : rows) {
    CAPTURE(row.pattern);
    CAPTURE(row.statmask);
    tree.stats_.clear();
    const FakeTree::Result r = tree.Match(row.pattern, WithStatmask(row.statmask));
    EXPECT_EQ(tree.stats_, row.stats);
    EXPECT(r.status.ok());
  }
  // Without a stat the record is empty and OK.
  bool seen = false;
  EXPECT(GenericMatch(
             [](std::string_view, tech::file::StatProto*, const Options&) {
               return core::InternalError("no stat expected");
             },
             [](const std::string&) -> core::StatusOr<std::deque<DirectoryEntry>> {
               return std::deque<DirectoryEntry>{{"f", tech::file::FILE}};
             },
             "/a/*", WithStatmask(0),
             [&](std::string_view path, const core::StatusOr<tech::file::StatProto>& stat, bool*) {
               seen = true;
               EXPECT_EQ(path, "/a/f");
               // Has to come before the dereference below, because an error value holds no record
               // to read.
               REQUIRE(stat.ok());
               EXPECT_FALSE(stat->has_length());
             },
             "")
             .ok());
  // Guards against a callback that is not called, whose checks would then pass unnoticed.
  EXPECT(seen);
}

TEST_CASE("GenericMatch errors: which reach the callback and which become the result") {
  FakeTree tree;
  tree.Dir("/a");
  tree.Dir("/a/x");
  tree.Dir("/a/y");
  tree.Dir("/a/z");
  tree.File("/a/x/b");
  tree.File("/a/z/b");
  tree.Dir("/d");
  tree.Dir("/d/p");
  tree.Dir("/d/q");
  tree.File("/d/q/f");
  tree.FailStat("/a/y/b", core::Status(core::StatusCode::kDataLoss, "disk"));
  // Going by the last-found-first order in the first test, "/d/q" is listed before "/d/p", so
  // "/d/q/f" is already reported when the strict failure turns up.
  tree.FailList("/d/p", core::PermissionDeniedError("p"));
  Options strict;
  strict.mutable_match()->set_match_strict(true);
  const struct {
    std::string pattern;
    Options options;
    core::StatusCode code;
    std::vector<std::string> reported;
  } rows[] = {
      // A literal tail that fails to stat is the result; the others are still reported.
      {"/a/*/b", Options(), core::StatusCode::kDataLoss,
       {"/a/x/b", "/a/y/b !DATA_LOSS", "/a/z/b"}},
      // Unreadable directories are no match, unless strict.
      {"/d/*/*", Options(), core::StatusCode::kOk, {"/d/q/f"}},
      {"/d/*/*", strict, core::StatusCode::kPermissionDenied, {"/d/q/f"}},
  };
  for (const auto& row : rows) {
    CAPTURE(row.pattern);
    const FakeTree::Result r = tree.Match(row.pattern, row.options);
    EXPECT_EQ(r.status.code(), row.code);
    EXPECT_EQ(r.reported, row.reported);
  }
  // A final glob's stat error reaches the callback only; a stop makes the result OK.
  tree.FailStat("/a/x", core::Status(core::StatusCode::kDataLoss, "disk"));
  // The default options ask for a stat, so "/a/x" is reported with its error in its usual place
  // and the later entries follow.
  FakeTree::Result r = tree.Match("/a/*");
  EXPECT(r.status.ok());
  EXPECT_EQ(r.reported, (std::vector<std::string>{"/a/x !DATA_LOSS", "/a/y", "/a/z"}));
  // The second report is the very error that made this pattern's result DATA_LOSS above. Stopping
  // there gives OK instead, and "/a/z/b" is not reported.
  r = tree.Match("/a/*/b", Options(), 2);
  EXPECT(r.status.ok());
  EXPECT_EQ(r.reported, (std::vector<std::string>{"/a/x/b", "/a/y/b !DATA_LOSS"}));
}

TEST_CASE("GenericMatch stats a missing directory candidate again with the extra attribute") {
  FakeTree tree;
  tree.Dir("/a");
  tree.Dir("/a/d");
  tree.File("/a/f");
  std::vector<size_t> attribute_counts;
  const core::Status status = GenericMatch(
      [&](std::string_view, tech::file::StatProto*, const Options& options) {
        attribute_counts.push_back(
            static_cast<size_t>(options.stat().extended_attributes_types_size()));
        // Answers by attribute count alone: a first try carries none and is not found, a retry
        // carries "xattr" and succeeds.
        return options.stat().extended_attributes_types_size() == 0
                   ? core::NotFoundError("first")
                   : core::Status();
      },
      [&](const std::string& p) { return tree.List(p); }, "/a/*", Options(),
      [](std::string_view, const core::StatusOr<tech::file::StatProto>&, bool*) {}, "xattr");
  EXPECT(status.ok());
  // /a/d: not found, then found with the attribute; /a/f is a file and is not stat'ed again.
  EXPECT_EQ(attribute_counts, (std::vector<size_t>{0, 1, 0}));
}

}  // namespace
}  // namespace file
