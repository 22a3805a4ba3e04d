/*
 * Keeps an address-sorted copy of the dynamic linker's object list that lookups search without a
 * lock. SetUp finds the debug record and the hook variable, claims the hook if it is free and
 * builds the first table; if another object's code holds the hook, lookups are forwarded to that
 * object. From then on the dlopen and dlclose wrappers report through Notify to the stored hook,
 * here DlDebugStateHook, which runs BuildTable and, if the list changed, Install. Readers and the
 * refresher meet in current_slot, busy and the tables' reference counts. Two refreshes must not
 * overlap; the wrappers' mutex keeps theirs apart.
 */
#include "base/loaded_objects.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/elf_dynsym.h"
#include "core/base/attributes.h"
#include "core/base/internal/fork_locks.h"
#include "core/base/internal/raw_logging.h"

extern "C" const char VornelRuntimeLoadedObjectsLinked = 0;

extern "C" {
// SetUp finds this variable by name in the program's dynamic symbols, so it must stay exported and
// its name must match kHookName.
void (*_vornel_dl_debug_state_hook)(struct r_debug*) = nullptr;
}

namespace base {
namespace loaded_objects_internal {
namespace {

constexpr int kTableSlots = 4;
constexpr size_t kInsertionRun = 7;
constexpr char kVdsoName[] = "linux-vdso.so.1";
constexpr char kHookName[] = "_vornel_dl_debug_state_hook";
constexpr char kLookupName[] = "vornel_find_phdr";

struct Entry {
  uint64_t image_start;  // address of the object's ELF header
  uint64_t first_vaddr;  // first loadable segment's address, rounded down to a page
  uint64_t name_offset;  // from the table's start
  uint64_t position;     // in the dynamic linker's list
};
// Four 8-byte fields leave no padding, so BuildTable can compare entries byte by byte.
static_assert(sizeof(Entry) == 32);

struct Table {
  uint64_t refs;
  uint64_t count;
  uint64_t size;
  Entry entries[];  // count entries, the zero sentinel, then the names
};
// refs fills the first 8 bytes; BuildTable's comparison relies on everything after them being
// content.
static_assert(sizeof(Table) == 24);

// The state below has constant initial values because setup runs from .preinit_array, before
// constructors; a dynamic initialiser running later would wipe what setup stored.
CORE_CONST_INIT Table* tables[kTableSlots] = {};
CORE_CONST_INIT std::atomic<int> current_slot{0};
CORE_CONST_INIT std::atomic<uint64_t> busy{0};
using LookupFn = int (*)(uintptr_t, VornelPhdrCallback, void*);
CORE_CONST_INIT std::atomic<LookupFn> delegate{nullptr};
CORE_CONST_INIT const ElfW(Ehdr) * main_exe_ehdr = nullptr;
CORE_CONST_INIT ElfW(Addr) main_exe_relocation = 0;
// -1 matches no r_debug state, so the first consistent report counts as a change and builds a
// table.
CORE_CONST_INIT int last_state = -1;
CORE_CONST_INIT std::atomic<int> refresh_depth{0};
CORE_CONST_INIT std::atomic<int> setup_calls{0};

uint64_t PageSize() { return static_cast<uint64_t>(getpagesize()); }
// With 4096-byte pages, 1 and 4096 both give 4096, and 4097 gives 8192.
uint64_t RoundUp(uint64_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

void* MapRaw(uint64_t size) {
  // syscall reads every argument as a long: an int would leave the register's upper half to
  // chance.
  const long p = syscall(SYS_mmap, nullptr, size, long{PROT_READ | PROT_WRITE},
                         long{MAP_PRIVATE | MAP_ANONYMOUS}, long{-1}, long{0});
  // Failures lie in -4095 to -1, which no mapping's address can be; the -1 that syscall returns is
  // among them.
  if (p < 0 && p > -4096) return nullptr;
  return reinterpret_cast<void*>(p);
}
void UnmapRaw(void* p, uint64_t size) { syscall(SYS_munmap, p, size); }

uint64_t LoadRefs(Table* t) { return __atomic_load_n(&t->refs, __ATOMIC_ACQUIRE); }
void AddRef(Table* t) { __atomic_add_fetch(&t->refs, 1, __ATOMIC_ACQ_REL); }
// The release half pairs with the acquire in LoadRefs: a refresh that reads 0 knows the lookups
// have finished reading the table before it unmaps it.
void DropRef(Table* t) { __atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL); }
Table* Slot(int i) { return __atomic_load_n(&tables[i], __ATOMIC_ACQUIRE); }
void SetSlot(int i, Table* t) { __atomic_store_n(&tables[i], t, __ATOMIC_RELEASE); }

[[noreturn]] void Fail(const char* what) {
  core::raw_log_internal::AsyncSignalSafeWriteToStderr(what, strlen(what));
  abort();
}

void Pause() { __builtin_ia32_pause(); }

// ELF orders loadable segments by ascending address, so the first one is also the lowest.
const ElfW(Phdr) * FirstLoad(const ElfW(Phdr) * phdrs, int count) {
  for (int i = 0; i < count; ++i) {
    if (phdrs[i].p_type == PT_LOAD) return &phdrs[i];
  }
  return nullptr;
}

// e_phoff is a file offset. It serves as a memory offset because the first segment maps the file
// from its start, header and program headers included.
const ElfW(Phdr) * Phdrs(const ElfW(Ehdr) * ehdr) {
  return reinterpret_cast<const ElfW(Phdr)*>(reinterpret_cast<const char*>(ehdr) + ehdr->e_phoff);
}

// Sorts by image start: insertion-sorted runs, then merges through `scratch`.
void SortEntries(Entry* e, Entry* scratch, size_t n) {
  // For n = 20 the sorted runs are 0-6, 7-13 and 14-19. They stay short, so the quadratic
  // insertion sort costs little.
  for (size_t run = 0; run < n; run += kInsertionRun) {
    const size_t end = run + kInsertionRun < n ? run + kInsertionRun : n;
    for (size_t i = run + 1; i < end; ++i) {
      const Entry x = e[i];
      size_t j = i;
      for (; j > run && e[j - 1].image_start > x.image_start; --j) e[j] = e[j - 1];
      e[j] = x;
    }
  }
  Entry* from = e;
  Entry* to = scratch;
  // Each pass doubles the sorted width and swaps the two buffers; mid and hi are cut to n, so a
  // leftover run is simply copied. For n = 20, width 7 merges into scratch and width 14 merges
  // back.
  for (size_t width = kInsertionRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi)
        to[k++] = from[b].image_start < from[a].image_start ? from[b++] : from[a++];
      while (a < mid) to[k++] = from[a++];
      while (b < hi) to[k++] = from[b++];
    }
    Entry* t = from;
    from = to;
    to = t;
  }
  // An odd number of passes ends in scratch: n = 10 takes one pass and needs this copy, n = 20
  // takes two and does not.
  if (from != e) memcpy(e, from, n * sizeof(Entry));
}

// Builds a table of the objects in `map` (the dynamic linker's list); null when nothing changed.
Table* BuildTable(const struct link_map* head) {
  // The first walk measures and the second one fills, so both must see the same list; an object
  // added in between would be written past the measured space.
  uint64_t count = 0;
  uint64_t name_bytes = 0;
  for (const struct link_map* m = head; m != nullptr; m = m->l_next) {
    ++count;
    name_bytes += strlen(m->l_name != nullptr ? m->l_name : "") + 1;
  }
  // Three objects named "", "linux-vdso.so.1" and "/lib/libc.so.6" need 1 + 16 + 15 = 32 name
  // bytes, so 24 + 4 * 32 + 32 = 184 bytes, rounded up to one page. The extra entry is the
  // sentinel, which a fresh mapping already holds as zeros.
  const uint64_t size = RoundUp(sizeof(Table) + (count + 1) * sizeof(Entry) + name_bytes);
  auto* table = static_cast<Table*>(MapRaw(size));
  if (table == nullptr) Fail("Unable to map the loaded-object table\n");
  // This is the reference for being the current table; Install drops it when a successor takes
  // over.
  table->refs = 1;
  table->count = count;
  table->size = size;
  if (main_exe_ehdr == nullptr) Fail("No main program header for the loaded-object table\n");
  char* names = reinterpret_cast<char*>(&table->entries[count + 1]);
  uint64_t position = 0;
  for (const struct link_map* m = head; m != nullptr; m = m->l_next, ++position) {
    const char* name = m->l_name != nullptr ? m->l_name : "";
    const ElfW(Phdr) * phdrs;
    int phnum;
    // The nameless first object is the main program. Its l_addr is a relocation, 0 for a
    // fixed-address executable, and so cannot stand for the header's address; the kernel's
    // auxiliary vector gives the program headers directly.
    if (name[0] == '\0' && position == 0) {
      phdrs = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
      phnum = static_cast<int>(getauxval(AT_PHNUM));
      if (phdrs == nullptr || phnum == 0) Fail("No program headers in the auxiliary vector\n");
    } else {
      const ElfW(Ehdr) * ehdr;
      // The vDSO is mapped by the kernel, which passes its header's address in the auxiliary
      // vector.
      if (strcmp(name, kVdsoName) == 0) {
        ehdr = reinterpret_cast<const ElfW(Ehdr)*>(getauxval(AT_SYSINFO_EHDR));
        if (ehdr == nullptr) Fail("No vDSO header in the auxiliary vector\n");
      } else {
        ehdr = reinterpret_cast<const ElfW(Ehdr)*>(m->l_addr);
      }
      phdrs = Phdrs(ehdr);
      phnum = ehdr->e_phnum;
    }
    const ElfW(Phdr)* load = phnum > 0 ? FirstLoad(phdrs, phnum) : nullptr;
    if (load == nullptr) Fail("A loaded object has no loadable segment\n");
    // A segment at 0x400040 rounds down to 0x400000 with 4 KiB pages; with l_addr 0 the image then
    // starts at 0x400000.
    const uint64_t first_vaddr = load->p_vaddr & ~(PageSize() - 1);
    const uint64_t image_start = m->l_addr + first_vaddr;
    // Lookups later read the ELF header at image_start with no check of their own, so a wrong
    // address has to stop the process here.
    if (memcmp(reinterpret_cast<const void*>(image_start), ELFMAG, SELFMAG) != 0) {
      Fail("A loaded object's image does not start with an ELF header\n");
    }
    // The name is stored as an offset, not a pointer, so that equal lists give equal bytes
    // wherever the tables are mapped. position is set before sorting and keeps the list order.
    table->entries[position] = {image_start, first_vaddr,
                                static_cast<uint64_t>(names - reinterpret_cast<char*>(table)),
                                position};
    const size_t len = strlen(name) + 1;
    memcpy(names, name, len);
    names += len;
  }
  if (count > 1) {
    const uint64_t scratch_size = RoundUp(count * sizeof(Entry));
    // The sort space is mapped directly too, since a refresh must not enter the heap.
    auto* scratch = static_cast<Entry*>(MapRaw(scratch_size));
    if (scratch == nullptr) Fail("Unable to map the loaded-object sort space\n");
    SortEntries(table->entries, scratch, count);
    UnmapRaw(scratch, scratch_size);
  }
  Table* current = Slot(current_slot.load(std::memory_order_acquire));
  // The comparison starts at count because refs varies with the lookups in flight. The unused tail
  // of both mappings is still zero, so comparing up to the full size is exact.
  if (current != nullptr && current->count == table->count && current->size == table->size &&
      memcmp(&current->count, &table->count, table->size - sizeof(uint64_t)) == 0) {
    UnmapRaw(table, size);
    return nullptr;
  }
  return table;
}

// Publishes the table in a slot that is not current, then frees the replaced tables that no lookup
// holds.
void Install(Table* table) {
  const int old = current_slot.load(std::memory_order_acquire);
  int slot = -1;
  // Starts after the current slot and goes round. If lookups hold the tables in the other three
  // slots, it spins, pausing once a lap, until one of them lets go.
  for (int i = (old + 1) % kTableSlots;; i = (i + 1) % kTableSlots) {
    if (i == old) {
      Pause();
      continue;
    }
    Table* t = Slot(i);
    if (t == nullptr) {
      slot = i;
      break;
    }
    // A count of 0 is final here: references are taken through current_slot, and the Install that
    // replaced this table waited until no lookup was between reading the slot and counting itself.
    if (LoadRefs(t) == 0) {
      SetSlot(i, nullptr);
      UnmapRaw(t, t->size);
      slot = i;
      break;
    }
  }
  // The slot must be filled before current_slot names it, or a lookup could read an empty or
  // outdated slot.
  SetSlot(slot, table);
  const int previous = current_slot.exchange(slot, std::memory_order_acq_rel);
  // Takes away the reference the old table held for being current. Lookups still using it keep its
  // count above 0.
  if (Table* t = Slot(previous); t != nullptr && previous != slot) DropRef(t);
  while (busy.load(std::memory_order_acquire) != 0) Pause();
  // Having waited for busy to reach 0 after the exchange, a lookup that read the old slot number
  // has taken its reference by now, so a table at 0 can be unmapped. One still in use stays in its
  // slot for a later Install.
  for (int i = 0; i < kTableSlots; ++i) {
    Table* t = Slot(i);
    if (t != nullptr && i != slot && LoadRefs(t) == 0) {
      SetSlot(i, nullptr);
      UnmapRaw(t, t->size);
    }
  }
}

// The caller must hold a reference on t for the whole call, the callback included.
int FindInTable(Table* t, uintptr_t address, VornelPhdrCallback callback, void* data) {
  const uint64_t n = t->count;
  if (n == 0 || address < t->entries[0].image_start) return 0;
  // Finds the last entry starting at or below address. With starts 0x1000, 0x5000 and 0x9000 and
  // address 0x6000, mid 1 moves lo to 1, mid 2 moves hi to 2, and entry 1 is chosen.
  uint64_t lo = 0, hi = n;  // the answer is in [lo, hi)
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (t->entries[mid].image_start <= address) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const Entry& e = t->entries[lo];
  const auto* ehdr = reinterpret_cast<const ElfW(Ehdr)*>(e.image_start);
  struct dl_phdr_info info;
  memset(&info, 0, sizeof info);
  // Undoes the sum made in BuildTable and so gives back l_addr, the load address dl_iterate_phdr
  // reports: 0x400000 - 0x400000 = 0 for a fixed-address program.
  info.dlpi_addr = e.image_start - e.first_vaddr;
  // Points into the table, so a callback that keeps the name must copy it: the table may be
  // unmapped once the lookup drops its reference.
  info.dlpi_name = reinterpret_cast<const char*>(t) + e.name_offset;
  info.dlpi_phdr = Phdrs(ehdr);
  info.dlpi_phnum = ehdr->e_phnum;
  return callback(&info, sizeof info, data);
}

// Another loaded object with its own copy of this code owns the hook: use its lookup.
void Delegate(void (*owner)(struct r_debug*)) {
  struct Search {
    uintptr_t function;
    const ElfW(Ehdr) * ehdr;
  } search = {reinterpret_cast<uintptr_t>(owner), nullptr};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* arg) {
        auto* s = static_cast<Search*>(arg);
        if (info->dlpi_phnum == 0) Fail("A loaded object has no program headers\n");
        const ElfW(Phdr)* load = FirstLoad(info->dlpi_phdr, info->dlpi_phnum);
        if (load == nullptr) Fail("A loaded object has no loadable segment\n");
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + p.p_vaddr;
          // The range is half-open, so an address just past a segment does not match. p_memsz
          // counts the zero-filled part that the file does not hold.
          if (p.p_type == PT_LOAD && start <= s->function && s->function < start + p.p_memsz) {
            s->ehdr = reinterpret_cast<const ElfW(Ehdr)*>(info->dlpi_addr +
                                                          (load->p_vaddr & ~(PageSize() - 1)));
            // A non-zero result ends the walk.
            return 1;
          }
        }
        return 0;
      },
      &search);
  void* other = search.ehdr != nullptr ? lookup_dynsym(search.ehdr, kLookupName, true) : nullptr;
  if (other == nullptr) {
    Fail("Unable to find other vornel_find_phdr in " __FILE__ "\n");
  }
  // From here on vornel_find_phdr passes its calls straight to the other object.
  delegate.store(reinterpret_cast<LookupFn>(other), std::memory_order_release);
}

