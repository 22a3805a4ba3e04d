/*
 * Resolves native code addresses in batches, one image at a time. Prefetching creates one query
 * per address and groups it under the image that holds it; the build step then makes one pass over
 * each image's symbols and line programs and writes the answers into those same queries, which
 * lookups hand back. Prefetch first, then build, then look up: a query read before the build has
 * no symbol or line yet.
 */
#include "vurevured/java/agent/address_query_cache.h"

#include <elf.h>

#include <algorithm>
#include <utility>

#include "core/log/log.h"
#include "util/debuginfo/byte_reader.h"
#include "util/debuginfo/line_info.h"
#include "util/debuginfo/line_info_query_handler.h"

namespace vurevured_java_agent {

namespace {

constexpr uint64_t kSizelessSymbolReach = 0x100000;
constexpr int32_t kMaxRowDistance = 4096;

}  // namespace

void AddressQueryCache::PrefetchPcs(const vornel::javaprofiler::JVMPI_CallTrace& trace,
                                    ElfMemoryMap* map) {
  for (int i = 0; i < trace.num_frames; ++i) {
    if (trace.frames[i].lineno == vornel::javaprofiler::kNativeFrameLineNumber) {
      // Lookups must use the same adjusted address: frames at 0x5000 and 0x6010 are stored under
      // 0x5000 and 0x600f.
      PrefetchFrame(ResolvedAddress(trace.frames[i].method_id, i > 0), map);
    }
  }
}

void AddressQueryCache::PrefetchFrame(const void* address, ElfMemoryMap* map) {
  std::unique_ptr<dwarf2reader::AddressQuery>& entry = per_address_[address];
  // Null also marks an address that was only looked up before, so it can still be registered here.
  if (entry != nullptr) return;
  entry = std::make_unique<dwarf2reader::AddressQuery>();
  const uint64_t pc = reinterpret_cast<uintptr_t>(address);
  LoadedElf* elf = map->Locate(pc);
  // An address outside every image keeps its blank query, joins no group and is not located again.
  if (elf == nullptr) return;
  entry->address = pc;
  entry->line = 0;
  entry->load_bias = elf->load_bias;
  auto& queries = per_image_[elf];
  if (queries == nullptr) queries = std::make_unique<std::vector<dwarf2reader::AddressQuery*>>();
  // The group borrows the pointer; it survives a rehash of the map because the query itself lives
  // on the heap.
  queries->push_back(entry.get());
}

void AddressQueryCache::BuildPcResultCache() {
  for (auto& [elf, queries] : per_image_) stackframe::HandleElfResults(queries.get(), elf);
}

dwarf2reader::AddressQuery* AddressQueryCache::GetResult(const void* address) {
  return per_address_[address].get();
}

namespace stackframe {

SymbolCallback::SymbolCallback(const LoadedElf* elf,
                               std::vector<dwarf2reader::AddressQuery*> queries)
    : elf_(elf), queries_(std::move(queries)) {
  filter_ = [](const char*, uint64_t, uint64_t, int, int type, int) { return type == STT_FUNC; };
  // AddSymbol's binary search needs this order; only the callback's own copy of the list is
  // sorted.
  std::sort(queries_.begin(), queries_.end(), ByAddress());
}

void SymbolCallback::AddSymbol(const char* name, uint64_t value, uint64_t size, int, int, int) {
  const uint64_t reach = size != 0 ? size : kSizelessSymbolReach;
  const uint64_t symbol_start = elf_->load_bias + value;
  auto it = std::lower_bound(queries_.begin(), queries_.end(), symbol_start,
                             [](const dwarf2reader::AddressQuery* q, uint64_t a) {
                               return q->address < a;
                             });
  // With bias 0x1000, value 0x200 and size 0x40, this visits queries from 0x1200 through 0x1240. A
  // symbol starting at 0x240 still wins the last one, in whichever order the two arrive, because
  // the greater value is kept.
  for (; it != queries_.end() && (*it)->address <= symbol_start + reach; ++it) {
    if ((*it)->symbol_value < value) {
      (*it)->symbol_value = value;
      (*it)->symbol_name = name;
    }
  }
}

bool HandleElfResults(std::vector<dwarf2reader::AddressQuery*>* queries, LoadedElf* elf) {
  util::ElfReader* reader = elf->GetElfReader();
  SymbolCallback callback(elf, *queries);
  // Symbols come before the class check, so they are filled in even when the result is false.
  reader->VisitSymbols(&callback);
  uint8_t address_size;
  if (reader->IsElf32File()) {
    address_size = 4;
  } else if (reader->IsElf64File()) {
    address_size = 8;
  } else {
    return false;
  }
  dwarf2reader::ByteReader byte_reader(dwarf2reader::ENDIANNESS_LITTLE);
  byte_reader.SetAddressSize(address_size);
  uint64_t line_size = 0;
  const char* line = reader->GetSectionByName(".debug_line", &line_size);
  // Without line tables the symbol names alone count as success.
  if (line == nullptr) return true;
  uint64_t line_str_size = 0;
  const char* line_str = reader->GetSectionByName(".debug_line_str", &line_str_size);
  const dwarf2reader::SortedQueries sorted(*queries);
  for (uint64_t offset = 0; offset < line_size;) {
    dwarf2reader::LineInfoQueryHandler handler(&sorted, kMaxRowDistance);
    dwarf2reader::LineInfo info(line + offset, line_size - offset, line_str, line_str_size,
                                &byte_reader, &handler);
    const uint64_t length = info.Start();
    if (info.malformed()) {
      LOG_FIRST_N(WARNING, 100) << "mangled .debug_line section.";
      break;
    }
    // A zero length would leave the offset in place and loop forever.
    if (length == 0) break;
    offset += length;
  }
  return true;
}

}  // namespace stackframe

}  // namespace vurevured_java_agent
