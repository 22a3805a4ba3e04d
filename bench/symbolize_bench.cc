// Demangling against the C++ runtime's abi::__cxa_demangle, and symbolization against glibc's
// backtrace_symbols, on the same inputs.
//
// The demanglers produce different texts (ours is terse: "()" and "<>" for lists), so this
// compares the cost of turning the same names into readable form. backtrace_symbols names only
// exported symbols, from memory; Symbolize reads .symtab from disk and caches names, so it is
// measured both on repeated addresses (cache hits) and on more distinct addresses than the cache
// holds (every look-up a scan of the symbol table).
#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/harness.h"
#include "core/debugging/internal/demangle.h"
#include "core/debugging/symbolize.h"

namespace {

const char* const kMangledNames[] = {
    "_ZN4core20InitializeSymbolizerEPKc",
    "_ZN4core18debugging_internal11VDSOSupportC1Ev",
    "_ZN4core13time_internal4tzdb12_GLOBAL__N_118FileZoneInfoSourceD2Ev",
    "_ZNSt3__u6vectorINS_12basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEENS4_IS6_EEE9push_"
    "backERKS6_",
    "_ZZN4base6subtle6percpu14PerCpuSpinLock11TryLockImplElENKUlvE_clEv",
    "_ZNK4core4CordcvNSt3__u12basic_stringIcNS1_11char_traitsIcEENS1_9allocatorIcEEEEEv",
    "_ZN4core12_GLOBAL__N_16customE.0",
    "_ZNSt6vectorIiSaIiEE9push_backERKi",
    "_ZN1AIJLi1ELi2EEE1fEv",
    "_ZN3Foo3barB5cxx11Ev",
};
constexpr int kNames = sizeof(kMangledNames) / sizeof(kMangledNames[0]);
constexpr int kDemangleRounds = 1000;

// A short stack to name: Outer -> Middle -> Leaf, recorded in Leaf.
void* g_frames[8];
int g_depth = 0;
__attribute__((noinline)) void Leaf() {
  g_depth = backtrace(g_frames, 8);
  asm volatile("");
}
__attribute__((noinline)) void Middle() {
  Leaf();
  asm volatile("");
}
__attribute__((noinline)) void Outer() {
  Middle();
  asm volatile("");
}

// Addresses spread over the program's first executable segment.
std::vector<void*> TextAddresses(size_t count) {
  struct Range {
    uintptr_t start = 0;
    uintptr_t size = 0;
  } range;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<Range*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
          if (phdr.p_type == PT_LOAD && (phdr.p_flags & PF_X) != 0) {
            out->start = info->dlpi_addr + phdr.p_vaddr;
            out->size = phdr.p_memsz;
            break;
          }
        }
        return 1;
      },
      &range);
  std::vector<void*> addresses;
  for (size_t i = 0; i < count; ++i) {
    addresses.push_back(reinterpret_cast<void*>(range.start + range.size * i / count));
  }
  return addresses;
}

}  // namespace

int main(int, char** argv) {
  core::InitializeSymbolizer(argv[0]);

  char out[1024];
  size_t peer_size = 1024;
  char* peer_buf = static_cast<char*>(std::malloc(peer_size));
  bench::Compare(
      "demangle 10 names", "abi::__cxa_demangle", int64_t{kNames} * kDemangleRounds,
      [&] {
        size_t total = 0;
        for (int r = 0; r < kDemangleRounds; ++r) {
          for (const char* name : kMangledNames) {
            if (core::debugging_internal::Demangle(name, out, sizeof(out))) total += out[0];
          }
        }
        return total;
      },
      [&] {
        size_t total = 0;
        for (int r = 0; r < kDemangleRounds; ++r) {
          for (const char* name : kMangledNames) {
            int status = 0;
            char* result = abi::__cxa_demangle(name, peer_buf, &peer_size, &status);
            if (result != nullptr) {
              peer_buf = result;
              total += result[0];
            }
          }
        }
        return total;
      });

  // A short stack of return addresses, named over and over (as repeated dumps do).
  // Only frames that both sides can name (the C library's own frames have no exported names).
  Outer();
  void* frames[8];
  int depth = 0;
  for (int i = 0; i < g_depth; ++i) {
    if (core::Symbolize(g_frames[i], out, sizeof(out))) frames[depth++] = g_frames[i];
  }
  constexpr int kStackRounds = 1000;
  bench::Compare(
      "symbolize a stack, repeated (cache hits)", "backtrace_symbols",
      int64_t{depth} * kStackRounds,
      [&] {
        size_t total = 0;
        for (int r = 0; r < kStackRounds; ++r) {
          for (int i = 0; i < depth; ++i) {
            if (core::Symbolize(frames[i], out, sizeof(out))) total += std::strlen(out);
          }
        }
        return total;
      },
      [&] {
        size_t total = 0;
        for (int r = 0; r < kStackRounds; ++r) {
          char** names = backtrace_symbols(frames, depth);
          for (int i = 0; i < depth; ++i) total += std::strlen(names[i]);
          std::free(names);
        }
        return total;
      });

  // More distinct addresses than the 512-entry cache holds: each look-up scans .symtab.
  const std::vector<void*> spread = TextAddresses(2048);
  bench::Compare(
      "symbolize 2048 distinct addresses (misses)", "backtrace_symbols",
      static_cast<int64_t>(spread.size()),
      [&] {
        size_t total = 0;
        for (void* pc : spread) {
          if (core::Symbolize(pc, out, sizeof(out))) total += std::strlen(out);
        }
        return total;
      },
      [&] {
        size_t total = 0;
        char** names = backtrace_symbols(spread.data(), static_cast<int>(spread.size()));
        for (size_t i = 0; i < spread.size(); ++i) total += std::strlen(names[i]);
        std::free(names);
        return total;
      },
      bench::Options{1, 5});
  std::free(peer_buf);
  return 0;
}
