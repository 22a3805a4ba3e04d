/*
 * Holds the slow paths of the input: starting on a stream, moving from buffer to buffer, and
 * reading values that cross a seam or come straight from the stream. DoneFallback and Next both
 * advance through NextBuffer, then restate limit_ relative to the new buffer_end_. Skips, strings
 * and flat-input Cords that outrun the buffer go through ChunkedRead, which calls Next.
 * Stream-backed Cords and longer sink copies hand unread bytes back, let the stream do the
 * transfer, restart with InitFromStreamAgain and only then recompute limit_ and limit_end_.
 */
#include "msg/internal/eps_copy_input_stream.h"

#include "core/strings/bytestream.h"
#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/string_layout.h"

namespace msg {
namespace internal {

// limit_ counts from buffer_end_: a first chunk of 100 bytes puts buffer_end_ at byte 84 and
// lowers limit_ from INT_MAX by 84. An empty stream leaves next_chunk_ null, so the first end
// check reports the end of the input.
const char* EpsCopyInputStream::InitFrom(io::ZeroCopyInputStream* stream) {
  stream_ = stream;
  limit_ = INT_MAX;
  const void* data;
  if (!StreamNext(&data)) {
    overall_limit_ = 0;
    next_chunk_ = nullptr;
    size_ = 0;
    limit_end_ = buffer_end_ = patch_buffer_;
    return patch_buffer_;
  }
  const char* chunk = static_cast<const char*>(data);
  if (size_ > kSlopBytes) {
    limit_ -= size_ - kSlopBytes;
    limit_end_ = buffer_end_ = chunk + size_ - kSlopBytes;
    next_chunk_ = patch_buffer_;
    if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
    return chunk;
  }
  // A small first chunk ends at the end of the patch buffer; the first end check finds the
  // position in the slop and moves the bytes to the front while taking the next chunk.
  limit_end_ = buffer_end_ = patch_buffer_ + kSlopBytes;
  next_chunk_ = patch_buffer_;
  // The bytes sit flush with the end of the 32: 5 bytes start at offset 27, which is 11 past
  // buffer_end_. Once the slop is moved to the front they start at offset 11, matching that
  // overrun.
  char* start = patch_buffer_ + kPatchBufferBytes - size_;
  if (size_ > 0) std::memcpy(start, chunk, static_cast<size_t>(size_));
  return start;
}

// Chunks are taken only through here, which keeps overall_limit_ in step with the stream. After a
// failure the callers set size_ to 0 themselves.
bool EpsCopyInputStream::StreamNext(const void** data) {
  if (!stream_->Next(data, &size_)) return false;
  overall_limit_ -= size_;
  return true;
}

void EpsCopyInputStream::StreamBackUp(int count) {
  stream_->BackUp(count);
  overall_limit_ += count;
}

// The start returned is the same input position as the old buffer_end_, because a new buffer
// begins with the old slop. Callers rely on this when they add their overrun to it and adjust
// limit_, which is left alone here. A negative depth skips the search for the end of the parse.
const char* EpsCopyInputStream::NextBuffer(int overrun, int depth) {
  if (next_chunk_ == nullptr) return nullptr;
  if (next_chunk_ != patch_buffer_) {
    // A large chunk taken earlier becomes the buffer; its slop is its own last 16 bytes.
    buffer_end_ = next_chunk_ + size_ - kSlopBytes;
    const char* buffer = next_chunk_;
    next_chunk_ = patch_buffer_;
    if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
    return buffer;
  }
  // The slop is saved before the stream is asked for more. The ranges overlap when the old buffer
  // was a patch buffer with fewer than 16 new bytes, hence memmove.
  std::memmove(patch_buffer_, buffer_end_, kSlopBytes);
  // Flat input has overall_limit_ 0, so its null stream_ is not touched. When the slop already
  // ends the parse no chunk is taken, since the unread bytes for BackUp would then span two
  // chunks.
  if (overall_limit_ > 0 &&
      (depth < 0 || !ParseEndsInSlopRegion(patch_buffer_, overrun, depth))) {
    const void* data;
    while (StreamNext(&data)) {
      if (size_ > kSlopBytes) {
        // The large chunk's first 16 bytes serve as slop here and appear again when the chunk
        // itself becomes the buffer, so this seam buffer advances the input by just the 16 old
        // bytes.
        std::memcpy(patch_buffer_ + kSlopBytes, data, kSlopBytes);
        next_chunk_ = static_cast<const char*>(data);
        buffer_end_ = patch_buffer_ + kSlopBytes;
        if (aliasing_ >= kNoDelta) aliasing_ = kOnPatch;
        return patch_buffer_;
      }
      if (size_ > 0) {
        std::memcpy(patch_buffer_ + kSlopBytes, data, static_cast<size_t>(size_));
        next_chunk_ = patch_buffer_;
        // With 5 new bytes the patch buffer holds 21: buffer_end_ is at offset 5 and the 16 bytes
        // after it are the slop. An empty chunk just goes round the loop again.
        buffer_end_ = patch_buffer_ + size_;
        if (aliasing_ >= kNoDelta) aliasing_ = kOnPatch;
        return patch_buffer_;
      }
    }
    overall_limit_ = 0;
  }
  // End of input: the slop just moved still maps to the caller's bytes.
  if (aliasing_ == kNoDelta) {
    // This needs the old buffer_end_, so it must come before buffer_end_ is moved into the patch
    // buffer.
    aliasing_ = reinterpret_cast<uintptr_t>(buffer_end_) -
                reinterpret_cast<uintptr_t>(patch_buffer_);
  }
  // The last 16 bytes of input now lie below buffer_end_, and what follows them is not input. The
  // null next_chunk_ makes a further call return null.
  next_chunk_ = nullptr;
  buffer_end_ = patch_buffer_ + kSlopBytes;
  size_ = 0;
  return patch_buffer_;
}

const char* EpsCopyInputStream::Next() {
  DCHECK(limit_ > kSlopBytes);
  const char* p = NextBuffer(0, -1);
  if (p == nullptr) {
    limit_end_ = buffer_end_;
    SetEndOfStream();
    return nullptr;
  }
  __builtin_prefetch(p, 0, 0);
  // p stands where the old buffer_end_ stood, so the limit comes closer by the length of the new
  // buffer: limit_ 100 and a 50-byte chunk (34 bytes before its slop) give 66.
  limit_ -= static_cast<int>(buffer_end_ - p);
  limit_end_ = buffer_end_ + std::min(0, limit_);
  return p;
}

// Entered with the position at or past limit_end_ but not exactly at the limit. An overrun beyond
// limit_ means that the last field ran over its limit, which is a failure.
std::pair<const char*, bool> EpsCopyInputStream::DoneFallback(int overrun, int depth) {
  if (overrun > limit_) return {nullptr, true};
  const char* p;
  do {
    p = NextBuffer(overrun, depth);
    if (p == nullptr) {
      // With no more input, an overrun of 0 is a clean end, while a larger one means a field
      // claimed bytes that do not exist.
      if (overrun != 0) return {nullptr, true};
      limit_end_ = buffer_end_;
      SetEndOfStream();
      return {buffer_end_, true};
    }
    limit_ -= static_cast<int>(buffer_end_ - p);
    p += overrun;
    // A small chunk may not reach the position: overrun 11 with 3 new bytes leaves an overrun of
    // 8, so another buffer is needed. An overrun of 16 in the final buffer becomes 0, and the next
    // pass reports the end.
    overrun = static_cast<int>(p - buffer_end_);
  } while (overrun >= 0);
  limit_end_ = buffer_end_ + std::min(0, limit_);
  return {p, false};
}

// Walks the fields without storing them. With depth 0, the bytes 08 01 00 are a varint field and
// then a zero tag, giving true. Whatever is undecided or malformed gives false, and the caller
// goes on to take a chunk.
bool EpsCopyInputStream::ParseEndsInSlopRegion(const char* begin, int overrun, int depth) {
  if (overrun >= kSlopBytes) return false;
  const char* ptr = begin + overrun;
  const char* end = begin + kSlopBytes;
  while (ptr < end) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    // A tag that runs past `end` was completed with bytes that are not yet input, so its value
    // means nothing.
    if (ptr == nullptr || ptr > end) return false;
    if (tag == 0) return true;
    switch (tag & 7) {
      case 0: {
        uint64_t value;
        ptr = VarintParse(ptr, &value);
        if (ptr == nullptr) return false;
        break;
      }
      case 1:
        ptr += 8;
        break;
      case 2: {
        int32_t size;
        ptr = ReadSize(ptr, &size);
        if (ptr == nullptr || size > end - ptr) return false;
        ptr += size;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        // At depth 0 this tag closes a group opened before the slop, the one the running parse
        // loop is in.
        if (depth <= 0) return true;
        --depth;
        break;
      case 5:
        ptr += 4;
        break;
      default:
        return false;
    }
  }
  return false;
}

// A waiting large chunk is wholly unread apart from what ptr has passed in the slop: size_ 100
// with ptr 3 past buffer_end_ gives 97. At the end of the input size_ is 0, leaving just the bytes
// up to buffer_end_.
int EpsCopyInputStream::BackUp(const char* ptr) {
  if (ptr == nullptr) return 0;
  const int count = next_chunk_ == patch_buffer_
                        ? static_cast<int>(buffer_end_ + kSlopBytes - ptr)
                        : size_ + static_cast<int>(buffer_end_ - ptr);
  if (count > 0) StreamBackUp(count);
  return count;
}

const char* EpsCopyInputStream::SkipFallback(const char* ptr, int size) {
  return ChunkedRead(ptr, size, [](const char*, int) {});
}

// On failure `s` may keep the pieces read so far.
const char* EpsCopyInputStream::ReadStringFallback(const char* ptr, int size, std::string* s) {
  s->clear();
  return AppendStringFallback(ptr, size, s);
}

const char* EpsCopyInputStream::AppendStringFallback(const char* ptr, int size, std::string* s) {
  // Reserve only when the bytes can lie before the limit, and never more than the cap ahead.
  if (size <= buffer_end_ - ptr + limit_) {
    // The length is only a claim of the input. Near a stream's outermost limit a claim of a
    // billion bytes passes the test above, and the cap keeps it from being reserved up front.
    s->reserve(s->size() + static_cast<size_t>(std::min(size, kMaxStringReserveBytes)));
  }
  return ChunkedRead(ptr, size, [s](const char* p, int n) { s->append(p, static_cast<size_t>(n)); });
}

const char* EpsCopyInputStream::ReadCord(const char* ptr, int size, core::Cord* cord) {
  if (size <= std::min(BytesAvailable(ptr), kMaxCordBytesToCopy)) {
    *cord = std::string_view(ptr, static_cast<size_t>(size));
    return ptr + size;
  }
  return ReadCordFallback(ptr, size, cord);
}

// Unlike InitFrom this leaves limit_ as it was, relative to a buffer that is gone, so the caller
// must set limit_ and then limit_end_ from the returned position.
const char* EpsCopyInputStream::InitFromStreamAgain() {
  const void* data;
  if (!StreamNext(&data)) {
    overall_limit_ = 0;
    next_chunk_ = nullptr;
    size_ = 0;
    limit_end_ = buffer_end_ = patch_buffer_;
    return patch_buffer_;
  }
  const char* chunk = static_cast<const char*>(data);
  if (size_ > kSlopBytes) {
    buffer_end_ = chunk + size_ - kSlopBytes;
    next_chunk_ = patch_buffer_;
    if (aliasing_ == kOnPatch) aliasing_ = kNoDelta;
    return chunk;
  }
  buffer_end_ = patch_buffer_ + kSlopBytes;
  next_chunk_ = patch_buffer_;
  char* start = patch_buffer_ + kPatchBufferBytes - size_;
  if (size_ > 0) std::memcpy(start, chunk, static_cast<size_t>(size_));
  return start;
}

const char* EpsCopyInputStream::ReadCordFallback(const char* ptr, int size, core::Cord* cord) {
  if (stream_ == nullptr) {
    if (size <= BytesAvailable(ptr)) {
      *cord = std::string_view(ptr, static_cast<size_t>(size));
      return ptr + size;
    }
    cord->Clear();
    return ChunkedRead(ptr, size, [cord](const char* p, int n) {
      cord->Append(std::string_view(p, static_cast<size_t>(n)));
    });
  }
  // Bytes from ptr to the limit, and after the subtraction below those left behind the Cord. It is
  // kept apart from buffer_end_, which the restart replaces.
  int new_limit = static_cast<int>(buffer_end_ - ptr) + limit_;
  if (size > new_limit) return nullptr;
  new_limit -= size;
  int in_buffer = BytesAvailable(ptr);
  // A position before the patch buffer wraps to a huge unsigned value, so the one comparison
  // covers both sides.
  if (in_buffer > kPatchBufferBytes ||
      static_cast<uintptr_t>(ptr - patch_buffer_) > static_cast<uintptr_t>(kPatchBufferBytes)) {
    // The position lies in a large chunk: hand its unread bytes back.
    cord->Clear();
    StreamBackUp(in_buffer);
  } else if (in_buffer == kSlopBytes && next_chunk_ != nullptr && next_chunk_ != patch_buffer_) {
    // Only the slop of the patch buffer is left, and it repeats the waiting chunk's start.
    cord->Clear();
    StreamBackUp(size_);
  } else {
    // The unread patch bytes are copied and the stream supplies the rest. With 20 in the buffer, a
    // 60-byte Cord and a waiting chunk of 100, 20 are copied, 84 are handed back (16 were in the
    // slop) and 40 remain to be read.
    size -= in_buffer;
    *cord = std::string_view(ptr, static_cast<size_t>(in_buffer));
    if (next_chunk_ == nullptr) {
      SetEndOfStream();
      return nullptr;
    }
    if (next_chunk_ != patch_buffer_) StreamBackUp(size_ - kSlopBytes);
  }
  if (size > overall_limit_) return nullptr;
  // The stream's own read bypasses StreamNext, so its bytes are charged here.
  overall_limit_ -= size;
  if (!stream_->ReadCord(cord, size)) return nullptr;
  const char* p = InitFromStreamAgain();
  // With 40 bytes left and a new chunk of 6, p is 10 past buffer_end_, so limit_ becomes 50 and
  // the limit is still 40 bytes after p.
  limit_ = new_limit - static_cast<int>(buffer_end_ - p);
  limit_end_ = buffer_end_ + std::min(0, limit_);
  return p;
}

const char* EpsCopyInputStream::CopyToByteSink(const char* ptr, strings::ByteSink* sink) {
  if (stream_ == nullptr) {
    if (ptr - buffer_end_ > limit_) return nullptr;
    while (limit_ > kSlopBytes) {
      const int n = BytesAvailable(ptr);
      sink->Append(ptr, static_cast<size_t>(n));
      const char* p = Next();
      // The input ended before the limit. Next has marked the end of the stream, so the enclosing
      // PopLimit fails although this position is not null.
      if (p == nullptr) return limit_end_;
      ptr = p + kSlopBytes;
    }
    sink->Append(ptr, static_cast<size_t>(buffer_end_ + limit_ - ptr));
    return buffer_end_ + limit_;
  }
  // Bytes that can be handed over from the buffer: the slop counts only while more input follows,
  // and nothing beyond the limit counts.
  int n = static_cast<int>(buffer_end_ - ptr) +
          (next_chunk_ != nullptr ? std::min(limit_, kSlopBytes) : std::min(limit_, 0));
  int remaining;
  if (n > kMaxSinkBytesToCopy) {
    remaining = limit_ + static_cast<int>(buffer_end_ - ptr);
    StreamBackUp(BytesAvailable(ptr));
    if (remaining > overall_limit_) return nullptr;
  } else {
    if (n < 0) return nullptr;
    sink->Append(ptr, static_cast<size_t>(n));
    ptr += n;
    if (limit_ <= kSlopBytes) return ptr;
    // The slop has been handed over too. With limit_ 100 and ptr 10 before buffer_end_, 26 bytes
    // went out and 84 remain.
    remaining = limit_ - kSlopBytes;
    if (next_chunk_ == patch_buffer_) {
      if (remaining > overall_limit_) return nullptr;
    } else if (next_chunk_ == nullptr) {
      SetEndOfStream();
      return ptr;
    } else {
      StreamBackUp(size_ - kSlopBytes);
      if (remaining > overall_limit_) return nullptr;
    }
  }
  // Lets the failure branch work out how many bytes were still missing; a limit_ above 0 there
  // keeps the end check from taking the position for the limit.
  const int64_t start = stream_->ByteCount();
  overall_limit_ -= remaining;
  if (!stream_->CopyToByteSink(sink, remaining)) {
    // The input ended short of the limit: the loop ends at the end of the input and the
    // enclosing PopLimit fails.
    SetEndOfStream();
    overall_limit_ = 0;
    next_chunk_ = nullptr;
    limit_end_ = buffer_end_ = patch_buffer_;
    limit_ = remaining - static_cast<int>(stream_->ByteCount() - start);
    size_ = 0;
    return patch_buffer_;
  }
  // The whole input allowance is used up, so the stream is not asked again; limit_ 0 puts the
  // position exactly at the limit.
  if (overall_limit_ == 0) {
    next_chunk_ = nullptr;
    size_ = 0;
    limit_ = 0;
    limit_end_ = buffer_end_ = patch_buffer_;
    return patch_buffer_;
  }
  const char* p = InitFromStreamAgain();
  // Nothing is left before the limit, so it must coincide with p: for a new chunk of 100 bytes
  // limit_ is -84 and limit_end_ equals p.
  limit_ = static_cast<int>(p - buffer_end_);
  limit_end_ = buffer_end_ + std::min(0, limit_);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Arena strings

const char* EpsCopyInputStream::ReadArenaString(const char* ptr, ArenaStringPtr* field,
                                                Arena* arena) {
  DCHECK(arena != nullptr);
  // The first byte is the whole length only when it is below 0x80; both fast paths test for less
  // than that, and other prefixes are decoded by the fallback.
  const size_t length = static_cast<uint8_t>(*ptr);
  constexpr size_t kInline = string_layout::kInlineCapacity;
  // When buffer_end_ > ptr, the 1 + kInline bytes from ptr + 1 are readable (kSlopBytes = 16 of
  // slop past the buffer end).
  static_assert(static_cast<int>(kInline) + 1 <= kSlopBytes,
                "a short string's copy stays within the slop");
  if (length <= kInline && buffer_end_ - ptr > 0) {
    if (!field->IsDefault()) {
      std::string* s = field->UnsafeGetPointer();
      // A string without enough room falls through to the fallback, which reads the prefix again
      // from the unchanged ptr.
      if (s->capacity() >= length) {
        string_layout::AssignInPlace(s, std::string_view(ptr + 1, length));
        return ptr + 1 + length;
      }
    } else {
      void* memory = arena->Allocate(string_layout::kObjectSize);
      std::string* s = string_layout::ConstructInlineFromReadable(memory, ptr + 1, length);
      field->SetPointer(s, ArenaStringPtr::Tag::kFixed);
      return ptr + 1 + length;
    }
  } else if (length < 0x80 && field->IsDefault() &&
             static_cast<int>(length) < BytesAvailable(ptr)) {
    // A longer string with a one-byte length, all in the buffer: one fixed string of its length.
    // The barrier hides the bound on the length, which would have the copy expanded inline as
    // a string move, slow to start for a few dozen bytes.
    size_t n = length;
    asm("" : "+r"(n));
    void* memory = arena->Allocate(string_layout::FixedAllocationSize(n));
    std::string* s = string_layout::ConstructFixed(memory, std::string_view(ptr + 1, n));
    field->SetPointer(s, ArenaStringPtr::Tag::kFixed);
    return ptr + 1 + length;
  }
  return ReadArenaStringFallback(ptr, field, arena);
}

// ---------------------------------------------------------------------------------------------
// Heap strings

const char* EpsCopyInputStream::ReadNewHeapString(const char* ptr, std::string** out) {
  const size_t length = static_cast<uint8_t>(*ptr);
  constexpr size_t kInline = string_layout::kInlineCapacity;
  // As in ReadArenaString: below the buffer end the 1 + kInline bytes from ptr + 1 are readable.
  if (length <= kInline && buffer_end_ - ptr > 0) {
    *out = string_layout::ConstructInlineFromReadable(::operator new(string_layout::kObjectSize),
                                                      ptr + 1, length);
    return ptr + 1 + length;
  }
  if (length < 0x80 && static_cast<int>(length) < BytesAvailable(ptr)) {
    size_t n = length;
    asm("" : "+r"(n));  // see ReadArenaString
    *out = new std::string(ptr + 1, n);
    return ptr + 1 + length;
  }
  // Handed to the caller before the size is decoded, so that `*out` is valid on the failure
  // returns below.
  std::string* s = new std::string();
  *out = s;
  int size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  return ReadString(ptr, size, s);
}

const char* EpsCopyInputStream::ReadHeapString(const char* ptr, ArenaStringPtr* field) {
  if (!field->IsDefault()) {
    int size;
    ptr = ReadSize(ptr, &size);
    if (ptr == nullptr) return nullptr;
    return ReadString(ptr, size, field->MutableNoCopy(nullptr));
  }
  const size_t length = static_cast<uint8_t>(*ptr);
  // The strict comparison leaves room for the prefix byte: 1 + length bytes must be available.
  if (length > string_layout::kInlineCapacity && length < 0x80 &&
      static_cast<int>(length) < BytesAvailable(ptr)) {
    // Too long for the object's own buffer, all in the buffer: object and characters in one
    // allocation.
    size_t n = length;
    asm("" : "+r"(n));  // see ReadArenaString
    void* memory = ::operator new(string_layout::FixedAllocationSize(n));
    field->SetPointer(string_layout::ConstructFixed(memory, std::string_view(ptr + 1, n)),
                      ArenaStringPtr::Tag::kHeapFixed);
    return ptr + 1 + length;
  }
  std::string* s;
  ptr = ReadNewHeapString(ptr, &s);
  // Set before the caller sees a null ptr, so the field owns the string even when the read failed.
  field->SetPointer(s, ArenaStringPtr::Tag::kHeap);
  return ptr;
}

// Reuses the field's string when it has room, and otherwise gives the field a new fixed one, or an
// ordinary one above the reservation cap.
const char* EpsCopyInputStream::ReadArenaStringFallback(const char* ptr, ArenaStringPtr* field,
                                                        Arena* arena) {
  int size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  const size_t length = static_cast<size_t>(size);
  std::string* s = field->IsDefault() ? nullptr : field->UnsafeGetPointer();
  const bool fixed = field->tag() == ArenaStringPtr::Tag::kFixed;
  if (s == nullptr || s->capacity() < length) {
    if (size > kMaxStringReserveBytes) {
      // Very long strings are read as ordinary strings, never made fixed-size.
      s = field->MutableNoCopy(arena);
      return ReadString(ptr, size, s);
    }
    // A fixed string of the whole length, filled as the bytes arrive.
    void* memory = arena->Allocate(string_layout::FixedAllocationSize(length));
    s = string_layout::ConstructFixedForLength(memory, length);
    field->SetPointer(s, ArenaStringPtr::Tag::kFixed);
  } else if (!fixed) {
    s->clear();
    return AppendString(ptr, size, s);
  }
  // s is a fixed string with room for `length` characters.
  return ReadIntoReservedString(ptr, size, s);
}

// Needs capacity for `size` characters. The pieces add up to at most that, so take can write at a
// running offset without growing the string.
const char* EpsCopyInputStream::ReadIntoReservedString(const char* ptr, int size,
                                                       std::string* s) {
  size_t have = 0;
  auto take = [&](const char* p, int n) {
    std::memcpy(s->data() + have, p, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  };
  const char* end;
  if (size <= BytesAvailable(ptr)) {
    take(ptr, size);
    end = ptr + size;
  } else {
    end = ChunkedRead(ptr, size, take);
  }
  // Runs on failure as well: if 24 of 40 bytes arrived, the length becomes 24 and the unfilled
  // rest stays outside the string.
  string_layout::SetLengthInPlace(s, have);
  return end;
}

}  // namespace internal
}  // namespace msg
