// The kernel's vDSO as an in-memory ELF image, and the process's choice of getcpu.
//
// The vDSO base is looked up once per process (the auxiliary vector through getauxval, else
// /proc/self/auxv) and kept in a process-wide atomic; it moves once from kInvalidBase to the base
// or to null and never changes again. Several threads may run Init at once: each computes the same
// answers and stores them with relaxed stores. Once the base is known, building a VDSOSupport and
// its lookups allocate nothing and are safe in signal handlers.
#ifndef CORE_DEBUGGING_INTERNAL_VDSO_SUPPORT_H_
#define CORE_DEBUGGING_INTERNAL_VDSO_SUPPORT_H_

#include <atomic>

#include "core/debugging/internal/elf_mem_image.h"

namespace core {
namespace debugging_internal {

class VDSOSupport {
 public:
  using SymbolInfo = ElfMemImage::SymbolInfo;
  using SymbolIterator = ElfMemImage::SymbolIterator;

  // getcpu's shape: (CPU number out, NUMA node out, cache); the last two may be null.
  using GetCpuFn = int (*)(unsigned* cpu, void* node, void* cache);

  // The image at the process's vDSO base, looking the base up first when that is still unknown.
  VDSOSupport();

  bool IsPresent() const { return image_.IsPresent(); }
  SymbolIterator begin() const { return image_.begin(); }
  SymbolIterator end() const { return image_.end(); }

  bool LookupSymbol(const char* name, const char* version, int symbol_type,
                    SymbolInfo* info_out) const {
    return image_.LookupSymbol(name, version, symbol_type, info_out);
  }
  bool LookupSymbolByAddress(const void* address, SymbolInfo* info_out) const {
    return image_.LookupSymbolByAddress(address, info_out);
  }

  // Finds the vDSO base on the first call and keeps it; every call chooses the getcpu
  // implementation again ("__vdso_getcpu" of version "LINUX_2.6" when the vDSO has it, else the
  // system call). Returns the base, or null when the process has no vDSO.
  static const void* Init();

 private:
  friend struct VDSOSupportTestPeer;
  friend int InitAndGetCPU(unsigned* cpu, void* x, void* y);

  ElfMemImage image_;

  static std::atomic<const void*> vdso_base_;
  static std::atomic<GetCpuFn> getcpu_fn_;
};

// The initial getcpu implementation: runs VDSOSupport::Init, then calls the chosen one.
int InitAndGetCPU(unsigned* cpu, void* x, void* y);

// The raw getcpu system call with the cpu pointer; node and cache are not asked for.
int GetCPUViaSyscall(unsigned* cpu, void* x, void* y);

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_VDSO_SUPPORT_H_
