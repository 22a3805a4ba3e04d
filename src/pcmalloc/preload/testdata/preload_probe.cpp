// A program that links no allocator of ours, run under LD_PRELOAD of libpcmalloc_preload.so: it
// allocates from several threads, the blocks crossing threads before they are freed, and exits 0
// only when every block kept its contents and the preloaded object served the allocations: the
// process's malloc lies in the object, a 70-byte block has the allocator's usable size of 80
// bytes (the C library's is 72) and malloc_stats prints the allocator's "MALLOC:" summary.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;
constexpr int kBlocksPerRound = 64;

std::atomic<int> corrupted_blocks{0};

unsigned char PatternByte(uintptr_t seed, size_t i) {
  return static_cast<unsigned char>((seed * 131 + i * 7) & 0xff);
}

struct Block {
  unsigned char* data;
  size_t size;
  uintptr_t seed;
};

void Fill(const Block& b) {
  for (size_t i = 0; i < b.size; ++i) b.data[i] = PatternByte(b.seed, i);
}

void CheckAndFree(const Block& b) {
  for (size_t i = 0; i < b.size; ++i) {
    if (b.data[i] != PatternByte(b.seed, i)) {
      corrupted_blocks++;
      break;
    }
  }
  free(b.data);
}

// Blocks handed from each thread to the next one, which frees them.
struct Mailbox {
  std::mutex mu;
  std::vector<Block> blocks;
};

void Worker(int index, std::vector<Mailbox>* boxes) {
  uint64_t state = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(index + 1);
  Mailbox& mine = (*boxes)[static_cast<size_t>(index)];
  Mailbox& next = (*boxes)[static_cast<size_t>((index + 1) % kThreads)];
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Block> made;
    for (int i = 0; i < kBlocksPerRound; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // Mostly small blocks, now and then one of up to 256 KiB.
      const size_t size = (state >> 60) == 0 ? 1 + (state >> 46) % (256 << 10)
                                             : 1 + (state >> 40) % 2048;
      Block b{static_cast<unsigned char*>(malloc(size)), size, static_cast<uintptr_t>(state)};
      if (b.data == nullptr) {
        corrupted_blocks++;
        continue;
      }
      Fill(b);
      made.push_back(b);
    }
    // Grow some blocks in place or by moving them: the contents must follow.
    for (size_t i = 0; i < made.size(); i += 8) {
      Block& b = made[i];
      void* grown = realloc(b.data, b.size * 2 + 1);
      if (grown == nullptr) {
        corrupted_blocks++;
        continue;
      }
      b.data = static_cast<unsigned char*>(grown);
      for (size_t k = 0; k < b.size; ++k) {
        if (b.data[k] != PatternByte(b.seed, k)) {
          corrupted_blocks++;
          break;
        }
      }
      b.size = b.size * 2 + 1;
      Fill(b);
    }
    {
      std::lock_guard<std::mutex> l(next.mu);
      next.blocks.insert(next.blocks.end(), made.begin(), made.end());
    }
    std::vector<Block> received;
    {
      std::lock_guard<std::mutex> l(mine.mu);
      received.swap(mine.blocks);
    }
    for (const Block& b : received) CheckAndFree(b);
    // The C++ operators and calloc go through the object too.
    auto numbers = std::make_unique<std::vector<int>>(1000, index);
    void* zeroed = calloc(100, 40);
    if (zeroed == nullptr || *numbers->rbegin() != index) corrupted_blocks++;
    for (size_t k = 0; zeroed != nullptr && k < 4000; ++k) {
      if (static_cast<unsigned char*>(zeroed)[k] != 0) {
        corrupted_blocks++;
        break;
      }
    }
    free(zeroed);
  }
}

// What malloc_stats writes to standard error.
std::string MallocStatsText() {
  fflush(stderr);
  const int saved = dup(2);
  const int fd = memfd_create("malloc_stats", 0);
  if (saved < 0 || fd < 0) return "";
  dup2(fd, 2);
  malloc_stats();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

int main() {
  std::vector<Mailbox> boxes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(Worker, i, &boxes);
  for (std::thread& t : threads) t.join();
  for (Mailbox& box : boxes) {
    for (const Block& b : box.blocks) CheckAndFree(b);
  }

  Dl_info info{};
  const void* process_malloc = dlsym(RTLD_DEFAULT, "malloc");
  const char* malloc_file =
      process_malloc != nullptr && dladdr(process_malloc, &info) != 0 && info.dli_fname != nullptr
          ? info.dli_fname
          : "";
  const bool from_object = strstr(malloc_file, "/libpcmalloc_preload.so") != nullptr;
  void* volatile block = malloc(70);
  const size_t usable = malloc_usable_size(block);
  free(block);
  const bool summary = MallocStatsText().find("\nMALLOC: ") != std::string::npos;

  printf("malloc from: %s\nusable size of malloc(70): %zu\nallocator summary: %s\n"
         "corrupted blocks: %d\n",
         malloc_file, usable, summary ? "yes" : "no", corrupted_blocks.load());
  return from_object && usable == 80 && summary && corrupted_blocks.load() == 0 ? 0 : 1;
}
