#include "pcmalloc/malloc_entry_points.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/malloc_hook.h"
#include "core/debugging/stacktrace.h"
#include "core/flags/flag.h"
#include "pcmalloc/internal_new.h"
#include "pcmalloc/malloc_extension.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/parameters.h"
#include "testing/child_process.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(bool, enable_mmap_profiler);

namespace {

using core::base_internal::MallocHook;
using pcmalloc::pcmalloc_internal::GetMemoryTag;
using pcmalloc::pcmalloc_internal::MemoryTag;

// The errno that a failed allocation left, read before any check can change it; -1 when the
// allocation did not fail.
int EpErrnoAfter(void* result) {
  const int e = errno;
  if (result != nullptr) return -1;
  return e;
}

constexpr hot_cold_t kEpCold = static_cast<hot_cold_t>(127);
constexpr hot_cold_t kEpHot = static_cast<hot_cold_t>(128);

TEST_CASE("malloc of 0 bytes gives distinct 16-byte aligned blocks of the 16-byte class") {
  void* a = PCMallocInternalMalloc(0);
  void* b = PCMallocInternalMalloc(0);
  REQUIRE(a != nullptr);
  REQUIRE(b != nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(PCMallocInternalMallocSize(a), 16u);
  PCMallocInternalFree(a);
  PCMallocInternalFree(b);
  PCMallocInternalFree(nullptr);
  EXPECT_EQ(PCMallocInternalMallocSize(nullptr), 0u);
}

TEST_CASE("Usable sizes follow the entry's alignment") {
  struct Case {
    const char* entry;
    size_t size;
    size_t usable;
  };
  const Case cases[] = {
      {"malloc", 1, 16},     {"malloc", 16, 16},   {"malloc", 70, 80},      {"malloc", 72, 80},
      {"new", 0, 8},         {"new", 1, 8},        {"new", 70, 72},         {"new", 1024, 1024},
      {"malloc", 262144, 262144}, {"malloc", 262145, 270336}, {"new", 1025, 1152},
  };
  for (const Case& c : cases) {
    CAPTURE(c.entry);
    CAPTURE(c.size);
    const bool is_malloc = strcmp(c.entry, "malloc") == 0;
    void* p = is_malloc ? PCMallocInternalMalloc(c.size) : PCMallocInternalNew(c.size);
    REQUIRE(p != nullptr);
    EXPECT_EQ(PCMallocInternalMallocSize(p), c.usable);
    EXPECT_EQ(nallocx(c.size, is_malloc ? 4 : 0), c.usable);
    memset(p, 0x5a, c.usable);
    if (is_malloc) {
      PCMallocInternalFree(p);
    } else {
      PCMallocInternalDeleteSized(p, c.size);
    }
  }
}

TEST_CASE("nallocx answers without allocating") {
  EXPECT_EQ(nallocx(1, 0), 8u);
  EXPECT_EQ(nallocx(262145, 0), 270336u);
  EXPECT_EQ(nallocx(SIZE_MAX - 100, 0), 0u);
  EXPECT_EQ(nallocx(100, 6), 128u);            // aligned to 64
  EXPECT_EQ(nallocx(100, 14), 8192u);          // alignment above a page: whole pages
}

TEST_CASE("realloc keeps a block it can and moves it otherwise") {
  for (size_t size = 32; size <= 64; ++size) {
    void* p = PCMallocInternalMalloc(64);
    memset(p, 7, 64);
    CAPTURE(size);
    EXPECT_EQ(PCMallocInternalRealloc(p, size), p);
    PCMallocInternalFree(p);
  }
  char* p = static_cast<char*>(PCMallocInternalMalloc(64));
  for (int i = 0; i < 64; ++i) p[i] = static_cast<char>(i);
  char* smaller = static_cast<char*>(PCMallocInternalRealloc(p, 31));
  REQUIRE(smaller != nullptr);
  EXPECT_NE(smaller, p);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(smaller[i], static_cast<char>(i));
  char* larger = static_cast<char*>(PCMallocInternalRealloc(smaller, 65));
  REQUIRE(larger != nullptr);
  EXPECT_GE(PCMallocInternalMallocSize(larger), 80u);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(larger[i], static_cast<char>(i));
  EXPECT_EQ(PCMallocInternalRealloc(larger, 0), nullptr);
  void* fresh = PCMallocInternalRealloc(nullptr, 0);
  EXPECT_NE(fresh, nullptr);
  PCMallocInternalFree(fresh);
}

TEST_CASE("Alignments beyond a huge page are served") {
  for (size_t alignment : {size_t{4} << 20, size_t{8} << 20}) {
    for (size_t size : {size_t{10}, size_t{3} << 20}) {
      CAPTURE(alignment);
      CAPTURE(size);
      void* out = nullptr;
      REQUIRE(PCMallocInternalPosixMemalign(&out, alignment, size) == 0);
      REQUIRE(out != nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % alignment, 0u);
      memset(out, 0x5a, size);
      EXPECT_EQ(static_cast<unsigned char*>(out)[size - 1], 0x5a);
      PCMallocInternalFree(out);
    }
  }
}

TEST_CASE("Argument errors of the C library entries") {
  void* out = reinterpret_cast<void*>(uintptr_t{0x1234});
  EXPECT_EQ(PCMallocInternalPosixMemalign(&out, 4, 10), EINVAL);
  EXPECT_EQ(PCMallocInternalPosixMemalign(&out, 24, 10), EINVAL);
  EXPECT_EQ(out, reinterpret_cast<void*>(uintptr_t{0x1234}));
  REQUIRE(PCMallocInternalPosixMemalign(&out, 16384, 10) == 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 16384, 0u);
  PCMallocInternalFree(out);

  for (size_t alignment : {size_t{0}, size_t{3}}) {
    errno = 0;
    EXPECT_EQ(EpErrnoAfter(PCMallocInternalAlignedAlloc(alignment, 64)), EINVAL);
  }
  void* aligned = PCMallocInternalAlignedAlloc(64, 100);
  REQUIRE(aligned != nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
  PCMallocInternalFree(aligned);

  char* block = static_cast<char*>(PCMallocInternalMalloc(40));
  strcpy(block, "still here");
  errno = 0;
  EXPECT_EQ(EpErrnoAfter(PCMallocInternalReallocArray(block, size_t{1} << 32, size_t{1} << 32)),
            ENOMEM);
  EXPECT_EQ(std::string(block), "still here");
  PCMallocInternalFree(block);

  errno = 0;
  EXPECT_EQ(EpErrnoAfter(PCMallocInternalCalloc(size_t{1} << 33, size_t{1} << 33)), ENOMEM);
  errno = 0;
  EXPECT_EQ(EpErrnoAfter(PCMallocInternalMalloc(size_t{1} << 62)), ENOMEM);
  errno = 0;
  EXPECT_EQ(EpErrnoAfter(PCMallocInternalPvalloc(SIZE_MAX - 10)), ENOMEM);
}

TEST_CASE("calloc zeroes the requested bytes of a reused block") {
  unsigned char* dirty = static_cast<unsigned char*>(PCMallocInternalMalloc(200));
  memset(dirty, 0xff, 200);
  PCMallocInternalFree(dirty);
  unsigned char* p = static_cast<unsigned char*>(PCMallocInternalCalloc(25, 8));
  REQUIRE(p != nullptr);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(p[i], 0);
  PCMallocInternalFree(p);
}

TEST_CASE("pvalloc and valloc give page-aligned whole pages") {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* zero = PCMallocInternalPvalloc(0);
  void* over = PCMallocInternalPvalloc(page + 1);
  void* v = PCMallocInternalValloc(10);
  for (void* p : {zero, over, v}) {
    REQUIRE(p != nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
  }
  EXPECT_GE(PCMallocInternalMallocSize(zero), page);
  EXPECT_GE(PCMallocInternalMallocSize(over), 2 * page);
  for (void* p : {zero, over, v}) PCMallocInternalFree(p);
}

// The bytes of the page heap that it gave back to the system.
size_t EpUnmappedBytes() {
  constexpr char kName[] = "pcmalloc.pageheap_unmapped_bytes";
  size_t value = 0;
  REQUIRE(MallocExtension_Internal_GetNumericProperty(kName, sizeof(kName) - 1, &value));
  return value;
}

TEST_CASE("malloc_trim gives the free pages back to the system and says whether any went") {
  for (const size_t pad : {size_t{0}, size_t{64} << 20}) {
    CAPTURE(pad);
    // Blocks of the page heap and of a size class, touched, then freed.
    constexpr size_t kBlockBytes = size_t{8} << 20;
    void* block = PCMallocInternalMalloc(kBlockBytes);
    memset(block, 1, kBlockBytes);
    std::vector<void*> small;
    for (int i = 0; i < 2000; ++i) small.push_back(PCMallocInternalMalloc(4096));
    for (void* p : small) memset(p, 1, 4096);
    PCMallocInternalFree(block);
    for (void* p : small) PCMallocInternalFree(p);
    const size_t before = EpUnmappedBytes();
    EXPECT_EQ(PCMallocInternalMallocTrim(pad), 1);
    EXPECT_GE(EpUnmappedBytes() - before, kBlockBytes);
  }
}

TEST_CASE("malloc_trim answers 0 when nothing is left to give back") {
  // Spans of 14336-byte blocks, four to a span of seven pages, that each keep a live block: the
  // pages of the free ones go at the first trim, and a second one right after finds every page
  // given back already.
  constexpr size_t kBlockBytes = 14336;
  std::vector<void*> blocks;
  for (int i = 0; i < 512; ++i) {
    blocks.push_back(PCMallocInternalMalloc(kBlockBytes));
    memset(blocks.back(), 1, kBlockBytes);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 4 != 0) PCMallocInternalFree(blocks[i]);
  }
  EXPECT_EQ(PCMallocInternalMallocTrim(0), 1);
  EXPECT_EQ(PCMallocInternalMallocTrim(0), 0);
  for (size_t i = 0; i < blocks.size(); i += 4) PCMallocInternalFree(blocks[i]);
}

TEST_CASE("Information and tuning entries") {
  EXPECT_EQ(PCMallocInternalMallOpt(1, 2), 1);
  EXPECT_EQ(PCMallocInternalMallOpt(-5, 0), 1);
  void* held = PCMallocInternalMalloc(3 << 20);
  const struct mallinfo info = PCMallocInternalMallInfo();
  EXPECT_GE(static_cast<uint32_t>(info.arena), static_cast<uint32_t>(info.uordblks));
  EXPECT_GE(static_cast<uint32_t>(info.uordblks), 3u << 20);
  EXPECT_EQ(info.hblks + info.hblkhd + info.keepcost, 0);
  PCMallocInternalFree(held);
  const testing::ChildResult stats = testing::RunInChild([] { PCMallocInternalMallocStats(); });
  // The summary report: its figures, without the per-class detail.
  EXPECT_NE(stats.output.find("MALLOC:   "), std::string::npos);
  EXPECT_NE(stats.output.find(" Bytes in use by application\n"), std::string::npos);
  EXPECT_EQ(stats.output.find("\nclass "), std::string::npos);
#ifndef __SANITIZE_ADDRESS__
  char buffer[64] = {};
  FILE* f = fmemopen(buffer, sizeof(buffer), "w");
  REQUIRE(f != nullptr);
  EXPECT_EQ(malloc_info(0, f), 0);
  EXPECT_EQ(ftell(f), 18);
  fclose(f);
  EXPECT_EQ(std::string(buffer), "<malloc></malloc>\n");
#endif
}

TEST_CASE("mallinfo2 reports mallinfo's figures without cutting them to 32 bits") {
  // More than 32 bits of bytes in use (reserved, never touched).
  constexpr size_t kHeld = size_t{5} << 30;
  void* held = PCMallocInternalMalloc(kHeld);
  REQUIRE(held != nullptr);
  const struct mallinfo2 full = PCMallocInternalMallInfo2();
  const struct mallinfo low = PCMallocInternalMallInfo();
  EXPECT_GE(full.uordblks, kHeld);
  EXPECT_GE(full.arena, full.uordblks);
  EXPECT_EQ(static_cast<uint32_t>(low.uordblks), static_cast<uint32_t>(full.uordblks));
  EXPECT_EQ(static_cast<uint32_t>(low.arena), static_cast<uint32_t>(full.arena));
  EXPECT_EQ(full.ordblks + full.smblks + full.hblks + full.hblkhd + full.usmblks + full.keepcost,
            0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The process's mallinfo2 is this one, not the C library's, whose heap holds nothing.
  EXPECT_GE(mallinfo2().uordblks, kHeld);
#endif
  PCMallocInternalFree(held);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
volatile int vfork_child_wrote = 0;

TEST_CASE("vfork forks: the child allocates on memory of its own") {
  // A real vfork child shares its parent's memory (and per-CPU caches): its write would show here.
  const pid_t pid = vfork();
  REQUIRE(pid >= 0);
  if (pid == 0) {
    vfork_child_wrote = 1;
    void* block = malloc(100);
    free(block);
    _exit(block != nullptr ? 0 : 1);
  }
  int status = 0;
  REQUIRE(waitpid(pid, &status, 0) == pid);
  EXPECT(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vfork_child_wrote, 0);
}
#endif

// Keeps the calling thread on the CPU it runs on while alive. The allocator's lists are per CPU:
// a move to another CPU between a free and the next allocation would hand out another CPU's block.
class StayOnThisCpu {
 public:
  StayOnThisCpu() {
    REQUIRE(sched_getaffinity(0, sizeof(allowed_), &allowed_) == 0);
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(sched_getcpu(), &here);
    REQUIRE(sched_setaffinity(0, sizeof(here), &here) == 0);
  }
  ~StayOnThisCpu() { sched_setaffinity(0, sizeof(allowed_), &allowed_); }

 private:
  cpu_set_t allowed_;
};

// Whether a block that `alloc` gives and `release` frees is the next one `alloc` gives, on the
// thread's CPU (see StayOnThisCpu). A free can still miss the list: when the CPU's stack for the
// class is full, or has no room left in the CPU's budget, the block goes on to the shared caches
// with others, and a sampled block lives on a span of its own. A block freed into a wrong class
// never comes back from this one, so a few tries tell the two apart.
bool ComesBack(const std::function<void*()>& alloc, const std::function<void(void*)>& release) {
  constexpr int kTries = 8;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    void* p = alloc();
    release(p);
    void* again = alloc();
    PCMallocInternalFree(again);
    if (again == p) return true;
  }
  return false;
}

TEST_CASE("Sized frees return blocks to the class they came from") {
  // A freed block is the next one its thread's list hands out, so a sized free that found the
  // wrong class would show as a different block.
  struct Case {
    const char* form;
    size_t size;
  };
  const Case cases[] = {{"delete", 70}, {"free_sized", 70}, {"sdallocx", 70}, {"delete", 3000}};
  {
    StayOnThisCpu stay;
    for (const Case& c : cases) {
      CAPTURE(c.form);
      const bool is_new = strcmp(c.form, "delete") == 0;
      EXPECT(ComesBack(
          [&] { return is_new ? PCMallocInternalNew(c.size) : PCMallocInternalMalloc(c.size); },
          [&](void* p) {
            if (is_new) {
              PCMallocInternalDeleteSized(p, c.size);
            } else if (strcmp(c.form, "free_sized") == 0) {
              PCMallocInternalFreeSized(p, c.size);
            } else {
              PCMallocInternalSdallocx(p, c.size, 0);
            }
          }));
    }
  }
  // Alignments above a page go through pages on both sides.
  void* big = PCMallocInternalNewAligned(100, std::align_val_t{16384});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 16384, 0u);
  PCMallocInternalDeleteSizedAligned(big, 100, std::align_val_t{16384});
  void* sd = PCMallocInternalMemalign(16384, 100);
  PCMallocInternalSdallocx(sd, 100, 14);
  PCMallocInternalDeleteSized(nullptr, 10);
  PCMallocInternalFreeSized(nullptr, 10);
}

TEST_CASE("Every aligned entry serves an alignment that is not a power of two as the next one") {
  // The C library's memalign rounds such an alignment up; the aligned operators are served alike.
  using Allocate = void* (*)(size_t alignment, size_t size);
  struct Entry {
    const char* name;
    Allocate allocate;
    void (*release)(void* p, size_t alignment, size_t size);
  };
  const Entry entries[] = {
      {"memalign", [](size_t a, size_t n) { return PCMallocInternalMemalign(a, n); },
       [](void* p, size_t, size_t) { PCMallocInternalFree(p); }},
      {"operator new", [](size_t a, size_t n) {
         return PCMallocInternalNewAligned(n, std::align_val_t{a});
       },
       [](void* p, size_t a, size_t n) {
         PCMallocInternalDeleteSizedAligned(p, n, std::align_val_t{a});
       }},
      {"operator new nothrow", [](size_t a, size_t n) {
         return PCMallocInternalNewAlignedNothrow(n, std::align_val_t{a}, std::nothrow);
       },
       [](void* p, size_t, size_t) { PCMallocInternalFree(p); }},
      {"cold operator new", [](size_t a, size_t n) {
         return operator new(n, std::align_val_t{a}, kEpCold);
       },
       [](void* p, size_t a, size_t n) {
         PCMallocInternalDeleteSizedAligned(p, n, std::align_val_t{a});
       }},
      {"size-returning new", [](size_t a, size_t n) {
         return pcmalloc_size_returning_operator_new_aligned(n, std::align_val_t{a}).p;
       },
       [](void* p, size_t a, size_t n) {
         PCMallocInternalDeleteSizedAligned(p, n, std::align_val_t{a});
       }},
  };
  const size_t alignments[] = {3,    24,    48,          100,   4097, 8193, 12288,
                               64,   4096,  size_t{1} << 20,   (size_t{1} << 20) | 1};
  for (const Entry& e : entries) {
    for (size_t alignment : alignments) {
      for (size_t size : {size_t{10}, size_t{5000}}) {
        CAPTURE(e.name);
        CAPTURE(alignment);
        CAPTURE(size);
        void* p = e.allocate(alignment, size);
        REQUIRE(p != nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % std::bit_ceil(alignment), 0u);
        EXPECT_GE(PCMallocInternalMallocSize(p), size);
        memset(p, 0x5a, size);
        e.release(p, alignment, size);
      }
    }
  }
  // A sized free with the same alignment finds the class the allocation took (70 bytes aligned
  // to 64 take the class of 128; a class search with the mask of 47 would stop at 80).
  {
    StayOnThisCpu stay;
    for (size_t alignment : {size_t{48}, size_t{100}}) {
      CAPTURE(alignment);
      EXPECT(ComesBack(
          [&] { return PCMallocInternalNewAligned(70, std::align_val_t{alignment}); },
          [&](void* p) {
            PCMallocInternalDeleteSizedAligned(p, 70, std::align_val_t{alignment});
          }));
    }
  }
}

TEST_CASE("Alignments that no block can have fail by each aligned entry's rule") {
  struct Case {
    size_t alignment;
    int memalign_errno;
  };
  // memalign: beyond the largest power of two EINVAL, as the C library's; the largest itself
  // cannot be had (ENOMEM).
  const Case cases[] = {{SIZE_MAX, EINVAL}, {(size_t{1} << 63) + 1, EINVAL},
                        {size_t{1} << 63, ENOMEM}, {size_t{1} << 62, ENOMEM}};
  for (const Case& c : cases) {
    CAPTURE(c.alignment);
    errno = 0;
    EXPECT_EQ(EpErrnoAfter(PCMallocInternalMemalign(c.alignment, 10)), c.memalign_errno);
    EXPECT_EQ(PCMallocInternalNewAlignedNothrow(10, std::align_val_t{c.alignment}, std::nothrow),
              nullptr);
    const pcmalloc_sized_ptr_t sized =
        pcmalloc_size_returning_operator_new_aligned_nothrow(10, std::align_val_t{c.alignment});
    EXPECT_EQ(sized.p, nullptr);
    EXPECT_EQ(sized.n, 0u);
  }
  // posix_memalign and aligned_alloc refuse an alignment that is not a power of two.
  for (size_t alignment : {size_t{48}, size_t{100}, size_t{4097}, SIZE_MAX}) {
    CAPTURE(alignment);
    void* out = reinterpret_cast<void*>(uintptr_t{0x1234});
    EXPECT_EQ(PCMallocInternalPosixMemalign(&out, alignment, 10), EINVAL);
    EXPECT_EQ(out, reinterpret_cast<void*>(uintptr_t{0x1234}));
    errno = 0;
    EXPECT_EQ(EpErrnoAfter(PCMallocInternalAlignedAlloc(alignment, 10)), EINVAL);
  }
}

// Sampling off while it lives: a sampled block lives on a span of the sampled tag, whatever its
// hint.
class NoSampling {
 public:
  NoSampling() { PCMalloc_Internal_SetProfileSamplingRate(0); }
  ~NoSampling() { PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(saved_rate_)); }
  NoSampling(const NoSampling&) = delete;
  NoSampling& operator=(const NoSampling&) = delete;

 private:
  const int64_t saved_rate_ = pcmalloc::pcmalloc_internal::Parameters::profile_sampling_rate();
};

TEST_CASE("Hot and cold hints") {
  const NoSampling no_sampling;
  // 4097 bytes has a cold class: its block carries the cold tag and a sized delete puts it back.
  void* cold = operator new(4097, kEpCold);
  EXPECT_EQ(static_cast<int>(GetMemoryTag(cold)), static_cast<int>(MemoryTag::kCold));
  PCMallocInternalDeleteSized(cold, 4097);
  {
    StayOnThisCpu stay;
    EXPECT(ComesBack([] { return operator new(4097, kEpCold); },
                     [](void* p) { PCMallocInternalDeleteSized(p, 4097); }));
  }

  void* hot = operator new(4097, kEpHot);
  EXPECT_EQ(static_cast<int>(GetMemoryTag(hot)), static_cast<int>(MemoryTag::kNormal));
  PCMallocInternalDeleteSized(hot, 4097);
  // A size without a cold class keeps its ordinary class.
  void* small = operator new(64, kEpCold);
  EXPECT_EQ(static_cast<int>(GetMemoryTag(small)), static_cast<int>(MemoryTag::kNormal));
  PCMallocInternalFree(small);
  void* aligned_cold = operator new(5000, std::align_val_t{64}, kEpCold);
  EXPECT_EQ(static_cast<int>(GetMemoryTag(aligned_cold)), static_cast<int>(MemoryTag::kCold));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned_cold) % 64, 0u);
  PCMallocInternalDeleteSizedAligned(aligned_cold, 5000, std::align_val_t{64});
  // 20000 bytes have the cold class of 20480, which a page's alignment passes over for the cold
  // copy of 24576: a class of no cold request without alignment.
  {
    StayOnThisCpu stay;
    const auto aligned_new = [] { return operator new(20000, std::align_val_t{8192}, kEpCold); };
    void* p = aligned_new();
    EXPECT_EQ(static_cast<int>(GetMemoryTag(p)), static_cast<int>(MemoryTag::kCold));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8192, 0u);
    EXPECT_EQ(PCMallocInternalMallocSize(p), 24576u);
    PCMallocInternalDeleteSizedAligned(p, 20000, std::align_val_t{8192});
    EXPECT(ComesBack(aligned_new, [](void* q) {
      PCMallocInternalDeleteSizedAligned(q, 20000, std::align_val_t{8192});
    }));
  }
}