struct MainProgram {
  const ElfW(Dyn) * dynamic = nullptr;
  bool has_interp = false;
  const ElfW(Phdr) * phdrs = nullptr;
  int phnum = 0;
};

// Gathers the main program's headers, then the debug record, then the hook variable, and decides
// from them among a fixed one-object table, claiming the hook, delegating or doing nothing.
void SetUp() {
  MainProgram main;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* arg) {
        auto* m = static_cast<MainProgram*>(arg);
        const ElfW(Phdr)* load = FirstLoad(info->dlpi_phdr, info->dlpi_phnum);
        if (load == nullptr) Fail("The main program has no loadable segment\n");
        main_exe_relocation = info->dlpi_addr;
        main_exe_ehdr = reinterpret_cast<const ElfW(Ehdr)*>(info->dlpi_addr +
                                                            (load->p_vaddr & ~(PageSize() - 1)));
        m->phdrs = info->dlpi_phdr;
        m->phnum = info->dlpi_phnum;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            m->dynamic =
                reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
          if (info->dlpi_phdr[i].p_type == PT_INTERP) m->has_interp = true;
        }
        return 1;  // the first object only
      },
      &main);
  // The record the dynamic linker fills in through DT_DEBUG comes first: a program's own
  // "_r_debug" may be a copy made by a copy relocation, a snapshot the dynamic linker never
  // updates.
  struct r_debug* record = nullptr;
  for (const ElfW(Dyn)* d = main.dynamic; d != nullptr && d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_DEBUG) record = reinterpret_cast<struct r_debug*>(d->d_un.d_ptr);
  }
  if (record == nullptr) {
    record = static_cast<struct r_debug*>(lookup_dynsym(main_exe_ehdr, "_r_debug", true));
  }
  using Hook = void (*)(struct r_debug*);
  Hook* hook = nullptr;
  // r_ldbase is the dynamic linker's load address; a hook variable exported there takes precedence
  // over the program's own.
  if (record != nullptr && record->r_ldbase != 0) {
    hook = static_cast<Hook*>(
        lookup_dynsym(reinterpret_cast<const ElfW(Ehdr)*>(record->r_ldbase), kHookName, true));
  }
  // The C library's dynamic linker has none: the program carries the variable itself.
  if (hook == nullptr && main.has_interp) {
    hook = static_cast<Hook*>(lookup_dynsym(main_exe_ehdr, kHookName, true));
  }
  if (record == nullptr && !main.has_interp) {
    // A static program: its object list never changes.
    struct link_map only;
    // The zeroed l_next makes this a list of one. The empty name in first position sends
    // BuildTable to the auxiliary vector for the headers.
    memset(&only, 0, sizeof only);
    only.l_addr = main_exe_relocation;
    only.l_name = const_cast<char*>("");
    if (Table* t = BuildTable(&only)) Install(t);
    return;
  }
  // Without a hook or a record no table is built, and lookups return 0.
  if (hook == nullptr || record == nullptr) return;
  // A free hook is claimed and the refresh called at once, because the objects loaded at start-up
  // will cause no further report. A hook that already points here needs nothing.
  if (*hook == nullptr) {
    *hook = DlDebugStateHook;
    DlDebugStateHook(record);
  } else if (*hook != DlDebugStateHook) {
    Delegate(*hook);
  }
}

