// EpsCopyInputStream: the input of every binary parse. It presents one flat byte array, or the
// chunks of a ZeroCopyInputStream, as a series of buffers each readable 16 bytes ("slop") past
// its logical end, so that field parsers read a tag, a varint or a fixed-width value without a
// bounds check and test for the end once per field (Done). Chunks of at most 16 bytes and the
// seam between two chunks are assembled in a 32-byte patch buffer inside the object.
//
// Invariants while a parser runs:
// - limit_end_ == buffer_end_ + min(0, limit_); the bytes left before the current limit, seen
//   from position p, are buffer_end_ + limit_ - p;
// - next_chunk_ is null once the input is exhausted, the patch buffer when the next buffer is
//   assembled there, otherwise a chunk of more than 16 bytes already taken from the stream;
// - every chunk taken from the stream lowers overall_limit_ by its size, every byte handed back
//   raises it by one.
// Failures are null positions; nothing is logged. One parse on one thread; allocates only for
// the strings and Cords it is asked to read.
#ifndef MSG_INTERNAL_EPS_COPY_INPUT_STREAM_H_
#define MSG_INTERNAL_EPS_COPY_INPUT_STREAM_H_

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/check.h"
#include "msg/internal/varint_parse.h"
#include "msg/io/zero_copy_stream.h"
#include "msg/repeated_field.h"

namespace core {
class Cord;
}  // namespace core
namespace strings {
class ByteSink;
}  // namespace strings

namespace msg {

class Arena;
class MessageLite;

namespace internal {

class ArenaStringPtr;
class InlinedStringField;
class StringPieceField;

class EpsCopyInputStream {
 public:
  static constexpr int kSlopBytes = 16;
  static constexpr int kPatchBufferBytes = 2 * kSlopBytes;
  // The largest reservation a string read makes ahead of its data.
  static constexpr int kMaxStringReserveBytes = 50000000;
  // Cords of at most this many bytes that lie in the current buffer are copied.
  static constexpr int kMaxCordBytesToCopy = 512;
  // Sink copies of more than this many bytes in the buffer go to the stream.
  static constexpr int kMaxSinkBytesToCopy = 511;

  // The limit before a PushLimit minus the limit pushed.
  class LimitToken {
   public:
    LimitToken() = default;
    explicit LimitToken(int token) : token_(token) {}
    int token() const { return token_; }

   private:
    int token_ = 0;
  };

  explicit EpsCopyInputStream(bool enable_aliasing)
      : aliasing_(enable_aliasing ? kOnPatch : kNoAliasing) {}
  EpsCopyInputStream(const EpsCopyInputStream&) = delete;
  EpsCopyInputStream& operator=(const EpsCopyInputStream&) = delete;

  // Starts reading `flat`; returns the start position.
  const char* InitFrom(std::string_view flat) {
    overall_limit_ = 0;
    const int size = static_cast<int>(flat.size());
    if (size > kSlopBytes) {
      limit_ = kSlopBytes;
      limit_end_ = buffer_end_ = flat.data() + size - kSlopBytes;
      next_chunk_ = patch_buffer_;
      if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
      return flat.data();
    }
    if (size > 0) std::memcpy(patch_buffer_, flat.data(), static_cast<size_t>(size));
    limit_ = 0;
    limit_end_ = buffer_end_ = patch_buffer_ + size;
    next_chunk_ = nullptr;
    if (aliasing_ == kOnPatch) {
      aliasing_ = reinterpret_cast<uintptr_t>(flat.data()) -
                  reinterpret_cast<uintptr_t>(patch_buffer_);
    }
    return patch_buffer_;
  }
  // Starts reading `stream`; returns the start position.
  const char* InitFrom(io::ZeroCopyInputStream* stream);

