// Finding flags by name. Thread-safe; after the command line was parsed, lookups take no lock.
#ifndef CORE_FLAGS_REFLECTION_H_
#define CORE_FLAGS_REFLECTION_H_

#include "core/container/flat_hash_map.h"
#include "core/flags/commandlineflag.h"
#include "core/strings/string_view.h"

namespace core {

// The flag of that name (a retired name included), or null.
CommandLineFlag* FindCommandLineFlag(string_view name);

// Every flag that is not retired, by name.
flat_hash_map<string_view, CommandLineFlag*> GetAllFlags();

}  // namespace core

#endif  // CORE_FLAGS_REFLECTION_H_
