// Block arena: a bump-pointer allocator over a list of memory blocks. Small allocations are carved
// from the current block and never freed one by one; Reset or destruction releases everything at
// once. A request larger than a quarter of the block size gets a block of its own and leaves the
// current block untouched. Alignments are powers of two up to 1 MiB; an arena can be page-aligned
// (every block aligned to and sized in whole pages) or start in a first block that its caller
// owns.
//
// Invariants: [free start, free start + remaining_) is the unused tail of the current block; the
// last allocation, when not null, is the most recent piece carved from that block. The first
// block (entry 0 of the block table) lives as long as the arena; every other block lives until
// Reset. Sixteen block records live inside the arena; a vector is made only for the seventeenth.
//
// UnsafeArena takes no lock: one thread at a time. Misuse ends the process with a fatal check;
// running out of memory is the allocator's to report.
#ifndef BASE_ARENA_H_
#define BASE_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class BaseArena {
 public:
  static constexpr int kDefaultAlignment = 8;
  // The largest supported alignment.
  static constexpr size_t kMaxAlignment = size_t{1} << 20;

  struct AllocatedBlock {
    char* mem;
    size_t size;
    // 0 or 1: plain memory; 8 or less: plain operator new; more: aligned operator new.
    size_t alignment;
  };

  BaseArena(const BaseArena&) = delete;
  BaseArena& operator=(const BaseArena&) = delete;
  virtual ~BaseArena();

  // Frees every block but the first and starts over in the first.
  virtual void Reset();
  virtual char* SlowAlloc(size_t size) = 0;
  virtual void SlowFree(void* memory, size_t size) = 0;
  virtual char* SlowRealloc(char* memory, size_t old_size, size_t new_size) = 0;
  virtual BaseArena* arena() { return this; }

  // The system page size, read once (thread-safe).
  static size_t PageSize();

  // `size` bytes aligned to `alignment` (a power of two); null for size 0. The slow path of every
  // allocation, and the way to ask for alignments other than 1.
  char* GetMemoryFallback(size_t size, int alignment);

  // The size of an ordinary block: the allocator's real size for the requested one.
  size_t block_size() const { return block_size_; }
  // Total size of the blocks allocated so far.
  size_t bytes_allocated() const { return bytes_in_blocks_; }

 protected:
  // `first` may be null (the arena allocates its first block) or a caller's block of
  // `block_size` bytes that the arena never frees.
  BaseArena(char* first, size_t block_size, bool align_to_page);

  // Moves the free start up to a multiple of `alignment`; false when that would use up the block.
  bool SatisfyAlignment(size_t alignment);

  size_t bytes_in_blocks_ = 0;
  size_t remaining_ = 0;
  size_t block_size_ = 0;
  char* freestart_ = nullptr;
  char* freestart_when_empty_ = nullptr;
  char* last_alloc_ = nullptr;

 private:
  friend class ArenaTestPeer;
  static constexpr int kFirstBlocks = 16;

  const AllocatedBlock* AllocNewBlock(size_t size, size_t alignment);
  void FreeBlocks();
  static void FreeBlock(const AllocatedBlock& block);

  std::vector<AllocatedBlock>* overflow_blocks_ = nullptr;
  bool first_block_externally_owned_ = false;
  bool page_aligned_ = false;
  int8_t blocks_alloced_ = 1;
  AllocatedBlock first_blocks_[kFirstBlocks] = {};
};

class UnsafeArena : public BaseArena {
 public:
  explicit UnsafeArena(size_t block_size) : BaseArena(nullptr, block_size, false) {}
  UnsafeArena(char* first_block, size_t block_size) : BaseArena(first_block, block_size, false) {}
  // `first_block` may be null.
  UnsafeArena(char* first_block, size_t block_size, bool align_to_page)
      : BaseArena(first_block, block_size, align_to_page) {}

  // `size` bytes of byte data (no alignment); null for size 0. Inlined: the common case is a
  // comparison and two pointer updates.
  char* Alloc(size_t size) {
    if (size != 0 && remaining_ >= size) {
      last_alloc_ = freestart_;
      freestart_ += size;
      remaining_ -= size;
      return last_alloc_;
    }
    return GetMemoryFallback(size, 1);
  }

  // Resizes the last allocation in place while its block has room; otherwise returns `memory`
  // when it is large enough, or new memory holding its old bytes.
  char* Realloc(char* memory, size_t old_size, size_t new_size);

  char* SlowAlloc(size_t size) override;
  // Gives the space back when it is the last allocation and ends at the free start; otherwise
  // nothing happens.
  void SlowFree(void* memory, size_t size) override;
  char* SlowRealloc(char* memory, size_t old_size, size_t new_size) override;

 private:
  virtual void UnusedKeyMethod();
};

#endif  // BASE_ARENA_H_
