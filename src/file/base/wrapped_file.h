// WrappedFile forwards every operation of File to an inner file; it is the base of files that add
// behaviour around another. StatusFile keeps the latest failure of the inner file as a status in
// both the file error space and the canonical space, so that callers of the boolean and byte
// forms still get a status. Neither locks: use a wrapper like the file it wraps.
#ifndef FILE_BASE_WRAPPED_FILE_H_
#define FILE_BASE_WRAPPED_FILE_H_

#include <cstdint>
#include <string>

#include "core/status/status.h"
#include "file/base/file.h"

class WrappedFile : public File {
 public:
  // Named after `inner`; when `owned`, destroying the wrapper closes `inner`.
  WrappedFile(File* inner, bool owned);
  ~WrappedFile() override;

  // Deletes the wrapper; closes the inner file when owned (its status), else OK.
  core::Status Close(const file::Options& options) override;
  core::Status Read(core::Cord* out, int64_t length, const file::Options& options) override;
  core::Status Write(const core::Cord& data, int64_t* bytes_written,
                     const file::Options& options) override;
  core::Status Flush(const file::Options& options) override;
  core::Status Seek(int64_t position, const file::Options& options) override;
  core::Status Tell(int64_t* position, const file::Options& options) override;
  bool eof() override;
  core::Status PRead(int64_t offset, core::Cord* out, int64_t length,
                     const file::Options& options) override;
  core::Status PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                      const file::Options& options) override;
  core::Status Stat(tech::file::StatProto* stat, const file::Options& options) override;
  core::Status Truncate(int64_t length, const file::Options& options) override;
  bool SupportsAsyncWrite() const override;
  bool SupportsAsyncOpen() const override;
  bool SupportsAsyncRead() const override;
  bool SupportsAsyncStat() const override;
  bool PWriteAsync(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                   AsyncIO* done) override;
  bool PWriteAsyncWithOp(int64_t offset, IOBuffer* data, int64_t* bytes_written, AsyncIO* done,
                         file::Operation* op) override;
  bool SyncAsync(AsyncIO* done) override;
  int64_t Size() override;
  int64_t Read(void* buffer, size_t length) override;
  int64_t ReadWithOp(void* buffer, size_t length, file::Operation* op) override;
  int64_t Write(const void* data, size_t length) override;
  int64_t WriteWithOp(const void* data, size_t length, file::Operation* op) override;
  int64_t PReadWithOp(int64_t offset, void* buffer, int64_t length, file::Operation* op) override;
  int64_t PRead(int64_t offset, void* buffer, int64_t length) override;
  int64_t PWrite(int64_t offset, const void* data, int64_t length) override;
  int64_t PWriteWithOp(int64_t offset, const void* data, int64_t length,
                       file::Operation* op) override;
  bool Truncate(int64_t length) override;
  bool TruncateWithOp(int64_t length, file::Operation* op) override;
  bool PReadAsync(int64_t offset, int64_t length, IOBuffer* out, int64_t* bytes_read,
                  AsyncIO* done) override;
  bool PReadAsyncWithOp(int64_t offset, int64_t length, IOBuffer* out, int64_t* bytes_read,
                        AsyncIO* done, file::Operation* op) override;
  bool OpenAsync(AsyncIO* done) override;
  core::Status Stat(FileStat* stat, const file::Options& options) override;
  bool StatWithOp(FileStat* stat, file::Operation* op) override;
  int64_t SizeHint() override;
  strings::MemBlock* GetMemBlock(int64_t position, int64_t size, int64_t mlock_bytes) override;
  strings::MemBlock* TryMMap(int64_t position, int64_t size) override;
  std::string GetCurrentErrorMessage() override;
  int GetCurrentErrorCode() override;
  void ClearError() override;
  bool IsLocalFile() override;
  bool Resize(int64_t length, file::Operation* op) override;
  bool Open() override;
  bool OpenWithOp(file::Operation* op) override;
  bool DeleteWithOp(file::Operation* op) override;

 protected:
  File* inner() const { return inner_; }
  // Takes the inner file away and deletes the wrapper; the caller decides about the inner file.
  File* Release();

 private:
  File* inner_;
  bool owned_;
};

