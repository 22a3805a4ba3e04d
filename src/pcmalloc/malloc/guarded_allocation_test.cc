// Guarded allocations through the allocator's own entry points: placement, the slot limit, the
// reports, and the fault reports of processes that misuse a guarded object (each in a child).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/failure_signal_handler.h"
#include "base/internal/startup_hooks.h"
#include "core/base/internal/malloc_extension.h"
#include "pcmalloc/allocation_sample.h"
#include "pcmalloc/guarded_page_allocator.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/malloc_extension.h"
#include "pcmalloc/pagemap.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/profile.h"
#include "pcmalloc/span.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "thread/context.h"

namespace {

using pcmalloc::pcmalloc_internal::GuardedPageAllocator;
using pcmalloc::pcmalloc_internal::guardedpage_allocator;

// With 13 bytes an object leaves three spare bytes before the next 16-byte boundary, and the
// overflow checks below use that gap.
constexpr size_t kSmallRequest = 13;
// Slot parities are 0 or 1, so -1 cannot be mistaken for a request for one of them.
constexpr int kAnySlot = -1;
// Live guarded objects allowed at once. It is half of the 128 pages the nearest-slot case
// requires, so 64 slots are left over when the limit is reached.
constexpr size_t kSlotLimit = 64;

// Samples every allocation and tries to guard every sample, in threads started from now on.
void GuardEverySample() {
  PCMalloc_Internal_SetProfileSamplingRate(1);
  PCMalloc_Internal_SetGuardedSamplingRate(0);
  pcmalloc::MallocExtension::ActivateGuardedSampling();
}

size_t SlotOf(const void* p) {
  // On a data page this gives the slot of that page; on a guard page it gives the slot nearer to
  // the address, so it also takes addresses that no object covers.
  return guardedpage_allocator().GetNearestSlot(reinterpret_cast<uintptr_t>(p));
}

uintptr_t PageOf(const void* p) {
  // Clearing the low bits works because the page size is a power of two: with 4096-byte pages,
  // 0x7010ff0 becomes 0x7010000.
  return reinterpret_cast<uintptr_t>(p) & ~(guardedpage_allocator().page_size() - 1);
}

// A guarded block of `size` bytes in a slot of the given parity (kAnySlot: any), allocated on a
// thread of its own; null when none came.
void* GuardedBlock(size_t size, int parity) {
  // The thread must be new, because only threads started after the rates were set draw with them.
  // The block outlives the thread and belongs to the caller, who frees it.
  void* result = nullptr;
  std::thread t([&] {
    std::vector<void*> others;
    for (int i = 0; i < 1000 && result == nullptr; ++i) {
      void* p = PCMallocInternalMalloc(size);
      // The ownership test comes first, so that SlotOf is asked only about guarded pointers and an
      // ordinary block is never matched by parity.
      if (guardedpage_allocator().PointerIsMine(p) &&
          (parity == kAnySlot || static_cast<int>(SlotOf(p) % 2) == parity)) {
        result = p;
      } else {
        // A guarded block of the wrong parity is held rather than freed at once: it keeps its slot
        // occupied, so the next attempt has to land in another one. With no slot to be had, the
        // loop gives up after 1000 attempts and the result stays null.
        others.push_back(p);
      }
    }
    for (void* p : others) PCMallocInternalFree(p);
  });
  t.join();
  return result;
}

void PrintCrashReason(FailureContext) {
  // Both the reason and its message may be null; "none" is then printed, so that a parent looking
  // for a report name finds the difference in the output.
  const base::CrashReason* reason = base::GetCrashReason();
  const char* text = reason != nullptr && reason->message != nullptr ? reason->message : "none";
  char line[200];
  const int n = snprintf(line, sizeof line, "crash reason: [%s]\n", text);
  ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n));
  (void)ignored;
}

