/*
 * Checks address and symbol lookups against the C library's own answers: dl_iterate_phdr supplies
 * the expected object for an address, dlsym the expected pointer for a name. Record is the
 * callback handed to vornel_find_phdr; it fills a Found and returns a marker value that the tests
 * look for as the lookup's result. The tests also load and unload a module to see the table's
 * address follow the object list, and run lookups from several threads and from a signal handler.
 */
#include "base/loaded_objects.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/elf_dynsym.h"
#include "testing/test.h"

namespace {

struct Object {
  std::string name;
  ElfW(Addr) addr;
  const ElfW(Phdr) * phdr;
  int phnum;
  uintptr_t first;  // first and last byte of its loadable segments
  uintptr_t last;
};

std::vector<Object> LoadedObjects() {
  std::vector<Object> out;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* arg) {
        // The range starts inverted, first at the highest address and last at 0, so that the first
        // loadable segment sets both ends.
        Object o{info->dlpi_name,  info->dlpi_addr, info->dlpi_phdr,
                 info->dlpi_phnum, ~uintptr_t{0},   0};
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type != PT_LOAD) continue;
          o.first = std::min<uintptr_t>(o.first, info->dlpi_addr + p.p_vaddr);
          // The end is inclusive: load address 0x1000, p_vaddr 0x200 and p_memsz 0x100 give
          // 0x12ff.
          o.last = std::max<uintptr_t>(o.last, info->dlpi_addr + p.p_vaddr + p.p_memsz - 1);
        }
        static_cast<std::vector<Object>*>(arg)->push_back(o);
        // Zero keeps the iteration going; any other value would end the list at this object.
        return 0;
      },
      &out);
  return out;
}

struct Found {
  int calls = 0;
  Object object;
};

// Returns 7 so that a passed-on result differs from the 0 expected when no object holds the
// address, and from the -1 for an unexpected structure size.
int Record(struct dl_phdr_info* info, size_t size, void* arg) {
  auto* f = static_cast<Found*>(arg);
  ++f->calls;
  f->object = {info->dlpi_name, info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum, 0, 0};
  return size == sizeof(struct dl_phdr_info) ? 7 : -1;
}

void ExpectTableAgrees() {
  const std::vector<Object> objects = LoadedObjects();
  REQUIRE_GT(objects.size(), 3u);
  uintptr_t lowest = ~uintptr_t{0};
  for (const Object& o : objects) {
    lowest = std::min(lowest, o.first);
    // Both ends and the middle are tried. The middle may fall in a gap between two segments, and
    // the object must be found there too.
    for (uintptr_t address : {o.first, o.first + (o.last - o.first) / 2, o.last}) {
      Found f;
      CAPTURE(o.name);
      CAPTURE(address);
      EXPECT_EQ(vornel_find_phdr(address, Record, &f), 7);
      EXPECT_EQ(f.calls, 1);
      EXPECT_EQ(f.object.name, o.name);
      EXPECT_EQ(f.object.addr, o.addr);
      EXPECT_EQ(f.object.phdr, o.phdr);
      EXPECT_EQ(f.object.phnum, o.phnum);
    }
  }
  Found below;
  // One byte below the lowest segment belongs to no listed object, so the callback must not run.
  EXPECT_EQ(vornel_find_phdr(lowest - 1, Record, &below), 0);
  EXPECT_EQ(below.calls, 0);
}

// The C library loads some objects by itself (name-service modules, character-set converters),
// which neither its dynamic linker nor the program's dlopen reports; this reports the change as a
// dynamic linker with the hook would, so that earlier tests' loads do not matter here.
// (The record is the one the dynamic linker keeps in the program's DT_DEBUG entry.)
void ReportChangeAsTheDynamicLinkerWould() {
  REQUIRE(reinterpret_cast<void*>(_vornel_dl_debug_state_hook) != nullptr);
  struct r_debug* record = nullptr;
  for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_DEBUG) record = reinterpret_cast<struct r_debug*>(d->d_un.d_ptr);
  }
  REQUIRE(record != nullptr);
  // The change is announced on a copy, which leaves the dynamic linker's own record untouched; the
  // second call then passes that record with its real state.
  struct r_debug changing = *record;
  changing.r_state = r_debug::RT_ADD;
  _vornel_dl_debug_state_hook(&changing);
  _vornel_dl_debug_state_hook(record);
}

