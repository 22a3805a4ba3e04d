/*
 * Reads the process's own memory map from /proc, decides how many bytes of each mapping a core
 * image stores, then orders the table and cuts it to a length limit. BuildMappingTables parses
 * each header line and hands it to MappingBuilderSmapsVisitor, which fills the builder's tables of
 * mappings, files and file names. The visitor probes memory through the builder's loopback pipe,
 * so both ends must be open first. PrioritizeMappings moves stacks, loader data and the vDSO to
 * the front and returns how many entries it placed, a count that fits TrimMappings as the first
 * index it may cut. FreeMappingTables releases the tables, also after a failed build.
 */
#include "base/internal/elfcore_segments.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/user.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "base/internal/elfcore_io.h"
#include "base/internal/kernel_call.h"
#include "core/debugging/internal/symbolize.h"

extern "C" {
// The program's own dynamic section (absent in a static program); link.h declares it.
#pragma weak _DYNAMIC
// The allocator's test for memory it may have placed in cold storage; absent until it exists.
bool PCMalloc_Internal_PossiblyCold(const void* address) __attribute__((weak));
}

namespace base {
namespace elfcore_internal {
namespace {

using internal::KernelCall;
using internal::KernelFailed;

constexpr size_t kPageBytes = 4096;
constexpr size_t kReadBufferBytes = 4096;
constexpr size_t kMaxLineBytes = 1024;
// Together with 128 bytes for the fields ahead of the name this sizes the header line buffer;
// ReadLine drops what lies beyond it.
constexpr size_t kMaxNameBytes = 4096;
// Bounds the walk of the loader's list in PrioritizeMappings and sizes its address array: 2 + 2 *
// 14 = 30 addresses.
constexpr int kMaxLinkMapEntries = 14;
// Linux 3.8 is the first kernel whose smaps has VmFlags lines; for older ones maps is read, which
// carries no flags.
constexpr int kVmFlagsMajor = 3;
constexpr int kVmFlagsMinor = 8;

// 1 and 4096 both give 4096, 4097 gives 8192, and 0 stays 0.
size_t RoundUpToPage(size_t n) { return (n + kPageBytes - 1) / kPageBytes * kPageBytes; }

bool StartsWith(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A mapping of a device, whose memory is not read: a name under /dev but for the files of the
// shared-memory file system there (shm_open's segments, or a program kept in /dev/shm).
bool IsDeviceMapping(const char* name) {
  return StartsWith(name, "/dev/") && !StartsWith(name, "/dev/shm/");
}

// Makes room for `more` elements; false when the table cannot grow.
template <typename T>
bool Reserve(GuardedTable<T>* table, size_t more) {
  if (table->count + more <= table->capacity) return true;
  // Grows by whole pages and no further than needed: a string table with 4090 bytes used that
  // takes a 10-byte name needs 4100 and gets 8192. The slack serves later calls.
  const size_t bytes = RoundUpToPage((table->count + more) * sizeof(T));
  auto* grown = static_cast<T*>(MapGuardedArea(bytes));
  // The old area is still untouched here, so a failed growth leaves the table as it was.
  if (grown == nullptr) return false;
  if (table->entries != nullptr) {
    // The entries move to a new address, so a pointer into the table must not be kept across a
    // call that may grow it.
    memcpy(grown, table->entries, table->count * sizeof(T));
    UnmapGuardedArea(table->entries, table->mapped_bytes);
  }
  table->entries = grown;
  table->mapped_bytes = bytes;
  table->capacity = bytes / sizeof(T);
  return true;
}

// Unmaps the table's memory and resets the table to its default state, so that no pointer or count
// for the old area stays behind.
template <typename T>
void Free(GuardedTable<T>* table) {
  UnmapGuardedArea(table->entries, table->mapped_bytes);
  *table = GuardedTable<T>();
}

// The end is exclusive: 0x9000-0xa000 holds 0x9fff but not 0xa000. Address 0 stands for "not
// known" and lies in no mapping.
bool Contains(const CoreMapping& m, uintptr_t address) {
  return address != 0 && m.start <= address && address < m.end;
}

// 0 in a static program, where the weak symbol is absent; callers test for that before they follow
// it.
uintptr_t DynamicAddress() { return reinterpret_cast<uintptr_t>(_DYNAMIC); }

// Buffered reading of a /proc file, one character at a time.
class ProcReader {
 public:
  // Borrows the descriptor; BuildMappingTables opens and closes it.
  explicit ProcReader(int fd) : fd_(fd) {}
  // The next character, or -1 at the end; -2 after a read error.
  int Next() {
    if (pos_ == len_) {
      long n;
      do {
        // An interrupted read is repeated; KernelCall hands errors back as negative errno values,
        // not through errno.
        n = KernelCall(SYS_read, fd_, buf_, sizeof(buf_));
      } while (n == -EINTR);
      if (KernelFailed(n)) {
        error_ = static_cast<int>(-n);
        return -2;
      }
      if (n == 0) return -1;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    // The cast keeps bytes from 0x80 up positive. A plain char 0xff in a file name would come out
    // as -1 and read as the end of the file.
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  int error() const { return error_; }

 private:
  int fd_;
  char buf_[kReadBufferBytes];
  size_t pos_ = 0;
  size_t len_ = 0;
  int error_ = 0;
};

// Gives -1 for any other character, the terminating NUL included, which is what stops the digit
// loop in ParseHeader at the end of a line.
int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a line into `line` (at most `size` - 1 characters kept, the rest dropped). Returns the
// characters kept, or -1 at the end of the file before any character, -2 on a read error.
long ReadLine(ProcReader* reader, char* line, size_t size) {
  size_t n = 0;
  int c = reader->Next();
  if (c < 0) return c;
  while (c >= 0 && c != '\n') {
    // Keeps one place for the NUL. The rest of a long line is still consumed, so the next call
    // starts on a new line.
    if (n + 1 < size) line[n++] = static_cast<char>(c);
    c = reader->Next();
  }
  line[n] = '\0';
  // A last line without a newline is returned like any other, and an empty line gives 0, not -1. A
  // read error in mid-line discards the part already read.
  return c == -2 ? -2 : static_cast<long>(n);
}

// One parsed header line. `name` points into the caller's line buffer, so it holds only until the
// next line is read there.
struct Header {
  uintptr_t start;
  uintptr_t end;
  char permissions[5];
  uint64_t offset;
  const char* name;
};

// Parses "start-end perms offset major:minor inode   name"; false for any other line.
bool ParseHeader(char* line, Header* h) {
  const char* p = line;
  // Reads hex digits at p and leaves p on the first character after them: "1f-" gives 1 * 16 + 15
  // = 31 and stops at the dash. Without a digit it fails and p does not move.
  auto hex = [&p](uint64_t* out) {
    if (HexValue(*p) < 0) return false;
    uint64_t v = 0;
    for (; HexValue(*p) >= 0; ++p) v = v * 16 + static_cast<uint64_t>(HexValue(*p));
    *out = v;
    return true;
  };
  uint64_t start, end, offset, major, minor;
  // A line that does not open with hex digits and a dash is simply no header, so it is refused
  // without a log message, unlike the mismatches logged below.
  if (!hex(&start) || *p++ != '-') return false;
  if (!hex(&end) || *p++ != ' ') {
    DebugLog(2, "%s:%d Unexpected character '%c'(%d)", kSourceName, __LINE__, p[-1], p[-1]);
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (*p == '\0') return false;
    h->permissions[i] = *p++;
  }
  h->permissions[4] = '\0';
  // The device numbers are parsed for their shape only and then dropped. The inode is decimal; its
  // first digit is checked here and the rest skipped below.
  if (*p++ != ' ' || !hex(&offset) || *p++ != ' ' || !hex(&major) || *p++ != ':' || !hex(&minor) ||
      *p++ != ' ' || *p < '0' || *p > '9') {
    DebugLog(2, "%s:%d Unexpected character '%c'(%d)", kSourceName, __LINE__, p[-1], p[-1]);
    return false;
  }
  while (*p >= '0' && *p <= '9') ++p;
  while (*p == ' ') ++p;
  h->start = start;
  h->end = end;
  h->offset = offset;
  // An empty string when nothing follows the inode, which is how the visitor recognises an
  // anonymous mapping.
  h->name = p;
  return true;
}

bool HasDontDumpFlag(const char* vm_flags) {
  for (const char* p = vm_flags; (p = strstr(p, "dd")) != nullptr; p += 2) {
    // "dd" counts only as a whole word: " rd wr dd mr" matches, "add" would not. The test for the
    // string's start comes first so that p[-1] never reaches before it.
    const bool starts = p == vm_flags || p[-1] == ' ';
    const bool ends = p[2] == ' ' || p[2] == '\n' || p[2] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

// Appends one range and its name. The two tables run in parallel, the nth string naming the nth
// entry, so room is reserved in both before either count changes.
bool AddFileEntry(MappingBuilder* b, uintptr_t start, uintptr_t end, uint64_t offset,
                  const char* name) {
  const bool fresh = b->files.entries == nullptr;
  if (!Reserve(&b->files, 1)) {
    DebugLog(2,
             fresh ? "%s:%d Failed to allocate NT_FILES table: %zd"
                   : "%s:%d Failed to resize NT_FILES table: %zd",
             kSourceName, __LINE__, static_cast<ssize_t>(b->files.count + 1));
    return false;
  }
  const size_t len = strlen(name) + 1;
  const bool fresh_strings = b->strings.entries == nullptr;
  if (!Reserve(&b->strings, len)) {
    DebugLog(2,
             fresh_strings ? "%s:%d Failed to allocate NT_FILES string table: %zd"
                           : "%s:%d Failed to resize NT_FILES string table: %zd",
             kSourceName, __LINE__, static_cast<ssize_t>(b->strings.count + len));
    return false;
  }
  // The NT_FILE note counts offsets in pages: byte offset 0x3000 is stored as 3.
  b->files.entries[b->files.count++] = {start, end, offset / kPageBytes};
  memcpy(b->strings.entries + b->strings.count, name, len);
  b->strings.count += len;
  return true;
}

// Appends an entry that stores the whole range; the visitor then lowers `size`. The pointer
// returned is good until the table next grows. Null when there is no room.
CoreMapping* AddMapping(MappingBuilder* b, uintptr_t start, uintptr_t end, const char* permissions,
                        uint64_t offset) {
  const bool fresh = b->mappings.entries == nullptr;
  if (!Reserve(&b->mappings, 1)) {
    DebugLog(2,
             fresh ? "%s:%d Failed to allocate mappings table: %zd"
                   : "%s:%d Failed to resize mappings table: %zd",
             kSourceName, __LINE__, static_cast<ssize_t>(b->mappings.count + 1));
    return nullptr;
  }
  CoreMapping* m = &b->mappings.entries[b->mappings.count++];
  m->start = start;
  m->end = end;
  m->offset = offset;
  // These are the ELF segment bits PF_R, PF_W and PF_X: "r-xp" gives 4 | 1 = 5.
  m->flags = (permissions[0] == 'r' ? 4u : 0u) | (permissions[1] == 'w' ? 2u : 0u) |
             (permissions[2] == 'x' ? 1u : 0u);
  m->shared = permissions[3] == 's' ? 1u : 0u;
  m->size = end - start;
  return m;
}

bool ReadKernelVersion(int* major, int* minor) {
  long fd = KernelCall(SYS_openat, AT_FDCWD, "/proc/version", O_RDONLY | O_CLOEXEC);
  if (KernelFailed(fd)) {
    const int err = static_cast<int>(-fd);
    DebugLog(2, "%s:%d Failure to open /proc/version: %s(%d)", kSourceName, __LINE__,
             ErrorText(err), err);
    return false;
  }
  char text[256];
  long n = KernelCall(SYS_read, fd, text, sizeof(text) - 1);
  // Closed before the result is looked at, so a failed read does not leak the descriptor.
  KernelCall(SYS_close, fd);
  if (KernelFailed(n)) return false;
  text[n] = '\0';
  // "Linux version 6.1.0 ...": skip two words, then "major.minor."
  const char* p = text;
  for (int word = 0; word < 2; ++word) {
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  int numbers[2] = {0, 0};
  for (int& number : numbers) {
    // Each pass stops at a dot, which is then stepped over: "6.1.0" gives 6, then 1, and the last
    // part is not read.
    for (; *p != '\0' && *p != '.'; ++p) {
      if (*p < '0' || *p > '9') {
        DebugLog(2, "%s:%d Unexpected character '%c'(%d)", kSourceName, __LINE__, *p, *p);
        continue;
      }
      number = number * 10 + (*p - '0');
    }
    if (*p == '.') ++p;
  }
  *major = numbers[0];
  *minor = numbers[1];
  return true;
}

// Swaps every not yet placed entry that `matches` to the front; returns the new front.
template <typename Match>
size_t Promote(CoreMapping* m, size_t count, size_t front, Match matches) {
  // Entries before `front` are never moved again, so earlier groups keep their rank. Matches keep
  // their relative order; an unmatched entry may be swapped further back.
  for (size_t i = front; i < count; ++i) {
    if (matches(m[i])) {
      const CoreMapping t = m[i];
      m[i] = m[front];
      m[front++] = t;
    }
  }
  return front;
}

// Cuts the largest entry of the given kind; false when none with a size is left.
bool CutLargest(CoreMapping* m, size_t from, size_t count, uint32_t shared, size_t* excess) {
  // `count` doubles as the mark for "nothing found yet". Among entries of equal size the first one
  // wins.
  size_t best = count;
  for (size_t i = from; i < count; ++i) {
    if (m[i].shared == shared && m[i].size > 0 && (best == count || m[i].size > m[best].size)) {
      best = i;
    }
  }
  if (best == count) return false;
  // A large enough entry absorbs the whole excess: size 300 with 200 to cut becomes 100. Otherwise
  // it drops to 0 and is passed over next time, so repeated calls come to an end.
  if (m[best].size >= *excess) {
    m[best].size -= *excess;
    *excess = 0;
  } else {
    *excess -= m[best].size;
    m[best].size = 0;
  }
  return true;
}

}  // namespace

bool HaveVmFlags() {
  static int cached = -1;  // only the writer's process reads and sets it
  if (cached < 0) {
    int major = 0, minor = 0;
    ELFCORE_EXPECT(ReadKernelVersion(&major, &minor));
    // 3.8 and 4.0 qualify, 3.7 does not: the minor number matters only when the major one is 3.
    cached = (major > kVmFlagsMajor || (major == kVmFlagsMajor && minor >= kVmFlagsMinor)) ? 1 : 0;
  }
  return cached == 1;
}

// Copies memory by writing it into a pipe and reading it back. For an unreadable address the
// kernel fails the write, where a direct load would raise a signal. Writing comes first on the
// same thread, so `length` must fit into the pipe's buffer; the callers here ask for at most one
// page.
bool ReadUsingLoopBack(uintptr_t address, void* buf, size_t length, const int loopback[2]) {
  int err = 0;
  size_t no_sync = 0;
  if (c_write(loopback[1], reinterpret_cast<const void*>(address), length, 0, &no_sync, &err) !=
      static_cast<ssize_t>(length)) {
    return false;
  }
  size_t got = 0;
  while (got < length) {
    const long n = KernelCall(SYS_read, loopback[0], static_cast<char*>(buf) + got, length - got);
    if (n == -EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Returns the bytes of whole zero pages at the start, a multiple of 4096, so a start moved by it
// stays page-aligned. With the first data in the third page the result is 8192. A partial last
// page is not looked at.
size_t LeadingZeros(uintptr_t start, size_t length, const int loopback[2]) {
  length = length / kPageBytes * kPageBytes;
  alignas(16) uint64_t page[kPageBytes / sizeof(uint64_t)];
  for (size_t off = 0; off < length; off += kPageBytes) {
    // A page that cannot be read is treated like a zero page.
    if (!ReadUsingLoopBack(start + off, page, kPageBytes, loopback)) continue;
    for (uint64_t word : page) {
      if (word != 0) return off;
    }
  }
  return length;
}

// Accepts only 64-bit little-endian ELF. Goes through the pipe because a file mapping can fault
// even where it is marked readable, for instance past the file's end.
bool IsElfHeader(uintptr_t address, const int loopback[2]) {
  unsigned char ident[EI_NIDENT];
  if (!ReadUsingLoopBack(address, ident, sizeof(ident), loopback)) return false;
  return memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS64 &&
         ident[EI_DATA] == ELFDATA2LSB;
}

// Returns false only when the mappings table cannot grow, which ends the build. A mapping that is
// deliberately left out gives true.
bool MappingBuilderSmapsVisitor(uintptr_t start, uintptr_t end, const char* permissions,
                                uint64_t offset, const char* name, const char* vm_flags,
                                MappingBuilder* b) {
  // The builder's own tables are not the process's memory.
  for (const void* own :
       {static_cast<const void*>(b->mappings.entries), static_cast<const void*>(b->files.entries),
        static_cast<const void*>(b->strings.entries)}) {
    if (own != nullptr && start == reinterpret_cast<uintptr_t>(own)) return true;
  }
  bool anonymous =
      name[0] == '\0' || StartsWith(name, "/anon_hugepage") || StartsWith(name, "[anon:");
  if (anonymous || strstr(name, ".buildid_") != nullptr) {
    const void* hint_start = reinterpret_cast<const void*>(start);
    const void* hint_end = reinterpret_cast<const void*>(end);
    uint64_t hint_offset = 0;
    const char* hint_name = nullptr;
    if (CoreInternalGetFileMappingHint(&hint_start, &hint_end, &hint_offset, &hint_name)) {
      name = hint_name;
      if (anonymous) {
        // The hint may begin below this mapping: with a hint from 0x400000 at offset 0, a mapping
        // at 0x600000 gets offset 0x200000. From here on the range is treated as part of that
        // file.
        offset = hint_offset + (start - reinterpret_cast<uintptr_t>(hint_start));
        anonymous = false;
      }
    }
  }
  // Files only, as the kernel lists them: [stack], [vdso], [vvar] and the like name none, and a
  // reader (gdb) tries to open every name listed and warns of each it cannot.
  if (name[0] == '/') AddFileEntry(b, start, end, offset, name);

  // Comes after the file entry on purpose: a device, do-not-dump or unreadable file is still
  // listed although its memory gets no segment.
  if (HasDontDumpFlag(vm_flags) || IsDeviceMapping(name) || permissions[0] != 'r') {
    return true;
  }
  CoreMapping* m = AddMapping(b, start, end, permissions, offset);
  if (m == nullptr) return false;
  // The filter sees the entry at its full size, before the rules below shorten it. The entry is
  // the last one, so lowering the count removes it.
  if (b->filter != nullptr && b->filter(m) != 0) {
    --b->mappings.count;
    return true;
  }
  const bool writable = permissions[1] == 'w';
  if (StartsWith(name, "[stack") || (anonymous && StartsWith(permissions, "rw-"))) {
    const size_t zeros = LeadingZeros(m->start, m->size, b->loopback);
    // `end` stays put, so start + size still equals it. Four pages with data in the third become
    // two pages starting 0x2000 higher.
    m->start += zeros;
    m->offset += zeros;
    m->size -= zeros;
    if (m->size == 0) --b->mappings.count;
  } else if (StartsWith(name, "[vvar") || strcmp(name, "[vsyscall]") == 0) {
    // The kernel's time data (and its clock pages) may fault when read.
    m->size = 0;
  } else if (anonymous || writable || name[0] == '[') {
    // All of it.
  } else {
    // A file's first page, when it holds an ELF header, as the kernel keeps it: the program
    // headers, the build id note and the interpreter's path that readers find the loaded files
    // by lie there, in the read-only first segment of files linked with separate code.
    const uintptr_t dynamic = DynamicAddress();
    // Kept whole even when read-only: a debugger follows this section's DT_DEBUG entry to the
    // loader's list of loaded files.
    if (dynamic != 0 && start <= dynamic && dynamic < end) {
      m->size = end - start;
    } else if (offset == 0 && IsElfHeader(start, b->loopback)) {
      m->size = kPageBytes;
    } else {
      // The entry stays in the table without bytes, so the address range is still described.
      m->size = 0;
    }
  }
  return true;
}

// Visits the mappings in the order the kernel lists them. On failure the tables may be partly
// filled, and the caller still has to free them.
bool BuildMappingTables(MappingBuilder* b) {
  const bool smaps = HaveVmFlags();
  const char* path = smaps ? "/proc/self/smaps" : "/proc/self/maps";
  long fd = KernelCall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (KernelFailed(fd)) {
    const int err = static_cast<int>(-fd);
    DebugLog(2, "%s:%d Failure to open %s: %s(%d)", kSourceName, __LINE__, path, ErrorText(err),
             err);
    DebugLog(2, "%s:%d Failed to build memory map table: %d", kSourceName, __LINE__, err);
    return false;
  }
  ProcReader reader(static_cast<int>(fd));
  char line[kMaxNameBytes + 128];
  char flags[kMaxLineBytes];
  bool ok = true;
  for (;;) {
    long n = ReadLine(&reader, line, sizeof(line));
    if (n == -1) break;
    if (n == -2) {
      DebugLog(2, "%s:%d Read failure: %s(%d)", kSourceName, __LINE__, ErrorText(reader.error()),
               reader.error());
      ok = false;
      break;
    }
    Header h;
    if (!ParseHeader(line, &h)) continue;
    if (smaps) {
      for (;;) {
        const long f = ReadLine(&reader, flags, sizeof(flags));
        // A header whose VmFlags line never comes is an incomplete record, so even a plain end of
        // file counts as failure here.
        if (f < 0) {
          DebugLog(2, "%s:%d Unexpected EOF: %s(%d)", kSourceName, __LINE__,
                   ErrorText(reader.error()), reader.error());
          ok = false;
          break;
        }
        if (StartsWith(flags, "VmFlags: ")) break;
      }
      if (!ok) break;
    } else {
      // Stands in for the missing line so that both formats share the call below; it contains no
      // "dd" word.
      strcpy(flags, "VmFlags: missing\n");
    }
    if (!MappingBuilderSmapsVisitor(h.start, h.end, h.permissions, h.offset, h.name,
                                    flags + strlen("VmFlags:"), b)) {
      ok = false;
      break;
    }
  }
  KernelCall(SYS_close, fd);
  if (!ok) {
    DebugLog(2, "%s:%d Failed to build memory map table: %d", kSourceName, __LINE__, -1);
  }
  return ok;
}

void FreeMappingTables(MappingBuilder* b) {
  Free(&b->mappings);
  Free(&b->files);
  Free(&b->strings);
}

// Reorders the table in place, one group after another, and returns how many entries were placed.
// An entry that fits several groups stays with the first.
size_t PrioritizeMappings(CoreMapping* m, size_t count, const PriorityInputs& in) {
  size_t front = 0;
  front = Promote(m, count, front, [&](const CoreMapping& e) {
    return Contains(e, in.caller_sp) || Contains(e, in.signal_sp);
  });
  const uintptr_t dynamic = DynamicAddress();
  if (dynamic != 0) {
    const r_debug* debug = nullptr;
    for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
      // The dynamic linker stores the address of its r_debug here at startup. While it is null
      // this whole group is skipped.
      if (d->d_tag == DT_DEBUG) debug = reinterpret_cast<const r_debug*>(d->d_un.d_ptr);
    }
    if (debug != nullptr) {
      uintptr_t wanted[2 + 2 * kMaxLinkMapEntries];
      int n = 0;
      wanted[n++] = dynamic;
      wanted[n++] = reinterpret_cast<uintptr_t>(debug);
      int links = 0;
      for (const link_map* l = debug->r_map; l != nullptr && links < kMaxLinkMapEntries;
           l = l->l_next, ++links) {
        wanted[n++] = reinterpret_cast<uintptr_t>(l);
        wanted[n++] = reinterpret_cast<uintptr_t>(l->l_name);
      }
      front = Promote(m, count, front, [&](const CoreMapping& e) {
        for (int i = 0; i < n; ++i) {
          if (Contains(e, wanted[i])) return true;
        }
        return false;
      });
    }
  }
  // Matched by its start address, not by containment as the stacks are.
  front = Promote(m, count, front,
                  [&](const CoreMapping& e) { return in.vdso != 0 && e.start == in.vdso; });
  front = Promote(m, count, front, [&](const CoreMapping& e) {
    for (int i = 0; i < in.thread_count; ++i) {
      if (Contains(e, in.thread_regs[i].rsp)) return true;
    }
    return false;
  });
  // The symbol is weak, so its address is null without the allocator. With it, the entries left
  // unplaced are the possibly cold ones.
  if (PCMalloc_Internal_PossiblyCold != nullptr) {
    front = Promote(m, count, front, [](const CoreMapping& e) {
      return !PCMalloc_Internal_PossiblyCold(reinterpret_cast<const void*>(e.start));
    });
  }
  return front;
}

// Lowers sizes until the entries from `first_trimmable` on add up to at most `max_length`; earlier
// entries are neither counted nor cut. Returns whether anything had to be cut.
bool TrimMappings(CoreMapping* m, size_t count, size_t first_trimmable, size_t max_length) {
  size_t total = 0;
  for (size_t i = first_trimmable; i < count; ++i) total += m[i].size;
  if (total <= max_length) return false;
  size_t excess = total - max_length;
  // Shared mappings go first, private ones only once every shared size is 0. The excess never
  // exceeds the total, so the two loops together bring it to 0.
  while (excess > 0 && CutLargest(m, first_trimmable, count, 1, &excess)) {
  }
  while (excess > 0 && CutLargest(m, first_trimmable, count, 0, &excess)) {
  }
  return true;
}

}  // namespace elfcore_internal
}  // namespace base
