// util::SymbolMap: the function symbols of the code loaded in the running process (every
// executable file mapping the kernel lists, plus the vDSO) with their run-time start addresses and
// sizes, answering which function contains a code address.
//
// A map is built by one thread (AddSymbol, PopulateSymbols) and then finalized once: its symbols
// are sorted by start and, at compression levels 1 to 3, packed into three shrunk arrays (name
// pointers, starts, sizes truncated to 32 bits), each stored as differences from its smallest
// value; the unpacked table is then released. A finalized map is read-only: its lookups may run on
// any number of threads. The first lookup finalizes a map that is still building.
//
// Names: without copy names the map stores the pointers it is given (into string tables that the
// ELF readers leave mapped, and into the vDSO), which must live as long as the map; with copy
// names each distinct name, cut at its first '.', is copied once into the map's arena.
//
// GetCached builds one map for the process on first use (--symbol_map_copy_names,
// --symbol_map_compression_level) and keeps it for the life of the process; images loaded later
// are not in it.
#ifndef UTIL_SYMBOLIZE_SYMBOL_MAP_H_
#define UTIL_SYMBOLIZE_SYMBOL_MAP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "core/base/internal/call_once.h"
#include "core/container/flat_hash_set.h"
#include "core/flags/flag.h"
#include "util/coding/shrunk_array.h"

CORE_DECLARE_FLAG(bool, symbol_map_copy_names);
CORE_DECLARE_FLAG(int32_t, symbol_map_compression_level);

class ProcMapsIterator;

namespace util {

class SymbolMap {
 public:
  struct Symbol {
    const char* name;
    uint64_t start;
    uint64_t size;  // 0: unknown, the symbol reaches the next one
  };

  // The process's map, built on the first call; never null.
  static SymbolMap* GetCached();
  // Whether the process's map exists; never builds it.
  static bool IsCacheInitialized();

  // An empty map. The level is clamped to 0..3 (0: unpacked).
  SymbolMap(bool copy_names, int compression_level);
  ~SymbolMap();
  SymbolMap(const SymbolMap&) = delete;
  SymbolMap& operator=(const SymbolMap&) = delete;

  // Adds the function symbols of the readable, executable, non-writable file mappings listed by
  // `mappings` (null or invalid: none) and of the vDSO to `map`, then finalizes it. With
  // `use_mapping_hints`, anonymous mappings at file offset 0 are traced back to their file
  // through the registered file-mapping hints.
  static void PopulateSymbols(bool use_mapping_hints, ProcMapsIterator* mappings, SymbolMap* map);

  // Adds [start, start + size) named `name`, whose text must end with a NUL before `name_end`.
  // False, with an ERROR line, when the name is null, not below name_end or not NUL-terminated
  // within it, or when start + size overflows. Adding to a finalized map is fatal.
  bool AddSymbol(const char* name, const char* name_end, uint64_t start, uint64_t size);

  // The symbol containing `address`: the last one starting at or below it, when its size is 0 or
  // covers the address. Among symbols sharing that start the greatest name (strcmp) is given.
  // Each output may be null.
  bool GetSymbolInfoAtPosition(uint64_t address, const char** name, uint64_t* start,
                               uint64_t* size) const;
  // The demangled name of the symbol containing `address`; "" when none.
  std::string GetDemangledSymbolAtPosition(uint64_t address) const;

 private:
  // A packed array of unsigned integers: value i reads back as base_ + reader_->SharedGet(i).
  class CompressedUintArray {
   public:
    CompressedUintArray() = default;
    CompressedUintArray(const CompressedUintArray&) = delete;
    CompressedUintArray& operator=(const CompressedUintArray&) = delete;

    // Packs `values` (modified: each less the smallest) at `level` (1..3).
    template <typename T>
    void AssignImpl(std::vector<T>* values, int level);
    uint64_t Get(uint64_t i) const { return base_ + reader_->SharedGet(i); }
    uint64_t size() const { return size_; }
    // Bytes held: the words and the two header words.
    uint64_t ByteSize() const;

   private:
    std::unique_ptr<ShrunkArray::Reader> reader_;
    uint64_t size_ = 0;
    std::vector<uint64_t> words_;
    uint64_t header_[2] = {0, 0};
    uint64_t base_ = 0;
  };

  struct NameHash {
    size_t operator()(const char* name) const;
  };
  struct NameEq {
    bool operator()(const char* a, const char* b) const;
  };

  static void OnceInit();
  void Finalize();
  void FinalizeOnce() const;
  uint64_t NumSymbols() const;
  uint64_t StartAt(uint64_t i) const;
  uint64_t SizeAt(uint64_t i) const;
  const char* NameAt(uint64_t i) const;

  std::unique_ptr<UnsafeArena> arena_;  // names, with copy names only
  core::flat_hash_set<const char*, NameHash, NameEq> names_;
  std::vector<Symbol> symbols_;
  mutable core::once_flag finalize_once_;
  bool finalized_ = false;
  const bool copy_names_;
  const int compression_level_;
  CompressedUintArray name_shrunk_array_;
  CompressedUintArray addr_shrunk_array_;
  CompressedUintArray size_shrunk_array_;
};

// `name` demangled by the C++ ABI's demangler, or unchanged when it does not demangle.
std::string Demangle(const char* name);

}  // namespace util

#endif  // UTIL_SYMBOLIZE_SYMBOL_MAP_H_
