// MallocHook: lists of callbacks through which profilers and checkers observe the process's memory
// traffic.
//
// The hooks see every allocation and deallocation of the main allocator and of hooked low-level
// arenas, sampled allocations, and every change of the address space made through the exported
// `mmap`, `mmap64`, `munmap`, `mremap` and `sbrk` of this program (which every caller in the
// process, shared objects loaded later included, reaches instead of the C library's).
//
// Each kind of hook has one `HookList`: 7 slots read without locks. Adding and removing take one
// spin lock shared by all lists; invoking copies the slots with atomic loads and calls the copies,
// so a hook may add or remove hooks, allocate or map memory. Hooks are called concurrently from
// every thread and must be thread-safe. Nothing here allocates.
//
// The first allocation, mapping or non-zero `sbrk` of the process runs, exactly once and in this
// order, MallocHook_InitAtFirstAllocation_HeapLeakChecker and
// MallocHook_InitAtFirstAllocation_MmapProfiler (see malloc_hook_platform.h).
//
// Code sections: the exported mapping functions, the slow invocation functions and the low-level
// allocator's entry points lie in the section `malloc_hook`; the main allocator puts its own code
// in `vornel_malloc`. The linker makes start and stop symbols for each section that exists, so that
// a stack trace taken inside a hook can be cut where the allocator was entered.
#ifndef CORE_BASE_INTERNAL_MALLOC_HOOK_H_
#define CORE_BASE_INTERNAL_MALLOC_HOOK_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/attributes.h"
#include "core/base/internal/spinlock.h"
#include "core/time/time.h"

// Places a function in the hook section.
#define CORE_ATTRIBUTE_SECTION_MALLOC_HOOK CORE_ATTRIBUTE_SECTION(malloc_hook)
// Places a function in the main allocator's section.
#define CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC CORE_ATTRIBUTE_SECTION(vornel_malloc)

// Start and stop markers of the sections. They are weak: a section that the program does not
// contain has markers that read as zero (the two "other" sections are never present here).
extern "C" {
extern const char __start_malloc_hook[] __attribute__((weak));
extern const char __stop_malloc_hook[] __attribute__((weak));
extern const char __start_vornel_malloc[] __attribute__((weak));
extern const char __stop_vornel_malloc[] __attribute__((weak));
extern const char __start_other_malloc_a[] __attribute__((weak));
extern const char __stop_other_malloc_a[] __attribute__((weak));
extern const char __start_other_malloc_b[] __attribute__((weak));
extern const char __stop_other_malloc_b[] __attribute__((weak));
}

namespace core {
namespace base_internal {

// The section in which a stack frame's code lies.
enum HookSection : int {
  kNoSection = 0,
  kVornelMallocSection = 1,  // the main allocator
  kMallocHookSection = 2,    // hooks, low-level allocator entry points, exported mapping calls
  kOtherMallocSectionA = 3,  // optional sections of other components; absent in this program
  kOtherMallocSectionB = 4,
};

// The section holding `pc`, kNoSection when none does. Async-signal-safe.
HookSection GetHookSection(const void* pc);

// Frames of at most `count` return addresses into `frames`, leaving out the `skip` innermost;
// returns how many it stored.
using StackUnwinder = int (*)(void** frames, int count, int skip);

class MallocHook {
 public:
  // What an allocation reports: the block, the requested size, and a word whose meaning the
  // allocator and its hooks agree on (0 from the low-level allocator).
  struct NewInfo {
    const void* ptr;
    size_t requested_size;
    uintptr_t extra;
  };
  // What a deallocation reports: the block and a word as above.
  struct DeleteInfo {
    const void* ptr;
    uintptr_t extra;
  };
  // A sampled allocation as the allocator reports it, the same record at allocation and at
  // deallocation.
  struct SampledAlloc {
    int64_t handle;              // non-zero, unique among live sampled allocations
    size_t requested_size;
    size_t requested_alignment;
    size_t allocated_size;
    double weight;               // how many allocations of this size the sample stands for
    int32_t stack_depth;         // valid entries of `stack`
    void* const* stack;          // return addresses of the allocation, innermost first
    core::Time allocation_time;
    const void* norvik_handle;   // the memory-stats handle; null when no stats library is linked
    const void* ptr;             // the sampled object
  };

