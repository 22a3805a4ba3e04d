// System-log records; see the header.
#include "base/syslog_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/base/internal/spinlock.h"
#include "core/strings/escaping.h"
#include "core/strings/match.h"

namespace {

// The longest socket address: the size of a Unix socket address's path.
constexpr size_t kMaxSocketAddressBytes = sizeof(sockaddr_un::sun_path);
// The stored copy of the system-log address; a longer flag value stays longer than any valid
// address, so it still fails.
constexpr size_t kStoredAddressBytes = kMaxSocketAddressBytes + 2;
constexpr int64_t kSecondsPerDay = 86400;
// The fixed prefix takes 27 characters and a printed int at most 11, so with its NUL the name
// needs 39 bytes at the most and is never cut.
constexpr size_t kMarkDirectoryBytes = 64;
constexpr size_t kMarkFileBytes = 320;
constexpr size_t kHostNameBytes = 1024;
// Serves both as the mode given to mkdir and as the exact permission bits IsTimeToSyslog then
// demands.
constexpr mode_t kMarkDirectoryMode = 0700;
constexpr mode_t kMarkFileMode = 0644;

// The start-up record's priority: facility auth, severity info.
constexpr char kStartupRecordPriority[] = "<38>";
constexpr char kToolLogPrefix[] = "ToolLogProto ";
// The fixed tag field that marks the record as a start-up event.
constexpr char kStartupEventTag[] = "event_type:\"start_up\"";
// Host names of the maker's corporate workstations end in one of these (with the stored value's
// closing quote); such hosts send the record to the in-house daemon.
constexpr const char* kCorporateDomainSuffixes[] = {".corp.vornel.invalid\"",
                                                    ".desk.vornel.invalid\""};

// The system-log address as the failure path reads it, guarded by syslog_address_lock.
constinit core::base_internal::SpinLock syslog_address_lock;
// Written only by OnSyslogAddressUpdate, which ends it with a NUL, and read only by SendSyslog.
char syslog_address[kStoredAddressBytes];

// Declared ahead because the flag definition below names it, while its body needs the flag that
// this definition creates.
void OnSyslogAddressUpdate();

}  // namespace

// SendSyslog reads the copy that the callback keeps; the start-up record reads the flag itself.
CORE_FLAG(std::string, syslog_util_log_sockaddr, "/dev/log",
          "The address for syslogging directly to /dev.")
    .OnUpdate(&OnSyslogAddressUpdate);
CORE_FLAG(bool, syslog_util_force_corp_for_testing, false,
          "Set to true to force corp logic in unit tests.");
CORE_FLAG(std::string, syslog_util_toollog_sockaddr, "@vornel_toollog",
          "The address of the tool-log daemon on the maker's corporate workstations.");

