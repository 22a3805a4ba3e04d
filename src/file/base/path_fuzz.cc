// Fuzz target: the path functions, against a component-list normaliser and their own contracts.
//
// Input: one byte of choices (the port of a remote name, the port-4901 flag, keeping remote names
// of this host), then up to three NUL-separated fields: a path, a second path, a host name.
// CleanPath gives the reference's normal form and is idempotent; JoinPath, Basename, Dirname and
// AddSlash keep what the header says of them; the canonical form of a file name is the one the
// header describes, with no "//" and no "/./"; FileName::Parse and the remote-name parse
// split a name into parts that put it back together.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "file/base/file.h"
#include "file/base/path.h"

namespace {

constexpr size_t kPathFuzzMaxFieldBytes = 512;

// The lexical normal form from a list of components.
std::string ReferenceCleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t leading_parents = 0;  // the ".." a relative path keeps at its start
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(i, end - i);
    i = end + 1;
    if (component.empty() || component == ".") continue;
    if (component != "..") {
      kept.push_back(component);
    } else if (kept.size() > leading_parents) {
      kept.pop_back();
    } else if (!absolute) {
      kept.push_back(component);
      ++leading_parents;
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(kept[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

// `s` with "//" and "/./" replaced by "/" until none is left.
std::string CollapseSlashes(std::string s) {
  for (;;) {
    size_t at = s.find("//");
    size_t length = 2;
    const size_t dot = s.find("/./");
    if (at == std::string::npos || (dot != std::string::npos && dot < at)) {
      at = dot;
      length = 3;
    }
    if (at == std::string::npos) return s;
    s.replace(at, length, "/");
  }
}

// Whether `part` is empty or lies inside `whole`.
bool Within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckCleanPath(std::string_view path) {
  const std::string clean = file::CleanPath(path);
  CHECK(clean == ReferenceCleanPath(path))
      << core::CHexEscape(path) << " cleans to " << core::CHexEscape(clean) << ", the reference "
      << core::CHexEscape(ReferenceCleanPath(path));
  CHECK(file::CleanPath(clean) == clean) << core::CHexEscape(clean);
  CHECK(clean.find("//") == std::string::npos) << core::CHexEscape(clean);
  CHECK(clean == "." || ("/" + clean + "/").find("/./") == std::string::npos)
      << core::CHexEscape(clean);
  CHECK(clean == "/" || clean.back() != '/') << core::CHexEscape(clean);
}

void CheckJoinPath(std::string_view first, std::string_view second) {
  const std::string joined = file::JoinPath(first, second);
  if (first.empty() || second.empty()) {
    CHECK(joined == (first.empty() ? second : first)) << core::CHexEscape(joined);
    return;
  }
  // One slash between the two: added when neither has it, one dropped when both do.
  const bool first_slash = first.back() == '/';
  const bool second_slash = second.front() == '/';
  std::string expected(first);
  if (!first_slash && !second_slash) expected.push_back('/');
  expected.append(second.substr(first_slash && second_slash ? 1 : 0));
  CHECK(joined == expected) << core::CHexEscape(first) << " and " << core::CHexEscape(second)
                            << " join to " << core::CHexEscape(joined);
  // Restarting at an absolute part keeps only that part and what follows.
  const std::string restarted = file::internal::JoinPathImpl(true, {first, second});
  CHECK(restarted == (second_slash ? std::string(second) : expected))
      << core::CHexEscape(restarted);
}

void CheckSplit(std::string_view path) {
  const std::string_view base = file::Basename(path);
  const std::string_view dir = file::Dirname(path);
  CHECK(Within(base, path) && Within(dir, path));
  CHECK(base.find('/') == std::string_view::npos) << core::CHexEscape(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    CHECK(dir.empty() && base == path) << core::CHexEscape(path);
  } else if (slash == 0) {
    CHECK(dir == "/" && std::string("/").append(base) == path) << core::CHexEscape(path);
  } else {
    CHECK(std::string(dir).append("/").append(base) == path) << core::CHexEscape(path);
  }
  const std::string slashed = file::AddSlash(path);
  if (path.empty()) {
    CHECK(slashed.empty());
  } else {
    CHECK(slashed == (path.back() == '/' ? std::string(path) : std::string(path) + "/"))
        << core::CHexEscape(slashed);
  }
}

// The canonical form as the header describes it.
std::string ReferenceCanonical(std::string_view path, std::string_view host,
                               bool keep_remote_local) {
  const std::string host_prefix = std::string(host) + ":";
  if (path.substr(0, 10) == "localhost:") {
    path.remove_prefix(10);
  } else if (path.substr(0, host_prefix.size()) == host_prefix) {
    path.remove_prefix(host_prefix.size());
  }
  // "/remote/<host>" with any run of slashes before and after "remote".
  std::string_view rest = path;
  const auto skip_slashes = [&rest] {
    const size_t n = rest.find_first_not_of('/');
    rest.remove_prefix(n == std::string_view::npos ? rest.size() : n);
    return n != 0;
  };
  if (!keep_remote_local && !host.empty() && skip_slashes() && rest.substr(0, 6) == "remote") {
    rest.remove_prefix(6);
    if (skip_slashes() && rest.substr(0, host.size()) == host &&
        (rest.size() == host.size() || rest[host.size()] == '/')) {
      rest.remove_prefix(host.size());
      path = rest.empty() ? std::string_view("/") : rest;
    }
  }
  return CollapseSlashes(std::string(path));
}

void CheckCanonical(std::string_view path, std::string_view host, bool keep_remote_local) {
  const std::string canonical = file::internal::CanonicalizeFileName(path, host, keep_remote_local);
  const std::string expected = ReferenceCanonical(path, host, keep_remote_local);
  CHECK(canonical == expected) << core::CHexEscape(path) << " on " << core::CHexEscape(host)
                               << " gives " << core::CHexEscape(canonical) << ", the reference "
                               << core::CHexEscape(expected);
  CHECK(canonical.find("//") == std::string::npos && canonical.find("/./") == std::string::npos)
      << core::CHexEscape(canonical);
  // A name of this host under "/remote/" is the rest of it, "/" when there is none.
  if (host.empty() || host.find_first_of("/:") != std::string_view::npos) return;
  if (!path.empty() && path[0] != '/') return;
  const std::string remote = std::string("/remote/").append(host).append(path);
  const std::string got = file::internal::CanonicalizeFileName(remote, host, keep_remote_local);
  CHECK(got == CollapseSlashes(keep_remote_local ? remote
                               : path.empty()    ? std::string("/")
                                                 : std::string(path)))
      << core::CHexEscape(remote) << " gives " << core::CHexEscape(got);
}

void CheckRemoteName(std::string_view name, int default_port) {
  std::string host = "stale";
  std::string file_name = "stale";
  const std::string_view rest = ParseCravelRemoteName(name, default_port, &host, &file_name);
  CHECK(Within(rest, name));
  constexpr std::string_view kRemote = "/remote/";
  if (name.substr(0, kRemote.size()) != kRemote) {
    CHECK(rest.empty() && host == "stale" && file_name == "stale") << core::CHexEscape(name);
    return;
  }
  CHECK(file_name == rest);
  CHECK(rest.empty() || rest[0] == '/');
  const std::string_view host_part =
      name.substr(kRemote.size(), name.size() - kRemote.size() - rest.size());
  CHECK(host_part.find('/') == std::string_view::npos) << core::CHexEscape(name);
  CHECK(std::string(kRemote).append(host_part).append(rest) == name) << core::CHexEscape(name);
  std::string expected_host(host_part);
  if (default_port > 0 && host_part.find(':') == std::string_view::npos) {
    expected_host.append(":" + std::to_string(default_port));
  } else if (FLAGS_remote_file_replace_port_4901 && host_part.size() >= 5 &&
             host_part.substr(host_part.size() - 5) == ":4901") {
    expected_host.replace(expected_host.size() - 5, 5, ":4903");
  }
  CHECK(host == expected_host) << core::CHexEscape(name) << " gives host "
                               << core::CHexEscape(host);
}

void CheckFileName(std::string_view path) {
  const bool saved = FLAGS_remote_file_replace_port_4901;
  FLAGS_remote_file_replace_port_4901 = false;  // the host then stays as the name spells it
  FileName name;
  name.Parse(path);
  FLAGS_remote_file_replace_port_4901 = saved;
  const std::string canonical = File::CanonicalizeFileName(path);
  std::string together;
  if (name.is_remote) together.append("/remote/").append(name.remote_host);
  together.append(name.root);
  if (!name.directory.empty()) {
    together.append(name.directory);
    if (name.directory != "/") together.push_back('/');
  }
  together.append(name.basename);
  CHECK(together == canonical) << core::CHexEscape(path) << " parses into "
                               << core::CHexEscape(together);
  CHECK(name.basename.find('/') == std::string::npos) << core::CHexEscape(path);
  CHECK(!(name.is_local && name.is_remote));
  CHECK(name.is_remote || name.is_local == name.root.empty()) << core::CHexEscape(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr int kPorts[4] = {-1, 0, 80, 4901};
  const int default_port = kPorts[data[0] & 3];
  const bool replace_port_4901 = (data[0] & 4) != 0;
  const bool keep_remote_local = (data[0] & 8) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const size_t nul = input.find('\0');
    field = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    if (field.size() > kPathFuzzMaxFieldBytes) return 0;
  }
  const std::string_view path = fields[0];
  const std::string_view second = fields[1];
  const std::string_view host = fields[2];

  CheckCleanPath(path);
  CheckCleanPath(second);
  CheckJoinPath(path, second);
  CheckSplit(path);
  CheckCanonical(path, host, keep_remote_local);
  const bool saved = FLAGS_remote_file_replace_port_4901;
  FLAGS_remote_file_replace_port_4901 = replace_port_4901;
  CheckRemoteName(path, default_port);
  FLAGS_remote_file_replace_port_4901 = saved;
  CheckFileName(path);
  return 0;
}