  using NewHook = void (*)(const NewInfo& info);
  using LegacyNewHook = void (*)(const void* ptr, size_t size);
  using DeleteHook = void (*)(const DeleteInfo& info);
  using LegacyDeleteHook = void (*)(const void* ptr);
  using SampledNewHook = void (*)(const SampledAlloc& sampled);
  using SampledDeleteHook = void (*)(const SampledAlloc& sampled);
  using PreMmapHook = void (*)(const void* start, size_t size, int protection, int flags, int fd,
                               off_t offset);
  // Returns true when it performed the mapping itself; *result then holds the mapping's result.
  using MmapReplacement = bool (*)(const void* start, size_t size, int protection, int flags,
                                   int fd, off_t offset, void** result);
  using MmapHook = void (*)(const void* result, const void* start, size_t size, int protection,
                            int flags, int fd, off_t offset);
  using PreMunmapHook = void (*)(const void* start, size_t size);
  // Returns true when it performed the unmapping itself; *result then holds its result.
  using MunmapReplacement = bool (*)(const void* start, size_t size, int* result);
  using MunmapHook = void (*)(const void* start, size_t size, int result);
  using MremapHook = void (*)(const void* result, const void* old_addr, size_t old_size,
                              size_t new_size, int flags, const void* new_addr);
  using PreSbrkHook = void (*)(ptrdiff_t increment);
  using SbrkHook = void (*)(const void* result, ptrdiff_t increment);

  // Registration: false for a null hook, a full list (add) or a hook not in the list (remove).
  // A successful change of the new or delete list calls MallocHook_HooksChanged.
  static bool AddNewHook(NewHook hook);
  static bool RemoveNewHook(NewHook hook);
  static bool AddDeleteHook(DeleteHook hook);
  static bool RemoveDeleteHook(DeleteHook hook);
  static bool AddSampledNewHook(SampledNewHook hook);
  static bool AddSampledDeleteHook(SampledDeleteHook hook);
  static bool AddMmapHook(MmapHook hook);
  static bool RemoveMmapHook(MmapHook hook);
  static bool AddMunmapHook(MunmapHook hook);
  static bool RemoveMunmapHook(MunmapHook hook);
  static bool AddMremapHook(MremapHook hook);
  static bool RemoveMremapHook(MremapHook hook);
  static bool AddSbrkHook(SbrkHook hook);
  static bool RemoveSbrkHook(SbrkHook hook);
  // Only the initial hooks are ever removed from these lists; nothing adds to them.
  static bool RemovePreMmapHook(PreMmapHook hook);
  static bool RemovePreSbrkHook(PreSbrkHook hook);

  // Invocation: one test of the list's `used_end` on the fast path.
  static inline void InvokeNewHook(const NewInfo& info);
  static inline void InvokeDeleteHook(const DeleteInfo& info);
  static inline void InvokeSampledNewHook(const SampledAlloc& sampled);
  static inline void InvokeSampledDeleteHook(const SampledAlloc& sampled);
  static inline void InvokePreMmapHook(const void* start, size_t size, int protection, int flags,
                                       int fd, off_t offset);
  static inline bool InvokeMmapReplacement(const void* start, size_t size, int protection,
                                           int flags, int fd, off_t offset, void** result);
  static inline void InvokeMmapHook(const void* result, const void* start, size_t size,
                                    int protection, int flags, int fd, off_t offset);
  static inline void InvokePreMunmapHook(const void* start, size_t size);
  static inline bool InvokeMunmapReplacement(const void* start, size_t size, int* result);
  static inline void InvokeMunmapHook(const void* start, size_t size, int result);
  static inline void InvokeMremapHook(const void* result, const void* old_addr, size_t old_size,
                                      size_t new_size, int flags, const void* new_addr);
  static inline void InvokePreSbrkHook(ptrdiff_t increment);
  static inline void InvokeSbrkHook(const void* result, ptrdiff_t increment);

  static void InvokeNewHookSlow(const NewInfo& info);
  static void InvokeDeleteHookSlow(const DeleteInfo& info);
  static void InvokeSampledNewHookSlow(const SampledAlloc& sampled);
  static void InvokeSampledDeleteHookSlow(const SampledAlloc& sampled);
  static void InvokePreMmapHookSlow(const void* start, size_t size, int protection, int flags,
                                    int fd, off_t offset);
  static bool InvokeMmapReplacementSlow(const void* start, size_t size, int protection, int flags,
                                        int fd, off_t offset, void** result);
  static void InvokeMmapHookSlow(const void* result, const void* start, size_t size,
                                 int protection, int flags, int fd, off_t offset);
  static void InvokePreMunmapHookSlow(const void* start, size_t size);
  static bool InvokeMunmapReplacementSlow(const void* start, size_t size, int* result);
  static void InvokeMunmapHookSlow(const void* start, size_t size, int result);
  static void InvokeMremapHookSlow(const void* result, const void* old_addr, size_t old_size,
                                   size_t new_size, int flags, const void* new_addr);
  static void InvokePreSbrkHookSlow(ptrdiff_t increment);
  static void InvokeSbrkHookSlow(const void* result, ptrdiff_t increment);

