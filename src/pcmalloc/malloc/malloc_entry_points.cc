// The allocator's entry points and their slow paths.
//
// Each entry is described by an allocation policy: what a failure does (null, null with ENOMEM,
// or operator new's way: the program's new handler, then std::bad_alloc or null), which
// alignment the size-class search needs, hot or cold classes, whether the allocation hooks run
// and whether the caller gets the usable size. Once the per-CPU caches are active and the thread
// is registered for restartable sequences, the thread's gate opens: an allocation classes its
// size, takes its bytes off the sampling countdown and pops an object from the current CPU's
// slab; a free pushes it back. Everything else (a closed gate, a sample due, hooks, sizes above
// the largest class) goes to the policy's slow path, which serves from the per-CPU cache, or the
// thread's cache while per-CPU caches are off, or from pages.
//
// In the sanitizer builds the sanitizer owns the process's allocation functions: the C library
// names and the standard operators are not defined there, only the allocator's own names.
#include "pcmalloc/malloc_entry_points.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "base/vornel_initializer.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/fork_locks.h"
#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/sysinfo.h"
#include "core/base/internal/thread_identity.h"
#include "core/debugging/stacktrace.h"
#include "core/time/time.h"
#include "pcmalloc/allocation_sample.h"
#include "pcmalloc/central_freelist.h"
#include "pcmalloc/deallocation_profiler.h"
#include "pcmalloc/global_stats.h"
#include "pcmalloc/guarded_page_allocator.h"
#include "pcmalloc/malloc_extension.h"
#include "pcmalloc/new_failure.h"
#include "pcmalloc/cpu_cache.h"
#include "pcmalloc/internal/percpu.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/util.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/pagemap.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/peak_heap_tracker.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/sampled_span_cache.h"
#include "pcmalloc/sampler.h"
#include "pcmalloc/size_class_info.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"
#include "pcmalloc/thread_cache.h"
#include "thread/context.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PCMALLOC_OWNS_PROCESS_MALLOC 1
#endif

// The thread layers' request contexts. A program without them runs outside any context.
namespace base {
__attribute__((weak)) uint64_t GetNorvikRootIdentifierSignalSafe();
}  // namespace base

// The start-up sequence's registry of module initialisers, in programs that have it.
__attribute__((weak)) void VornelRegisterInitializer(VornelInitializer::StaticString,
                                                     const char* type, const char* name,
                                                     VornelInitializer::Function function);

#define PCMALLOC_SECTION CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC
#define PCMALLOC_ALIAS(name) __attribute__((alias(#name)))

