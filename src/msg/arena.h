// msg::Arena: the optional owner of messages, strings and repeated-field storage. Everything
// made on an arena is carved out of large blocks and released at once when the arena dies;
// destructors recorded with the arena run then, newest first per thread.
//
// Thread-safe: any number of threads may allocate at once, each from a serial arena of its own
// found through a thread-local cache, with no lock on the common path. Destruction must not
// overlap any other use. Allocation never returns null (exhaustion ends the process).
#ifndef MSG_ARENA_H_
#define MSG_ARENA_H_

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "msg/internal/arena_cleanup.h"
#include "msg/internal/thread_safe_arena.h"

namespace msg {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes, n a multiple of 8, 8-aligned; nothing is destroyed.
  void* Allocate(size_t n) { return impl_.Allocate(n); }

  // Storage for a repeated-field array of n bytes; may reuse a block handed back with
  // RecycleArrayBlock.
  void* AllocateForArray(size_t n) { return impl_.AllocateForArray(n); }

  // Memory for one object of n bytes at `align`, whose `destructor` (never null) runs when the
  // arena dies.
  void* AllocateAlignedWithCleanup(size_t n, size_t align, void (*destructor)(void*)) {
    return impl_.AllocateAlignedWithCleanup(n, align, destructor);
  }

  // Records `destructor` (never null) to run on `object` when the arena dies.
  void AddCleanup(const void* object, void (*destructor)(void*)) {
    impl_.AddCleanup(object, destructor);
  }

  // An unconstructed std::string slot; the caller constructs the string in place and the arena
  // destroys it.
  void* AllocateFromStringBlock() { return impl_.AllocateFromStringBlock(); }

  // Hands back an array block of `size` bytes that a repeated field no longer uses.
  void RecycleArrayBlock(void* block, size_t size) { impl_.RecycleArrayBlock(block, size); }

  // Constructs a T on `arena` (on the heap when `arena` is null). Its destructor is recorded
  // unless it is trivial.
  template <typename T, typename... Args>
  static T* Create(Arena* arena, Args&&... args) {
    if (arena == nullptr) {
      if constexpr (std::is_constructible_v<T, Args...>) {
        return new T(std::forward<Args>(args)...);
      } else {
        return new T{std::forward<Args>(args)...};
      }
    }
    void* memory;
    if constexpr (std::is_trivially_destructible_v<T>) {
      memory = arena->Allocate((sizeof(T) + 7) & ~size_t{7});
    } else {
      memory = arena->AllocateAlignedWithCleanup(
          sizeof(T), alignof(T), &internal::cleanup::arena_destruct_object<T>);
    }
    return Construct<T>(memory, std::forward<Args>(args)...);
  }

  internal::ThreadSafeArena& impl() { return impl_; }

 private:
  // An aggregate without a matching constructor is initialised member by member: not every
  // compiler the tree builds with takes parentheses for that.
  template <typename T, typename... Args>
  static T* Construct(void* memory, Args&&... args) {
    if constexpr (std::is_constructible_v<T, Args...>) {
      return new (memory) T(std::forward<Args>(args)...);
    } else {
      return new (memory) T{std::forward<Args>(args)...};
    }
  }

  internal::ThreadSafeArena impl_;
};

}  // namespace msg

#endif  // MSG_ARENA_H_
