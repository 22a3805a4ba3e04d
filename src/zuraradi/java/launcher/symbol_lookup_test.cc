// The executable's dlsym and dlvsym: a look-up in the C library's handle answers the executable's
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

// The executable's own definition of `name`, read from its symbol table, or null.
void* ExecutableOwn(const char* name) {
  Dl_info info;
  REQUIRE(dladdr(reinterpret_cast<void*>(&ExecutableOwn), &info) != 0);
  return lookup_dynsym(static_cast<const ElfW(Ehdr)*>(info.dli_fbase), name, true);
}

using DlvsymFn = void* (*)(void*, const char*, const char*);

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

TEST_CASE("dlvsym in the C library's handle answers the replacements of default versions") {
  struct Case {
    const char* name;
    const char* version;
    bool default_version;  // the C library's default version of the name, the one dlsym finds
  };
  const Case cases[] = {
      {"sigaction", "GLIBC_2.2.5", true},
      {"signal", "GLIBC_2.2.5", true},
      {"dlopen", "GLIBC_2.34", true},
      // The version dlopen had before, another name of the same definition.
      {"dlopen", "GLIBC_2.2.5", true},
      {"dlclose", "GLIBC_2.34", true},
      {"stdout", "GLIBC_2.2.5", true},
      {"getpid", "GLIBC_2.2.5", true},
      {"strdup", "GLIBC_2.2.5", true},
      // The executable's memcpy (where it has one) replaces the current one; the first version
      // is another function, which stays the C library's.
      {"memcpy", "GLIBC_2.14", true},
      {"memcpy", "GLIBC_2.2.5", false},
      {"free", "GLIBC_9.9", false},
      {"no_such_symbol_anywhere", "GLIBC_2.2.5", false},
  };
  // The C library's own dlvsym: what the look-up answers without the executable's.
  const auto theirs_dlvsym = reinterpret_cast<DlvsymFn>(CLibraryOwn("dlvsym"));
  REQUIRE(reinterpret_cast<void*>(theirs_dlvsym) != nullptr);
  REQUIRE_NE(reinterpret_cast<void*>(theirs_dlvsym), reinterpret_cast<void*>(&::dlvsym));
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_LOCAL);
  REQUIRE(libc != nullptr);
  int replaced = 0;
  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + "@" + c.version;
    CAPTURE(name);
    void* const theirs = theirs_dlvsym(libc, c.name, c.version);
    dlerror();
    void* const own = ExecutableOwn(c.name);
    void* const expected = own != nullptr && c.default_version ? own : theirs;
    if (expected != theirs) ++replaced;
    EXPECT_EQ(dlvsym(libc, c.name, c.version), expected);
    // dlerror reports the failure of the look-up, and only of a failed one.
    EXPECT_EQ(dlerror() != nullptr, expected == nullptr);
    if (c.default_version && theirs != nullptr) EXPECT_EQ(CLibraryOwn(c.name), theirs);
    // RTLD_DEFAULT is the C library's answer, made from the caller's object.
    EXPECT_EQ(dlvsym(RTLD_DEFAULT, c.name, c.version),
              theirs_dlvsym(RTLD_DEFAULT, c.name, c.version));
  }
  // sigaction, signal, dlopen (twice), dlclose and stdout are the executable's in every build.
  EXPECT(replaced >= 6);
  dlclose(libc);
}

TEST_CASE("look-ups in another namespace's C library answer that C library's definitions") {
  // The objects of a namespace of dlmopen bind to their own C library's allocator and signal
  // functions, not to the executable's.
  void* other = dlmopen(LM_ID_NEWLM, "libc.so.6", RTLD_NOW);
  REQUIRE(other != nullptr);
  struct link_map* map = nullptr;
  REQUIRE_EQ(dlinfo(other, RTLD_DI_LINKMAP, &map), 0);
  const auto* ehdr = reinterpret_cast<const ElfW(Ehdr)*>(map->l_addr);
  for (const char* name : {"sigaction", "dlopen", "free", "stdout"}) {
    CAPTURE(std::string(name));
    void* const theirs = lookup_dynsym(ehdr, name, true);
    REQUIRE(theirs != nullptr);
    REQUIRE_NE(theirs, CLibraryOwn(name));
    EXPECT_EQ(dlsym(other, name), theirs);
    EXPECT_EQ(dlvsym(other, name, "GLIBC_2.2.5"), theirs);
  }
  dlclose(other);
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
  // The same with a version: the library's own search list (itself, the C library and what a
  // sanitizer's runtime brings) holds no compression library, which the executable's holds.
  const auto next_versioned = reinterpret_cast<void* (*)(const char*, const char*)>(
      dlsym(module, "next_lookup_module_next_versioned"));
  REQUIRE(reinterpret_cast<void*>(next_versioned) != nullptr);
  EXPECT_EQ(next_versioned("getpid", "GLIBC_2.2.5"), CLibraryOwn("getpid"));
  EXPECT(dlvsym(RTLD_NEXT, "compressBound", "ZLIB_1.2.0") != nullptr);
  EXPECT_EQ(next_versioned("compressBound", "ZLIB_1.2.0"), nullptr);
  dlclose(module);
  dlclose(local);
}

}  // namespace
