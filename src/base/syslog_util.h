// System-log records: plain lines sent to the system log's Unix socket, and the start-up usage
// record (the tool-log record) that says which program ran where and by whom.
//
// A tool-log map holds, per key in ascending byte order, the key's values in insertion order, each
// already in the record's text syntax (quoted and escaped text, decimal integers). The start-up
// record goes out at most once per `seconds` per user and log path, guarded by mark files under
// "/tmp/initvornel_syslog_dir.<uid>"; the directory must be a real directory (not a link) owned by
// the user with mode 0700, and a mark file that is a link is never followed.
//
// Every failure is silent: an unreachable socket, a refused mark file or a failed send leaves no
// message. SendUnixSocketMessage and SendSyslog are async-signal-safe (fixed buffers, a spin
// lock, raw system calls); the start-up record allocates.
#ifndef BASE_SYSLOG_UTIL_H_
#define BASE_SYSLOG_UTIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(std::string, syslog_util_log_sockaddr);
CORE_DECLARE_FLAG(bool, syslog_util_force_corp_for_testing);
CORE_DECLARE_FLAG(std::string, syslog_util_toollog_sockaddr);

using ToolLogProtoMap = std::map<std::string, std::vector<std::string>>;

// Appends `value` under `key`: quoted and C-escaped, unless it already begins with a double
// quote or "{" or the key is "os" (an enumeration token), which are stored unchanged.
void ToolLogProtoMapInsert(ToolLogProtoMap* map, std::string_view key, std::string_view value);
// Appends the decimal `value` under `key`.
void ToolLogProtoMapInsert(ToolLogProtoMap* map, std::string_view key, int64_t value);

// Sends `message` to the system log (--syslog_util_log_sockaddr), as SendUnixSocketMessage does;
// false when no peer could be reached there. Async-signal-safe.
bool SendSyslog(const char* message, bool blocking);

// The start-up record with a limit of one a day.
void SyslogOnStart(const ToolLogProtoMap& map);
// The start-up record of `log_path` for a program written in `language`.
void SyslogOnStart(std::string_view log_path, std::string_view language);
// Sends the start-up record unless one for the same log path went out less than `seconds` ago; a
// map without "log_path" sends nothing.
void SyslogOnStartWithRateLimit(const ToolLogProtoMap& map, int64_t seconds);
// True, renewing the mark file, when no record for `log_path_value` (as stored in the map) went
// out in the last `seconds`; false too when the mark directory or file is refused.
bool IsTimeToSyslog(std::string_view log_path_value, int64_t seconds);

namespace base {
namespace internal {

// Sends `message` to the Unix socket `address` ("@name" names an abstract socket): as a datagram
// without its NUL, or else over a stream with its NUL. True when a connection was made, whatever
// the sends did; false for an address over 108 bytes or no peer. Async-signal-safe.
bool SendUnixSocketMessage(const char* address, const char* message, bool blocking);

// A copy of `map` with the default fields for every key it lacks (host, time, uid, language,
// tool type, logger, os).
ToolLogProtoMap AddDefaultsToProtoMap(const ToolLogProtoMap& map);

// " key:value" for every value of every key, newlines turned into blanks.
std::string GetToolLogProtoString(const ToolLogProtoMap& map);

}  // namespace internal
}  // namespace base

#endif  // BASE_SYSLOG_UTIL_H_