// The hook variable and the record the wrappers of dlopen and dlclose report through.
struct r_debug* DebugRecord() {
  for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_DEBUG) return reinterpret_cast<struct r_debug*>(d->d_un.d_ptr);
  }
  return nullptr;
}

// Reports a state to whichever function holds the hook, which after delegation is the other
// object's.
void Notify(int state) {
  void (*hook)(struct r_debug*) = __atomic_load_n(&_vornel_dl_debug_state_hook, __ATOMIC_ACQUIRE);
  struct r_debug* record = DebugRecord();
  if (hook == nullptr || record == nullptr) return;
  if (state == r_debug::RT_CONSISTENT) {
    hook(record);
    return;
  }
  // Before the real call the linker's record still reads consistent, so the coming change is shown
  // on a copy. Without that report last_state would stay RT_CONSISTENT and the report after the
  // call would rebuild nothing.
  struct r_debug changing = *record;
  changing.r_state = static_cast<decltype(changing.r_state)>(state);
  hook(&changing);
}

// Serialises the wrapped calls, so the refresh runs one at a time; recursive because a library's
// constructors may dlopen. Held across fork (fork_locks.h): a child made while another thread
// loads a library would otherwise find it held for ever.
pthread_mutex_t wrapper_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

void LockWrapperBeforeFork() { pthread_mutex_lock(&wrapper_lock); }
void UnlockWrapperInParent() { pthread_mutex_unlock(&wrapper_lock); }
// The child's thread has another thread id than the owner recorded in the mutex: it starts afresh.
void ResetWrapperInChild() { wrapper_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP; }

