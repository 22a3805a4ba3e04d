#include "file/base/helpers.h"

#include <string>
#include <vector>

#include "file/base/file_factory.h"
#include "file/base/operation_bridge.h"
#include "file/base/test_tree_factory.h"
#include "testing/test.h"
#include "util/task/status.h"

namespace file {
namespace {

using file_testing::FreshTree;
using file_testing::TreeFactory;

TEST_CASE("Directory creation: roots, the current directory, recursion and its marker") {
  TreeFactory& tree = FreshTree();
  const struct {
    const char* path;
    core::StatusCode code;
    const char* text;
  } rows[] = {
      {"", core::StatusCode::kAlreadyExists, "Current directory . already exists"},
      {"/memfile/", core::StatusCode::kAlreadyExists,
       "Path /memfile/ is a file factory root directory"},
      {"/memfile", core::StatusCode::kAlreadyExists,
       "Path /memfile is a file factory root directory"},
  };
  for (const auto& row : rows) {
    CAPTURE(row.path);
    core::Status status = CreateDir(row.path, Defaults());
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.message(), row.text);
  }
  EXPECT(tree.calls().empty());
  EXPECT(RecursivelyCreateDir("/memfile/", Defaults()).ok());
  EXPECT(RecursivelyCreateDir("", Defaults()).ok());
  EXPECT(tree.calls().empty());

  tree.AddDir("/memfile/a");
  REQUIRE(RecursivelyCreateDir("/memfile/a//b/c/", Defaults()).ok());
  EXPECT(tree.Has("/memfile/a/b/c"));
  EXPECT(tree.calls() == std::vector<std::string>{"CreateDir /memfile/a/b/c",
                                                  "CreateDir /memfile/a/b",
                                                  "CreateDir /memfile/a/b/c"});
  // An existing directory is success; an existing file is not.
  EXPECT(RecursivelyCreateDir("/memfile/a/b", Defaults()).ok());
  tree.AddFile("/memfile/f", "x");
  core::Status status = RecursivelyCreateDir("/memfile/f", Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "/memfile/f exists, but is not a directory");

