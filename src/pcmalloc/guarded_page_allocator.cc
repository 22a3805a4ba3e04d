/*
 * Places sampled allocations on separate pages with guard pages between them, so that a stray
 * access faults and can be explained. Allocate reserves a random free slot, opens its page and
 * records the stack; Deallocate checks the slot, shuts the page and records the freeing stack. On
 * a fault the failure callback calls HandleFault, which finds the nearest slot, classifies the
 * error from its record and writes the report. guarded_page_lock_ covers the slot bookkeeping, but
 * the fault path does not take it. No slot is handed out until Init has mapped the region and
 * activation has allowed allocations.
 */
#include "pcmalloc/guarded_page_allocator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/failure_signal_handler.h"
#include "base/stack_trace_dump.h"
#include "base/vornel_initializer.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/sysinfo.h"
#include "core/debugging/stacktrace.h"
#include "pcmalloc/internal/environment.h"
#include "pcmalloc/pagemap.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"
#include "thread/context.h"

// The failure handling and its stack dumps live in the process runtime, which not every program
// with the allocator links: without them no fault is ever reported by this detector, and the
// stacks are written as bare addresses.
__attribute__((weak)) uint32_t RunSignalSafeOnFailure(FailureCallback callback, void* arg);
namespace base {
// An unlinked weak function has a null address, so its address is compared with nullptr before it
// is used.
__attribute__((weak)) void DebugWriteToStderr(const char* text, void* arg);
__attribute__((weak)) void DumpPCAndStackTrace(void* pc, void* const* frames, int depth,
                                               DebugWriter* writer, void* arg);
__attribute__((weak)) void DumpPCAndStackTraceForSignalHandler(const void* context,
                                                               DebugWriter* writer, void* arg);
__attribute__((weak)) void SetCrashReason(const CrashReason* r);
}  // namespace base

// The start-up sequence's registry of module initialisers, in programs that have it.
__attribute__((weak)) void VornelRegisterInitializer(VornelInitializer::StaticString,
                                                     const char* type, const char* name,
                                                     VornelInitializer::Function function);

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// With 4096-byte system pages a guarded page spans two of them; with 65536-byte system pages it is
// one system page.
constexpr size_t kGuardedMinPageSize = 8192;
// Frames dropped from the top of a recorded stack. The right count depends on how many calls lie
// between GetStackTrace and the code that asked for memory, so adding or removing a wrapper shifts
// it.
constexpr int kGuardedAllocSkipFrames = 3;
constexpr int kGuardedDeallocSkipFrames = 2;
constexpr mode_t kGuardedReportFileMode = 0644;

constexpr char kWardexBanner[] =
    "*** Wardex (see src/pcmalloc/guarded_page_allocator.h)  has detected a memory error ***";
constexpr char kCrashReasonPrefix[] = "Wardex Report: ";
constexpr char kWarningPrefix[] = "Wardex error detected: ";

// Writes to standard error when the process runtime's writer is not linked.
void GuardedWriteStderr(const char* text, void*) {
  const size_t n = strlen(text);
  ssize_t ignored = write(STDERR_FILENO, text, n);
  (void)ignored;
}

base::DebugWriter* GuardedReportWriter() {
  return &base::DebugWriteToStderr != nullptr ? &base::DebugWriteToStderr : &GuardedWriteStderr;
}

// The depth is clamped to the array's size, so a damaged record cannot send the dump past the end
// of the stack array.
void DumpGuardedStack(const GpaStackTrace& trace) {
  const int depth = static_cast<int>(std::min<size_t>(trace.depth, GpaStackTrace::kMaxDepth));
  if (&base::DumpPCAndStackTrace != nullptr) {
    base::DumpPCAndStackTrace(nullptr, trace.stack, depth, GuardedReportWriter(), nullptr);
    return;
  }
  for (int i = 0; i < depth; ++i) Log(kMessageOnly, __FILE__, __LINE__, "    @", trace.stack[i]);
}

void DumpFaultingStack(const void* ucontext) {
  if (ucontext != nullptr && &base::DumpPCAndStackTraceForSignalHandler != nullptr) {
    base::DumpPCAndStackTraceForSignalHandler(ucontext, GuardedReportWriter(), nullptr);
  }
}

