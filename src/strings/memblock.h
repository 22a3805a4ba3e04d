// Memory blocks: the owner of one contiguous memory area together with the knowledge of how to
// give it back (a new[] buffer, the characters of a heap string, a memory mapping, or memory that
// needs no clean-up).
//
// Readers see a window [data(), data() + length()) of the area [base(), base() + size()); the
// window starts as the whole area and only shrinks from the front (DiscardPrefix). The area can
// be locked into RAM, fully or as far as the system allows; locked() bytes counted from base()
// are locked. A block is used by one owner at a time; nothing here locks. Locking, unlocking and
// releasing make system calls through strings/internal/memblock_system_calls.h.
#ifndef STRINGS_MEMBLOCK_H_
#define STRINGS_MEMBLOCK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(uint64_t, mmappedmemblock_madvdontneed_pages_per_call);
CORE_DECLARE_FLAG(uint64_t, mmappedmemblock_munmap_pages_per_call);

namespace strings {

class MemBlock {
 public:
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  virtual ~MemBlock() = default;

  const char* data() const { return data_; }
  char* mutable_data() { return data_; }
  size_t length() const { return length_; }
  const char* base() const { return base_; }
  size_t size() const { return size_; }
  size_t locked() const { return locked_; }

  // Drops the first n bytes of the window; n must not exceed length() (fatal check).
  void DiscardPrefix(size_t n);

  // Locks the area into RAM, at most `max_bytes` of it, in calls of `chunk_size` bytes (rounded up
  // to whole pages; 0 means one call). True when it is locked: fully, or in best-effort mode as
  // far as the system allowed (ENOMEM makes each later call 10 % smaller). On any other failure
  // whatever was locked is unlocked again and the result is false.
  virtual bool MLockGeneral(bool best_effort, size_t chunk_size, int64_t max_bytes);

  // Unlocks what MLockGeneral locked; a failure of the system is fatal.
  virtual void MUnlock();

  // A 32-bit value with all bits set, and the bytes this block costs (its area and its record).
  virtual std::pair<uint32_t, size_t> GetStats() const;

 protected:
  MemBlock(char* base, size_t size)
      : data_(base), length_(size), base_(base), size_(size), locked_(0) {}

 private:
  char* data_;
  size_t length_;
  char* base_;
  size_t size_;
  size_t locked_;
};

// Owns a buffer from new char[size].
class NewedMemBlock : public MemBlock {
 public:
  NewedMemBlock(char* buffer, size_t size) : MemBlock(buffer, size) {}
  ~NewedMemBlock() override;
};

// Owns a heap string (made with new) and shows its characters.
class StringDataMemBlock : public MemBlock {
 public:
  explicit StringDataMemBlock(std::string* str);
  ~StringDataMemBlock() override;

 private:
  std::string* str_;
};

// Owns a memory mapping. Destruction gives the pages back with madvise(MADV_DONTNEED) and unmaps
// the area; the two pages-per-call flags make both happen in bounded steps (with a yield after
// each step of page release), so that a very large mapping does not stall its thread in one call.
class MMappedMemBlock : public MemBlock {
 public:
  MMappedMemBlock(void* address, size_t length);
  ~MMappedMemBlock() override;

 private:
  // Releases the pages; false when some advice failed.
  bool ReleasePages();
  void Unmap(bool release_complete);

  bool owns_mapping_;
};

// Shows memory owned elsewhere; destruction releases nothing.
class NoCleanupMemBlock : public MemBlock {
 public:
  NoCleanupMemBlock(char* base, size_t size) : MemBlock(base, size) {}
};

}  // namespace strings

#endif  // STRINGS_MEMBLOCK_H_
