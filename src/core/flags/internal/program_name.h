// The program's invocation name, as the command-line parser first saw it. Thread-safe.
#ifndef CORE_FLAGS_INTERNAL_PROGRAM_NAME_H_
#define CORE_FLAGS_INTERNAL_PROGRAM_NAME_H_

#include <string>

#include "core/strings/string_view.h"

namespace core {
namespace flags_internal {

// The stored name, or "UNKNOWN".
std::string ProgramInvocationName();
// The part of the stored name behind its last '/' or '\', or "UNKNOWN".
std::string ShortProgramInvocationName();
// Stores (or replaces) the name.
void SetProgramInvocationName(string_view prog_name_str);

}  // namespace flags_internal
}  // namespace core

#endif  // CORE_FLAGS_INTERNAL_PROGRAM_NAME_H_
