/*
 * Serves reads and writes straight from memory, copying between the caller and data() within
 * bounds taken from Size(). Sequential Read and Write lower the position to the current end, call
 * PRead or PWrite there, and advance by the bytes moved. The backings differ when a write passes
 * the end: the string is resized, while a buffer write is cut short. Close deletes the object, so
 * it must be the last call and needs a file made with new.
 */
#include "file/memfile/mutable_str_file.h"

#include <algorithm>
#include <cstring>

#include "file/base/operation_bridge.h"

namespace file {
namespace memfile {

tech::file::StatProto DefaultStatProto(int64_t length) {
  constexpr uint32_t kDefaultMode = 0666;
  tech::file::StatProto stat;
  stat.set_version("0");
  stat.set_length(length);
  stat.set_file_type(tech::file::FILE);
  stat.set_immutable(false);
  stat.set_protected_(false);
  stat.set_sticky(false);
  stat.set_owner("");
  stat.set_group("");
  stat.set_encoding("");
  stat.set_mode(kDefaultMode);
  stat.set_write_quantum(0);
  // Setting a zero still marks the field as present, so has_mtime_nsecs() is true afterwards.
  stat.set_mtime_nsecs(0);
  return stat;
}

}  // namespace memfile
}  // namespace file

// str is read here for its size, so it must not be null. Starting at the end makes the first Write
// append: over "abc" the position is 3.
MutableStrFile::MutableStrFile(std::string_view name, std::string* str, Ownership ownership)
    : File(name),
      string_(str),
      buffer_(nullptr),
      buffer_size_(0),
      ownership_(ownership),
      mmap_allowed_(false),
      position_(static_cast<int64_t>(str->size())) {}

// The position keeps its initial 0 here, so the first sequential write overwrites the buffer from
// its start instead of appending.
MutableStrFile::MutableStrFile(std::string_view name, char* buffer, int64_t size,
                               Ownership ownership, bool mmap_allowed)
    : File(name),
      string_(nullptr),
      buffer_(buffer),
      buffer_size_(size),
      ownership_(ownership),
      mmap_allowed_(mmap_allowed) {}

MutableStrFile::~MutableStrFile() {
  if (ownership_ != TAKE_OWNERSHIP) return;
  // One of the two pointers is null and deleting null does nothing, so the backing need not be
  // tested. An owned string must come from new and an owned buffer from new[].
  delete string_;
  delete[] buffer_;
}

core::Status MutableStrFile::Close(const file::Options&) {
  delete this;
  return core::Status();
}

int64_t MutableStrFile::Size() {
  return string_ != nullptr ? static_cast<int64_t>(string_->size()) : buffer_size_;
}

void MutableStrFile::ClampPosition() { position_ = std::min(position_, Size()); }

core::Status MutableStrFile::Flush(const file::Options&) { return core::Status(); }

core::Status MutableStrFile::Seek(int64_t position, const file::Options&) {
  if (position < 0) return core::InvalidArgumentError("Seek position must be non-negative");
  // Size() itself is a valid target, since that is where an append goes: with 5 bytes, 5 is
  // accepted and 6 refused. A refused seek leaves the position as it was.
  if (position > Size()) return core::OutOfRangeError("Attempt to seek past eof");
  position_ = position;
  return core::Status();
}

core::Status MutableStrFile::Tell(int64_t* position, const file::Options&) {
  ClampPosition();
  *position = position_;
  return core::Status();
}

// Leaves the position unclamped; >= also covers one stranded beyond a shortened string.
bool MutableStrFile::eof() { return position_ >= Size(); }

core::Status MutableStrFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                                   const file::Options& options) {
  int64_t count = 0;
  core::Status status = ValidatePReadBounds(offset, length, Size(), &count, options);
  // Tests the count and not the status, so bytes that were found are appended even when an error
  // is returned with them.
  if (count > 0) {
    out->Append(std::string_view(data() + offset, static_cast<size_t>(count)));
  }
  return status;
}

