// The local disk behind the file layer: LocalFile (one C-library stream), LocalProcFile (files
// under /proc/, whose sizes the kernel does not report), LocalFileFactory (registered as
// "local-file" by the module initialiser "localfile"), and the shared error mapping.
//
// Every descriptor is close-on-exec. A LocalFile is used by one thread at a time; its error state
// is guarded by its own lock. The factory has no mutable state.
#ifndef FILE_LOCALFILE_LOCAL_FILE_H_
#define FILE_LOCALFILE_LOCAL_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "core/flags/flag.h"
#include "core/status/status.h"
#include "core/status/statusor.h"
#include "core/synchronization/mutex.h"
#include "file/base/directory_entry.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/file_open_options.h"
#include "file/base/stat_messages.h"

VORNEL_DECLARE_string(osync_files_re);
VORNEL_DECLARE_bool(allow_localfile_snapshot);
CORE_DECLARE_FLAG(uint64_t, localfile_max_read_buffer_size);
CORE_DECLARE_FLAG(bool, localfile_forward_binary_mode_flag);

namespace file {

// The entries of `path` ("." for the empty path) without "." and "..", in the system's order.
core::StatusOr<std::deque<DirectoryEntry>> GetDirectory(std::string_view path);

namespace localfile {

// The status of a failed local call: NOT_FOUND for ENAMETOOLONG, INTERNAL for EBADF, else the
// canonical code of the error; the message is `message`, ": " and the system's text.
core::Status ErrorToStatus(int error_number, std::string_view message);

class LocalFile : public File {
 public:
  // The factory's Open: permissions, access pattern, cache policy and the open flags from the
  // options' open_file message.
  LocalFile(std::string_view name, std::string_view mode, const Options& options);
  // The factory's Create family: the caller's permissions and open options.
  LocalFile(std::string_view mode, std::string_view name, uint32_t permissions,
            const FileOpenOptions& options);
  // Does not close the stream of an open file; Close does.
  ~LocalFile() override;

  core::Status Close(const Options& options) override;
  // Reads append to `out`; end of file is OUT_OF_RANGE with the bytes read so far appended.
  core::Status Read(core::Cord* out, int64_t length, const Options& options) override;
  core::Status Write(const core::Cord& data, int64_t* bytes_written,
                     const Options& options) override;
  core::Status Flush(const Options& options) override;
  core::Status Seek(int64_t position, const Options& options) override;
  core::Status Tell(int64_t* position, const Options& options) override;
  bool eof() override;
  core::Status PRead(int64_t offset, core::Cord* out, int64_t length,
                     const Options& options) override;
  // A negative offset writes at the stream's position.
  core::Status PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                      const Options& options) override;
  // When the stat options' extended_attributes_types name kCopyableExtendedAttributesUrl, the
  // file's user.* extended attributes are added as one extended_attributes entry (none where the
  // file system keeps no extended attributes).
  core::Status Stat(tech::file::StatProto* stat, const Options& options) override;
  core::Status Truncate(int64_t length, const Options& options) override;
  int64_t Size() override;
  int64_t Read(void* buffer, size_t length) override;
  int64_t Write(const void* data, size_t length) override;
  int64_t PRead(int64_t offset, void* buffer, int64_t length) override;
  int64_t PWrite(int64_t offset, const void* data, int64_t length) override;
  bool Truncate(int64_t length) override;
  core::Status Stat(FileStat* stat, const Options& options) override;
  // Null for a range that is not wholly inside the file (a mapping past the end would fault).
  strings::MemBlock* TryMMap(int64_t offset, int64_t size) override;
  std::string GetCurrentErrorMessage() override;
  int GetCurrentErrorCode() override;
  void ClearError() override;
  bool Resize(int64_t length, Operation* op) override;
  bool Open() override;
  bool OpenWithOp(Operation* op) override;
  // Unlinks the name; the file stays open.
  bool DeleteWithOp(Operation* op) override;
  using File::Read;
  using File::Stat;

  // Opens the stream; the factory's Open calls it without operation and without logging.
  core::Status InternalOpen(Operation* op, bool log);
  // Sets on the open file the user.* attributes of every CopyableExtendedAttributes entry of
  // `stat.extended_attributes` (other entries and names are left alone); the first failure ends
  // the work with its error.
  core::Status SetExtendedAttributes(const tech::file::StatProto& stat);

 protected:
  int fd() const { return fileno(internal_file_); }
  void SetCurrentError(int error_number, std::string_view context);

  FILE* internal_file_ = nullptr;

