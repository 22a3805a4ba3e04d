/*
 * Checks how a path is resolved to a registered FileFactory, which status and text a failed lookup
 * gives, and how file::Open and FilterMatches treat awkward input. The lookup and open cases take
 * a TreeFactory serving /memfile from FreshTree() and compare codes and messages with fixed texts,
 * so rewording a message means changing it here too. Registration is process-wide, so the case
 * that needs none runs in a fresh process, and the one that aborts runs in a child.
 */
#include "file/base/file_factory.h"

#include <string>

#include "file/base/test_tree_factory.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using file_testing::FreshTree;
using file_testing::TreeFactory;

// Appends the prefixes in the given order and checks nothing, so malformed entries such as "" or
// "memfile" reach the lookup under test unchanged.
file::Options Allow(std::initializer_list<const char*> prefixes) {
  file::Options options;
  for (const char* prefix : prefixes) options.mutable_security()->add_allowed_prefixes(prefix);
  return options;
}

TEST_CASE("Before any registration, local and in-memory paths fail with precise texts (fresh "
          "process)") {
  // The case runs twice: the parent starts a fresh process that selects the case by name, checks
  // its result and returns, while the child skips this block and runs the real checks. The name
  // passed below must stay identical to the one in TEST_CASE.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "Before any registration, local and in-memory paths fail with precise texts (fresh "
        "process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  file_testing::AllowFileCallsBeforeInit();
  FileFactory* factory = nullptr;
  // A relative path and an absolute path under no special prefix both resolve to the local
  // factory, so they give the same text, which does not mention the path.
  for (const char* path : {"rel", "/tmp/x"}) {
    core::Status status = FileFactory::Find(path, &factory, file::Defaults());
    EXPECT_EQ(status.code(), core::StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message(),
              "FileFactory 'local_file' not found. The application has not been linked against "
              "the '//file/localfile' library or InitVornel() has not been called yet.");
  }
  core::Status status = FileFactory::Find("/memfile/a", &factory, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            "FileFactory 'mem-file' not found while resolving path '/memfile/a'. The application "
            "has not been linked against the 'file/memfile' library or InitVornel() has not been "
            "called yet.");
}

TEST_CASE("Resolution: prefixes, allowlists and outside file systems") {
  TreeFactory& tree = FreshTree();
  FileFactory* factory = nullptr;
  // The 99 differs from the expected 8, so the later length check shows that FindFactory really
  // wrote the value.
  size_t length = 99;
  core::Status status = FileFactory::FindFactory("", &factory, &length, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Illegal empty path in call to FileFactory::FindFactory()");
  // The bare prefix without a trailing slash already selects the factory. The reported length is
  // that of "/memfile", one slash and seven letters, which makes 8.
  REQUIRE(FileFactory::FindFactory("/memfile", &factory, &length, file::Defaults()).ok());
  EXPECT_EQ(factory, &tree);
  EXPECT_EQ(length, 8u);
  // FindFactory has no local fallback: it answers kNotFound for /tmp/a, where Find goes on to the
  // local factory. The length pointer may be null.
  status = FileFactory::FindFactory("/tmp/a", &factory, nullptr, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "No file factory found for path '/tmp/a'");
  status = FileFactory::Find("/nfsvault/x", &factory, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            "FileFactory 'file/nfsvault' not found while resolving path '/nfsvault/x'. The "
            "application has not been linked against the 'file/nfsvault' library or "
            "InitVornel() has not been called yet.");
  status = FileFactory::Find("/vault/x", &factory, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kFailedPrecondition);
  EXPECT_NE(status.message().find("'file/vault'"), std::string_view::npos);

  // Each row gives a path, an allowlist and the expected result. A local path is judged under the
  // prefix '/local', which is why /tmp/a is denied with that text. A malformed entry fails the
  // whole call even when another entry matches, as with {"/memfile", ""}. Options without any
  // prefix restrict nothing.
  const struct {
    const char* path;
    file::Options options;
    core::StatusCode code;
    const char* text;
  } rows[] = {
      {"/tmp/a", Allow({"/memfile"}), core::StatusCode::kPermissionDenied,
       "Prefix '/local' is not in the allowlist"},
      {"/memfile/a", Allow({"/local"}), core::StatusCode::kPermissionDenied,
       "Prefix '/memfile' is not in the allowlist"},
      {"/memfile/a", Allow({"/memfile", ""}), core::StatusCode::kInvalidArgument,
       "Prefix is empty"},
      {"/memfile/a", Allow({"memfile"}), core::StatusCode::kInvalidArgument,
       "Prefix 'memfile' does not start with a slash"},
      {"/memfile/a", Allow({"/memfile", "/a/b"}), core::StatusCode::kInvalidArgument,
       "Prefix '/a/b' contains a non-starting slash"},
      {"/memfile/a", Allow({"/local", "/memfile"}), core::StatusCode::kOk, ""},
      {"/memfile/a", file::Options(), core::StatusCode::kOk, ""},
  };
  for (const auto& row : rows) {
    CAPTURE(row.path);
    status = FileFactory::Find(row.path, &factory, row.options);
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.message(), row.text);
  }
}

