/*
 * Groups allocations by call stack and turns the objects a liveness walk did not reach into a leak
 * report and a profile file. RecordAlloc finds or creates the bucket for a stack and stores a
 * pointer to it in the address map; RecordFree removes the map entry but keeps the bucket, which
 * lives until the table is destroyed. A leak check marks reachable objects with MarkAsLive, calls
 * NonLiveSnapshot to copy the rest and clear the marks, then calls ReportLeaks on the copy.
 * Snapshots point to the table's buckets, so they must be released before the table goes.
 */
#include "base/heap_profile_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/proc_maps.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/stacktrace.h"

CORE_FLAG(int, heap_check_max_leaks, 20, "The maximum number of leak reports to print.");

namespace base {

// Needs a length of at least 1, since the last byte is kept for the terminator: a 4-byte buffer
// holds 3 characters of text.
RawPrinter::RawPrinter(char* buf, int length)
    : base_(buf), ptr_(buf), limit_(buf + length - 1) {
  *buf = '\0';
  *limit_ = '\0';
}

void RawPrinter::Printf(const char* format, ...) {
  if (ptr_ >= limit_) return;
  va_list ap;
  va_start(ap, format);
  const int avail = static_cast<int>(limit_ - ptr_);
  // The formatter may use the limit byte for its terminator.
  const int n = vsnprintf(ptr_, static_cast<size_t>(avail) + 1, format, ap);
  va_end(ap);
  // n is the length the whole text would have had. With 3 bytes available, "abc" gives n == avail
  // and still fits, because its NUL lands on the limit byte; "hello" gives 5, so "hel" stays and
  // ptr_ moves to the limit, which turns later calls into no-ops.
  if (n < 0 || n > avail) {
    ptr_ = limit_;
    *limit_ = '\0';
  } else {
    ptr_ += n;
  }
}

int RawOpenForWriting(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
}

void RawWrite(int fd, const char* buf, size_t len) {
  while (len > 0) {
    const ssize_t r = write(fd, buf, len);
    // Interrupted before any byte was written, so the same range is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    buf += r;
    len -= static_cast<size_t>(r);
  }
}

int RawClose(int fd) { return close(fd); }

}  // namespace base

namespace {

constexpr char kHeapProfileHeader[] = "heap profile: ";
constexpr char kProcSelfMapsHeader[] = "\nMAPPED_LIBRARIES:\n";

size_t AllocValueSize(const HeapProfileTable::AllocValue& v) { return v.object_size; }

// Writes every line of this process's memory map, rebuilt with device 0.
void WriteHeapProfileMaps(int fd) {
  ProcMapsIterator::Buffer iter_buffer;
  ProcMapsIterator it(0, &iter_buffer);
  if (!it.Valid()) return;
  char line[ProcMapsIterator::kBufSize];
  uint64_t start, end, offset;
  int64_t inode;
  char *flags, *filename;
  while (it.Next(&start, &end, &flags, &offset, &inode, &filename)) {
    const int n =
        ProcMapsIterator::FormatLine(line, sizeof(line), start, end, flags, offset, inode,
                                     filename, 0);
    base::RawWrite(fd, line, static_cast<size_t>(n));
  }
}

}  // namespace

HeapProfileTable::HeapProfileTable(Allocator alloc, DeAllocator dealloc)
    : alloc_(alloc), dealloc_(dealloc) {
  // About 11.5 MB where pointers take 8 bytes, allocated once and not resized.
  const size_t table_bytes = kHashTableSize * sizeof(Bucket*);
  bucket_table_ = static_cast<Bucket**>(alloc_(table_bytes));
  // GetBucket and the destructor stop a chain at null, so the slots must start out zeroed.
  memset(bucket_table_, 0, table_bytes);
  // Built in place in memory from alloc_, so the destructor has to run ~AllocationMap itself
  // before handing the memory back.
  alloc_map_ = new (alloc_(sizeof(AllocationMap))) AllocationMap(alloc_, dealloc_);
}

HeapProfileTable::~HeapProfileTable() {
  for (int i = 0; i < kHashTableSize; ++i) {
    for (Bucket* b = bucket_table_[i]; b != nullptr;) {
      // Read before b is freed, as the link lives inside the bucket.
      Bucket* next = b->chain_next;
      dealloc_(b->frames);
      dealloc_(b);
      b = next;
    }
  }
  dealloc_(bucket_table_);
  alloc_map_->~AllocationMap();
  dealloc_(alloc_map_);
}

