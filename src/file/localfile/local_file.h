// The local disk behind the file layer: LocalFile (one C-library stream), LocalProcFile (files
// under /proc/, whose sizes the kernel does not report), LocalFileFactory (registered as
// "local-file" by the module initialiser "localfile"), and the shared error mapping.
//
// Every descriptor is close-on-exec. A LocalFile is used by one thread at a time; its error state
// is guarded by its own lock. The factory has no mutable state.
#ifndef FILE_LOCALFILE_LOCAL_FILE_H_
#define FILE_LOCALFILE_LOCAL_FILE_H_

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "core/status/status.h"
#include "core/status/statusor.h"
#include "core/synchronization/mutex.h"
#include "file/base/directory_entry.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/stat_messages.h"

namespace file {

// The entries of `path` ("." for the empty path) without "." and "..", in the system's order.
core::StatusOr<std::deque<DirectoryEntry>> GetDirectory(std::string_view path);

namespace localfile {

// The status of a failed local call: NOT_FOUND for ENAMETOOLONG, INTERNAL for EBADF, else the
// canonical code of the error; the message is `message`, ": " and the system's text.
core::Status ErrorToStatus(int error_number, std::string_view message);

class LocalFile : public File {
 public:
  LocalFile(std::string_view name, std::string_view mode, const Options& options);
  ~LocalFile() override;

  core::Status Close(const Options& options) override;
  core::Status Read(core::Cord* out, int64_t length, const Options& options) override;
  core::Status Write(const core::Cord& data, int64_t* bytes_written,
                     const Options& options) override;
  core::Status Flush(const Options& options) override;
  core::Status Seek(int64_t position, const Options& options) override;
  core::Status Tell(int64_t* position, const Options& options) override;
  bool eof() override;
  core::Status PRead(int64_t offset, core::Cord* out, int64_t length,
                     const Options& options) override;
  core::Status PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                      const Options& options) override;
  core::Status Stat(tech::file::StatProto* stat, const Options& options) override;
  core::Status Truncate(int64_t length, const Options& options) override;
  int64_t Size() override;
  core::Status Stat(FileStat* stat, const Options& options) override;
  std::string GetCurrentErrorMessage() override;
  int GetCurrentErrorCode() override;
  bool Open() override;
  using File::PRead;
  using File::PWrite;
  using File::Read;
  using File::Truncate;
  using File::Write;

  // Opens the stream; the factory's Open calls it without logging.
  core::Status InternalOpen(bool log);

 protected:
  int fd() const { return fileno(internal_file_); }
  void SetCurrentError(int error_number, std::string_view context);

  FILE* internal_file_ = nullptr;

 private:
  const std::string mode_;
  int permissions_ = 0x7fffffff;
  bool fail_if_exists_ = false;
  bool special_file_ = false;
  core::Mutex error_mu_;
  core::Status current_error_;  // guarded by error_mu_
};

// Files under /proc/: positioned reads go through the stream, as the kernel reports no sizes.
class LocalProcFile : public LocalFile {
 public:
  using LocalFile::LocalFile;
  core::Status PRead(int64_t offset, core::Cord* out, int64_t length,
                     const Options& options) override;
  using LocalFile::PRead;

 private:
  core::Mutex pread_mu_;
};

class LocalFileFactory : public FileFactory {
 public:
  core::Status Open(std::string_view path, std::string_view mode, File** f,
                    const Options& options) override;
  File* Create(const char* path, const char* mode) override;
  core::Status Rename(std::string_view from, std::string_view to,
                      const Options& options) override;
  core::Status CreateDir(std::string_view path, const Options& options) override;
  // Glob matching (local_glob.cc): the C library's glob into a sorted vector; a breadth-first
  // match in readdir order that reports each path with its FileStat; the generic matcher over
  // the local stat and GetDirectory.
  bool Match(const char* pattern, std::vector<std::string>* matches, MatchType type) override;
  bool MatchWithOp(const char* pattern, std::vector<std::string>* matches, MatchType type,
                   Operation* op) override;
  core::Status Match(std::string_view pattern, MatchCallback callback,
                     const Options& options) override;
  core::Status Match(std::string_view pattern, StatusOrMatchCallback callback,
                     const Options& options) override;
  using FileFactory::Stat;
  core::Status Stat(std::string_view path, tech::file::StatProto* stat,
                    const Options& options) override;
  core::Status Stat(std::string_view path, FileStat* stat, const Options& options) override;
  bool DeleteDirWithOp(const std::string& path, Operation* op) override;
  core::Status Delete(std::string_view path, const Options& options) override;
  core::Status SetStat(std::string_view path, tech::file::StatMask mask,
                       const tech::file::StatProto& values, const Options& options) override;
  bool ExistsWithOp(const char* path, Operation* op) override;
  bool IsDirectoryNoFollow(const std::string& path) override;
};

// Fills *stat (when given) from a stat(2) result.
core::Status PopulateStat(int rc, int error_number, std::string_view path, const struct stat& st,
                          FileStat* stat, const Options& options);

}  // namespace localfile
}  // namespace file

#endif  // FILE_LOCALFILE_LOCAL_FILE_H_
