// The registry's library-side interface: registration, retired names, freezing, and visiting.
//
// The registry is one process-wide object, created on first use and never destroyed. It is open
// (a hash map under a lock) until FinalizeRegistry, which the parser calls before reading any
// argument; from then on the flags registered so far sit in an array sorted by name that lookups
// and visits read without a lock, and late registrations go to the map.
#ifndef CORE_FLAGS_INTERNAL_REGISTRY_H_
#define CORE_FLAGS_INTERNAL_REGISTRY_H_

#include <functional>

#include "core/flags/commandlineflag.h"

namespace core {
namespace flags_internal {

// A help text that marks a flag left out of every help listing.
inline constexpr char kStrippedFlagHelp[] = "\x7f(help stripped)\x7f";

// Calls the visitor for every registered flag, retired ones included: the frozen array in name
// order, then the map. The visitor must not register flags.
void ForEachFlag(std::function<void(CommandLineFlag&)> visitor);

// Adds a flag; `filename` is its defining file, or null for the old-style flags. A conflicting
// definition is reported as a usage error and ends the process with status 1.
bool RegisterCommandLineFlag(CommandLineFlag& flag, const char* filename);

// Freezes the registry into the sorted array; later calls do nothing.
void FinalizeRegistry();

// Storage for one retired flag; provided by the retiring file.
inline constexpr size_t kRetiredFlagObjSize = 3 * sizeof(void*);
inline constexpr size_t kRetiredFlagObjAlignment = alignof(void*);

// Registers `name` as retired: still accepted, meaning nothing, of the given type.
void Retire(const char* name, FlagFastTypeId type_id, char* buf);

}  // namespace flags_internal
}  // namespace core

#endif  // CORE_FLAGS_INTERNAL_REGISTRY_H_
