/*
 * Handles paths purely as text, mostly by scanning for slashes. FileName::Parse ties the steps
 * together: it canonicalizes the path, looks up the factory, strips a remote host if there is one
 * and looks up again, then splits what remains at its last slash. Functions that return a
 * string_view point into their argument, so the caller must keep that text alive.
 */
#include "file/base/path.h"

#include <unistd.h>

#include "core/log/log.h"
#include "file/base/file_factory.h"

VORNEL_DEFINE_bool(remote_file_replace_port_4901, true,
                   "Whether to replace the deprecated port 4901 with port 4903 when opening "
                   "remote paths");
VORNEL_DEFINE_bool(remote_file_server_for_local_files, false,
                   "Route local files through the cluster's remote file server; names of the form "
                   "/remote/<this host>/... are then kept as they are");

namespace file {

// Each kept component is written with a slash after it, so between steps `out` is empty or ends in
// a slash. The ".." step relies on this to find where the last component starts.
std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const bool absolute = !path.empty() && path[0] == '/';
  if (absolute) out.push_back('/');
  // Length of the ".." floor of a relative path that no later ".." may remove.
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(i, end - i);
    i = end;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (out.size() > floor) {
        // Searching from size - 2 skips the slash that ends `out`. For "a/b/..", `out` is "a/b/",
        // the search finds index 1 and the cut leaves "a/". For "a/.." nothing is found and `out`
        // falls back to the floor, here empty.
        size_t cut = out.find_last_of('/', out.size() - 2);
        out.resize(cut == std::string::npos ? floor : std::max(cut + 1, floor));
      } else if (!absolute) {
        out.append("../");
        floor = out.size();
      }
      continue;
    }
    out.append(component);
    out.push_back('/');
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  return internal::JoinPathImpl(false, {first, second});
}

namespace internal {

std::string JoinPathImpl(bool restart, std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    const bool part_slash = part[0] == '/';
    if (restart && part_slash) {
      // For {"a", "/b", "c"} a restart gives "/b/c", where plain joining gives "a/b/c".
      out.assign(part);
      continue;
    }
    const bool out_slash = !out.empty() && out.back() == '/';
    if (out_slash && part_slash) {
      part.remove_prefix(1);
    } else if (!out.empty() && !out_slash && !part_slash) {
      out.push_back('/');
    }
    out.append(part);
  }
  return out;
}

std::string CanonicalizeFileName(std::string_view path, std::string_view host,
                                 bool keep_remote_local) {
  // At most one prefix is dropped: "localhost:" is tried first, and the host's own name only when
  // that does not match.
  constexpr std::string_view kLocalhost = "localhost:";
  if (path.size() >= kLocalhost.size() && path.substr(0, kLocalhost.size()) == kLocalhost) {
    path.remove_prefix(kLocalhost.size());
  } else if (path.size() > host.size() && path.substr(0, host.size()) == host &&
             path[host.size()] == ':') {
    path.remove_prefix(host.size() + 1);
  }
  if (!keep_remote_local && path.size() >= 2) {
    // Only a leading run of slashes may come before "remote/".
    size_t start = 0;
    while (start + 1 < path.size() && path[start] == '/' && path[start + 1] == '/') ++start;
    constexpr std::string_view kRemote = "/remote/";
    if (path.substr(start, kRemote.size()) == kRemote) {
      size_t at = start + kRemote.size();
      while (at < path.size() && path[at] == '/') ++at;
      std::string_view rest = path.substr(at);
      // The host must be followed by a slash or the end, otherwise host "ab" would also claim
      // "/remote/abc/x".
      if (!host.empty() && rest.substr(0, host.size()) == host &&
          (rest.size() == host.size() || rest[host.size()] == '/')) {
        path = rest.substr(host.size());
        // "/remote/<host>" alone names the root of this host.
        if (path.empty()) path = "/";
      }
    }
  }
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    out.push_back(path[i]);
    if (path[i] != '/') continue;
    // Skip every further "/" and "./" after this slash.
    for (;;) {
      if (i + 1 < path.size() && path[i + 1] == '/') {
        ++i;
      } else if (i + 2 < path.size() && path[i + 1] == '.' && path[i + 2] == '/') {
        // Lands on the slash after the dot, so the loop tests again from there and "/a/.//b"
        // becomes "/a/b". A final "/." has no slash after it and stays.
        i += 2;
      } else {
        break;
      }
    }
  }
  return out;
}

}  // namespace internal

const std::string& LocalHostName() {
  // The string is never deleted, so returned references stay valid through program exit. The
  // initializer runs once even when threads race for it.
  static const std::string* const name = [] {
    char buffer[256];
    if (gethostname(buffer, sizeof(buffer)) != 0) {
      LOG(ERROR) << "Could not get local host name";
      return new std::string("localhost");
    }
    // gethostname may leave a truncated name without a terminator.
    buffer[sizeof(buffer) - 1] = '\0';
    return new std::string(buffer);
  }();
  return *name;
}

std::string_view Basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Dirname(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path.substr(0, 0);
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string AddSlash(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace file

std::string_view ParseCravelRemoteName(std::string_view name, int default_port, std::string* host,
                                       std::string* file_name) {
  constexpr std::string_view kRemote = "/remote/";
  if (name.size() < kRemote.size() || name.substr(0, kRemote.size()) != kRemote) return {};
  std::string_view rest = name.substr(kRemote.size());
  size_t slash = rest.find('/');
  std::string_view host_part = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host != nullptr) {
    host->assign(host_part);
    // Adding the default port and replacing 4901 exclude each other, so a default port of 4901 is
    // appended as it is.
    if (default_port > 0 && host_part.find(':') == std::string_view::npos) {
      host->append(":" + std::to_string(default_port));
    } else if (FLAGS_remote_file_replace_port_4901 && host->size() > 4 &&
               std::string_view(*host).substr(host->size() - 5) == ":4901") {
      host->replace(host->size() - 5, 5, ":4903");
      LOG_EVERY_N_SEC(ERROR, 60) << "Replacing the deprecated port 4901 with port 4903 in "
                                 << name;
    }
  }
  if (file_name != nullptr) file_name->assign(rest);
  return rest;
}

void FileName::Parse(std::string_view path) {
  *this = FileName();
  std::string canonical = File::CanonicalizeFileName(path);
  std::string_view rest = canonical;
  size_t prefix = 0;
  factory_name = FindFileFactoryName(rest, false, &prefix);
  if (factory_name == FileFactory::cravel_remote_file) {
    // With -1 no port is appended, though 4901 is still replaced under the flag. The lookup then
    // runs again because the path on the remote host may itself belong to a named factory.
    rest = ParseCravelRemoteName(rest, -1, &remote_host, nullptr);
    is_remote = true;
    factory_name = FindFileFactoryName(rest, false, &prefix);
  }
  if (factory_name != FileFactory::local_file) {
    // With "/x/d/f" and a prefix of 2, the root is "/x/" and "d/f" is left to split.
    root.assign(rest.substr(0, prefix + 1));
    rest.remove_prefix(prefix + 1);
  }
  // The second lookup can report the local factory for a remote name, so both conditions are
  // needed.
  is_local = factory_name == FileFactory::local_file && !is_remote;
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    basename.assign(rest);
  } else {
    directory.assign(slash == 0 ? rest.substr(0, 1) : rest.substr(0, slash));
    basename.assign(rest.substr(slash + 1));
  }
}

bool FileName::is_root_directory() const {
  if (!basename.empty()) return false;
  // Taking off a named factory's root can leave an empty directory, which counts as a root; an
  // empty local path does not.
  return directory == "/" || (directory.empty() && !is_local);
}