// A child that reports failures as programs do, guards every sample and prints the crash reason
// after the detector's report.
void InstallFailureHandlingWithoutCores() {
  // These children crash on purpose, and a zero limit keeps them from leaving core files.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Handlers already in place are dropped first, so that the failure handlers are installed over
  // the default dispositions.
  for (int s : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP}) signal(s, SIG_DFL);
  InstallSignalHandlers();
}

void PrepareCrashingChild() {
  // The failure handlers go in before guarded sampling is activated. The JVM case repeats these
  // steps by hand in the same order, because it has to create the JVM before the sampling rates
  // are set.
  InstallFailureHandlingWithoutCores();
  GuardEverySample();
  RunSignalSafeOnFailure(PrintCrashReason, nullptr);
}

std::string ReadWholeFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a report that was never written
  // shows up as a mismatch with the expected text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether the line that contains `header` is followed by a stack frame line.
bool StackFollows(const std::string& text, const std::string& header) {
  // Only the first occurrence of the header counts. A missing header gives false, which lets
  // callers use the same function to check that a stack is absent. The newline found is inside the
  // text, so the position after it is at most the text's length, which compare accepts.
  const size_t at = text.find(header);
  if (at == std::string::npos) return false;
  const size_t next = text.find('\n', at);
  return next != std::string::npos && text.compare(next + 1, 6, "    @ ") == 0;
}

TEST_CASE("Guarded slots: nearest slot of guard-page halves and of addresses outside") {
  PCMallocInternalFree(PCMallocInternalMalloc(1));  // the allocator is set up
  const GuardedPageAllocator& gpa = guardedpage_allocator();
  REQUIRE(gpa.total_pages() == 128);
  const uintptr_t first = gpa.first_page_addr();
  const uintptr_t ps = gpa.page_size();
  // Data and guard pages alternate: slot n has its data at page 2n counted from the first, and the
  // guard page after it at 2n + 1. For slot 3 these are pages 6 and 7, and slot 4 begins at page
  // 8.
  const uintptr_t guard_after_3 = first + (2 * 3 + 1) * ps;
  struct Case {
    uintptr_t addr;
    size_t slot;
  };
  // The lower half of a guard page belongs to the slot below it and the upper half to the slot
  // above, so the answer changes from 3 to 4 at exactly half a page. Addresses beyond either end
  // must still give a valid slot, 0 or 127.
  const Case cases[] = {
      {guard_after_3, 3},
      {guard_after_3 + ps / 2 - 1, 3},
      {guard_after_3 + ps / 2, 4},
      {guard_after_3 + ps - 1, 4},
      {first + 2 * 3 * ps + 100, 3},  // on slot 3's data page
      {first - 1, 0},                 // the leading guard page
      {first + 2 * 127 * ps + ps + 10, 127},  // the trailing guard page
  };
  for (const Case& c : cases) {
    CAPTURE(c.addr - first);
    EXPECT_EQ(gpa.GetNearestSlot(c.addr), c.slot);
  }
}

TEST_CASE("The crash reason is cut to 100 bytes") {
  // One byte more than the reason's size leaves room for the terminator.
  char buf[pcmalloc::pcmalloc_internal::kGuardedCrashReasonSize + 1];
  const std::string long_name(200, 'n');
  struct Case {
    std::string name;
    std::string expected;
  };
  // The prefix takes 15 bytes, so a name of 200 characters keeps its first 85 to make 100; the cut
  // falls on the name and not on the prefix.
  const Case cases[] = {
      {"use-after-free", "Wardex Report: use-after-free"},
      {long_name, "Wardex Report: " + std::string(85, 'n')},
  };
  for (const Case& c : cases) {
    const size_t n = pcmalloc::pcmalloc_internal::FormatGuardedCrashReason(c.name.c_str(), buf);
    EXPECT_EQ(std::string(buf, n), c.expected);
    EXPECT_EQ(strlen(buf), n);
  }
}

