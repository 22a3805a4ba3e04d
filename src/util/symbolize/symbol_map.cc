/*
 * Builds a table of function symbols from a process's executable mappings and answers address
 * lookups from it. The mappings are collected, sorted and stripped of duplicates, the symbols of
 * each image and then of the vDSO are added, and the table is frozen: sorted by start address and,
 * above level 0, packed into parallel arrays. Symbols can be added only before that point; lookups
 * are const and freeze the table themselves if it has not happened yet. One process-wide map is
 * built on first request and published under a mutex.
 */
#include "util/symbolize/symbol_map.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/proc_maps.h"
#include "core/debugging/internal/symbolize.h"
#include "core/debugging/internal/vdso_support.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/synchronization/mutex.h"
#include "thread/vornel_once.h"
#include "util/symbolize/elf_reader.h"

namespace {

// The level the map is packed at when nothing says otherwise; tests (TEST_SRCDIR set) build
// unpacked maps, which are quicker to make.
int DefaultCompressionLevel() { return getenv("TEST_SRCDIR") != nullptr ? 0 : 3; }

}  // namespace

CORE_FLAG(bool, symbol_map_copy_names, false, "Copy symbol names into private arena.");
// Read once, when the cached map is built, so a later change does not affect that map. The
// constructor clamps values outside 0..3.
CORE_FLAG(int32_t, symbol_map_compression_level, DefaultCompressionLevel(),
          "Compression level of SymbolMap information; 0 = off, 1..3 inclusive are increasing "
          "levels of compression.");

namespace util {
namespace {

constexpr size_t kArenaBlockBytes = 65536;
constexpr int kMaxCompressionLevel = 3;
// Compared as a prefix, so "r-xp" and "r-xs" both match while a writable "rwxp" mapping is
// skipped.
constexpr char kExecutableFlags[] = "r-x";
constexpr char kAnonPrefix[] = "[anon:";
constexpr char kDeletedMarker[] = " (deleted)";

// The highest pointer value: vDSO names are bounded by nothing but their NUL.
const char* const kNoNameEnd = reinterpret_cast<const char*>(UINTPTR_MAX);

core::Mutex g_cached_symbol_map_mutex;
SymbolMap* g_cached_symbol_map = nullptr;  // guarded by g_cached_symbol_map_mutex
std::atomic<uint32_t> g_cached_symbol_map_once{0};

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// One executable file mapping.
struct Info {
  std::string name;
  uint64_t offset;
  uint64_t start;
  uint64_t size;

