// The executable's dlsym: a look-up in the C library's handle answers the executable's
// replacements, every other look-up what the C library answers, and RTLD_NEXT keeps its caller.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>

#include <string>

#include "base/elf_dynsym.h"
#include "testing/test.h"

namespace {

// The C library's own definition of `name`, read from its symbol table.
void* CLibraryOwn(const char* name) {
  void* handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  REQUIRE(handle != nullptr);
  struct link_map* map = nullptr;
  REQUIRE_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  dlclose(handle);
  return lookup_dynsym(reinterpret_cast<const ElfW(Ehdr)*>(map->l_addr), name, true);
}

TEST_CASE("dlsym in the C library's handle answers the executable's replacements") {
  struct Case {
    const char* name;
    void* own;  // the executable's definition, or null for a name it does not define
  };
  const Case cases[] = {
      {"sigaction", reinterpret_cast<void*>(&::sigaction)},
      {"signal", reinterpret_cast<void*>(&::signal)},
      {"dlopen", reinterpret_cast<void*>(&::dlopen)},
      {"dlclose", reinterpret_cast<void*>(&::dlclose)},
      // A variable of the C library's that the executable holds the copy of, which the C library
      // itself uses.
      {"stdout", reinterpret_cast<void*>(&stdout)},
      {"getpid", nullptr},
      {"strdup", nullptr},
  };
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_LOCAL);
  REQUIRE(libc != nullptr);
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    void* theirs = CLibraryOwn(c.name);
    REQUIRE(theirs != nullptr);
    REQUIRE_NE(theirs, c.own);
    void* const expected = c.own != nullptr ? c.own : theirs;
    EXPECT_EQ(dlsym(libc, c.name), expected);
    if (c.own == nullptr) continue;
    // RTLD_DEFAULT finds the executable's first; RTLD_NEXT from the executable one after it (the
    // C library's, or a sanitizer's in between).
    EXPECT_EQ(dlsym(RTLD_DEFAULT, c.name), c.own);
    void* const next = dlsym(RTLD_NEXT, c.name);
    EXPECT(next != nullptr);
    EXPECT_NE(next, c.own);
  }
  EXPECT_EQ(dlsym(libc, "no_such_symbol_anywhere"), nullptr);
  EXPECT(dlerror() != nullptr);
  dlclose(libc);
}

TEST_CASE("dlsym with RTLD_NEXT from a library searches the objects after that library") {
  // Loaded on its own first: no other look-up finds its names, and dlerror reports no error of
  // the look-ups made on the way to its answer.
  void* local = dlopen(VORNEL_NEXT_LOOKUP_MODULE, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(local != nullptr);
  dlerror();
  EXPECT(dlsym(local, "next_lookup_module_marker") != nullptr);
  EXPECT_EQ(dlerror(), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "next_lookup_module_marker"), nullptr);
  EXPECT(dlerror() != nullptr);
  void* module = dlopen(VORNEL_NEXT_LOOKUP_MODULE, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
  REQUIRE(module != nullptr);
  void* const bound_fn = dlsym(module, "next_lookup_module_dlsym");
  void* const next_fn = dlsym(module, "next_lookup_module_next");
  REQUIRE(bound_fn != nullptr);
  REQUIRE(next_fn != nullptr);
  const auto bound = reinterpret_cast<void* (*)()>(bound_fn);
  const auto next = reinterpret_cast<void* (*)(const char*)>(next_fn);
  // The library's calls reach the executable's dlsym.
  EXPECT_EQ(bound(), reinterpret_cast<void*>(&::dlsym));
  // Nothing after the library defines its own function: a look-up made as if from the executable
  // would find the library's, which is in the global scope.
  EXPECT(dlsym(module, "next_lookup_module_marker") != nullptr);
  EXPECT_EQ(next("next_lookup_module_marker"), nullptr);
  EXPECT_EQ(next("getpid"), CLibraryOwn("getpid"));
  dlclose(module);
  dlclose(local);
}

}  // namespace
