/*
 * Forwards the calls of MallocExtension to C-named exports that the program may or may not
 * contain. Each wrapper tests the address of its own export before using it, so one missing export
 * changes only that wrapper's answer. Where the result is a string, map or struct, the wrapper
 * constructs it and passes a pointer for the export to fill, so the default-constructed value is
 * the answer when there is nothing to call. GetStats is the exception and builds a report from the
 * C library instead. The wrappers share no state and need no order among themselves.
 */
#include "pcmalloc/malloc_extension.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

// The allocator's exported functions. A program that links the allocator defines them; in one
// that does not, their addresses are null and each wrapper gives the answer of a program without
// the allocator: no per-thread caches to release, no properties, no background work, and the C
// library's allocator statistics.
extern "C" {
// C linkage leaves parameter types out of the symbol name, so a definition whose signature differs
// from the one here would still link and then misbehave at run time. Change both sides together.
__attribute__((weak)) void MallocExtension_Internal_MarkThreadIdle();
__attribute__((weak)) void MallocExtension_Internal_MarkThreadBusy();
__attribute__((weak)) bool MallocExtension_Internal_GetNumericProperty(const char* name,
                                                                       size_t name_length,
                                                                       size_t* value);
__attribute__((weak)) void MallocExtension_Internal_ProcessBackgroundActions();
__attribute__((weak)) void MallocExtension_Internal_GetStats(std::string* text);
__attribute__((weak)) void MallocExtension_Internal_GetProperties(
    std::map<std::string, pcmalloc::MallocExtension::Property>* properties);
__attribute__((weak)) size_t MallocExtension_Internal_ReleaseMemoryToSystem(size_t bytes);
__attribute__((weak)) size_t MallocExtension_Internal_ReleaseCpuMemory(int cpu);
__attribute__((weak)) void MallocExtension_Internal_GetMemoryLimit(
    pcmalloc::MallocExtension::MemoryLimit* limit);
__attribute__((weak)) void MallocExtension_Internal_SetMemoryLimit(
    const pcmalloc::MallocExtension::MemoryLimit* limit);
// Ownership travels as a plain int; GetOwnership casts it back, so the numbers the export returns
// must match the enumerators.
__attribute__((weak)) int MallocExtension_Internal_GetOwnership(const void* p);
__attribute__((weak)) pcmalloc::AddressRegionFactory* MallocExtension_Internal_GetRegionFactory();
__attribute__((weak)) void MallocExtension_Internal_SetRegionFactory(
    pcmalloc::AddressRegionFactory* factory);
__attribute__((weak)) bool MallocExtension_Internal_GetPerCpuCachesActive();
__attribute__((weak)) int32_t MallocExtension_Internal_GetMaxPerCpuCacheSize();
__attribute__((weak)) size_t MallocExtension_Internal_GetMaxTotalThreadCacheBytes();
__attribute__((weak)) size_t MallocExtension_Internal_GetBackgroundReleaseRate();
__attribute__((weak)) size_t MallocExtension_Internal_GetProfileSamplingRate();
__attribute__((weak)) int64_t MallocExtension_Internal_GetGuardedSamplingRate();
__attribute__((weak)) bool MallocExtension_Internal_GetImprovedGuardedSampling();
__attribute__((weak)) void MallocExtension_Internal_ActivateGuardedSampling();
__attribute__((weak)) void MallocExtension_Internal_GetMemfsMallocConfig(
    pcmalloc::MallocExtension::MemfsMallocConfig* config);
}