namespace pcmalloc {
namespace pcmalloc_internal {

namespace {

using core::base_internal::MallocHook;
namespace hooks = core::base_internal::malloc_hook_internal;

// ---- policies ----

struct MallocOomPolicy {};   // null with ENOMEM
struct CppOomPolicy {};      // the throwing operator new: new handler, then std::bad_alloc
struct NothrowOomPolicy {};  // the nothrow operator new: new handler, then null
struct NullOomPolicy {};     // null

struct DefaultAlignPolicy {
  static constexpr size_t align() { return 0; }
  static constexpr size_t recorded() { return 0; }
};
struct MallocAlignPolicy {
  static constexpr size_t align() { return 16; }
  static constexpr size_t recorded() { return 16; }
};

// The largest alignment a request may ask for: the largest power of two.
constexpr size_t kLargestAlignment = size_t{1} << 63;

// The alignment a request for `asked` is served with: the next power of two when it is none, as
// the C library's memalign does. One above the largest power of two stays as it is, which no
// allocation can meet: the request fails by its entry's out-of-memory rule.
constexpr size_t ServedAlignment(size_t asked) {
  if ((asked & (asked - 1)) == 0 || asked > kLargestAlignment) return asked;
  return size_t{1} << (64 - __builtin_clzll(asked));
}

struct AlignAsPolicy {
  explicit constexpr AlignAsPolicy(size_t asked) : alignment(ServedAlignment(asked)) {}
  size_t alignment;  // 0 (none) or a power of two, unless beyond kLargestAlignment
  size_t align() const { return alignment; }
  size_t recorded() const { return alignment == 1 ? 0 : alignment; }
};

struct AllocationAccessHotPolicy {
  static constexpr bool kCold = false;
};
struct AllocationAccessColdPolicy {
  static constexpr bool kCold = true;
};
struct InvokeHooksPolicy {
  static constexpr bool kRun = true;
};
struct NoHooksPolicy {
  static constexpr bool kRun = false;
};
struct NonSizeReturningPolicy {
  static constexpr bool kReports = false;
};
struct IsSizeReturningPolicy {
  static constexpr bool kReports = true;
};
struct LocalNumaPartitionPolicy {};

template <typename Oom, typename Align, typename Access, typename Hooks, typename SizeReturning>
struct PCMallocPolicy {
  using OomType = Oom;
  using AccessType = Access;
  using HooksType = Hooks;
  using SizeReturningType = SizeReturning;
  using NumaType = LocalNumaPartitionPolicy;
  Align align_policy;
};

using MallocPolicy = PCMallocPolicy<MallocOomPolicy, MallocAlignPolicy, AllocationAccessHotPolicy,
                                    InvokeHooksPolicy, NonSizeReturningPolicy>;
using MallocAlignedPolicy = PCMallocPolicy<MallocOomPolicy, AlignAsPolicy,
                                           AllocationAccessHotPolicy, InvokeHooksPolicy,
                                           NonSizeReturningPolicy>;
using ReallocGrowPolicy = PCMallocPolicy<NullOomPolicy, MallocAlignPolicy,
                                         AllocationAccessHotPolicy, NoHooksPolicy,
                                         NonSizeReturningPolicy>;
using WarmUpPolicy = PCMallocPolicy<NullOomPolicy, DefaultAlignPolicy, AllocationAccessHotPolicy,
                                    NoHooksPolicy, NonSizeReturningPolicy>;
template <typename Oom, typename Access, typename SizeReturning>
using NewPolicy =
    PCMallocPolicy<Oom, DefaultAlignPolicy, Access, InvokeHooksPolicy, SizeReturning>;
template <typename Oom, typename Access, typename SizeReturning>
using NewAlignedPolicy =
    PCMallocPolicy<Oom, AlignAsPolicy, Access, InvokeHooksPolicy, SizeReturning>;

// ---- helpers ----

bool AnyNewHooks() { return !hooks::new_hooks_.empty() || !hooks::legacy_new_hooks_.empty(); }
bool AnyDeleteHooks() {
  return !hooks::delete_hooks_.empty() || !hooks::legacy_delete_hooks_.empty();
}

// The class for `size` under the policy's alignment; false when it needs pages.
template <typename Policy>
inline bool PolicySizeClass(const Policy& policy, size_t size, size_t* size_class) {
  return Static::sizemap().GetSizeClass(size, policy.align_policy.align(),
                                        Policy::AccessType::kCold, size_class);
}

// The same request with null as its failure: what operator new attempts again after its handler.
template <typename Policy>
struct NullOomTwin;
template <typename Oom, typename Align, typename Access, typename Hooks, typename SizeReturning>
struct NullOomTwin<PCMallocPolicy<Oom, Align, Access, Hooks, SizeReturning>> {
  using type = PCMallocPolicy<NullOomPolicy, Align, Access, Hooks, SizeReturning>;
};

// A failed operator new's request, attempted again after each run of the new handler.
template <typename Policy>
struct NewRequest {
  typename NullOomTwin<Policy>::type policy;
  size_t size;
  size_t* capacity;
};
template <typename Policy>
void* AttemptNewAgain(const void* request) {
  const auto* r = static_cast<const NewRequest<Policy>*>(request);
  return slow_alloc(r->policy, r->size, r->capacity);
}

// What the entry answers when the allocation of `size` failed; `capacity` takes the usable size
// of a block that operator new's further attempts get.
template <typename Policy>
__attribute__((noinline)) void* NewFailed(const Policy& policy, size_t size, size_t* capacity) {
  const NewRequest<Policy> request{{policy.align_policy}, size, capacity};
  if constexpr (std::is_same_v<typename Policy::OomType, CppOomPolicy>) {
    return NewAfterFailure(&AttemptNewAgain<Policy>, &request);
  } else {
    return NothrowNewAfterFailure(&AttemptNewAgain<Policy>, &request);
  }
}

template <typename Policy>
inline void* ApplyOom(const Policy& policy, size_t size, size_t* capacity) {
  using Oom = typename Policy::OomType;
  if constexpr (std::is_same_v<Oom, CppOomPolicy> || std::is_same_v<Oom, NothrowOomPolicy>) {
    return NewFailed(policy, size, capacity);
  } else if constexpr (std::is_same_v<Oom, MallocOomPolicy>) {
    errno = ENOMEM;
  }
  return nullptr;
}

// ---- frees ----

// The thread may use the per-CPU cache: it is active and the thread is registered.
inline bool ThreadUsesCpuCache() {
  return Static::CpuCacheActive() &&
         base::subtle::percpu::RseqCpuId(subtle::percpu::CurrentArea()) >= 0;
}

PCMALLOC_SECTION void FreeSmallSlow(void* ptr, size_t size_class) {
  if (ThreadUsesCpuCache()) {
    Static::cpu_cache().Deallocate(ptr, size_class);
    return;
  }
  if (ThreadCache* cache = ThreadCache::GetCacheIfPresent(); cache != nullptr) {
    cache->Deallocate(ptr, size_class);
    return;
  }
  void* batch[1] = {ptr};
  Static::transfer_cache().InsertRange(static_cast<int>(size_class),
                                       core::Span<void*>(batch, 1));
}

PCMALLOC_SECTION void FreeProxyObject(void* ptr, size_t size_class) {
  FreeSmallSlow(ptr, size_class);
}

// When a sample was taken: the kernel's real-time clock, read through the vDSO. The interpolating
// wall clock of core::Now reads the kernel under a process-wide lock until its first calibration,
// half a second after it is first read, and threads that sample at once would queue there.
PCMALLOC_SECTION core::Time SampleTime() {
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return core::Time();
  return core::FromUnixNanos(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

PCMALLOC_SECTION MallocHook::SampledAlloc MakeSampledAlloc(const StackTrace& trace,
                                                            const void* address) {
  MallocHook::SampledAlloc s{};
  s.handle = trace.handle;
  s.requested_size = trace.asked_size;
  s.requested_alignment = trace.asked_alignment;
  s.allocated_size = trace.occupied_size;
  s.weight = static_cast<double>(trace.weight) / (static_cast<double>(trace.asked_size) + 1.0);
  s.stack_depth = static_cast<int32_t>(trace.frame_count);
  s.stack = trace.frames;
  s.allocation_time = trace.sampled_at;
  s.norvik_handle = nullptr;
  s.ptr = address;
  return s;
}

PCMALLOC_SECTION void MaybeUnsampleAllocation(void* ptr, Span* span) {
  SampledAllocation* sample = span->Unsample();
  if (sample == nullptr) return;
  const StackTrace& trace = sample->trace;
  const MallocHook::SampledAlloc record = MakeSampledAlloc(trace, ptr);
  void* proxy = trace.proxy_object;
  const size_t allocated = trace.occupied_size;
  const size_t asked = trace.asked_size;
  const size_t alignment = trace.asked_alignment;
  const double estimate = record.weight;
  const int64_t handle = trace.handle;
  sampled_allocation_recorder().PushDead(sample);
  if (allocated > asked) {
    Static::sampled_totals().AddFragmentation(
        cpu_cache_internal::CpuCacheShardingCpu(),
        -static_cast<int64_t>(
            static_cast<uint64_t>(static_cast<double>(allocated - asked) * estimate)));
  }
  MallocHook::InvokeSampledDeleteHook(record);
  if (!deallocationz::deallocation_samples().empty()) {
    deallocationz::deallocation_samples().ReportFree(handle);
  }
  if (proxy != nullptr) {
    size_t size_class = 0;
    const bool cold = GetMemoryTag(proxy) == MemoryTag::kCold;
    if (Static::sizemap().GetSizeClass(allocated, alignment, cold, &size_class)) {
      FreeProxyObject(proxy, size_class);
    }
  }
}

// The tag-specific page allocator's release of a page-level span.
PCMALLOC_SECTION void do_free_pages(void* ptr, PageId page) {
  GuardedPageAllocator& guarded = guardedpage_allocator();
  if (guarded.PointerIsMine(ptr)) {
    // A slot already free has no span any more: its page-map entry was cleared with it.
    // Deallocate then reports the double free.
    if (guarded.PointerSlotIsFree(ptr)) guarded.Deallocate(ptr);
    Span* span = Static::pagemap().GetDescriptor(page);
    MaybeUnsampleAllocation(ptr, span);
    // The entry goes while the slot is still this block's: once Deallocate has returned the slot,
    // another thread's block may take it and set its own entry for the same page.
    {
      PageHeapLockHolder h(&pageheap_lock);
      Static::pagemap().Set(page, nullptr);
      Static::span_allocator().Delete(span);
    }
    guarded.Deallocate(ptr);
    return;
  }
  Span* span = Static::pagemap().GetDescriptor(page);
  MemoryTag tag = GetMemoryTag(ptr);
  if (tag == MemoryTag::kSampled) {
    // Each run of this tag holds one live sampled object: one without its record was freed
    // already, and keeping it twice would hand it to two objects.
    if (span->sampled_allocation() == nullptr) {
      Crash(kCrashPlain, __FILE__, __LINE__, "Attempt to free a sampled object twice", ptr);
    }
    MaybeUnsampleAllocation(ptr, span);
    // The run waits on this CPU for the next sample of its size.
    Span* give_back[SampledSpanCache::kSlotsPerCpu];
    const int n =
        sampled_span_cache().Push(cpu_cache_internal::CpuCacheShardingCpu(), span, give_back);
    if (n == 0) return;
    PageHeapLockHolder h(&pageheap_lock);
    for (int i = 0; i < n; ++i) Static::page_allocator()->Delete(give_back[i], 1, tag);
    return;
  }
  MaybeUnsampleAllocation(ptr, span);
  if (tag != MemoryTag::kCold) tag = MemoryTag::kNormal;
  PageHeapLockHolder h(&pageheap_lock);
  Static::page_allocator()->Delete(span, 1, tag);
}

// The bytes a deallocation hook is told of.
PCMALLOC_SECTION size_t PageLevelSize(void* ptr) {
  if (guardedpage_allocator().PointerIsMine(ptr)) {
    return guardedpage_allocator().GetRequestedSize(ptr);
  }
  Span* span = Static::pagemap().GetDescriptor(PageIdContaining(ptr));
  if (SampledAllocation* sample = span->sampled_allocation(); sample != nullptr) {
    return sample->trace.occupied_size;
  }
  return span->bytes_in_span();
}

PCMALLOC_SECTION void FreeSmallWithHooks(bool run_hooks, void* ptr, size_t size_class) {
  GetThreadSampler().UpdateFastPathState();
  if (run_hooks && AnyDeleteHooks()) {
    MallocHook::InvokeDeleteHookSlow({ptr, Static::sizemap().class_to_size(size_class)});
  }
  FreeSmallSlow(ptr, size_class);
}

PCMALLOC_SECTION void FreePagesWithHooks(bool run_hooks, void* ptr) {
  GetThreadSampler().UpdateFastPathState();
  if (run_hooks && AnyDeleteHooks()) MallocHook::InvokeDeleteHookSlow({ptr, PageLevelSize(ptr)});
  do_free_pages(ptr, PageIdContaining(ptr));
}

// The free of a small object on an open gate: a push onto the current CPU's slab.
inline void FreeSmallFast(void* ptr, size_t size_class) {
  Static::cpu_cache().Deallocate(ptr, size_class);
}

// The unsized free: the class comes from the page map.
PCMALLOC_SECTION void FreeUnsized(bool run_hooks, void* ptr) {
  if (ptr == nullptr) return;
  const size_t size_class = Static::pagemap().sizeclass(PageIdContaining(ptr));
  if (size_class == 0) {
    FreePagesWithHooks(run_hooks, ptr);
  } else if (__builtin_expect(GetThreadSampler().fast_path_allowed(), 1)) {
    FreeSmallFast(ptr, size_class);
  } else {
    FreeSmallWithHooks(run_hooks, ptr, size_class);
  }
}

// The sized free: the class comes from the size, hot or cold from the address's tag. `align` 0
// means no alignment search.
PCMALLOC_SECTION void FreeSized(void* ptr, size_t size, size_t align) {
  // The class the allocation took for the same alignment.
  align = ServedAlignment(align);
  bool cold;
  const uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
  if ((address >> 42) & 1) {
    cold = false;
  } else if (((address >> 42) & 3) == 2) {
    cold = true;
  } else {
    if (ptr == nullptr) return;
    FreePagesWithHooks(true, ptr);
    return;
  }
  // A cold block's alignment search may have gone past its size's class to one whose own size
  // the cold half maps further on: 20000 bytes aligned to a page take the copy of 24576, 24576
  // bytes so aligned the copy of 32768. Freed with the capacity the size-returning entries gave,
  // such a block's size names the larger class; the page map names its own.
  if (cold && align > 1) {
    FreeUnsized(true, ptr);
    return;
  }
  size_t size_class;
  if (!Static::sizemap().GetSizeClass(size, align, cold, &size_class)) {
    FreePagesWithHooks(true, ptr);
    return;
  }
  if (__builtin_expect(GetThreadSampler().fast_path_allowed(), 1)) {
    FreeSmallFast(ptr, size_class);
    return;
  }
  FreeSmallWithHooks(true, ptr, size_class);
}

// ---- sampling ----

// What sampling and the page path need of an allocation policy. The compiler does not place
// template instances in a named section, so the functions below take this instead of the policy.
struct PolicyTraits {
  size_t alignment;          // for the class search and page alignment; 0 for none
  size_t recorded_alignment;  // as a sample records it
  bool cold;
  bool reports_capacity;
};

template <typename Policy>
inline PolicyTraits TraitsOf(const Policy& policy) {
  return {policy.align_policy.align(), policy.align_policy.recorded(), Policy::AccessType::kCold,
          Policy::SizeReturningType::kReports};
}

PCMALLOC_SECTION void* SampleifyAllocation(const PolicyTraits& policy, size_t requested_size,
                                           uint64_t weight, size_t size_class, void* obj,
                                           Span* span, size_t* capacity) {
  if (!((size_class != 0 && obj != nullptr && span == nullptr) ||
        (size_class == 0 && obj == nullptr && span != nullptr))) {
    Crash(kCrashPlain, __FILE__, __LINE__,
          "(size_class != 0 && obj != nullptr && span == nullptr) || "
          "(size_class == 0 && obj == nullptr && span != nullptr)");
  }
  // Every field is set below; of the frames only those the stack gives (no reader looks further).
  StackTrace trace;
  trace.proxy_object = nullptr;
  trace.asked_size = requested_size;
  trace.asked_alignment = policy.recorded_alignment;
  trace.reports_capacity = policy.reports_capacity;
  trace.frame_count = static_cast<uint64_t>(core::GetStackTrace(trace.frames, kMaxStackDepth, 0));
  trace.has_norvik_context = &base::GetNorvikRootIdentifierSignalSafe != nullptr &&
                             base::GetNorvikRootIdentifierSignalSafe() != 0;
  const core::base_internal::ThreadIdentity* identity =
      core::base_internal::CurrentThreadIdentityIfPresent();
  trace.static_init_guards = identity != nullptr ? identity->static_init_depth : 0;
  trace.access_byte = policy.cold ? 0 : 255;
  trace.weight = weight;

  size_t allocated_size;
  bool use_proxy = false;
  void* guarded_ptr = nullptr;
  if (size_class != 0) {
    allocated_size = Static::sizemap().class_to_size(size_class);
    trace.in_cold_memory = size_class >= kNumBaseClasses;
    const size_t pages = (allocated_size + kPageSize - 1) >> kPageShift;
    int guard_outcome;
    if (pages != 1) {
      guard_outcome = -1;
    } else if (Parameters::guarded_sampling_rate() < 0) {
      guard_outcome = -2;
    } else if (!GetThreadSampler().ShouldTryGuarded()) {
      guard_outcome = -3;
    } else {
      const GuardedPageAllocator::AllocResult guarded =
          guardedpage_allocator().Allocate(requested_size, policy.recorded_alignment);
      guard_outcome = guarded.status;
      guarded_ptr = guarded.ptr;
    }
    trace.guard_outcome = guard_outcome;
    if (guard_outcome == kGuardedSuccess) {
      PageHeapLockHolder h(&pageheap_lock);
      span = Static::span_allocator().New();
      span->Init(PageIdContaining(guarded_ptr), Length(1));
      Static::pagemap().Set(span->first_page(), span);
      *capacity = requested_size;
      if (policy.reports_capacity) allocated_size = requested_size;
    } else {
      // A run that an earlier sample on this CPU freed, else one from the page allocator.
      const Length run = SampledSpanCache::RunPages(pages);
      span = sampled_span_cache().Pop(cpu_cache_internal::CpuCacheShardingCpu(), run);
      if (span == nullptr) span = Static::page_allocator()->New(run, 1, MemoryTag::kSampled);
      *capacity = allocated_size;
      if (span == nullptr) return obj;
    }
    const size_t span_bytes = Static::sizemap().class_to_pages(size_class) << kPageShift;
    const size_t class_size = Static::sizemap().class_to_size(size_class);
    use_proxy = span_bytes < class_size || span_bytes / class_size != 1;
    if (use_proxy) trace.proxy_object = obj;
  } else {
    allocated_size = span->bytes_in_span();
    trace.in_cold_memory = GetMemoryTag(span->start_address()) == MemoryTag::kCold;
    *capacity = allocated_size;
    trace.guard_outcome = 0;
  }
  trace.occupied_size = allocated_size;
  const int cpu = cpu_cache_internal::CpuCacheShardingCpu();
  trace.handle = Static::sampled_totals().NextHandle(cpu);
  trace.span_start = span->start_uintptr();
  trace.sampled_at = SampleTime();

  const double estimate = static_cast<double>(weight) / (static_cast<double>(requested_size) + 1.0);
  if (allocated_size > requested_size) {
    Static::sampled_totals().AddFragmentation(
        cpu, static_cast<int64_t>(static_cast<double>(allocated_size - requested_size) * estimate));
  }
  if (!hooks::sampled_new_hooks_.empty()) {
    MallocHook::InvokeSampledNewHookSlow(MakeSampledAlloc(
        trace, guarded_ptr != nullptr ? guarded_ptr : span->start_address()));
  }
  SampledAllocation* sample = sampled_allocation_recorder().Register(&trace);
  if (!allocation_samples().empty()) allocation_samples().ReportMalloc(sample->trace);
  if (!deallocationz::deallocation_samples().empty()) {
    deallocationz::deallocation_samples().ReportMalloc(sample->trace);
  }
  span->Sample(sample);
  peak_heap_tracker().MaybeSaveSample(cpu);
  if (obj != nullptr && !use_proxy) FreeProxyObject(obj, size_class);
  return guarded_ptr != nullptr ? guarded_ptr : span->start_address();
}

// ---- allocation slow paths ----

PCMALLOC_SECTION void* do_malloc_pages(const PolicyTraits& policy, size_t size,
                                       size_t* capacity) {
  Length n(size >> kPageShift);
  if ((size & (kPageSize - 1)) != 0 || size == 0) n = n + Length(1);
  const size_t alignment = policy.alignment;
  // No power of two is that large (see ServedAlignment).
  if ((alignment & (alignment - 1)) != 0) {
    *capacity = 0;
    return nullptr;
  }
  Length align_pages(1);
  if (alignment > kPageSize) align_pages = Length((alignment + kPageSize - 1) >> kPageShift);
  // A request that cannot fit the address space needs no search.
  if (n.raw_num() > (uintptr_t{1} << (64 - kPageShift - 1))) {
    *capacity = 0;
    return nullptr;
  }
  const MemoryTag tag = policy.cold ? MemoryTag::kCold : MemoryTag::kNormal;
  Span* span = Static::page_allocator()->NewAligned(n, align_pages, 1, tag);
  if (span == nullptr) {
    *capacity = 0;
    return nullptr;
  }
  *capacity = n.in_bytes();
  void* result = span->start_address();
  const uint64_t weight = GetThreadSampler().CountBytes(size + 1);
  if (weight != 0) {
    void* sampled = SampleifyAllocation(policy, size, weight, 0, nullptr, span, capacity);
    if (sampled != result) {
      Crash(kCrashPlain, __FILE__, __LINE__,
            "result == SampleLargeAllocation(tc_globals, policy, size, weight, span, capacity)");
    }
  }
  return result;
}

// The body of every slow path; each policy's own instance is a function of its own in the
// allocator's section (below).
template <typename Policy>
__attribute__((always_inline)) inline void* SlowAllocBody(const Policy& policy, size_t size,
                                                          size_t* capacity_out) {
  size_t local_capacity = 0;
  size_t* capacity = capacity_out != nullptr ? capacity_out : &local_capacity;
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  Sampler& sampler = GetThreadSampler();
  sampler.UpdateFastPathState();

  void* result;
  size_t size_class;
  if (PolicySizeClass(policy, size, &size_class)) {
    if (Static::CpuCacheActive() && subtle::percpu::IsFast()) {
      result = Static::cpu_cache().Allocate(size_class);
    } else {
      result = ThreadCache::CreateCacheIfNecessary()->Allocate(size_class);
    }
    // A block that operator new's further attempts get has had its hooks run.
    if (result == nullptr) {
      *capacity = 0;
      return ApplyOom(policy, size, capacity);
    }
    *capacity = Static::sizemap().class_to_size(size_class);
    const uint64_t weight = sampler.CountBytes(size + 1);
    if (weight != 0) {
      result = SampleifyAllocation(TraitsOf(policy), size, weight, size_class, result, nullptr,
                                   capacity);
    }
  } else {
    result = do_malloc_pages(TraitsOf(policy), size, capacity);
    if (result == nullptr) return ApplyOom(policy, size, capacity);
  }
  if constexpr (Policy::HooksType::kRun) {
    if (AnyNewHooks()) {
      if constexpr (Policy::SizeReturningType::kReports) {
        MallocHook::InvokeNewHookSlow({result, *capacity, *capacity});
      } else {
        MallocHook::InvokeNewHookSlow({result, size, *capacity});
      }
    }
  }
  return result;
}

// The slow paths, one per policy that an entry uses (the null twins of the nothrow operators'
// policies are the further attempts of both operator new forms).
#define PCMALLOC_SLOW_PATH(...)                                                       \
  PCMALLOC_SECTION void* slow_alloc(const __VA_ARGS__& policy, size_t size,            \
                                    size_t* capacity) {                                \
    return SlowAllocBody(policy, size, capacity);                                      \
  }
PCMALLOC_SLOW_PATH(MallocPolicy)
PCMALLOC_SLOW_PATH(MallocAlignedPolicy)
PCMALLOC_SLOW_PATH(ReallocGrowPolicy)
PCMALLOC_SLOW_PATH(WarmUpPolicy)
#define PCMALLOC_NEW_SLOW_PATHS(Oom, Access)                                  \
  PCMALLOC_SLOW_PATH(NewPolicy<Oom, Access, NonSizeReturningPolicy>)        \
  PCMALLOC_SLOW_PATH(NewPolicy<Oom, Access, IsSizeReturningPolicy>)         \
  PCMALLOC_SLOW_PATH(NewAlignedPolicy<Oom, Access, NonSizeReturningPolicy>) \
  PCMALLOC_SLOW_PATH(NewAlignedPolicy<Oom, Access, IsSizeReturningPolicy>)
PCMALLOC_NEW_SLOW_PATHS(CppOomPolicy, AllocationAccessHotPolicy)
PCMALLOC_NEW_SLOW_PATHS(CppOomPolicy, AllocationAccessColdPolicy)
PCMALLOC_NEW_SLOW_PATHS(NothrowOomPolicy, AllocationAccessHotPolicy)
PCMALLOC_NEW_SLOW_PATHS(NothrowOomPolicy, AllocationAccessColdPolicy)
PCMALLOC_NEW_SLOW_PATHS(NullOomPolicy, AllocationAccessHotPolicy)
PCMALLOC_NEW_SLOW_PATHS(NullOomPolicy, AllocationAccessColdPolicy)
#undef PCMALLOC_NEW_SLOW_PATHS
#undef PCMALLOC_SLOW_PATH

// The per-CPU underflow handlers, one per policy: an object from a refill, or the policy's
// out-of-memory rule.
#define PCMALLOC_UNDERFLOW(...)                                                        \
  PCMALLOC_SECTION __attribute__((noinline)) void* cpu_underflow(                      \
      const __VA_ARGS__& policy, int cpu, size_t size_class, size_t size) {            \
    void* result = Static::cpu_cache().Underflow(cpu, size_class);                     \
    if (__builtin_expect(result == nullptr, 0)) {                                      \
      size_t capacity = 0;                                                             \
      return ApplyOom(policy, size, &capacity);                                        \
    }                                                                                  \
    return result;                                                                     \
  }
PCMALLOC_UNDERFLOW(MallocPolicy)
PCMALLOC_UNDERFLOW(MallocAlignedPolicy)
#define PCMALLOC_NEW_UNDERFLOWS(Oom)                                                   \
  PCMALLOC_UNDERFLOW(NewPolicy<Oom, AllocationAccessHotPolicy, NonSizeReturningPolicy>)  \
  PCMALLOC_UNDERFLOW(NewPolicy<Oom, AllocationAccessColdPolicy, NonSizeReturningPolicy>) \
  PCMALLOC_UNDERFLOW(NewAlignedPolicy<Oom, AllocationAccessHotPolicy, NonSizeReturningPolicy>) \
  PCMALLOC_UNDERFLOW(NewAlignedPolicy<Oom, AllocationAccessColdPolicy, NonSizeReturningPolicy>) \
  PCMALLOC_UNDERFLOW(NewPolicy<Oom, AllocationAccessHotPolicy, IsSizeReturningPolicy>)     \
  PCMALLOC_UNDERFLOW(NewPolicy<Oom, AllocationAccessColdPolicy, IsSizeReturningPolicy>)    \
  PCMALLOC_UNDERFLOW(NewAlignedPolicy<Oom, AllocationAccessHotPolicy, IsSizeReturningPolicy>) \
  PCMALLOC_UNDERFLOW(NewAlignedPolicy<Oom, AllocationAccessColdPolicy, IsSizeReturningPolicy>)
PCMALLOC_NEW_UNDERFLOWS(CppOomPolicy)
PCMALLOC_NEW_UNDERFLOWS(NothrowOomPolicy)
#undef PCMALLOC_NEW_UNDERFLOWS
#undef PCMALLOC_UNDERFLOW

// The fast path: the class, the countdown (closed gate or due sample: slow path) and a pop from
// the current CPU's slab.
template <typename Policy>
__attribute__((always_inline)) inline void* alloc(const Policy& policy, size_t size) {
  size_t size_class;
  if (__builtin_expect(!PolicySizeClass(policy, size, &size_class), 0)) {
    return slow_alloc(policy, size, nullptr);
  }
  if (__builtin_expect(!GetThreadSampler().TryRecordAllocationFast(size + 1), 0)) {
    return slow_alloc(policy, size, nullptr);
  }
  int cpu;
  void* result = Static::cpu_cache().slab().Pop(size_class, &cpu);
  if (__builtin_expect(result != nullptr, 1)) return result;
  return cpu_underflow(policy, cpu, size_class, size);
}

// The fast path of a size-returning allocation: as alloc's, the class's size as the capacity.
template <typename Policy>
__attribute__((always_inline)) inline pcmalloc_sized_ptr_t alloc_sized(const Policy& policy,
                                                                       size_t size) {
  size_t size_class;
  if (__builtin_expect(PolicySizeClass(policy, size, &size_class), 1) &&
      __builtin_expect(GetThreadSampler().TryRecordAllocationFast(size + 1), 1)) {
    int cpu;
    void* result = Static::cpu_cache().slab().Pop(size_class, &cpu);
    if (__builtin_expect(result == nullptr, 0)) {
      result = cpu_underflow(policy, cpu, size_class, size);
    }
    return {result, result == nullptr ? 0 : Static::sizemap().class_to_size(size_class)};
  }
  size_t capacity = 0;
  void* p = slow_alloc(policy, size, &capacity);
  return {p, p == nullptr ? 0 : capacity};
}

inline bool IsCold(hot_cold_t hint) { return (static_cast<uint8_t>(hint) & 128) == 0; }

template <typename Oom, typename SizeReturning>
inline void* NewHotCold(size_t size, hot_cold_t hint) {
  if (IsCold(hint)) {
    return alloc(NewPolicy<Oom, AllocationAccessColdPolicy, SizeReturning>{}, size);
  }
  return alloc(NewPolicy<Oom, AllocationAccessHotPolicy, SizeReturning>{}, size);
}

template <typename Oom>
inline void* NewAlignedHotCold(size_t size, std::align_val_t alignment, hot_cold_t hint) {
  const AlignAsPolicy align{static_cast<size_t>(alignment)};
  if (IsCold(hint)) {
    return alloc(NewAlignedPolicy<Oom, AllocationAccessColdPolicy, NonSizeReturningPolicy>{align},
                 size);
  }
  return alloc(NewAlignedPolicy<Oom, AllocationAccessHotPolicy, NonSizeReturningPolicy>{align},
               size);
}

template <typename Oom>
inline pcmalloc_sized_ptr_t SizedNewHotCold(size_t size, hot_cold_t hint) {
  if (IsCold(hint)) {
    return alloc_sized(NewPolicy<Oom, AllocationAccessColdPolicy, IsSizeReturningPolicy>{}, size);
  }
  return alloc_sized(NewPolicy<Oom, AllocationAccessHotPolicy, IsSizeReturningPolicy>{}, size);
}

template <typename Oom>
inline pcmalloc_sized_ptr_t SizedNewAlignedHotCold(size_t size, std::align_val_t alignment,
                                                   hot_cold_t hint) {
  const AlignAsPolicy align{static_cast<size_t>(alignment)};
  if (IsCold(hint)) {
    return alloc_sized(
        NewAlignedPolicy<Oom, AllocationAccessColdPolicy, IsSizeReturningPolicy>{align}, size);
  }
  return alloc_sized(NewAlignedPolicy<Oom, AllocationAccessHotPolicy, IsSizeReturningPolicy>{align},
                     size);
}

constexpr hot_cold_t kHotHint = static_cast<hot_cold_t>(255);

// The usable size of a block of this allocator.
PCMALLOC_SECTION size_t UsableSize(const void* ptr) {
  const PageId page = PageIdContaining(ptr);
  const size_t size_class = Static::pagemap().sizeclass(page);
  if (size_class != 0) return Static::sizemap().class_to_size(size_class);
  return PageLevelSize(const_cast<void*>(ptr));
}

size_t RoundUpToPages(size_t size) {
  if ((size & (kPageSize - 1)) == 0) return size;
  const size_t rounded = (size + kPageSize) & ~(kPageSize - 1);
  return rounded < size ? 0 : rounded;
}

}  // namespace

__attribute__((noinline)) size_t nallocx_slow(size_t size, int flags) {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  const int power = flags & 63;
  if (power > 13) return RoundUpToPages(size);
  const size_t alignment = size_t{1} << power;
  size_t size_class;
  if (Static::sizemap().GetSizeClass(size, alignment, false, &size_class)) {
    return Static::sizemap().class_to_size(size_class);
  }
  return RoundUpToPages(size);
}

namespace {

// The locks of the allocator, in their order: taken before fork, released after it in both
// processes, so that the child finds none held by a thread that does not exist there. The
// allocator's rank among the other owners of fork locks is in core/base/internal/fork_locks.h.
void AllocatorLocksBeforeFork() {
  ReleaseLockForFork().Lock();
  UpdateLockForFork().Lock();
  Static::cpu_cache().LockAllCpus();
  Static::sharded_transfer_cache().LockForFork();
  for (int c = 0; c < static_cast<int>(kNumClasses); ++c) {
    Static::transfer_cache().cache(c).lock_for_fork().Lock();
  }
  for (int c = 0; c < static_cast<int>(kNumClasses); ++c) {
    Static::transfer_cache().cache(c).backing().lock_for_fork().Lock();
  }
  peak_heap_tracker().lock_for_fork().Lock();
  allocation_samples().lock_for_fork().Lock();
  deallocationz::deallocation_samples().lock_for_fork().Lock();
  deallocationz::LifetimeArena::lock_for_fork().Lock();
  sampled_span_cache().LockForFork(core::base_internal::NumCPUs());
  pageheap_lock.Lock();
  guardedpage_allocator().lock_for_fork().Lock();
  Static::page_allocator()->LockLifetimeDatabasesForFork();
  SystemAllocLockForFork().Lock();
  sampled_allocation_recorder().LockStashesForFork(core::base_internal::NumCPUs());
  sampled_allocation_recorder().dead_lock().Lock();
}

void AllocatorLocksAfterFork() {
  sampled_allocation_recorder().dead_lock().Unlock();
  sampled_allocation_recorder().UnlockStashesAfterFork(core::base_internal::NumCPUs());
  SystemAllocLockForFork().Unlock();
  Static::page_allocator()->UnlockLifetimeDatabasesForFork();
  guardedpage_allocator().lock_for_fork().Unlock();
  pageheap_lock.Unlock();
  sampled_span_cache().UnlockAfterFork(core::base_internal::NumCPUs());
  deallocationz::LifetimeArena::lock_for_fork().Unlock();
  deallocationz::deallocation_samples().lock_for_fork().Unlock();
  allocation_samples().lock_for_fork().Unlock();
  peak_heap_tracker().lock_for_fork().Unlock();
  for (int c = static_cast<int>(kNumClasses) - 1; c >= 0; --c) {
    Static::transfer_cache().cache(c).backing().lock_for_fork().Unlock();
  }
  for (int c = static_cast<int>(kNumClasses) - 1; c >= 0; --c) {
    Static::transfer_cache().cache(c).lock_for_fork().Unlock();
  }
  Static::sharded_transfer_cache().UnlockAfterFork();
  Static::cpu_cache().UnlockAllCpus();
  UpdateLockForFork().Unlock();
  ReleaseLockForFork().Unlock();
}

void PCMallocForkPrepare() {
  if (Static::IsInited()) AllocatorLocksBeforeFork();
}
void PCMallocForkParent() {
  if (Static::IsInited()) AllocatorLocksAfterFork();
}

core::once_flag activate_per_cpu_once;

}  // namespace

void ActivatePerCpuCaches() {
  if (Static::CpuCacheActive() || !Parameters::per_cpu_caches()) return;
  const int32_t cpu_id = base::subtle::percpu::RseqCpuId(subtle::percpu::CurrentArea());
  if (cpu_id < 0 && !subtle::percpu::IsFast()) return;
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  core::base_internal::LowLevelCallOnce(&activate_per_cpu_once, [] { Static::ActivateCpuCache(); });
  ThreadCache::BecomeIdle();
  PCMallocInternalFree(PCMallocInternalNew(1));
}

namespace {

// The module initialiser that start-up runs once the process is set up. The registry lives in
// the process runtime, which programs of the lower layers do not link: the registration goes
// through a weak reference and happens only where the start-up sequence exists.
void vornel_init_module_pcmalloc_percpu() { ActivatePerCpuCaches(); }
struct PCMallocPercpuModuleRegistration {
  PCMallocPercpuModuleRegistration() {
    if (&VornelRegisterInitializer == nullptr) return;
    VornelRegisterInitializer(VornelInitializer::StaticString(), "module", "pcmalloc_percpu",
                              &vornel_init_module_pcmalloc_percpu);
  }
};
PCMallocPercpuModuleRegistration pcmalloc_percpu_registration;

// Among the program's static initialisers: makes sure the allocator is built, creates the key
// that releases a thread's cache at its exit, and registers the fork handlers. It also registers
// the process for the kernel's fences while it most likely has a single thread, which makes the
// registration cheap (see RegisterFencesEarly).
struct PCMallocStaticInit {
  PCMallocStaticInit() {
    subtle::percpu::RegisterFencesEarly();
    PCMallocInternalFree(PCMallocInternalMalloc(1));
    if (!ThreadCache::tsd_inited()) ThreadCache::InitTSD();
    PCMallocInternalFree(PCMallocInternalMalloc(1));
    GetThreadSampler().UpdateFastPathState();
    core::base_internal::RegisterForkLocks(core::base_internal::ForkLockRank::kAllocator,
                                           &PCMallocForkPrepare, &PCMallocForkParent,
                                           &PCMallocForkParent);
  }
};
PCMallocStaticInit pcmalloc_static_init;

}  // namespace

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

using pcmalloc::pcmalloc_internal::AlignAsPolicy;
using pcmalloc::pcmalloc_internal::AllocationAccessHotPolicy;
using pcmalloc::pcmalloc_internal::CppOomPolicy;
using pcmalloc::pcmalloc_internal::IsSizeReturningPolicy;
using pcmalloc::pcmalloc_internal::MallocAlignedPolicy;
using pcmalloc::pcmalloc_internal::MallocPolicy;
using pcmalloc::pcmalloc_internal::NewAlignedPolicy;
using pcmalloc::pcmalloc_internal::NewPolicy;
using pcmalloc::pcmalloc_internal::NonSizeReturningPolicy;
using pcmalloc::pcmalloc_internal::NothrowOomPolicy;
using pcmalloc::pcmalloc_internal::Static;
namespace pcm = pcmalloc::pcmalloc_internal;

using HotNewPolicy = NewPolicy<CppOomPolicy, AllocationAccessHotPolicy, NonSizeReturningPolicy>;
using HotNewNothrowPolicy =
    NewPolicy<NothrowOomPolicy, AllocationAccessHotPolicy, NonSizeReturningPolicy>;
using HotNewAlignedPolicy =
    NewAlignedPolicy<CppOomPolicy, AllocationAccessHotPolicy, NonSizeReturningPolicy>;
using HotNewAlignedNothrowPolicy =
    NewAlignedPolicy<NothrowOomPolicy, AllocationAccessHotPolicy, NonSizeReturningPolicy>;

// ---- malloc, free and the standard operators ----

extern "C" {

PCMALLOC_SECTION void* PCMallocInternalMalloc(size_t size) noexcept {
  return pcm::alloc(MallocPolicy{}, size);
}

PCMALLOC_SECTION void PCMallocInternalFree(void* ptr) noexcept { pcm::FreeUnsized(true, ptr); }
void PCMallocInternalCfree(void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalFree);

PCMALLOC_SECTION void PCMallocInternalSdallocx(void* ptr, size_t size, int flags) noexcept {
  size_t align = 16;
  if (flags != 0) {
    const int power = flags & 63;
    align = power > 13 ? pcm::kPageSize * 2 : size_t{1} << power;
  }
  pcm::FreeSized(ptr, size, align);
}
void sdallocx(void* ptr, size_t size, int flags) noexcept PCMALLOC_ALIAS(PCMallocInternalSdallocx);

PCMALLOC_SECTION void PCMallocInternalFreeSized(void* ptr, size_t size) noexcept {
  pcm::FreeSized(ptr, size, 16);
}
void free_sized(void* ptr, size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalFreeSized);

PCMALLOC_SECTION void PCMallocInternalFreeAlignedSized(void* ptr, size_t alignment,
                                                       size_t size) noexcept {
  pcm::FreeSized(ptr, size, alignment);
}
void free_aligned_sized(void* ptr, size_t alignment, size_t size) noexcept
    PCMALLOC_ALIAS(PCMallocInternalFreeAlignedSized);

PCMALLOC_SECTION size_t nallocx(size_t size, int flags) {
  if (flags == 0 && Static::IsInited()) {
    if (size <= pcm::kMaxSize) {
      return Static::sizemap().class_to_size(Static::sizemap().SizeClass(size));
    }
    return pcm::RoundUpToPages(size);
  }
  return pcm::nallocx_slow(size, flags);
}

// ---- the C library's other entries ----

PCMALLOC_SECTION void* PCMallocInternalCalloc(size_t n, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = pcm::alloc(MallocPolicy{}, bytes);
  if (p != nullptr) memset(p, 0, bytes);
  return p;
}

PCMALLOC_SECTION void* PCMallocInternalRealloc(void* ptr, size_t size) noexcept {
  if (ptr == nullptr) return pcm::alloc(MallocPolicy{}, size);
  if (size == 0) {
    pcm::FreeUnsized(true, ptr);
    return nullptr;
  }
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  const size_t old = pcm::UsableSize(ptr);
  size_t grow_to;
  if (__builtin_add_overflow(old, old / 4, &grow_to)) grow_to = SIZE_MAX;
  if (old / 2 <= size && size <= old) {
    if (pcm::AnyDeleteHooks()) core::base_internal::MallocHook::InvokeDeleteHookSlow({ptr, old});
    if (pcm::AnyNewHooks()) core::base_internal::MallocHook::InvokeNewHookSlow({ptr, size, old});
    return ptr;
  }
  void* fresh = nullptr;
  if (old < size && size < grow_to) {
    size_t capacity = 0;
    fresh = pcm::slow_alloc(pcm::ReallocGrowPolicy{}, grow_to, &capacity);
    if (fresh != nullptr && pcm::AnyNewHooks()) {
      core::base_internal::MallocHook::InvokeNewHookSlow({fresh, size, capacity});
    }
  }
  if (fresh == nullptr) fresh = pcm::alloc(MallocPolicy{}, size);
  if (fresh == nullptr) return nullptr;
  memcpy(fresh, ptr, old < size ? old : size);
  pcm::FreeUnsized(true, ptr);
  return fresh;
}

PCMALLOC_SECTION void* PCMallocInternalReallocArray(void* ptr, size_t n, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return PCMallocInternalRealloc(ptr, bytes);
}

PCMALLOC_SECTION void* PCMallocInternalMemalign(size_t alignment, size_t size) noexcept {
  // No power of two is that large: an invalid argument, as for the C library's memalign.
  if (alignment > pcm::kLargestAlignment) {
    errno = EINVAL;
    return nullptr;
  }
  return pcm::alloc(MallocAlignedPolicy{AlignAsPolicy{alignment}}, size);
}

PCMALLOC_SECTION void* PCMallocInternalValloc(size_t size) noexcept {
  return PCMallocInternalMemalign(pcm::GetPageSize(), size);
}

PCMALLOC_SECTION void* PCMallocInternalPvalloc(size_t size) noexcept {
  const size_t page = pcm::GetPageSize();
  if (size == 0) size = page;
  size_t rounded;
  if (__builtin_add_overflow(size, page - 1, &rounded)) {
    errno = ENOMEM;
    return nullptr;
  }
  rounded &= ~(page - 1);
  return PCMallocInternalMemalign(page, rounded);
}

PCMALLOC_SECTION int PCMallocInternalPosixMemalign(void** out, size_t alignment,
                                                   size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || __builtin_popcountll(alignment) != 1) return EINVAL;
  void* p = pcm::alloc(MallocAlignedPolicy{AlignAsPolicy{alignment}}, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

PCMALLOC_SECTION void* PCMallocInternalAlignedAlloc(size_t alignment, size_t size) noexcept {
  if (alignment == 0 || __builtin_popcountll(alignment) != 1) {
    errno = EINVAL;
    return nullptr;
  }
  return PCMallocInternalMemalign(alignment, size);
}

PCMALLOC_SECTION size_t PCMallocInternalMallocSize(void* ptr) noexcept {
  return ptr == nullptr ? 0 : pcm::UsableSize(ptr);
}

struct mallinfo2 PCMallocInternalMallInfo2() noexcept {
  pcm::PCMallocStats stats;
  pcm::ExtractPCMallocStats(&stats, false);
  struct mallinfo2 info = {};
  info.arena = stats.pageheap.system_bytes;
  info.fsmblks = stats.per_thread_cache_bytes + stats.central_free_list_bytes +
                 stats.transfer_cache_bytes;
  info.fordblks = stats.pageheap.free_bytes + stats.pageheap.unmapped_bytes;
  info.uordblks = pcm::InUseByApp(stats);
  return info;
}

struct mallinfo PCMallocInternalMallInfo() noexcept {
  const struct mallinfo2 full = PCMallocInternalMallInfo2();
  // Each field keeps the low 32 bits of its count.
  const auto low32 = [](size_t v) { return static_cast<int>(static_cast<uint32_t>(v)); };
  struct mallinfo info = {};
  info.arena = low32(full.arena);
  info.fsmblks = low32(full.fsmblks);
  info.fordblks = low32(full.fordblks);
  info.uordblks = low32(full.uordblks);
  return info;
}

void PCMallocInternalMallocStats() noexcept {
  constexpr size_t kBufferSize = 65536;
  char* buffer = static_cast<char*>(PCMallocInternalNew(kBufferSize));
  buffer[0] = '\0';
  {
    pcm::Printer out(buffer, kBufferSize);
    pcm::DumpStats(&out, 1);
  }
  const ssize_t written = write(2, buffer, strlen(buffer));
  (void)written;
  PCMallocInternalDeleteArraySized(buffer, kBufferSize);
}

// Gives back to the system every free page the allocator can (what an explicit release of
// everything takes); 1 when any went. The C library's pad, the free space it keeps at the top of
// its heap, has no counterpart here.
int PCMallocInternalMallocTrim(size_t) noexcept {
  return MallocExtension_Internal_ReleaseMemoryToSystem(SIZE_MAX) != 0 ? 1 : 0;
}

int PCMallocInternalMallOpt(int, int) noexcept { return 1; }

int PCMallocInternalMallocInfo(int, FILE* stream) noexcept {
  fwrite("<malloc></malloc>\n", 1, 18, stream);
  return 0;
}

void MallocHook_HooksChanged() { pcm::GetThreadSampler().UpdateFastPathState(); }

void MallocExtension_Internal_MarkThreadBusy() {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  if (Static::CpuCacheActive()) {
    const int32_t cpu_id =
        base::subtle::percpu::RseqCpuId(pcm::subtle::percpu::CurrentArea());
    if (cpu_id >= 0) return;
    if (pcm::subtle::percpu::IsFast()) {
      pcm::ThreadCache::BecomeIdle();
      return;
    }
  }
  void* p = pcm::slow_alloc(pcm::WarmUpPolicy{}, 0, nullptr);
  if (p != nullptr) pcm::FreeUnsized(false, p);
}

bool MallocExtension_Internal_GetPerCpuCachesActive() { return Static::CpuCacheActive(); }

void MallocExtension_Internal_MarkThreadIdle() {
  pcm::ThreadCache::BecomeIdle();
}

// ---- size-returning allocations ----

pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new(size_t size) {
  return pcm::SizedNewHotCold<CppOomPolicy>(size, pcm::kHotHint);
}
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_hot_cold(size_t size, hot_cold_t hint) {
  return pcm::SizedNewHotCold<CppOomPolicy>(size, hint);
}
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_nothrow(size_t size) noexcept {
  return pcm::SizedNewHotCold<NothrowOomPolicy>(size, pcm::kHotHint);
}
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_hot_cold_nothrow(
    size_t size, hot_cold_t hint) noexcept {
  return pcm::SizedNewHotCold<NothrowOomPolicy>(size, hint);
}
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_aligned(size_t size,
                                                                  std::align_val_t alignment) {
  return pcm::SizedNewAlignedHotCold<CppOomPolicy>(size, alignment, pcm::kHotHint);
}
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_aligned_hot_cold(
    size_t size, std::align_val_t alignment, hot_cold_t hint) {
  return pcm::SizedNewAlignedHotCold<CppOomPolicy>(size, alignment, hint);
}
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_aligned_nothrow(
    size_t size, std::align_val_t alignment) noexcept {
  return pcm::SizedNewAlignedHotCold<NothrowOomPolicy>(size, alignment, pcm::kHotHint);
}
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new_aligned_hot_cold_nothrow(
    size_t size, std::align_val_t alignment, hot_cold_t hint) noexcept {
  return pcm::SizedNewAlignedHotCold<NothrowOomPolicy>(size, alignment, hint);
}

}  // extern "C"

PCMALLOC_SECTION void* PCMallocInternalNew(size_t size) {
  return pcm::alloc(HotNewPolicy{}, size);
}
PCMALLOC_SECTION void* PCMallocInternalNewNothrow(size_t size, const std::nothrow_t&) noexcept {
  return pcm::alloc(HotNewNothrowPolicy{}, size);
}
PCMALLOC_SECTION void* PCMallocInternalNewAligned(size_t size, std::align_val_t alignment) {
  return pcm::alloc(HotNewAlignedPolicy{AlignAsPolicy{static_cast<size_t>(alignment)}}, size);
}
PCMALLOC_SECTION void* PCMallocInternalNewAlignedNothrow(size_t size, std::align_val_t alignment,
                                                         const std::nothrow_t&) noexcept {
  return pcm::alloc(HotNewAlignedNothrowPolicy{AlignAsPolicy{static_cast<size_t>(alignment)}},
                    size);
}
PCMALLOC_SECTION void PCMallocInternalDeleteSized(void* ptr, size_t size) noexcept {
  pcm::FreeSized(ptr, size, 0);
}
void PCMallocInternalDeleteArraySized(void* ptr, size_t size) noexcept
    PCMALLOC_ALIAS(_Z27PCMallocInternalDeleteSizedPvm);
PCMALLOC_SECTION void PCMallocInternalDeleteSizedAligned(void* ptr, size_t size,
                                                         std::align_val_t alignment) noexcept {
  pcm::FreeSized(ptr, size, static_cast<size_t>(alignment));
}

// ---- hot/cold operators ----

void* operator new(size_t size, hot_cold_t hint) {
  return pcm::NewHotCold<CppOomPolicy, NonSizeReturningPolicy>(size, hint);
}
void* operator new[](size_t size, hot_cold_t hint) {
  return pcm::NewHotCold<CppOomPolicy, NonSizeReturningPolicy>(size, hint);
}
void* operator new(size_t size, const std::nothrow_t&, hot_cold_t hint) noexcept {
  return pcm::NewHotCold<NothrowOomPolicy, NonSizeReturningPolicy>(size, hint);
}
void* operator new[](size_t size, const std::nothrow_t&, hot_cold_t hint) noexcept {
  return pcm::NewHotCold<NothrowOomPolicy, NonSizeReturningPolicy>(size, hint);
}
void* operator new(size_t size, std::align_val_t alignment, hot_cold_t hint) {
  return pcm::NewAlignedHotCold<CppOomPolicy>(size, alignment, hint);
}
void* operator new[](size_t size, std::align_val_t alignment, hot_cold_t hint) {
  return pcm::NewAlignedHotCold<CppOomPolicy>(size, alignment, hint);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&,
                   hot_cold_t hint) noexcept {
  return pcm::NewAlignedHotCold<NothrowOomPolicy>(size, alignment, hint);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&,
                     hot_cold_t hint) noexcept {
  return pcm::NewAlignedHotCold<NothrowOomPolicy>(size, alignment, hint);
}

// ---- the process's names ----

#ifdef PCMALLOC_OWNS_PROCESS_MALLOC
extern "C" {
void* malloc(size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalMalloc);
void* __libc_malloc(size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalMalloc);
void free(void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalFree);
void cfree(void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalFree);
void __libc_free(void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalFree);
void __libc_cfree(void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalFree);
void* calloc(size_t n, size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalCalloc);
void* __libc_calloc(size_t n, size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalCalloc);
void* realloc(void* ptr, size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalRealloc);
void* __libc_realloc(void* ptr, size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalRealloc);
void* reallocarray(void* ptr, size_t n, size_t size) noexcept
    PCMALLOC_ALIAS(PCMallocInternalReallocArray);
void* memalign(size_t alignment, size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalMemalign);
void* __libc_memalign(size_t alignment, size_t size) noexcept
    PCMALLOC_ALIAS(PCMallocInternalMemalign);
void* valloc(size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalValloc);
void* __libc_valloc(size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalValloc);
void* pvalloc(size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalPvalloc);
void* __libc_pvalloc(size_t size) noexcept PCMALLOC_ALIAS(PCMallocInternalPvalloc);
int posix_memalign(void** out, size_t alignment, size_t size) noexcept
    PCMALLOC_ALIAS(PCMallocInternalPosixMemalign);
int __posix_memalign(void** out, size_t alignment, size_t size) noexcept
    PCMALLOC_ALIAS(PCMallocInternalPosixMemalign);
void* aligned_alloc(size_t alignment, size_t size) noexcept
    PCMALLOC_ALIAS(PCMallocInternalAlignedAlloc);
size_t malloc_usable_size(void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalMallocSize);
size_t malloc_size(void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalMallocSize);
struct mallinfo mallinfo() noexcept PCMALLOC_ALIAS(PCMallocInternalMallInfo);
struct mallinfo2 mallinfo2() noexcept PCMALLOC_ALIAS(PCMallocInternalMallInfo2);
void malloc_stats() noexcept PCMALLOC_ALIAS(PCMallocInternalMallocStats);
int malloc_trim(size_t pad) noexcept PCMALLOC_ALIAS(PCMallocInternalMallocTrim);
int mallopt(int parameter, int value) noexcept PCMALLOC_ALIAS(PCMallocInternalMallOpt);
int malloc_info(int options, FILE* stream) noexcept PCMALLOC_ALIAS(PCMallocInternalMallocInfo);

// The old-style hook variables: callers that allocate through them reach this allocator.
static void* glibc_override_malloc(size_t size, const void*) {
  return PCMallocInternalMalloc(size);
}
static void* glibc_override_realloc(void* ptr, size_t size, const void*) {
  return PCMallocInternalRealloc(ptr, size);
}
static void glibc_override_free(void* ptr, const void*) { PCMallocInternalFree(ptr); }
static void* glibc_override_memalign(size_t alignment, size_t size, const void*) {
  return PCMallocInternalMemalign(alignment, size);
}
void* (*__malloc_hook)(size_t, const void*) = &glibc_override_malloc;
void* (*__realloc_hook)(void*, size_t, const void*) = &glibc_override_realloc;
void (*__free_hook)(void*, const void*) = &glibc_override_free;
void* (*__memalign_hook)(size_t, size_t, const void*) = &glibc_override_memalign;

// A vfork child runs on its parent's memory and on the parent thread's thread-local storage, the
// restartable-sequence area included, whose CPU number is the parent's and which the kernel no
// longer guards: an allocation there would change that CPU's cache under the feet of the threads
// running on it. Callers that allocate between vfork and exec (the JDK's VFORK launch mechanism
// opens a directory) get a fork instead, which POSIX allows: the child has memory of its own and
// the fork handlers keep the allocator consistent in it.
pid_t vfork() noexcept { return fork(); }
}  // extern "C"

void* operator new(size_t size) PCMALLOC_ALIAS(_Z19PCMallocInternalNewm);
void* operator new[](size_t size) PCMALLOC_ALIAS(_Z19PCMallocInternalNewm);
void* operator new(size_t size, const std::nothrow_t&) noexcept
    PCMALLOC_ALIAS(_Z26PCMallocInternalNewNothrowmRKSt9nothrow_t);
void* operator new[](size_t size, const std::nothrow_t&) noexcept
    PCMALLOC_ALIAS(_Z26PCMallocInternalNewNothrowmRKSt9nothrow_t);
void* operator new(size_t size, std::align_val_t alignment)
    PCMALLOC_ALIAS(_Z26PCMallocInternalNewAlignedmSt11align_val_t);
void* operator new[](size_t size, std::align_val_t alignment)
    PCMALLOC_ALIAS(_Z26PCMallocInternalNewAlignedmSt11align_val_t);
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
    PCMALLOC_ALIAS(_Z33PCMallocInternalNewAlignedNothrowmSt11align_val_tRKSt9nothrow_t);
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
    PCMALLOC_ALIAS(_Z33PCMallocInternalNewAlignedNothrowmSt11align_val_tRKSt9nothrow_t);
void operator delete(void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalFree);
void operator delete[](void* ptr) noexcept PCMALLOC_ALIAS(PCMallocInternalFree);
// The forms with a tag or an alignment share the plain free's body: their extra arguments are
// ignored, and the calling convention leaves the first argument where the body reads it. (g++
// warns about the differing types; clang does not check them.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wattribute-alias"
#endif
void operator delete(void* ptr, const std::nothrow_t&) noexcept
    PCMALLOC_ALIAS(PCMallocInternalFree);
void operator delete[](void* ptr, const std::nothrow_t&) noexcept
    PCMALLOC_ALIAS(PCMallocInternalFree);
void operator delete(void* ptr, std::align_val_t) noexcept PCMALLOC_ALIAS(PCMallocInternalFree);
void operator delete[](void* ptr, std::align_val_t) noexcept
    PCMALLOC_ALIAS(PCMallocInternalFree);
void operator delete(void* ptr, std::align_val_t, const std::nothrow_t&) noexcept
    PCMALLOC_ALIAS(PCMallocInternalFree);
void operator delete[](void* ptr, std::align_val_t, const std::nothrow_t&) noexcept
    PCMALLOC_ALIAS(PCMallocInternalFree);
#pragma GCC diagnostic pop
void operator delete(void* ptr, size_t size) noexcept
    PCMALLOC_ALIAS(_Z27PCMallocInternalDeleteSizedPvm);
// The sized array form stays inside the program: a shared object that refers to it keeps its own
// (the C++ library's, which frees through free).
void operator delete[](void* ptr, size_t size) noexcept
    PCMALLOC_ALIAS(_Z27PCMallocInternalDeleteSizedPvm);
asm(".hidden _ZdaPvm");
void operator delete(void* ptr, size_t size, std::align_val_t alignment) noexcept
    PCMALLOC_ALIAS(_Z34PCMallocInternalDeleteSizedAlignedPvmSt11align_val_t);
void operator delete[](void* ptr, size_t size, std::align_val_t alignment) noexcept
    PCMALLOC_ALIAS(_Z34PCMallocInternalDeleteSizedAlignedPvmSt11align_val_t);
#endif  // PCMALLOC_OWNS_PROCESS_MALLOC