class StatusFile : public WrappedFile {
 public:
  // `inner_ownership` 1: Close closes the inner file too; any other value leaves it open.
  StatusFile(File* inner, int inner_ownership);

  core::Status Close(const file::Options& options) override;
  core::Status Read(core::Cord* out, int64_t length, const file::Options& options) override;
  core::Status Write(const core::Cord& data, int64_t* bytes_written,
                     const file::Options& options) override;
  core::Status Flush(const file::Options& options) override;
  core::Status Seek(int64_t position, const file::Options& options) override;
  core::Status Tell(int64_t* position, const file::Options& options) override;
  core::Status PRead(int64_t offset, core::Cord* out, int64_t length,
                     const file::Options& options) override;
  core::Status PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                      const file::Options& options) override;
  core::Status Stat(tech::file::StatProto* stat, const file::Options& options) override;
  core::Status Truncate(int64_t length, const file::Options& options) override;
  core::Status Stat(FileStat* stat, const file::Options& options) override;
  bool PWriteAsync(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                   AsyncIO* done) override;
  bool SyncAsync(AsyncIO* done) override;
  int64_t Read(void* buffer, size_t length) override;
  int64_t Write(const void* data, size_t length) override;
  int64_t PRead(int64_t offset, void* buffer, int64_t length) override;
  int64_t PWrite(int64_t offset, const void* data, int64_t length) override;
  bool Truncate(int64_t length) override;
  bool PReadAsync(int64_t offset, int64_t length, IOBuffer* out, int64_t* bytes_read,
                  AsyncIO* done) override;
  bool OpenAsync(AsyncIO* done) override;
  bool Open() override;
  bool PWriteAsyncWithOp(int64_t offset, IOBuffer* data, int64_t* bytes_written, AsyncIO* done,
                         file::Operation* op) override;
  int64_t ReadWithOp(void* buffer, size_t length, file::Operation* op) override;
  int64_t WriteWithOp(const void* data, size_t length, file::Operation* op) override;
  int64_t PReadWithOp(int64_t offset, void* buffer, int64_t length, file::Operation* op) override;
  int64_t PWriteWithOp(int64_t offset, const void* data, int64_t length,
                       file::Operation* op) override;
  bool TruncateWithOp(int64_t length, file::Operation* op) override;
  bool PReadAsyncWithOp(int64_t offset, int64_t length, IOBuffer* out, int64_t* bytes_read,
                        AsyncIO* done, file::Operation* op) override;
  bool StatWithOp(FileStat* stat, file::Operation* op) override;
  bool Resize(int64_t length, file::Operation* op) override;
  bool OpenWithOp(file::Operation* op) override;
  bool DeleteWithOp(file::Operation* op) override;

  // The latest failure, from the file status; they do not ask the inner file.
  std::string GetCurrentErrorMessage() override;
  int GetCurrentErrorCode() override;
  void ClearError() override;

  const core::Status& canonical_status() const { return canonical_status_; }

 private:
  // The inner file's error code and message as the latest failure.
  void SaveStatus();
  // The operation's failure, or UNKNOWN with an empty message when it holds none.
  void SetStatusFromOp(const file::Operation* op);
  void set_file_status(const core::Status& status);
  void set_canonical_status(const core::Status& status);

  core::Status Record(core::Status status);
  template <typename T>
  T RecordPlain(T result);
  template <typename T>
  T RecordOp(T result, const file::Operation* op);

  core::Status file_status_;
  core::Status canonical_status_;
  const int inner_ownership_;
};

#endif  // FILE_BASE_WRAPPED_FILE_H_
