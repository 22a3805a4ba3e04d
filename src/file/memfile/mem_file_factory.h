// The in-memory file system: the factory that serves every path under "/memfile" (registered as
// "mem-file" by the module initialiser "mem"). It opens files over registered contents for
// reading, stats and matches them, and keeps stat records set on them; it refuses every change
// to the tree itself (ReadOnlyFileFactory).
//
// Contents enter the table only through RegisterContents, under their canonical path
// (MemfileCleanPath). A content's reference count is 1 for its registration plus 1 for every file
// opened on it that still exists; the content is deleted when the count falls to 0, so its bytes
// outlive both its registration and every open file.
//
// Thread safety: every operation holds the factory's mutex, except while the callback of the
// callback Match runs. Files opened on contents are used like any file, by one thread at a time.
#ifndef FILE_MEMFILE_MEM_FILE_FACTORY_H_
#define FILE_MEMFILE_MEM_FILE_FACTORY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/status.h"
#include "core/synchronization/mutex.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/stat_messages.h"

// A factory whose tree cannot be changed: Rename, CreateDir, Delete and the bulk forms refuse
// with UNIMPLEMENTED.
class ReadOnlyFileFactory : public FileFactory {
 public:
  core::Status Rename(std::string_view from, std::string_view to,
                      const file::Options& options) override;
  core::Status CreateDir(std::string_view path, const file::Options& options) override;
  core::Status Delete(std::string_view path, const file::Options& options) override;
  // *results receives the refusal once per path.
  core::Status BulkDelete(const std::vector<std::string_view>& paths,
                          std::vector<core::Status>* results,
                          const file::Options& options) override;
  core::Status BulkRename(const std::vector<std::string_view>& from,
                          const std::vector<std::string_view>& to,
                          std::vector<core::Status>* results,
                          const file::Options& options) override;
};

class MemFileFactory : public ReadOnlyFileFactory {
 public:
  // One registered content. NewFile and the count are used with the factory's mutex held.
  class FileContents {
   public:
    virtual ~FileContents() = default;
    // A new file over the bytes, owned by the caller.
    virtual File* NewFile() = 0;
    virtual int64_t size() const = 0;

    int refcount = 0;  // see the header comment; guarded by the factory's mutex
  };

  MemFileFactory() = default;
  ~MemFileFactory() override = default;

  // Registers `contents` (taking the registration's reference) under MemfileCleanPath(path);
  // ALREADY_EXISTS, with nothing taken, when the path is registered.
  core::Status RegisterContents(std::string_view path, FileContents* contents);
  // Drops the registration under MemfileCleanPath(path); NOT_FOUND when there is none.
  core::Status UnregisterContents(std::string_view path);
  // Gives back the reference of a file opened on `contents`.
  void ReleaseContents(FileContents* contents);

  // Opens read-only ("r", "rb" or "rt") a file positioned at 0.
  core::Status Open(std::string_view path, std::string_view mode, File** f,
                    const file::Options& options) override;
  // Open with mode "r" only; null for every failure.
  File* Create(const char* path, const char* mode) override;
  // Registered paths that fnmatch accepts, in byte order (bit MATCH_DOT lets dot files through).
  bool Match(const char* pattern, std::vector<std::string>* matches,
             file::MatchType type) override;
  // As above, one callback per path, made without the mutex; the walk goes on after the path
  // reported, so the callback may call back into the factory.
  core::Status Match(std::string_view pattern, MatchCallback callback,
                     const file::Options& options) override;
  using FileFactory::Stat;
  core::Status Stat(std::string_view path, tech::file::StatProto* stat,
                    const file::Options& options) override;
  core::Status SetStat(std::string_view path, tech::file::StatMask mask,
                       const tech::file::StatProto& values, const file::Options& options) override;
  // Every content counts as used; nothing is available. The path is not looked at.
  core::Status FSStat(std::string_view path, tech::file::FSStat* out,
                      const file::Options& options) override;
  // The same in KiB, rounded up.
  bool Statfs(const char* path, int64_t* total, int64_t* used, int64_t* available) override;
  bool SetMtime(const char* path, int64_t seconds) override;
  bool SetStatWithOp(const std::string& path, const file::SetStatOptions& values,
                     file::Operation* op) override;

 private:
  // The stored record of `path`, made from the default one of a registered content when there is
  // none yet; null for an unknown path.
  tech::file::StatProto* GetMutableStatProto(std::string_view path);
  int64_t TotalSizeLocked();

  core::Mutex mu_;
  std::map<std::string, FileContents*, std::less<>> files_;
  std::map<std::string, tech::file::StatProto, std::less<>> stats_;
};

// The factory registered by RegisterNewMemFileFactory; null before.
extern MemFileFactory* mem_file_factory;

// Creates the factory and registers it as "mem-file"; fatal when called twice.
void RegisterNewMemFileFactory();

namespace file {
namespace memfile {

// A path beginning with "/memfile": "/memfile" joined with the clean form of the rest. Any other
// path is logged as an error and returned unchanged.
std::string MemfileCleanPath(std::string_view path);

// A content holding its own bytes; its files read them in place (TryMMap allowed) and give their
// reference back when they are destroyed.
class StringContents : public MemFileFactory::FileContents {
 public:
  StringContents(MemFileFactory* factory, std::string data)
      : factory_(factory), data_(std::move(data)) {}
  File* NewFile() override;
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  MemFileFactory* const factory_;
  std::string data_;
};

}  // namespace memfile
}  // namespace file

#endif  // FILE_MEMFILE_MEM_FILE_FACTORY_H_
