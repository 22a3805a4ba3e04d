/*
 * Settles once per process where the vDSO lies and which getcpu runs. The getcpu pointer starts at
 * InitAndGetCPU, so the first call through it runs Init, which swaps in the vDSO's function or the
 * system call. Init must store the base before it looks the symbol up, because the VDSOSupport it
 * builds for that reads the same atomic and would call Init again while it holds kInvalidBase.
 */
#include "core/debugging/internal/vdso_support.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/attributes.h"
#include "core/base/internal/raw_logging.h"

namespace core {
namespace debugging_internal {

CORE_CONST_INIT std::atomic<const void*> VDSOSupport::vdso_base_{ElfMemImage::kInvalidBase};
CORE_CONST_INIT std::atomic<VDSOSupport::GetCpuFn> VDSOSupport::getcpu_fn_{&InitAndGetCPU};

namespace {

// Reads the vDSO base from /proc/self/auxv: null when it has no such entry, kInvalidBase when the
// file cannot be opened.
const void* ReadVdsoBaseFromAuxvFile() {
  int fd = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ElfMemImage::kInvalidBase;
  const void* base = nullptr;
  Elf64_auxv_t aux;
  // A short read or an error ends the loop just as the end of the file does, and leaves null
  // unless the entry was met.
  while (read(fd, &aux, sizeof(aux)) == static_cast<ssize_t>(sizeof(aux))) {
    if (aux.a_type == AT_SYSINFO_EHDR) {
      base = reinterpret_cast<const void*>(aux.a_un.a_val);
      break;
    }
  }
  close(fd);
  return base;
}

}  // namespace

VDSOSupport::VDSOSupport()
    : image_(vdso_base_.load(std::memory_order_relaxed) == ElfMemImage::kInvalidBase
                 ? Init()
                 : vdso_base_.load(std::memory_order_relaxed)) {}

const void* VDSOSupport::Init() {
  if (vdso_base_.load(std::memory_order_relaxed) == ElfMemImage::kInvalidBase) {
    // getauxval returns 0 both for a missing entry and for a zero value; only errno tells them
    // apart. A missing entry leaves the base at kInvalidBase, so the file is tried next.
    errno = 0;
    const void* base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
    if (errno == 0) vdso_base_.store(base, std::memory_order_relaxed);
  }
  if (vdso_base_.load(std::memory_order_relaxed) == ElfMemImage::kInvalidBase) {
    const void* base = ReadVdsoBaseFromAuxvFile();
    if (base == ElfMemImage::kInvalidBase) {
      // Null, unlike kInvalidBase, counts as an answer: later calls do not open the file again.
      vdso_base_.store(nullptr, std::memory_order_relaxed);
      getcpu_fn_.store(&GetCPUViaSyscall, std::memory_order_relaxed);
      return nullptr;
    }
    vdso_base_.store(base, std::memory_order_relaxed);
  }
  GetCpuFn fn = &GetCPUViaSyscall;
  if (vdso_base_.load(std::memory_order_relaxed) != nullptr) {
    VDSOSupport vdso;
    SymbolInfo info;
    if (vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info)) {
      fn = reinterpret_cast<GetCpuFn>(const_cast<void*>(info.address));
    }
  }
  getcpu_fn_.store(fn, std::memory_order_relaxed);
  return vdso_base_.load(std::memory_order_relaxed);
}

int GetCPUViaSyscall(unsigned* cpu, void*, void*) {
  return static_cast<int>(syscall(SYS_getcpu, cpu, nullptr, nullptr));
}

int InitAndGetCPU(unsigned* cpu, void* x, void* y) {
  VDSOSupport::Init();
  VDSOSupport::GetCpuFn fn = VDSOSupport::getcpu_fn_.load(std::memory_order_relaxed);
  // Calling the pointer while it still holds this function would recurse without end.
  if (fn == &InitAndGetCPU) {
    raw_log_internal::RawLog(LogSeverity::kFatal, "vdso_support", 186, "Check %s failed: %s",
                             "fn != &InitAndGetCPU", "Init() did not set getcpu_fn_");
    abort();  // RawLog does not return for a fatal record.
  }
  return fn(cpu, x, y);
}

}  // namespace debugging_internal
}  // namespace core
