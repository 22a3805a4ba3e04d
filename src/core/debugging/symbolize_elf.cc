// The ELF symbolizer.
//
// A `Symbolizer` instance holds everything one look-up needs: the address map (one record per
// executable file mapping, sorted by address, with the file's descriptor, headers, read-only
// mapping and symbol indexes once opened), fixed buffers, and a 128 x 4 cache of names. Instances live in the signal-safe arena;
// at most one idle instance is kept in `g_cached_symbolizer`, taken by an atomic exchange, so two
// threads (or a thread and its signal handler) never share one.
//
// Nothing here waits for a lock, allocates outside the arena or keeps a buffer that grows: the
// code runs inside fatal-signal handlers.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/base/attributes.h"
#include "core/base/internal/errno_saver.h"
#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/debugging/internal/demangle.h"
#include "core/debugging/internal/elf_symbol_index.h"
#include "core/debugging/internal/maps_reader.h"
#include "core/debugging/internal/symbolize.h"
#include "core/debugging/internal/vdso_support.h"
#include "core/debugging/symbolize.h"

// Broken caller contracts end the process without a message.
#define SYMBOLIZE_SAFE_ASSERT(expr) ((expr) ? static_cast<void>(0) : std::abort())

namespace core {

namespace {

using base_internal::LowLevelAlloc;
using base_internal::SpinLock;

// The program's own file, resolved once at initialisation; opened when a hint names
// "/proc/self/exe" and that path cannot be opened. Heap copy, or null.
char* argv0_value = nullptr;

// The arena of all symbolizer memory, created on first use.
std::atomic<LowLevelAlloc::Arena*> g_sig_safe_arena{nullptr};

LowLevelAlloc::Arena* SigSafeArena() { return g_sig_safe_arena.load(std::memory_order_acquire); }

void InitSigSafeArena() {
  if (SigSafeArena() != nullptr) return;
  LowLevelAlloc::Arena* new_arena = LowLevelAlloc::NewArena(LowLevelAlloc::kSignalSafe);
  LowLevelAlloc::Arena* expected = nullptr;
  if (!g_sig_safe_arena.compare_exchange_strong(expected, new_arena, std::memory_order_release,
                                                std::memory_order_relaxed)) {
    // Another thread installed its arena first.
    LowLevelAlloc::DeleteArena(new_arena);
  }
}

// --- File-mapping hints ---

constexpr int kMaxFileMappingHints = 8;

struct FileMappingHint {
  const void* start;
  const void* end;
  uint64_t offset;
  const char* filename;  // arena copy
};

// Only ever try-locked: a registration or look-up that finds it busy gives up. The constant
// initialiser makes it a kernel-only lock usable before any constructor runs.
CORE_CONST_INIT SpinLock g_file_mapping_mu;
FileMappingHint g_file_mapping_hints[kMaxFileMappingHints];
int g_num_file_mapping_hints = 0;

// --- Reading files ---

// Every descriptor is close-on-exec: the cached instance keeps them open, and programs that
// this process runs must not inherit them.
int OpenReadOnly(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What the maps file appends to the name of a mapped file that was removed or renamed over.
constexpr char kDeletedSuffix[] = " (deleted)";

bool HasDeletedSuffix(const char* name) {
  const size_t len = std::strlen(name);
  const size_t suffix_len = sizeof(kDeletedSuffix) - 1;
  return len >= suffix_len && std::memcmp(name + len - suffix_len, kDeletedSuffix, suffix_len) == 0;
}

// Appends `value` in lower-case hexadecimal without leading zeros; returns the end.
char* AppendHex(uintptr_t value, char* out) {
  char digits[2 * sizeof(value)];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// The path through which the mapping [start, end) reaches its file whatever its name now leads
// to: "/proc/self/map_files/START-END".
constexpr char kMapFilesPrefix[] = "/proc/self/map_files/";
constexpr size_t kMapFilesPathBytes = sizeof(kMapFilesPrefix) + 2 * (2 * sizeof(uintptr_t)) + 1;

void MapFilesPath(const void* start, const void* end, char (&out)[kMapFilesPathBytes]) {
  std::memcpy(out, kMapFilesPrefix, sizeof(kMapFilesPrefix) - 1);
  char* p = AppendHex(reinterpret_cast<uintptr_t>(start), out + sizeof(kMapFilesPrefix) - 1);
  *p++ = '-';
  p = AppendHex(reinterpret_cast<uintptr_t>(end), p);
  *p = '\0';
}

// Reads from a file offset (one positioned read per chunk; the file's own offset is left alone)
// until `count` bytes or end of file, retrying interrupted reads. Returns the number of bytes
// read, or -1 on an error.
ssize_t ReadFromOffset(int fd, void* buf, size_t count, off_t offset) {
  SYMBOLIZE_SAFE_ASSERT(fd >= 0);
  SYMBOLIZE_SAFE_ASSERT(count <= static_cast<size_t>(SSIZE_MAX));
  char* const out = static_cast<char*>(buf);
  size_t num_bytes = 0;
  while (num_bytes < count) {
    const ssize_t len = pread(fd, out + num_bytes, count - num_bytes,
                              offset + static_cast<off_t>(num_bytes));
    if (len < 0) {
      if (errno == EINTR) continue;
      RAW_LOG(WARNING, "pread(%d, %jd) failed: errno=%d", fd, static_cast<intmax_t>(offset),
              errno);
      return -1;
    }
    if (len == 0) break;  // end of file
    num_bytes += static_cast<size_t>(len);
  }
  return static_cast<ssize_t>(num_bytes);
}

// True when exactly `count` bytes were read at `offset`.
bool ReadFromOffsetExact(int fd, void* buf, size_t count, off_t offset) {
  const ssize_t len = ReadFromOffset(fd, buf, count, offset);
  return len >= 0 && static_cast<size_t>(len) == count;
}

// The ELF type of the file, or -1 when it is no ELF file.
int FileGetElfType(int fd) {
  Elf64_Ehdr elf_header;
  if (!ReadFromOffsetExact(fd, &elf_header, sizeof(elf_header), 0)) return -1;
  if (std::memcmp(elf_header.e_ident, ELFMAG, SELFMAG) != 0) return -1;
  return elf_header.e_type;
}

// Finds the first section header of `type` among `sh_num` headers at `sh_offset`, reading them
// in chunks through `tmp_buf`.
bool GetSectionHeaderByType(int fd, Elf64_Half sh_num, off_t sh_offset, Elf64_Word type,
                            Elf64_Shdr* out, char* tmp_buf, size_t tmp_buf_size) {
  Elf64_Shdr* const buf = reinterpret_cast<Elf64_Shdr*>(tmp_buf);
  const size_t buf_entries = tmp_buf_size / sizeof(buf[0]);
  const size_t buf_bytes = buf_entries * sizeof(buf[0]);

  for (size_t i = 0; i < sh_num;) {
    const size_t num_bytes_left = (sh_num - i) * sizeof(buf[0]);
    const size_t num_bytes_to_read = std::min(buf_bytes, num_bytes_left);
    const off_t offset = sh_offset + static_cast<off_t>(i * sizeof(buf[0]));
    const ssize_t len = ReadFromOffset(fd, buf, num_bytes_to_read, offset);
    if (len < 0) {
      RAW_LOG(WARNING, "Reading %zu bytes from offset %ju returned %zd which is negative.",
              num_bytes_to_read, static_cast<uintmax_t>(offset), len);
      return false;
    }
    if (static_cast<size_t>(len) % sizeof(buf[0]) != 0) {
      RAW_LOG(WARNING,
              "Reading %zu bytes from offset %jd returned %zd which is not a multiple of %zu.",
              num_bytes_to_read, static_cast<intmax_t>(offset), len, sizeof(buf[0]));
      return false;
    }
    const size_t num_headers_in_buf = static_cast<size_t>(len) / sizeof(buf[0]);
    if (num_headers_in_buf == 0) return false;  // end of file
    for (size_t j = 0; j < num_headers_in_buf; ++j) {
      if (buf[j].sh_type == type) {
        *out = buf[j];
        return true;
      }
    }
    i += num_headers_in_buf;
  }
  return false;
}

enum FindSymbolResult { SYMBOL_NOT_FOUND = 1, SYMBOL_TRUNCATED, SYMBOL_FOUND };

// Looks in the symbol table `symtab` for the symbol that covers `pc` and reads its name from
// `strtab` into `out`. Among covering symbols the later one in the table wins, except that a
// zero-size symbol (which covers only its own address) never replaces one with a size.
FindSymbolResult FindSymbol(const void* const pc, const int fd, char* out, size_t out_size,
                            ptrdiff_t relocation, const Elf64_Shdr* strtab,
                            const Elf64_Shdr* symtab, char* tmp_buf, size_t tmp_buf_size) {
  // Entries are read as an array, so they must have exactly the size we read; this also keeps a
  // corrupt table with a zero entry size from dividing by zero.
  if (symtab->sh_entsize != sizeof(Elf64_Sym)) return SYMBOL_NOT_FOUND;
  const size_t num_symbols = symtab->sh_size / symtab->sh_entsize;

  Elf64_Sym* const buf = reinterpret_cast<Elf64_Sym*>(tmp_buf);
  const size_t buf_entries = tmp_buf_size / sizeof(buf[0]);
  const uintptr_t pc_value = reinterpret_cast<uintptr_t>(pc);

  Elf64_Sym best_match = {};
  bool found_match = false;
  for (size_t i = 0; i < num_symbols;) {
    const off_t offset =
        static_cast<off_t>(symtab->sh_offset) + static_cast<off_t>(i * symtab->sh_entsize);
    const size_t entries_in_chunk = std::min(num_symbols - i, buf_entries);
    const size_t bytes_in_chunk = entries_in_chunk * sizeof(buf[0]);
    const ssize_t len = ReadFromOffset(fd, buf, bytes_in_chunk, offset);
    if (len <= 0 || static_cast<size_t>(len) % sizeof(buf[0]) != 0) break;
    const size_t num_symbols_in_buf = static_cast<size_t>(len) / sizeof(buf[0]);
    for (size_t j = 0; j < num_symbols_in_buf; ++j) {
      const Elf64_Sym& symbol = buf[j];
      if (symbol.st_value == 0 || symbol.st_shndx == SHN_UNDEF ||
          ELF64_ST_TYPE(symbol.st_info) == STT_TLS) {
        continue;
      }
      const uintptr_t start_address =
          static_cast<uintptr_t>(symbol.st_value) + static_cast<uintptr_t>(relocation);
      const uintptr_t end_address = start_address + symbol.st_size;
      const bool covers = (start_address <= pc_value && pc_value < end_address) ||
                          (start_address == pc_value && pc_value == end_address);
      if (!covers) continue;
      if (!found_match || symbol.st_size != 0 || best_match.st_size == 0) best_match = symbol;
      found_match = true;
    }
    i += num_symbols_in_buf;
  }
  if (!found_match) return SYMBOL_NOT_FOUND;

  const off_t name_offset =
      static_cast<off_t>(strtab->sh_offset) + static_cast<off_t>(best_match.st_name);
  const ssize_t n_read = ReadFromOffset(fd, out, out_size, name_offset);
  if (n_read <= 0) {
    RAW_LOG(WARNING, "Unable to read from fd %d at offset %lld: n_read = %zd", fd,
            static_cast<long long>(name_offset), n_read);
    return SYMBOL_NOT_FOUND;
  }
  if (std::memchr(out, '\0', static_cast<size_t>(n_read)) == nullptr) {
    out[n_read - 1] = '\0';
    return SYMBOL_TRUNCATED;
  }
  return SYMBOL_FOUND;
}

// Closes a descriptor when leaving scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

namespace debugging_internal {

bool RegisterFileMappingHint(const void* start, const void* end, uint64_t offset,
                             const char* filename) {
  SYMBOLIZE_SAFE_ASSERT(start <= end);
  SYMBOLIZE_SAFE_ASSERT(filename != nullptr);
  InitSigSafeArena();
  if (!g_file_mapping_mu.TryLock()) return false;

  bool ret = true;
  if (g_num_file_mapping_hints >= kMaxFileMappingHints) {
    ret = false;
  } else {
    const size_t len = std::strlen(filename);
    char* dst = static_cast<char*>(LowLevelAlloc::AllocWithArena(len + 1, SigSafeArena()));
    RAW_CHECK(dst != nullptr, "out of memory");
    std::memcpy(dst, filename, len + 1);

    FileMappingHint& hint = g_file_mapping_hints[g_num_file_mapping_hints++];
    hint.start = start;
    hint.end = end;
    hint.offset = offset;
    hint.filename = dst;
  }
  g_file_mapping_mu.Unlock();
  return ret;
}

bool GetFileMappingHint(const void** start, const void** end, uint64_t* offset,
                        const char** filename) {
  if (!g_file_mapping_mu.TryLock()) return false;
  bool found = false;
  for (int i = 0; i < g_num_file_mapping_hints; ++i) {
    const FileMappingHint& hint = g_file_mapping_hints[i];
    if (hint.start <= *start && *end <= hint.end) {
      // The hint's own start is the image's base, also when the mapping asked about begins
      // later; relocations are computed from it.
      *start = hint.start;
      *end = hint.end;
      *offset = hint.offset;
      *filename = hint.filename;
      found = true;
      break;
    }
  }
  g_file_mapping_mu.Unlock();
  return found;
}

bool ForEachSection(int fd,
                    const std::function<bool(core::string_view name, const Elf64_Shdr&)>& callback) {
  constexpr size_t kMaxSectionNameLength = 64;
  // The headers are read a batch at a time, and the name table at once when it is this short (as
  // it is in programs and libraries): two reads then serve most files.
  constexpr size_t kHeaderBatch = 16;
  constexpr size_t kNameTableBytes = 1024;
  Elf64_Ehdr elf_header;
  if (!ReadFromOffsetExact(fd, &elf_header, sizeof(elf_header), 0)) return false;
  if (elf_header.e_shentsize != sizeof(Elf64_Shdr)) return false;

  Elf64_Shdr shstrtab;
  const off_t shstrtab_offset =
      static_cast<off_t>(elf_header.e_shoff) +
      static_cast<off_t>(elf_header.e_shentsize) * static_cast<off_t>(elf_header.e_shstrndx);
  if (!ReadFromOffsetExact(fd, &shstrtab, sizeof(shstrtab), shstrtab_offset)) return false;
  char names[kNameTableBytes];
  const bool names_held =
      shstrtab.sh_size <= sizeof(names) &&
      ReadFromOffsetExact(fd, names, shstrtab.sh_size, static_cast<off_t>(shstrtab.sh_offset));

  Elf64_Shdr batch[kHeaderBatch];
  for (int first = 0; first < elf_header.e_shnum; first += static_cast<int>(kHeaderBatch)) {
    const size_t count =
        std::min<size_t>(kHeaderBatch, static_cast<size_t>(elf_header.e_shnum - first));
    const off_t batch_offset = static_cast<off_t>(elf_header.e_shoff) +
                               static_cast<off_t>(elf_header.e_shentsize) * first;
    if (!ReadFromOffsetExact(fd, batch, count * sizeof(batch[0]), batch_offset)) return false;
    for (size_t i = 0; i < count; ++i) {
      const Elf64_Shdr& section = batch[i];
      char read_name[kMaxSectionNameLength];
      const char* name = read_name;
      size_t available = 0;
      if (names_held) {
        if (section.sh_name < shstrtab.sh_size) {
          name = names + section.sh_name;
          available = std::min<size_t>(kMaxSectionNameLength, shstrtab.sh_size - section.sh_name);
        }
      } else {
        const off_t name_offset =
            static_cast<off_t>(shstrtab.sh_offset) + static_cast<off_t>(section.sh_name);
        const ssize_t n_read = ReadFromOffset(fd, read_name, sizeof(read_name), name_offset);
        if (n_read < 0) return false;
        available = static_cast<size_t>(n_read);
      }
      const size_t name_length = strnlen(name, available);
      if (!callback(core::string_view(name, name_length), section)) return true;
    }
  }
  return true;
}

bool ReadAddrMap(AddrMapCallback callback, void* arg, char* tmp_buf, size_t tmp_buf_size) {
  MapsReader reader(tmp_buf, tmp_buf_size);
  if (!reader.ok()) {
    RAW_LOG(WARNING, "/proc/self/maps: errno=%d", errno);
    return false;
  }
  const char* line;
  size_t length;
  bool cut;
  while (reader.NextLine(&line, &length, &cut)) {
    MapsEntry entry;
    if (!ParseMapsLine(line, length, &entry)) {
      RAW_LOG(WARNING, "Corrupt /proc/self/maps line: %s", line);
      return false;
    }
    if (!entry.readable || !entry.executable) continue;

    // A hint gives the true file of a mapping, also of one without a name or with a cut one.
    const void* start_address = reinterpret_cast<const void*>(entry.start);
    const void* end_address = reinterpret_cast<const void*>(entry.end);
    uint64_t offset = entry.offset;
    const char* filename = entry.name;
    const bool hinted = GetFileMappingHint(&start_address, &end_address, &offset, &filename);
    if (!hinted) {
      if (entry.name_length == 0 || entry.name[0] == '[') continue;  // "[vdso]", anonymous
      if (cut) {
        RAW_LOG(WARNING, "/proc/self/maps: file name too long, mapping skipped: %s", line);
        continue;
      }
    }
    if (!callback(filename, start_address, end_address, offset, arg)) break;
  }
  if (reader.failed()) {
    RAW_LOG(WARNING, "/proc/self/maps: read failed: errno=%d", errno);
    return false;
  }
  return true;
}

}  // namespace debugging_internal

namespace {

using debugging_internal::Demangle;
using debugging_internal::kMapsLineBufferBytes;

constexpr size_t kMaxExecutableLoadSegments = 4;

// Reads of the mappings begun by any instance; each read's stamp is the count with it.
std::atomic<uint64_t> g_map_reads{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "read in signal handlers");

// The stamp that the next read had when the calling thread's outermost ScopedSingleMapReread
// began; 0 outside any.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t map_reread_scope_start = 0;
// Consulted in this order.
constexpr Elf64_Word kSymbolTableType[] = {SHT_SYMTAB, SHT_DYNSYM};
constexpr size_t kSymbolTableTypes = sizeof(kSymbolTableType) / sizeof(kSymbolTableType[0]);

// One executable file mapping. Owns its name (arena copy) and, once opened, its descriptor.
struct ObjFile {
  char* filename;
  const void* start_addr;
  const void* end_addr;
  uint64_t offset;
  int fd;        // -1 until opened
  int elf_type;  // -1 until read
  Elf64_Ehdr elf_header;
  // The readable and executable PT_LOAD headers, in file order; unused entries stay zero
  // (PT_NULL).
  Elf64_Phdr phdr[kMaxExecutableLoadSegments];
  // The whole file, mapped once opened (empty when it could not be mapped: then the file is read
  // instead), and the indexes of .symtab and .dynsym, built at their first look-up.
  debugging_internal::ElfImage image;
  debugging_internal::ElfSymbolIndex* index[kSymbolTableTypes];
  bool index_built[kSymbolTableTypes];
};

// A growable array of ObjFile records in the arena. Records are plain data: Clear does not
// release what they own.
class AddrMap {
 public:
  AddrMap() = default;
  AddrMap(const AddrMap&) = delete;
  AddrMap& operator=(const AddrMap&) = delete;
  ~AddrMap() { LowLevelAlloc::Free(obj_); }

  size_t Size() const { return size_; }
  ObjFile* At(size_t i) { return &obj_[i]; }
  // A new zeroed record at the end.
  ObjFile* Add();
  void Clear() { size_ = 0; }
  void Swap(AddrMap& other) {
    std::swap(size_, other.size_);
    std::swap(allocated_, other.allocated_);
    std::swap(obj_, other.obj_);
  }

 private:
  size_t size_ = 0;
  size_t allocated_ = 0;
  ObjFile* obj_ = nullptr;
};

ObjFile* AddrMap::Add() {
  if (size_ == allocated_) {
    const size_t new_allocated = allocated_ * 2 + 50;
    ObjFile* new_obj = static_cast<ObjFile*>(
        LowLevelAlloc::AllocWithArena(new_allocated * sizeof(ObjFile), SigSafeArena()));
    RAW_CHECK(new_obj != nullptr, "out of memory");
    if (obj_ != nullptr) {
      std::memcpy(new_obj, obj_, allocated_ * sizeof(ObjFile));
      LowLevelAlloc::Free(obj_);
    }
    obj_ = new_obj;
    allocated_ = new_allocated;
  }
  ObjFile* obj = &obj_[size_++];
  std::memset(obj, 0, sizeof(*obj));
  return obj;
}

constexpr int kCacheAssociativity = 4;

// Names live in arena blocks of a multiple of this size; a block is reused for the name that
// replaces its own when it fits, so that a cache in steady state allocates nothing.
constexpr size_t kNameBlockBytes = 64;

struct SymbolCacheLine {
  const void* pc[kCacheAssociativity];
  char* name[kCacheAssociativity];  // arena blocks, owned
  uint32_t capacity[kCacheAssociativity];  // bytes of each block
  // Look-ups since the way was last used; the oldest way is replaced first.
  uint32_t age[kCacheAssociativity];
};

class Symbolizer {
 public:
  Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;
  ~Symbolizer();

  // The name of the symbol containing `pc`, or null. Valid until the next call on this instance.
  // Without `reread_on_miss`, a pc in no file of the address map as last read stays unnamed
  // instead of having the map read again.
  const char* GetSymbol(const void* pc, bool reread_on_miss = true);

 private:
  static constexpr size_t kSymbolBufSize = 3072;
  static constexpr size_t kTmpBufSize = 1024;
  static constexpr size_t kSymbolCacheLines = 128;

  char* CopyString(const char* s);
  ObjFile* FindObjFile(const void* pc, bool reread_on_miss);
  static bool RegisterObjFile(const char* filename, const void* start_addr,
                              const void* end_addr, uint64_t offset, void* arg);
  bool MaybeInitializeObjFile(ObjFile* obj);
  int OpenObjFile(const ObjFile& obj);
  ptrdiff_t Relocation(const ObjFile& obj, const void* pc) const;
  FindSymbolResult GetSymbolFromObjectFile(ObjFile& obj, const void* pc, ptrdiff_t relocation);
  void DemangleInplace();
  SymbolCacheLine* GetCacheLine(const void* pc);
  const char* FindSymbolInCache(const void* pc);
  const char* InsertSymbolInCache(const void* pc, const char* name);
  // Moves the address map aside, to be read again.
  void RetireAddrMap();
  // Hands the opened files of retired records that the new map still has over to their new
  // records, and releases the rest.
  void AdoptOpenedFiles();
  static void ReleaseRecords(AddrMap& map);

  AddrMap addr_map_;
  AddrMap retired_;  // the previous address map while a new one is read
  bool ok_ = true;  // false once the maps file failed; then only the vDSO is consulted
  bool addr_map_read_ = false;
  uint64_t addr_map_stamp_ = 0;  // of the read that gave addr_map_; see g_map_reads
  char symbol_buf_[kSymbolBufSize];
  // Holds in turn section headers, symbols and demangled names.
  alignas(16) char tmp_buf_[kTmpBufSize];
  char maps_buf_[kMapsLineBufferBytes];
  static_assert(alignof(Elf64_Shdr) <= 16 && alignof(Elf64_Sym) <= 16,
                "the scratch buffer holds section headers and symbols");
  SymbolCacheLine symbol_cache_[kSymbolCacheLines];
};

Symbolizer::Symbolizer() {
  symbol_buf_[0] = '\0';
  std::memset(symbol_cache_, 0, sizeof(symbol_cache_));
}

Symbolizer::~Symbolizer() {
  for (SymbolCacheLine& line : symbol_cache_) {
    for (char* name : line.name) LowLevelAlloc::Free(name);
  }
  ReleaseRecords(addr_map_);
  ReleaseRecords(retired_);
}

char* Symbolizer::CopyString(const char* s) {
  const size_t len = std::strlen(s);
  char* dst = static_cast<char*>(LowLevelAlloc::AllocWithArena(len + 1, SigSafeArena()));
  RAW_CHECK(dst != nullptr, "out of memory");
  std::memcpy(dst, s, len + 1);
  return dst;
}

void Symbolizer::ReleaseRecords(AddrMap& map) {
  for (size_t i = 0; i != map.Size(); ++i) {
    ObjFile* obj = map.At(i);
    LowLevelAlloc::Free(obj->filename);
    for (debugging_internal::ElfSymbolIndex* index : obj->index) {
      debugging_internal::ElfSymbolIndex::Destroy(index);
    }
    debugging_internal::UnmapElfImage(&obj->image);
    if (obj->fd >= 0) close(obj->fd);
  }
  map.Clear();
}

void Symbolizer::RetireAddrMap() {
  ReleaseRecords(retired_);
  retired_.Swap(addr_map_);
  addr_map_read_ = false;
}

// Whether the descriptor still reaches the file that the path names now.
bool SameFile(int fd, const char* path) {
  struct stat by_fd;
  struct stat by_path;
  return fstat(fd, &by_fd) == 0 && stat(path, &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

void Symbolizer::AdoptOpenedFiles() {
  for (size_t i = 0; i != addr_map_.Size(); ++i) {
    ObjFile* const obj = addr_map_.At(i);
    for (size_t j = 0; j != retired_.Size(); ++j) {
      ObjFile* const old = retired_.At(j);
      if (old->fd < 0 || old->start_addr != obj->start_addr || old->end_addr != obj->end_addr ||
          old->offset != obj->offset || std::strcmp(old->filename, obj->filename) != 0 ||
          !SameFile(old->fd, old->filename)) {
        continue;
      }
      char* const filename = obj->filename;
      *obj = *old;
      obj->filename = filename;
      // The retired record keeps only its name.
      old->fd = -1;
      old->image = debugging_internal::ElfImage{};
      for (debugging_internal::ElfSymbolIndex*& index : old->index) index = nullptr;
      break;
    }
  }
  ReleaseRecords(retired_);
}

bool Symbolizer::RegisterObjFile(const char* filename, const void* start_addr,
                                 const void* end_addr, uint64_t offset, void* arg) {
  Symbolizer* const impl = static_cast<Symbolizer*>(arg);
  const size_t addr_map_size = impl->addr_map_.Size();
  if (addr_map_size != 0) {
    ObjFile* const old = impl->addr_map_.At(addr_map_size - 1);
    if (old->end_addr > end_addr) {
      RAW_LOG(ERROR, "Unsorted addr map entry: 0x%lx: %s <-> 0x%lx: %s",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(end_addr)), filename,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(old->end_addr)),
              old->filename);
      return true;
    }
    if (old->end_addr == end_addr) {
      // The same entry twice.
      if (old->start_addr != start_addr || std::strcmp(old->filename, filename) != 0) {
        RAW_LOG(ERROR, "Duplicate addr 0x%lx: %s <-> 0x%lx: %s",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(end_addr)), filename,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(old->end_addr)),
                old->filename);
      }
      return true;
    }
    if (old->end_addr == start_addr &&
        reinterpret_cast<uintptr_t>(old->start_addr) - old->offset ==
            reinterpret_cast<uintptr_t>(start_addr) - offset &&
        std::strcmp(old->filename, filename) == 0) {
      // Two neighbouring mappings of one contiguous stretch of the file (for example split by
      // mlock): one record.
      old->end_addr = end_addr;
      return true;
    }
  }
  ObjFile* const obj = impl->addr_map_.Add();
  obj->filename = impl->CopyString(filename);
  obj->start_addr = start_addr;
  obj->end_addr = end_addr;
  obj->offset = offset;
  obj->fd = -1;
  obj->elf_type = -1;
  return true;
}

// Two passes: a miss re-reads the map once, which finds libraries loaded since it was read.
// Within a single-reread scope, only a map read before the scope began is read again. Files that
// the new map still has stay open, mapped and indexed.
ObjFile* Symbolizer::FindObjFile(const void* pc, bool reread_on_miss) {
  const uint64_t scope_start = map_reread_scope_start;
  for (int pass = 0; pass < 2; ++pass) {
    if (!ok_) return nullptr;
    if (!addr_map_read_) {
      addr_map_read_ = true;
      addr_map_stamp_ = g_map_reads.fetch_add(1, std::memory_order_acq_rel) + 1;
      const bool read =
          debugging_internal::ReadAddrMap(RegisterObjFile, this, maps_buf_, sizeof(maps_buf_));
      AdoptOpenedFiles();
      if (!read) {
        ok_ = false;
        return nullptr;
      }
    }

    // The first record whose end lies above pc.
    size_t lo = 0;
    size_t hi = addr_map_.Size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (pc < addr_map_.At(mid)->end_addr) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo != addr_map_.Size()) {
      ObjFile* const obj = addr_map_.At(lo);
      if (obj->start_addr <= pc) return obj;
    }
    if (pass != 0 || !reread_on_miss || (scope_start != 0 && addr_map_stamp_ >= scope_start)) {
      break;
    }
    RetireAddrMap();
  }
  return nullptr;
}

// Opens the record's file: a removed one through its mapping first, then by name; for a file
// that cannot be opened so, falls back to the program's own file when the record is known to be
// it. Returns the descriptor or -1.
int Symbolizer::OpenObjFile(const ObjFile& obj) {
  // A library removed or renamed over after it was loaded (a JNI library that its Java code
  // extracts to a temporary file, loads and deletes): the maps file names it "PATH (deleted)".
  // The mapping still reaches the loaded file, where the process may open its mappings (root).
  if (HasDeletedSuffix(obj.filename)) {
    char mapping[kMapFilesPathBytes];
    MapFilesPath(obj.start_addr, obj.end_addr, mapping);
    const int mapped_fd = OpenReadOnly(mapping);
    if (mapped_fd >= 0) return mapped_fd;
  }
  const int fd = OpenReadOnly(obj.filename);
  if (fd >= 0) return fd;

  if (std::strcmp(obj.filename, "/proc/self/exe") == 0) {
    // The link may be unreadable (after setuid, for example); the path resolved at start-up
    // may still be.
    return argv0_value != nullptr ? OpenReadOnly(argv0_value) : -1;
  }

  // An executable removed or renamed over while it runs: the maps file names it "PATH
  // (deleted)", and "/proc/self/exe" still reaches the file. Use it only if it holds the mapped
  // memory's first page at the mapping's offset (the code's mapping starts past the ELF header,
  // within the file).
  constexpr size_t kPagesToCompareBytes = 4096;
  const char* const mapped = static_cast<const char*>(obj.start_addr);
  if (reinterpret_cast<uintptr_t>(obj.end_addr) - reinterpret_cast<uintptr_t>(obj.start_addr) <
      kPagesToCompareBytes) {
    return -1;
  }
  const int exe_fd = OpenReadOnly("/proc/self/exe");
  if (exe_fd < 0) return -1;
  for (size_t done = 0; done < kPagesToCompareBytes; done += kTmpBufSize) {
    if (!ReadFromOffsetExact(exe_fd, tmp_buf_, kTmpBufSize,
                             static_cast<off_t>(obj.offset + done)) ||
        std::memcmp(tmp_buf_, mapped + done, kTmpBufSize) != 0) {
      close(exe_fd);
      return -1;
    }
  }
  return exe_fd;
}

// Opens the file of a record and reads its headers, once. A record whose file cannot be opened
// is tried again at the next look-up; one that was opened keeps its descriptor and whatever its
// headers hold, also when a later step failed.
bool Symbolizer::MaybeInitializeObjFile(ObjFile* obj) {
  if (obj->fd >= 0) return true;

  obj->fd = OpenObjFile(*obj);
  if (obj->fd < 0) {
    RAW_LOG(WARNING, "%s: open failed: errno=%d", obj->filename, errno);
    return false;
  }
  obj->elf_type = FileGetElfType(obj->fd);
  if (obj->elf_type < 0) {
    RAW_LOG(WARNING, "%s: wrong elf type: %d", obj->filename, obj->elf_type);
    return false;
  }
  if (!ReadFromOffsetExact(obj->fd, &obj->elf_header, sizeof(obj->elf_header), 0)) {
    RAW_LOG(WARNING, "%s: failed to read elf header", obj->filename);
    return false;
  }

  const int phnum = obj->elf_header.e_phnum;
  const int phentsize = obj->elf_header.e_phentsize;
  off_t phoff = static_cast<off_t>(obj->elf_header.e_phoff);
  size_t num_executable_load_segments = 0;
  for (int j = 0; j < phnum; ++j) {
    Elf64_Phdr phdr;
    if (!ReadFromOffsetExact(obj->fd, &phdr, sizeof(phdr), phoff)) {
      RAW_LOG(WARNING, "%s: failed to read program header %d", obj->filename, j);
      return false;
    }
    phoff += phentsize;
    constexpr Elf64_Word kReadExecute = PF_R | PF_X;
    if (phdr.p_type != PT_LOAD || (phdr.p_flags & kReadExecute) != kReadExecute) continue;
    if (num_executable_load_segments == kMaxExecutableLoadSegments) {
      RAW_LOG(WARNING, "%s: too many executable LOAD segments: %zu >= %zu", obj->filename,
              num_executable_load_segments, kMaxExecutableLoadSegments);
      break;
    }
    obj->phdr[num_executable_load_segments++] = phdr;
  }
  if (num_executable_load_segments == 0) {
    RAW_LOG(WARNING, "%s: no executable LOAD segments", obj->filename);
    return false;
  }
  debugging_internal::MapElfImage(obj->fd, &obj->image);
  return true;
}

// What to add to a symbol's value to get its address in memory.
ptrdiff_t Symbolizer::Relocation(const ObjFile& obj, const void* pc) const {
  const uintptr_t start_addr = reinterpret_cast<uintptr_t>(obj.start_addr);
  if (obj.elf_type != ET_DYN || start_addr < obj.offset) return 0;

  // A mapping at file offset X starts at [load bias] + X, give or take the difference between
  // the segment's address and offset.
  ptrdiff_t relocation = static_cast<ptrdiff_t>(start_addr - obj.offset);
  // The segment that holds pc's byte of the file. A segment need not start on a page (lld lays
  // them out back to back in the file), while its mapping does: the mapping's first page may hold
  // bytes before the segment's first.
  constexpr uint64_t kPageMask = ~uint64_t{4095};
  const uint64_t file_offset = reinterpret_cast<uintptr_t>(pc) - start_addr + obj.offset;
  for (const Elf64_Phdr& phdr : obj.phdr) {
    if (phdr.p_type != PT_LOAD) {
      // Only executable PT_LOAD headers were kept; the rest are unused entries.
      RAW_CHECK(phdr.p_type == PT_NULL, "unexpected p_type");
      break;
    }
    if (file_offset >= (phdr.p_offset & kPageMask) && file_offset < phdr.p_offset + phdr.p_memsz) {
      return relocation - static_cast<ptrdiff_t>(phdr.p_vaddr - phdr.p_offset);
    }
  }
  RAW_LOG(WARNING, "%s: unable to find LOAD segment for pc: %p, start_addr: %zx", obj.filename,
          pc, static_cast<size_t>(start_addr));
  return relocation;
}

// Consults .symtab, then .dynsym: through their indexes when the file is mapped, else by
// reading the file.
FindSymbolResult Symbolizer::GetSymbolFromObjectFile(ObjFile& obj, const void* pc,
                                                     ptrdiff_t relocation) {
  if (obj.image.data != nullptr) {
    const uint64_t address =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pc)) - static_cast<uint64_t>(relocation);
    for (size_t t = 0; t < kSymbolTableTypes; ++t) {
      if (!obj.index_built[t]) {
        obj.index[t] = debugging_internal::ElfSymbolIndex::Build(
            obj.image, obj.elf_header, kSymbolTableType[t], SigSafeArena());
        obj.index_built[t] = true;
      }
      uint64_t name_offset;
      if (obj.index[t] == nullptr || !obj.index[t]->Lookup(address, &name_offset)) continue;
      const size_t n = obj.image.Read(name_offset, symbol_buf_, kSymbolBufSize);
      if (n == 0) continue;
      if (std::memchr(symbol_buf_, '\0', n) == nullptr) {
        symbol_buf_[n - 1] = '\0';
        return SYMBOL_TRUNCATED;
      }
      return SYMBOL_FOUND;
    }
    return SYMBOL_NOT_FOUND;
  }