int HeapProfileTable::GetCallerStackTrace(int /*skip_count*/, const void* stack[kMaxStackDepth]) {
  return core::GetStackTrace(const_cast<void**>(stack), kMaxStackDepth, 0);
}

// Returns the one bucket for this exact stack, creating it on first use. Because equal stacks
// yield the same pointer, ReportLeaks can group objects by comparing bucket pointers alone.
HeapProfileTable::Bucket* HeapProfileTable::GetBucket(int depth, const void* const key[]) {
  uint64_t h = 0;
  for (int i = 0; i < depth; ++i) {
    h += reinterpret_cast<uintptr_t>(key[i]);
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;

  // The low 32 bits of the hash pick the slot, while the bucket keeps all 64 to reject most chain
  // neighbours without comparing frames.
  const unsigned slot = static_cast<uint32_t>(h) % kHashTableSize;
  const size_t key_bytes = sizeof(key[0]) * static_cast<size_t>(depth);
  for (Bucket* b = bucket_table_[slot]; b != nullptr; b = b->chain_next) {
    // The depth test must precede memcmp: key_bytes is derived from the caller's depth, and a
    // shorter stored stack would be read past its end.
    if (b->stack_hash == h && b->frame_count == depth &&
        (depth == 0 || memcmp(key, b->frames, key_bytes) == 0)) {
      return b;
    }
  }

  // The bucket outlives this call, so it gets its own copy of the frames and the caller may reuse
  // its array at once.
  const void** frames = static_cast<const void**>(alloc_(key_bytes));
  if (depth > 0) memcpy(frames, key, key_bytes);
  Bucket* b = static_cast<Bucket*>(alloc_(sizeof(Bucket)));
  memset(b, 0, sizeof(*b));
  b->stack_hash = h;
  b->frame_count = depth;
  b->frames = frames;
  b->chain_next = bucket_table_[slot];
  bucket_table_[slot] = b;
  return b;
}

void HeapProfileTable::RecordAlloc(const void* ptr, size_t bytes, int stack_depth,
                                   const void* const call_stack[]) {
  Bucket* b = GetBucket(stack_depth, call_stack);
  b->stats.alloc_count++;
  b->stats.alloc_bytes += static_cast<int64_t>(bytes);
  total_.stats.alloc_count++;
  total_.stats.alloc_bytes += static_cast<int64_t>(bytes);

  AllocValue v;
  v.object_size = bytes;
  // Also clears the live and ignore flags, which share the pointer's two low bits. This needs
  // alloc_ to return addresses aligned to at least 4 bytes.
  v.set_bucket(b);
  alloc_map_->Insert(ptr, v);
}

void HeapProfileTable::RecordFree(const void* ptr) {
  AllocValue v;
  // Pointers the table does not hold, such as an address inside an object, leave the counters
  // unchanged. The entry is copied into v because its bucket and size are needed after removal.
  if (!alloc_map_->FindAndRemove(ptr, &v)) return;
  Bucket* b = v.bucket();
  b->stats.free_count++;
  b->stats.free_bytes += static_cast<int64_t>(v.object_size);
  total_.stats.free_count++;
  total_.stats.free_bytes += static_cast<int64_t>(v.object_size);
}

bool HeapProfileTable::FindAlloc(const void* ptr, size_t* object_size) const {
  const AllocValue* v = alloc_map_->Find(ptr);
  if (v != nullptr) *object_size = v->object_size;
  return v != nullptr;
}

bool HeapProfileTable::FindInsideAlloc(const void* ptr, size_t max_size, const void** object_ptr,
                                       size_t* object_size) const {
  const AllocValue* v = alloc_map_->FindInside(&AllocValueSize, max_size, ptr, object_ptr);
  if (v != nullptr) *object_size = v->object_size;
  return v != nullptr;
}

bool HeapProfileTable::MarkAsLive(const void* ptr) {
  AllocValue* v = alloc_map_->FindMutable(ptr);
  // False for an object already marked lets a caller that follows pointers stop there, even when
  // objects refer to each other in a cycle.
  if (v == nullptr || v->live()) return false;
  v->set_live(true);
  return true;
}

void HeapProfileTable::MarkAsIgnored(const void* ptr) {
  AllocValue* v = alloc_map_->FindMutable(ptr);
  // NonLiveSnapshot tests the live flag alone, so this mark does not keep an object out of it.
  if (v != nullptr) v->set_ignore(true);
}

void HeapProfileTable::Snapshot::Add(const void* ptr, const AllocValue& v) {
  // The free counters of a snapshot stay zero, so its totals line shows the same figures in use as
  // allocated.
  total_.stats.alloc_count++;
  total_.stats.alloc_bytes += static_cast<int64_t>(v.object_size);
  map_.Insert(ptr, v);
}

HeapProfileTable::Snapshot* HeapProfileTable::TakeSnapshot() {
  Snapshot* s = new (alloc_(sizeof(Snapshot))) Snapshot(alloc_, dealloc_);
  // Values are copied with their flags, so an object marked live at this moment is live in the
  // snapshot too.
  alloc_map_->Iterate([s](const void* ptr, AllocValue* v) { s->Add(ptr, *v); });
  return s;
}

HeapProfileTable::Snapshot* HeapProfileTable::NonLiveSnapshot(Snapshot* base) {
  Snapshot* s = new (alloc_(sizeof(Snapshot))) Snapshot(alloc_, dealloc_);
  alloc_map_->Iterate([s, base](const void* ptr, AllocValue* v) {
    // Tested before the base look-up so that marks on objects in the base are cleared as well; a
    // mark left behind would hide the object from the next check.
    if (v->live()) {
      v->set_live(false);
      return;
    }
    // Matched by start address; size and stack are not compared.
    if (base != nullptr && base->map_.Find(ptr) != nullptr) return;
    s->Add(ptr, *v);
  });
  return s;
}

void HeapProfileTable::ReleaseSnapshot(Snapshot* s) {
  s->~Snapshot();
  dealloc_(s);
}

int HeapProfileTable::UnparseBucket(const Bucket& b, char* buf, int buflen, int bufsize,
                                    const char* extra, Stats* profile_stats, bool* truncated) {
  // Added before anything is printed, so the sum includes buckets whose line is cut short.
  if (profile_stats != nullptr) {
    profile_stats->alloc_count += b.stats.alloc_count;
    profile_stats->alloc_bytes += b.stats.alloc_bytes;
    profile_stats->free_count += b.stats.free_count;
    profile_stats->free_bytes += b.stats.free_bytes;
  }
  // Each item goes in whole or not at all.
  auto fits = [&](int printed) {
    // snprintf returns the untruncated length without the NUL, so with 10 bytes left an item of 9
    // characters fits and one of 10 does not.
    if (printed < 0 || printed >= bufsize - buflen) {
      *truncated = true;
      return false;
    }
    buflen += printed;
    return true;
  };
  if (buflen >= bufsize) {
    *truncated = true;
    return buflen;
  }
  // In use first, then the allocation totals in brackets: 5 allocations with 2 frees print as 3
  // [5].
  if (!fits(snprintf(buf + buflen, static_cast<size_t>(bufsize - buflen),
                     "%6d: %8" PRId64 " [%6d: %8" PRId64 "] @%s",
                     b.stats.alloc_count - b.stats.free_count,
                     b.stats.alloc_bytes - b.stats.free_bytes, b.stats.alloc_count,
                     b.stats.alloc_bytes, extra))) {
    // snprintf has already put part of the item here; ending the text at the old length drops that
    // part.
    buf[buflen] = '\0';
    return buflen;
  }
  for (int d = 0; d < b.frame_count; ++d) {
    if (!fits(snprintf(buf + buflen, static_cast<size_t>(bufsize - buflen), " 0x%08" PRIxPTR,
                       reinterpret_cast<uintptr_t>(b.frames[d])))) {
      buf[buflen] = '\0';
      return buflen;
    }
  }
  if (!fits(snprintf(buf + buflen, static_cast<size_t>(bufsize - buflen), "\n"))) {
    buf[buflen] = '\0';
  }
  return buflen;
}

bool HeapProfileTable::WriteProfile(const char* filename, const Bucket& total,
                                    AllocationMap* allocations) {
  const int fd = base::RawOpenForWriting(filename);
  if (fd < 0) {
    RAW_LOG(ERROR, "Failed dumping filtered heap profile to %s", filename);
    return false;
  }
  base::RawWrite(fd, kHeapProfileHeader, strlen(kHeapProfileHeader));
  char buf[512];
  bool truncated = false;
  // A snapshot's total has no frames, so its line ends after the " heapprofile" tag.
  int len = UnparseBucket(total, buf, 0, sizeof(buf), " heapprofile", nullptr, &truncated);
  base::RawWrite(fd, buf, static_cast<size_t>(len));

  allocations->Iterate([fd](const void*, AllocValue* v) {
    if (v->live()) {
      v->set_live(false);
      return;
    }
    // Stands for a single object, with a count of 1, and borrows the frames of the real bucket, so
    // nothing is allocated or freed for it.
    Bucket b{};
    b.stats.alloc_count = 1;
    b.stats.alloc_bytes = static_cast<int64_t>(v->object_size);
    b.frame_count = v->bucket()->frame_count;
    b.frames = v->bucket()->frames;
    // A frame takes at most 19 characters, so 32 of them need 608 bytes and leave ample room for
    // the counters.
    char line[1024];
    bool cut = false;
    const int n = UnparseBucket(b, line, 0, sizeof(line), "", nullptr, &cut);
    base::RawWrite(fd, line, static_cast<size_t>(n));
  });

  // The addresses above are raw; the memory map lets pprof match them to the libraries they fall
  // in.
  base::RawWrite(fd, kProcSelfMapsHeader, strlen(kProcSelfMapsHeader));
  WriteHeapProfileMaps(fd);
  base::RawClose(fd);
  return true;
}

void HeapProfileTable::Snapshot::ReportLeaks(Symbolizer symbolize, const char* checker_name,
                                             const char* filename) {
  RAW_LOG(ERROR, "Leak check %s detected leaks of %zu bytes in %zu objects", checker_name,
          static_cast<size_t>(total_.stats.alloc_bytes),
          static_cast<size_t>(total_.stats.alloc_count));

  // Group by bucket; this runs outside the hooks and may use the process heap.
  std::vector<Entry> entries;
  std::unordered_map<const Bucket*, size_t> index;
  map_.Iterate([&entries, &index](const void*, AllocValue* v) {
    Bucket* b = v->bucket();
    // The position offered is the one a new entry would take; for a bucket seen before, emplace
    // keeps and returns the earlier position.
    auto [it, added] = index.emplace(b, entries.size());
    if (added) entries.push_back(Entry{0, 0, b});
    // Taken after push_back, which may move the entries.
    Entry& e = entries[it->second];
    e.object_count++;
    e.byte_count += static_cast<int64_t>(v->object_size);
  });
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.byte_count > b.byte_count; });

  const int n = static_cast<int>(entries.size());
  const int max_leaks = core::GetFlag(FLAGS_heap_check_max_leaks);
  // A limit of zero or less means no limit. With 25 buckets and a limit of 20, entries 0 to 19 are
  // printed and 20..24 are named as skipped.
  const int to_report = (max_leaks > 0 && n > max_leaks) ? max_leaks : n;
  RAW_LOG(ERROR, "The %d largest leaks:", to_report);

  for (int i = 0; i < to_report; ++i) {
    const Entry& e = entries[static_cast<size_t>(i)];
    // Long symbol names can fill this buffer; RawPrinter then drops the remaining frames of this
    // leak and the next leak starts afresh.
    char buffer[2048];
    base::RawPrinter printer(buffer, sizeof(buffer));
    printer.Printf("Leak of %" PRId64 " bytes in %d objects allocated from:\n", e.byte_count,
                   e.object_count);
    for (int j = 0; j < e.bucket->frame_count; ++j) {
      const void* pc = e.bucket->frames[j];
      char sym[1024];
      const bool found = symbolize != nullptr && symbolize(pc, sym, sizeof(sym));
      printer.Printf("\t@ %p %s\n", pc, found ? sym : "");
    }
    RAW_LOG(ERROR, "%s", buffer);
  }
  if (to_report < n) RAW_LOG(ERROR, "Skipping leaks numbered %d..%d", to_report, n - 1);

  if (!WriteProfile(filename, total_, &map_)) {
    RAW_LOG(ERROR, "Could not write pprof profile to %s", filename);
  }
}

void HeapProfileTable::Snapshot::ReportIndividualObjects() {
  map_.Iterate([](const void* ptr, AllocValue* v) {
    RAW_LOG(ERROR, "leaked %zu byte object %p", v->object_size, ptr);
  });
}