TEST_CASE("A cold aligned block freed with the capacity it was given goes back to its own class") {
  // 20000 bytes aligned to a page get the cold copy of 24576 (the alignment passes over the copy
  // of 20480); a cold request of 24576 bytes with that alignment has the copy of 32768. The
  // capacity is a size the block may be freed with, and it must still reach the class of 24576.
  const NoSampling no_sampling;
  StayOnThisCpu stay;
  const auto allocate = [] {
    return pcmalloc_size_returning_operator_new_aligned_hot_cold(20000, std::align_val_t{8192},
                                                                kEpCold);
  };
  bool came_back = false;
  bool went_to_larger = false;
  for (int attempt = 0; attempt < 8 && !came_back; ++attempt) {
    const pcmalloc_sized_ptr_t r = allocate();
    REQUIRE(r.p != nullptr);
    EXPECT_EQ(r.n, 24576u);
    EXPECT_EQ(static_cast<int>(GetMemoryTag(r.p)), static_cast<int>(MemoryTag::kCold));
    PCMallocInternalDeleteSizedAligned(r.p, r.n, std::align_val_t{8192});
    void* again = allocate().p;
    void* larger = operator new(30000, kEpCold);
    came_back = again == r.p;
    went_to_larger = went_to_larger || larger == r.p;
    // Unsized frees take the class from the page map: a block that went astray is put right.
    PCMallocInternalFree(again);
    PCMallocInternalFree(larger);
  }
  EXPECT(came_back);
  EXPECT_FALSE(went_to_larger);
}

