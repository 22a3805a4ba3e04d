// The resolution of a native code address to its function (demangled), source file and line and
// the image that holds it, from a snapshot of the loaded images and optionally a batch cache; and
// the exported C functions that let native callers resolve addresses through a snapshot.
#ifndef VUREVURED_JAVA_AGENT_SYMBOL_RESOLUTION_H_
#define VUREVURED_JAVA_AGENT_SYMBOL_RESOLUTION_H_

#include <jni.h>

#include <cstdint>
#include <string>

#include "vurevured/java/agent/address_query_cache.h"
#include "vurevured/java/agent/elf_memory_map.h"

namespace vurevured_java_agent {

struct SymbolAtAddress {
  const void* address = nullptr;
  std::string function_name;
  std::string file_name;
  std::string library;
  int64_t offset = 0;  // from the start of the function
  int line = -1;
};

struct SymbolResolutionContext {
  ElfMemoryMap* elf_map;
  AddressQueryCache* address_cache;  // may be null

  // Fills the answer fields of `symbol` for its address.
  void FillSymbolInfo(SymbolAtAddress* symbol) const;
};

inline constexpr char kUnknownFrameName[] = "[Unknown frame (generated stub/JIT)]";
inline constexpr char kUnknownLibrary[] = "[Unknown source]";

}  // namespace vurevured_java_agent

extern "C" {
// A snapshot of the loaded images to resolve addresses through.
JNIEXPORT void* VornelGetDebugInfoResolver();
// Resolves `address`: each text is written NUL-terminated, at most buffer_size - 1 characters
// (nothing at all when buffer_size is not positive); *line_number gets the line or -1.
JNIEXPORT void VornelLookupDebugInfo(void* resolver, uintptr_t address, char* function_name,
                           char* file_name, int* line_number, char* library_name,
                           int buffer_size);
JNIEXPORT void VornelDeleteDebugInfoResolver(void* resolver);
}

#endif  // VUREVURED_JAVA_AGENT_SYMBOL_RESOLUTION_H_
