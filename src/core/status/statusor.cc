#include "core/status/statusor.h"

#include <cstdlib>
#include <string>

#include "core/base/internal/raw_logging.h"

namespace core {
namespace internal_statusor {
namespace {

// The file name these reports carry, whatever the build's paths.
constexpr char kStatusOrFile[] = "core/status/statusor";
constexpr char kInvalidCtorArgMessage[] =
    "An OK status is not a valid constructor argument to StatusOr<T>";

[[noreturn]] void ReportValueAccess(const Status& status, int line) {
  std::string message = "Attempting to fetch value instead of handling error ";
  message.append(status.ToString(StatusToStringMode::kWithPayload));
  raw_log_internal::internal_log_function(LogSeverity::kFatal, kStatusOrFile, line, message);
  // A fatal record ends the process; this covers a log function that returned.
  std::abort();
}

}  // namespace

void Helper::HandleInvalidStatusCtorArg(Status* status) {
  raw_log_internal::internal_log_function(LogSeverity::kError, kStatusOrFile, 74,
                                          kInvalidCtorArgMessage);
  *status = InternalError(kInvalidCtorArgMessage, SourceLocation(79, kStatusOrFile));
}

void Helper::Crash(const Status& status) { ReportValueAccess(status, 86); }

void ThrowBadStatusOrAccess(Status status) { ReportValueAccess(status, 96); }

}  // namespace internal_statusor
}  // namespace core