namespace pcmalloc {

void MallocExtension::MarkThreadIdle() {
  // Without the weak attribute the compiler could assume that a function's address is never null
  // and drop this test.
  if (&MallocExtension_Internal_MarkThreadIdle != nullptr) {
    MallocExtension_Internal_MarkThreadIdle();
  }
}

void MallocExtension::MarkThreadBusy() {
  if (&MallocExtension_Internal_MarkThreadBusy != nullptr) {
    MallocExtension_Internal_MarkThreadBusy();
  }
}

// An empty result has two causes the caller cannot tell apart: there is no export, or the export
// does not know the name.
std::optional<size_t> MallocExtension::GetNumericProperty(std::string_view name) {
  if (&MallocExtension_Internal_GetNumericProperty == nullptr) return std::nullopt;
  // Left uninitialised because it is read only after the export returned true; an export must
  // therefore store a value whenever it does so.
  size_t value;
  // The length goes along because a string_view need not end in a null byte.
  if (!MallocExtension_Internal_GetNumericProperty(name.data(), name.size(), &value)) {
    return std::nullopt;
  }
  return value;
}

std::string MallocExtension::GetStats() {
  std::string text;
  if (&MallocExtension_Internal_GetStats != nullptr) {
    MallocExtension_Internal_GetStats(&text);
    return text;
  }
  // The C library's report (an XML text) through a memory stream.
  char* buffer = nullptr;
  size_t size = 0;
  // The stream allocates and grows the buffer itself, and stores its address and length through
  // the two pointers.
  FILE* stream = open_memstream(&buffer, &size);
  // Without a stream the caller gets an empty string, not an error.
  if (stream == nullptr) return text;
  malloc_info(0, stream);
  // Closing flushes the stream and brings buffer and size up to date, so it has to come before
  // they are read.
  fclose(stream);
  text.assign(buffer, size);
  // Closing the stream does not free the buffer; it belongs to the caller, and text holds its own
  // copy by now.
  free(buffer);
  return text;
}

std::map<std::string, MallocExtension::Property> MallocExtension::GetProperties() {
  std::map<std::string, Property> properties;
  if (&MallocExtension_Internal_GetProperties != nullptr) {
    MallocExtension_Internal_GetProperties(&properties);
  }
  return properties;
}

// The export's size_t result is dropped because this interface returns nothing; ReleaseCpuMemory
// passes its result on.
void MallocExtension::ReleaseMemoryToSystem(size_t bytes) {
  if (&MallocExtension_Internal_ReleaseMemoryToSystem != nullptr) {
    (void)MallocExtension_Internal_ReleaseMemoryToSystem(bytes);
  }
}

size_t MallocExtension::ReleaseCpuMemory(int cpu) {
  if (&MallocExtension_Internal_ReleaseCpuMemory == nullptr) return 0;
  return MallocExtension_Internal_ReleaseCpuMemory(cpu);
}

// Without the export the defaults go back: limit is SIZE_MAX and hard is false.
MallocExtension::MemoryLimit MallocExtension::GetMemoryLimit() {
  MemoryLimit limit;
  if (&MallocExtension_Internal_GetMemoryLimit != nullptr) {
    MallocExtension_Internal_GetMemoryLimit(&limit);
  }
  return limit;
}

// Without the export the new limit is dropped silently, and GetMemoryLimit goes on returning the
// defaults.
void MallocExtension::SetMemoryLimit(const MemoryLimit& limit) {
  if (&MallocExtension_Internal_SetMemoryLimit != nullptr) {
    MallocExtension_Internal_SetMemoryLimit(&limit);
  }
}

MallocExtension::Ownership MallocExtension::GetOwnership(const void* p) {
  if (&MallocExtension_Internal_GetOwnership == nullptr) return Ownership::kOwnershipUnknown;
  // The cast checks no range, so a number without an enumerator would reach the caller as it is.
  return static_cast<Ownership>(MallocExtension_Internal_GetOwnership(p));
}

AddressRegionFactory* MallocExtension::GetRegionFactory() {
  if (&MallocExtension_Internal_GetRegionFactory == nullptr) return nullptr;
  return MallocExtension_Internal_GetRegionFactory();
}

void MallocExtension::SetRegionFactory(AddressRegionFactory* factory) {
  if (&MallocExtension_Internal_SetRegionFactory != nullptr) {
    MallocExtension_Internal_SetRegionFactory(factory);
  }
}

bool MallocExtension::PerCpuCachesActive() {
  // The address test must stay on the left: && then skips the call when there is no function to
  // call.
  return &MallocExtension_Internal_GetPerCpuCachesActive != nullptr &&
         MallocExtension_Internal_GetPerCpuCachesActive();
}

int32_t MallocExtension::GetMaxPerCpuCacheSize() {
  // -1 marks the missing allocator, which keeps it distinct from a real size of 0.
  if (&MallocExtension_Internal_GetMaxPerCpuCacheSize == nullptr) return -1;
  return MallocExtension_Internal_GetMaxPerCpuCacheSize();
}

int64_t MallocExtension::GetMaxTotalThreadCacheBytes() {
  if (&MallocExtension_Internal_GetMaxTotalThreadCacheBytes == nullptr) return -1;
  // The export returns an unsigned size; the signed result type is what makes room for the -1
  // above.
  return static_cast<int64_t>(MallocExtension_Internal_GetMaxTotalThreadCacheBytes());
}

size_t MallocExtension::GetBackgroundReleaseRate() {
  // The unsigned result has no room for -1, so a missing allocator looks the same as a release
  // rate of 0.
  if (&MallocExtension_Internal_GetBackgroundReleaseRate == nullptr) return 0;
  return MallocExtension_Internal_GetBackgroundReleaseRate();
}

int64_t MallocExtension::GetProfileSamplingRate() {
  if (&MallocExtension_Internal_GetProfileSamplingRate == nullptr) return -1;
  return static_cast<int64_t>(MallocExtension_Internal_GetProfileSamplingRate());
}

int64_t MallocExtension::GetGuardedSamplingRate() {
  if (&MallocExtension_Internal_GetGuardedSamplingRate == nullptr) return -1;
  // No cast is needed, as the export is signed already; a negative value from it passes through
  // unchanged.
  return MallocExtension_Internal_GetGuardedSamplingRate();
}

void MallocExtension::ActivateGuardedSampling() {
  if (&MallocExtension_Internal_ActivateGuardedSampling != nullptr) {
    MallocExtension_Internal_ActivateGuardedSampling();
  }
}

bool MallocExtension::GetImprovedGuardedSampling() {
  return &MallocExtension_Internal_GetImprovedGuardedSampling != nullptr &&
         MallocExtension_Internal_GetImprovedGuardedSampling();
}

// Filled only by a provider of memory-file-backed allocation, which no part of this system is.
MallocExtension::MemfsMallocConfig MallocExtension::GetMemfsMallocConfig() {
  // If nothing fills it, path stays empty and ignore_mmap_fail and map_private stay false.
  MemfsMallocConfig config;
  if (&MallocExtension_Internal_GetMemfsMallocConfig != nullptr) {
    MallocExtension_Internal_GetMemfsMallocConfig(&config);
  }
  return config;
}

// The allocator always has background work; without it there is none.
bool MallocExtension::NeedsProcessBackgroundActions() {
  // Only the address is looked at and no work is started, so the answer costs nothing.
  return &MallocExtension_Internal_ProcessBackgroundActions != nullptr;
}

void MallocExtension::ProcessBackgroundActions() {
  // Repeats the test of NeedsProcessBackgroundActions, so a caller that did not ask first simply
  // returns at once.
  if (&MallocExtension_Internal_ProcessBackgroundActions != nullptr) {
    MallocExtension_Internal_ProcessBackgroundActions();
  }
}

}  // namespace pcmalloc

// Referenced by the link options of the library: the core library only refers to these functions
// weakly, which alone would not pull them out of the archive.
extern "C" const int VornelPcmallocMallocExtensionLinked = 1;
