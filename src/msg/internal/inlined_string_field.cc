#include "msg/internal/inlined_string_field.h"

#include <cstring>
#include <utility>

#include "core/log/check.h"
#include "msg/arena.h"
#include "msg/internal/eps_copy_input_stream.h"
#include "msg/internal/string_layout.h"
#include "msg/internal/varint_parse.h"
#include "msg/message_lite.h"

namespace msg {
namespace internal {

void InlinedStringField::Set(std::string&& value, Arena* arena, bool donated,
                             uint32_t* donation_word, uint32_t mask, MessageLite* message) {
  if (arena != nullptr && donated) {
    *donation_word &= ~mask;
    // The donated storage stays with the arena: the old representation is overwritten.
    string_layout::MoveIntoFixed(&value_, std::move(value));
    message->OnDemandRegisterArenaDtor(arena);
    return;
  }
  std::string taken(std::move(value));
  value_.swap(taken);  // `taken` frees the old storage
  value.clear();
}

void InlinedStringField::InstallArenaBuffer(Arena* arena, size_t length) {
  const size_t size = DonatedBufferSize(length);
  char* buffer = static_cast<char*>(arena->Allocate(size));
  string_layout::InstallBuffer(&value_, buffer, 0, size - 1);
}

void InlinedStringField::UpdateDonatedString(Arena* arena, std::string_view value) {
  if (value.size() <= value_.capacity()) {
    string_layout::AssignInPlace(&value_, value);
    return;
  }
  InstallArenaBuffer(arena, value.size());
  std::memcpy(value_.data(), value.data(), value.size());
  string_layout::SetLengthInPlace(&value_, value.size());
}

const char* EpsCopyInputStream::ReadArenaString(const char* ptr, InlinedStringField* field,
                                                Arena* arena, uint32_t* donation_words,
                                                int bit, MessageLite* message) {
  const bool donated = arena != nullptr && ((donation_words[bit / 32] >> (bit % 32)) & 1);
  if (!donated) {
    int size;
    ptr = ReadSize(ptr, &size);
    if (ptr == nullptr) return nullptr;
    return ReadString(ptr, size, field->UnsafeMutablePointer());
  }
  const size_t length = static_cast<uint8_t>(*ptr);
  constexpr size_t kInline = string_layout::kInlineCapacity;
  // A donated string always has room for kInline + 1 bytes, and 1 + kInline + 1 bytes from
  // ptr are readable when buffer_end_ > ptr (16 bytes of slop).
  if (length <= kInline && buffer_end_ - ptr > 0) {
    std::string* s = field->UnsafeMutablePointer();
    std::memcpy(s->data(), ptr + 1, kInline + 1);
    string_layout::SetLengthInPlace(s, length);
    return ptr + 1 + length;
  }
  return ReadArenaStringFallback(ptr, field, arena, donation_words, bit, message);
}

const char* EpsCopyInputStream::ReadArenaStringFallback(const char* ptr,
                                                        InlinedStringField* field, Arena* arena,
                                                        uint32_t* donation_words, int bit,
                                                        MessageLite* message) {
  int size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  const size_t length = static_cast<size_t>(size);
  std::string* s = field->UnsafeMutablePointer();
  if (length > s->capacity()) {
    if (size > kMaxStringReserveBytes) {
      // Too long to keep in the arena: the field becomes an ordinary string for good.
      donation_words[bit / 32] &= ~(uint32_t{1} << (bit % 32));
      string_layout::DetachFixed(s);
      message->OnDemandRegisterArenaDtor(arena);
      return ReadString(ptr, size, s);
    }
    field->InstallArenaBuffer(arena, length);
  }
  // Only bytes actually read ever become part of the value.
  return ReadIntoReservedString(ptr, size, s);
}

}  // namespace internal
}  // namespace msg
