// The allocator front end's extension interface.
//
// The class is declared with the core library (core/base/internal/malloc_extension.h), which
// calls into it; its wrappers (api/) forward to the exported functions below, which the allocator
// defines (malloc_extension.cc). See that header for what each promises.
#ifndef PCMALLOC_MALLOC_EXTENSION_H_
#define PCMALLOC_MALLOC_EXTENSION_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/base/internal/malloc_extension.h"
#include "core/base/internal/spinlock.h"
#include "pcmalloc/address_region.h"

extern "C" {
// The text report into `buffer` (level 1 under 10000 bytes, else 2) followed by the low-level
// allocator's statistics; the length the whole text wanted (at least `size` when it was cut).
size_t PCMalloc_Internal_GetStats(char* buffer, size_t size);
void MallocExtension_Internal_GetStats(std::string* text);
// The text-proto report, as PCMalloc_Internal_GetStats.
int MallocExtension_Internal_GetStatsInPbtxt(char* buffer, int size);
bool MallocExtension_Internal_GetNumericProperty(const char* name, size_t length, size_t* value);
void MallocExtension_Internal_GetProperties(
    std::map<std::string, pcmalloc::MallocExtension::Property>* properties);
// Releases at least `bytes` (less what earlier releases gave beyond their request); the bytes
// counted against this request.
size_t MallocExtension_Internal_ReleaseMemoryToSystem(size_t bytes);
size_t MallocExtension_Internal_ReleaseCpuMemory(int cpu);
void MallocExtension_Internal_GetMemoryLimit(pcmalloc::MallocExtension::MemoryLimit* limit);
void MallocExtension_Internal_SetMemoryLimit(const pcmalloc::MallocExtension::MemoryLimit* limit);
// A value of pcmalloc::MallocExtension::Ownership.
int MallocExtension_Internal_GetOwnership(const void* p);
pcmalloc::AddressRegionFactory* MallocExtension_Internal_GetRegionFactory();
void MallocExtension_Internal_SetRegionFactory(pcmalloc::AddressRegionFactory* factory);
// The allocator's background work; never returns.
[[noreturn]] void MallocExtension_Internal_ProcessBackgroundActions();
}

namespace pcmalloc {
namespace pcmalloc_internal {

// Owned: an address below 2^48 whose page the page map records a span for.
MallocExtension::Ownership GetOwnership(const void* p);

// Serialises releases to the system and the surplus they carry; taken before pageheap_lock.
core::base_internal::SpinLock& ReleaseLockForFork();

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_MALLOC_EXTENSION_H_