// The environment names a file for a harness to read; set-uid and similar programs run with
// the caller's environment, which must not choose files for them to write.
int OpenHarnessFile(const char* variable, int extra_flags) {
  // AT_SECURE is nonzero when the kernel started the program with raised privileges.
  if (getauxval(AT_SECURE) != 0) return -1;
  const char* path = thread_safe_getenv(variable);
  if (path == nullptr || path[0] == '\0') return -1;
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of programs started later.
  return open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags,
              kGuardedReportFileMode);
}

// Appends `text` at `*at` within [buf, end); false when it does not fit.
bool AppendGuardedText(char** at, char* end, const char* text) {
  // The terminating NUL is neither counted nor copied, so the buffer holds plain bytes and its
  // length is the distance `*at` has moved.
  const size_t n = strlen(text);
  if (static_cast<size_t>(end - *at) < n) return false;
  memcpy(*at, text, n);
  *at += n;
  return true;
}

// Continues after a short write and retries one interrupted by a signal; another error drops the
// rest silently, since the process is already reporting a failure.
void WriteWholeHarnessRecord(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void RecordTestWarning(const char* name) {
  // Appending keeps the warnings that are already in the file.
  const int fd = OpenHarnessFile("TEST_WARNINGS_OUTPUT_FILE", O_APPEND);
  if (fd < 0) return;
  char line[256];
  char* at = line;
  char* end = line + sizeof line;
  // A line that does not fit is dropped whole rather than written cut off.
  if (AppendGuardedText(&at, end, kWarningPrefix) && AppendGuardedText(&at, end, name) &&
      AppendGuardedText(&at, end, "\n")) {
    WriteWholeHarnessRecord(fd, line, static_cast<size_t>(at - line));
  }
  close(fd);
}

void RecordTestFailure(const char* name) {
  // Truncating replaces an earlier result, because the file has to hold a single XML document.
  const int fd = OpenHarnessFile("XML_OUTPUT_FILE", O_TRUNC);
  if (fd < 0) return;
  char doc[1024];
  char* at = doc;
  char* end = doc + sizeof doc;
  const char* const pieces[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<testsuites><testsuite><testcase>",
      "  <properties>",
      "    <property name=\"wardex-report\" value=\"",
      name,
      "\"/>",
      "  </properties>",
      "  <failure message=\"MemoryError\">",
      "    Wardex detected a memory error.  See the test log for full report.  ",
      "</failure></testcase></testsuite></testsuites>",
  };
  bool fits = true;
  // Once a piece fails to fit, `fits` stays false and the later pieces are skipped, so a malformed
  // document is never written.
  for (const char* p : pieces) fits = fits && AppendGuardedText(&at, end, p);
  if (fits) WriteWholeHarnessRecord(fd, doc, static_cast<size_t>(at - doc));
  close(fd);
}

// Static storage, because the crash reason keeps a pointer to this text after RecordCrash has
// returned.
char crash_reason_text[kGuardedCrashReasonSize + 1];
base::CrashReason guarded_crash_reason;

void GuardedFailureCallback(FailureContext context) {
  // A failure without signal information is passed on with address 0.
  const uintptr_t addr =
      context.siginfo == nullptr ? 0 : reinterpret_cast<uintptr_t>(context.siginfo->si_addr);
  guardedpage_allocator().HandleFault(context.signal, addr, context.ucontext);
}

core::once_flag guarded_activation_once;

}  // namespace

// The returned names go into the crash reason and the harness files. kUnknown gives nullptr, which
// RecordCrash cannot take, so HandleFault returns before it for that type.
const char* GuardedErrorName(GuardedAllocationsErrorType type) {
  switch (type) {
    case GuardedAllocationsErrorType::kUseAfterFree: return "use-after-free";
    case GuardedAllocationsErrorType::kBufferUnderflow: return "buffer-underflow";
    case GuardedAllocationsErrorType::kBufferOverflow: return "buffer-overflow";
    case GuardedAllocationsErrorType::kDoubleFree: return "double-free";
    case GuardedAllocationsErrorType::kBufferOverflowOnDealloc:
      return "buffer-overflow-detected-at-free";
    case GuardedAllocationsErrorType::kUnknown: break;
  }
  return nullptr;
}

