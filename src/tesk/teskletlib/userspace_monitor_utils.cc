/*
 * Carries usage reports from this process to the node agent and reads the limits that the agent
 * sets. UserspaceMonitorLimit::Create maps a limit file, and GetLimit then reads the current value
 * from that mapping without a system call. For reports, OpenSocket supplies a descriptor and
 * SendMessage serialises one UserspaceData into one datagram addressed by path. SendMessage does
 * not run SocketPathIsTrusted itself, so that check belongs before it. The two path functions
 * return built-in defaults unless a test override is stored in the globals guarded by paths_mu.
 */
#include "tesk/teskletlib/userspace_monitor_utils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/synchronization/mutex.h"
#include "file/base/path.h"
#include "util/task/errno_mapping.h"

namespace tesk {
namespace {

core::Mutex paths_mu;
std::string* monitor_dir_for_testing = nullptr;     // guarded by paths_mu; null or empty: the default
std::string* socket_for_testing = nullptr;  // the same

void SetOverride(std::string** slot, std::string value) {
  core::MutexLock l(&paths_mu);
  // Allocated on first use and then reused; an empty value stays stored and OverrideOr reads it as
  // no override.
  if (*slot == nullptr) *slot = new std::string;
  **slot = std::move(value);
}

std::string OverrideOr(const std::string* slot, const char* default_value) {
  core::MutexLock l(&paths_mu);
  if (slot == nullptr || slot->empty()) return default_value;
  return *slot;
}

// Compares with the effective uid, so a set-uid process is judged by the identity it runs as.
bool OwnerIsTrusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

}  // namespace

std::string UserspaceMonitorDirPath() {
  return OverrideOr(monitor_dir_for_testing, kDefaultUserspaceMonitorDirPath);
}

std::string ProdHostnameSocketPath() {
  return OverrideOr(socket_for_testing, kProdHostnameSocketPath);
}

core::StatusOr<std::unique_ptr<UserspaceMonitorLimit>> UserspaceMonitorLimit::Create(
    std::string_view path) {
  const std::string name(path);
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return util::ErrnoToCanonicalStatus(errno, "Unable to open the file to read limit.");
  }
  struct stat st;
  // A 3-byte file is refused and a 4-byte one passes; a failed fstat gets the same error as a
  // short file.
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(int32_t))) {
    close(fd);
    return core::FailedPreconditionError("The limit file " + name + " is shorter than 4 bytes.");
  }
  // The mapping covers a whole page, and the destructor must unmap this same length.
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // Saved before close, which may overwrite errno. The mapping stays valid once the descriptor is
  // closed.
  const int error = errno;
  close(fd);
  if (mapping == MAP_FAILED) return util::ErrnoToCanonicalStatus(error, "Failed to mmap the file.");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<UserspaceMonitorLimit>(new UserspaceMonitorLimit(mapping, size));
}

UserspaceMonitorLimit::~UserspaceMonitorLimit() { munmap(mapping_, size_); }

int32_t UserspaceMonitorLimit::GetLimit() const {
  // The agent rewrites the value in place; one relaxed load sees its latest store.
  return __atomic_load_n(static_cast<const int32_t*>(mapping_), __ATOMIC_RELAXED);
}

core::StatusOr<int> UserspaceMonitorUtils::OpenSocket() {
  // The caller owns the descriptor. Non-blocking mode makes a send to a full receiver return an
  // error instead of stalling the monitored process.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::ErrnoToCanonicalStatus(errno, "Failed to create socket");
  return fd;
}

core::Status UserspaceMonitorUtils::SendMessage(int fd, const UserspaceData& data,
                                                std::string_view socket_path) {
  if (fd == -1) return core::InternalError("Fd is -1");
  std::string bytes;
  if (!data.SerializeToString(&bytes)) {
    return core::InternalError("Failed to serialize the userspace data");
  }
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // A longer path is cut to the field; the last byte stays NUL.
  std::memcpy(address.sun_path, socket_path.data(),
              std::min(socket_path.size(), sizeof(address.sun_path) - 1));
  // The socket is unconnected, so each call names its destination and one descriptor can serve
  // several paths.
  const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0,
                              reinterpret_cast<const struct sockaddr*>(&address),
                              sizeof(address));
  if (sent < 0) return util::ErrnoToCanonicalStatus(errno, "Failed to send messages");
  if (static_cast<size_t>(sent) != bytes.size()) {
    return core::InternalError("The message didn't send completely, data size: " +
                               std::to_string(bytes.size()) +
                               ", written length: " + std::to_string(sent));
  }
  return core::Status();
}

core::Status UserspaceMonitorUtils::SocketPathIsTrusted(std::string_view socket_path) {
  const std::string path(socket_path);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return util::ErrnoToCanonicalStatus(errno, "Cannot stat the socket " + path);
  }
  if (!S_ISSOCK(st.st_mode)) return core::FailedPreconditionError(path + " is not a socket");
  if (!OwnerIsTrusted(st.st_uid)) {
    return core::FailedPreconditionError(path + " is owned by uid " + std::to_string(st.st_uid));
  }
  // The parent directory counts too: whoever can write there could replace the socket with their
  // own.
  const std::string dir = std::string(file::Dirname(path));
  if (lstat(dir.c_str(), &st) != 0) {
    return util::ErrnoToCanonicalStatus(errno, "Cannot stat the directory " + dir);
  }
  if (!S_ISDIR(st.st_mode)) return core::FailedPreconditionError(dir + " is not a directory");
  // Mode 0755 leaves no bits under the 022 mask and passes; 0775 leaves 020 and fails. A foreign
  // owner yields the same message.
  if (!OwnerIsTrusted(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return core::FailedPreconditionError("Others may write the directory " + dir);
  }
  return core::Status();
}

namespace userspace_monitor_internal {

void SetUserspaceMonitorDirForTesting(std::string dir) {
  SetOverride(&monitor_dir_for_testing, std::move(dir));
}

void SetProdHostnameSocketPathForTesting(std::string path) {
  SetOverride(&socket_for_testing, std::move(path));
}

}  // namespace userspace_monitor_internal
}  // namespace tesk