  for (const Elf64_Word symbol_table_type : kSymbolTableType) {
    Elf64_Shdr symtab;
    if (!GetSectionHeaderByType(obj.fd, obj.elf_header.e_shnum,
                                static_cast<off_t>(obj.elf_header.e_shoff), symbol_table_type,
                                &symtab, tmp_buf_, kTmpBufSize)) {
      continue;
    }
    Elf64_Shdr strtab;
    const off_t strtab_offset = static_cast<off_t>(obj.elf_header.e_shoff) +
                                static_cast<off_t>(symtab.sh_link) * sizeof(Elf64_Shdr);
    if (!ReadFromOffsetExact(obj.fd, &strtab, sizeof(strtab), strtab_offset)) continue;
    const FindSymbolResult rc = FindSymbol(pc, obj.fd, symbol_buf_, kSymbolBufSize, relocation,
                                           &strtab, &symtab, tmp_buf_, kTmpBufSize);
    if (rc != SYMBOL_NOT_FOUND) return rc;
  }
  return SYMBOL_NOT_FOUND;
}

// Replaces the name in the symbol buffer by its demangled form, when it has one that fits.
void Symbolizer::DemangleInplace() {
  if (!Demangle(symbol_buf_, tmp_buf_, kTmpBufSize)) return;
  const size_t len = std::strlen(tmp_buf_);
  if (len + 1 <= kSymbolBufSize) std::memcpy(symbol_buf_, tmp_buf_, len + 1);
}