TEST_CASE("Size-returning allocation reports the usable size") {
  struct Case {
    size_t size;
    size_t capacity;
  };
  for (const Case& c : {Case{0, 8}, Case{1, 8}, Case{70, 72}, Case{262145, 270336}}) {
    CAPTURE(c.size);
    const pcmalloc_sized_ptr_t r = pcmalloc_size_returning_operator_new(c.size);
    REQUIRE(r.p != nullptr);
    EXPECT_EQ(r.n, c.capacity);
    memset(r.p, 1, r.n);
    PCMallocInternalDeleteSized(r.p, r.n);
  }
  pcmalloc_sized_ptr_t cold;
  {
    const NoSampling no_sampling;
    cold = pcmalloc_size_returning_operator_new_hot_cold(4097, kEpCold);
  }
  EXPECT_EQ(static_cast<int>(GetMemoryTag(cold.p)), static_cast<int>(MemoryTag::kCold));
  EXPECT_EQ(cold.n, PCMallocInternalMallocSize(cold.p));
  PCMallocInternalDeleteSized(cold.p, cold.n);
  const pcmalloc_sized_ptr_t aligned =
      pcmalloc_size_returning_operator_new_aligned(100, std::align_val_t{256});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.p) % 256, 0u);
  EXPECT_GE(aligned.n, 100u);
  PCMallocInternalDeleteSizedAligned(aligned.p, 100, std::align_val_t{256});
  const pcmalloc_sized_ptr_t failed = pcmalloc_size_returning_operator_new_nothrow(size_t{1} << 62);
  EXPECT_EQ(failed.p, nullptr);
  EXPECT_EQ(failed.n, 0u);
}