core::Status MutableStrFile::PWrite(int64_t offset, const core::Cord& data,
                                    int64_t* bytes_written, const file::Options& options) {
  core::Status status = ValidatePWriteBounds(offset, Size(), data, bytes_written, options);
  // Returns before any resize, so a write refused here leaves the backing unchanged.
  if (!status.ok()) return status;
  const int64_t length = static_cast<int64_t>(data.size());
  int64_t count = length;
  if (string_ != nullptr) {
    if (offset + length > Size()) string_->resize(static_cast<size_t>(offset + length));
  } else {
    // Six bytes at offset 0 of a 4-byte buffer give a count of 4.
    count = std::min(Size() - offset, length);
  }
  // Taken only after the resize, which may move the string's bytes and leave an earlier pointer
  // dangling.
  char* out = this->data() + offset;
  int64_t left = count;
  for (std::string_view chunk : data.Chunks()) {
    // The cord may hold its bytes in several chunks, and left caps the last copy: for a count of
    // 4, chunks of 3 and 3 copy 3 bytes and then 1.
    const size_t n = std::min<size_t>(chunk.size(), static_cast<size_t>(left));
    std::memcpy(out, chunk.data(), n);
    out += n;
    left -= static_cast<int64_t>(n);
    if (left == 0) break;
  }
  // Stored before the outcome is decided, so a caller that gets the error below still learns how
  // many bytes landed.
  if (bytes_written != nullptr) *bytes_written = count;
  if (count == length) return core::Status();
  if (count > 0 && options.write().allow_partial_writes()) return core::Status();
  return core::OutOfRangeError("File size exceeded");
}

core::Status MutableStrFile::Read(core::Cord* out, int64_t length, const file::Options& options) {
  ClampPosition();
  // The cord may already hold data, so the bytes read are measured by its growth. This also counts
  // bytes that arrive together with an error.
  const size_t before = out->size();
  core::Status status = PRead(position_, out, length, options);
  position_ += static_cast<int64_t>(out->size() - before);
  return status;
}

core::Status MutableStrFile::Write(const core::Cord& data, int64_t* bytes_written,
                                   const file::Options& options) {
  ClampPosition();
  // A local count lets the position advance even when the caller passes a null bytes_written.
  int64_t written = 0;
  core::Status status = PWrite(position_, data, &written, options);
  if (written > 0) position_ += written;
  if (bytes_written != nullptr) *bytes_written = written;
  return status;
}

int64_t MutableStrFile::PRead(int64_t offset, void* buffer, int64_t length) {
  // An offset equal to Size() passes and reads 0 bytes; -1 is kept for bad arguments.
  if (offset < 0 || length < 0 || offset > Size()) return -1;
  const int64_t count = std::min(Size() - offset, length);
  if (count > 0) std::memcpy(buffer, data() + offset, static_cast<size_t>(count));
  return count;
}

// A short write shows only in the returned count: 3 bytes at offset 2 of a 4-byte buffer return 2.
int64_t MutableStrFile::PWrite(int64_t offset, const void* src, int64_t length) {
  if (offset < 0 || length < 0 || offset > Size()) return -1;
  int64_t count = length;
  if (string_ != nullptr) {
    if (offset + length > Size()) string_->resize(static_cast<size_t>(offset + length));
  } else {
    count = std::min(Size() - offset, length);
  }
  if (count > 0) std::memcpy(data() + offset, src, static_cast<size_t>(count));
  return count;
}

int64_t MutableStrFile::Read(void* buffer, size_t length) {
  ClampPosition();
  const int64_t n = PRead(position_, buffer, static_cast<int64_t>(length));
  if (n > 0) position_ += n;
  return n;
}

int64_t MutableStrFile::Write(const void* data, size_t length) {
  ClampPosition();
  const int64_t n = PWrite(position_, data, static_cast<int64_t>(length));
  if (n > 0) position_ += n;
  return n;
}

core::Status MutableStrFile::Truncate(int64_t length, const file::Options&) {
  if (string_ == nullptr) return core::InternalError("Not supported for char[] implementation");
  // A length equal to Size() passes and changes nothing.
  if (length < 0 || length > Size()) {
    return core::OutOfRangeError("Cannot truncate beyond file contents");
  }
  string_->resize(static_cast<size_t>(length));
  ClampPosition();
  return core::Status();
}

bool MutableStrFile::Truncate(int64_t length) { return Truncate(length, file::Defaults()).ok(); }

core::Status MutableStrFile::Stat(tech::file::StatProto* stat, const file::Options&) {
  *stat = file::memfile::DefaultStatProto(Size());
  return core::Status();
}

core::Status MutableStrFile::Stat(FileStat* stat, const file::Options& options) {
  return file::compatibility::Stat(this, stat, options);
}

strings::MemBlock* MutableStrFile::TryMMap(int64_t position, int64_t size) {
  // The range must fit whole, as no shortened block is returned. The string constructor sets
  // mmap_allowed_ to false, so a string, whose bytes can move as it grows, is never mapped.
  if (position < 0 || size < 0 || !mmap_allowed_ || position + size > Size()) return nullptr;
  return new strings::NoCleanupMemBlock(data() + position, static_cast<size_t>(size));
}

File* MutableStringFile(std::string_view name, std::string* str, Ownership ownership) {
  return new MutableStrFile(name, str, ownership);
}