namespace {

void OnSyslogAddressUpdate() {
  const std::string address = core::GetFlag(FLAGS_syslog_util_log_sockaddr);
  // Cuts to 109 characters at most. A 200-character value is stored as 109, still over the 108
  // that SendUnixSocketMessage accepts, so it is refused instead of reaching a shortened address.
  const size_t n = address.size() < kStoredAddressBytes ? address.size() : kStoredAddressBytes - 1;
  core::base_internal::SpinLockHolder hold(&syslog_address_lock);
  memcpy(syslog_address, address.data(), n);
  syslog_address[n] = '\0';
}

// A socket of `type` connected to `address`, or -1.
int ConnectUnixSocket(int type, const sockaddr_un& address, socklen_t length, bool blocking) {
  // The non-blocking mode is set at creation, so it covers the connect as well as the later sends.
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Repeats send until all bytes are taken, since a stream may accept only part of them. An error
// ends the loop and the rest is dropped; the caller is not told.
void SendAll(int fd, const char* bytes, size_t length, bool blocking) {
  while (length > 0) {
    // Without MSG_NOSIGNAL, a stream peer that has closed its end would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n <= 0) {
      // Only a blocking caller retries after a signal; a non-blocking one gives up on every error,
      // a full buffer included.
      if (blocking && n < 0 && errno == EINTR) continue;
      return;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// Takes an unsigned char because the ctype functions are undefined for negative values, which a
// plain char above 0x7f could give.
bool IsMarkFileNameCharacter(unsigned char c) {
  return isalnum(c) || isspace(c) || c == '-' || c == '.';
}

bool EndsInCorporateDomain(const std::string& host_name) {
  for (const char* suffix : kCorporateDomainSuffixes) {
    if (core::EndsWith(host_name, suffix)) return true;
  }
  return false;
}

}  // namespace

void ToolLogProtoMapInsert(ToolLogProtoMap* map, std::string_view key, std::string_view value) {
  std::vector<std::string>& values = (*map)[std::string(key)];
  // Only the first character is looked at, so a value that starts with a quote is kept even if it
  // has no closing one. An empty value falls through and is stored as a pair of quotes.
  if (key == "os" || (!value.empty() && (value[0] == '"' || value[0] == '{'))) {
    values.emplace_back(value);
    return;
  }
  values.push_back("\"" + core::CEscape(value) + "\"");
}

void ToolLogProtoMapInsert(ToolLogProtoMap* map, std::string_view key, int64_t value) {
  (*map)[std::string(key)].push_back(std::to_string(value));
}

bool SendSyslog(const char* message, bool blocking) {
  char address[kStoredAddressBytes];
  {
    // The lock covers only this copy to the stack, not the connect and send, which may block.
    core::base_internal::SpinLockHolder hold(&syslog_address_lock);
    memcpy(address, syslog_address, sizeof address);
  }
  return base::internal::SendUnixSocketMessage(address, message, blocking);
}

bool IsTimeToSyslog(std::string_view log_path_value, int64_t seconds) {
  const unsigned uid = getuid();
  char dir[kMarkDirectoryBytes];
  snprintf(dir, sizeof dir, "/tmp/initvornel_syslog_dir.%d", static_cast<int>(uid));
  char file[kMarkFileBytes];
  // A string_view need not end in a NUL, which the %s below relies on.
  const std::string value(log_path_value);
  snprintf(file, sizeof file, "%s/%s", dir, value.c_str());
  // Starts just after the directory's slash, so that slash stays while every one in the value
  // becomes "_". The name is thus a single component: "/a b/c" with its stored quotes gives __a
  // b_c_.
  for (char* p = file + strlen(dir) + 1; *p != '\0'; ++p) {
    if (!IsMarkFileNameCharacter(static_cast<unsigned char>(*p))) *p = '_';
  }

  // The result is ignored because the directory usually exists already; the lstat below decides
  // whether it is acceptable.
  mkdir(dir, kMarkDirectoryMode);
  // lstat: a link in place of the directory is refused, wherever it points.
  struct stat dir_stat;
  if (lstat(dir, &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode) || dir_stat.st_uid != uid ||
      (dir_stat.st_mode & 0777) != kMarkDirectoryMode) {
    return false;
  }
  struct stat file_stat;
  // A mark exactly `seconds` old still blocks: with 86400, an age of 86400 is refused and 86401
  // passes. So is a mark dated in the future. A missing mark passes.
  if (lstat(file, &file_stat) == 0 && file_stat.st_mtime >= time(nullptr) - seconds) {
    return false;
  }
  // O_NOFOLLOW makes the open fail when the mark is a link, so O_TRUNC cannot empty the link's
  // target.
  const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kMarkFileMode);
  if (fd < 0) return false;
  // Nothing is written to the mark; its modification time is all that the next call compares, so
  // it is set to now here.
  futimens(fd, nullptr);
  close(fd);
  return true;
}

void SyslogOnStartWithRateLimit(const ToolLogProtoMap& map, int64_t seconds) {
  ToolLogProtoMap record = base::internal::AddDefaultsToProtoMap(map);
  const auto log_path = record.find("log_path");
  if (log_path == record.end() || log_path->second.empty()) return;
  const std::string text = kToolLogPrefix + base::internal::GetToolLogProtoString(record);

  // The defaults guarantee this key, so the iterator can be used unchecked. A caller may still
  // have given it no value or several, hence the size test below.
  const auto host_name = record.find("host_name");
  const bool corporate = core::GetFlag(FLAGS_syslog_util_force_corp_for_testing) ||
                         (host_name->second.size() == 1 &&
                          EndsInCorporateDomain(host_name->second.front()));
  if (corporate) {
    const std::string daemon = core::GetFlag(FLAGS_syslog_util_toollog_sockaddr);
    // On success this returns before IsTimeToSyslog, so the daemon's records neither consult nor
    // renew a mark.
    if (base::internal::SendUnixSocketMessage(daemon.c_str(), text.c_str(), false)) return;
  }

  // The mark is renewed here, before the send, so a record that then fails to go out still uses up
  // the period.
  if (!IsTimeToSyslog(log_path->second.front(), seconds)) return;
  // `text` was built earlier, so the arguments reach the daemon but not the system log.
  record.erase("argv");
  const std::string line = std::string(kStartupRecordPriority) + kToolLogPrefix +
                           kStartupEventTag + " " + base::internal::GetToolLogProtoString(record);
  const std::string address = core::GetFlag(FLAGS_syslog_util_log_sockaddr);
  base::internal::SendUnixSocketMessage(address.c_str(), line.c_str(), false);
}

void SyslogOnStart(const ToolLogProtoMap& map) { SyslogOnStartWithRateLimit(map, kSecondsPerDay); }

void SyslogOnStart(std::string_view log_path, std::string_view language) {
  ToolLogProtoMap map;
  ToolLogProtoMapInsert(&map, "log_path", log_path);
  ToolLogProtoMapInsert(&map, "language", language);
  SyslogOnStartWithRateLimit(map, kSecondsPerDay);
}

namespace base {
namespace internal {

bool SendUnixSocketMessage(const char* address, const char* message, bool blocking) {
  const size_t address_length = strlen(address);
  if (address_length > kMaxSocketAddressBytes) return false;
  sockaddr_un socket_address;
  memset(&socket_address, 0, sizeof socket_address);
  socket_address.sun_family = AF_UNIX;
  memcpy(socket_address.sun_path, address, address_length);
  if (address[0] == '@') socket_address.sun_path[0] = '\0';
  // The length leaves out any NUL, because in an abstract name every counted byte is part of the
  // name. "@vornel_toollog" has 15 bytes, giving 2 + 15 = 17; a full 108-byte address fills the
  // whole structure.
  const socklen_t length = static_cast<socklen_t>(sizeof(sa_family_t) + address_length);

  const size_t message_length = strlen(message);
  // The peer's socket type is unknown. Connecting a datagram socket to a stream listener fails,
  // and that failure leads to the stream attempt.
  int fd = ConnectUnixSocket(SOCK_DGRAM, socket_address, length, blocking);
  if (fd >= 0) {
    SendAll(fd, message, message_length, blocking);
  } else {
    fd = ConnectUnixSocket(SOCK_STREAM, socket_address, length, blocking);
    if (fd < 0) return false;
    // A stream peer finds the record's end at its NUL.
    SendAll(fd, message, message_length + 1, blocking);
  }
  close(fd);
  return true;
}

ToolLogProtoMap AddDefaultsToProtoMap(const ToolLogProtoMap& map) {
  ToolLogProtoMap record = map;
  // Tests for the key, not for a value: a key given with an empty list gets no default.
  if (!record.contains("host_name")) {
    char host[kHostNameBytes] = {};
    // One byte less than the buffer, which was zeroed, so the name ends in a NUL even when it is
    // cut.
    gethostname(host, sizeof host - 1);
    ToolLogProtoMapInsert(&record, "host_name", std::string_view(host));
  }
  if (!record.contains("log_timestamp")) {
    ToolLogProtoMapInsert(&record, "log_timestamp", static_cast<int64_t>(time(nullptr)));
  }
  if (!record.contains("uid")) {
    ToolLogProtoMapInsert(&record, "uid", static_cast<int64_t>(getuid()));
  }
  constexpr std::pair<const char*, const char*> kTextDefaults[] = {
      {"language", "cpp"}, {"tool_type", "cmdline"}, {"logger", "syslog_cpp"}, {"os", "LINUX_OS"}};
  // The insert function quotes these texts, except for "os", whose token it stores bare.
  for (const auto& [key, value] : kTextDefaults) {
    if (!record.contains(key)) ToolLogProtoMapInsert(&record, key, std::string_view(value));
  }
  return record;
}

std::string GetToolLogProtoString(const ToolLogProtoMap& map) {
  std::string text;
  for (const auto& [key, values] : map) {
    for (const std::string& value : values) {
      text += ' ';
      text += key;
      text += ':';
      text += value;
    }
  }
  // Escaped values hold no raw newline by now, so this changes only keys and values that were
  // stored unchanged. It keeps the record on one line.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace internal
}  // namespace base
