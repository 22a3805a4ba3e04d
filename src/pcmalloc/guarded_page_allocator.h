// Guarded allocations: the allocator's sampling memory-error detector.
//
// A small share of sampled allocations is placed alone on a data page between inaccessible guard
// pages. Objects in even slots end at the page's end (an overflow runs into the guard page above;
// the alignment gap after the object holds up to kMagicSize bytes of the slot's magic, checked at
// free), objects in odd slots start at the page's start (an underflow runs into the guard page
// below). A freed slot's page is made inaccessible again, so a later access faults; the failure
// callback that activation registers with the process's failure handling then classifies the
// fault, prints both stacks and records the crash reason.
//
// Layout of the reservation: one leading guard page, then per slot a data page followed by a guard
// page; slot i's data page is first_page_addr_ + 2 * i * page_size_. Only the data pages of slots
// in use are accessible.
//
// Thread safety: one spin lock guards the slots, counters and slot records. The failure callback
// and the extraction function run inside a signal handler: they take no lock and allocate nothing,
// reading the flags and records as they are. Once set, the error flags stay set.
#ifndef PCMALLOC_GUARDED_PAGE_ALLOCATOR_H_
#define PCMALLOC_GUARDED_PAGE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/internal/logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {

inline constexpr size_t kGpaMaxPages = 512;

// Error kinds, as GetErrorType returns them.
enum class GuardedAllocationsErrorType : int {
  kUseAfterFree = 0,
  kBufferUnderflow = 1,
  kBufferOverflow = 2,
  kDoubleFree = 3,
  kBufferOverflowOnDealloc = 4,
  kUnknown = 5,
};

// The report name of an error kind; null for kUnknown.
const char* GuardedErrorName(GuardedAllocationsErrorType type);

// Guarded-choice outcomes that Allocate reports (the sample record's status values).
inline constexpr int kGuardedZeroSize = -4;
inline constexpr int kGuardedNoSlot = -5;
inline constexpr int kGuardedProtectFailed = -6;
inline constexpr int kGuardedSuccess = 10;

struct GpaStackTrace {
  static constexpr int kMaxDepth = 64;
  void* stack[kMaxDepth];
  size_t depth;
  int32_t thread_id;
};

class GuardedPageAllocator {
 public:
  static constexpr size_t kMagicSize = 32;

  struct AllocResult {
    void* ptr;
    int status;
  };

  constexpr GuardedPageAllocator() = default;

  // Keeps at most `max_alloced_pages` of `total_pages` slots in use and reserves the range; a
  // failed reservation leaves the allocator refusing every allocation. Caller holds pageheap_lock.
  void Init(size_t max_alloced_pages, size_t total_pages);
  // Unmaps the range (not used by the allocator itself).
  void Destroy();

  // A guarded object of `size` bytes whose start meets `alignment` (0 for none).
  AllocResult Allocate(size_t size, size_t alignment);
  // Frees a guarded object; a double free or an overflow found here faults on purpose, which
  // brings the error report. Called without pageheap_lock.
  void Deallocate(void* ptr);

  bool PointerIsMine(const void* ptr) const {
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    return pages_base_addr_ <= p && p < pages_end_addr_;
  }
  // Whether the slot holding `ptr` (which PointerIsMine) is free.
  bool PointerSlotIsFree(const void* ptr) const;

  size_t GetRequestedSize(const void* ptr) const;
  struct OffsetAndSize {
    ptrdiff_t offset;
    size_t size;
  };
  OffsetAndSize GetAllocationOffsetAndSize(const void* ptr) const;
  // Copies both traces of the nearest slot; the error kind of an access at `ptr`.
  GuardedAllocationsErrorType GetStackTraces(const void* ptr, GpaStackTrace* alloc_trace,
                                             GpaStackTrace* dealloc_trace) const;

  size_t SuccessfulAllocations();

  void Print(Printer* out);
  void PrintInPbtxt(PbtxtRegion* region);

  // Lets allocations through; run once by activation.
  void AllowAllocations();

  // The guarded sample parameter of the reports: ceil(guarded rate / profile rate).
  static int GuardedSampleParameter();

  // The layout, for diagnostics and tests.
  uintptr_t first_page_addr() const { return first_page_addr_; }
  size_t page_size() const { return page_size_; }
  size_t total_pages() const { return total_pages_; }
  // The slot whose data page `ptr` lies on or whose guard page half is nearest to it.
  size_t GetNearestSlot(uintptr_t addr) const;
  // The slot's magic byte.
  static uint8_t GetWriteOverflowMagic(size_t slot) {
    return static_cast<uint8_t>(0xCD * (slot / 2));
  }

