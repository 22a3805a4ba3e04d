/*
 * Finds the machine's name from two sources in fixed order and serves it through one process-wide
 * cache. Hostname reads the cache, which loads values through InitHostname; that tries
 * QMIHostnameFromFile and turns to SystemHostname only on an empty result. Failure travels as an
 * empty string, so callers must test for it.
 */
#include "production/machine_locality/lib/hostname.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "core/log/log.h"
#include "production/machine_locality/lib/machine_locality.msg.h"
#include "production/machine_locality/lib/ttm_cache.h"
#include "tesk/teskletlib/teskletinfo.h"

namespace production {
namespace machine_locality {
namespace {

constexpr size_t kHostNameBufferBytes = 256;

}  // namespace

std::string Hostname() {
  // Never deleted, so calls made during static destruction still find a live cache.
  static TTMCache<std::string>* const cache =
      new TTMCache<std::string>(&InitHostname, internal::AutoCacheValidator());
  // A copy, so the adjustment below leaves the cached value unchanged.
  std::string name = cache->Get();
  if (internal::Adjustable()) internal::AdjustHostname(&name);
  return name;
}

std::string StripDomainAndPort(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Without the cast, a negative char would be undefined behaviour in isspace.
    if (c == '.' || c == ':' || isspace(static_cast<unsigned char>(c))) {
      return std::string(name.substr(0, i));
    }
  }
  return std::string(name);
}

std::string InitHostname() {
  std::string name = internal::QMIHostnameFromFile(kMachineIdentityPath);
  if (!name.empty()) {
    VLOG(1) << "Using QMI hostname: \"" << name << "\"";
    return name;
  }
  name = internal::SystemHostname(&gethostname);
  if (name.empty()) {
    LOG(ERROR) << "Unable determine the machine hostname!";
    return name;
  }
  VLOG(1) << "Using system hostname: \"" << name << "\"";
  return name;
}

namespace internal {

std::string QMIHostnameFromFile(std::string_view path) {
  const std::string name(path);
  std::ifstream in(name, std::ios::binary);
  security_prodid::VornelMachineIdentityProto identity;
  // A present but empty fqdn returns "" without the note, and InitHostname still falls back.
  if (in.is_open() && identity.ParseFromIstream(&in) && identity.has_fqdn()) {
    return identity.fqdn();
  }
  if (!isatty(STDERR_FILENO) || VLOG_IS_ON(1)) {
    LOG(INFO) << "Note: we could not read a QMI proto at '" << name << "'. "
              << "If this is a prod machine, it is probably broken. "
              << "Off production machines the record is not installed, and this is expected.";
  }
  return "";
}

std::string SystemHostname(const GetNameFunction& get_name) {
  if (tesk::TeskletInfo::UtsNsEnabled()) return "";
  char buffer[kHostNameBufferBytes];
  if (get_name(buffer, sizeof(buffer)) != 0) return "";
  // A truncated name may lack its NUL; strnlen then stops at 256 bytes.
  std::string name(buffer, strnlen(buffer, sizeof(buffer)));
  // Any dot counts, even a trailing one: "localhost." skips the resolver.
  if (name.find('.') != std::string::npos) return name;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* result = nullptr;
  // A failed look-up keeps the dotless name.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return name;
  // Copied before freeaddrinfo releases the string.
  if (result->ai_canonname != nullptr) name = result->ai_canonname;
  freeaddrinfo(result);
  return name;
}

}  // namespace internal
}  // namespace machine_locality
}  // namespace production