// The setup call does nothing if the .preinit_array entry has already run; it covers the case
// where that entry was not used. The fork handlers are registered here in either case.
__attribute__((constructor)) void SetUpAtConstruction() {
  SetUpDlDebugHook();
  core::base_internal::RegisterForkLocks(core::base_internal::ForkLockRank::kDlopenWrappers,
                                         &LockWrapperBeforeFork, &UnlockWrapperInParent,
                                         &ResetWrapperInChild);
}
__attribute__((section(".preinit_array"), used)) void (*const preinit_setup)() = SetUpDlDebugHook;

}  // namespace

void SetUpDlDebugHook() {
  // A later caller returns at once and does not wait for the first one's setup to finish.
  if (setup_calls.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  SetUp();
}

void DlDebugStateHook(struct r_debug* record) {
  // last_state and the slot search in Install assume a single refresher, so an overlapping or
  // re-entrant call ends the process rather than corrupt the tables.
  if (refresh_depth.fetch_add(1, std::memory_order_acq_rel) != 0) {
    Fail("The loaded-object table's refresh was entered twice\n");
  }
  const int state = record->r_state;
  // Rebuilds on the step into the consistent state: RT_ADD then RT_CONSISTENT rebuilds, a second
  // RT_CONSISTENT in a row does not.
  const bool rebuild = state == r_debug::RT_CONSISTENT && last_state != r_debug::RT_CONSISTENT;
  last_state = state;
  if (rebuild) {
    // A null result means that the list is the same, and the current table stays in place at its
    // address.
    if (Table* t = BuildTable(record->r_map)) Install(t);
  }
  refresh_depth.fetch_sub(1, std::memory_order_acq_rel);
}

const void* CurrentTable() { return Slot(current_slot.load(std::memory_order_acquire)); }
uint64_t BusyLookups() { return busy.load(std::memory_order_acquire); }

}  // namespace loaded_objects_internal
}  // namespace base

