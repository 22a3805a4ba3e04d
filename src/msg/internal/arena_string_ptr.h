// ArenaStringPtr: the one-word representation of a singular string or bytes field. The word is
// the address of a std::string with a 2-bit tag saying who owns the object and its characters:
//   0 default        the field's shared default value; never written
//   2 heap           object from new, owned by the field (Destroy deletes it)
//   3 arena mutable  object in the arena (a string-block slot, or a former fixed string whose
//                    destructor the arena now runs); owns its characters
//   1 arena fixed    object and characters in one arena allocation, never destroyed; changed
//                    only within its capacity
//   4 heap fixed     object and characters in one heap allocation, owned by the field (made by
//                    the parser for a string too long to live inside its object); changed only
//                    within its capacity, else replaced by a heap string
// LazyString is the default value of a field with a non-empty default, built on first use.
//
// Not thread-safe for writing (a field belongs to its message); LazyString::Init may race.
#ifndef MSG_INTERNAL_ARENA_STRING_PTR_H_
#define MSG_INTERNAL_ARENA_STRING_PTR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace msg {

class Arena;

namespace internal {

// The default of every string field without an explicit default; never destroyed.
extern std::string& fixed_address_empty_string;
// An empty string destroyed at exit.
extern const std::string kEmptyString;
// 1 once the start-up initialiser of the default values has run.
extern int init_msg_defaults_state;
// Constructs fixed_address_empty_string once and then sets init_msg_defaults_state to 1 with
// release ordering; callers read the state with acquire ordering and call this only while 0.
void InitMsgDefaultsSlow();

// A default value built lazily from its initial characters. Constant-initialisable.
class LazyString {
 public:
  constexpr LazyString(const char* data, size_t size) : init_{data, size}, string_(nullptr) {}

  // The built string; builds it when needed.
  const std::string& get() const {
    const std::string* s = string_.load(std::memory_order_acquire);
    return s != nullptr ? *s : Init();
  }

  // Builds the string once, under a process-wide mutex.
  const std::string& Init() const;

 private:
  struct InitValue {
    const char* data;
    size_t size;
  };
  union {
    mutable InitValue init_;
    mutable char storage_[sizeof(std::string)];
  };
  mutable std::atomic<const std::string*> string_;
};

class ArenaStringPtr {
 public:
  enum class Tag : uintptr_t {
    kDefault = 0,
    kFixed = 1,
    kHeap = 2,
    kMutableArena = 3,
    kHeapFixed = 4
  };

  // A field holding the global empty default.
  constexpr ArenaStringPtr() : word_(0) {}
  void InitDefault() { word_ = 0; }

  const std::string& Get() const {
    return IsDefault() ? fixed_address_empty_string : *UnsafeGetPointer();
  }
  // The value, or `default_value` when the field holds its default.
  const std::string& Get(const LazyString& default_value) const {
    return IsDefault() ? default_value.get() : *UnsafeGetPointer();
  }

  Tag tag() const { return static_cast<Tag>(word_ & kTagMask); }
  bool IsDefault() const { return tag() == Tag::kDefault; }
  std::string* UnsafeGetPointer() const { return reinterpret_cast<std::string*>(word_ & ~kTagMask); }

  void Set(std::string_view value, Arena* arena);
  void Set(const std::string& value, Arena* arena);
  void Set(std::string&& value, Arena* arena);
  void Set(const char* value, Arena* arena) { Set(std::string_view(value), arena); }

  // The field's own string, made when it has none (not copying the default).
  std::string* Mutable(Arena* arena);
  // As Mutable, but the contents may be dropped.
  std::string* MutableNoCopy(Arena* arena);

  // Frees a heap string (plain or fixed); nothing for the other tags.
  void Destroy();
  // Empties the string, keeping its capacity.
  void ClearToEmpty();
  // Sets the field's own string to the default's value.
  void ClearToDefault(const LazyString& default_value, Arena* arena);

 private:
  friend class EpsCopyInputStream;  // the parser's arena-string reads
  static constexpr uintptr_t kTagMask = 7;  // string objects are 8-aligned

  void SetPointer(std::string* s, Tag tag) {
    word_ = reinterpret_cast<uintptr_t>(s) | static_cast<uintptr_t>(tag);
  }
  void SetFixed(std::string_view value, Arena* arena);
  // Replaces a heap fixed string with `fresh`, a heap string, and frees the fixed one.
  void ReplaceHeapFixed(std::string* fresh);
  std::string* NewEmpty(Arena* arena);
  void AssignOwn(std::string_view value, Arena* arena);

  uintptr_t word_;
};

// Splits a type URL at its last "/": `prefix` (may be null) gets the URL up to and including it,
// `full_type_name` the rest. False when there is no "/" or it is the last character.
bool ParseAnyTypeUrl(std::string_view type_url, std::string* prefix,
                     std::string* full_type_name);

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_ARENA_STRING_PTR_H_