SymbolCacheLine* Symbolizer::GetCacheLine(const void* pc) {
  uintptr_t p = reinterpret_cast<uintptr_t>(pc) >> 3;  // code addresses rarely differ below
  p ^= (p >> 6) ^ (p >> 12) ^ (p >> 18);
  return &symbol_cache_[p % kSymbolCacheLines];
}

void AgeSymbols(SymbolCacheLine* line) {
  for (uint32_t& age : line->age) ++age;
}

const char* Symbolizer::FindSymbolInCache(const void* pc) {
  if (pc == nullptr) return nullptr;
  SymbolCacheLine* const line = GetCacheLine(pc);
  for (int i = 0; i < kCacheAssociativity; ++i) {
    if (line->pc[i] == pc) {
      AgeSymbols(line);
      line->age[i] = 0;
      return line->name[i];
    }
  }
  return nullptr;
}

const char* Symbolizer::InsertSymbolInCache(const void* pc, const char* name) {
  SymbolCacheLine* const line = GetCacheLine(pc);
  // An empty way, else the oldest one; among equals the later one.
  int way = -1;
  for (int i = 0; i < kCacheAssociativity && way < 0; ++i) {
    if (line->pc[i] == nullptr) way = i;
  }
  if (way < 0) {
    way = 0;
    for (int i = 1; i < kCacheAssociativity; ++i) {
      if (line->age[i] >= line->age[way]) way = i;
    }
  }
  AgeSymbols(line);
  const size_t size = std::strlen(name) + 1;
  if (line->name[way] == nullptr || line->capacity[way] < size) {
    LowLevelAlloc::Free(line->name[way]);
    const size_t capacity = (size + kNameBlockBytes - 1) / kNameBlockBytes * kNameBlockBytes;
    line->name[way] = static_cast<char*>(LowLevelAlloc::AllocWithArena(capacity, SigSafeArena()));
    RAW_CHECK(line->name[way] != nullptr, "out of memory");
    line->capacity[way] = static_cast<uint32_t>(capacity);
  }
  std::memcpy(line->name[way], name, size);
  line->pc[way] = pc;
  line->age[way] = 0;
  return line->name[way];
}