  // The system calls themselves, seen by no pre- or post-hook: the first replacement, when one is
  // installed and handles the call, else the raw `mmap` / `munmap` system call. Results and errno
  // as for the C functions. Async-signal-safe when no replacement is installed.
  static void* UnhookedMMap(void* start, size_t size, int protection, int flags, int fd,
                            off_t offset);
  static int UnhookedMUnmap(void* start, size_t size);

  // For a stack trace taken inside a hook. With `sections` null: the frames of the caller of the
  // allocator, i.e. those beyond the innermost frame that lies in an allocator or hook section
  // (0 when no frame does). With `sections`: the innermost min(max_depth, frames) frames as they
  // are, and each frame's HookSection in `sections`. `unwinder` takes the frames. Returns the
  // number of frames stored in `result`.
  static int GetCallerStackTraceAndSections(void** result, int* sections, int max_depth,
                                            int unused, StackUnwinder unwinder);
};

namespace malloc_hook_internal {

inline constexpr int kHookListMaxValues = 7;

// A fixed list of hooks, constant-initialised so that it works before any constructor has run.
// Slots hold a hook or null; every slot at or above `used_end` is null.
template <typename T>
struct HookList {
  constexpr HookList() : used_end(0), slots{} {}
  constexpr explicit HookList(T initial) : used_end(1), slots{initial} {}

  // True when no hook may be present; one relaxed load.
  bool empty() const { return used_end.load(std::memory_order_relaxed) == 0; }

  // Stores `hook` in the lowest free slot; false for null or when all slots are taken.
  bool Add(T hook);
  // Clears the slot holding `hook` and lowers `used_end` past trailing free slots; false for null
  // or when `hook` is not present.
  bool Remove(T hook);
  // Copies the present hooks, in slot order, into out[0..n) with n <= max; returns n.
  int Traverse(T* out, int max) const;

