// Hook lists, their invocation, the first-allocation initialisation, and the process-wide
// exported mapping functions.
#include "core/base/internal/malloc_hook.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/base/internal/call_once.h"
#include "core/base/internal/errno_saver.h"
#include "core/base/internal/malloc_hook_platform.h"
#include "core/base/internal/raw_logging.h"

// The C library's own break adjustment, which the exported `sbrk` wraps.
extern "C" void* __sbrk(intptr_t increment);

namespace core {
namespace base_internal {

namespace {

// Declared ahead of their definitions because the constant-initialised lists below need the
// addresses of the three initial hooks.
void InitialNewHook(const MallocHook::NewInfo& info);
void InitialPreMMapHook(const void* start, size_t size, int protection, int flags, int fd,
                        off_t offset);
void InitialPreSbrkHook(ptrdiff_t increment);

}  // namespace

namespace malloc_hook_internal {

// Constant initialisation lets the lock and the lists serve allocations and mappings made before
// any constructor has run; a dynamic initialiser could run later and wipe hooks already
// registered.
CORE_CONST_INIT SpinLock hooklist_spinlock;

// Starting with one hook makes `used_end` 1, so the very first allocation fails the `empty()` test
// and goes through the slow path to InitialNewHook. The pre-mmap and pre-sbrk lists are seeded in
// the same way for a process whose first event is a mapping or a break change.
CORE_CONST_INIT HookList<MallocHook::NewHook> new_hooks_{InitialNewHook};
CORE_CONST_INIT HookList<MallocHook::LegacyNewHook> legacy_new_hooks_;
CORE_CONST_INIT HookList<MallocHook::DeleteHook> delete_hooks_;
CORE_CONST_INIT HookList<MallocHook::LegacyDeleteHook> legacy_delete_hooks_;
CORE_CONST_INIT HookList<MallocHook::SampledNewHook> sampled_new_hooks_;
CORE_CONST_INIT HookList<MallocHook::SampledDeleteHook> sampled_delete_hooks_;
CORE_CONST_INIT HookList<MallocHook::PreMmapHook> premmap_hooks_{InitialPreMMapHook};
CORE_CONST_INIT HookList<MallocHook::MmapReplacement> mmap_replacement_;
CORE_CONST_INIT HookList<MallocHook::MmapHook> mmap_hooks_;
CORE_CONST_INIT HookList<MallocHook::PreMunmapHook> premunmap_hooks_;
CORE_CONST_INIT HookList<MallocHook::MunmapReplacement> munmap_replacement_;
CORE_CONST_INIT HookList<MallocHook::MunmapHook> munmap_hooks_;
CORE_CONST_INIT HookList<MallocHook::MremapHook> mremap_hooks_;
CORE_CONST_INIT HookList<MallocHook::PreSbrkHook> presbrk_hooks_{InitialPreSbrkHook};
CORE_CONST_INIT HookList<MallocHook::SbrkHook> sbrk_hooks_;

}  // namespace malloc_hook_internal

using namespace malloc_hook_internal;  // NOLINT: the lists are this file's own data.

namespace {

// Shared by the three initial hooks: whichever runs first does the one-time work.
CORE_CONST_INIT once_flag first_allocation_once;

// Runs once, under `first_allocation_once`. The hooks come out before the initialisers run: an
// initialiser that allocates or maps memory would otherwise reach an initial hook again and wait
// for the very once-call it is running in. Each removal must succeed, since each hook was put in
// its list at compile time and is taken out only here.
void RemoveInitialHooksAndCallInitializers() {
  // RemoveNewHook reports the change through MallocHook_HooksChanged.
  RAW_CHECK(MallocHook::RemoveNewHook(&InitialNewHook), "");
  // All three hooks go, whichever of them fired, so that a later first mapping or `sbrk` finds no
  // initial hook left and can take the fast path.
  RAW_CHECK(MallocHook::RemovePreMmapHook(&InitialPreMMapHook), "");
  RAW_CHECK(MallocHook::RemovePreSbrkHook(&InitialPreSbrkHook), "");
  // The order is part of the contract stated in the header: the leak checker is initialised before
  // the mmap profiler.
  MallocHook_InitAtFirstAllocation_HeapLeakChecker();
  MallocHook_InitAtFirstAllocation_MmapProfiler();
}

// A thread arriving while another does the one-time work waits for it to finish, so no initial
// hook passes its event on before the initialisers are done. Once the work is complete the call
// returns at once, which covers a thread that copied a list before the initial hook was removed.
void InitializeAtFirstUse() {
  CallOnceImpl(ControlWord(&first_allocation_once), kCooperativeAndKernel,
               RemoveInitialHooksAndCallInitializers);
}

// Each initial hook passes its own event on afterwards, so that hooks registered by the
// initialisers see the event that triggered them.
void InitialNewHook(const MallocHook::NewInfo& info) {
  InitializeAtFirstUse();
  // This does not recurse: InitialNewHook has left the list by now, so the invocation reaches just
  // the hooks registered so far, or none.
  MallocHook::InvokeNewHook(info);
}

void InitialPreMMapHook(const void* start, size_t size, int protection, int flags, int fd,
                        off_t offset) {
  InitializeAtFirstUse();
  MallocHook::InvokePreMmapHook(start, size, protection, flags, fd, offset);
}

// Reached with a non-zero increment, because InvokePreSbrkHook filters out zero; a mere query of
// the break therefore does not trigger the initialisation.
void InitialPreSbrkHook(ptrdiff_t increment) {
  InitializeAtFirstUse();
  MallocHook::InvokePreSbrkHook(increment);
}

CORE_CONST_INIT once_flag section_check_once;

// The markers are weak, so both read as zero when the program has no such section, and equal
// markers mean there is nothing to match. The result is a logged error, not a stop; stack traces
// then find no hook frames.
void CheckMallocHookSection() {
  // The unary plus turns the arrays into pointers, so that the addresses are compared.
  if (+__start_malloc_hook == +__stop_malloc_hook) {
    RAW_LOG(ERROR, "malloc_hook section is missing, thus InHookCaller is broken!");
  }
}

// Tests the half-open range [start, stop). For an absent section both bounds are 0, and p < 0
// fails for an unsigned value, so nothing matches. Integers are used because ordering pointers
// into unrelated objects is not defined by the language.
bool InSection(const void* pc, const char* start, const char* stop) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(pc);
  return reinterpret_cast<uintptr_t>(start) <= p && p < reinterpret_cast<uintptr_t>(stop);
}

// Goes straight to the kernel: calling `mmap` here would enter the exported function below and run
// the hooks again. On failure `syscall` sets errno and returns -1, which as a pointer is
// MAP_FAILED.
void* RawMmap(void* start, size_t size, int protection, int flags, int fd, off_t offset) {
  // The int arguments are passed sign-extended, as the kernel expects.
  return reinterpret_cast<void*>(syscall(SYS_mmap, start, size, static_cast<long>(protection),
                                         static_cast<long>(flags), static_cast<long>(fd),
                                         static_cast<long>(offset)));
}

int RawMunmap(void* start, size_t size) {
  return static_cast<int>(syscall(SYS_munmap, start, size));
}

// The body of the exported `mmap` and `mmap64`, inlined into both.
CORE_ATTRIBUTE_ALWAYS_INLINE inline void* HookedMmap(void* start, size_t length, int protection,
                                                     int flags, int fd, off_t offset) {
  // Keeps the caller's errno while the pre-hooks and a replacement run, since either may change
  // it.
  ErrnoSaver errno_saver;
  MallocHook::InvokePreMmapHook(start, length, protection, flags, fd, offset);
  void* result;
  if (!MallocHook::InvokeMmapReplacement(start, length, protection, flags, fd, offset, &result)) {
    // A successful system call leaves errno alone, so the caller's value has to be back in place
    // before the call; otherwise a value left by a hook would be saved below as if the call had
    // produced it.
    errno_saver.Restore();
    result = RawMmap(start, length, protection, flags, fd, offset);
  }
  // From here on the value to hand back is the one left by the mapping itself, whatever the
  // post-hooks do.
  errno_saver.Save();
  // Failed mappings are reported too, so a hook has to check `result` for MAP_FAILED before it
  // treats the range as mapped.
  MallocHook::InvokeMmapHook(result, start, length, protection, flags, fd, offset);
  return result;
}

}  // namespace

// Registration.

bool MallocHook::AddNewHook(NewHook hook) {
  // Add takes and releases the list lock itself, so MallocHook_HooksChanged runs without it and
  // may itself look at or change the lists. A refused hook changes nothing and is not reported.
  if (!new_hooks_.Add(hook)) return false;
  MallocHook_HooksChanged();
  return true;
}

bool MallocHook::RemoveNewHook(NewHook hook) {
  if (!new_hooks_.Remove(hook)) return false;
  MallocHook_HooksChanged();
  return true;
}

bool MallocHook::AddDeleteHook(DeleteHook hook) {
  if (!delete_hooks_.Add(hook)) return false;
  MallocHook_HooksChanged();
  return true;
}

bool MallocHook::RemoveDeleteHook(DeleteHook hook) {
  if (!delete_hooks_.Remove(hook)) return false;
  MallocHook_HooksChanged();
  return true;
}

// The sampled, mapping and `sbrk` lists change without a call of MallocHook_HooksChanged; that
// notice covers the new and delete lists only.
bool MallocHook::AddSampledNewHook(SampledNewHook hook) { return sampled_new_hooks_.Add(hook); }
bool MallocHook::AddSampledDeleteHook(SampledDeleteHook hook) {
  return sampled_delete_hooks_.Add(hook);
}
bool MallocHook::AddMmapHook(MmapHook hook) { return mmap_hooks_.Add(hook); }
bool MallocHook::RemoveMmapHook(MmapHook hook) { return mmap_hooks_.Remove(hook); }
bool MallocHook::AddMunmapHook(MunmapHook hook) { return munmap_hooks_.Add(hook); }
bool MallocHook::RemoveMunmapHook(MunmapHook hook) { return munmap_hooks_.Remove(hook); }
bool MallocHook::AddMremapHook(MremapHook hook) { return mremap_hooks_.Add(hook); }
bool MallocHook::RemoveMremapHook(MremapHook hook) { return mremap_hooks_.Remove(hook); }
bool MallocHook::AddSbrkHook(SbrkHook hook) { return sbrk_hooks_.Add(hook); }
bool MallocHook::RemoveSbrkHook(SbrkHook hook) { return sbrk_hooks_.Remove(hook); }
bool MallocHook::RemovePreMmapHook(PreMmapHook hook) { return premmap_hooks_.Remove(hook); }
bool MallocHook::RemovePreSbrkHook(PreSbrkHook hook) { return presbrk_hooks_.Remove(hook); }

// Slow invocation: copy the list, then call the copies, so that a hook may change the lists.

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokeNewHookSlow(const NewInfo& info) {
  // The arrays hold as many entries as a list has slots, so Traverse cannot cut the copy short.
  // They live on the stack because allocating here would re-enter the hooks.
  NewHook hooks[kHookListMaxValues];
  LegacyNewHook legacy[kHookListMaxValues];
  // The copy may be empty if the last hook was removed after the fast-path test; the loops then do
  // nothing. Conversely, a hook removed after this point is still called from the copy, so its
  // code and data must remain usable after removal.
  const int n = new_hooks_.Traverse(hooks, kHookListMaxValues);
  const int n_legacy = legacy_new_hooks_.Traverse(legacy, kHookListMaxValues);
  // The initial hook passes the event on to every hook there is once the one-time work is done;
  // going on through this copy would give the hooks in it the event a second time.
  for (int i = 0; i < n; ++i) {
    // For example, with slots {InitialNewHook, A} and an initialiser that adds B, B takes the
    // freed slot 0. The forwarded event then reaches B and A once each, and the return keeps A
    // from being called again from this copy.
    if (hooks[i] == &InitialNewHook) return InitialNewHook(info);
  }
  for (int i = 0; i < n; ++i) hooks[i](info);
  // Legacy hooks run after the current ones and receive only the pointer and the requested size,
  // not `extra`.
  for (int i = 0; i < n_legacy; ++i) legacy[i](info.ptr, info.requested_size);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokeDeleteHookSlow(const DeleteInfo& info) {
  DeleteHook hooks[kHookListMaxValues];
  LegacyDeleteHook legacy[kHookListMaxValues];
  const int n = delete_hooks_.Traverse(hooks, kHookListMaxValues);
  const int n_legacy = legacy_delete_hooks_.Traverse(legacy, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i](info);
  for (int i = 0; i < n_legacy; ++i) legacy[i](info.ptr);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokeSampledNewHookSlow(
    const SampledAlloc& sampled) {
  SampledNewHook hooks[kHookListMaxValues];
  const int n = sampled_new_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i](sampled);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokeSampledDeleteHookSlow(
    const SampledAlloc& sampled) {
  SampledDeleteHook hooks[kHookListMaxValues];
  const int n = sampled_delete_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i](sampled);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokePreMmapHookSlow(
    const void* start, size_t size, int protection, int flags, int fd, off_t offset) {
  PreMmapHook hooks[kHookListMaxValues];
  const int n = premmap_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) {  // as for the new hooks
    if (hooks[i] == &InitialPreMMapHook) {
      return InitialPreMMapHook(start, size, protection, flags, fd, offset);
    }
  }
  for (int i = 0; i < n; ++i) hooks[i](start, size, protection, flags, fd, offset);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK bool MallocHook::InvokeMmapReplacementSlow(
    const void* start, size_t size, int protection, int flags, int fd, off_t offset,
    void** result) {
  MmapReplacement hooks[kHookListMaxValues];
  const int n = mmap_replacement_.Traverse(hooks, kHookListMaxValues);
  // Just the first replacement in slot order is consulted; a second one would not be tried even if
  // the first declines. The n > 0 test covers a list emptied since the fast-path check. On false
  // the caller must not read *result.
  return n > 0 && hooks[0](start, size, protection, flags, fd, offset, result);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokeMmapHookSlow(
    const void* result, const void* start, size_t size, int protection, int flags, int fd,
    off_t offset) {
  MmapHook hooks[kHookListMaxValues];
  const int n = mmap_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i](result, start, size, protection, flags, fd, offset);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokePreMunmapHookSlow(const void* start,
                                                                            size_t size) {
  PreMunmapHook hooks[kHookListMaxValues];
  const int n = premunmap_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i](start, size);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK bool MallocHook::InvokeMunmapReplacementSlow(
    const void* start, size_t size, int* result) {
  MunmapReplacement hooks[kHookListMaxValues];
  const int n = munmap_replacement_.Traverse(hooks, kHookListMaxValues);
  // Same rule as for the mmap replacement: the first one decides, and false sends the caller on to
  // the raw system call.
  return n > 0 && hooks[0](start, size, result);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokeMunmapHookSlow(const void* start,
                                                                         size_t size,
                                                                         int result) {
  MunmapHook hooks[kHookListMaxValues];
  const int n = munmap_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i](start, size, result);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokeMremapHookSlow(
    const void* result, const void* old_addr, size_t old_size, size_t new_size, int flags,
    const void* new_addr) {
  MremapHook hooks[kHookListMaxValues];
  const int n = mremap_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i](result, old_addr, old_size, new_size, flags, new_addr);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokePreSbrkHookSlow(ptrdiff_t increment) {
  PreSbrkHook hooks[kHookListMaxValues];
  const int n = presbrk_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) {  // as for the new hooks
    if (hooks[i] == &InitialPreSbrkHook) return InitialPreSbrkHook(increment);
  }
  for (int i = 0; i < n; ++i) hooks[i](increment);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void MallocHook::InvokeSbrkHookSlow(const void* result,
                                                                       ptrdiff_t increment) {
  SbrkHook hooks[kHookListMaxValues];
  const int n = sbrk_hooks_.Traverse(hooks, kHookListMaxValues);
  for (int i = 0; i < n; ++i) hooks[i](result, increment);
}

// Unhooked system calls.

void* MallocHook::UnhookedMMap(void* start, size_t size, int protection, int flags, int fd,
                               off_t offset) {
  // Left unset until a replacement returns true. Since the pre-mmap list is bypassed, a mapping
  // made this way does not set off the first-allocation initialisation either.
  void* result;
  if (InvokeMmapReplacement(start, size, protection, flags, fd, offset, &result)) return result;
  return RawMmap(start, size, protection, flags, fd, offset);
}

int MallocHook::UnhookedMUnmap(void* start, size_t size) {
  int result;
  if (InvokeMunmapReplacement(start, size, &result)) return result;
  return RawMunmap(start, size);
}

// Stack traces from inside hooks.

HookSection GetHookSection(const void* pc) {
  // Sections do not overlap, so the order of the tests does not affect the answer; an absent
  // section matches no address.
  if (InSection(pc, __start_vornel_malloc, __stop_vornel_malloc)) return kVornelMallocSection;
  if (InSection(pc, __start_malloc_hook, __stop_malloc_hook)) return kMallocHookSection;
  if (InSection(pc, __start_other_malloc_a, __stop_other_malloc_a)) return kOtherMallocSectionA;
  if (InSection(pc, __start_other_malloc_b, __stop_other_malloc_b)) return kOtherMallocSectionB;
  return kNoSection;
}

int MallocHook::GetCallerStackTraceAndSections(void** result, int* sections, int max_depth,
                                               int /*unused*/, StackUnwinder unwinder) {
  // A negative depth would give std::copy below a reversed range; as 0 it simply stores nothing.
  if (max_depth < 0) max_depth = 0;
  if (sections != nullptr && max_depth >= 1) {
    // Entries beyond the frames found stay kNoSection: with max_depth 10 and 6 frames, sections[6]
    // to sections[9] are 0.
    memset(sections, 0, sizeof(sections[0]) * static_cast<size_t>(max_depth));
  }
  call_once(section_check_once, CheckMallocHookSection);

  constexpr int kStackSize = 42;
  void* stack[kStackSize];
  // The walk goes into a local array first because the frames to skip are not known until their
  // sections have been looked up, and `result` may be too small to hold them as well.
  const int depth = unwinder(stack, kStackSize, 0);
  if (depth <= 0) return 0;

  // With `sections` the caller does its own cutting, so no frame is dropped. This path does not
  // continue the walk, so it yields at most kStackSize frames.
  if (sections != nullptr) {
    const int n = std::min(max_depth, depth);
    for (int i = 0; i < n; ++i) {
      sections[i] = GetHookSection(stack[i]);
      result[i] = stack[i];
    }
    return n;
  }

  for (int i = 0; i < depth; ++i) {
    if (GetHookSection(stack[i]) == kNoSection) continue;
    const int first = i + 1;  // the frame after the innermost allocator or hook frame
    // With depth 42, the section frame at i = 3 and max_depth 50, first is 4 and 38 frames are
    // copied. The walk then goes on for up to 12 more, skipping the 42 already seen. With
    // max_depth 20, 20 are copied and no second walk is needed. If the section frame is the last
    // one taken, copied is 0.
    const int copied = std::min(max_depth, depth - first);
    std::copy(stack + first, stack + first + copied, result);
    int total = copied;
    // A depth below kStackSize means the walk reached the end of the stack, so there is nothing
    // more to fetch.
    if (total < max_depth && depth == kStackSize) {
      // The local array was too short: continue the walk right after the frames already taken.
      total += unwinder(result + total, max_depth - total, kStackSize);
    }
    return total;
  }
  // No frame taken lies in an allocator or hook section, so there is no point to cut at and
  // nothing is stored.
  return 0;
}

}  // namespace base_internal
}  // namespace core

// The process-wide mapping functions. Executables export them (linked with --export-dynamic or
// the equivalent per-symbol option), so every shared object the process loads reaches these
// instead of the C library's. Each passes the system call's result and errno through unchanged,
// whatever the hooks do to errno.

using core::base_internal::MallocHook;

extern "C" {

// The shared body is force-inlined so that its code, and with it the return addresses of the hook
// calls, lies in the `malloc_hook` section; as a separate function it would carry no section of
// its own.
CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void* mmap64(void* start, size_t length, int protection,
                                                int flags, int fd, off64_t offset) noexcept {
  return core::base_internal::HookedMmap(start, length, protection, flags, fd, offset);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void* mmap(void* start, size_t length, int protection,
                                              int flags, int fd, off_t offset) noexcept {
  return core::base_internal::HookedMmap(start, length, protection, flags, fd, offset);
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK int munmap(void* start, size_t length) noexcept {
  core::base_internal::ErrnoSaver errno_saver;
  // Hooks that need the range while it is still mapped must use this one: once the system call
  // returns, another thread may already have been given the same addresses, before the post-hooks
  // run.
  MallocHook::InvokePreMunmapHook(start, length);
  int result;
  if (!MallocHook::InvokeMunmapReplacement(start, length, &result)) {
    errno_saver.Restore();
    result = core::base_internal::RawMunmap(start, length);
  }
  errno_saver.Save();
  MallocHook::InvokeMunmapHook(start, length, result);
  return result;
}

// The new address is read from the variable arguments only when MREMAP_FIXED asks for one: a
// caller without that flag passes no fifth argument, and reading it would be undefined. Without
// the flag the system call and the hooks get a null new address.
CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void* mremap(void* old_addr, size_t old_size, size_t new_size,
                                                int flags, ...) noexcept {
  // Nothing runs ahead of the system call here, neither pre-hooks nor a replacement, so errno
  // still holds the caller's value and no Restore is needed before it.
  core::base_internal::ErrnoSaver errno_saver;
  void* new_addr = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list ap;
    va_start(ap, flags);
    new_addr = va_arg(ap, void*);
    va_end(ap);
  }
  void* result = reinterpret_cast<void*>(
      syscall(SYS_mremap, old_addr, old_size, new_size, static_cast<long>(flags), new_addr));
  errno_saver.Save();
  MallocHook::InvokeMremapHook(result, old_addr, old_size, new_size, flags, new_addr);
  return result;
}

CORE_ATTRIBUTE_SECTION_MALLOC_HOOK void* sbrk(intptr_t increment) noexcept {
  core::base_internal::ErrnoSaver errno_saver;
  MallocHook::InvokePreSbrkHook(increment);
  // The pre-hooks may have changed errno; as in `mmap`, the caller's value goes back before the
  // break is adjusted.
  errno_saver.Restore();
  // The C library's internal name is used because `sbrk` would resolve to this function and
  // recurse.
  void* result = __sbrk(increment);
  errno_saver.Save();
  // Skipped for a zero increment, which only reads the break. A failed call is reported with
  // (void*)-1 as its result.
  MallocHook::InvokeSbrkHook(result, increment);
  return result;
}

}  // extern "C"
