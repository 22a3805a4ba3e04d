/*
 * Manages a string field whose tagged pointer says who owns the string and how it may change. A
 * field starts at the shared default and gets its own string on the first write. Fixed strings are
 * rewritten in place while the value fits; handing out a mutable pointer or moving a string in
 * turns them into ordinary ones. The same arena, or null for a heap field, must be passed on each
 * call, since the fixed arena branches use it unchecked. The file also sets up the process-wide
 * empty string and builds lazy defaults.
 */
#include "msg/internal/arena_string_ptr.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "core/synchronization/mutex.h"
#include "msg/arena.h"
#include "msg/internal/string_layout.h"

namespace msg {
namespace internal {

namespace {

// Storage of the empty default, constructed before ordinary static initialisers and never
// destroyed, so that defaults stay usable during the whole life of the process.
union EmptyStringStorage {
  constexpr EmptyStringStorage() : unused(0) {}
  ~EmptyStringStorage() {}
  char unused;
  std::string value;
};
constinit EmptyStringStorage empty_string_storage;
std::once_flag empty_string_once;

__attribute__((constructor(101))) void InitMessageDefaults() { InitMsgDefaultsSlow(); }

}  // namespace

void InitMsgDefaultsSlow() {
  std::call_once(empty_string_once, [] {
    new (&empty_string_storage.value) std::string();
    // Stored after the string is constructed, with release order, so that an acquire load that
    // sees 1 also sees the finished string.
    std::atomic_ref<int>(init_msg_defaults_state).store(1, std::memory_order_release);
  });
}

std::string& fixed_address_empty_string = empty_string_storage.value;
const std::string kEmptyString;
int init_msg_defaults_state = 0;

// The mutex is shared by all LazyString objects. The pointer is read again under the lock, because
// another thread may have built the string while this one waited.
const std::string& LazyString::Init() const {
  static core::Mutex mutex;
  core::MutexLock lock(&mutex);
  const std::string* s = string_.load(std::memory_order_acquire);
  if (s == nullptr) {
    // Copied out before storage_ is written, so the construction does not depend on init_ staying
    // intact.
    const InitValue value = init_;
    s = new (storage_) std::string(value.data, value.size);
    string_.store(s, std::memory_order_release);
  }
  return *s;
}

// Needs a non-null arena. No cleanup is recorded, as the string and its characters share the one
// arena allocation.
void ArenaStringPtr::SetFixed(std::string_view value, Arena* arena) {
  void* memory = arena->Allocate(string_layout::FixedAllocationSize(value.size()));
  SetPointer(string_layout::ConstructFixed(memory, value), Tag::kFixed);
}

// The size to free is recomputed from the capacity, so a heap-fixed string must keep its original
// capacity for life. `fresh` must be complete before the call, since its source may lie in the old
// string.
void ArenaStringPtr::ReplaceHeapFixed(std::string* fresh) {
  std::string* fixed = UnsafeGetPointer();
  ::operator delete(fixed, string_layout::FixedAllocationSizeForCapacity(fixed->capacity()));
  SetPointer(fresh, Tag::kHeap);
}

std::string* ArenaStringPtr::NewEmpty(Arena* arena) {
  std::string* s;
  if (arena == nullptr) {
    s = new std::string();
    SetPointer(s, Tag::kHeap);
  } else {
    // No cleanup is added for a string from the string block, unlike for a fixed string that
    // becomes mutable.
    s = new (arena->AllocateFromStringBlock()) std::string();
    SetPointer(s, Tag::kMutableArena);
  }
  return s;
}

void ArenaStringPtr::AssignOwn(std::string_view value, Arena* arena) {
  switch (tag()) {
    case Tag::kFixed: {
      std::string* s = UnsafeGetPointer();
      // With a capacity of 20, a value of 12 bytes is written in place, while one of 21 bytes
      // needs a new string.
      if (value.size() <= s->capacity()) {
        string_layout::AssignInPlace(s, value);
      } else {
        SetFixed(value, arena);  // the old string stays in the arena
      }
      return;
    }
    case Tag::kHeapFixed: {
      std::string* s = UnsafeGetPointer();
      if (value.size() <= s->capacity()) {
        string_layout::AssignInPlace(s, value);
      } else {
        ReplaceHeapFixed(new std::string(value));  // made first: `value` may lie in s
      }
      return;
    }
    case Tag::kHeap:
    case Tag::kMutableArena:
      UnsafeGetPointer()->assign(value.data(), value.size());
      return;
    case Tag::kDefault:
      if (arena != nullptr) {
        SetFixed(value, arena);
      } else {
        SetPointer(new std::string(value), Tag::kHeap);
      }
      return;
  }
}

void ArenaStringPtr::Set(std::string_view value, Arena* arena) { AssignOwn(value, arena); }

void ArenaStringPtr::Set(const std::string& value, Arena* arena) {
  // Assigning a string to itself is a no-op. The default is excluded, so that setting a field to
  // the default's own string still gives it one of its own.
  if (!IsDefault() && tag() != Tag::kFixed && UnsafeGetPointer() == &value) return;
  AssignOwn(value, arena);
}

void ArenaStringPtr::Set(std::string&& value, Arena* arena) {
  switch (tag()) {
    case Tag::kFixed: {
      std::string* s = UnsafeGetPointer();
      string_layout::MoveIntoFixed(s, std::move(value));
      // The string may now own a heap buffer that the arena would not free, so its destructor is
      // recorded. The new tag keeps later calls from recording it again.
      arena->AddCleanup(s, &cleanup::arena_destruct_object<std::string>);
      SetPointer(s, Tag::kMutableArena);
      return;
    }
    case Tag::kHeapFixed:
      ReplaceHeapFixed(new std::string(std::move(value)));
      return;
    case Tag::kHeap:
    case Tag::kMutableArena:
      *UnsafeGetPointer() = std::move(value);
      return;
    case Tag::kDefault:
      *NewEmpty(arena) = std::move(value);
      return;
  }
}

std::string* ArenaStringPtr::Mutable(Arena* arena) {
  switch (tag()) {
    case Tag::kHeap:
    case Tag::kMutableArena:
      return UnsafeGetPointer();
    case Tag::kFixed: {
      std::string* s = UnsafeGetPointer();
      string_layout::DetachFixed(s);
      arena->AddCleanup(s, &cleanup::arena_destruct_object<std::string>);
      SetPointer(s, Tag::kMutableArena);
      return s;
    }
    case Tag::kHeapFixed: {
      // The contents are copied before ReplaceHeapFixed frees the old string.
      std::string* s = new std::string(*UnsafeGetPointer());
      ReplaceHeapFixed(s);
      return s;
    }
    case Tag::kDefault:
      break;
  }
  return NewEmpty(arena);
}

// For callers that overwrite the contents: fixed strings come back empty, but an already mutable
// string is returned with its old text.
std::string* ArenaStringPtr::MutableNoCopy(Arena* arena) {
  switch (tag()) {
    case Tag::kHeap:
    case Tag::kMutableArena:
      return UnsafeGetPointer();
    case Tag::kFixed: {
      std::string* s = new (UnsafeGetPointer()) std::string();
      arena->AddCleanup(s, &cleanup::arena_destruct_object<std::string>);
      SetPointer(s, Tag::kMutableArena);
      return s;
    }
    case Tag::kHeapFixed: {
      std::string* s = new std::string();
      ReplaceHeapFixed(s);
      return s;
    }
    case Tag::kDefault:
      break;
  }
  return NewEmpty(arena);
}

// Arena strings and the default are left alone. Pointer and tag are not reset, so the field must
// not be used afterwards.
void ArenaStringPtr::Destroy() {
  if (tag() == Tag::kHeap) {
    delete UnsafeGetPointer();
  } else if (tag() == Tag::kHeapFixed) {
    std::string* s = UnsafeGetPointer();
    ::operator delete(s, string_layout::FixedAllocationSizeForCapacity(s->capacity()));
  }
}

// Keeps the string and its tag, so a later write can reuse the capacity; a default field stays as
// it is.
void ArenaStringPtr::ClearToEmpty() {
  switch (tag()) {
    case Tag::kDefault:
      return;
    case Tag::kFixed:
    case Tag::kHeapFixed:
      string_layout::AssignInPlace(UnsafeGetPointer(), {});
      return;
    case Tag::kHeap:
    case Tag::kMutableArena:
      UnsafeGetPointer()->clear();
      return;
  }
}

void ArenaStringPtr::ClearToDefault(const LazyString& default_value, Arena* arena) {
  if (IsDefault()) return;
  const std::string& value = default_value.get();
  // A fixed string may be too small for the default text, and AssignOwn then replaces it.
  if (tag() == Tag::kFixed || tag() == Tag::kHeapFixed) {
    AssignOwn(value, arena);
  } else if (UnsafeGetPointer() != &value) {
    UnsafeGetPointer()->assign(value);
  }
}

// Splits at the last slash: "a/b/pkg.A" gives "a/b/" and "pkg.A". Without a slash, or with nothing
// after it, the result is false and both outputs stay untouched. Only `prefix` may be null.
bool ParseAnyTypeUrl(std::string_view type_url, std::string* prefix,
                     std::string* full_type_name) {
  const size_t slash = type_url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == type_url.size()) return false;
  if (prefix != nullptr) prefix->assign(type_url.substr(0, slash + 1));
  full_type_name->assign(type_url.substr(slash + 1));
  return true;
}

}  // namespace internal
}  // namespace msg