// The exact slot counts below hold only if no earlier case has used guarded slots, hence the fresh
// process.
FRESH_PROCESS_TEST_CASE(GuardedPlacementAndLimit,
                        "Guarded objects: right-aligned in even slots, at the page start in odd "
                        "ones; 64 live slots refuse the next with -5") {
  GuardEverySample();
  std::vector<void*> blocks;
  for (size_t i = 0; i < kSlotLimit; ++i) {
    void* p = GuardedBlock(kSmallRequest, kAnySlot);
    REQUIRE(p != nullptr);
    blocks.push_back(p);
  }
  bool saw_even = false;
  bool saw_odd = false;
  for (void* p : blocks) {
    const size_t slot = SlotOf(p);
    const uintptr_t page = PageOf(p);
    CAPTURE(slot);
    // The size reported is the one requested, not one rounded up to 16.
    EXPECT_EQ(PCMallocInternalMallocSize(p), kSmallRequest);
    memset(p, 0x5A, kSmallRequest);  // the whole object is writable
    if (slot % 2 == 0) {
      saw_even = true;
      // The object is pushed against the guard page above as far as 16-byte alignment allows. With
      // 4096-byte pages it starts at offset 4080 and ends at 4093, leaving bytes 4093 to 4095 as
      // the gap.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p), page + guardedpage_allocator().page_size() - 16);
      const uint8_t magic = GuardedPageAllocator::GetWriteOverflowMagic(slot);
      const uint8_t* gap = static_cast<uint8_t*>(p) + kSmallRequest;
      // The three gap bytes carry a pattern derived from the slot. Checking them after the memset
      // also shows that filling the whole object leaves them alone.
      const bool magic_in_gap = gap[0] == magic && gap[1] == magic && gap[2] == magic;
      EXPECT(magic_in_gap);
    } else {
      saw_odd = true;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p), page);
    }
  }
  EXPECT(saw_even);
  EXPECT(saw_odd);

  // Every slot the limit allows is taken: the next guarded attempt fails, counted and recorded.
  void* refused = nullptr;
  // The request itself still succeeds or fails as an ordinary allocation; only the guarding is
  // refused. It runs on a new thread so that it is sampled at the rates set above.
  std::thread t([&] { refused = PCMallocInternalMalloc(kSmallRequest); });
  t.join();
  EXPECT(!guardedpage_allocator().PointerIsMine(refused));
  std::unique_ptr<const pcmalloc::pcmalloc_internal::ProfileBase> heap(
      MallocExtension_Internal_SnapshotCurrent(pcmalloc::ProfileType::kHeap));
  int refused_samples = 0;
  int guarded_samples = 0;
  heap->Iterate([&](const pcmalloc::Profile::Sample& s) {
    // Samples of other sizes are skipped, so that allocations unrelated to the blocks above do not
    // disturb the counts.
    if (s.requested_size != kSmallRequest) return;
    if (s.guarded_status == -5) ++refused_samples;
    if (s.guarded_status == 10) ++guarded_samples;
  });
  EXPECT_GE(refused_samples, 1);
  // All 64 blocks are still live here, and the snapshot must list each as guarded; freeing any of
  // them earlier would break this count.
  EXPECT_EQ(guarded_samples, static_cast<int>(kSlotLimit));
  const std::string stats = pcmalloc::MallocExtension::GetStats();
  CAPTURE(stats);
  EXPECT(Contains(stats, "\nWardex Status\n"));
  EXPECT(Contains(stats, "Slots Currently Allocated: 64\nSlots Currently Quarantined: 64\n"
                         "Maximum Slots Allocated: 64 / 64\n"
                         "PARAMETER pcmalloc_guarded_sample_parameter 0\n"));
  EXPECT(!Contains(stats, "Failed Allocations: 0\n"));
  std::string pbtxt(size_t{4} << 20, '\0');
  const int pbtxt_length = MallocExtension_Internal_GetStatsInPbtxt(
      pbtxt.data(), static_cast<int>(pbtxt.size()));
  // A length strictly below the buffer's size means that the resize only trims the unused tail.
  REQUIRE(pbtxt_length < static_cast<int>(pbtxt.size()));
  pbtxt.resize(static_cast<size_t>(pbtxt_length));
  const size_t wardex_at = pbtxt.find("wardex {");
  REQUIRE(wardex_at != std::string::npos);
  // The block is taken up to the first closing brace, which is enough because it has no nested
  // braces.
  const std::string wardex = pbtxt.substr(wardex_at, pbtxt.find('}', wardex_at) + 1 - wardex_at);
  CAPTURE(wardex);
  EXPECT(Contains(wardex, "wardex { successful_allocations: "));
  EXPECT(Contains(wardex, " current_slots_allocated: 64 current_slots_quarantined: 64 "
                         "max_slots_allocated: 64 allocated_slot_limit: 64 "
                         "pcmalloc_guarded_sample_parameter: 0}"));

  // A guarded block moves by its requested size; a sized free releases its slot too.
  char* moved = static_cast<char*>(PCMallocInternalRealloc(blocks[0], 100));
  REQUIRE(moved != nullptr);
  // The old block still holds its slot while its bytes are being moved, so all 64 are taken and
  // the new block cannot be guarded.
  EXPECT(!guardedpage_allocator().PointerIsMine(moved));
  EXPECT_EQ(std::string(moved, kSmallRequest), std::string(kSmallRequest, '\x5A'));
  PCMallocInternalFree(moved);
  PCMallocInternalFreeSized(blocks[1], kSmallRequest);
  EXPECT(guardedpage_allocator().PointerSlotIsFree(blocks[1]));
  // Starts at 2 because the realloc has released block 0 and the sized free block 1; starting
  // lower would free them twice.
  for (size_t i = 2; i < blocks.size(); ++i) PCMallocInternalFree(blocks[i]);
  PCMallocInternalFree(refused);
  void* again = GuardedBlock(kSmallRequest, kAnySlot);
  EXPECT(again != nullptr);  // freed slots serve again
  PCMallocInternalFree(again);
}