// A request no allocation can meet.
constexpr size_t kEpImpossible = uint64_t{1} << 62;

// The forms of operator new; `allocate` asks for `size` bytes.
struct EpNewForm {
  const char* name;
  bool nothrow;
  void* (*allocate)(size_t size);
  void (*free)(void* p, size_t size);
};
void EpDeleteSized(void* p, size_t size) { PCMallocInternalDeleteSized(p, size); }
void EpDeleteAligned(void* p, size_t size) {
  PCMallocInternalDeleteSizedAligned(p, size, std::align_val_t{4096});
}
const EpNewForm kEpNewForms[] = {
    {"new", false, [](size_t n) { return PCMallocInternalNew(n); }, EpDeleteSized},
    {"new aligned", false,
     [](size_t n) { return PCMallocInternalNewAligned(n, std::align_val_t{4096}); },
     EpDeleteAligned},
    {"new cold", false, [](size_t n) { return operator new(n, kEpCold); }, EpDeleteSized},
    {"new[] aligned hot", false,
     [](size_t n) { return operator new[](n, std::align_val_t{4096}, kEpHot); }, EpDeleteAligned},
    {"size-returning new", false,
     [](size_t n) { return pcmalloc_size_returning_operator_new(n).p; }, EpDeleteSized},
    {"size-returning new aligned cold", false,
     [](size_t n) {
       return pcmalloc_size_returning_operator_new_aligned_hot_cold(n, std::align_val_t{4096},
                                                                    kEpCold)
           .p;
     },
     EpDeleteAligned},
    {"new nothrow", true, [](size_t n) { return PCMallocInternalNewNothrow(n, std::nothrow); },
     EpDeleteSized},
    {"new aligned nothrow", true,
     [](size_t n) {
       return PCMallocInternalNewAlignedNothrow(n, std::align_val_t{4096}, std::nothrow);
     },
     EpDeleteAligned},
    {"new[] nothrow cold", true,
     [](size_t n) { return operator new[](n, std::nothrow, kEpCold); }, EpDeleteSized},
    {"size-returning new nothrow", true,
     [](size_t n) { return pcmalloc_size_returning_operator_new_nothrow(n).p; }, EpDeleteSized},
};

