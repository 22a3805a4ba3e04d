// AddressQueryCache: native code addresses resolved in batches to their function symbol and, where
// the image has line tables, source file and line. Addresses are first registered (grouped by the
// image that holds them in the user's ElfMemoryMap); BuildPcResultCache then reads each image's
// symbols and line programs once for its whole group. Answers borrow from the map's readers, so a
// cache must not outlive the map it was filled from. No lock: one thread at a time.
#ifndef VUREVURED_JAVA_AGENT_ADDRESS_QUERY_CACHE_H_
#define VUREVURED_JAVA_AGENT_ADDRESS_QUERY_CACHE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "javaprofiler/call_trace.h"
#include "util/debuginfo/address_query.h"
#include "util/symbolize/elf_reader.h"
#include "vurevured/java/agent/elf_memory_map.h"

namespace vurevured_java_agent {

// The address that a native frame's counter `pc` is resolved at: a return address (every frame of
// a trace but its first) one byte before, inside its call, since a call that ends its line or its
// function returns to the next line or function; the first frame's counter as it is.
inline const void* ResolvedAddress(const void* pc, bool return_address) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(pc);
  return reinterpret_cast<const void*>(return_address && value > 0 ? value - 1 : value);
}

class AddressQueryCache {
 public:
  AddressQueryCache() = default;
  AddressQueryCache(const AddressQueryCache&) = delete;
  AddressQueryCache& operator=(const AddressQueryCache&) = delete;

  // Registers the native frames (line kNativeFrameLineNumber) of `trace`, each at its
  // ResolvedAddress.
  void PrefetchPcs(const vornel::javaprofiler::JVMPI_CallTrace& trace, ElfMemoryMap* map);
  // Registers `address` once.
  void PrefetchFrame(const void* address, ElfMemoryMap* map);
  // Resolves every image group (again for the already resolved queries, with the same answers).
  void BuildPcResultCache();
  // The query registered for `address`, or null (remembering the address as asked for).
  dwarf2reader::AddressQuery* GetResult(const void* address);

 private:
  core::flat_hash_map<LoadedElf*, std::unique_ptr<std::vector<dwarf2reader::AddressQuery*>>>
      per_image_;
  core::flat_hash_map<const void*, std::unique_ptr<dwarf2reader::AddressQuery>> per_address_;
};

namespace stackframe {

// Gives each query of one image the function symbol (STT_FUNC) with the greatest value whose
// [start, start + size] holds its address; a sizeless symbol reaches 1 MiB.
class SymbolCallback : public util::ElfReader::SymbolSink {
 public:
  SymbolCallback(const LoadedElf* elf, std::vector<dwarf2reader::AddressQuery*> queries);
  void AddSymbol(const char* name, uint64_t value, uint64_t size, int binding, int type,
                 int section_index) override;

  struct ByAddress {
    bool operator()(const dwarf2reader::AddressQuery* a,
                    const dwarf2reader::AddressQuery* b) const {
      return a->address < b->address;
    }
  };

 private:
  const LoadedElf* elf_;
  std::vector<dwarf2reader::AddressQuery*> queries_;  // sorted ByAddress
};

// Fills the symbol and line fields of `queries`, all in `elf`. False only when the image is of
// neither ELF class.
bool HandleElfResults(std::vector<dwarf2reader::AddressQuery*>* queries, LoadedElf* elf);

}  // namespace stackframe

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_ADDRESS_QUERY_CACHE_H_
