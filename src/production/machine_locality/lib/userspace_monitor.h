// The host-name usage monitor: when the cluster node agent asks for it (a limit file of 1 or more),
// every parse of a host name whose suffix looks like a hexadecimal identifier (prod_hostname.h
// decides) is captured with its stack and reported, as one datagram, to the agent's socket.
//
// The module initialiser "prodhostname_userspace_monitor" installs the monitor once at start-up
// (MaybeInitUserspaceMonitor); it stays installed for the life of the process, and the agent
// switches reports off and on through the limit. The parsing thread only copies the name, captures
// at most 12 return addresses and offers the report to the managed queue
// "prodhostname_userspace_monitor" (made at the first report), dropping it when the queue is full;
// symbolization, encoding and the send run on the queue, serialised by the monitor's mutex, where
// a report equal to the one before it (name and stack) is not sent again. Reports go only to a
// socket that tesk::UserspaceMonitorUtils::SocketPathIsTrusted accepts, checked at installation
// and before every send.
#ifndef PRODUCTION_MACHINE_LOCALITY_LIB_USERSPACE_MONITOR_H_
#define PRODUCTION_MACHINE_LOCALITY_LIB_USERSPACE_MONITOR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/synchronization/mutex.h"
#include "tesk/teskletlib/userspace_monitor_utils.h"
#include "thread/callback.h"

namespace production {
namespace machine_locality {

// The repeatable hook that reports a parsed name, or null while the monitor is not installed.
Callback1<std::string_view>* GetMonitorHook();

// Installs the monitor when the process runs as a cluster task whose agent enabled it; otherwise
// logs why not (at verbose level 0, unless --silent_init) and installs nothing. Once per process.
void MaybeInitUserspaceMonitor();

class ProdHostnameUserspaceMonitor {
 public:
  struct Entry {
    std::string hostname;
    std::vector<void*> stack;
  };

  // Owns `fd`; never destroyed once installed.
  ProdHostnameUserspaceMonitor(int fd, std::unique_ptr<tesk::UserspaceMonitorLimit> limit);
  ProdHostnameUserspaceMonitor(const ProdHostnameUserspaceMonitor&) = delete;
  ProdHostnameUserspaceMonitor& operator=(const ProdHostnameUserspaceMonitor&) = delete;

  // On the parsing thread: captures the stack and offers the report to the queue.
  void Log(std::string_view hostname);
  // On the queue: builds and sends the report.
  void LogAsync(const Entry& entry);

 private:
  const int fd_;
  const std::unique_ptr<tesk::UserspaceMonitorLimit> limit_;
  core::Mutex mu_;
  std::string last_hostname_;     // guarded by mu_
  std::vector<void*> last_stack_;  // guarded by mu_
};

namespace internal {
// The report text of a stack: one "0x%08x: symbol" line per address, the symbol of the address
// before it ("(unknown)" when none), joined by "\n".
std::string FormatStackTrace(const std::vector<void*>& stack);
}  // namespace internal

}  // namespace machine_locality
}  // namespace production

#endif  // PRODUCTION_MACHINE_LOCALITY_LIB_USERSPACE_MONITOR_H_