  std::atomic<int> used_end;
  std::atomic<T> slots[kHookListMaxValues];
};

// Serialises Add and Remove of every list; a leaf lock.
extern SpinLock hooklist_spinlock;

template <typename T>
bool HookList<T>::Add(T hook) {
  if (hook == nullptr) return false;
  SpinLockHolder l(&hooklist_spinlock);
  int index = 0;
  while (index < kHookListMaxValues && slots[index].load(std::memory_order_relaxed) != nullptr) {
    ++index;
  }
  if (index == kHookListMaxValues) return false;
  slots[index].store(hook, std::memory_order_release);
  if (index >= used_end.load(std::memory_order_relaxed)) {
    used_end.store(index + 1, std::memory_order_release);
  }
  return true;
}

template <typename T>
bool HookList<T>::Remove(T hook) {
  if (hook == nullptr) return false;
  SpinLockHolder l(&hooklist_spinlock);
  const int end = used_end.load(std::memory_order_relaxed);
  int index = 0;
  while (index < end && slots[index].load(std::memory_order_relaxed) != hook) ++index;
  if (index == end) return false;
  slots[index].store(nullptr, std::memory_order_relaxed);
  if (index == end - 1) {
    int new_end = index;
    while (new_end > 0 && slots[new_end - 1].load(std::memory_order_relaxed) == nullptr) --new_end;
    used_end.store(new_end, std::memory_order_release);
  }
  return true;
}

template <typename T>
int HookList<T>::Traverse(T* out, int max) const {
  int end = used_end.load(std::memory_order_acquire);
  if (end > kHookListMaxValues) end = kHookListMaxValues;
  int n = 0;
  for (int i = 0; i < end && n < max; ++i) {
    T hook = slots[i].load(std::memory_order_acquire);
    if (hook != nullptr) out[n++] = hook;
  }
  return n;
}

extern HookList<MallocHook::NewHook> new_hooks_;
extern HookList<MallocHook::LegacyNewHook> legacy_new_hooks_;
extern HookList<MallocHook::DeleteHook> delete_hooks_;
extern HookList<MallocHook::LegacyDeleteHook> legacy_delete_hooks_;
extern HookList<MallocHook::SampledNewHook> sampled_new_hooks_;
extern HookList<MallocHook::SampledDeleteHook> sampled_delete_hooks_;
extern HookList<MallocHook::PreMmapHook> premmap_hooks_;
extern HookList<MallocHook::MmapReplacement> mmap_replacement_;
extern HookList<MallocHook::MmapHook> mmap_hooks_;
extern HookList<MallocHook::PreMunmapHook> premunmap_hooks_;
extern HookList<MallocHook::MunmapReplacement> munmap_replacement_;
extern HookList<MallocHook::MunmapHook> munmap_hooks_;
extern HookList<MallocHook::MremapHook> mremap_hooks_;
extern HookList<MallocHook::PreSbrkHook> presbrk_hooks_;
extern HookList<MallocHook::SbrkHook> sbrk_hooks_;

}  // namespace malloc_hook_internal

inline void MallocHook::InvokeNewHook(const NewInfo& info) {
  if (!malloc_hook_internal::new_hooks_.empty() ||
      !malloc_hook_internal::legacy_new_hooks_.empty()) {
    InvokeNewHookSlow(info);
  }
}

inline void MallocHook::InvokeDeleteHook(const DeleteInfo& info) {
  if (!malloc_hook_internal::delete_hooks_.empty() ||
      !malloc_hook_internal::legacy_delete_hooks_.empty()) {
    InvokeDeleteHookSlow(info);
  }
}

inline void MallocHook::InvokeSampledNewHook(const SampledAlloc& sampled) {
  if (!malloc_hook_internal::sampled_new_hooks_.empty()) InvokeSampledNewHookSlow(sampled);
}

inline void MallocHook::InvokeSampledDeleteHook(const SampledAlloc& sampled) {
  if (!malloc_hook_internal::sampled_delete_hooks_.empty()) InvokeSampledDeleteHookSlow(sampled);
}

inline void MallocHook::InvokePreMmapHook(const void* start, size_t size, int protection,
                                          int flags, int fd, off_t offset) {
  if (!malloc_hook_internal::premmap_hooks_.empty()) {
    InvokePreMmapHookSlow(start, size, protection, flags, fd, offset);
  }
}

inline bool MallocHook::InvokeMmapReplacement(const void* start, size_t size, int protection,
                                              int flags, int fd, off_t offset, void** result) {
  if (malloc_hook_internal::mmap_replacement_.empty()) return false;
  return InvokeMmapReplacementSlow(start, size, protection, flags, fd, offset, result);
}

inline void MallocHook::InvokeMmapHook(const void* result, const void* start, size_t size,
                                       int protection, int flags, int fd, off_t offset) {
  if (!malloc_hook_internal::mmap_hooks_.empty()) {
    InvokeMmapHookSlow(result, start, size, protection, flags, fd, offset);
  }
}

inline void MallocHook::InvokePreMunmapHook(const void* start, size_t size) {
  if (!malloc_hook_internal::premunmap_hooks_.empty()) InvokePreMunmapHookSlow(start, size);
}

inline bool MallocHook::InvokeMunmapReplacement(const void* start, size_t size, int* result) {
  if (malloc_hook_internal::munmap_replacement_.empty()) return false;
  return InvokeMunmapReplacementSlow(start, size, result);
}

inline void MallocHook::InvokeMunmapHook(const void* start, size_t size, int result) {
  if (!malloc_hook_internal::munmap_hooks_.empty()) InvokeMunmapHookSlow(start, size, result);
}

inline void MallocHook::InvokeMremapHook(const void* result, const void* old_addr,
                                         size_t old_size, size_t new_size, int flags,
                                         const void* new_addr) {
  if (!malloc_hook_internal::mremap_hooks_.empty()) {
    InvokeMremapHookSlow(result, old_addr, old_size, new_size, flags, new_addr);
  }
}

inline void MallocHook::InvokePreSbrkHook(ptrdiff_t increment) {
  if (increment != 0 && !malloc_hook_internal::presbrk_hooks_.empty()) {
    InvokePreSbrkHookSlow(increment);
  }
}

inline void MallocHook::InvokeSbrkHook(const void* result, ptrdiff_t increment) {
  if (increment != 0 && !malloc_hook_internal::sbrk_hooks_.empty()) {
    InvokeSbrkHookSlow(result, increment);
  }
}

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_MALLOC_HOOK_H_