// Whether a block in a guarded slot has its page's span in the page map.
bool GuardedBlockIsMapped(void* p) {
  const pcmalloc::pcmalloc_internal::PageId page = pcmalloc::pcmalloc_internal::PageIdContaining(p);
  const pcmalloc::pcmalloc_internal::Span* span =
      pcmalloc::pcmalloc_internal::Static::pagemap().GetDescriptor(page);
  // Finding some span is not enough: the span must also begin at this very page, so an entry left
  // by a larger span that covers the page does not pass.
  return span != nullptr && span->first_page() == page;
}

// Threads allocate small blocks, every one a guarded sample while a slot is free, and swap them
// into shared mailboxes, freeing whatever block they take out: most blocks die on a thread other
// than their own, and with the mailboxes holding nearly every slot, a slot freed on one thread is
// soon handed to another. Every guarded block taken out must still have its page-map entry (a
// block without one is counted and leaked, since freeing it would crash the test).
FRESH_PROCESS_TEST_CASE(GuardedCrossThreadStress,
                        "Guarded sampling with threads freeing each other's blocks keeps every "
                        "live guarded block in the page map") {
  GuardEverySample();
  constexpr int kThreads = 8;
  constexpr int kIterationsPerThread = 20000;
  // This leaves 56 mailboxes. Each of the 8 threads holds at most one block outside them, either
  // the one just allocated or the one just taken out, so at most 64 blocks are live and the slot
  // limit is reached without being exceeded.
  constexpr size_t kMailboxes = kSlotLimit - kThreads;
  constexpr size_t kMaxRequest = 64;
  std::atomic<void*> mailboxes[kMailboxes] = {};
  std::atomic<int> unmapped{0};
  std::atomic<int> guarded_checked{0};
  std::atomic<int> failed{0};
  // Null is what an empty mailbox gives. An unguarded block is freed without being counted as
  // checked.
  auto take_out = [&](void* p) {
    if (p == nullptr) return;
    if (guardedpage_allocator().PointerIsMine(p)) {
      if (!GuardedBlockIsMapped(p)) {
        unmapped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      guarded_checked.fetch_add(1, std::memory_order_relaxed);
    }
    PCMallocInternalFree(p);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread gets its own nonzero seed, and so its own repeatable sequence; the arithmetic
      // is unsigned and may wrap.
      uint64_t state = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(t + 1);
      for (int i = 0; i < kIterationsPerThread; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The size is between 1 and 64, never 0. Size and mailbox are drawn from higher bits,
        // since the lowest bits of such a generator repeat after short periods.
        const size_t size = 1 + static_cast<size_t>(state >> 33) % kMaxRequest;
        void* p = PCMallocInternalMalloc(size);
        if (p == nullptr) {
          failed.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        memset(p, 0x5A, size);
        // The exchange hands each block to exactly one taker, so none is freed twice. Its release
        // half publishes the writes made to the new block, and its acquire half makes the previous
        // owner's writes visible before that block is freed.
        take_out(mailboxes[(state >> 17) % kMailboxes].exchange(p, std::memory_order_acq_rel));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Runs after the joins, so no thread can refill a mailbox that has been emptied.
  for (std::atomic<void*>& box : mailboxes) take_out(box.exchange(nullptr));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unmapped.load(), 0);
  // The floor is 1600 of the 160000 allocations, which shows that the page-map check really ran on
  // guarded blocks.
  EXPECT_GT(guarded_checked.load(), kThreads * kIterationsPerThread / 100);
}

// The receiver of the extraction interface, keeping what it is told.
class RecordingReceiver final : public WardexReceiver {
 public:
  void SetErrorType(int type) override { type_ = type; }
  // The text is copied by its length, so it need not be terminated or outlive the call.
  void SetMessage(const char* text, size_t length) override { message_.assign(text, length); }
  // Each trace becomes its number followed by "+" if it has frames or "0" if it is empty, so two
  // filled traces read "0+ 1+ ".
  void AddStackTrace(int number, void* const*, size_t depth) override {
    traces_ += std::to_string(number) + (depth > 0 ? "+" : "0") + " ";
  }
  // Stays -1 when no error type is reported, which tells "nothing found" apart from
  // use-after-free, reported as 0.
  int type_ = -1;
  std::string message_;
  std::string traces_;
};

FRESH_PROCESS_TEST_CASE(GuardedExtraction,
                        "Extraction reports a freed guarded object as use-after-free with both "
                        "stacks, a live one not at all") {
  GuardEverySample();
  void* live = GuardedBlock(kSmallRequest, kAnySlot);
  void* freed = GuardedBlock(kSmallRequest, kAnySlot);
  REQUIRE(live != nullptr);
  REQUIRE(freed != nullptr);
  PCMallocInternalFree(freed);
  RecordingReceiver on_freed;
  MallocExtension_ExtractWardex(freed, &on_freed);
  EXPECT_EQ(on_freed.type_, 0);
  EXPECT_EQ(on_freed.traces_, "0+ 1+ ");
  EXPECT(on_freed.message_.empty());
  RecordingReceiver on_live;
  MallocExtension_ExtractWardex(live, &on_live);
  EXPECT_EQ(on_live.type_, -1);
  EXPECT(on_live.traces_.empty());
  RecordingReceiver elsewhere;
  // An address outside the guarded region must leave the receiver untouched.
  int stack_object = 0;
  MallocExtension_ExtractWardex(&stack_object, &elsewhere);
  EXPECT_EQ(elsewhere.type_, -1);
  PCMallocInternalFree(live);
}

// The misuses of a guarded object, each ending its child by SIGSEGV.
enum class Misuse { kReadAfterFree, kUnderflow, kOverflow, kDoubleFree, kOverflowSeenAtFree };

void Misbehave(Misuse misuse) {
  // Only even slots have the patterned gap right behind the object, so this misuse needs parity 0;
  // the others work in any slot.
  const int parity = misuse == Misuse::kOverflowSeenAtFree ? 0 : kAnySlot;
  char* p = static_cast<char*>(GuardedBlock(kSmallRequest, parity));
  // Exit codes 3 and 4 are ordinary exits, so a child that got no block or survived its misuse
  // fails the parent's check for a signal.
  if (p == nullptr) _exit(3);
  const size_t ps = guardedpage_allocator().page_size();
  volatile char* page = reinterpret_cast<volatile char*>(PageOf(p));
  switch (misuse) {
    case Misuse::kReadAfterFree:
      PCMallocInternalFree(p);
      // The volatile read keeps the compiler from dropping or assuming away the access that has to
      // fault.
      fprintf(stderr, "read %d\n", *static_cast<volatile char*>(p));
      break;
    case Misuse::kUnderflow:
      // For slot 3 this is the last byte of page 5, whose upper half counts towards slot 3, so the
      // fault is read as an underflow of this object and not as an overflow of slot 2's.
      page[-1] = 1;  // the upper half of the guard page below
      break;
    case Misuse::kOverflow:
      page[ps] = 1;  // the lower half of the guard page above
      break;
    case Misuse::kDoubleFree:
      PCMallocInternalFree(p);
      PCMallocInternalFree(p);
      break;
    case Misuse::kOverflowSeenAtFree:
      // The complement differs from the pattern in every bit, so the change cannot go unnoticed.
      // Byte 13 is still on the data page: the write does not fault, and the free has to find it.
      p[kSmallRequest] = static_cast<char>(~GuardedPageAllocator::GetWriteOverflowMagic(SlotOf(p)));
      PCMallocInternalFree(p);
      break;
  }
  _exit(4);  // not reached when the misuse is caught
}

TEST_CASE("Guarded misuses fault and are reported by name, with stacks and the crash reason "
          "(child)") {
  struct Case {
    Misuse misuse;
    const char* name;
    const char* occurs;  // the line about the faulting thread
    // True where the object was freed before the fault; in the other cases the report must have no
    // freeing stack.
    bool freed_stack;
  };
  const Case cases[] = {
      {Misuse::kReadAfterFree, "use-after-free", "Use-after-free occurs in thread", true},
      {Misuse::kUnderflow, "buffer-underflow", "Buffer underflow occurs in thread", false},
      {Misuse::kOverflow, "buffer-overflow", "Buffer overflow occurs in thread", false},
      {Misuse::kDoubleFree, "double-free", "Double free occurs in thread", true},
      {Misuse::kOverflowSeenAtFree, "buffer-overflow-detected-at-free",
       "Buffer overflow (write) detected in thread", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const testing::ChildResult r = testing::RunInChild([&] {
      PrepareCrashingChild();
      Misbehave(c.misuse);
    });
    CAPTURE(r.output);
    EXPECT(r.signaled);
    EXPECT_EQ(r.signal_number, SIGSEGV);
    EXPECT(Contains(r.output, "*** Wardex ("));
    EXPECT(Contains(r.output, ")  has detected a memory error ***"));
    EXPECT(Contains(r.output, "into buffer of length 13"));
    EXPECT(StackFollows(r.output, "Error originates from memory allocated in thread"));
    EXPECT(Contains(r.output, c.occurs));
    EXPECT_EQ(StackFollows(r.output, "The memory was freed in thread"), c.freed_stack);
    // The closing bracket makes the match exact: "buffer-overflow" would otherwise also match
    // "buffer-overflow-detected-at-free".
    EXPECT(Contains(r.output, std::string("crash reason: [Wardex Report: ") + c.name + "]"));
  }
}

TEST_CASE("A guarded error leaves the warning line and the failure document; linked files are "
          "not followed (child)") {
  const testing::TempDir dir;
  const std::string warnings = dir.path() + "/warnings";
  const std::string xml = dir.path() + "/test.xml";
  {
    // Existing content shows that the warning line is appended. The inner scope closes the file,
    // and so flushes it, before the child starts.
    std::ofstream earlier(warnings);
    earlier << "earlier\n";
  }
  const testing::ChildResult r = testing::RunInChild([&] {
    setenv("TEST_WARNINGS_OUTPUT_FILE", warnings.c_str(), 1);
    setenv("XML_OUTPUT_FILE", xml.c_str(), 1);
    // Fixes the mask so that the 0644 checked below does not depend on the environment the test
    // runs in.
    umask(022);
    PrepareCrashingChild();
    Misbehave(Misuse::kReadAfterFree);
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(ReadWholeFile(warnings), "earlier\nWardex error detected: use-after-free\n");
  EXPECT_EQ(ReadWholeFile(xml),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite><testcase>"
            "  <properties>    <property name=\"wardex-report\" value=\"use-after-free\"/>"
            "  </properties>  <failure message=\"MemoryError\">    Wardex detected a memory "
            "error.  See the test log for full report.  </failure></testcase></testsuite>"
            "</testsuites>");
  struct stat st;
  REQUIRE(stat(xml.c_str(), &st) == 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Paths that are symbolic links are refused; the files they point at stay as they were.
  const std::string target = dir.path() + "/target";
  {
    std::ofstream t(target);
    t << "keep";
  }
  const std::string linked_xml = dir.path() + "/linked.xml";
  const std::string linked_warnings = dir.path() + "/linked.warnings";
  // Both links lead to one file, so a write through either would change its content.
  REQUIRE(symlink(target.c_str(), linked_xml.c_str()) == 0);
  REQUIRE(symlink(target.c_str(), linked_warnings.c_str()) == 0);
  const testing::ChildResult linked = testing::RunInChild([&] {
    setenv("TEST_WARNINGS_OUTPUT_FILE", linked_warnings.c_str(), 1);
    setenv("XML_OUTPUT_FILE", linked_xml.c_str(), 1);
    PrepareCrashingChild();
    Misbehave(Misuse::kDoubleFree);
  });
  CAPTURE(linked.output);
  EXPECT(linked.signaled);
  // Refusing the output paths must not stop the report itself.
  EXPECT(Contains(linked.output, "crash reason: [Wardex Report: double-free]"));
  EXPECT_EQ(ReadWholeFile(target), "keep");
}

TEST_CASE("A guarded fault under a JVM created after the failure handler is chained to the "
          "report (child)") {
  const testing::ChildResult r = testing::RunInChild([&] {
    InstallFailureHandlingWithoutCores();
    pcmalloc::MallocExtension::ActivateGuardedSampling();
    RunSignalSafeOnFailure(PrintCrashReason, nullptr);
    // The JVM is created while the sampling rates are still unset, and its SIGSEGV handler then
    // stands in front of the failure handler.
    testing::TestJvm();
    struct sigaction now = {};
    // With a null new action this only queries the handler in place. The printed 0 proves that the
    // JVM's handler is the one installed; without that, the case could pass without any chaining.
    sigaction(SIGSEGV, nullptr, &now);
    fprintf(stderr, "segv handler is the failure handler: %d\n",
            now.sa_sigaction == FailureSignalHandler ? 1 : 0);
    PCMalloc_Internal_SetProfileSamplingRate(1);
    PCMalloc_Internal_SetGuardedSamplingRate(0);
    Misbehave(Misuse::kReadAfterFree);
  });
  CAPTURE(r.output);
  EXPECT(Contains(r.output, "segv handler is the failure handler: 0"));  // the JVM's own
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGSEGV);
  EXPECT(Contains(r.output, "Use-after-free occurs in thread"));
  EXPECT(Contains(r.output, "crash reason: [Wardex Report: use-after-free]"));
}

}  // namespace
