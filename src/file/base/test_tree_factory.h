// For tests: an in-memory tree of directories and string-backed files served as a FileFactory,
// which can be told to fail chosen operations on chosen paths, to answer CreateDir with the
// marker that says it created the parents itself, or to lie about the outcome of Open. Paths are
// kept as given (callers pass cleaned ones). Not thread-safe; one test at a time uses it.
#ifndef FILE_BASE_TEST_TREE_FACTORY_H_
#define FILE_BASE_TEST_TREE_FACTORY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file/base/file.h"
#include "file/base/file_factory.h"

namespace file_testing {

// A file over a string; reads append to the Cord they are given.
class StringFile : public File {
 public:
  // `data` is shared with the tree; it outlives the file.
  StringFile(std::string_view name, std::string* data) : File(name), data_(data) {}

  core::Status Close(const file::Options& options) override;
  core::Status Read(core::Cord* out, int64_t length, const file::Options& options) override;
  core::Status Write(const core::Cord& data, int64_t* bytes_written,
                     const file::Options& options) override;
  core::Status Flush(const file::Options&) override { return core::Status(); }
  core::Status Seek(int64_t position, const file::Options& options) override;
  core::Status Tell(int64_t* position, const file::Options& options) override;
  bool eof() override { return position_ >= static_cast<int64_t>(data_->size()); }
  core::Status PRead(int64_t offset, core::Cord* out, int64_t length,
                     const file::Options& options) override;
  core::Status PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                      const file::Options& options) override;
  core::Status Truncate(int64_t length, const file::Options& options) override;
  bool Open() override { return true; }
  using File::PRead;
  using File::PWrite;
  using File::Read;
  using File::Stat;
  using File::Truncate;
  using File::Write;

 private:
  std::string* data_;
  int64_t position_ = 0;
};

class TreeFactory : public FileFactory {
 public:
  enum class Lie { kNone, kFailWithFile, kOkWithoutFile };
  struct Node {
    bool directory = false;
    std::string data;
    int64_t reported_size = -1;  // >= 0: the length a stat reports instead of the data's
  };

  // The tree starts with the directory "/" and the root `root` ("/memfile/").
  explicit TreeFactory(std::string root) : root_(std::move(root)) {
    nodes_[root_].directory = true;
  }

  void AddDir(const std::string& path) { nodes_[path].directory = true; }
  void AddFile(const std::string& path, std::string data) { nodes_[path].data = std::move(data); }
  bool Has(const std::string& path) const { return nodes_.count(path) != 0; }
  Node& node(const std::string& path) { return nodes_.at(path); }
  void Clear() {
    nodes_.clear();
    nodes_[root_].directory = true;
    failures_.clear();
    recursed_marker_ = false;
    lie_ = Lie::kNone;
    calls_.clear();
  }
  // Operation names: "Open", "Stat", "Delete", "CreateDir", "Match".
  void Fail(const std::string& operation, const std::string& path, core::Status status) {
    failures_[{operation, path}] = std::move(status);
  }
  // A CreateDir of a missing parent answers NOT_FOUND with the CreateDirRecursed marker.
  void set_recursed_marker(bool on) { recursed_marker_ = on; }
  void set_lie(Lie lie) { lie_ = lie; }
  // "Operation path" for each call, in order.
  const std::vector<std::string>& calls() const { return calls_; }

  core::Status Open(std::string_view path, std::string_view mode, File** f,
                    const file::Options& options) override;
  File* Create(const char* path, const char* mode) override;
  core::Status Rename(std::string_view from, std::string_view to,
                      const file::Options& options) override;
  core::Status CreateDir(std::string_view path, const file::Options& options) override;
  bool Match(const char* pattern, std::vector<std::string>* matches,
             file::MatchType type) override;
  using FileFactory::Match;
  using FileFactory::Stat;
  core::Status Stat(std::string_view path, tech::file::StatProto* stat,
                    const file::Options& options) override;
  core::Status Delete(std::string_view path, const file::Options& options) override;
  core::Status SetStat(std::string_view path, tech::file::StatMask mask,
                       const tech::file::StatProto& values, const file::Options& options) override;

 private:
  core::Status Injected(const std::string& operation, std::string_view path);
  std::string Parent(const std::string& path) const;

  std::string root_;
  std::map<std::string, Node> nodes_;
  std::map<std::pair<std::string, std::string>, core::Status> failures_;
  bool recursed_marker_ = false;
  Lie lie_ = Lie::kNone;
  std::vector<std::string> calls_;
  std::unique_ptr<File> lied_file_;
};

// Test binaries do not run InitVornel: lets files and factory look-ups through its guard.
void AllowFileCallsBeforeInit();

// AllowFileCallsBeforeInit, then the module initialiser "localfile" (once), so that local paths
// work.
void InitLocalFiles();

// The tree registered as the in-memory factory ("mem-file", paths under "/memfile/"), registered
// on first use and cleared on every call.
TreeFactory& FreshTree();

}  // namespace file_testing

#endif  // FILE_BASE_TEST_TREE_FACTORY_H_