extern "C" int vornel_find_phdr(uintptr_t address, VornelPhdrCallback callback, void* data) {
  using namespace base::loaded_objects_internal;
  if (LookupFn other = delegate.load(std::memory_order_acquire)) {
    return other(address, callback, data);
  }
  // Must precede reading the slot: it tells Install that a reference may be about to be taken, so
  // the table read next cannot be unmapped before AddRef.
  busy.fetch_add(1, std::memory_order_acq_rel);
  Table* t = Slot(current_slot.load(std::memory_order_acquire));
  if (t == nullptr) {
    busy.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
  }
  AddRef(t);
  // Lowered only after AddRef, so one of the two counts protects the table at every moment. The
  // callback then runs outside busy, and a slow one does not hold up Install's wait.
  busy.fetch_sub(1, std::memory_order_acq_rel);
  const int result = FindInTable(t, address, callback, data);
  DropRef(t);
  return result;
}

extern "C" void* dlopen(const char* file, int mode) {
  using Fn = void* (*)(const char*, int);
  // RTLD_NEXT yields the next definition after this one, where a plain lookup could return this
  // wrapper and recurse.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlopen"));
  using namespace base::loaded_objects_internal;
  pthread_mutex_lock(&wrapper_lock);
  Notify(r_debug::RT_ADD);
  void* handle = real(file, mode);
  // Sent after a failed load as well, to close the RT_ADD report. If the list did not change,
  // BuildTable discards its new table.
  Notify(r_debug::RT_CONSISTENT);
  pthread_mutex_unlock(&wrapper_lock);
  return handle;
}

extern "C" int dlclose(void* handle) {
  using Fn = int (*)(void*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlclose"));
  using namespace base::loaded_objects_internal;
  pthread_mutex_lock(&wrapper_lock);
  Notify(r_debug::RT_DELETE);
  // A close that merely lowers the library's use count leaves the list as it was, and the report
  // that follows keeps the current table.
  const int result = real(handle);
  Notify(r_debug::RT_CONSISTENT);
  pthread_mutex_unlock(&wrapper_lock);
  return result;
}
