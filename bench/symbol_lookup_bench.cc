// Look-ups in the C library's handle through the executable's dlsym and dlvsym (the launcher's,
// which answer the executable's replacements of the C library's functions) against the C
// library's own dlsym and dlvsym, called directly: a name the executable replaces (free), a name
// it leaves to the C library (getpid) and a name no object defines. Each line checks once that
// both sides answer what they should (the executable's free against the C library's, the same
// answer for the others), then times 10,000 look-ups a call; the goal beside a line is the ratio
// to stay under.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/elf_dynsym.h"
#include "bench/harness.h"

namespace {

constexpr int64_t kLookups = 10000;
// The executable's answer costs its own symbol search and a search of the objects' address
// ranges beyond the C library's look-up, with dlvsym a search of the C library's symbols for its
// default version too; a name it does not replace costs the symbol search.
constexpr double kReplacedGoal = 2.5;
constexpr double kReplacedVersionedGoal = 3.0;
constexpr double kOtherGoal = 1.3;

using DlsymFn = void* (*)(void*, const char*);
using DlvsymFn = void* (*)(void*, const char*, const char*);

// The C library's own definition of `name`, read from its symbol table.
void* CLibraryOwn(void* handle, const char* name) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) bench::Fail("symbol_lookup", "no link map");
  return lookup_dynsym(reinterpret_cast<const ElfW(Ehdr)*>(map->l_addr), name, true);
}

struct Row {
  const char* name;
  const char* version;  // for dlvsym; null for dlsym
  bool replaced;        // the executable's definition answers
};

}  // namespace

int main() {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr) bench::Fail("symbol_lookup", "the C library is not loaded");
  const auto their_dlsym = reinterpret_cast<DlsymFn>(CLibraryOwn(libc, "dlsym"));
  const auto their_dlvsym = reinterpret_cast<DlvsymFn>(CLibraryOwn(libc, "dlvsym"));
  if (their_dlsym == nullptr || their_dlvsym == nullptr ||
      reinterpret_cast<void*>(their_dlsym) == reinterpret_cast<void*>(&::dlsym)) {
    bench::Fail("symbol_lookup", "the program does not export its own dlsym");
  }
  const Row rows[] = {
      {"free", nullptr, true},
      {"getpid", nullptr, false},
      {"no_such_symbol_anywhere", nullptr, false},
      {"free", "GLIBC_2.2.5", true},
      {"getpid", "GLIBC_2.2.5", false},
  };
  for (const Row& row : rows) {
    const bool versioned = row.version != nullptr;
    auto ours = [&] {
      return versioned ? ::dlvsym(libc, row.name, row.version) : ::dlsym(libc, row.name);
    };
    auto theirs = [&] {
      return versioned ? their_dlvsym(libc, row.name, row.version) : their_dlsym(libc, row.name);
    };
    void* const expected =
        row.replaced ? reinterpret_cast<void*>(dlsym(RTLD_DEFAULT, row.name)) : theirs();
    if (ours() != expected || (row.replaced && expected == theirs())) {
      std::printf("wrong answer: %s\n", row.name);
    }
    const std::string what = std::string(versioned ? "dlvsym " : "dlsym ") + row.name +
                             (versioned ? std::string("@") + row.version : std::string());
    bench::Options options;
    options.goal = !row.replaced ? kOtherGoal : versioned ? kReplacedVersionedGoal : kReplacedGoal;
    bench::Compare(
        what, versioned ? "C library's dlvsym" : "C library's dlsym", kLookups,
        [&] {
          uintptr_t acc = 0;
          for (int64_t i = 0; i < kLookups; ++i) acc += reinterpret_cast<uintptr_t>(ours());
          return acc;
        },
        [&] {
          uintptr_t acc = 0;
          for (int64_t i = 0; i < kLookups; ++i) acc += reinterpret_cast<uintptr_t>(theirs());
          return acc;
        },
        options);
  }
  return 0;
}
