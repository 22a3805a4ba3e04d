/*
 * Writes an ELF core file of the running process through a caller's writer function. CreateElfCore
 * first settles which mappings go in, in what order and how much of each, then emits the ELF
 * header, the program headers, the notes and the memory, strictly front to back, since a writer
 * takes no file position. The headers therefore announce sizes and offsets computed before the
 * data is written, and the later passes must reproduce them exactly. Write errors travel up as
 * false with an error number in `err`. The auxiliary vector is cached in file-level variables.
 */
#include "base/internal/elfcore.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/internal/elfcore_io.h"
#include "base/internal/elfcore_segments.h"
#include "base/internal/kernel_call.h"

namespace base {
namespace elfcore_internal {
namespace {

using internal::KernelCall;
using internal::KernelFailed;

constexpr size_t kPageBytes = 4096;
constexpr size_t kZeroChunkBytes = 128;
constexpr int kMaxAuxvPairs = 64;
constexpr int kLastStatField = 32;      // the blocked signals
constexpr size_t kMaxSegments = 65534;  // e_phnum is 16 bits and holds the PT_NOTE header too
constexpr char kCoreName[] = "CORE";
constexpr char kVersionName[] = "VRNL";
constexpr char kVersionText[] = "Vornel user-space core v2.0.0";
static_assert(sizeof(kVersionText) == 30);

const char kZeros[kZeroChunkBytes] = {};

uint64_t auxv_cache[kMaxAuxvPairs][2];
int auxv_pairs = 0;

size_t RoundUp4(size_t n) { return (n + 3) & ~size_t{3}; }
size_t RoundUpToPage(size_t n) { return (n + kPageBytes - 1) / kPageBytes * kPageBytes; }
// The size of a whole note in the file: three 4-byte header words, then the name with its NUL and
// the description, each padded to 4 bytes. A 4-letter name with a 30-byte description takes 12 + 8
// + 32 = 52.
size_t NoteBytes(size_t name_length, size_t description_bytes) {
  return 12 + RoundUp4(name_length + 1) + RoundUp4(description_bytes);
}

// Hands all of `bytes` to the writer; a short write is EFBIG unless the writer said otherwise.
bool WriteAll(void* handle, CoreWriter writer, const void* bytes, size_t length, int* err) {
  if (length == 0) return true;
  *err = 0;
  const ssize_t w = writer(handle, bytes, length, err);
  if (w == static_cast<ssize_t>(length)) return true;
  if (*err == 0) *err = EFBIG;
  return false;
}

// Goes through the constant kZeros in pieces, so 300 bytes become writes of 128, 128 and 44.
bool WriteZero(void* handle, CoreWriter writer, size_t length, int* err) {
  while (length > 0) {
    const size_t piece = length < kZeroChunkBytes ? length : kZeroChunkBytes;
    if (!WriteAll(handle, writer, kZeros, piece, err)) return false;
    length -= piece;
  }
  return true;
}

// `length` bytes of memory from `start`. A page that cannot be read (a file mapping whose file
// was cut short under it, memory unmapped since the map was read) is written as zeros, so the
// segment keeps the size its header announces; `*unreadable` counts those bytes.
bool WriteMemory(void* handle, CoreWriter writer, uintptr_t start, size_t length,
                 size_t* unreadable, int* err) {
  const uintptr_t end = start + length;
  uintptr_t at = start;
  while (at < end) {
    *err = 0;
    const ssize_t w = writer(handle, reinterpret_cast<const void*>(at), end - at, err);
    // The writer may take part of the range and still report an error; `at` then stands at the
    // first byte not written.
    if (w > 0) at += static_cast<size_t>(w);
    if (at == end) return true;
    // EFAULT alone means unreadable memory. Other errors, and a short write without one, end the
    // dump.
    if (*err != EFAULT) {
      if (*err == 0) *err = EFBIG;
      return false;
    }
    // Skips to the end of the page holding `at`, but no further than `end`: from 0x1800 that is
    // 0x800 zeros up to 0x2000, after which real memory is tried again.
    const uintptr_t page_end = (at / kPageBytes + 1) * kPageBytes;
    const size_t zeros = (page_end < end ? page_end : end) - at;
    if (!WriteZero(handle, writer, zeros, err)) return false;
    *unreadable += zeros;
    at += zeros;
  }
  return true;
}

// The index of the last region whose start is not above `address` (0 when none is).
size_t FirstRegionFor(const SanitizedRegion* regions, size_t count, uintptr_t address) {
  // Binary search over regions sorted by start: the answer stays within [lo, hi). A count of 0
  // would also return 0, so the caller checks for it first.
  size_t lo = 0, hi = count;
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (regions[mid].start <= address) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// `size` bytes from `start`, the sanitized parts and the pages that cannot be read as zeros.
bool WriteSegment(void* handle, CoreWriter writer, uintptr_t start, size_t size,
                  const SanitizedRegion* regions, size_t count, size_t* unreadable, int* err) {
  // Alternates memory and zeros. For 0x3000 bytes from 0x1000 with a region 0x1800 to 0x2800, it
  // writes 0x800 bytes of memory, 0x1000 zeros and then 0x1800 bytes of memory.
  const uintptr_t end = start + size;
  uintptr_t at = start;
  for (size_t i = count == 0 ? 0 : FirstRegionFor(regions, count, start); i < count && at < end;
       ++i) {
    const uintptr_t zero_from = regions[i].start > at ? regions[i].start : at;
    const uintptr_t zero_to = regions[i].end < end ? regions[i].end : end;
    // Nothing of this region lies in what is left of the segment: it is empty, ends by `at`, or
    // starts beyond the end, where the sorted order lets the loop stop.
    if (zero_to <= zero_from) {
      if (regions[i].start >= end) break;
      continue;
    }
    if (!WriteMemory(handle, writer, at, zero_from - at, unreadable, err) ||
        !WriteZero(handle, writer, zero_to - zero_from, err)) {
      return false;
    }
    at = zero_to;
  }
  return WriteMemory(handle, writer, at, end - at, unreadable, err);
}

// Splits ticks into seconds and microseconds: 250 ticks at 100 a second give 2 s and 500000 us.
// `ticks_per_second` must not be 0.
TimeVal TicksToTime(uint64_t ticks, uint64_t ticks_per_second) {
  return {static_cast<int64_t>(ticks / ticks_per_second),
          static_cast<int64_t>((ticks % ticks_per_second) * 1000000 / ticks_per_second)};
}

}  // namespace

// Accepts regions in ascending order that do not overlap; touching and empty ones pass.
// FirstRegionFor's search and WriteSegment's early stop depend on this order.
bool SanitizedRegionsValid(const SanitizedRegion* regions, size_t count) {
  if (count > 0 && regions == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    if (regions[i].end < regions[i].start) return false;
    if (i > 0 && regions[i].start < regions[i - 1].end) return false;
  }
  return true;
}

// Parses the text of a /proc stat file. The result is false, with `record` untouched, if there is
// no ")" or there are fewer than 32 fields.
bool ThreadRecordFromStat(const char* stat, uint64_t ticks_per_second, ThreadRecord* record) {
  // Fields counted from 1; the command name (field 2) ends at the last ")".
  const char* p = strrchr(stat, ')');
  // The name itself may contain ")" and spaces, hence the search from the end.
  if (p == nullptr) return false;
  uint64_t fields[kLastStatField + 1] = {};
  int field = 2;
  for (++p; *p == ' ' && field < kLastStatField;) {
    ++p;
    ++field;
    uint64_t v = 0;
    while (*p != ' ' && *p != '\0' && *p != '\n') {
      // Non-digits are skipped, so the state letter in field 3 reads as 0.
      if (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p - '0');
      ++p;
    }
    fields[field] = v;
  }
  if (field < kLastStatField) return false;
  record->pr_sigpend = fields[31];
  record->pr_sighold = fields[32];
  record->pr_utime = TicksToTime(fields[14], ticks_per_second);
  record->pr_stime = TicksToTime(fields[15], ticks_per_second);
  record->pr_cutime = TicksToTime(fields[16], ticks_per_second);
  record->pr_cstime = TicksToTime(fields[17], ticks_per_second);
  return true;
}

// Reads the vector once and answers from the cache afterwards. The list ends with a zero pair,
// which is counted in `pairs`; if the file cannot be opened, that lone pair is cached and there is
// no second try.
const uint64_t* AuxiliaryVector(int* pairs) {
  if (auxv_pairs == 0) {
    int n = 0;
    long fd = KernelCall(SYS_openat, AT_FDCWD, "/proc/self/auxv", O_RDONLY | O_CLOEXEC);
    if (!KernelFailed(fd)) {
      // One slot is kept back for the closing zero pair.
      while (n < kMaxAuxvPairs - 1) {
        uint64_t pair[2];
        if (KernelCall(SYS_read, fd, &pair[0], 8) != 8 || pair[0] == 0 ||
            KernelCall(SYS_read, fd, &pair[1], 8) != 8) {
          break;
        }
        auxv_cache[n][0] = pair[0];
        auxv_cache[n][1] = pair[1];
        ++n;
      }
      KernelCall(SYS_close, fd);
    }
    auxv_cache[n][0] = 0;
    auxv_cache[n][1] = 0;
    auxv_pairs = n + 1;
  }
  *pairs = auxv_pairs;
  return &auxv_cache[0][0];
}

// Returns 0 for a missing type, which looks the same as an entry whose value is 0.
uint64_t AuxiliaryValue(uint64_t type) {
  int pairs = 0;
  const uint64_t* auxv = AuxiliaryVector(&pairs);
  for (int i = 0; i < pairs; ++i) {
    if (auxv[2 * i] == type) return auxv[2 * i + 1];
  }
  return 0;
}

// Writes one note whose description is the three pieces joined without padding between them, so a
// caller can pass parts that lie apart in memory. `offset` moves by NoteBytes, and not at all on
// failure. A piece of length 0 may be null.
bool WriteNote(void* handle, CoreWriter writer, uint32_t type, const char* name, const void* d1,
               size_t l1, const void* d2, size_t l2, const void* d3, size_t l3, size_t* offset,
               int* err) {
  const size_t name_length = strlen(name);
  const size_t description = l1 + l2 + l3;
  // The sizes recorded are those before padding; the reader rounds them up itself.
  const uint32_t header[3] = {static_cast<uint32_t>(name_length + 1),
                              static_cast<uint32_t>(description), type};
  if (!WriteAll(handle, writer, header, sizeof(header), err) ||
      !WriteAll(handle, writer, name, name_length + 1, err) ||
      !WriteZero(handle, writer, RoundUp4(name_length + 1) - (name_length + 1), err) ||
      !WriteAll(handle, writer, d1, l1, err) || !WriteAll(handle, writer, d2, l2, err) ||
      !WriteAll(handle, writer, d3, l3, err) ||
      !WriteZero(handle, writer, RoundUp4(description) - description, err)) {
    return false;
  }
  *offset += NoteBytes(name_length, description);
  return true;
}

// Runs in passes over one fixed mapping order: choose and trim, headers, notes, memory. A failure
// breaks out of the block below to the shared cleanup. The result is true also if a write failed
// but `is_done` says the output has all it is to hold, as PipeDone does once the size limit is
// used up.
bool CreateElfCore(void* handle, CoreWriter writer, CoreDone is_done, const ElfCoreInput& in,
                   int* error) {
  ELFCORE_EXPECT(in.regs != nullptr);
  ELFCORE_EXPECT(in.fpregs != nullptr);
  MappingBuilder builder;
  builder.filter = in.mapping_filter;
  long r = KernelCall(SYS_pipe2, builder.loopback, O_CLOEXEC);
  if (KernelFailed(r)) {
    const int err = static_cast<int>(-r);
    DebugLog(2, "%s:%d pipe(%p) failed: %s(%d)", kSourceName, __LINE__,
             static_cast<void*>(builder.loopback), ErrorText(err), err);
    if (error != nullptr) *error = err;
    return false;
  }
  bool written = false;
  int err = 0;
  // Everything below ends by falling out of this block.
  do {
    if (!BuildMappingTables(&builder)) break;
    int auxv_pair_count = 0;
    const uint64_t* auxv = AuxiliaryVector(&auxv_pair_count);

    CoreMapping* mappings = builder.mappings.entries;
    size_t count = builder.mappings.count;
    // Stays 0, the first thread, when main_thread is not in the list.
    int main_index = 0;
    for (int i = 0; i < in.num_threads; ++i) {
      if (in.thread_ids[i] == in.main_thread) main_index = i;
    }
    PriorityInputs priority;
    priority.caller_sp = in.num_threads > 0 ? in.regs[main_index].rsp : 0;
    if (in.signal_context != nullptr) {
      priority.signal_sp = static_cast<uintptr_t>(
          static_cast<const ucontext_t*>(in.signal_context)->uc_mcontext.gregs[REG_RSP]);
    }
    priority.vdso = AuxiliaryValue(AT_SYSINFO_EHDR);
    priority.thread_regs = in.regs;
    priority.thread_count = in.num_threads;
    const size_t first_trimmable = PrioritizeMappings(mappings, count, priority);
    bool trimmed = false;
    // A max_length of 0 means no limit.
    if (in.max_length != 0) {
      trimmed = TrimMappings(mappings, count, first_trimmable, in.max_length);
    }
    if (count > kMaxSegments) {
      count = kMaxSegments;
      trimmed = true;
    }

    // The NT_FILE description: two 8-byte words (file count and page size), 24 bytes per file,
    // then the names. It has to agree with the pieces passed to WriteNote for that note below.
    const size_t file_description = 16 + 24 * builder.files.count + builder.strings.count;
    // The sum of all notes written further down. Segment offsets are derived from it before any
    // note is written, so a note added, dropped or resized there needs the same change here, or
    // the headers point at the wrong bytes.
    size_t notes_bytes = static_cast<size_t>(in.num_threads) *
                             (NoteBytes(4, sizeof(ThreadRecord)) + NoteBytes(4, kFpRegsBytes)) +
                         NoteBytes(4, sizeof(ProcessRecord)) + NoteBytes(4, file_description) +
                         NoteBytes(4, 16 * static_cast<size_t>(auxv_pair_count)) +
                         NoteBytes(4, sizeof(kVersionText));
    if (in.user_area != nullptr) notes_bytes += NoteBytes(4, kUserAreaBytes);
    for (int i = 0; i < in.note_count; ++i) {
      notes_bytes += NoteBytes(strlen(in.notes[i].name), in.notes[i].description_size);
    }

    Elf64_Ehdr ehdr;
    memset(&ehdr, 0, sizeof(ehdr));
    memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = ELFCLASS64;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_ident[EI_OSABI] = ELFOSABI_LINUX;
    ehdr.e_type = ET_CORE;
    ehdr.e_machine = EM_X86_64;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_phoff = sizeof(Elf64_Ehdr);
    ehdr.e_ehsize = sizeof(Elf64_Ehdr);
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    ehdr.e_phnum = static_cast<uint16_t>(count + 1);
    ehdr.e_shentsize = sizeof(Elf64_Shdr);
    if (!WriteAll(handle, writer, &ehdr, sizeof(ehdr), &err)) {
      DebugLog(2, "%s:%d Failed to write ELF header: %s(%d)", kSourceName, __LINE__, ErrorText(err),
               err);
      break;
    }
    // Where the notes start: with 3 segments, 64 + 56 * 4 = 288.
    size_t offset = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * (count + 1);
    Elf64_Phdr phdr;
    memset(&phdr, 0, sizeof(phdr));
    phdr.p_type = PT_NOTE;
    phdr.p_offset = offset;
    phdr.p_filesz = notes_bytes;
    if (!WriteAll(handle, writer, &phdr, sizeof(phdr), &err)) {
      DebugLog(2, "%s:%d Failed to write initial phdr: %s(%d)", kSourceName, __LINE__,
               ErrorText(err), err);
      break;
    }
    // From here `running` runs ahead of the output, tracking where each segment will end.
    size_t running = offset + notes_bytes;
    bool ok = true;
    // The segments' data goes in the order chosen above, so that what a cut core keeps comes
    // first, but their headers in ascending address order, as the kernel writes them: a reader
    // that finds the loaded files by walking the headers in turn misses a file whose segments
    // are out of order. Without room for the table the headers follow the data's order.
    const size_t table_bytes = RoundUpToPage(count * sizeof(Elf64_Phdr));
    auto* table = count == 0 ? nullptr : static_cast<Elf64_Phdr*>(MapGuardedArea(table_bytes));
    for (size_t i = 0; i < count; ++i) {
      // Without a table the one phdr is reused and written at once for each mapping.
      Elf64_Phdr* h = table != nullptr ? &table[i] : &phdr;
      memset(h, 0, sizeof(*h));
      h->p_type = PT_LOAD;
      h->p_flags = mappings[i].flags;
      // Each segment starts on a page: if the previous one ended at 5000, this one starts at 8192.
      // The memory pass repeats this rounding and must visit the mappings in the same order.
      h->p_offset = RoundUpToPage(running);
      h->p_vaddr = mappings[i].start;
      h->p_filesz = mappings[i].size;
      // p_memsz covers the whole mapping and p_filesz what is stored of it, so a reader can tell
      // that a mapping was cut.
      h->p_memsz = mappings[i].end - mappings[i].start;
      h->p_align = kPageBytes;
      running = h->p_offset + h->p_filesz;
      if (table == nullptr && !WriteAll(handle, writer, h, sizeof(*h), &err)) {
        DebugLog(2, "%s:%d Failed to write mapping phdr[%d]: %s(%d)", kSourceName, __LINE__,
                 static_cast<int>(i), ErrorText(err), err);
        ok = false;
        break;
      }
    }
    if (table != nullptr) {
      std::sort(table, table + count, [](const Elf64_Phdr& a, const Elf64_Phdr& b) {
        return a.p_vaddr < b.p_vaddr;
      });
      if (!WriteAll(handle, writer, table, count * sizeof(Elf64_Phdr), &err)) {
        DebugLog(2, "%s:%d Failed to write the mapping phdrs: %s(%d)", kSourceName, __LINE__,
                 ErrorText(err), err);
        ok = false;
      }
      UnmapGuardedArea(table, table_bytes);
    }
    if (!ok) break;
    // Mappings that are not trimmable can still exceed the limit (with the allocator linked, all
    // but its cold memory come first): the file is then cut at the limit, which the version note
    // must tell as well.
    if (in.max_length != 0 && running > in.max_length) trimmed = true;

    if (!WriteNote(handle, writer, NT_PRPSINFO, kCoreName, in.process, sizeof(ProcessRecord),
                   nullptr, 0, nullptr, 0, &offset, &err)) {
      DebugLog(2, "%s:%d Failed to write NT_PRPSINFO: %s(%d)", kSourceName, __LINE__,
               ErrorText(err), err);
      break;
    }
    if (in.user_area != nullptr &&
        !WriteNote(handle, writer, NT_PRXREG, kCoreName, in.user_area, kUserAreaBytes, nullptr, 0,
                   nullptr, 0, &offset, &err)) {
      DebugLog(2, "%s:%d Failed to write NT_PRXREG: %s(%d)", kSourceName, __LINE__, ErrorText(err),
               err);
      break;
    }
    if (!WriteNote(handle, writer, NT_AUXV, kCoreName, auxv,
                   16 * static_cast<size_t>(auxv_pair_count), nullptr, 0, nullptr, 0, &offset,
                   &err)) {
      DebugLog(2, "%s:%d Failed to write NT_AUXV: %s(%d)", kSourceName, __LINE__, ErrorText(err),
               err);
      break;
    }
    // The thread that asked for the dump first, then the others in list order.
    for (int n = 0; ok && n < in.num_threads; ++n) {
      // With main_index 2 and four threads, n = 0, 1, 2, 3 gives i = 2, 0, 1, 3.
      const int i = n == 0 ? main_index : (n <= main_index ? n - 1 : n);
      // The threads share the template's other fields; the id and registers are filled in per
      // thread.
      ThreadRecord record = *in.thread_template;
      record.pr_pid = in.thread_ids[i];
      record.pr_reg = in.regs[i];
      if (!WriteNote(handle, writer, NT_PRSTATUS, kCoreName, &record, sizeof(record), nullptr, 0,
                     nullptr, 0, &offset, &err)) {
        DebugLog(2, "%s:%d Failed to write NT_PRSTATUS: %s(%d)", kSourceName, __LINE__,
                 ErrorText(err), err);
        ok = false;
      } else if (!WriteNote(handle, writer, NT_FPREGSET, kCoreName,
                            in.fpregs + static_cast<size_t>(i) * kFpRegsBytes, kFpRegsBytes,
                            nullptr, 0, nullptr, 0, &offset, &err)) {
        DebugLog(2, "%s:%d Failed to write NT_FPREGSET: %s(%d)", kSourceName, __LINE__,
                 ErrorText(err), err);
        ok = false;
      }
    }
    if (!ok) break;
    const uint64_t file_header[2] = {builder.files.count, kPageBytes};
    if (!WriteNote(handle, writer, NT_FILE, kCoreName, file_header, sizeof(file_header),
                   builder.files.entries, 24 * builder.files.count, builder.strings.entries,
                   builder.strings.count, &offset, &err)) {
      DebugLog(2, "%s:%d Failed to write NT_FILE: %s(%d)", kSourceName, __LINE__, ErrorText(err),
               err);
      break;
    }
    for (int i = 0; ok && i < in.note_count; ++i) {
      if (!WriteNote(handle, writer, in.notes[i].type, in.notes[i].name, in.notes[i].description,
                     in.notes[i].description_size, nullptr, 0, nullptr, 0, &offset, &err)) {
        DebugLog(2, "%s:%d Failed to write extra note %d: %s(%d)", kSourceName, __LINE__, i,
                 ErrorText(err), err);
        ok = false;
      }
    }
    if (!ok) break;
    // Comes after everything that can set `trimmed`, since the note's type is what tells the
    // reader that the core was cut.
    if (!WriteNote(handle, writer, trimmed ? kTrimmedVersionNoteType : kVersionNoteType,
                   kVersionName, kVersionText, sizeof(kVersionText), nullptr, 0, nullptr, 0,
                   &offset, &err)) {
      DebugLog(2, "%s:%d Failed to write version string %s: %s(%d)", kSourceName, __LINE__,
               kVersionText, ErrorText(err), err);
      break;
    }
    // Fills up to the page where the first segment was announced to start.
    if (!WriteZero(handle, writer, RoundUpToPage(offset) - offset, &err)) break;
    offset = RoundUpToPage(offset);

    ELFCORE_EXPECT(SanitizedRegionsValid(in.sanitized_regions, in.sanitized_regions_count));
    running = offset;
    for (size_t i = 0; i < count; ++i) {
      const size_t segment_offset = RoundUpToPage(running);
      // Sizes need not be whole pages, so the gap to the next page boundary is filled; for the
      // first segment it is 0.
      if (!WriteZero(handle, writer, segment_offset - offset, &err)) {
        ok = false;
        break;
      }
      offset = segment_offset;
      running = segment_offset + mappings[i].size;
      size_t unreadable = 0;
      if (!WriteSegment(handle, writer, mappings[i].start, mappings[i].size, in.sanitized_regions,
                        in.sanitized_regions_count, &unreadable, &err)) {
        DebugLog(2, "%s:%d Failed to write mapping at %zx of size %zd: %s(%d)", kSourceName,
                 __LINE__, static_cast<size_t>(mappings[i].start),
                 static_cast<ssize_t>(mappings[i].size), ErrorText(err), err);
        ok = false;
        break;
      }
      if (unreadable != 0) {
        DebugLog(2, "%s:%d Mapping at %zx of size %zd: %zu bytes could not be read, written as "
                 "zeros", kSourceName, __LINE__, static_cast<size_t>(mappings[i].start),
                 static_cast<ssize_t>(mappings[i].size), unreadable);
      }
      offset = running;
    }
    written = ok;
  } while (false);
  // Reached on success and failure alike once the pipe exists.
  FreeMappingTables(&builder);
  KernelCall(SYS_close, builder.loopback[0]);
  KernelCall(SYS_close, builder.loopback[1]);
  if (written || is_done(handle)) return true;
  // `err` is still 0 if no write failed, for example when the mapping tables could not be built;
  // EIO stands in then.
  if (error != nullptr) *error = err != 0 ? err : EIO;
  return false;
}

}  // namespace elfcore_internal
}  // namespace base