  // Held across fork, after pageheap_lock.
  core::base_internal::SpinLock& lock_for_fork() { return guarded_page_lock_; }

  // The failure callback's body: reports a fault at `fault_addr` when it is a guarded-memory
  // error. `ucontext` is the signal's machine context (may be null). Async-signal-safe.
  void HandleFault(int signal, uintptr_t fault_addr, const void* ucontext);

 private:
  struct SlotMetadata {
    GpaStackTrace alloc_trace;
    GpaStackTrace dealloc_trace;
    size_t requested_size;
    uintptr_t allocation_start;
  };

  static constexpr size_t kNoSlot = ~size_t{0};
  static const SlotMetadata kUnusedSlotMetadata;

  void MapPages();
  size_t ReserveFreeSlot();
  size_t GetIthFreeSlot(size_t ith);
  void FreeSlot(size_t slot);
  uintptr_t SlotToAddr(size_t slot) const { return first_page_addr_ + 2 * slot * page_size_; }
  uintptr_t GetPageAddr(uintptr_t addr) const { return addr & ~(page_size_ - 1); }
  size_t AddrToSlot(uintptr_t page_addr) const {
    return (page_addr - first_page_addr_) / page_size_ / 2;
  }
  bool IsFreed(size_t slot) const { return free_pages_[slot]; }
  // The slot's record, or the empty record of a slot never handed out: a slot's record is first
  // written when the slot is, so that the records of unused slots leave their pages untouched.
  const SlotMetadata& Metadata(size_t slot) const {
    return __atomic_load_n(&metadata_written_[slot], __ATOMIC_ACQUIRE) ? data_[slot]
                                                                       : kUnusedSlotMetadata;
  }
  void MaybeRightAlign(size_t slot, size_t size, size_t alignment, void** ptr);
  bool WriteOverflowOccurred(size_t slot) const;
  uintptr_t GetNearestValidPage(uintptr_t addr) const;
  GuardedAllocationsErrorType GetErrorType(uintptr_t addr, const SlotMetadata& d) const;

  core::base_internal::SpinLock guarded_page_lock_;
  bool free_pages_[kGpaMaxPages] = {};
  // Whether data_[slot] was ever written (see Metadata()).
  bool metadata_written_[kGpaMaxPages] = {};
  size_t num_alloced_pages_ = 0;
  size_t num_alloced_pages_max_ = 0;
  size_t num_allocation_requests_ = 0;
  size_t num_failed_allocations_ = 0;
  SlotMetadata* data_ = nullptr;
  uintptr_t pages_base_addr_ = 0;
  uintptr_t pages_end_addr_ = 0;
  uintptr_t first_page_addr_ = 0;
  size_t max_alloced_pages_ = 0;
  size_t total_pages_ = 0;
  size_t page_size_ = 0;
  uint64_t rand_ = 0;
  bool initialized_ = false;
  bool allow_allocations_ = false;
  bool double_free_detected_ = false;
  bool write_overflow_detected_ = false;
};

// The process's guarded allocator.
GuardedPageAllocator& guardedpage_allocator();

// Records `name` as the crash reason ("Wardex Report: " and the name, 100 bytes at most) and,
// under a test harness, leaves the warning line and the test-failure document behind.
// Async-signal-safe.
void RecordCrash(const char* name);

// The crash-reason text RecordCrash builds, into `buf` of kCrashReasonSize bytes; its length.
inline constexpr size_t kGuardedCrashReasonSize = 100;
size_t FormatGuardedCrashReason(const char* name, char* buf);

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

// The receiver of MallocExtension_ExtractWardex.
class WardexReceiver {
 public:
  virtual ~WardexReceiver() = default;
  virtual void SetErrorType(int type) = 0;
  virtual void SetMessage(const char* text, size_t length) = 0;
  virtual void AddStackTrace(int number, void* const* frames, size_t depth) = 0;
};

extern "C" {
// Runs the activation once per process: registers the failure callback and lets guarded
// allocations through.
void MallocExtension_Internal_ActivateGuardedSampling();
// Hands the receiver the error kind and traces of a guarded-memory error at `ptr`; nothing when
// `ptr` is not guarded memory or shows no error. Async-signal-safe when the receiver is.
void MallocExtension_ExtractWardex(const void* ptr, WardexReceiver* receiver);
}

#endif  // PCMALLOC_GUARDED_PAGE_ALLOCATOR_H_
