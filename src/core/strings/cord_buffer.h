// CordBuffer: a writable buffer that becomes part of a cord without a copy. Obtained from
// Cord::GetAppendBuffer (which may hand over the cord's own last flat) or made fresh; the caller
// writes into available() and grows the length, then appends the buffer to a cord.
//
// Short buffers (capacity up to 15 bytes) live inside the 16-byte object; longer ones own a flat
// node. Move-only; not thread-safe.
#ifndef CORE_STRINGS_CORD_BUFFER_H_
#define CORE_STRINGS_CORD_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cord_rep_flat.h"
#include "core/types/span.h"

namespace core {

class Cord;

class CordBuffer {
 public:
  // The largest capacity of a default-limit buffer, and of a custom-limit block.
  static constexpr size_t kDefaultLimit = cord_internal::kMaxFlatLength;
  static constexpr size_t kCustomLimit = 64 << 10;

  CordBuffer() = default;
  CordBuffer(CordBuffer&& rhs) noexcept : rep_(rhs.rep_) { rhs.rep_ = Rep(); }
  CordBuffer& operator=(CordBuffer&& rhs) noexcept {
    if (this != &rhs) {
      Release();
      rep_ = rhs.rep_;
      rhs.rep_ = Rep();
    }
    return *this;
  }
  CordBuffer(const CordBuffer&) = delete;
  CordBuffer& operator=(const CordBuffer&) = delete;
  ~CordBuffer() { Release(); }

  // A new buffer of at least min(capacity, kDefaultLimit) bytes.
  static CordBuffer CreateWithDefaultLimit(size_t capacity);
  // A new buffer sized for `capacity` within blocks of at most `block_size` (both capped at
  // kCustomLimit), preferring power-of-two allocations.
  static CordBuffer CreateWithCustomLimit(size_t block_size, size_t capacity);

  core::Span<char> available() {
    return core::Span<char>(data() + length(), capacity() - length());
  }
  core::Span<char> available_up_to(size_t size) { return available().subspan(0, size); }
  char* data() { return rep_.is_short() ? rep_.short_data() : rep_.rep()->Data(); }
  const char* data() const { return rep_.is_short() ? rep_.short_data() : rep_.rep()->Data(); }
  size_t capacity() const {
    return rep_.is_short() ? Rep::kInlineCapacity : rep_.rep()->Capacity();
  }
  size_t length() const { return rep_.is_short() ? rep_.short_length() : rep_.rep()->length; }
  void SetLength(size_t length) {
    if (rep_.is_short()) {
      rep_.set_short_length(length);
    } else {
      rep_.rep()->length = length;
    }
  }
  void IncreaseLengthBy(size_t n) { SetLength(length() + n); }

 private:
  friend class Cord;

  // Short form: byte 0 = (length << 1) | 1, bytes 1..15 the data. Long form: word 0 is the flat.
  class Rep {
   public:
    static constexpr size_t kInlineCapacity = 15;
    Rep() { memset(raw_, 0, sizeof(raw_)); raw_[0] = 1; }
    explicit Rep(cord_internal::CordRepFlat* rep) {
      memset(raw_, 0, sizeof(raw_));
      memcpy(raw_, &rep, sizeof(rep));
    }
    bool is_short() const { return (raw_[0] & 1) != 0; }
    size_t short_length() const { return static_cast<uint8_t>(raw_[0]) >> 1; }
    void set_short_length(size_t length) { raw_[0] = static_cast<char>((length << 1) | 1); }
    char* short_data() { return raw_ + 1; }
    const char* short_data() const { return raw_ + 1; }
    cord_internal::CordRepFlat* rep() const {
      cord_internal::CordRepFlat* rep;
      memcpy(&rep, raw_, sizeof(rep));
      return rep;
    }

   private:
    alignas(8) char raw_[16];
  };

  explicit CordBuffer(cord_internal::CordRepFlat* rep) : rep_(rep) {}

  void Release() {
    if (!rep_.is_short()) cord_internal::CordRep::Unref(rep_.rep());
    rep_ = Rep();
  }
  // Hands the flat to the caller; a short buffer instead gives a view of its bytes, valid while
  // the buffer lives.
  cord_internal::CordRepFlat* ConsumeValue(std::string_view& short_value) {
    if (rep_.is_short()) {
      short_value = std::string_view(rep_.short_data(), rep_.short_length());
      return nullptr;
    }
    cord_internal::CordRepFlat* rep = rep_.rep();
    rep_ = Rep();
    return rep;
  }

  Rep rep_;
};

}  // namespace core

#endif  // CORE_STRINGS_CORD_BUFFER_H_
