// The heap leak checker's process-wide state, shared by its activation and checks
// (heap_checker.cc) and its liveness walk (heap_checker_walk.cc). Everything here is guarded by
// heap_checker_lock unless a comment says otherwise, and every container takes its memory from the
// checker's own arena (Allocator), never from the process allocator.
#ifndef BASE_INTERNAL_HEAP_CHECKER_STATE_H_
#define BASE_INTERNAL_HEAP_CHECKER_STATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_set>

#include "base/heap_profile_table.h"
#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/spinlock.h"

namespace base {
namespace internal {
namespace heapcheck {

// The checker's arena, counting the blocks it has handed out and not yet taken back.
class Allocator {
 public:
  static void Init();
  static void* Allocate(size_t n);
  static void Free(void* p);
  static core::base_internal::LowLevelAlloc::Arena* arena_;
  static int alloc_count_;
};

// Containers of the checker allocate through this.
template <class T>
class STLAllocator {
 public:
  using value_type = T;
  STLAllocator() = default;
  template <class U>
  STLAllocator(const STLAllocator<U>&) {}  // NOLINT: conversions between node types
  T* allocate(size_t n) { return static_cast<T*>(Allocator::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) { Allocator::Free(p); }
  template <class U>
  bool operator==(const STLAllocator<U>&) const {
    return true;
  }
};

// Constructs a T in the checker's arena; DeleteAndNull destroys it and frees its memory.
template <class T, class... Args>
T* NewInArena(Args&&... args) {
  return new (Allocator::Allocate(sizeof(T))) T(static_cast<Args&&>(args)...);
}
template <class T>
void DeleteAndNull(T** p) {
  (*p)->~T();
  Allocator::Free(*p);
  *p = nullptr;
}

// A range the liveness walk scans, with its HeapLeakChecker::ObjectKind.
struct AllocObject {
  const void* ptr;
  uintptr_t size;
  int place;
  bool operator==(const AllocObject& o) const {
    return ptr == o.ptr && size == o.size && place == o.place;
  }
};
struct AllocObjectHash {
  size_t operator()(const AllocObject& o) const {
    return std::hash<uintptr_t>()(reinterpret_cast<uintptr_t>(o.ptr)) * 31 +
           std::hash<uintptr_t>()(o.size);
  }
};
using IgnoredObjectsSet =
    std::unordered_set<AllocObject, AllocObjectHash, std::equal_to<AllocObject>,
                       STLAllocator<AllocObject>>;

struct RangeValue {
  uintptr_t start_address;
  int max_depth;
};
// Code ranges by end address.
using DisabledRangeMap = std::map<uintptr_t, RangeValue, std::less<uintptr_t>,
                                  STLAllocator<std::pair<const uintptr_t, RangeValue>>>;
using GlobalRegionCallerRangeMap =
    std::map<uintptr_t, uintptr_t, std::less<uintptr_t>,
             STLAllocator<std::pair<const uintptr_t, uintptr_t>>>;

extern core::base_internal::SpinLock heap_checker_lock;
extern bool heap_checker_on;
extern bool constructor_heap_profiling;
extern HeapProfileTable* heap_profile;
extern size_t max_heap_object_size;
extern uintptr_t min_heap_address;
extern uintptr_t max_heap_address;
extern IgnoredObjectsSet* ignored_objects;
extern DisabledRangeMap* disabled_ranges;
extern GlobalRegionCallerRangeMap* global_region_caller_ranges;
// Cached by the flags' update callbacks; read inside locked code instead of the flags.
extern bool g_heap_check_is_enabled;
extern bool g_heap_check_ignore_global_live;

}  // namespace heapcheck
}  // namespace internal
}  // namespace base

#endif  // BASE_INTERNAL_HEAP_CHECKER_STATE_H_