  // A factory that marks its NOT_FOUND as already recursed is not asked about the parents.
  TreeFactory& marked = FreshTree();
  marked.set_recursed_marker(true);
  status = RecursivelyCreateDir("/memfile/x/y", Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "parent missing");
  EXPECT_FALSE(util::HasPayload(status));
  EXPECT(marked.calls() == std::vector<std::string>{"CreateDir /memfile/x/y"});
}

TEST_CASE("IsDirectory answers for roots without asking the factory") {
  TreeFactory& tree = FreshTree();
  tree.AddFile("/memfile/f", "x");
  tree.AddDir("/memfile/d");
  EXPECT(IsDirectory("/memfile/", Defaults()).ok());
  EXPECT(tree.calls().empty());
  EXPECT(IsDirectory("/memfile/d", Defaults()).ok());
  EXPECT_EQ(IsDirectory("/memfile/f", Defaults()).code(), core::StatusCode::kFailedPrecondition);
  EXPECT_EQ(IsDirectory("/memfile/none", Defaults()).code(), core::StatusCode::kNotFound);
  EXPECT(Exists("/memfile/d", Defaults()).ok());
  EXPECT_EQ(Exists("/memfile/none", Defaults()).code(), core::StatusCode::kNotFound);
}

TEST_CASE("GetContents: whole files, empty files and files that report size 0") {
  TreeFactory& tree = FreshTree();
  std::string big(10000, 'z');
  big[5000] = '\0';
  tree.AddFile("/memfile/empty", "");
  tree.AddFile("/memfile/big", big);
  tree.AddFile("/memfile/proc", big);
  tree.node("/memfile/proc").reported_size = 0;
  for (const char* path : {"/memfile/empty", "/memfile/big", "/memfile/proc"}) {
    CAPTURE(path);
    std::string got = "stale";
    REQUIRE(GetContents(path, &got, Defaults()).ok());
    EXPECT_EQ(got, tree.node(path).data);
  }
  std::string untouched = "kept";
  EXPECT_EQ(GetContents("/memfile/none", &untouched, Defaults()).code(),
            core::StatusCode::kNotFound);
  EXPECT_EQ(untouched, "kept");
  tree.Fail("Stat", "/memfile/big", core::InternalError("no stat"));
  File* f = nullptr;
  REQUIRE(Open("/memfile/big", "r", &f, Defaults()).ok());
  int64_t size = 7;
  EXPECT_EQ(GetSize(f, &size, Defaults()).code(), core::StatusCode::kInternal);
  EXPECT_EQ(size, -1);
  EXPECT(f->Close(Defaults()).ok());
}

TEST_CASE("DeleteRecursivelyWithOp: missing paths, hidden and backup entries, refusals") {
  TreeFactory& tree = FreshTree();
  int dirs = -1, files = -1;
  Operation op;
  tree.DeleteRecursivelyWithOp("/memfile/none", &dirs, &files, &op);
  EXPECT_EQ(dirs, 0);
  EXPECT_EQ(files, 1);

  for (const char* dir : {"/memfile/t", "/memfile/t/d", "/memfile/t/d/e"}) tree.AddDir(dir);
  for (const char* file : {"/memfile/t/.hidden", "/memfile/t/backup~", "/memfile/t/d/x",
                           "/memfile/t/d/e/.y"}) {
    tree.AddFile(file, "");
  }
  tree.DeleteRecursivelyWithOp("/memfile/t", &dirs, &files, &op);
  EXPECT_EQ(dirs, 0);
  EXPECT_EQ(files, 0);
  EXPECT(op.status().ok());
  EXPECT_FALSE(tree.Has("/memfile/t"));

  tree.AddDir("/memfile/k");
  tree.AddFile("/memfile/k/stuck", "");
  tree.AddFile("/memfile/k/gone", "");
  tree.Fail("Delete", "/memfile/k/stuck", core::PermissionDeniedError("no"));
  tree.DeleteRecursivelyWithOp("/memfile/k", &dirs, &files, &op);
  EXPECT_EQ(dirs, 1);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(op.status().code(), core::StatusCode::kPermissionDenied);
  EXPECT_EQ(op.status().message(),
            "Deletion failed, 1 files could not be deleted (permissions) and 1 directories could "
            "not be deleted (notempty or permissions)");
  EXPECT_FALSE(tree.Has("/memfile/k/gone"));
  EXPECT(tree.Has("/memfile/k/stuck"));
}

TEST_CASE("Operation bridges: options from operations and attribute changes") {
  Options empty = OptionsFromOperation(nullptr);
  EXPECT(empty.SerializeAsString() == Options().SerializeAsString());
  Operation op;
  msg::CredentialToken token;
  token.add_signature_and_message("sig");
  op.set_destination_credential_token(token);
  op.set_allow_stale_metadata(true);
  Options options = OptionsFromOperation(&op);
  EXPECT(options.rename_options().has_destination_credential_token());
  EXPECT(options.snapshot().has_destination_credential_token());
  EXPECT_FALSE(options.has_copy());
  EXPECT(options.open_file().allow_stale_metadata());
  EXPECT(options.stat().allow_stale_metadata());

  // A deadline later than the current context's is not used; an identifier "++" adds nothing.
  stats_norvik::CID::Build(op.mutable_cid(), "", "", "");
  op.set_deadline(core::InfiniteFuture());
  base::Context context = ContextFromOperation(&op);
  EXPECT(context.deadline() == base::CurrentContext()->deadline());

  TreeFactory& tree = FreshTree();
  EXPECT(compatibility::SetAttributes(&tree, "/memfile/a", Attr_t::DEFAULT));
  EXPECT(tree.calls().empty());
  EXPECT(compatibility::SetAttributes(&tree, "/memfile/a", Attr_t::PROTECTED));
  EXPECT(tree.calls() == std::vector<std::string>{"SetStat /memfile/a 56 p"});
  EXPECT_FALSE(compatibility::SetAttributes(&tree, "/memfile/a", static_cast<Attr_t>(1)));
  EXPECT(compatibility::SetGroupWithOp(&tree, "/memfile/a", nullptr, &op));
  EXPECT(compatibility::SetGroupWithOp(&tree, "/memfile/a", "", &op));
  EXPECT_EQ(tree.calls().size(), 1u);
}

TEST_CASE("Copy: refusals, overwrite and resume") {
  TreeFactory& tree = FreshTree();
  const struct {
    const char* name;
    bool overwrite, resume;
    const char* source;
    const char* destination;  // null: missing
    core::StatusCode code;
    const char* after;  // the destination afterwards
  } rows[] = {
      {"new destination", false, false, "abcdef", nullptr, core::StatusCode::kOk, "abcdef"},
      {"existing, no overwrite", false, false, "abcdef", "old", core::StatusCode::kAlreadyExists,
       "old"},
      {"existing, overwrite", true, false, "abcdef", "old", core::StatusCode::kOk, "abcdef"},
      {"resume after a prefix", false, true, "abcdef", "abc", core::StatusCode::kOk, "abcdef"},
      {"resume, source not longer", false, true, "ab", "abc", core::StatusCode::kOk, "abc"},
      {"resume of a missing destination", false, true, "abcdef", nullptr, core::StatusCode::kOk,
       "abcdef"},
  };
  for (const auto& row : rows) {
    CAPTURE(row.name);
    tree.Clear();
    tree.AddFile("/memfile/src", row.source);
    if (row.destination != nullptr) tree.AddFile("/memfile/dst", row.destination);
    Options options;
    options.mutable_copy()->set_overwrite(row.overwrite);
    options.mutable_copy()->set_resume(row.resume);
    options.mutable_copy()->set_buffer_size_bytes(2);  // several chunks
    core::Status status = Copy("/memfile/src", "/memfile/dst", nullptr, options);
    EXPECT_EQ(status.code(), row.code);
    if (row.code == core::StatusCode::kAlreadyExists) {
      EXPECT_EQ(status.message(), "destination file /memfile/dst already exists");
    }
    EXPECT_EQ(tree.node("/memfile/dst").data, row.after);
  }
  tree.Clear();
  EXPECT_EQ(Copy("/memfile/none", "/memfile/dst", nullptr, Defaults()).code(),
            core::StatusCode::kNotFound);
  EXPECT_FALSE(tree.Has("/memfile/dst"));
  tree.AddFile("/memfile/src", "x");
  File* to = nullptr;
  REQUIRE(Open("/memfile/src", "r", &to, Defaults()).ok());
  core::Status status = CopyBytesToEnd(nullptr, to, nullptr, Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "from");
  EXPECT_EQ(CopyBytesToEnd(to, nullptr, nullptr, Defaults()).message(), "to");
  EXPECT(to->Close(Defaults()).ok());
}

TEST_CASE("DFListFileAndDir: depth first, children before parents, errors counted once") {
  TreeFactory& tree = FreshTree();
  tree.AddDir("/memfile/t");
  tree.AddDir("/memfile/t/d");
  tree.AddFile("/memfile/t/a", "");
  tree.AddFile("/memfile/t/d/b", "");
  std::vector<std::string> files, dirs;
  int errors = 0;
  Operation op;
  File::DFListFileAndDirWithOp("/memfile/t/", MATCH_DEFAULT, &files, &dirs, &errors, &op);
  EXPECT_EQ(files, (std::vector<std::string>{"/memfile/t/a", "/memfile/t/d/b"}));
  EXPECT_EQ(dirs, (std::vector<std::string>{"/memfile/t/d", "/memfile/t"}));
  EXPECT_EQ(errors, 0);
  EXPECT(op.status().ok());

  files.clear();
  dirs.clear();
  File::DFListFileAndDirWithOp("/memfile/none", MATCH_DEFAULT, &files, &dirs, &errors, &op);
  EXPECT_EQ(errors, 1);
  EXPECT(files.empty());
  EXPECT(dirs.empty());
  EXPECT_EQ(op.status().message(), "Error trying to stat '/memfile/none'");

  // A failing entry does not stop its siblings, and the first failure stays in the operation.
  Operation second;
  errors = 0;
  tree.Fail("Stat", "/memfile/t/a", core::InternalError("no"));
  tree.Fail("Stat", "/memfile/t/d/b", core::InternalError("no"));
  File::DFListFileAndDirWithOp("/memfile/t", MATCH_DEFAULT, &files, &dirs, &errors, &second);
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/memfile/t/d", "/memfile/t"}));
  EXPECT_EQ(second.status().message(), "Error trying to stat '/memfile/t/a'");
}

TEST_CASE("Bulk path lists: per-path statuses through the factory's own operations") {
  TreeFactory& tree = FreshTree();
  tree.AddFile("/memfile/a", "1");
  tree.AddFile("/memfile/b", "22");
  std::vector<core::Status> statuses;
  EXPECT_EQ(tree.BulkRename({"/memfile/a", "/memfile/b", "/memfile/c"}, {"/memfile/x", "/memfile/y"},
                            &statuses, Defaults())
                .message(),
            "Rename: Number of sources and destinations not equal (srcs: 3; dests: 2)");
  REQUIRE_EQ(statuses.size(), 3u);
  for (const core::Status& status : statuses) {
    EXPECT_EQ(status.code(), core::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(),
              "Rename: Number of sources and destinations not equal (srcs: 3; dests: 2)");
  }
  EXPECT(tree.Has("/memfile/a"));
  EXPECT(tree.Has("/memfile/b"));

  std::vector<FileStat> stats;
  core::Status status =
      tree.BulkStat({"/memfile/a", "/memfile/none", "/memfile/b"}, &statuses, &stats, Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kNotFound);
  REQUIRE_EQ(stats.size(), 3u);
  EXPECT(statuses[0].ok());
  EXPECT(statuses[2].ok());
  EXPECT_EQ(stats[0].length, 1);
  EXPECT_EQ(stats[2].length, 2);

  std::vector<File*> files;
  status = tree.BulkOpen({"/memfile/a", "/memfile/none"}, "r", &statuses, &files, Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kNotFound);
  REQUIRE_EQ(files.size(), 2u);
  EXPECT(files[1] == nullptr);
  REQUIRE(files[0] != nullptr);
  EXPECT(files[0]->Close(Defaults()).ok());
}

}  // namespace
}  // namespace file