// What a form answered: "block" (freed again), "null", "bad_alloc" or "other exception".
std::string EpNewOutcome(const EpNewForm& form, size_t size) {
  try {
    void* p = form.allocate(size);
    if (p == nullptr) return "null";
    memset(p, 1, 64);
    form.free(p, size);
    return "block";
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (...) {
    return "other exception";
  }
}

// New handlers for the tests: each counts its runs.
std::atomic<int> ep_handler_runs{0};
// Removes itself at its third run, as a handler that has nothing left to free.
void EpHandlerGivingUp() {
  if (ep_handler_runs.fetch_add(1) + 1 == 3) std::set_new_handler(nullptr);
}
// Throws, as the standard lets a handler do.
void EpHandlerThrowing() {
  ep_handler_runs.fetch_add(1);
  throw std::bad_alloc();
}

TEST_CASE("A failed operator new throws bad_alloc, or answers null in its nothrow forms, once "
          "the new handler is gone") {
  struct Handler {
    const char* name;
    std::new_handler handler;
    int runs;                      // how often it runs before the failure is answered
    const char* throwing_outcome;  // what the throwing forms then answer
  };
  const Handler handlers[] = {
      {"none", nullptr, 0, "bad_alloc"},
      {"one that gives up at its third run", &EpHandlerGivingUp, 3, "bad_alloc"},
      {"one that throws", &EpHandlerThrowing, 1, "bad_alloc"},
  };
  for (const Handler& h : handlers) {
    for (const EpNewForm& form : kEpNewForms) {
      CAPTURE(h.name);
      CAPTURE(form.name);
      ep_handler_runs.store(0);
      std::set_new_handler(h.handler);
      EXPECT_EQ(EpNewOutcome(form, kEpImpossible), form.nothrow ? "null" : h.throwing_outcome);
      std::set_new_handler(nullptr);
      EXPECT_EQ(ep_handler_runs.load(), h.runs);
      // A request that can be met runs no handler.
      ep_handler_runs.store(0);
      std::set_new_handler(h.handler);
      EXPECT_EQ(EpNewOutcome(form, 100), "block");
      std::set_new_handler(nullptr);
      EXPECT_EQ(ep_handler_runs.load(), 0);
    }
  }
  // A failed allocation through the C library's entries runs no handler.
  std::set_new_handler(&EpHandlerGivingUp);
  ep_handler_runs.store(0);
  errno = 0;
  EXPECT_EQ(PCMallocInternalMalloc(kEpImpossible), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(PCMallocInternalMemalign(64, kEpImpossible), nullptr);
  EXPECT_EQ(PCMallocInternalRealloc(nullptr, kEpImpossible), nullptr);
  std::set_new_handler(nullptr);
  EXPECT_EQ(ep_handler_runs.load(), 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A failed reservation is reported while the allocator holds its page heap's lock: the report
// must not allocate, or an allocation that needs that lock never returns. The C library's
// message texts allocate when the process's locale looks for their translations (the first
// strerror after setlocale reads the locale aliases through a stream). Only where this
// allocator serves the C library's own allocations (not under a sanitizer) would its hook see
// them.
std::atomic<int> ep_allocations_while_failing{0};
void EpCountAllocation(const MallocHook::NewInfo&) { ep_allocations_while_failing.fetch_add(1); }

// A field of /proc/self/statm in bytes (0: all mappings; 5: writable private mappings and the
// stack), read without a stream of the C library, which would allocate.
size_t EpStatmBytes(int field) {
  char text[128] = {};
  const int fd = open("/proc/self/statm", O_RDONLY);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return 0;
  const char* p = text;
  for (int i = 0; i < field && p != nullptr; ++i) {
    p = strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  if (p == nullptr) return 0;
  return static_cast<size_t>(strtoul(p, nullptr, 10)) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_CASE("A large malloc that the system refuses allocates nothing on its way to failing "
          "(child process)") {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* refusal;
    int resource;          // the limit that makes the system refuse
    const char* reported;  // what the allocator reports of the refusal
  };
  const Case cases[] = {
      // The reservation of the address space fails.
      {"address space", RLIMIT_AS, "mmap() reservation failed"},
      // The reservation succeeds; making it writable fails.
      {"data", RLIMIT_DATA, "mprotect() region failed"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.refusal);
    const testing::ChildResult r = testing::RunInChild(
        [&c] {
          // A locale with message translations to look for.
          if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr &&
              setlocale(LC_ALL, "C.UTF-8") == nullptr) {
            _exit(10);
          }
          // More than the process has mapped: no memory the allocator holds already serves it.
          const size_t mapped = EpStatmBytes(0);
          const size_t request = mapped + (size_t{4} << 30);
          const size_t in_use = c.resource == RLIMIT_AS ? mapped : EpStatmBytes(5);
          const rlimit limit = {in_use + 300 * kMiB, RLIM_INFINITY};
          if (setrlimit(c.resource, &limit) != 0) _exit(11);
          if (!MallocHook::AddNewHook(&EpCountAllocation)) _exit(12);
          errno = 0;
          void* p = PCMallocInternalMalloc(request);
          const int error = errno;
          MallocHook::RemoveNewHook(&EpCountAllocation);
          if (p != nullptr) _exit(13);
          if (error != ENOMEM) _exit(14);
          _exit(ep_allocations_while_failing.load() == 0 ? 0 : 15);
        },
        30);
    CAPTURE(r.output);
    EXPECT(!r.timed_out);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find(c.reported), std::string::npos);
    // The system's reason, in the words that need no translation.
    EXPECT_NE(r.output.find("Cannot allocate memory"), std::string::npos);
  }
}

// The address-space limit of the handler test below, which its handler lifts.
std::atomic<bool> ep_limit_lifted{false};
void EpHandlerLiftingTheLimit() {
  ep_handler_runs.fetch_add(1);
  const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &unlimited) == 0) ep_limit_lifted.store(true);
}

TEST_CASE("A failed operator new gets the block its new handler made room for (child process)") {
  constexpr size_t kMiB = size_t{1} << 20;
  for (const EpNewForm& form : kEpNewForms) {
    CAPTURE(form.name);
    const testing::ChildResult r = testing::RunInChild(
        [&form] {
          // More than the process has mapped (no memory the allocator holds already serves it)
          // and than the limit lets it map: refused until the handler lifts the limit.
          const size_t mapped = EpStatmBytes(0);
          const rlimit limit = {mapped + 300 * kMiB, RLIM_INFINITY};
          if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
          std::set_new_handler(&EpHandlerLiftingTheLimit);
          const std::string outcome = EpNewOutcome(form, mapped + 1024 * kMiB);
          if (!ep_limit_lifted.load()) _exit(11);
          if (ep_handler_runs.load() != 1) _exit(12);
          _exit(outcome == "block" ? 0 : 13);
        },
        30);
    CAPTURE(r.output);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
}

// In a child about to be limited: mallocs and frees 128 MiB in blocks of 200 KiB, which leaves
// the allocator pages it can hand out with no new mapping; ends the child with 10 if it cannot.
void FreeSpareBlocks() {
  constexpr size_t kFreed = size_t{128} << 20;
  constexpr size_t kBlock = 200 << 10;
  static void* blocks[kFreed / kBlock];
  for (void*& b : blocks) {
    b = PCMallocInternalMalloc(kBlock);
    if (b == nullptr) _exit(10);
  }
  for (void* b : blocks) PCMallocInternalFree(b);
}

// A child's start before it caps its memory. The mmap profiler's region map records each mapping
// in memory of its own, which it cannot get either at the limit: what follows is the allocator's
// answer alone.
void PrepareChildForTheLimit() {
  core::SetFlag(&FLAGS_enable_mmap_profiler, false);
  FreeSpareBlocks();
}

// The child ended by itself with status 0, and the allocator wrote no fatal line on the way.
void ExpectEndedWithoutFatalLine(const testing::ChildResult& r) {
  CAPTURE(r.output);
  EXPECT(!r.timed_out);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.find("Out of memory trying to allocate internal"), std::string::npos);
}

TEST_CASE("Small mallocs past the memory the system grants end in null and ENOMEM, not in a crash "
          "(child process)") {
  // Small sizes take many spans, whose records fill the allocator's metadata blocks: the pages
  // freed below serve them with no new mapping, while a new metadata block needs one.
  const size_t sizes[] = {1000, 5000};
  for (const size_t size : sizes) {
    CAPTURE(size);
    const testing::ChildResult r = testing::RunInChild(
        [size] {
          PrepareChildForTheLimit();
          // No more writable memory (the allocator's regions reserve their address space
          // ahead, and make it writable as they hand it out): the freed pages are all there is.
          const rlimit limit = {EpStatmBytes(5), RLIM_INFINITY};
          if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(11);
          // Bounded by the limit: what the allocator holds, and no more.
          void* p;
          do {
            errno = 0;
            p = PCMallocInternalMalloc(size);
          } while (p != nullptr);
          _exit(errno == ENOMEM ? 0 : 12);
        },
        60);
    ExpectEndedWithoutFatalLine(r);
  }
}

TEST_CASE("Frees and mallocs after mallocs failed past the memory the system grants do not crash "
          "(child process)") {
  // A program that mallocs until null and then frees what it got: the frees fill the per-CPU
  // caches, whose slab then grows with memory of the allocator's metadata arena.
  const int resources[] = {RLIMIT_AS, RLIMIT_DATA};
  for (const int resource : resources) {
    CAPTURE(resource);
    const testing::ChildResult r = testing::RunInChild(
        [resource] {
          PrepareChildForTheLimit();
          // The first blocks each round gets are freed (the allocator may hold more than these,
          // its regions' address space reserved ahead included: the rest stays in use).
          constexpr size_t kSlots = size_t{1} << 18;
          void** got = static_cast<void**>(mmap(nullptr, kSlots * sizeof(void*),
                                                PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
          if (got == MAP_FAILED) _exit(13);
          const size_t in_use = resource == RLIMIT_AS ? EpStatmBytes(0) : EpStatmBytes(5);
          const rlimit limit = {in_use, RLIM_INFINITY};
          if (setrlimit(resource, &limit) != 0) _exit(11);
          for (int round = 0; round < 3; ++round) {
            size_t n = 0;
            void* p;
            do {
              errno = 0;
              // Sizes of several classes.
              p = PCMallocInternalMalloc(1000 + (n % 7) * 8);
              if (p != nullptr && n < kSlots) got[n++] = p;
            } while (p != nullptr);
            if (errno != ENOMEM) _exit(12);
            for (size_t i = 0; i < n; i += 2) PCMallocInternalFree(got[i]);
            for (size_t i = 1; i < n; i += 2) PCMallocInternalFree(got[i]);
          }
          _exit(0);
        },
        60);
    ExpectEndedWithoutFatalLine(r);
  }
}
#endif

std::atomic<int> ep_new_hook_calls{0};
thread_local const void* ep_last_new_hook_ptr = nullptr;
// Frames of the last hook call that lay in the allocator's code section.
thread_local int ep_allocator_frames = 0;
void EpCountingNewHook(const MallocHook::NewInfo& info) {
  ep_new_hook_calls.fetch_add(1);
  ep_last_new_hook_ptr = info.ptr;
  void* frames[32];
  int sections[32];
  const int depth =
      MallocHook::GetCallerStackTraceAndSections(frames, sections, 32, 0, &core::GetStackTrace);
  ep_allocator_frames = 0;
  for (int i = 0; i < depth; ++i) {
    if (sections[i] == core::base_internal::kVornelMallocSection) ++ep_allocator_frames;
  }
}

TEST_CASE("An installed allocation hook sees the next allocation of every thread") {
  REQUIRE(MallocHook::AddNewHook(&EpCountingNewHook));
  void* mine = PCMallocInternalMalloc(24);
  EXPECT_EQ(ep_last_new_hook_ptr, mine);
  // The entry and its slow path lie in the allocator's section, so the hook layer can cut them.
  EXPECT_GE(ep_allocator_frames, 1);
  void* cold = PCMallocInternalNewAligned(5000, std::align_val_t{64});
  EXPECT_GE(ep_allocator_frames, 1);
  PCMallocInternalDeleteSizedAligned(cold, 5000, std::align_val_t{64});
  const void* seen_there = nullptr;
  void* theirs = nullptr;
  std::thread t([&] {
    theirs = PCMallocInternalNew(40);
    seen_there = ep_last_new_hook_ptr;
  });
  t.join();
  EXPECT_EQ(seen_there, theirs);
  REQUIRE(MallocHook::RemoveNewHook(&EpCountingNewHook));
  const int calls = ep_new_hook_calls.load();
  void* unseen = PCMallocInternalMalloc(24);
  EXPECT_EQ(ep_new_hook_calls.load(), calls);
  PCMallocInternalFree(mine);
  PCMallocInternalFree(unseen);
  PCMallocInternalDeleteSized(theirs, 40);
}

// Without restartable sequences the per-CPU caches stay off and MarkThreadBusy warms the thread
// up with an allocation of its own, which must be freed again.
TEST_CASE("MarkThreadBusy prepares a thread without leaving anything allocated (fresh process "
          "without restartable sequences)") {
  static constexpr char kName[] =
      "MarkThreadBusy prepares a thread without leaving anything allocated (fresh process "
      "without restartable sequences)";
  if (!testing::InFreshProcess()) {
    setenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "1", 1);
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kName);
    unsetenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  REQUIRE(!MallocExtension_Internal_GetPerCpuCachesActive());
  std::optional<size_t> before;
  std::optional<size_t> after;
  std::thread t([&] {
    before = pcmalloc::MallocExtension::GetNumericProperty("generic.current_allocated_bytes");
    MallocExtension_Internal_MarkThreadBusy();
    after = pcmalloc::MallocExtension::GetNumericProperty("generic.current_allocated_bytes");
    MallocExtension_Internal_MarkThreadIdle();
  });
  t.join();
  REQUIRE(before.has_value());
  REQUIRE(after.has_value());
  EXPECT_EQ(*after, *before);
}

// Children forked while other threads allocate find no allocator lock held by a thread that
// does not exist in them.
TEST_CASE("Forks while threads allocate leave working children") {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&stop, w] {
      std::vector<void*> held;
      size_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Mostly small objects, with large ones that take the page heap's lock.
        const size_t size = (i % 7 == 0) ? (300000 + i % 5000) : (8 + (i * 37 + w) % 5000);
        held.push_back(PCMallocInternalMalloc(size));
        if (held.size() > 64) {
          for (void* p : held) PCMallocInternalFree(p);
          held.clear();
        }
        ++i;
      }
      for (void* p : held) PCMallocInternalFree(p);
    });
  }
  int healthy = 0;
  int first_bad_status = 0;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
      // A child stuck on a lock dies of the alarm instead of hanging the test.
      alarm(5);
      for (size_t size : {size_t{16}, size_t{5000}, size_t{400000}}) {
        void* p = PCMallocInternalMalloc(size);
        if (p == nullptr) _exit(2);
        memset(p, 1, size);
        PCMallocInternalFree(p);
      }
      _exit(0);
    }
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++healthy;
    } else if (first_bad_status == 0) {
      first_bad_status = status;
    }
  }
  stop.store(true);
  for (std::thread& t : workers) t.join();
  CAPTURE(first_bad_status);
  EXPECT_EQ(healthy, 200);
}

}  // namespace
