// The line prefix of log records:
//
//   Immdd hh:mm:ss.uuuuuu threadid file:line] message
//
// with the severity letter, the civil time in the log time zone and the thread id right-aligned in
// seven characters. Before the log time zone is set the date reads "0000" and the time
// "00:00:<epoch seconds>". Allocates nothing; thread-safe.
#ifndef CORE_LOG_INTERNAL_LOG_FORMAT_H_
#define CORE_LOG_INTERNAL_LOG_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/log_severity.h"
#include "core/time/time.h"
#include "core/types/span.h"

namespace core {
namespace log_internal {

enum class PrefixFormat {
  kNotRaw,
  // Records logged from inside a sink: the prefix ends in "RAW: ".
  kRaw,
};

// Writes the prefix at the start of *buf and advances *buf past it; returns the bytes written.
// With fewer than 34 bytes nothing is written and *buf is emptied; a file name that leaves fewer
// than 14 bytes for the line part loses the line part and empties *buf.
size_t FormatLogPrefix(LogSeverity severity, Time timestamp, int32_t tid,
                       std::string_view basename, int line, PrefixFormat format,
                       Span<char>& buf);

}  // namespace log_internal
}  // namespace core

#endif  // CORE_LOG_INTERNAL_LOG_FORMAT_H_
