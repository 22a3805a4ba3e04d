/*
 * Hands out pieces of large blocks by moving a pointer, and frees whole blocks at once. Requests
 * that the inline Alloc cannot meet reach GetMemoryFallback, which carves from the current block
 * or has AllocNewBlock make another. The block table records each block's size and alignment,
 * because FreeBlock must release it with the same ones. The constructor fills entry 0 and then
 * calls Reset, which starts carving there. Carving moves freestart_, remaining_ and last_alloc_
 * together; SlowFree and Realloc rely on them to take back or resize the newest piece.
 */
#include "base/arena.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <numeric>

#include "core/log/check.h"
#include "pcmalloc/nallocx.h"

namespace {

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

size_t BaseArena::PageSize() {
  static const size_t page_size = static_cast<size_t>(getpagesize());
  return page_size;
}

BaseArena::BaseArena(char* first, size_t orig_block_size, bool align_to_page)
    : block_size_(nallocx(orig_block_size, 0)),
      first_block_externally_owned_(first != nullptr),
      page_aligned_(align_to_page) {
  CHECK(block_size_ > static_cast<size_t>(kDefaultAlignment))
      << "orig_block_size = " << orig_block_size;
  AllocatedBlock& entry = first_blocks_[0];
  if (page_aligned_) {
    const size_t kPageSize = PageSize();
    CHECK(kPageSize > 0 && 0 == (kPageSize & (kPageSize - 1)))
        << "kPageSize[ " << kPageSize << "] is not " << "correctly initialized: not a power of 2.";
    CHECK(!page_aligned_ || (reinterpret_cast<uintptr_t>(first) & (kPageSize - 1)) == 0);
    if (first == nullptr) {
      CHECK((block_size_ & (kPageSize - 1)) == 0U) << "block_size is not a"
                                                   << "multiple of kPageSize";
      entry.mem = static_cast<char*>(::operator new(block_size_, std::align_val_t(kPageSize)));
      entry.alignment = kPageSize;
    }
  } else if (first == nullptr) {
    entry.mem = static_cast<char*>(::operator new(block_size_));
    entry.alignment = 1;
  }
  if (first != nullptr) {
    entry.mem = first;
    // A caller's block keeps the size it was given, since the rounded block_size_ could claim
    // bytes beyond its end.
    entry.size = orig_block_size;
    entry.alignment = 1;
  } else {
    entry.size = block_size_;
  }
  Reset();
}

BaseArena::~BaseArena() {
  FreeBlocks();
  if (!first_block_externally_owned_) FreeBlock(first_blocks_[0]);
}

void BaseArena::Reset() {
  FreeBlocks();
  freestart_ = first_blocks_[0].mem;
  remaining_ = first_blocks_[0].size;
  last_alloc_ = nullptr;
  bytes_in_blocks_ = block_size_;
  CHECK(SatisfyAlignment(kDefaultAlignment));
  freestart_when_empty_ = freestart_;
}

bool BaseArena::SatisfyAlignment(size_t alignment) {
  // At address 13 with alignment 8 this is (8 - 5) % 8 = 3; the outer remainder turns the 8 of an
  // aligned address into 0.
  const size_t gap = (alignment - reinterpret_cast<uintptr_t>(freestart_) % alignment) % alignment;
  if (gap == 0) return true;
  if (gap >= remaining_) return false;
  freestart_ += gap;
  remaining_ -= gap;
  return true;
}

void BaseArena::FreeBlock(const AllocatedBlock& block) {
  if (block.alignment > static_cast<size_t>(kDefaultAlignment)) {
    ::operator delete(block.mem, block.size, std::align_val_t(block.alignment));
  } else {
    ::operator delete(block.mem, block.size);
  }
}

void BaseArena::FreeBlocks() {
  for (int i = 1; i < blocks_alloced_; ++i) {
    FreeBlock(first_blocks_[i]);
    first_blocks_[i] = {};
  }
  blocks_alloced_ = 1;
  if (overflow_blocks_ != nullptr) {
    for (const AllocatedBlock& block : *overflow_blocks_) FreeBlock(block);
    delete overflow_blocks_;
    overflow_blocks_ = nullptr;
  }
}

char* BaseArena::GetMemoryFallback(size_t size, int alignment) {
  if (size == 0) return nullptr;
  CHECK(alignment > 0 && 0 == (alignment & (alignment - 1)));
  const size_t align = static_cast<size_t>(alignment);
  // With 65536-byte blocks a request of 16385 gets its own block and 16384 is carved. The early
  // return leaves last_alloc_ alone, so a piece with its own block is never resized in place.
  if (block_size_ == 0 || size > block_size_ / 4) return AllocNewBlock(size, align)->mem;

  const size_t gap = (align - reinterpret_cast<uintptr_t>(freestart_) % align) % align;
  // gap is tested first because remaining_ - gap would wrap around if gap were larger. A new block
  // abandons the old one's tail until Reset.
  if (gap > remaining_ || size > remaining_ - gap) {
    const AllocatedBlock* block = AllocNewBlock(block_size_, align);
    freestart_ = block->mem;
    remaining_ = block->size;
    CHECK(SatisfyAlignment(align));
  } else {
    freestart_ += gap;
    remaining_ -= gap;
  }
  CHECK(size <= remaining_);
  remaining_ -= size;
  last_alloc_ = freestart_;
  freestart_ += size;
  return last_alloc_;
}

const BaseArena::AllocatedBlock* BaseArena::AllocNewBlock(size_t size, size_t alignment) {
  AllocatedBlock* block;
  if (blocks_alloced_ < kFirstBlocks) {
    block = &first_blocks_[blocks_alloced_++];
  } else {
    if (overflow_blocks_ == nullptr) overflow_blocks_ = new std::vector<AllocatedBlock>;
    overflow_blocks_->push_back(AllocatedBlock{});
    block = &overflow_blocks_->back();
  }

  size_t adjusted_alignment;
  if (page_aligned_) {
    // For powers of two the least common multiple is the larger value: 64 and a 4096-byte page
    // give 4096.
    adjusted_alignment = std::lcm(alignment, PageSize());
  } else if (alignment <= 1) {
    adjusted_alignment = 1;
  } else if (alignment == static_cast<size_t>(kDefaultAlignment)) {
    adjusted_alignment = alignment;
  } else {
    adjusted_alignment = std::lcm(alignment, static_cast<size_t>(kDefaultAlignment));
  }
  CHECK(adjusted_alignment <= 1U << 20)
      << "Alignment on boundaries greater than 1MB not supported.";

  if (adjusted_alignment <= static_cast<size_t>(kDefaultAlignment)) {
    block->mem = static_cast<char*>(::operator new(size));
  } else {
    // 20000 bytes at alignment 4096 become 20480, while 24 at 64 stay 24. The size recorded below
    // has to be this rounded one, as FreeBlock passes it to operator delete.
    if (adjusted_alignment < size) size = RoundUp(size, adjusted_alignment);
    if (page_aligned_) size = RoundUp(size, PageSize());
    block->mem =
        static_cast<char*>(::operator new(size, std::align_val_t(adjusted_alignment)));
  }
  block->size = size;
  block->alignment = adjusted_alignment;
  bytes_in_blocks_ += size;
  return block;
}

char* UnsafeArena::SlowAlloc(size_t size) { return Alloc(size); }

void UnsafeArena::SlowFree(void* memory, size_t size) {
  char* p = static_cast<char*>(memory);
  // last_alloc_ stays set, but a second call with the same nonzero size does nothing, since the
  // piece no longer ends at freestart_.
  if (p != nullptr && p == last_alloc_ && p + size == freestart_) {
    freestart_ = p;
    remaining_ += size;
  }
}

char* UnsafeArena::Realloc(char* memory, size_t old_size, size_t new_size) {
  if (memory != nullptr && memory == last_alloc_) {
    // Counts from the piece's start to the block's end. For 100 bytes at the start of a 4096-byte
    // block it is 4096, so growing to 1000 leaves 3096.
    const size_t space = static_cast<size_t>(freestart_ + remaining_ - memory);
    if (new_size <= space) {
      freestart_ = memory + new_size;
      remaining_ = space - new_size;
      return memory;
    }
  }
  if (old_size >= new_size) return memory;
  char* fresh = Alloc(new_size);
  // A null `memory` with old_size 0 works as a plain allocation. The old piece is not given back
  // to the arena; its space returns with its block.
  if (old_size > 0) memcpy(fresh, memory, old_size);
  return fresh;
}

char* UnsafeArena::SlowRealloc(char* memory, size_t old_size, size_t new_size) {
  return Realloc(memory, old_size, new_size);
}

void UnsafeArena::UnusedKeyMethod() {}