// Needs room for kGuardedCrashReasonSize + 1 bytes at `buf`. A long name is cut to fit and the
// result is NUL-terminated. For "use-after-free" the 15-character prefix and 14-character name
// give a return value of 29.
size_t FormatGuardedCrashReason(const char* name, char* buf) {
  const size_t prefix = sizeof(kCrashReasonPrefix) - 1;
  memcpy(buf, kCrashReasonPrefix, prefix);
  const size_t n = std::min(strlen(name), kGuardedCrashReasonSize - prefix);
  memcpy(buf + prefix, name, n);
  buf[prefix + n] = '\0';
  return prefix + n;
}

// The in-memory crash reason is set before the files are touched, so it stands even if opening or
// writing them fails.
void RecordCrash(const char* name) {
  FormatGuardedCrashReason(name, crash_reason_text);
  guarded_crash_reason.message = crash_reason_text;
  if (&base::SetCrashReason != nullptr) base::SetCrashReason(&guarded_crash_reason);
  RecordTestWarning(name);
  RecordTestFailure(name);
}

constinit const GuardedPageAllocator::SlotMetadata GuardedPageAllocator::kUnusedSlotMetadata{};

// Needs 0 < max_alloced_pages <= total_pages <= kGpaMaxPages. A limit below the total keeps some
// slots free at all times, so a freed page tends to stay shut longer before it is used again.
void GuardedPageAllocator::Init(size_t max_alloced_pages, size_t total_pages) {
  PCMALLOC_CHECK(max_alloced_pages > 0);
  PCMALLOC_CHECK(max_alloced_pages <= total_pages);
  PCMALLOC_CHECK(total_pages <= kGpaMaxPages);
  max_alloced_pages_ = max_alloced_pages;
  total_pages_ = total_pages;
  page_size_ = std::max(kGuardedMinPageSize, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  // The object's address seeds the slot choice.
  rand_ = reinterpret_cast<uintptr_t>(this);
  // Comes last because the mapping is sized from total_pages_ and page_size_.
  MapPages();
}

// If the mapping or its page map entries cannot be had, initialized_ stays false and later
// Allocate calls return kGuardedNoSlot instead of failing the program.
void GuardedPageAllocator::MapPages() {
  core::base_internal::SpinLockHolder h(&guarded_page_lock_);
  // Guard and data pages alternate, beginning and ending with a guard page. Four slots of 8192
  // bytes take 2 x 4 + 1 = 9 pages, or 73728 bytes.
  const size_t len = (2 * total_pages_ + 1) * page_size_;
  void* base = MmapAligned(len, page_size_, MemoryTag::kSampled);
  if (base == nullptr) return;
  if (!Static::pagemap().Ensure(PageIdContaining(base), Length(len >> kPageShift))) {
    munmap(base, len);
    return;
  }
  // The records are written slot by slot as the slots are first handed out (Metadata()).
  data_ = static_cast<SlotMetadata*>(
      Static::arena().Alloc(sizeof(SlotMetadata) * total_pages_, std::align_val_t{8}));
  std::fill(metadata_written_, metadata_written_ + total_pages_, false);
  pages_base_addr_ = reinterpret_cast<uintptr_t>(base);
  pages_end_addr_ = pages_base_addr_ + len;
  // The first page of the region is a guard page, so slot 0 starts one page in.
  first_page_addr_ = pages_base_addr_ + page_size_;
  std::fill(free_pages_, free_pages_ + total_pages_, true);
  // Set last, once the addresses, records and free flags that the other methods rely on are in
  // place.
  initialized_ = true;
}

// Unmaps the region, so pointers into it are invalid afterwards. The slot records stay in the
// arena.
void GuardedPageAllocator::Destroy() {
  core::base_internal::SpinLockHolder h(&guarded_page_lock_);
  if (!initialized_) return;
  munmap(reinterpret_cast<void*>(pages_base_addr_), pages_end_addr_ - pages_base_addr_);
  initialized_ = false;
}

// Independent of Init: ReserveFreeSlot checks both flags, so the two calls may come in either
// order.
void GuardedPageAllocator::AllowAllocations() {
  core::base_internal::SpinLockHolder h(&guarded_page_lock_);
  allow_allocations_ = true;
}

// Returns a null pointer with a status when no guarded memory can be given. A zero size is turned
// away before a slot is reserved and does not appear in the counters. The size must fit in one
// page.
GuardedPageAllocator::AllocResult GuardedPageAllocator::Allocate(size_t size, size_t alignment) {
  if (size == 0) return {nullptr, kGuardedZeroSize};
  // The lock is held just for the reservation. A reserved slot cannot be picked by another thread,
  // so the page and record are set up without it.
  const size_t slot = ReserveFreeSlot();
  if (slot == kNoSlot) return {nullptr, kGuardedNoSlot};
  void* page = reinterpret_cast<void*>(SlotToAddr(slot));
  if (mprotect(page, page_size_, PROT_READ | PROT_WRITE) == -1) {
    // The request was already counted when the slot was reserved, so counting a failure here keeps
    // requests minus failures equal to the successes.
    core::base_internal::SpinLockHolder h(&guarded_page_lock_);
    ++num_failed_allocations_;
    FreeSlot(slot);
    return {nullptr, kGuardedProtectFailed};
  }
  void* result = page;
  MaybeRightAlign(slot, size, alignment, &result);
  SlotMetadata& d = data_[slot];
  // On a slot's first use the record holds whatever the arena memory contained. The freeing
  // thread's id in particular would otherwise stay unset until the first free.
  if (!__atomic_load_n(&metadata_written_[slot], __ATOMIC_RELAXED)) {
    d.alloc_trace.thread_id = 0;
    d.dealloc_trace.thread_id = 0;
    d.requested_size = 0;
    d.allocation_start = 0;
  }
  // A depth above 0 means "freed" to GetErrorType. Left over from the slot's last use, it would
  // turn an overflow of this object into a use-after-free report.
  d.dealloc_trace.depth = 0;
  d.alloc_trace.depth = static_cast<size_t>(
      core::GetStackTrace(d.alloc_trace.stack, GpaStackTrace::kMaxDepth, kGuardedAllocSkipFrames));
  d.alloc_trace.thread_id = static_cast<int32_t>(core::base_internal::GetTID());
  d.requested_size = size;
  d.allocation_start = reinterpret_cast<uintptr_t>(result);
  // The release store comes after the fields, so a reader that sees the flag through an acquire
  // load also sees the finished record.
  __atomic_store_n(&metadata_written_[slot], true, __ATOMIC_RELEASE);
  return {result, kGuardedSuccess};
}

// `ptr` must lie in a data page of this region. The checks run before the page is shut, since the
// overflow check has to read it.
void GuardedPageAllocator::Deallocate(void* ptr) {
  const uintptr_t page_addr = GetPageAddr(reinterpret_cast<uintptr_t>(ptr));
  const size_t slot = AddrToSlot(page_addr);
  guarded_page_lock_.Lock();
  // A freed slot's page is already inaccessible, so the overflow check is skipped for it; reading
  // the page would fault with the lock held.
  if (IsFreed(slot)) {
    double_free_detected_ = true;
  } else if (WriteOverflowOccurred(slot)) {
    write_overflow_detected_ = true;
  }
  if (mprotect(reinterpret_cast<void*>(page_addr), page_size_, PROT_NONE) == -1) {
    Crash(kCrashPlain, __FILE__, __LINE__,
          "mprotect(reinterpret_cast<void*>(page_addr), page_size_, PROT_NONE) != -1");
  }
  // Both cases leave before the freeing stack is recorded, so a double-free report still shows the
  // first free. The flags stay set for GetErrorType to read while the fault is handled.
  if (double_free_detected_ || write_overflow_detected_) {
    // The page is inaccessible now: this write faults and the failure callback reports. The lock
    // goes first: the failure handling that follows may allocate, and a guarded attempt there
    // would wait for it forever.
    guarded_page_lock_.Unlock();
    *static_cast<volatile char*>(ptr) = 'X';
    // Reached if the write above did not end the process.
    Crash(kCrashPlain, __FILE__, __LINE__, "false");
  }
  SlotMetadata& d = data_[slot];
  // Recorded before FreeSlot, while no other thread can reserve the slot and overwrite its record.
  d.dealloc_trace.depth = static_cast<size_t>(core::GetStackTrace(
      d.dealloc_trace.stack, GpaStackTrace::kMaxDepth, kGuardedDeallocSkipFrames));
  d.dealloc_trace.thread_id = static_cast<int32_t>(core::base_internal::GetTID());
  FreeSlot(slot);
  guarded_page_lock_.Unlock();
}

// Addresses outside the slots count as free. Those below the first data page are caught first
// because their offset would wrap around. The flag is read without the lock, so the answer can be
// out of date when it arrives.
bool GuardedPageAllocator::PointerSlotIsFree(const void* ptr) const {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(ptr);
  if (addr < first_page_addr_) return true;
  const size_t slot = AddrToSlot(GetPageAddr(addr));
  return slot >= total_pages_ || __atomic_load_n(&free_pages_[slot], __ATOMIC_RELAXED);
}

size_t GuardedPageAllocator::GetRequestedSize(const void* ptr) const {
  return Metadata(AddrToSlot(GetPageAddr(reinterpret_cast<uintptr_t>(ptr)))).requested_size;
}

GuardedPageAllocator::OffsetAndSize GuardedPageAllocator::GetAllocationOffsetAndSize(
    const void* ptr) const {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(ptr);
  // The nearest slot is used, so an address in a guard page is measured against its neighbouring
  // object. The offset is negative before the object's start: 16 bytes before it gives -16.
  const SlotMetadata& d = Metadata(GetNearestSlot(addr));
  return {static_cast<ptrdiff_t>(addr - d.allocation_start), d.requested_size};
}

GuardedAllocationsErrorType GuardedPageAllocator::GetStackTraces(
    const void* ptr, GpaStackTrace* alloc_trace, GpaStackTrace* dealloc_trace) const {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(ptr);
  const SlotMetadata& d = Metadata(GetNearestSlot(addr));
  *alloc_trace = d.alloc_trace;
  *dealloc_trace = d.dealloc_trace;
  return GetErrorType(addr, d);
}

size_t GuardedPageAllocator::SuccessfulAllocations() {
  core::base_internal::SpinLockHolder h(&guarded_page_lock_);
  return num_allocation_requests_ - num_failed_allocations_;
}

// Expresses the guarded rate as a multiple of the profiling rate, rounded up: 5000000 over 2000000
// is 2.5 and gives 3. With a negative guarded rate or no positive profiling rate, the guarded rate
// itself is returned.
int GuardedPageAllocator::GuardedSampleParameter() {
  const int64_t guarded = Parameters::guarded_sampling_rate();
  const int64_t profile = Parameters::profile_sampling_rate();
  if (guarded >= 0 && profile > 0) {
    return static_cast<int>(std::ceil(static_cast<double>(guarded) / static_cast<double>(profile)));
  }
  return static_cast<int>(guarded);
}

// The quarantined figure is simply the total minus the allocated slots, so slots that have never
// been used are in it too.
void GuardedPageAllocator::Print(Printer* out) {
  core::base_internal::SpinLockHolder h(&guarded_page_lock_);
  out->AppendFormatted(
      "\n"
      "------------------------------------------------\n"
      "Wardex Status\n"
      "------------------------------------------------\n"
      "Successful Allocations: %zu\n"
      "Failed Allocations: %zu\n"
      "Slots Currently Allocated: %zu\n"
      "Slots Currently Quarantined: %zu\n"
      "Maximum Slots Allocated: %zu / %zu\n"
      "PARAMETER pcmalloc_guarded_sample_parameter %d\n",
      num_allocation_requests_ - num_failed_allocations_, num_failed_allocations_,
      num_alloced_pages_, total_pages_ - num_alloced_pages_, num_alloced_pages_max_,
      max_alloced_pages_, GuardedSampleParameter());
}

void GuardedPageAllocator::PrintInPbtxt(PbtxtRegion* region) {
  core::base_internal::SpinLockHolder h(&guarded_page_lock_);
  region->PrintI64("successful_allocations",
                   static_cast<int64_t>(num_allocation_requests_ - num_failed_allocations_));
  region->PrintI64("failed_allocations", static_cast<int64_t>(num_failed_allocations_));
  region->PrintI64("current_slots_allocated", static_cast<int64_t>(num_alloced_pages_));
  region->PrintI64("current_slots_quarantined",
                   static_cast<int64_t>(total_pages_ - num_alloced_pages_));
  region->PrintI64("max_slots_allocated", static_cast<int64_t>(num_alloced_pages_max_));
  region->PrintI64("allocated_slot_limit", static_cast<int64_t>(max_alloced_pages_));
  region->PrintI64("pcmalloc_guarded_sample_parameter", GuardedSampleParameter());
}

size_t GuardedPageAllocator::ReserveFreeSlot() {
  core::base_internal::SpinLockHolder h(&guarded_page_lock_);
  // Attempts made before the allocator is ready are counted neither as requests nor as failures.
  if (!initialized_ || !allow_allocations_) return kNoSlot;
  ++num_allocation_requests_;
  if (num_alloced_pages_ == max_alloced_pages_) {
    ++num_failed_allocations_;
    return kNoSlot;
  }
  rand_ = (rand_ * 0x5DEECE66DULL + 0xB) & ((uint64_t{1} << 48) - 1);
  // At least 1 here, because fewer than max_alloced_pages_ slots are taken and that limit is at
  // most total_pages_; the modulo below never divides by 0.
  const size_t num_free = total_pages_ - num_alloced_pages_;
  const size_t slot = GetIthFreeSlot(static_cast<size_t>(rand_ % num_free));
  __atomic_store_n(&free_pages_[slot], false, __ATOMIC_RELAXED);
  ++num_alloced_pages_;
  num_alloced_pages_max_ = std::max(num_alloced_pages_, num_alloced_pages_max_);
  return slot;
}

// Counts free slots from 0: with slots 1, 3 and 4 free, ith = 1 gives slot 3. Needs the lock and
// an ith below the number of free slots; otherwise it crashes.
size_t GuardedPageAllocator::GetIthFreeSlot(size_t ith) {
  for (size_t slot = 0, seen = 0; slot < total_pages_; ++slot) {
    if (!free_pages_[slot]) continue;
    if (seen == ith) return slot;
    ++seen;
  }
  Crash(kCrashPlain, __FILE__, __LINE__, "free slot not found", ith);
}

// The caller holds the lock and passes a reserved slot, or num_alloced_pages_ goes wrong. The flag
// is stored atomically because PointerSlotIsFree reads it without the lock.
void GuardedPageAllocator::FreeSlot(size_t slot) {
  __atomic_store_n(&free_pages_[slot], true, __ATOMIC_RELAXED);
  --num_alloced_pages_;
}

void GuardedPageAllocator::MaybeRightAlign(size_t slot, size_t size, size_t alignment,
                                           void** ptr) {
  // Odd slots keep the object at the start of the page, where an underflow runs into the guard
  // page below. Even slots push it to the end, where an overflow meets the guard page above.
  if (slot % 2 != 0) return;
  const uintptr_t page = reinterpret_cast<uintptr_t>(*ptr);
  // The natural alignment of the size, at most 8, unless the caller asked for more.
  size_t pow2 = 1;
  while (pow2 < size && pow2 < 8) pow2 <<= 1;
  const size_t align = std::max(alignment, pow2);
  uintptr_t start = page + page_size_ - size;
  // Rounding down for alignment can leave a gap behind the object. A size of 5 on an 8192-byte
  // page aligns to 8: 8187 becomes 8184, the object ends at 8189 and 3 bytes remain.
  start &= ~(static_cast<uintptr_t>(align) - 1);
  const size_t gap = page + page_size_ - (start + size);
  // An overflow into the gap does not fault, so the gap gets a pattern that WriteOverflowOccurred
  // checks at the free. At most kMagicSize bytes are filled.
  memset(reinterpret_cast<void*>(start + size), GetWriteOverflowMagic(slot),
         std::min(gap, kMagicSize));
  *ptr = reinterpret_cast<void*>(start);
}

bool GuardedPageAllocator::WriteOverflowOccurred(size_t slot) const {
  // Odd slots were given no pattern by MaybeRightAlign, so there is nothing to compare.
  if (slot % 2 != 0) return false;
  const SlotMetadata& d = Metadata(slot);
  const uintptr_t end = d.allocation_start + d.requested_size;
  const uintptr_t page_end = SlotToAddr(slot) + page_size_;
  // Must match the length filled at allocation; checking further would take unfilled bytes for an
  // overflow.
  const size_t n = std::min(kMagicSize, static_cast<size_t>(page_end - end));
  const uint8_t magic = GetWriteOverflowMagic(slot);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(end);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != magic) return true;
  }
  return false;
}

