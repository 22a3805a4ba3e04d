// HeapProfileTable: the record of live heap objects that the heap leak checker keeps while it
// watches the process. Every allocation is entered with its size and the call stack that made it;
// allocations from the same stack share one bucket that counts them. The table finds the object
// that contains an address, marks objects reached by the liveness walk, takes snapshots of the
// objects the walk did not reach, prints the leak report and writes the leak profile file.
//
// The table takes all its memory (buckets, stack copies, map chunks, snapshots) from the allocator
// and deallocator it is built with, never from the process allocator, so it may be updated inside
// the allocation hooks. It is not thread-safe: the owner serialises every call.
//
// Also here: base::RawPrinter, a text accumulator over a fixed buffer, and the raw file functions
// RawOpenForWriting, RawWrite and RawClose. None of them allocates.
#ifndef BASE_HEAP_PROFILE_TABLE_H_
#define BASE_HEAP_PROFILE_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "base/internal/heap_address_map.h"
#include "core/flags/flag.h"

CORE_DECLARE_FLAG(int, heap_check_max_leaks);

namespace base {

// Appends printf-formatted text to a caller's buffer, which stays NUL-terminated. Once the text
// does not fit, the buffer is full and later appends do nothing.
class RawPrinter {
 public:
  RawPrinter(char* buf, int length);
  RawPrinter(const RawPrinter&) = delete;
  RawPrinter& operator=(const RawPrinter&) = delete;

  int length() const { return static_cast<int>(ptr_ - base_); }
  int space_left() const { return static_cast<int>(limit_ - ptr_); }
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  char* base_;
  char* ptr_;
  char* limit_;  // the last byte of the buffer, always NUL
};

// Opens `path` for writing (created or truncated, mode 0664, never through a symbolic link);
// the descriptor, or -1.
int RawOpenForWriting(const char* path);
// Writes all `len` bytes, repeating partial and interrupted writes; stops silently on any other
// error or when a write returns 0.
void RawWrite(int fd, const char* buf, size_t len);
// The result of close(2).
int RawClose(int fd);

}  // namespace base

class HeapProfileTable {
 public:
  using Allocator = void* (*)(size_t size);
  using DeAllocator = void (*)(void* p);
  // Writes the name of the function holding `pc` into out[0..size); false when none was found.
  using Symbolizer = bool (*)(const void* pc, char* out, int size);

  static constexpr char kFileExt[] = ".heap";
  static constexpr int kMaxStackDepth = 32;

  struct Stats {
    int32_t alloc_count;
    int32_t free_count;
    int64_t alloc_bytes;
    int64_t free_bytes;
  };

  // One per distinct allocation stack.
  struct Bucket {
    Stats stats;
    uint64_t stack_hash;
    int frame_count;
    const void** frames;  // innermost first; owned by the table
    Bucket* chain_next;
  };

  // Per live allocation: its size and its bucket, whose pointer's two low bits carry the flags.
  struct AllocValue {
    static constexpr uintptr_t kLive = 1;
    static constexpr uintptr_t kIgnore = 2;
    static constexpr uintptr_t kMask = kLive | kIgnore;

    size_t object_size;
    uintptr_t bucket_rep;

    Bucket* bucket() const { return reinterpret_cast<Bucket*>(bucket_rep & ~kMask); }
    // Storing a bucket clears both flags.
    void set_bucket(Bucket* b) { bucket_rep = reinterpret_cast<uintptr_t>(b); }
    bool live() const { return (bucket_rep & kLive) != 0; }
    void set_live(bool l) { bucket_rep = (bucket_rep & ~kLive) | (l ? kLive : 0); }
    bool ignore() const { return (bucket_rep & kIgnore) != 0; }
    void set_ignore(bool i) { bucket_rep = (bucket_rep & ~kIgnore) | (i ? kIgnore : 0); }
  };

  using AllocationMap = base::internal::AddressMap<AllocValue>;

  // An independent copy of some of the table's live allocations; valid while its table lives.
  class Snapshot {
   public:
    // One line of the leak report.
    struct Entry {
      int32_t object_count;
      int64_t byte_count;
      Bucket* bucket;
    };

    bool Empty() const { return total_.stats.alloc_count == 0 && total_.stats.alloc_bytes == 0; }
    const Stats& total() const { return total_.stats; }

    // Logs the leak report (the largest buckets first, at most heap_check_max_leaks of them) and
    // writes the leak profile file `filename`.
    void ReportLeaks(Symbolizer symbolize, const char* checker_name, const char* filename);
    // One line per leaked object.
    void ReportIndividualObjects();

   private:
    friend class HeapProfileTable;
    Snapshot(Allocator alloc, DeAllocator dealloc) : map_(alloc, dealloc) {}
    void Add(const void* ptr, const AllocValue& v);

    Bucket total_{};
    AllocationMap map_;
  };

  HeapProfileTable(Allocator alloc, DeAllocator dealloc);
  ~HeapProfileTable();
  HeapProfileTable(const HeapProfileTable&) = delete;
  HeapProfileTable& operator=(const HeapProfileTable&) = delete;

  // The calling thread's stack, at most kMaxStackDepth frames into `stack`; returns the depth.
  static int GetCallerStackTrace(int skip_count, const void* stack[kMaxStackDepth]);

  void RecordAlloc(const void* ptr, size_t bytes, int stack_depth, const void* const call_stack[]);
  void RecordFree(const void* ptr);
  // Exact look-up of an allocation's start.
  bool FindAlloc(const void* ptr, size_t* object_size) const;
  // The allocation containing `ptr`, searching at most `max_size` bytes back.
  bool FindInsideAlloc(const void* ptr, size_t max_size, const void** object_ptr,
                       size_t* object_size) const;
  // True when `ptr` starts an allocation that was not yet marked live; marks it.
  bool MarkAsLive(const void* ptr);
  void MarkAsIgnored(const void* ptr);

  const Stats& totals() const { return total_.stats; }

  // Calls fn(ptr, AllocValue*) for every live allocation in walk order.
  template <typename Fn>
  void IterateAllocs(Fn&& fn) {
    alloc_map_->Iterate(fn);
  }

  Snapshot* TakeSnapshot();
  // The allocations not marked live and not in `base` (may be null); clears every live mark.
  Snapshot* NonLiveSnapshot(Snapshot* base);
  void ReleaseSnapshot(Snapshot* s);

  // Writes a leak profile of `allocations` with the totals line of `total`; false when the file
  // could not be opened. Allocations marked live are skipped and their mark cleared.
  static bool WriteProfile(const char* filename, const Bucket& total, AllocationMap* allocations);

  // Appends one profile line for `b` to buf[buflen..bufsize), adding its counters to *profile_stats
  // when given; returns the new length. An item that does not fit is left out with everything
  // after it, and *truncated set.
  static int UnparseBucket(const Bucket& b, char* buf, int buflen, int bufsize, const char* extra,
                           Stats* profile_stats, bool* truncated);

 private:
  static constexpr int kHashTableSize = 1440011;  // a prime

  Bucket* GetBucket(int depth, const void* const key[]);

  Allocator alloc_;
  DeAllocator dealloc_;
  Bucket total_{};
  Bucket** bucket_table_;
  AllocationMap* alloc_map_;
};

#endif  // BASE_HEAP_PROFILE_TABLE_H_