const char* Symbolizer::GetSymbol(const void* pc, bool reread_on_miss) {
  const char* const cached = FindSymbolInCache(pc);
  if (cached != nullptr) return cached;

  symbol_buf_[0] = '\0';
  ObjFile* const obj = FindObjFile(pc, reread_on_miss);
  if (obj != nullptr) {
    if (MaybeInitializeObjFile(obj)) {
      const ptrdiff_t relocation = Relocation(*obj, pc);
      // A truncated name stays as it is: a cut mangled name does not demangle.
      if (GetSymbolFromObjectFile(*obj, pc, relocation) == SYMBOL_FOUND) DemangleInplace();
    }
  } else {
    // In no file mapping: perhaps the vDSO.
    debugging_internal::VDSOSupport vdso;
    debugging_internal::VDSOSupport::SymbolInfo symbol_info;
    if (vdso.IsPresent() && vdso.LookupSymbolByAddress(pc, &symbol_info)) {
      const size_t len = std::strlen(symbol_info.name);
      RAW_CHECK(len + 1 < sizeof(symbol_buf_), "VDSO symbol unexpectedly long");
      std::memcpy(symbol_buf_, symbol_info.name, len + 1);
    }
  }

  if (symbol_buf_[0] == '\0') return nullptr;
  symbol_buf_[kSymbolBufSize - 1] = '\0';
  // A null pc has no cache entry (an empty way is marked by a null pc).
  if (pc == nullptr) return symbol_buf_;
  return InsertSymbolInCache(pc, symbol_buf_);
}