// Addresses before the first or beyond the last data page go to that page. With 8192-byte pages,
// offset 9192 is 1000 bytes into a guard page and goes to the data page at 0, while offset 13192
// is 5000 bytes in and goes to the one at 16384.
uintptr_t GuardedPageAllocator::GetNearestValidPage(uintptr_t addr) const {
  if (addr < first_page_addr_) return first_page_addr_;
  const uintptr_t last_page = SlotToAddr(total_pages_ - 1);
  if (addr > last_page + page_size_ - 1) return last_page;
  const uintptr_t offset = addr - first_page_addr_;
  if ((offset / page_size_) % 2 == 0) return GetPageAddr(addr);
  // A guard page: its lower half belongs to the data page below, its upper half to the one above.
  const uintptr_t guard_page = GetPageAddr(addr);
  if (addr - guard_page < page_size_ / 2) return GetPageAddr(addr - page_size_ / 2);
  return GetPageAddr(addr + page_size_ / 2);
}

size_t GuardedPageAllocator::GetNearestSlot(uintptr_t addr) const {
  return AddrToSlot(GetNearestValidPage(addr));
}

// The order matters. The two flags come first because the write Deallocate makes to force a fault
// would otherwise look like an ordinary access. A recorded free then outranks the address, so
// touching a freed object is a use-after-free wherever it lands.
GuardedAllocationsErrorType GuardedPageAllocator::GetErrorType(uintptr_t addr,
                                                               const SlotMetadata& d) const {
  if (d.allocation_start == 0) return GuardedAllocationsErrorType::kUnknown;
  if (double_free_detected_) return GuardedAllocationsErrorType::kDoubleFree;
  if (write_overflow_detected_) return GuardedAllocationsErrorType::kBufferOverflowOnDealloc;
  if (d.dealloc_trace.depth > 0) return GuardedAllocationsErrorType::kUseAfterFree;
  if (addr < d.allocation_start) return GuardedAllocationsErrorType::kBufferUnderflow;
  // An address inside a live object is not an error this detector can explain.
  if (addr < d.allocation_start + d.requested_size) return GuardedAllocationsErrorType::kUnknown;
  return GuardedAllocationsErrorType::kBufferOverflow;
}

