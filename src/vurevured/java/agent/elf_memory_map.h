// ElfMemoryMap: a snapshot of the ELF images loaded into the process (the executable, the shared
// libraries and the vDSO) with the address range each occupies, sorted by start, and per image an
// ELF reader opened on first use on the file that is mapped there (not another file that its name
// leads to now). Later loads and unloads are not seen. One thread at a time.
#ifndef VUREVURED_JAVA_AGENT_ELF_MEMORY_MAP_H_
#define VUREVURED_JAVA_AGENT_ELF_MEMORY_MAP_H_

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/symbolize/elf_reader.h"

namespace vurevured_java_agent {

struct LoadedElf {
  // `name` is copied: a map may outlive the library it names.
  LoadedElf(const dl_phdr_info& info, const char* name);
  LoadedElf(const LoadedElf&) = delete;
  LoadedElf& operator=(const LoadedElf&) = delete;

  // Opens the image's reader; it must not have one yet.
  util::ElfReader* CreateElfReader();
  // The reader, opened on first use.
  util::ElfReader* GetElfReader() {
    return elf_reader_ != nullptr ? elf_reader_.get() : CreateElfReader();
  }

  uint64_t load_bias;
  uint64_t start;  // load_bias + the lowest PT_LOAD p_vaddr
  uint64_t end;    // load_bias + the highest PT_LOAD p_vaddr + p_memsz, exclusive
  std::string name;
  const ElfW(Phdr)* phdrs;
  uint16_t phnum;
  std::unique_ptr<util::ElfReader> elf_reader_;
};

bool compare_loaded_elfs(const std::unique_ptr<LoadedElf>& a, const std::unique_ptr<LoadedElf>& b);

class ElfMemoryMap {
 public:
  ElfMemoryMap();
  ElfMemoryMap(const ElfMemoryMap&) = delete;
  ElfMemoryMap& operator=(const ElfMemoryMap&) = delete;

  // The image whose [start, end) holds `address`, or null.
  const LoadedElf* Locate(uint64_t address) const;
  LoadedElf* Locate(uint64_t address);

  // Sorted by start.
  std::vector<std::unique_ptr<LoadedElf>> loaded_elfs;

 private:
  static int AddLoadedElf(dl_phdr_info* info, size_t size, void* data);
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_ELF_MEMORY_MAP_H_
