// The program's usage message, printed at the head of every help listing. Thread-safe.
#ifndef CORE_FLAGS_USAGE_H_
#define CORE_FLAGS_USAGE_H_

#include "core/strings/string_view.h"

namespace core {

// Sets the usage message once; a second call ends the process.
void SetProgramUsageMessage(string_view new_usage_message);

// The usage message, or a warning text when none was set. The view stays valid for the life of
// the process.
string_view ProgramUsageMessage();

}  // namespace core

#endif  // CORE_FLAGS_USAGE_H_
