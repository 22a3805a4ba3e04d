#include "pcmalloc/malloc_extension.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

// The allocator's exported functions. A program that links the allocator defines them; in one
// that does not, their addresses are null and each wrapper gives the answer of a program without
// the allocator: no per-thread caches to release, no properties, no background work, and the C
// library's allocator statistics.
extern "C" {
__attribute__((weak)) void MallocExtension_Internal_MarkThreadIdle();
__attribute__((weak)) void MallocExtension_Internal_MarkThreadBusy();
__attribute__((weak)) bool MallocExtension_Internal_GetNumericProperty(const char* name,
                                                                       size_t name_length,
                                                                       size_t* value);
__attribute__((weak)) void MallocExtension_Internal_ProcessBackgroundActions();
__attribute__((weak)) void MallocExtension_Internal_GetStats(std::string* text);
}

namespace pcmalloc {

void MallocExtension::MarkThreadIdle() {
  if (&MallocExtension_Internal_MarkThreadIdle != nullptr) {
    MallocExtension_Internal_MarkThreadIdle();
  }
}

void MallocExtension::MarkThreadBusy() {
  if (&MallocExtension_Internal_MarkThreadBusy != nullptr) {
    MallocExtension_Internal_MarkThreadBusy();
  }
}

std::optional<size_t> MallocExtension::GetNumericProperty(std::string_view name) {
  if (&MallocExtension_Internal_GetNumericProperty == nullptr) return std::nullopt;
  size_t value;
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
  FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) return text;
  malloc_info(0, stream);
  fclose(stream);
  text.assign(buffer, size);
  free(buffer);
  return text;
}

// The allocator always has background work; without it there is none.
bool MallocExtension::NeedsProcessBackgroundActions() {
  return &MallocExtension_Internal_ProcessBackgroundActions != nullptr;
}

void MallocExtension::ProcessBackgroundActions() {
  if (&MallocExtension_Internal_ProcessBackgroundActions != nullptr) {
    MallocExtension_Internal_ProcessBackgroundActions();
  }
}

}  // namespace pcmalloc

// Referenced by the link options of the library: the core library only refers to these functions
// weakly, which alone would not pull them out of the archive.
extern "C" const int VornelPcmallocMallocExtensionLinked = 1;
