#include "base/hostname.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/base/internal/raw_logging.h"

namespace base_internal_hostname {
namespace {

constexpr size_t kInitialSize = 256;
// The name where the kernel's cannot be had.
constexpr char kUnknownHostname[] = "(unknown)";
// Past this size a name that still does not fit is an error.
constexpr size_t kLargestTriedSize = 1048577;

std::string* InitHostname() {
  auto* name = new std::string(kInitialSize, '\0');
  while (gethostname(name->data(), name->size()) != 0) {
    const int err = errno;
    if (err != ENAMETOOLONG) {
      // The C library asks uname, which a system-call filter may refuse (EPERM, ENOSYS): the
      // name is then unknown, as the log files' headers have it, and the program runs on.
      RAW_LOG(WARNING, "gethostname() failed: %s [%d]; the host name is taken as \"%s\"",
              strerror(err), err, kUnknownHostname);
      name->assign(kUnknownHostname);
      return name;
    }
    if (name->size() >= kLargestTriedSize) {
      RAW_LOG(FATAL, "gethostname() failed with error %d and the buffer was already quite big",
              err);
    }
    name->assign(name->size() * 2, '\0');
  }
  name->resize(strnlen(name->data(), name->size()));
  *name = ShortenHostname(std::move(*name));
  return name;
}

}  // namespace

std::string ShortenHostname(std::string name) {
  const size_t dot = name.find('.');
  if (dot != std::string::npos && std::string_view(name).substr(dot) == kProductionDomainSuffix) {
    name.resize(dot);
  }
  return name;
}

}  // namespace base_internal_hostname

const char* Hostname() {
  static const std::string* const hostname = base_internal_hostname::InitHostname();
  return hostname->c_str();
}
