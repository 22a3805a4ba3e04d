// The node agent's side of usage monitoring: a limit file per monitor, which the agent rewrites in
// place to switch reports on (a limit of 1 or more) and off, and a Unix datagram socket per monitor
// that receives the reports.
//
// The limit file's first 4 bytes are a native-endian int32. The process maps the file read-only
// and shared, so every GetLimit sees the agent's latest value without a lock.
//
// Reports go only to a socket the process can trust: SocketPathIsTrusted (checked before every
// send) asks that the path name a socket owned by root or by the process's user, in a directory
// that other users may not write, so that no other user can stand in for the agent and receive
// the process's stacks and task handle.
#ifndef TESK_TESKLETLIB_USERSPACE_MONITOR_UTILS_H_
#define TESK_TESKLETLIB_USERSPACE_MONITOR_UTILS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/status/status.h"
#include "core/status/statusor.h"
#include "tesk/teskletlib/userspace_monitor.msg.h"

namespace tesk {

inline constexpr char kDefaultUserspaceMonitorDirPath[] =
    "/var/vornel/session/tesklet/userspace_monitoring";
inline constexpr char kProdHostnameInfoFile[] = "prod_hostname_info";
inline constexpr char kProdHostnameSocketPath[] =
    "/var/vornel/services/tesklet/userspace_monitoring/prod_hostname.socket";

// The read-only shared mapping of the first page of a limit file.
class UserspaceMonitorLimit {
 public:
  // Fails when the file cannot be opened, holds fewer than 4 bytes (a page mapped past the end of
  // the file would raise SIGBUS on every read) or cannot be mapped.
  static core::StatusOr<std::unique_ptr<UserspaceMonitorLimit>> Create(std::string_view path);

  virtual ~UserspaceMonitorLimit();
  // The limit as the agent last wrote it.
  virtual int32_t GetLimit() const;

 private:
  UserspaceMonitorLimit(void* mapping, size_t size) : mapping_(mapping), size_(size) {}

  void* const mapping_;
  const size_t size_;
};

class UserspaceMonitorUtils {
 public:
  UserspaceMonitorUtils() = delete;

  // A new non-blocking Unix datagram socket, neither bound nor connected.
  static core::StatusOr<int> OpenSocket();
  // Sends `data` as one datagram to `socket_path` through `fd`. A full receiver makes the send
  // fail; nothing is retried.
  static core::Status SendMessage(int fd, const UserspaceData& data, std::string_view socket_path);
  // OK when `socket_path` (not followed if a link) is a socket owned by root or by this process's
  // user, in a directory (not followed either) owned by one of them and writable by neither its
  // group nor others; otherwise a status saying what is wrong.
  static core::Status SocketPathIsTrusted(std::string_view socket_path);
};

// The agent's paths, which tests may move.
std::string UserspaceMonitorDirPath();
std::string ProdHostnameSocketPath();

namespace userspace_monitor_internal {
// Moves the limit directory and the report socket of this process ("" restores the default).
// For tests.
void SetUserspaceMonitorDirForTesting(std::string dir);
void SetProdHostnameSocketPathForTesting(std::string path);
}  // namespace userspace_monitor_internal

}  // namespace tesk

#endif  // TESK_TESKLETLIB_USERSPACE_MONITOR_UTILS_H_
