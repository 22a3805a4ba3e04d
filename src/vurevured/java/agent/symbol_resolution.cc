/*
 * Turns a native code address into a function name, source position and image name from two
 * sources: the debug data of the snapshotted images, and dladdr. A result prefetched in the batch
 * cache is used as it stands; otherwise the image is located and read for this one address. When
 * that gives no symbol, the dynamic linker's symbol, the image's base name and the unknown labels
 * follow in that order. The C functions run the same path without a cache; their resolver is an
 * ElfMemoryMap the caller must delete.
 */
#include "vurevured/java/agent/symbol_resolution.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vurevured_java_agent {

namespace {

// __cxa_demangle returns a malloc'ed string, freed here after the copy, or null for a name that is
// not mangled; a C function's name thus comes back unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (demangled == nullptr) return name;
  std::string out(demangled);
  free(demangled);
  return out;
}

}  // namespace

// Copies `text` into `buffer` NUL-terminated, at most buffer_size - 1 (> 0) characters.
static void CopyOut(const std::string& text, char* buffer, int buffer_size) {
  // With buffer_size 8 a longer text gives n = 7: seven characters, then the NUL.
  const size_t n = std::min(text.size(), static_cast<size_t>(buffer_size - 1));
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Expects a fresh `symbol`: the image path is appended to `library`, and a field without an answer
// keeps what it held, such as line -1.
void SymbolResolutionContext::FillSymbolInfo(SymbolAtAddress* symbol) const {
  const uint64_t address = reinterpret_cast<uintptr_t>(symbol->address);
  dwarf2reader::AddressQuery* query = nullptr;
  if (address_cache != nullptr) query = address_cache->GetResult(symbol->address);
  dwarf2reader::AddressQuery own;
  if (query == nullptr) {
    if (LoadedElf* elf = elf_map->Locate(address); elf != nullptr) {
      own.address = address;
      own.load_bias = elf->load_bias;
      std::vector<dwarf2reader::AddressQuery*> one = {&own};
      // A null name sends the address on to the dladdr answers below.
      if (!stackframe::HandleElfResults(&one, elf)) own.symbol_name = nullptr;
      query = &own;
    }
  }
  // Asked even when the debug data has the name, because the image path in `library` comes from
  // here.
  Dl_info info;
  const bool found = dladdr(symbol->address, &info) != 0;
  if (query != nullptr && query->symbol_name != nullptr) {
    symbol->function_name = Demangle(query->symbol_name);
    if (query->line != 0) {
      // A file of directory 0 in a version-5 unit has no directory of its own.
      symbol->file_name = query->directory.empty()
                              ? std::string(query->file_name)
                              : std::string(query->directory) + "/" +
                                    std::string(query->file_name);
      symbol->line = static_cast<int>(query->line);
    }
    // Address 0x7f0000001234 with load bias 0x7f0000000000 and symbol value 0x1200 gives offset
    // 0x34.
    symbol->offset = static_cast<int64_t>(address - query->load_bias - query->symbol_value);
    if (found && info.dli_fname != nullptr) {
      symbol->library += std::string(" (") + info.dli_fname + ")";
    }
    return;
  }
  if (found) {
    // An address in an image without a symbol for it (a stripped library's internal function)
    // is at least named by its image: it is no generated code.
    if (info.dli_sname != nullptr) {
      symbol->function_name = info.dli_sname;
    } else if (info.dli_fname != nullptr) {
      // "/usr/lib/libfoo.so" becomes "[libfoo.so]".
      const char* slash = strrchr(info.dli_fname, '/');
      symbol->function_name =
          std::string("[") + (slash != nullptr ? slash + 1 : info.dli_fname) + "]";
    } else {
      symbol->function_name = kUnknownFrameName;
    }
    if (info.dli_fname != nullptr) {
      symbol->library += std::string(" (") + info.dli_fname + ")";
    } else {
      symbol->library = kUnknownLibrary;
    }
    return;
  }
  symbol->function_name = kUnknownFrameName;
  symbol->library = kUnknownLibrary;
}

}  // namespace vurevured_java_agent

using vurevured_java_agent::CopyOut;
using vurevured_java_agent::ElfMemoryMap;
using vurevured_java_agent::SymbolAtAddress;
using vurevured_java_agent::SymbolResolutionContext;

extern "C" {

void* VornelGetDebugInfoResolver() { return new ElfMemoryMap(); }

void VornelLookupDebugInfo(void* resolver, uintptr_t address, char* function_name,
                           char* file_name, int* line_number, char* library_name,
                           int buffer_size) {
  // Leaves every output untouched, *line_number included.
  if (resolver == nullptr || buffer_size <= 0) return;
  SymbolAtAddress symbol;
  symbol.address = reinterpret_cast<const void*>(address);
  SymbolResolutionContext{static_cast<ElfMemoryMap*>(resolver), nullptr}.FillSymbolInfo(&symbol);
  CopyOut(symbol.function_name, function_name, buffer_size);
  CopyOut(symbol.file_name, file_name, buffer_size);
  CopyOut(symbol.library, library_name, buffer_size);
  *line_number = symbol.line;
}

void VornelDeleteDebugInfoResolver(void* resolver) {
  delete static_cast<ElfMemoryMap*>(resolver);
}

}  // extern "C"