TEST_CASE("vornel_find_phdr agrees with dl_iterate_phdr across dlopen and dlclose") {
  ReportChangeAsTheDynamicLinkerWould();
  ExpectTableAgrees();
  // Table pointers are only compared, never followed, since a later load may replace the table.
  const void* before = base::loaded_objects_internal::CurrentTable();
  void* handle = dlopen(BASE_TEST_LOADABLE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(handle != nullptr);
  const void* loaded = base::loaded_objects_internal::CurrentTable();
  EXPECT_NE(loaded, before);
  ExpectTableAgrees();
  // Opening it again leaves the object list as it was: the table stays.
  void* again = dlopen(BASE_TEST_LOADABLE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(again == handle);
  EXPECT_EQ(base::loaded_objects_internal::CurrentTable(), loaded);
  // Both opens share one handle and a reference count: this close takes it from 2 to 1, and the
  // next one unloads the module, which must change the table.
  EXPECT_EQ(dlclose(again), 0);
  EXPECT_EQ(dlclose(handle), 0);
  EXPECT_NE(base::loaded_objects_internal::CurrentTable(), loaded);
  ExpectTableAgrees();
  EXPECT_EQ(base::loaded_objects_internal::BusyLookups(), 0u);
}

// l_addr is the load bias, which is the ELF header's address only for an object linked from
// address 0, as shared libraries normally are.
const ElfW(Ehdr) * HeaderOf(void* handle) {
  struct link_map* map = nullptr;
  REQUIRE_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  return reinterpret_cast<const ElfW(Ehdr)*>(map->l_addr);
}

// Finds the object by its load address and walks its dynamic section up to DT_NULL; false also
// when no loaded object has that address.
bool HasDynamicTag(const ElfW(Ehdr) * ehdr, ElfW(Sxword) tag) {
  for (const auto& o : LoadedObjects()) {
    if (o.addr == reinterpret_cast<ElfW(Addr)>(ehdr)) {
      for (int i = 0; i < o.phnum; ++i) {
        if (o.phdr[i].p_type != PT_DYNAMIC) continue;
        for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(o.addr + o.phdr[i].p_vaddr);
             d->d_tag != DT_NULL; ++d) {
          if (d->d_tag == tag) return true;
        }
      }
    }
  }
  return false;
}

TEST_CASE("lookup_dynsym finds what dlsym finds, through either hash table and IFUNCs") {
  struct Case {
    const char* library;
    bool sysv_hash;  // whether it carries a System V hash table (which is used first)
    std::vector<const char*> names;
    // The JVM library stays loaded: its constructors' allocations would show as leaks once it is
    // unloaded.
    bool unload;
  };
  const Case cases[] = {
      // memcpy is an indirect function there.
      {"libc.so.6", true, {"memcpy", "printf", "dl_iterate_phdr", "environ"}, true},
      {BASE_TEST_JVM_PATH,
       false,
       {"JNI_CreateJavaVM", "JNI_GetDefaultJavaVMInitArgs", "JVM_ArrayCopy"},
       false},
  };
  for (const Case& c : cases) {
    const std::string library = c.library;
    CAPTURE(library);
    // RTLD_NOLOAD gives a handle only if the library is loaded already. Success adds a reference
    // just as a real load does, so the dlclose below balances either path.
    void* handle = dlopen(c.library, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) handle = dlopen(c.library, RTLD_LAZY | RTLD_LOCAL);
    REQUIRE(handle != nullptr);
    const ElfW(Ehdr)* ehdr = HeaderOf(handle);
    // Confirms the premise of the case: without the expected tables, the lookups below would not
    // exercise the intended hash path.
    EXPECT_EQ(HasDynamicTag(ehdr, DT_HASH), c.sysv_hash);
    EXPECT(HasDynamicTag(ehdr, DT_GNU_HASH));
    for (const char* name : c.names) {
      const std::string symbol = name;
      CAPTURE(symbol);
      void* expected = dlsym(handle, name);
      REQUIRE(expected != nullptr);
      EXPECT_EQ(lookup_dynsym(ehdr, name, true), expected);
    }
    EXPECT_EQ(lookup_dynsym(ehdr, "no_such_symbol_anywhere", true), nullptr);
    if (c.unload) dlclose(handle);
  }
}

TEST_CASE("Concurrent lookups see a whole table while dlopen and dlclose replace it") {
  constexpr int kReaders = 3;
  constexpr int kRounds = 40;
  const auto address = reinterpret_cast<uintptr_t>(&ExpectTableAgrees);
  Found expected;
  // The address lies in this test's own code, which stays loaded, so each table must give this
  // same answer.
  REQUIRE_EQ(vornel_find_phdr(address, Record, &expected), 7);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Found f;
        if (vornel_find_phdr(address, Record, &f) != 7 || f.object.addr != expected.object.addr ||
            f.object.name != expected.object.name) {
          // Readers only count mismatches; the main thread checks the total after joining them.
          wrong.fetch_add(1);
        }
      }
    });
  }
  // Each round changes the object list twice, so 40 rounds make 80 changes under the readers.
  for (int round = 0; round < kRounds; ++round) {
    void* handle = dlopen(BASE_TEST_LOADABLE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    REQUIRE(handle != nullptr);
    EXPECT_EQ(dlclose(handle), 0);
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(base::loaded_objects_internal::BusyLookups(), 0u);
}

// The thread inside dl_iterate_phdr's callback holds the dynamic linker's lock.
std::atomic<int> lookup_result{-1};

void LookUpInHandler(int) {
  Found f;
  lookup_result.store(vornel_find_phdr(reinterpret_cast<uintptr_t>(&LookUpInHandler), Record, &f));
}

TEST_CASE("vornel_find_phdr completes in a signal handler while the loader lock is held") {
  std::atomic<bool> inside{false}, release{false};
  // A lambda passed as a C callback cannot capture, so the two flags travel through the void
  // pointer.
  struct Arg {
    std::atomic<bool>* inside;
    std::atomic<bool>* release;
  } arg = {&inside, &release};
  std::thread holder([&arg] {
    dl_iterate_phdr(
        [](struct dl_phdr_info*, size_t, void* p) {
          auto* a = static_cast<Arg*>(p);
          a->inside->store(true);
          while (!a->release->load()) std::this_thread::yield();
          // Nonzero ends the iteration, so the callback waits for release just once.
          return 1;
        },
        &arg);
  });
  while (!inside.load()) std::this_thread::yield();
  struct sigaction action = {}, old = {};
  action.sa_handler = LookUpInHandler;
  REQUIRE_EQ(sigaction(SIGUSR2, &action, &old), 0);
  lookup_result.store(-1);
  // raise returns only after the handler has run on this thread, so the result can be read at
  // once. A lookup that waited for the loader lock would hang here, as release is set further
  // down.
  raise(SIGUSR2);
  EXPECT_EQ(lookup_result.load(), 7);
  release.store(true);
  holder.join();
  sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
