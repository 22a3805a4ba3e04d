// MutableStrFile: a File whose bytes live in memory, either in a std::string that grows with each
// write past its end, or in a fixed character buffer. MutableStringFile makes one over a caller's
// string, so that a writer (a record writer, for instance) can write into that string.
//
// Invariants: exactly one backing is set (string_ for the string backing, buffer_ for the buffer
// backing). The position may lie beyond Size() when the string was shortened from outside or by
// Truncate; every sequential operation first lowers it to Size(). Writes never leave a gap: a
// positioned write may start at Size() but not beyond.
//
// No lock: a file, and the string under it, are used by one thread at a time.
#ifndef FILE_MEMFILE_MUTABLE_STR_FILE_H_
#define FILE_MEMFILE_MUTABLE_STR_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status/status.h"
#include "file/base/file.h"
#include "file/base/stat_messages.h"

// Whether a file releases the memory it is made over when it is destroyed.
enum Ownership : int { DO_NOT_TAKE_OWNERSHIP = 0, TAKE_OWNERSHIP = 1 };

namespace file {
namespace memfile {

// The stat record of an in-memory file of `length` bytes: version "0", a plain file, no
// attributes, empty owner, group and encoding, mode 0666, write quantum 0, mtime 0.
tech::file::StatProto DefaultStatProto(int64_t length);

}  // namespace memfile
}  // namespace file

class MutableStrFile : public File {
 public:
  // The string backing; the position starts at the string's end.
  MutableStrFile(std::string_view name, std::string* str, Ownership ownership);
  // The buffer backing: `size` bytes at `buffer`, a size that never changes. With
  // `mmap_allowed`, TryMMap hands out the bytes.
  MutableStrFile(std::string_view name, char* buffer, int64_t size, Ownership ownership,
                 bool mmap_allowed);
  ~MutableStrFile() override;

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
  // Only shortens; the buffer backing refuses.
  core::Status Truncate(int64_t length, const file::Options& options) override;
  int64_t Size() override;
  int64_t Read(void* buffer, size_t length) override;
  int64_t Write(const void* data, size_t length) override;
  int64_t PRead(int64_t offset, void* buffer, int64_t length) override;
  int64_t PWrite(int64_t offset, const void* data, int64_t length) override;
  bool Truncate(int64_t length) override;
  core::Status Stat(FileStat* stat, const file::Options& options) override;
  // A block over the bytes that releases nothing; valid while they are neither freed nor moved.
  strings::MemBlock* TryMMap(int64_t position, int64_t size) override;
  bool IsLocalFile() override { return true; }
  bool Open() override { return true; }

 private:
  char* data() { return string_ != nullptr ? string_->data() : buffer_; }
  // Lowers the position to Size().
  void ClampPosition();

  std::string* const string_;
  char* const buffer_;
  const int64_t buffer_size_;
  const Ownership ownership_;
  const bool mmap_allowed_;
  int64_t position_ = 0;
};

// A new file named `name` over *str, positioned at its end. With TAKE_OWNERSHIP the file deletes
// the string when it is destroyed.
File* MutableStringFile(std::string_view name, std::string* str, Ownership ownership);

#endif  // FILE_MEMFILE_MUTABLE_STR_FILE_H_
