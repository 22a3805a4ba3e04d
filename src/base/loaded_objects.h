// A lock-free table of the process's loaded objects, for an unwinder that must find the object
// holding an address from a signal handler or from inside the allocator, where dl_iterate_phdr
// (which takes the dynamic linker's lock) cannot be called.
//
// Tables: up to four, each one anonymous mapping made with a direct system call (never the heap,
// never the mapping hooks): a header of three 8-byte words (reference count, object count n,
// mapping size), n 32-byte entries sorted by image start, an all-zero sentinel entry and the
// objects' names. The reference count is 1 for the current table plus 1 per lookup in flight; a
// table is unmapped only at a count of 0, after the refresh has seen no lookup between reading
// the current slot and taking its reference.
//
// Upkeep: the dynamic linker calls the refresh through the hook variable
// `_vornel_dl_debug_state_hook` at every change of its object list. The C library's dynamic
// linker has no such variable, so the program exports it itself and its own dlopen and dlclose
// (which wrap the C library's) call the stored function before and after each change. Objects
// that the C library loads by itself, not through dlopen, reach the table at the next change.
#ifndef BASE_LOADED_OBJECTS_H_
#define BASE_LOADED_OBJECTS_H_

#include <link.h>

#include <cstdint>

extern "C" {

using VornelPhdrCallback = int (*)(struct dl_phdr_info* info, size_t size, void* data);

// Calls `callback` at most once, with the record dl_iterate_phdr would give (load address, name,
// program headers and their count; other fields 0) for the object whose image holds `address`,
// and returns its result; 0 when no object holds it or no table exists. Async-signal-safe,
// lock-free, allocates nothing.
int vornel_find_phdr(uintptr_t address, VornelPhdrCallback callback, void* data);

// Called by the dynamic linker with its debug record at each change of the object list.
extern void (*_vornel_dl_debug_state_hook)(struct r_debug*);

}  // extern "C"

namespace base {
namespace loaded_objects_internal {

// Sets up the hook and builds the first table; only the first call does anything. Runs before
// the static constructors.
void SetUpDlDebugHook();

// The refresh: rebuilds the current table when the record reports a consistent object list that
// differs from the current table's.
void DlDebugStateHook(struct r_debug* record);

// The current table's address (for tests: whether a change of the object list replaced it), and
// the count of lookups between reading the current slot and taking a reference.
const void* CurrentTable();
uint64_t BusyLookups();

}  // namespace loaded_objects_internal
}  // namespace base

#endif  // BASE_LOADED_OBJECTS_H_