  // The name comes first, so sorting groups the mappings of one file and puts equal entries side
  // by side, which the duplicate check in PopulateSymbols relies on. The tuple holds references
  // and must not outlive this Info.
  auto Key() const { return std::tie(name, offset, start, size); }
  bool operator<(const Info& other) const { return Key() < other.Key(); }
  bool operator==(const Info& other) const { return Key() == other.Key(); }
};

std::vector<Info> ExecutableMappings(bool use_mapping_hints, ProcMapsIterator* mappings) {
  std::vector<Info> infos;
  uint64_t start, end, offset;
  char* flags;
  char* filename;
  while (mappings->Next(&start, &end, &flags, &offset, nullptr, &filename)) {
    const char* name = filename;
    VLOG(10) << "[" << std::hex << start << ", " << end << "] file offset: " << offset
             << " flags: " << flags << " name: '" << (name != nullptr ? name : "") << "'";
    if (!StartsWith(flags, kExecutableFlags)) continue;
    const bool nameless = name == nullptr || name[0] == '\0' || StartsWith(name, kAnonPrefix) ||
                          strstr(name, kDeletedMarker) != nullptr;
    // A hint can supply the file behind a mapping that no longer names one. It replaces start,
    // end, offset and name together, since the symbol addresses are later worked out from all of
    // them.
    if (offset == 0 && nameless && use_mapping_hints) {
      const void* hint_start = reinterpret_cast<const void*>(start);
      const void* hint_end = reinterpret_cast<const void*>(end);
      if (core::debugging_internal::GetFileMappingHint(&hint_start, &hint_end, &offset, &name)) {
        start = reinterpret_cast<uintptr_t>(hint_start);
        end = reinterpret_cast<uintptr_t>(hint_end);
      }
    }
    // Tested again because a hint may have replaced the name; what is still nameless here has no
    // file to read symbols from.
    if (name == nullptr || name[0] == '\0' || StartsWith(name, kAnonPrefix)) continue;
    infos.push_back({name, offset, start, end - start});
  }
  return infos;
}

// Adds the function symbols of the image that the mapping belongs to. The reader looks for the
// image at the mapping's file offset first (an image stored inside a larger file); a program or
// library whose text is not its first segment is mapped from an offset inside the image, which
// then begins the file. The symbols' run-time addresses follow from the mapping either way; such an
// image is added once however many executable mappings it has (`whole_files`: name and load bias
// of those added).
void AddImageSymbols(const Info& info, bool leak_mmap,
                     std::set<std::pair<std::string, uint64_t>>* whole_files, SymbolMap* map) {
  ElfReader in_place(info.name, info.offset, leak_mmap);
  if (in_place.IsElf32File() || in_place.IsElf64File()) {
    in_place.AddSymbols(map, info.start, info.offset);
    return;
  }
  if (info.offset == 0) return;
  // Start minus offset is the load bias. Mappings at 0x401000 (offset 0x1000) and 0x403000 (offset
  // 0x3000) both give 0x400000, so the second finds its pair present and adds nothing. The same
  // file loaded at another bias is a new pair.
  if (!whole_files->emplace(info.name, info.start - info.offset).second) return;
  ElfReader whole_file(info.name, 0, leak_mmap);
  if (whole_file.IsElf32File() || whole_file.IsElf64File()) {
    whole_file.AddSymbols(map, info.start, info.offset);
  }
}

template <typename T>
uint64_t VectorBytes(const std::vector<T>& v) {
  return static_cast<uint64_t>(v.size()) * sizeof(T);
}

}  // namespace

// --- CompressedUintArray ---

template <typename T>
void SymbolMap::CompressedUintArray::AssignImpl(std::vector<T>* values, int level) {
  size_ = values->size();
  base_ = values->empty() ? 0 : *std::min_element(values->begin(), values->end());
  // Overwrites the caller's vector with distances from the minimum: {0x1000, 0x1040, 0x1100}
  // becomes {0, 0x40, 0x100}, with base_ 0x1000. Smaller numbers need fewer bits.
  for (T& v : *values) v -= static_cast<T>(base_);
  words_.clear();
  ShrunkArray::Write(values->data(), size_, level, header_, &words_);
  // Must come before Bind: shrinking may move the words, and the reader is given their address.
  words_.shrink_to_fit();
  reader_.reset(ShrunkArray::Reader::New());
  reader_->Bind(words_.data(), header_);
}

uint64_t SymbolMap::CompressedUintArray::ByteSize() const {
  return VectorBytes(words_) + sizeof(header_);
}

// --- SymbolMap ---

size_t SymbolMap::NameHash::operator()(const char* name) const {
  // Hashes the characters, not the pointer, so equal names at different addresses collide and
  // NameEq can match them.
  return std::hash<std::string_view>()(std::string_view(name));
}

bool SymbolMap::NameEq::operator()(const char* a, const char* b) const {
  return strcmp(a, b) == 0;
}

SymbolMap::SymbolMap(bool copy_names, int compression_level)
    : arena_(copy_names ? std::make_unique<UnsafeArena>(kArenaBlockBytes) : nullptr),
      copy_names_(copy_names),
      compression_level_(std::clamp(compression_level, 0, kMaxCompressionLevel)) {}

SymbolMap::~SymbolMap() = default;

SymbolMap* SymbolMap::GetCached() {
  // The acquire load lets calls after the first skip the once machinery; the pointer itself is
  // still read under the mutex.
  if (g_cached_symbol_map_once.load(std::memory_order_acquire) != kVornelOnceDone) {
    VornelOnceInternalInitSchedCoopAndKernel(&g_cached_symbol_map_once, &SymbolMap::OnceInit);
  }
  core::MutexLock lock(&g_cached_symbol_map_mutex);
  return g_cached_symbol_map;
}

bool SymbolMap::IsCacheInitialized() {
  core::MutexLock lock(&g_cached_symbol_map_mutex);
  return g_cached_symbol_map != nullptr;
}

void SymbolMap::OnceInit() {
  // IsCacheInitialized takes the mutex, so it must not be held here. It is taken only to publish
  // the finished map, so no one sees a partly filled one.
  CHECK(!IsCacheInitialized());
  auto* map = new SymbolMap(core::GetFlag(FLAGS_symbol_map_copy_names),
                            core::GetFlag(FLAGS_symbol_map_compression_level));
  {
    ProcMapsIterator mappings(0);
    PopulateSymbols(/*use_mapping_hints=*/true, &mappings, map);
  }
  core::MutexLock lock(&g_cached_symbol_map_mutex);
  g_cached_symbol_map = map;
}

// Null or invalid mappings are not an error: the map then gets only the vDSO symbols. The map is
// finalized on return, so a later AddSymbol that passes its argument checks dies on a CHECK.
void SymbolMap::PopulateSymbols(bool use_mapping_hints, ProcMapsIterator* mappings,
                                SymbolMap* map) {
  if (mappings != nullptr && mappings->Valid()) {
    std::vector<Info> infos = ExecutableMappings(use_mapping_hints, mappings);
    std::sort(infos.begin(), infos.end());
    std::set<std::pair<std::string, uint64_t>> whole_files;
    const Info* last = nullptr;
    for (const Info& info : infos) {
      if (last != nullptr && info == *last) {
        VLOG(5) << "Discarding duplicate entry for " << info.name;
        continue;
      }
      last = &info;
      // Without copying, the map keeps pointers into the image's string table, so that mapping has
      // to outlive the reader. With copying it can be unmapped.
      AddImageSymbols(info, /*leak_mmap=*/!map->copy_names_, &whole_files, map);
    }
  }
  core::debugging_internal::VDSOSupport vdso;
  if (vdso.IsPresent()) {
    for (const core::debugging_internal::VDSOSupport::SymbolInfo& info : vdso) {
      // The type is the low four bits of st_info in both ELF classes, so the 64-bit macro serves
      // 32-bit images too.
      if (ELF64_ST_TYPE(info.symbol->st_info) != STT_FUNC) continue;
      map->AddSymbol(info.name, kNoNameEnd, reinterpret_cast<uintptr_t>(info.address),
                     info.symbol->st_size);
    }
  }
  map->FinalizeOnce();
}

bool SymbolMap::AddSymbol(const char* name, const char* name_end, uint64_t start,
                          uint64_t size) {
  // Also guarantees that the length passed to memchr below is positive. A null name passes this
  // test and is rejected further down.
  if (!(name < name_end)) {
    LOG(ERROR) << "Rejecting invalid symbol: " << static_cast<const void*>(name)
               << " is past string section end: " << static_cast<const void*>(name_end);
    return false;
  }
  if (name != nullptr &&
      memchr(name, '\0', static_cast<size_t>(name_end - name)) == nullptr) {
    LOG(ERROR) << "Rejecting invalid symbol: name not NUL-terminated within ["
               << static_cast<const void*>(name) << ", " << static_cast<const void*>(name_end)
               << ") range";
    return false;
  }
  uint64_t end;
  // The end must fit in 64 bits: start 0xfffffffffffffff0 with size 0x20 wraps and is rejected.
  if (name == nullptr || __builtin_add_overflow(start, size, &end)) {
    LOG(ERROR) << "Rejecting invalid symbol: " << (name != nullptr ? name : "(null)")
               << " start=" << std::hex << start << " size: " << size;
    return false;
  }
  CHECK(!finalized_) << " already finalized";
  VLOG(10) << "[" << std::hex << start << ", " << end << "): " << name;

  if (copy_names_) {
    // The copy stops at the first dot, so "foo.part.0" is stored as "foo". Names that are not
    // copied keep their suffix.
    const char* dot = strchr(name, '.');
    const size_t length = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
    char* copy = arena_->Alloc(length + 1);
    memcpy(copy, name, length);
    copy[length] = '\0';
    auto [it, inserted] = names_.insert(copy);
    // When an equal name is already held, the new copy goes back to the arena and the symbol
    // shares the earlier one.
    if (!inserted) arena_->SlowFree(copy, length + 1);
    name = *it;
  }
  symbols_.push_back({name, start, size});
  return true;
}

void SymbolMap::FinalizeOnce() const {
  // Lookups are const; finalizing is the one change they may make, exactly once.
  core::call_once(finalize_once_, &SymbolMap::Finalize, const_cast<SymbolMap*>(this));
}

void SymbolMap::Finalize() {
  CHECK(!finalized_);
  // The set only serves to find duplicates while adding; the characters live in the arena and stay
  // valid.
  names_ = {};
  // Stable: among symbols with equal starts the order of adding decides which one is last, and
  // so whose size a lookup tests.
  std::stable_sort(symbols_.begin(), symbols_.end(),
                   [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  if (compression_level_ == 0) {
    symbols_.shrink_to_fit();
    finalized_ = true;
    return;
  }
  VLOG(1) << "Symbol table compression started";
  const size_t n = symbols_.size();
  // Index i must mean the same symbol in all three arrays, so they are filled after the sort.
  std::vector<uint64_t> names(n), starts(n);
  std::vector<uint32_t> sizes(n);
  for (size_t i = 0; i < n; ++i) {
    // Only the address of the name is packed; the string stays where it is and must remain valid
    // as long as the map is used.
    names[i] = reinterpret_cast<uintptr_t>(symbols_[i].name);
    starts[i] = symbols_[i].start;
    sizes[i] = static_cast<uint32_t>(symbols_[i].size);
  }
  name_shrunk_array_.AssignImpl(&names, compression_level_);
  addr_shrunk_array_.AssignImpl(&starts, compression_level_);
  size_shrunk_array_.AssignImpl(&sizes, compression_level_);
  const uint64_t name_bytes = name_shrunk_array_.ByteSize();
  const uint64_t addr_bytes = addr_shrunk_array_.ByteSize();
  const uint64_t size_bytes = size_shrunk_array_.ByteSize();
  VLOG(1) << "Symbol table compression finished. name_shrunk_array_ " << name_bytes
          << ", addr_shrunk_array_ " << addr_bytes << ", size_shrunk_array_ " << size_bytes
          << ", total size " << name_bytes + addr_bytes + size_bytes << " versus "
          << VectorBytes(symbols_);
  // Comes after the size report above, which still reads symbols_. From here on the accessors use
  // the packed arrays.
  symbols_ = {};
  finalized_ = true;
}

// With compression the count comes from the packed array, so it reflects the added symbols only
// once Finalize has run.
uint64_t SymbolMap::NumSymbols() const {
  return compression_level_ == 0 ? symbols_.size() : addr_shrunk_array_.size();
}

uint64_t SymbolMap::StartAt(uint64_t i) const {
  return compression_level_ == 0 ? symbols_[i].start : addr_shrunk_array_.Get(i);
}

uint64_t SymbolMap::SizeAt(uint64_t i) const {
  return compression_level_ == 0 ? symbols_[i].size : size_shrunk_array_.Get(i);
}

const char* SymbolMap::NameAt(uint64_t i) const {
  return compression_level_ == 0
             ? symbols_[i].name
             : reinterpret_cast<const char*>(static_cast<uintptr_t>(name_shrunk_array_.Get(i)));
}

bool SymbolMap::GetSymbolInfoAtPosition(uint64_t address, const char** name, uint64_t* start,
                                        uint64_t* size) const {
  FinalizeOnce();
  // n = the number of symbols starting at or below the address.
  uint64_t lo = 0, hi = NumSymbols();
  // Symbols before lo start at or below the address, those from hi on start above it. With starts
  // 0x100, 0x200, 0x200, 0x300 and address 0x250, lo goes 0, 3 and hi drops to 3, so index 2 is
  // the candidate.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (StartAt(mid) <= address) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The map is empty or the address lies below the first symbol. Outputs are left untouched on
  // every false return.
  if (lo == 0) return false;
  const uint64_t i = lo - 1;
  const uint64_t symbol_start = StartAt(i);
  const uint64_t symbol_size = SizeAt(i);
  // The subtraction cannot wrap, as the start is at or below the address. A symbol at 0x200 of
  // size 0x20 covers 0x21f but not 0x220; one of size 0 matches whatever address the search led to
  // it.
  if (symbol_size != 0 && address - symbol_start >= symbol_size) return false;
  if (start != nullptr) *start = symbol_start;
  if (size != nullptr) *size = symbol_size;
  if (name != nullptr) {
    const char* best = NameAt(i);
    // Among symbols sharing this start the name greatest in strcmp order wins, whatever the order
    // of adding: "read" beats "__read", since 'r' sorts after '_'. The reported size stays that of
    // symbol i.
    for (uint64_t j = i; j > 0 && StartAt(j - 1) == symbol_start; --j) {
      const char* other = NameAt(j - 1);
      if (strcmp(other, best) > 0) best = other;
    }
    *name = best;
  }
  return true;
}

std::string SymbolMap::GetDemangledSymbolAtPosition(uint64_t address) const {
  const char* name = nullptr;
  if (!GetSymbolInfoAtPosition(address, &name, nullptr, nullptr) || name == nullptr) return "";
  return Demangle(name);
}

// "_ZN3foo3barEv" becomes "foo::bar()"; a name that cannot be demangled is returned unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    free(demangled);
    return name;
  }
  // The demangler allocated the buffer with malloc, so it is copied and then released with free.
  std::string result(demangled);
  free(demangled);
  return result;
}

}  // namespace util
