// A seeded stress of the whole C and C++ allocation interface, run on 8 threads, that the same
// sources build twice: over the process allocator and over the C library's. The differential
// test runs both with one seed and compares what they print.
//
// Each thread draws from two generators. The workload's mallocs, callocs, reallocs, aligned
// allocations and new/delete forms take sizes log-uniform from 0 to 64 MiB and alignments from
// 1 B to 8 MiB, hand blocks to other threads through a shared pool and keep the live bytes of the
// process under 512 MiB; every block carries a pattern derived from its id, checked when it is
// reallocated and freed, and its usable size and alignment are checked when it is made. Every
// eighth operation is instead the next of the thread's invalid or impossible requests, drawn from
// a generator of its own so that the same seed asks the same of either allocator whatever the
// timing; the outcome of each (success, or the null result or exception with errno or the return
// code) is printed as one line "<thread> <n> <request> -> <outcome>", the threads one after the
// other.
//
// After the threads end and every block is freed, the program asks the process allocator (when it
// has one) to release its free memory and every CPU's cache, and prints the resident sizes before
// the run and after the release ("resident <before> <after>"), after the most live bytes the
// threads held at once ("live peak <bytes>").
//
// Environment: VORNEL_MALLOC_STRESS_SEED (default 1), VORNEL_MALLOC_STRESS_SECONDS (default 3);
// VORNEL_MALLOC_STRESS_STATS set prints the allocator's statistics at the end.
// Exit status 0 when every check held; each failed check prints "FAILED: ..." to standard error.
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// The process allocator's releases; absent over the C library's allocator.
__attribute__((weak)) size_t MallocExtension_Internal_ReleaseMemoryToSystem(size_t bytes);
__attribute__((weak)) size_t MallocExtension_Internal_ReleaseCpuMemory(int cpu);
}