void GuardedPageAllocator::HandleFault(int signal, uintptr_t fault_addr, const void* ucontext) {
  // Other faults are left alone without output, so the rest of the failure handling can deal with
  // them.
  if (signal != SIGSEGV || !initialized_ || !PointerIsMine(reinterpret_cast<void*>(fault_addr))) {
    return;
  }
  const size_t slot = GetNearestSlot(fault_addr);
  const SlotMetadata& d = Metadata(slot);
  // Copies keep the stacks steady through the report, even if another thread reuses the slot
  // meanwhile.
  const GpaStackTrace alloc_trace = d.alloc_trace;
  const GpaStackTrace dealloc_trace = d.dealloc_trace;
  if (d.allocation_start == 0) return;
  const GuardedAllocationsErrorType type = GetErrorType(fault_addr, d);
  if (type == GuardedAllocationsErrorType::kUnknown) return;

  const int64_t offset = static_cast<int64_t>(fault_addr - d.allocation_start);
  const pid_t current = core::base_internal::GetTID();
  Log(kMessageOnly, __FILE__, __LINE__, kWardexBanner);
  Log(kMessageOnly, __FILE__, __LINE__, ">>> Access at offset", offset, "into buffer of length",
      d.requested_size);
  Log(kMessageOnly, __FILE__, __LINE__, "Error originates from memory allocated in thread",
      alloc_trace.thread_id, "at:");
  DumpGuardedStack(alloc_trace);

  switch (type) {
    case GuardedAllocationsErrorType::kBufferUnderflow:
      Log(kMessageOnly, __FILE__, __LINE__, "Buffer underflow occurs in thread", current, "at:");
      break;
    case GuardedAllocationsErrorType::kBufferOverflow:
      Log(kMessageOnly, __FILE__, __LINE__, "Buffer overflow occurs in thread", current, "at:");
      break;
    case GuardedAllocationsErrorType::kDoubleFree:
      Log(kMessageOnly, __FILE__, __LINE__, "The memory was freed in thread",
          dealloc_trace.thread_id, "at:");
      DumpGuardedStack(dealloc_trace);
      Log(kMessageOnly, __FILE__, __LINE__, "Double free occurs in thread", current, "at:");
      break;
    case GuardedAllocationsErrorType::kUseAfterFree:
      Log(kMessageOnly, __FILE__, __LINE__, "The memory was freed in thread",
          dealloc_trace.thread_id, "at:");
      DumpGuardedStack(dealloc_trace);
      Log(kMessageOnly, __FILE__, __LINE__, "Use-after-free occurs in thread", current, "at:");
      break;
    case GuardedAllocationsErrorType::kBufferOverflowOnDealloc:
      Log(kMessageOnly, __FILE__, __LINE__, "Buffer overflow (write) detected in thread", current,
          "at free:");
      // This case ends early because its faulting stack shows the free, not the write that did the
      // damage; the hint is printed after that stack.
      RecordCrash(GuardedErrorName(type));
      DumpFaultingStack(ucontext);
      Log(kMessageOnly, __FILE__, __LINE__,
          "*** Try rerunning with the address-sanitizer build to get the stack trace of the "
          "overflow ***");
      return;
    case GuardedAllocationsErrorType::kUnknown:
      return;
  }
  RecordCrash(GuardedErrorName(type));
  DumpFaultingStack(ucontext);
}

