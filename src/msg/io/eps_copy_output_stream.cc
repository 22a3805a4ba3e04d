#include "msg/io/eps_copy_output_stream.h"

#include <string_view>

#include "core/log/check.h"
#include "core/strings/cord.h"

namespace msg {
namespace io {

EpsCopyOutputStream::EpsCopyOutputStream(ZeroCopyOutputStream* stream, bool deterministic,
                                         uint8_t** pp)
    : end_(buffer_),
      buffer_end_(buffer_),
      stream_(stream),
      is_serialization_deterministic_(deterministic) {
  // An empty patch buffer: the first EnsureSpace asks the stream for a chunk.
  *pp = buffer_;
}

EpsCopyOutputStream::EpsCopyOutputStream(void* data, int size, bool deterministic,
                                         uint8_t** pp)
    : stream_(nullptr), is_serialization_deterministic_(deterministic) {
  uint8_t* array = static_cast<uint8_t*>(data);
  if (size > kSlopBytes) {
    end_ = array + size - kSlopBytes;
    buffer_end_ = nullptr;
    *pp = array;
  } else {
    // Too small for the slop: write in the patch buffer; Trim copies the bytes over.
    end_ = buffer_ + size;
    buffer_end_ = array;
    *pp = buffer_;
  }
}

void EpsCopyOutputStream::EnableAliasing(bool enabled) {
  aliasing_enabled_ = enabled && stream_ != nullptr && stream_->AllowsAliasing();
}

int64_t EpsCopyOutputStream::ByteCount(uint8_t* ptr) const {
  DCHECK(stream_ != nullptr);
  // The stream counts its whole current chunk as written; subtract what is not yet.
  const int64_t unwritten = buffer_end_ != nullptr ? end_ - ptr : end_ + kSlopBytes - ptr;
  return stream_->ByteCount() - unwritten;
}

uint8_t* EpsCopyOutputStream::Error() {
  had_error_ = true;
  end_ = buffer_ + kSlopBytes;
  return buffer_;
}

uint8_t* EpsCopyOutputStream::Next() {
  DCHECK(!had_error_);
  if (buffer_end_ == nullptr) {
    // Writing directly: continue in the patch buffer with the last 16 bytes of the area, which
    // writers may already have filled. A flat array gets its last 16 bytes this way too.
    std::memcpy(buffer_, end_, kSlopBytes);
    buffer_end_ = end_;
    end_ = buffer_ + kSlopBytes;
    return buffer_;
  }
  // The patch buffer is full: land its bytes, then continue in the next chunk.
  if (stream_ == nullptr) return Error();
  std::memcpy(buffer_end_, buffer_, static_cast<size_t>(end_ - buffer_));
  void* data;
  int size;
  do {
    if (!stream_->Next(&data, &size)) return Error();
  } while (size == 0);
  uint8_t* chunk = static_cast<uint8_t*>(data);
  if (size > kSlopBytes) {
    // The slop written past end_ starts the chunk.
    std::memcpy(chunk, end_, kSlopBytes);
    end_ = chunk + size - kSlopBytes;
    buffer_end_ = nullptr;
    return chunk;
  }
  // A small chunk is filled through the patch buffer; the slop moves to its front.
  std::memmove(buffer_, end_, kSlopBytes);
  buffer_end_ = chunk;
  end_ = buffer_ + size;
  return buffer_;
}

uint8_t* EpsCopyOutputStream::EnsureSpaceFallback(uint8_t* ptr) {
  do {
    if (had_error_) return buffer_;
    const std::ptrdiff_t overrun = ptr - end_;
    DCHECK(overrun >= 0 && overrun <= kSlopBytes);
    ptr = Next() + overrun;
  } while (ptr >= end_);
  return ptr;
}

uint8_t* EpsCopyOutputStream::WriteRawFallback(const void* data, int size, uint8_t* ptr) {
  const uint8_t* from = static_cast<const uint8_t*>(data);
  std::ptrdiff_t room = GetSize(ptr);
  while (room < size) {
    std::memcpy(ptr, from, static_cast<size_t>(room));
    from += room;
    size -= static_cast<int>(room);
    ptr = EnsureSpaceFallback(ptr + room);
    room = GetSize(ptr);
  }
  std::memcpy(ptr, from, static_cast<size_t>(size));
  return ptr + size;
}

uint8_t* EpsCopyOutputStream::WriteAliasedRaw(const void* data, int size, uint8_t* ptr) {
  if (size < GetSize(ptr) || had_error_) return WriteRaw(data, size, ptr);
  ptr = Trim(ptr);
  if (!stream_->WriteAliasedRaw(data, size)) return Error();
  return ptr;
}

uint8_t* EpsCopyOutputStream::WriteStringOutline(uint32_t field_number, std::string_view s,
                                                 uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  const int size = static_cast<int>(s.size());
  ptr = WriteLengthDelim(field_number, static_cast<uint32_t>(size), ptr);
  // An empty view may hold a null pointer (an empty string piece), which memcpy must not get.
  if (size == 0) return ptr;
  return WriteRaw(s.data(), size, ptr);
}

uint8_t* EpsCopyOutputStream::WriteStringMaybeAliasedOutline(uint32_t field_number,
                                                             const std::string& s,
                                                             uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  const int size = static_cast<int>(s.size());
  ptr = WriteLengthDelim(field_number, static_cast<uint32_t>(size), ptr);
  if (aliasing_enabled_ && !had_error_ && (size >= kMinAliasedSize || size >= GetSize(ptr))) {
    ptr = Trim(ptr);
    if (!stream_->WriteAliasedRaw(s.data(), size)) return Error();
    return ptr;
  }
  return WriteRaw(s.data(), size, ptr);
}

uint8_t* EpsCopyOutputStream::WriteCord(const core::Cord& cord, uint8_t* ptr) {
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(cord.size());
  const bool fits = size <= GetSize(ptr);
  if (fits && (stream_ == nullptr || size < kMinAliasedSize)) {
    for (std::string_view chunk : cord.Chunks()) {
      std::memcpy(ptr, chunk.data(), chunk.size());
      ptr += chunk.size();
    }
    return ptr;
  }
  if (had_error_) return ptr;  // output after an error is dropped
  if (stream_ == nullptr) return Error();
  ptr = Trim(ptr);
  if (!stream_->WriteCord(cord)) return Error();
  return ptr;
}

uint8_t* EpsCopyOutputStream::WriteCordOutline(const core::Cord& cord, uint8_t* ptr) {
  ptr = EnsureSpace(ptr);
  ptr = UnsafeVarint(cord.size(), ptr);
  return WriteCord(cord, ptr);
}

uint8_t* EpsCopyOutputStream::Trim(uint8_t* ptr) {
  if (had_error_) return ptr;
  // Bytes written past the end of the patch buffer's area belong to the next chunk.
  while (buffer_end_ != nullptr && ptr > end_) {
    const std::ptrdiff_t overrun = ptr - end_;
    ptr = Next() + overrun;
    if (had_error_) return buffer_;
  }
  std::ptrdiff_t unwritten;
  if (buffer_end_ != nullptr) {
    std::memcpy(buffer_end_, buffer_, static_cast<size_t>(ptr - buffer_));
    unwritten = end_ - ptr;
  } else {
    unwritten = end_ + kSlopBytes - ptr;
  }
  if (stream_ != nullptr && unwritten > 0) stream_->BackUp(static_cast<int>(unwritten));
  end_ = buffer_;
  buffer_end_ = buffer_;
  return buffer_;
}

}  // namespace io
}  // namespace msg