namespace pcmalloc {
namespace pcmalloc_internal {
// The process allocator's switch to its per-CPU caches, which programs' start-up throws.
__attribute__((weak)) void ActivatePerCpuCaches();
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

namespace {

constexpr int kThreads = 8;
constexpr int kMaxSizeLog = 26;       // 64 MiB
constexpr int kMaxAlignLog = 23;      // 8 MiB
constexpr size_t kLiveCapBytes = size_t{512} << 20;
constexpr size_t kPoolCapacity = 64;  // blocks waiting for another thread
constexpr int kInvalidEvery = 8;      // every eighth operation is an invalid request
constexpr size_t kPatternEdgeBytes = 256;
constexpr size_t kPatternStrideBytes = 64 << 10;

std::atomic<bool> stress_failed{false};
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> live_peak{0};  // the most live bytes seen

// Takes `bytes` of the live cap before they are allocated, so that threads racing for the last
// room cannot pass the cap together; false (nothing taken) when they would not fit.
bool ReserveLive(size_t bytes) {
  size_t live = live_bytes.load(std::memory_order_relaxed);
  do {
    if (live + bytes > kLiveCapBytes) return false;
  } while (!live_bytes.compare_exchange_weak(live, live + bytes, std::memory_order_relaxed));
  live += bytes;
  size_t peak = live_peak.load(std::memory_order_relaxed);
  while (live > peak && !live_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return true;
}

std::atomic<uint64_t> next_block_id{1};

void Fail(const char* what, uint64_t id, size_t size, size_t detail) {
  fprintf(stderr, "FAILED: %s (block %llu, size %zu, %zu)\n", what,
          static_cast<unsigned long long>(id), size, detail);
  stress_failed.store(true);
}

// splitmix64: small, fast and the same on every host.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

// Log-uniform over [0, 2^max_log]: 0 among the draws, then a power-of-two range picked evenly.
size_t LogUniformSize(Rng& rng, int max_log) {
  const int bucket = static_cast<int>(rng.Below(static_cast<uint64_t>(max_log) + 2)) - 1;
  if (bucket < 0) return 0;
  const size_t low = size_t{1} << bucket;
  return low + rng.Below(low);  // [2^b, 2^(b+1))
}

size_t Alignment(Rng& rng) { return size_t{1} << rng.Below(kMaxAlignLog + 1); }

// How a block was made, which says how it must go.
enum class Kind { kMalloc, kNew, kNewArray, kAlignedNew };

struct Block {
  void* p = nullptr;
  size_t size = 0;
  size_t align = 0;  // the alignment it was made with; 0: the default
  uint64_t id = 0;
  Kind kind = Kind::kMalloc;
};

uint8_t PatternByte(uint64_t id, size_t at) {
  return static_cast<uint8_t>((id * 0x9e3779b1u) ^ (at * 131u) ^ (at >> 12));
}

// The pattern covers both ends of a block and one byte of every 64 KiB between them.
template <typename F>
void ForPatternBytes(size_t size, F f) {
  if (size <= 2 * kPatternEdgeBytes) {
    for (size_t i = 0; i < size; ++i) f(i);
    return;
  }
  for (size_t i = 0; i < kPatternEdgeBytes; ++i) f(i);
  for (size_t i = kPatternStrideBytes; i < size - kPatternEdgeBytes; i += kPatternStrideBytes) f(i);
  for (size_t i = size - kPatternEdgeBytes; i < size; ++i) f(i);
}

void WritePattern(const Block& b) {
  uint8_t* bytes = static_cast<uint8_t*>(b.p);
  ForPatternBytes(b.size, [&](size_t i) { bytes[i] = PatternByte(b.id, i); });
}

// Checks the pattern of a block of `size` bytes over its first `limit` bytes.
void CheckPattern(const void* p, uint64_t id, size_t size, size_t limit, const char* when) {
  const uint8_t* bytes = static_cast<const uint8_t*>(p);
  bool bad = false;
  size_t at = 0;
  ForPatternBytes(size, [&](size_t i) {
    if (!bad && i < limit && bytes[i] != PatternByte(id, i)) {
      bad = true;
      at = i;
    }
  });
  if (bad) Fail(when, id, size, at);
}

// Usable size and alignment of a fresh block. The default alignment of an object of its size is
// 16 bytes from the C functions, 8 from operator new, whose objects of 16 bytes and more this
// allocator aligns to 8 only.
void CheckFresh(const Block& b) {
  size_t align = b.align;
  if (align == 0) {
    align = b.kind == Kind::kMalloc ? 16 : 8;
    while (align > 1 && align > b.size) align /= 2;
  }
  if (reinterpret_cast<uintptr_t>(b.p) % align != 0) Fail("misaligned", b.id, b.size, align);
  if (malloc_usable_size(b.p) < b.size) {
    Fail("usable size below the request", b.id, b.size, malloc_usable_size(b.p));
  }
}

void Release(const Block& b, Rng& rng) {
  CheckPattern(b.p, b.id, b.size, b.size, "pattern at free");
  live_bytes.fetch_sub(b.size, std::memory_order_relaxed);
  const bool sized = rng.Below(2) == 0;
  switch (b.kind) {
    case Kind::kMalloc:
      free(b.p);
      break;
    case Kind::kNew:
      if (sized) {
        ::operator delete(b.p, b.size);
      } else {
        ::operator delete(b.p);
      }
      break;
    case Kind::kNewArray:
      if (sized) {
        ::operator delete[](b.p, b.size);
      } else {
        ::operator delete[](b.p);
      }
      break;
    case Kind::kAlignedNew:
      if (sized) {
        ::operator delete(b.p, b.size, std::align_val_t(b.align));
      } else {
        ::operator delete(b.p, std::align_val_t(b.align));
      }
      break;
  }
}

std::mutex pool_mu;
std::vector<Block>* pool = nullptr;  // blocks handed from one thread to another

// Huge requests no allocator can meet: beyond the address space, or sizes that overflow once
// rounded.
constexpr size_t kHugeSizes[] = {SIZE_MAX, SIZE_MAX - 4095, SIZE_MAX / 2 + 1, PTRDIFF_MAX,
                                 size_t{1} << 47};

std::string Outcome(const void* p, int err) {
  if (p != nullptr) return "ok";
  return "null errno " + std::to_string(err);
}

// Runs the thread's next invalid or impossible request and returns its line. `own` is a block of
// the thread (made with malloc) for the reallocations, or null.
std::string InvalidRequest(Rng& rng, Block* own) {
  const size_t huge = kHugeSizes[rng.Below(std::size(kHugeSizes))];
  const size_t small = LogUniformSize(rng, 12);
  // Alignments that are not powers of two, or not multiples of a pointer's size.
  constexpr size_t kOddAlignments[] = {0, 3, 4, 24, 48, 100, 4097, SIZE_MAX / 2 + 2, SIZE_MAX};
  const size_t odd = kOddAlignments[rng.Below(std::size(kOddAlignments))];
  const size_t align = Alignment(rng);
  const int which = static_cast<int>(rng.Below(14));
  char request[160];
  std::string outcome;
  errno = 0;
  switch (which) {
    case 0: {
      void* p = malloc(huge);
      outcome = Outcome(p, errno);
      free(p);
      snprintf(request, sizeof(request), "malloc(%zu)", huge);
      break;
    }
    case 1: {
      // Counts whose product overflows, or is merely huge.
      const size_t n = size_t{1} << (33 + rng.Below(31));
      const size_t m = (huge / n) + 1 + rng.Below(1000);
      void* p = calloc(n, m);
      outcome = Outcome(p, errno);
      free(p);
      snprintf(request, sizeof(request), "calloc(%zu, %zu)", n, m);
      break;
    }
    case 2:
    case 3: {
      void* block = own != nullptr ? own->p : malloc(1);
      void* p;
      if (which == 2) {
        p = realloc(block, huge);
        snprintf(request, sizeof(request), "realloc(block, %zu)", huge);
      } else {
        const size_t n = size_t{1} << (33 + rng.Below(31));
        p = reallocarray(block, n, (SIZE_MAX / n) + 1);
        snprintf(request, sizeof(request), "reallocarray(block, %zu, %zu)", n,
                 (SIZE_MAX / n) + 1);
      }
      outcome = Outcome(p, errno);
      // A failed reallocation leaves the block as it was.
      if (p == nullptr && own != nullptr) {
        CheckPattern(own->p, own->id, own->size, own->size, "pattern after failed realloc");
      }
      if (p != nullptr) {
        if (own != nullptr) own->p = p;  // unreachable on a sound allocator; keeps the block
      } else if (own == nullptr) {
        free(block);
      }
      break;
    }
    case 4: {
      void* p = memalign(align, huge);
      outcome = Outcome(p, errno);
      free(p);
      snprintf(request, sizeof(request), "memalign(%zu, %zu)", align, huge);
      break;
    }
    case 5: {
      void* p = memalign(odd, small);
      outcome = Outcome(p, errno);
      // An alignment that is not a power of two is served as the next one.
      if (p != nullptr && odd <= SIZE_MAX / 2 + 1 &&
          reinterpret_cast<uintptr_t>(p) % std::bit_ceil(odd) != 0) {
        outcome += " misaligned";
      }
      free(p);
      snprintf(request, sizeof(request), "memalign(%zu, %zu)", odd, small);
      break;
    }
    case 6:
    case 7: {
      const bool impossible = which == 7;
      const size_t a = impossible ? (align < sizeof(void*) ? sizeof(void*) : align) : odd;
      const size_t size = impossible ? huge : small;
      void* const untouched = reinterpret_cast<void*>(uintptr_t{0x5a5a5a5a});
      void* p = untouched;
      const int rc = posix_memalign(&p, a, size);
      outcome = "rc " + std::to_string(rc) + " errno " + std::to_string(errno) +
                (p == untouched ? " out untouched" : rc == 0 ? "" : " out written");
      if (rc == 0) free(p);
      snprintf(request, sizeof(request), "posix_memalign(%zu, %zu)", a, size);
      break;
    }
    case 8:
    case 9: {
      // Alignments 0 and 3, or a huge size.
      const size_t a = which == 8 ? (rng.Below(2) == 0 ? 0 : 3) : align;
      const size_t size = which == 8 ? small : huge;
      void* p = aligned_alloc(a, size);
      outcome = Outcome(p, errno);
      free(p);
      snprintf(request, sizeof(request), "aligned_alloc(%zu, %zu)", a, size);
      break;
    }
    case 10: {
      void* p = valloc(huge);
      outcome = Outcome(p, errno);
      free(p);
      snprintf(request, sizeof(request), "valloc(%zu)", huge);
      break;
    }
    case 11: {
      void* p = pvalloc(huge);
      outcome = Outcome(p, errno);
      free(p);
      snprintf(request, sizeof(request), "pvalloc(%zu)", huge);
      break;
    }
    case 12:
    case 13: {
      const bool aligned = which == 13;
      // The nothrow forms, which answer as the C++ library's: null once the new handler is gone.
      const bool array = rng.Below(2) == 0;
      const size_t a = align < 2 * sizeof(void*) ? 2 * sizeof(void*) : align;
      void* p;
      if (array) {
        p = aligned ? ::operator new[](huge, std::align_val_t(a), std::nothrow)
                    : ::operator new[](huge, std::nothrow);
      } else {
        p = aligned ? ::operator new(huge, std::align_val_t(a), std::nothrow)
                    : ::operator new(huge, std::nothrow);
      }
      outcome = p != nullptr ? "ok" : "null";
      if (p != nullptr && array) {
        aligned ? ::operator delete[](p, std::align_val_t(a)) : ::operator delete[](p);
      } else if (p != nullptr) {
        aligned ? ::operator delete(p, std::align_val_t(a)) : ::operator delete(p);
      }
      snprintf(request, sizeof(request), "%s nothrow(%zu%s)", array ? "new[]" : "new", huge,
               aligned ? ", aligned" : "");
      break;
    }
  }
  return std::string(request) + " -> " + outcome;
}

// Makes one block of the workload, or nothing when the live cap would be passed.
bool MakeBlock(Rng& rng, Block* out) {
  Block b;
  b.size = LogUniformSize(rng, kMaxSizeLog);
  if (!ReserveLive(b.size)) return false;
  const size_t reserved = b.size;
  b.id = next_block_id.fetch_add(1, std::memory_order_relaxed);
  size_t align = 0;
  bool zeroed = false;
  switch (rng.Below(11)) {
    case 0:
      b.p = malloc(b.size);
      break;
    case 1: {
      const size_t n = b.size == 0 ? 0 : 1 + rng.Below(16);
      b.size = n == 0 ? 0 : (b.size / n) * n;
      b.p = calloc(n, n == 0 ? 7 : b.size / n);
      zeroed = true;
      break;
    }
    case 2:
      b.p = realloc(nullptr, b.size);
      break;
    case 3:
      align = Alignment(rng);
      b.p = memalign(align, b.size);
      break;
    case 4: {
      align = Alignment(rng);
      if (align < sizeof(void*)) align = sizeof(void*);
      if (posix_memalign(&b.p, align, b.size) != 0) b.p = nullptr;
      break;
    }
    case 5:
      align = Alignment(rng);
      b.p = aligned_alloc(align, b.size);
      break;
    case 6:
      align = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      b.p = valloc(b.size);
      break;
    case 7:
      b.kind = Kind::kNew;
      b.p = ::operator new(b.size);
      break;
    case 8:
      b.kind = Kind::kNewArray;
      b.p = ::operator new[](b.size);
      break;
    case 9:
      b.kind = Kind::kAlignedNew;
      align = Alignment(rng);
      if (align < 2 * sizeof(void*)) align = 2 * sizeof(void*);
      b.p = ::operator new(b.size, std::align_val_t(align));
      break;
    default:
      b.p = reallocarray(nullptr, 1, b.size);
      break;
  }
  // calloc rounds the size down to a multiple of its count.
  live_bytes.fetch_sub(reserved - b.size, std::memory_order_relaxed);
  if (b.p == nullptr) {
    Fail("a possible request failed", b.id, b.size, align);
    live_bytes.fetch_sub(b.size, std::memory_order_relaxed);
    return false;
  }
  b.align = align;
  CheckFresh(b);
  if (zeroed) {
    const uint8_t* bytes = static_cast<const uint8_t*>(b.p);
    ForPatternBytes(b.size, [&](size_t i) {
      if (bytes[i] != 0) Fail("calloc not zeroed", b.id, b.size, i);
    });
  }
  WritePattern(b);
  *out = b;
  return true;
}

// Grows or shrinks a malloc-family block through realloc or reallocarray.
void Reallocate(Rng& rng, Block& b) {
  const size_t size = LogUniformSize(rng, kMaxSizeLog);
  if (size > b.size && !ReserveLive(size - b.size)) return;
  if (size == 0) return;  // realloc to 0 frees: the block's release covers that
  CheckPattern(b.p, b.id, b.size, b.size, "pattern before realloc");
  void* p = rng.Below(2) == 0 ? realloc(b.p, size) : reallocarray(b.p, 1, size);
  if (p == nullptr) {
    Fail("a possible realloc failed", b.id, size, b.size);
    if (size > b.size) live_bytes.fetch_sub(size - b.size, std::memory_order_relaxed);
    return;
  }
  CheckPattern(p, b.id, b.size, size, "pattern after realloc");
  if (size < b.size) live_bytes.fetch_sub(b.size - size, std::memory_order_relaxed);
  // A block that stays in place keeps the alignment it was made with.
  if (p != b.p) b.align = 0;
  b.p = p;
  b.size = size;
  CheckFresh(b);
  WritePattern(b);
}

struct ThreadResult {
  std::vector<std::string> lines;
  uint64_t operations = 0;
};

void Worker(uint64_t seed, int index, std::chrono::steady_clock::time_point end,
            ThreadResult* result) {
  Rng work{seed * 1000003 + static_cast<uint64_t>(index) * 2 + 1};
  Rng invalid{seed * 1000003 + static_cast<uint64_t>(index) * 2 + 2};
  std::vector<Block> own;
  for (uint64_t op = 0; std::chrono::steady_clock::now() < end || op < 1000; ++op) {
    if (op % kInvalidEvery == kInvalidEvery - 1) {
      Block* target = nullptr;
      for (Block& b : own) {
        if (b.kind == Kind::kMalloc) target = &b;
      }
      result->lines.push_back(std::to_string(index) + " " + std::to_string(result->lines.size()) +
                              " " + InvalidRequest(invalid, target));
      continue;
    }
    const uint64_t action = work.Below(16);
    if (action < 7) {
      Block b;
      if (MakeBlock(work, &b)) own.push_back(b);
    } else if (action < 12 && !own.empty()) {
      const size_t at = work.Below(own.size());
      Release(own[at], work);
      own[at] = own.back();
      own.pop_back();
    } else if (action < 14 && !own.empty()) {
      Block& b = own[work.Below(own.size())];
      if (b.kind == Kind::kMalloc) Reallocate(work, b);
    } else if (action == 14 && !own.empty()) {
      // Hand a block over.
      std::lock_guard<std::mutex> lock(pool_mu);
      if (pool->size() < kPoolCapacity) {
        pool->push_back(own.back());
        own.pop_back();
      }
    } else {
      // Take a block another thread made.
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!pool->empty()) {
        own.push_back(pool->back());
        pool->pop_back();
      }
    }
    // Over the cap the thread frees what it holds.
    while (live_bytes.load(std::memory_order_relaxed) > kLiveCapBytes / 2 && own.size() > 4) {
      Release(own.back(), work);
      own.pop_back();
    }
    ++result->operations;
  }
  for (const Block& b : own) Release(b, work);
}

int64_t ResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long size = 0, resident = 0;
  const int n = fscanf(f, "%lld %lld", &size, &resident);
  fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 10) : fallback;
}

}  // namespace