GuardedPageAllocator& guardedpage_allocator() {
  // Constant initialisation makes the object usable before static constructors run and from the
  // signal handler, with no initialisation guard to wait on.
  static constinit GuardedPageAllocator allocator;
  return allocator;
}

namespace {

// The module initialiser that switches guarded sampling on once the process is set up;
// registered only where the start-up sequence exists.
void vornel_init_module_pcmalloc_segv_handler() {
  MallocExtension_Internal_ActivateGuardedSampling();
}
struct PCMallocSegvHandlerModuleRegistration {
  PCMallocSegvHandlerModuleRegistration() {
    if (&VornelRegisterInitializer == nullptr) return;
    VornelRegisterInitializer(VornelInitializer::StaticString(), "module",
                              "pcmalloc_segv_handler", &vornel_init_module_pcmalloc_segv_handler);
  }
} pcmalloc_segv_handler_module_registration;

}  // namespace

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

extern "C" void MallocExtension_Internal_ActivateGuardedSampling() {
  using pcmalloc::pcmalloc_internal::guarded_activation_once;
  // The initialiser and direct callers may both arrive here; the once flag makes the callback
  // register a single time.
  core::base_internal::LowLevelCallOnce(&guarded_activation_once, [] {
    if (&RunSignalSafeOnFailure != nullptr) {
      RunSignalSafeOnFailure(&pcmalloc::pcmalloc_internal::GuardedFailureCallback, nullptr);
    }
    // Comes after the registration, so no guarded object exists whose fault would find no callback
    // in place.
    pcmalloc::pcmalloc_internal::guardedpage_allocator().AllowAllocations();
  });
}