  // Moves the limit to `size` bytes after `ptr` (0 <= size <= kMaxLengthPrefix).
  [[nodiscard]] LimitToken PushLimit(const char* ptr, int size) {
    DCHECK(size >= 0 && size <= kMaxLengthPrefix);
    size += static_cast<int>(ptr - buffer_end_);
    limit_end_ = buffer_end_ + std::min(0, size);
    const int old_limit = limit_;
    limit_ = size;
    return LimitToken(old_limit - size);
  }
  // Restores the outer limit (always); false unless the inner loop ended at its limit.
  [[nodiscard]] bool PopLimit(LimitToken token) {
    limit_ += token.token();
    if (!EndedAtLimit()) return false;
    limit_end_ = buffer_end_ + std::min(0, limit_);
    return true;
  }

  // Skips `size` bytes.
  [[nodiscard]] const char* Skip(const char* ptr, int size) {
    if (size <= BytesAvailable(ptr)) return ptr + size;
    return SkipFallback(ptr, size);
  }
  // Replaces `s` with the next `size` bytes.
  [[nodiscard]] const char* ReadString(const char* ptr, int size, std::string* s) {
    if (size <= BytesAvailable(ptr)) {
      s->assign(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    return ReadStringFallback(ptr, size, s);
  }
  // Appends the next `size` bytes to `s`.
  [[nodiscard]] const char* AppendString(const char* ptr, int size, std::string* s) {
    if (size <= BytesAvailable(ptr)) {
      s->append(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    return AppendStringFallback(ptr, size, s);
  }
  // Replaces `cord` with the next `size` bytes.
  [[nodiscard]] const char* ReadCord(const char* ptr, int size, core::Cord* cord);
  // Hands every byte up to the current limit to `sink`; returns the position at the limit.
  [[nodiscard]] const char* CopyToByteSink(const char* ptr, strings::ByteSink* sink);

  // Reads a length-prefixed string at `ptr` into a field of a message on `arena`.
  [[nodiscard]] const char* ReadArenaString(const char* ptr, ArenaStringPtr* field, Arena* arena);
  // Reads a length-prefixed string at `ptr` into a field of a heap message. A field without a
  // string of its own gets one built from the bytes in one allocation: a short one in place in
  // its object, a longer one lying in the buffer as a heap fixed string (its characters beside
  // its object).
  [[nodiscard]] const char* ReadHeapString(const char* ptr, ArenaStringPtr* field);
  // Reads a length-prefixed string at `ptr` into a new heap string: a short one built in place
  // in its object, a longer one lying in the buffer by a single copy; `*out` is set (and the
  // caller's to delete) also when the read fails.
  [[nodiscard]] const char* ReadNewHeapString(const char* ptr, std::string** out);
  // Reads a length-prefixed string at `ptr` into an inlined string field of `message`, whose
  // donation bit is bit `bit` of `donation_words` (arena may be null: never donated).
  [[nodiscard]] const char* ReadArenaString(const char* ptr, InlinedStringField* field,
                                            Arena* arena, uint32_t* donation_words, int bit,
                                            MessageLite* message);
  // Reads `size` bytes at `ptr` into a string-piece field: it points at them when the parse
  // aliases its input and they lie in the buffer, else it copies them.
  [[nodiscard]] const char* ReadStringPiece(const char* ptr, int size, StringPieceField* field);

  // Reads a length-prefixed run of packed varints at `ptr`, passing each 64-bit value to
  // `add`.
  template <typename Add>
  [[nodiscard]] const char* ReadPackedVarint(const char* ptr, Add add);
  // Appends `size` bytes of little-endian fixed-width values at `ptr` to `out`; a null `ptr`
  // (a malformed length before it) gives null.
  template <typename T>
  [[nodiscard]] const char* ReadPackedFixed(const char* ptr, int size, RepeatedField<T>* out);

  // Gives the bytes after `ptr` back to the stream; returns their count.
  int BackUp(const char* ptr);

  // How the last parse loop ended: 0 at a pushed limit, 1 at the end of the input, otherwise
  // the terminating tag minus 1.
  bool EndedAtLimit() const { return last_tag_minus_1_ == 0; }
  bool EndedAtEndOfStream() const { return last_tag_minus_1_ == 1; }
  uint32_t LastTag() const { return last_tag_minus_1_; }
  void SetLastTag(uint32_t tag) { last_tag_minus_1_ = tag - 1; }
  void SetEndOfStream() { last_tag_minus_1_ = 1; }
  void ResetLastTag() { last_tag_minus_1_ = 0; }

  // Whether the data of the current buffer can be aliased, and the address of the caller's byte
  // at `ptr`.
  bool AliasingAvailable() const { return aliasing_ > kOnPatch; }
  // Whether the parse was asked to alias its input.
  bool AliasingEnabled() const { return aliasing_ != kNoAliasing; }
  const char* AliasedAddress(const char* ptr) const {
    return aliasing_ == kNoDelta ? ptr : ptr + aliasing_;
  }

  // Start of the next buffer (16 bytes before the first byte not yet seen), or null at the end
  // of the input. Only while the current limit lies beyond the slop.
  const char* Next();

  const char* buffer_end() const { return buffer_end_; }
  const char* limit_end() const { return limit_end_; }
  int limit() const { return limit_; }
  bool at_end_of_input() const { return next_chunk_ == nullptr; }

 protected:
  // The end check before every field; true when the loop must stop (with *ptr null when the
  // data ended badly).
  bool DoneWithCheck(const char** ptr, int group_depth) {
    if (*ptr < limit_end_) return false;
    const int overrun = static_cast<int>(*ptr - buffer_end_);
    if (overrun == limit_) {
      if (overrun > 0 && next_chunk_ == nullptr) *ptr = nullptr;
      return true;
    }
    auto [p, done] = DoneFallback(overrun, group_depth);
    *ptr = p;
    return done;
  }

 private:
  static constexpr uintptr_t kNoAliasing = 0;
  static constexpr uintptr_t kOnPatch = 1;
  static constexpr uintptr_t kNoDelta = 2;

  int BytesAvailable(const char* ptr) const {
    return static_cast<int>(buffer_end_ + kSlopBytes - ptr);
  }

  std::pair<const char*, bool> DoneFallback(int overrun, int depth);
  const char* NextBuffer(int overrun, int depth);
  // Whether the 16 bytes at begin + overrun already end the parse (zero tag or the end-group
  // tag closing the outermost open group).
  static bool ParseEndsInSlopRegion(const char* begin, int overrun, int depth);
  bool StreamNext(const void** data);
  void StreamBackUp(int count);

  const char* SkipFallback(const char* ptr, int size);
  const char* ReadStringFallback(const char* ptr, int size, std::string* s);
  const char* AppendStringFallback(const char* ptr, int size, std::string* s);
  const char* ReadCordFallback(const char* ptr, int size, core::Cord* cord);
  const char* ReadArenaStringFallback(const char* ptr, ArenaStringPtr* field, Arena* arena);
  const char* ReadArenaStringFallback(const char* ptr, InlinedStringField* field, Arena* arena,
                                      uint32_t* donation_words, int bit, MessageLite* message);
  const char* ReadStringPieceFallback(const char* ptr, int size, StringPieceField* field);
  // Re-reads the stream from its current position after it was used directly.
  const char* InitFromStreamAgain();

  // The chunked read shared by the fallbacks: passes the `size` bytes at `ptr` to
  // take(data, n) in pieces, crossing buffers; null when the limit or the input ends first.
  template <typename Take>
  const char* ChunkedRead(const char* ptr, int size, Take take) {
    int available = BytesAvailable(ptr);
    do {
      if (next_chunk_ == nullptr) return nullptr;
      take(ptr, available);
      size -= available;
      if (limit_ <= kSlopBytes) return nullptr;
      ptr = Next();
      if (ptr == nullptr) return nullptr;
      ptr += kSlopBytes;
      available = BytesAvailable(ptr);
    } while (size > available);
    take(ptr, size);
    return ptr + size;
  }

  // Reads `size` bytes into `s`, a string with room for them, so that it only ever holds the
  // bytes actually read (its length follows them, also when the read fails).
  const char* ReadIntoReservedString(const char* ptr, int size, std::string* s);

  const char* limit_end_ = nullptr;
  const char* buffer_end_ = nullptr;
  const char* next_chunk_ = nullptr;
  int size_ = 0;
  int limit_ = 0;
  io::ZeroCopyInputStream* stream_ = nullptr;
  char patch_buffer_[kPatchBufferBytes] = {};
  uintptr_t aliasing_;
  uint32_t last_tag_minus_1_ = 0;
  int overall_limit_ = INT_MAX;
};

// ---------------------------------------------------------------------------------------------
// Packed reads

// Decodes varints from `ptr` while it is below `end`, passing each value to `add`; returns the
// position after the last one (which may lie beyond `end`), or null for a malformed varint.
template <typename Add>
const char* ReadPackedVarintArray(const char* ptr, const char* end, Add add) {
  while (ptr < end) {
    uint64_t value;
    const char* next = ShortVarintParse(ptr, &value);
    if (next == nullptr) {
      next = VarintParse(ptr, &value);
      if (next == nullptr) return nullptr;
    }
    add(value);
    ptr = next;
  }
  return ptr;
}

// Starts on a cache line: the speed of its decoding loop otherwise follows the code placed
// before it in the binary, by some percent.
template <typename Add>
[[gnu::aligned(64)]] const char* EpsCopyInputStream::ReadPackedVarint(const char* ptr, Add add) {
  int size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  while (true) {
    const int available = static_cast<int>(buffer_end_ - ptr);
    if (size <= available) {
      const char* end = ptr + size;
      return ReadPackedVarintArray(ptr, end, add) == end ? end : nullptr;
    }
    const char* stop = ReadPackedVarintArray(ptr, buffer_end_, add);
    if (stop == nullptr) return nullptr;
    const int overrun = static_cast<int>(stop - buffer_end_);
    const int rest = size - available;
    if (rest <= kSlopBytes) {
      // The rest of the run lies in the slop: decode it from a zero-padded copy so that a
      // malformed last varint cannot read past it.
      char local[kPatchBufferBytes] = {};
      std::memcpy(local, buffer_end_, kSlopBytes);
      const char* end = local + rest;
      const char* p = ReadPackedVarintArray(local + overrun, end, add);
      return p == end ? buffer_end_ + rest : nullptr;
    }
    if (limit_ <= kSlopBytes) return nullptr;
    const char* next = Next();
    if (next == nullptr) return nullptr;
    ptr = next + overrun;
    size -= available + overrun;
  }
}

template <typename T>
const char* EpsCopyInputStream::ReadPackedFixed(const char* ptr, int size, RepeatedField<T>* out) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  constexpr int kElement = static_cast<int>(sizeof(T));
  if (ptr == nullptr) return nullptr;
  int available = BytesAvailable(ptr);
  while (size > available) {
    const int n = available / kElement;
    out->Reserve(out->size() + n);
    if (n > 0) std::memcpy(out->AddNAlreadyReserved(n), ptr, static_cast<size_t>(n) * kElement);
    if (limit_ <= kSlopBytes) return nullptr;
    const char* next = Next();
    if (next == nullptr) return nullptr;
    // The new buffer repeats the old slop in its first 16 bytes, so a value split by the seam
    // is read whole from it.
    ptr = next + kSlopBytes - (available % kElement);
    size -= n * kElement;
    available = BytesAvailable(ptr);
  }
  const int n = size / kElement;
  if (n > 0) {
    out->Reserve(out->size() + n);
    std::memcpy(out->AddNAlreadyReserved(n), ptr, static_cast<size_t>(n) * kElement);
    ptr += n * kElement;
  }
  if (size != n * kElement) return nullptr;
  return ptr;
}

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_EPS_COPY_INPUT_STREAM_H_
