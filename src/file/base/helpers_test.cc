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
  EXPECT(empty == Options());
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

}  // namespace
}  // namespace file