// Leaves the receiver untouched for a null argument, a pointer outside the region or an address
// with no recognised error.
extern "C" void MallocExtension_ExtractWardex(const void* ptr, WardexReceiver* receiver) {
  using pcmalloc::pcmalloc_internal::GpaStackTrace;
  using pcmalloc::pcmalloc_internal::GuardedAllocationsErrorType;
  if (ptr == nullptr || receiver == nullptr) return;
  auto& gpa = pcmalloc::pcmalloc_internal::guardedpage_allocator();
  if (!gpa.PointerIsMine(ptr)) return;
  GpaStackTrace alloc_trace;
  GpaStackTrace dealloc_trace;
  const GuardedAllocationsErrorType type = gpa.GetStackTraces(ptr, &alloc_trace, &dealloc_trace);
  if (type == GuardedAllocationsErrorType::kUnknown) return;
  if (type == GuardedAllocationsErrorType::kBufferOverflowOnDealloc) {
    static constexpr char kMessage[] =
        "Buffer overflow happened somewhere in between the allocation and deallocation traces. "
        "Rerun the program built with the address sanitizer to get the exact stack trace of the "
        "overflow.";
    receiver->SetMessage(kMessage, sizeof(kMessage) - 1);
  }
  receiver->SetErrorType(static_cast<int>(type));
  // Index 0 carries the allocation stack and index 1 the freeing stack, which is passed on just
  // for the two errors that involve an earlier free.
  receiver->AddStackTrace(0, alloc_trace.stack, alloc_trace.depth);
  if (type == GuardedAllocationsErrorType::kUseAfterFree ||
      type == GuardedAllocationsErrorType::kDoubleFree) {
    receiver->AddStackTrace(1, dealloc_trace.stack, dealloc_trace.depth);
  }
}
