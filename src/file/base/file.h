// File: the abstract open file of the file layer. Factories return their files as File objects;
// readers and writers talk to them only through this interface. Implementations supply the
// status-returning core over Cords; the byte-buffer forms and memory-block reads here are built
// on it.
//
// Conventions every implementation keeps: Read and PRead append what they read to `out` and
// report end of file as OUT_OF_RANGE with the bytes read so far delivered; Write and PWrite store
// the count written (-1 when nothing was written) into a non-null `bytes_written`. Close ends the
// object's life whatever its result. The base class keeps no mutable state and takes no lock.
#ifndef FILE_BASE_FILE_H_
#define FILE_BASE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/status.h"
#include "core/strings/cord.h"
#include "file/base/file_stat.h"
#include "file/base/operation.h"
#include "file/base/options.h"
#include "strings/memblock.h"

class AsyncIO;
class IOBuffer;

namespace file {
enum MatchType : int;
class SetStatOptions;
}  // namespace file

class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File();

  const std::string& filename() const { return filename_; }

  virtual core::Status Close(const file::Options& options) = 0;
  virtual core::Status Read(core::Cord* out, int64_t length, const file::Options& options) = 0;
  virtual core::Status Write(const core::Cord& data, int64_t* bytes_written,
                             const file::Options& options) = 0;
  virtual core::Status Flush(const file::Options& options) = 0;
  virtual core::Status Seek(int64_t position, const file::Options& options) = 0;
  virtual core::Status Tell(int64_t* position, const file::Options& options) = 0;
  virtual bool eof() = 0;
  virtual core::Status PRead(int64_t offset, core::Cord* out, int64_t length,
                             const file::Options& options) = 0;
  virtual core::Status PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                              const file::Options& options) = 0;
  // Path-addressed stat of filename() through its factory.
  virtual core::Status Stat(tech::file::StatProto* stat, const file::Options& options);
  virtual core::Status Truncate(int64_t length, const file::Options& options) = 0;

  // Asynchronous operations: no file of this layer supports them (the queries answer false and
  // the operations are fatal). An accepted request finishes through done->Finish.
  virtual bool SupportsAsyncWrite() const { return false; }
  virtual bool SupportsAsyncOpen() const { return false; }
  virtual bool SupportsAsyncRead() const { return false; }
  virtual bool SupportsAsyncStat() const { return false; }
  virtual bool PWriteAsync(int64_t offset, IOBuffer* data, int64_t* bytes_written, AsyncIO* done);
  virtual bool PWriteAsyncWithOp(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                                 AsyncIO* done, file::Operation* op);
  virtual bool SyncAsync(AsyncIO* done);

  // The length from a stat of this file; -1 when the stat failed.
  virtual int64_t Size();

  // Byte forms over the Cord core: the count read or written, -1 on failure; 0 at end of file.
  virtual int64_t Read(void* buffer, size_t length);
  virtual int64_t Write(const void* data, size_t length);
  virtual int64_t PRead(int64_t offset, void* buffer, int64_t length);
  virtual int64_t PWrite(int64_t offset, const void* data, int64_t length);

  // Operation forms of the byte forms: a failed call records UNKNOWN in `op` (required).
  virtual int64_t ReadWithOp(void* buffer, size_t length, file::Operation* op);
  virtual int64_t WriteWithOp(const void* data, size_t length, file::Operation* op);
  virtual int64_t PReadWithOp(int64_t offset, void* buffer, int64_t length, file::Operation* op);
  virtual int64_t PWriteWithOp(int64_t offset, const void* data, int64_t length,
                               file::Operation* op);
  virtual bool Truncate(int64_t length);
  // Clears `op` (required), then truncates, a failure going into `op`.
  virtual bool TruncateWithOp(int64_t length, file::Operation* op);
  virtual bool PReadAsync(int64_t offset, int64_t length, IOBuffer* out, int64_t* bytes_read,
                          AsyncIO* done);
  virtual bool PReadAsyncWithOp(int64_t offset, int64_t length, IOBuffer* out,
                                int64_t* bytes_read, AsyncIO* done, file::Operation* op);
  virtual bool OpenAsync(AsyncIO* done);
  virtual core::Status Stat(FileStat* stat, const file::Options& options);
  virtual bool StatWithOp(FileStat* stat, file::Operation* op);
  virtual int64_t SizeHint() { return Size(); }

  // A newly allocated block holding `size` bytes at `position`, mapped (TryMMap) from 32 KiB up
  // and read otherwise; null when neither gave the whole range. The caller owns it.
  virtual strings::MemBlock* GetMemBlock(int64_t position, int64_t size, int64_t mlock_bytes);
  // A mapping of the range, or null (the default) when the file cannot map it.
  virtual strings::MemBlock* TryMMap(int64_t position, int64_t size);

  // The checks every positioned read shares; *bytes_to_read says how many bytes to read, also
  // when the status is OUT_OF_RANGE for a range cut short by the end of the file.
  static core::Status ValidatePReadBounds(int64_t offset, int64_t length, int64_t size,
                                          int64_t* bytes_to_read, const file::Options& options);
  // The checks every positioned write shares: a write may start at most at the end of the file.
  static core::Status ValidatePWriteBounds(int64_t offset, int64_t size, const core::Cord& data,
                                           int64_t* bytes_written, const file::Options& options);

  // The error state of implementations that keep one; the defaults warn and answer
  // "error messages not implemented" and UNKNOWN_ERROR (10).
  virtual std::string GetCurrentErrorMessage();
  virtual int GetCurrentErrorCode();
  // Fatal in this base.
  virtual void ClearError();
  virtual bool IsLocalFile() { return true; }
  // Fatal in this base.
  virtual bool Resize(int64_t length, file::Operation* op);
  virtual bool Open() = 0;
  // Open with a label in `op`; a null `op` is plain Open.
  virtual bool OpenWithOp(file::Operation* op);
  // Deletes filename() by path.
  virtual bool DeleteWithOp(file::Operation* op);

  // The canonical form of a path on this host (see file::internal::CanonicalizeFileName).
  static std::string CanonicalizeFileName(std::string_view path);
  // Path functions: each resolves the serving factory and calls its operation of the same name
  // on the canonical path; a path no factory serves records its error in `op` and gives false.
  static bool ExistsWithOp(std::string_view path, file::Operation* op);
  static bool DeleteDirWithOp(const char* path, file::Operation* op);
  static bool ExtendedMatchWithOp(std::string_view pattern, std::vector<std::string>* results,
                                  file::MatchType type, file::Operation* op);
  static bool MatchWithOp(std::string_view pattern, std::vector<std::string>* results,
                          file::Operation* op);
  // SetOwner reports nothing when no factory serves the path.
  static bool SetOwner(std::string_view path, const char* owner);
  static bool SetAttributesWithOp(std::string_view path, Attr_t attributes, file::Operation* op);
  static bool SetModeWithOp(std::string_view path, uint32_t mode, file::Operation* op);
  static bool SetMode(std::string_view path, uint32_t mode);
  static bool SetGroupWithOp(std::string_view path, const char* group, file::Operation* op);
  static bool SetGroup(std::string_view path, const char* group);
  static bool SetStatWithOp(std::string_view path, const file::SetStatOptions& values,
                            file::Operation* op);

  // Lists the tree at `path` depth first: non-directories into *files, directories into *dirs
  // after their contents; *errors counts entries that could not be stat'ed or listed, the first
  // failure going into `op`. On the local disk a directory reached again through links is
  // listed once. Every output may be null.
  static void DFListFileAndDir(const std::string& path, file::MatchType type,
                               std::vector<std::string>* files, std::vector<std::string>* dirs,
                               int* errors);
  static void DFListFileAndDirWithOp(const std::string& path, file::MatchType type,
                                     std::vector<std::string>* files,
                                     std::vector<std::string>* dirs, int* errors,
                                     file::Operation* op);

 protected:
  explicit File(std::string_view name);

  // Reads the range with the byte PRead, in chunks of at most 16 MiB.
  strings::MemBlock* StdGetMemBlockFromDisk(int64_t position, int64_t size);

 private:
  const std::string filename_;
};

#endif  // FILE_BASE_FILE_H_
