// The one place that writes into std::string internals: arena strings whose characters live in
// the arena next to the string object ("fixed-size" strings).
//
// Assumed layout (checked by string_layout_test.cc): a 32-byte object holding the data pointer
// at offset 0, the length at offset 8, and at offset 16 either the 16-byte inline buffer (short
// form, data == object + 16, at most 15 characters) or the capacity word (long form, capacity
// excluding the terminating NUL). A fixed long string's data pointer points into the arena, so
// it must never reach a string operation that could free or reallocate its characters: callers
// change it only through these functions, within its capacity. No function here allocates.
#ifndef MSG_INTERNAL_STRING_LAYOUT_H_
#define MSG_INTERNAL_STRING_LAYOUT_H_

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace msg {
namespace internal {
namespace string_layout {

inline constexpr size_t kObjectSize = sizeof(std::string);
inline constexpr size_t kInlineCapacity = 15;
inline constexpr size_t kLengthOffset = 8;
inline constexpr size_t kCapacityOffset = 16;
static_assert(kObjectSize == 32, "string layout assumed by fixed-size arena strings");

// Bytes of the one arena allocation of a fixed string of `length` characters.
constexpr size_t FixedAllocationSize(size_t length) {
  return length <= kInlineCapacity ? kObjectSize : (length & ~size_t{7}) + kObjectSize + 8;
}

// Bytes of the one allocation of a fixed string of capacity `capacity` (FixedCapacity of its
// length).
constexpr size_t FixedAllocationSizeForCapacity(size_t capacity) {
  return capacity <= kInlineCapacity ? kObjectSize : kObjectSize + capacity + 1;
}

// Capacity of a fixed string of `length` characters.
constexpr size_t FixedCapacity(size_t length) {
  return length <= kInlineCapacity ? kInlineCapacity : (length | 7);
}

static_assert(FixedAllocationSizeForCapacity(FixedCapacity(16)) == FixedAllocationSize(16) &&
                  FixedAllocationSizeForCapacity(FixedCapacity(127)) == FixedAllocationSize(127),
              "a fixed string's allocation follows from its capacity");

// Copies `length` characters, from 16 to 32 of them, by two 16-byte moves that overlap when
// there are fewer than 32: a copy this short costs less inline than through a call.
inline void CopyShortRun(char* to, const char* from, size_t length) {
  char head[16], tail[16];
  std::memcpy(head, from, 16);
  std::memcpy(tail, from + length - 16, 16);
  std::memcpy(to, head, 16);
  std::memcpy(to + length - 16, tail, 16);
}

// Lays out a fixed string of `value` in `memory` of FixedAllocationSize(value.size()) bytes.
inline std::string* ConstructFixed(void* memory, std::string_view value) {
  if (value.size() <= kInlineCapacity) return new (memory) std::string(value);
  char* object = static_cast<char*>(memory);
  char* data = object + kObjectSize;
  const size_t length = value.size();
  const size_t capacity = FixedCapacity(length);
  if (length <= 32) {
    CopyShortRun(data, value.data(), length);
  } else {
    std::memcpy(data, value.data(), length);
  }
  data[length] = '\0';
  std::memcpy(object, &data, sizeof(data));
  std::memcpy(object + kLengthOffset, &length, sizeof(length));
  std::memcpy(object + kCapacityOffset, &capacity, sizeof(capacity));
  return std::launder(reinterpret_cast<std::string*>(object));
}

// Lays out a string of `length` <= kInlineCapacity characters at `chars` in `memory` (kObjectSize
// bytes), in its inline buffer. All kInlineCapacity + 1 bytes at `chars` must be readable: they
// are copied whole, what follows the characters landing in the unused end of the buffer. A copy
// of a length known only to be small is expanded by the compiler into a string-move instruction,
// slow to start; two fixed 8-byte moves are not.
inline std::string* ConstructInlineFromReadable(void* memory, const char* chars, size_t length) {
  char* object = static_cast<char*>(memory);
  char* buffer = object + kCapacityOffset;
  std::memcpy(buffer, chars, kInlineCapacity + 1);
  buffer[length] = '\0';
  std::memcpy(object, &buffer, sizeof(buffer));
  std::memcpy(object + kLengthOffset, &length, sizeof(length));
  return std::launder(reinterpret_cast<std::string*>(object));
}
static_assert(kObjectSize - kCapacityOffset == kInlineCapacity + 1,
              "the inline buffer follows the length");

// Lays out an empty fixed string in `memory` of FixedAllocationSize(length) bytes, with the
// capacity of a fixed string of `length` characters.
inline std::string* ConstructFixedForLength(void* memory, size_t length) {
  if (length <= kInlineCapacity) return new (memory) std::string();
  char* object = static_cast<char*>(memory);
  char* data = object + kObjectSize;
  const size_t size = 0;
  const size_t capacity = FixedCapacity(length);
  data[0] = '\0';
  std::memcpy(object, &data, sizeof(data));
  std::memcpy(object + kLengthOffset, &size, sizeof(size));
  std::memcpy(object + kCapacityOffset, &capacity, sizeof(capacity));
  return std::launder(reinterpret_cast<std::string*>(object));
}

// Sets the length of a string whose first `length` characters (within its capacity) were
// written through data().
inline void SetLengthInPlace(std::string* s, size_t length) {
  s->data()[length] = '\0';
  std::memcpy(reinterpret_cast<char*>(s) + kLengthOffset, &length, sizeof(length));
}

// Replaces the contents of a fixed string with `value`, which fits its capacity.
inline void AssignInPlace(std::string* s, std::string_view value) {
  char* data = s->data();
  if (!value.empty()) std::memmove(data, value.data(), value.size());
  data[value.size()] = '\0';
  const size_t length = value.size();
  std::memcpy(reinterpret_cast<char*>(s) + kLengthOffset, &length, sizeof(length));
}

// Makes `s` use `buffer` (capacity + 1 bytes, owned by someone else) as its storage, holding
// its first `length` characters; what `s` used before is neither read nor freed.
inline void InstallBuffer(std::string* s, char* buffer, size_t length, size_t capacity) {
  char* object = reinterpret_cast<char*>(s);
  buffer[length] = '\0';
  std::memcpy(object, &buffer, sizeof(buffer));
  std::memcpy(object + kLengthOffset, &length, sizeof(length));
  std::memcpy(object + kCapacityOffset, &capacity, sizeof(capacity));
}

// Whether a string keeps its characters inside its object.
inline bool IsInline(const std::string& s) {
  return s.data() == reinterpret_cast<const char*>(&s) + kCapacityOffset;
}

// Turns a fixed string into an ordinary one that owns its characters (a copy on the heap when
// they lived in the arena). The old characters are left where they are.
inline void DetachFixed(std::string* s) {
  if (IsInline(*s)) return;
  std::string copy(*s);
  new (s) std::string(std::move(copy));
}

// Replaces a fixed string's representation with `value`'s, leaving `value` empty.
inline void MoveIntoFixed(std::string* s, std::string&& value) {
  new (s) std::string(std::move(value));
}

}  // namespace string_layout
}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_STRING_LAYOUT_H_