// At most one idle instance, handed from call to call.
std::atomic<Symbolizer*> g_cached_symbolizer{nullptr};

size_t SymbolizerSize() {
  const size_t pagesize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (sizeof(Symbolizer) + pagesize - 1) & ~(pagesize - 1);
}

Symbolizer* AllocateSymbolizer() {
  InitSigSafeArena();
  Symbolizer* const cached = g_cached_symbolizer.exchange(nullptr, std::memory_order_acquire);
  if (cached != nullptr) return cached;
  void* const mem = LowLevelAlloc::AllocWithArena(SymbolizerSize(), SigSafeArena());
  RAW_CHECK(mem != nullptr, "out of memory");
  return new (mem) Symbolizer();
}

void FreeSymbolizer(Symbolizer* symbolizer) {
  Symbolizer* expected = nullptr;
  if (!g_cached_symbolizer.compare_exchange_strong(expected, symbolizer,
                                                   std::memory_order_release,
                                                   std::memory_order_relaxed)) {
    // Another instance is cached already.
    symbolizer->~Symbolizer();
    LowLevelAlloc::Free(symbolizer);
  }
}

}  // namespace

void InitializeSymbolizer(const char* argv0) {
  debugging_internal::VDSOSupport::Init();
  std::free(argv0_value);
  argv0_value = nullptr;

  // The program's own file, resolved now rather than inside a signal handler, where a relative
  // argv[0] would be resolved against whatever the working directory has become.
  char path[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (len > 0) {
    path[len] = '\0';
    argv0_value = strdup(path);
  } else if (argv0 != nullptr && argv0[0] != '\0') {
    argv0_value = realpath(argv0, nullptr);
  }
}

namespace debugging_internal {
namespace {

bool SymbolizeWith(const void* pc, char* out, int out_size, bool reread_on_miss) {
  SYMBOLIZE_SAFE_ASSERT(out_size >= 0);
  // Signal handlers must not change errno.
  const base_internal::ErrnoSaver errno_saver;
  Symbolizer* const symbolizer = AllocateSymbolizer();
  const char* const name = symbolizer->GetSymbol(pc, reread_on_miss);
  bool ok = false;
  if (name != nullptr && out_size > 0) {
    const size_t size = static_cast<size_t>(out_size);
    std::strncpy(out, name, size);
    ok = true;
    if (out[size - 1] != '\0') {
      // Cut: end in dots, as many as fit before the terminator.
      static constexpr char kEllipsis[] = "...";
      const size_t ellipsis_size = std::min(sizeof(kEllipsis) - 1, size - 1);
      std::memcpy(out + size - ellipsis_size - 1, kEllipsis, ellipsis_size);
      out[size - 1] = '\0';
    }
  }
  FreeSymbolizer(symbolizer);
  return ok;
}

}  // namespace

bool SymbolizeFromKnownFiles(const void* pc, char* out, int out_size) {
  return SymbolizeWith(pc, out, out_size, false);
}

ScopedSingleMapReread::ScopedSingleMapReread() : saved_(map_reread_scope_start) {
  if (map_reread_scope_start == 0) {
    map_reread_scope_start = g_map_reads.load(std::memory_order_acquire) + 1;
  }
}

ScopedSingleMapReread::~ScopedSingleMapReread() { map_reread_scope_start = saved_; }

void* TakeIdleSymbolizerForTesting() {
  return g_cached_symbolizer.exchange(nullptr, std::memory_order_acquire);
}

void ReturnIdleSymbolizerForTesting(void* instance) {
  FreeSymbolizer(static_cast<Symbolizer*>(instance));
}

}  // namespace debugging_internal

bool Symbolize(const void* pc, char* out, int out_size) {
  return debugging_internal::SymbolizeWith(pc, out, out_size, true);
}

}  // namespace core

extern "C" bool CoreInternalGetFileMappingHint(const void** start, const void** end,
                                               uint64_t* offset, const char** filename) {
  return core::debugging_internal::GetFileMappingHint(start, end, offset, filename);
}