int main() {
  if (&pcmalloc::pcmalloc_internal::ActivatePerCpuCaches != nullptr) {
    pcmalloc::pcmalloc_internal::ActivatePerCpuCaches();
  }
  const uint64_t seed = EnvNumber("VORNEL_MALLOC_STRESS_SEED", 1);
  const uint64_t seconds = EnvNumber("VORNEL_MALLOC_STRESS_SECONDS", 3);
  pool = new std::vector<Block>;
  pool->reserve(kPoolCapacity);
  std::vector<ThreadResult> results(kThreads);
  const int64_t before = ResidentBytes();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(Worker, seed, i, end, &results[i]);
    for (std::thread& t : threads) t.join();
  }
  Rng last{seed};
  for (const Block& b : *pool) Release(b, last);
  pool->clear();
  if (live_bytes.load() != 0) Fail("live bytes left", 0, live_bytes.load(), 0);
  uint64_t operations = 0;
  for (const ThreadResult& r : results) {
    operations += r.operations;
    for (const std::string& line : r.lines) printf("%s\n", line.c_str());
  }
  std::vector<ThreadResult>().swap(results);
  if (&MallocExtension_Internal_ReleaseMemoryToSystem != nullptr) {
    MallocExtension_Internal_ReleaseMemoryToSystem(SIZE_MAX);
    for (int cpu = 0; cpu < get_nprocs_conf(); ++cpu) MallocExtension_Internal_ReleaseCpuMemory(cpu);
    MallocExtension_Internal_ReleaseMemoryToSystem(SIZE_MAX);
  }
  if (getenv("VORNEL_MALLOC_STRESS_STATS") != nullptr) malloc_stats();
  printf("operations %llu\n", static_cast<unsigned long long>(operations));
  printf("live peak %zu\n", live_peak.load());
  printf("resident %lld %lld\n", static_cast<long long>(before),
         static_cast<long long>(ResidentBytes()));
  return stress_failed.load() ? 1 : 0;
}
