/*
 * Keeps one process-wide usage string behind a mutex. The setter allocates it once and never frees
 * or replaces it, so the view the getter returns outlives the lock it was made under.
 */
#include "core/flags/usage.h"

#include <cstdlib>
#include <string>

#include "core/base/internal/raw_logging.h"
#include "core/synchronization/mutex.h"

namespace core {
namespace {

constinit Mutex usage_message_guard;
std::string* program_usage_message = nullptr;  // guarded by usage_message_guard; never replaced

// Where the second-call failure is reported from.
constexpr char kUsageFile[] = "core/flags/usage.cc";
constexpr int kUsageSetTwiceLine = 46;

}  // namespace

void SetProgramUsageMessage(string_view new_usage_message) {
  MutexLock lock(&usage_message_guard);
  if (program_usage_message != nullptr) {
    raw_log_internal::internal_log_function(LogSeverity::kFatal, kUsageFile, kUsageSetTwiceLine,
                                            "SetProgramUsageMessage() called twice.");
    // Stops here even if the log call returns; otherwise the assignment below would replace a
    // string that earlier views may still point into.
    std::abort();
  }
  program_usage_message = new std::string(new_usage_message);
}

string_view ProgramUsageMessage() {
  MutexLock lock(&usage_message_guard);
  return program_usage_message != nullptr
             ? string_view(*program_usage_message)
             : string_view("Warning: SetProgramUsageMessage() never called");
}

}  // namespace core