 private:
  // Reads `length` bytes at `position` (-1: the stream's position) into `out` in chunks of at
  // most the buffer limit; a chunk at least half full joins the Cord without a copy.
  core::Status SharedRead(int64_t position, core::Cord* out, int64_t length,
                          const Options& options);
  // Writes at `position` (negative: through the stream).
  core::Status SharedWrite(int64_t position, const core::Cord& data, int64_t* bytes_written,
                           const Options& options);
  core::Status SharedWrite(int64_t position, const void* buffer, size_t length,
                           int64_t* bytes_written, const Options& options);
  void InitAccessPattern();
  void MarkDontNeed(int64_t start, int64_t end);
  // Whether the stream may have buffered writes.
  bool writable() const;

  // Gives a writable stream a buffer of kStreamBufferBytes, so that a Cord of many small chunks
  // reaches the kernel in few calls.
  void SetStreamBuffer();

  const std::string mode_;
  // The buffer of a writable stream; outlives the stream.
  std::unique_ptr<char[]> stream_buffer_;
  int32_t permissions_ = 0x7fffffff;
  bool special_file_ = false;
  bool sys_file_ = false;
  bool osync_ = false;
  FileOpenOptions options_;
  core::Mutex error_mu_;
  core::Status current_error_;  // guarded by error_mu_
};

// Files under /proc/: positioned reads go through the stream under a lock, as the kernel reports
// no sizes and some files cannot be read with pread.
class LocalProcFile : public LocalFile {
 public:
  using LocalFile::LocalFile;
  core::Status PRead(int64_t offset, core::Cord* out, int64_t length,
                     const Options& options) override;
  int64_t PRead(int64_t offset, void* buffer, int64_t length) override;

 private:
  core::Mutex pread_mu_;
};

class LocalFileFactory : public FileFactoryBase {
 public:
  core::Status Open(std::string_view path, std::string_view mode, File** f,
                    const Options& options) override;
  File* Create(const char* path, const char* mode) override;
  File* CreateFullySpecified(const char* path, const char* mode, Attr_t attributes,
                             unsigned permissions, const char* group) override;
  File* CreateWithOptions(const char* path, const char* mode,
                          const FileOpenOptions& options) override;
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
  using FileFactory::Match;
  bool StatWithOp(const char* path, FileStat* stat, Operation* op) override;
  core::Status Stat(std::string_view path, tech::file::StatProto* stat,
                    const Options& options) override;
  core::Status Stat(std::string_view path, FileStat* stat, const Options& options) override;
  core::Status FSStat(std::string_view path, tech::file::FSStat* stat,
                      const Options& options) override;
  bool DeleteDirWithOp(const std::string& path, Operation* op) override;
  core::Status Delete(std::string_view path, const Options& options) override;
  // Copies, and only with --allow_localfile_snapshot.
  bool Snapshot(const char* source, const char* destination, unsigned dir_mask,
                unsigned file_mask) override;
  bool SnapshotWithOp(const char* source, const char* destination, unsigned dir_mask,
                      unsigned file_mask, Operation* op) override;
  core::Status Snapshot(std::string_view source, std::string_view destination,
                        const Options& options) override;
  // Owner, group, mode, sticky bit and modification time.
  core::Status SetStat(std::string_view path, tech::file::StatMask mask,
                       const tech::file::StatProto& values, const Options& options) override;
  void DeleteRecursivelyWithOp(const std::string& path, int* undeleted_dirs, int* undeleted_files,
                               Operation* op) override;
  bool ExistsWithOp(const char* path, Operation* op) override;
  bool Statfs(const char* path, int64_t* total, int64_t* used, int64_t* available) override;
  bool SetOwner(const char* path, const char* owner) override;
  bool SetAttributesWithOp(const char* path, Attr_t attributes, Operation* op) override;
  bool SetMode(const char* path, unsigned mode) override;
  bool SetMtime(const char* path, int64_t mtime) override;
  bool SetGroup(const char* path, const char* group) override;
  bool SetStatWithOp(const std::string& path, const SetStatOptions& values,
                     Operation* op) override;
  bool IsDirectoryNoFollow(const std::string& path) override;

 private:
  // The snapshot's status; `op_reporting` makes the walk log its failures as SnapshotWithOp does.
  core::Status DoSnapshot(std::string_view source, std::string_view destination,
                          bool op_reporting);
};

// A new local factory (compiling --osync_files_re on first use), owned by the caller.
LocalFileFactory* NewFactory();

// chown with -1 for the one not given; either name may be null.
core::Status SetOwnerAndGroup(std::string_view path, const char* owner, const char* group);
core::Status SetMode(std::string_view path, uint32_t mode);
bool SetMtimeNanosWithOpInt(std::string_view path, int64_t seconds, int nanoseconds,
                            Operation* op);

// Fills *stat (when given) from a stat(2) result.
core::Status PopulateStat(int rc, int error_number, std::string_view path, const struct stat& st,
                          FileStat* stat, const Options& options);

}  // namespace localfile
}  // namespace file

#endif  // FILE_LOCALFILE_LOCAL_FILE_H_
