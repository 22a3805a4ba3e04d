// InlinedStringField: a std::string stored inside its message. On an arena the string's storage
// may be "donated": its inline storage or a buffer taken from the arena, which the string must
// never free. The message keeps one donation bit per such field (bit i of word i / 32); a set
// bit means donated, and a donated field's destructor never runs (the message registered none).
// A field stops being donated when it takes a heap value (Set) or must hold more than
// 50000000 bytes, and never becomes donated again. Thread-compatible.
#ifndef MSG_INTERNAL_INLINED_STRING_FIELD_H_
#define MSG_INTERNAL_INLINED_STRING_FIELD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace msg {

class Arena;
class MessageLite;

namespace internal {

class InlinedStringField {
 public:
  InlinedStringField() = default;
  explicit InlinedStringField(std::string_view value) : value_(value) {}
  InlinedStringField(const InlinedStringField&) = delete;
  InlinedStringField& operator=(const InlinedStringField&) = delete;

  const std::string& Get() const { return value_; }
  // For in-place changes that stay within the capacity, or of a field that is not donated.
  std::string* UnsafeMutablePointer() { return &value_; }

  // Takes over `value`'s storage, leaving it empty. A donated field on an arena stops being
  // donated: its bit is cleared in `*donation_word` (`mask` selects it) and `message`
  // registers its destructor with the arena.
  void Set(std::string&& value, Arena* arena, bool donated, uint32_t* donation_word,
           uint32_t mask, MessageLite* message);

  // Replaces the value of a donated field: in place when it fits, else in a new arena buffer.
  void UpdateDonatedString(Arena* arena, std::string_view value);

  // Bytes of the arena buffer that holds a donated value of `length` characters (longer than
  // the inline storage); its capacity is one less.
  static constexpr size_t DonatedBufferSize(size_t length) { return (length & ~size_t{7}) + 8; }
  // Makes a donated field hold `length` unset characters in a new arena buffer.
  void InstallArenaBuffer(Arena* arena, size_t length);

 private:
  std::string value_;
};

static_assert(sizeof(InlinedStringField) == sizeof(std::string));

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_INLINED_STRING_FIELD_H_