TEST_CASE("file::Open: escapes, traversal, NUL bytes and factories that lie") {
  file_testing::InitLocalFiles();
  TreeFactory& tree = FreshTree();
  // Both entries exist, so /memfile/a/../b would open if Open collapsed the "..". The kNotFound
  // expected for it shows that the path reaches the tree as written.
  tree.AddDir("/memfile/a");
  tree.AddFile("/memfile/b", "bee");
  file::Options no_parents;
  no_parents.mutable_security()->set_prevent_parent_traversal(true);
  // The path is a std::string because one row holds a NUL byte. Its explicit length of 12 counts
  // nine characters of "/memfile/", then b, the NUL and x; a plain literal would end at the NUL.
  // The message shows that byte as the escape \000.
  const struct {
    std::string path;
    file::Options options;
    core::StatusCode code;
    std::string text;
  } rows[] = {
      {"/memfile/a/../b", file::Options(), core::StatusCode::kNotFound, "/memfile/a/../b"},
      {"/memfile/../etc/passwd", file::Options(), core::StatusCode::kInvalidArgument,
       "Path \"/memfile/../etc/passwd\" is indefinite: the /../ in the path escapes a file "
       "factory."},
      {"/memfile/a/../b", no_parents, core::StatusCode::kInvalidArgument,
       "Path \"/memfile/a/../b\" contains parent traversal."},
      {"/memfile/a/..", no_parents, core::StatusCode::kInvalidArgument,
       "Path \"/memfile/a/..\" contains parent traversal."},
      {"..", no_parents, core::StatusCode::kInvalidArgument, "Path \"..\" contains parent traversal."},
      {std::string("/memfile/b\0x", 12), file::Options(), core::StatusCode::kInvalidArgument,
       "Path \"/memfile/b\\000x\" holds a NUL byte"},
  };
  for (const auto& row : rows) {
    CAPTURE(row.path);
    // Starts as a non-null dummy that is never dereferenced, so the null check below proves that a
    // failed Open overwrites the caller's pointer.
    File* f = reinterpret_cast<File*>(1);
    core::Status status = file::Open(row.path, "r", &f, row.options);
    EXPECT(f == nullptr);
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.message(), row.text);
  }
  File* f = nullptr;
  // a..b is a name, not a traversal (the tree opens it by the name it was given).
  tree.AddFile("/memfile/a..b", "");
  REQUIRE(file::Open("/memfile/a..b", "r", &f, no_parents).ok());
  EXPECT(f->Close(file::Defaults()).ok());

  // The factory now returns an error together with a file. Open must turn that into kInternal and
  // hand out no file. Here f still holds the address from the earlier open, so the null check also
  // shows that it was reset.
  tree.set_lie(TreeFactory::Lie::kFailWithFile);
  core::Status status = file::Open("/memfile/b", "r", &f, file::Defaults());
  EXPECT(f == nullptr);
  EXPECT_EQ(status.code(), core::StatusCode::kInternal);
  // The first 43 characters run up to and including the "; " after the path. What follows is left
  // unchecked.
  EXPECT_EQ(status.message().substr(0, 43), "Open not OK but f is not null: /memfile/b; ");
  // The opposite contradiction, success without a file, also becomes kInternal, so a caller that
  // sees OK can rely on a non-null pointer.
  tree.set_lie(TreeFactory::Lie::kOkWithoutFile);
  status = file::Open("/memfile/b", "r", &f, file::Defaults());
  EXPECT(f == nullptr);
  EXPECT_EQ(status.code(), core::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Open OK but f is null: /memfile/b");
}

TEST_CASE("Registering a name twice ends the process") {
  const testing::ChildResult r = testing::RunInChild([] {
    // RegisterFactory gets raw pointers, and static storage keeps both objects alive after the
    // lambda returns. They are two distinct objects, so it is the shared name that the expected
    // message reports.
    static TreeFactory a("/memfile/"), b("/memfile/");
    FileFactory::RegisterFactory(&a, "twice");
    FileFactory::RegisterFactory(&b, "twice");
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("There already exists a FileFactory registered with the name: twice"),
            std::string::npos);
}

TEST_CASE("FilterMatches drops hidden, backup and dot entries unless asked") {
  // With type 0 and a wildcard, hidden names and backups ending in ~ are dropped, though a pattern
  // whose last part starts with a dot keeps hidden ones. Type 1 keeps hidden names, and type 3
  // keeps backups as well. A pattern without a wildcard keeps both kinds even with type 0. The
  // entries "dir/." and "dir/.." go in every row.
  const struct {
    const char* pattern;
    int type;
    std::vector<std::string> kept;
  } rows[] = {
      {"dir/*", 0, {"keep", "dir/b"}},
      {"dir/.*", 0, {"keep", "dir/.a", "dir/b"}},
      {"dir/*", 1, {"keep", "dir/.a", "dir/b"}},
      {"dir/*", 3, {"keep", "dir/.a", "dir/b", "dir/b~"}},
      {"dir/b", 0, {"keep", "dir/.a", "dir/b", "dir/b~"}},
  };
  for (const auto& row : rows) {
    CAPTURE(row.pattern);
    CAPTURE(row.type);
    // Built anew for each row because FilterMatches edits the list in place. The comparison also
    // fixes the order of the survivors.
    std::vector<std::string> matches = {"keep", "dir/.a", "dir/b", "dir/b~", "dir/.", "dir/.."};
    FileFactory::FilterMatches(row.pattern, &matches, static_cast<file::MatchType>(row.type), 1);
    EXPECT(matches == row.kept);
  }
}

}  // namespace
