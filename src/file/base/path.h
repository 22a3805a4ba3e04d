// Paths as plain text: cleaning, joining, splitting, the canonical form of a file name, the parse
// of a path into factory root, directory and base name (FileName), and remote names. Nothing
// here touches a file system and nothing fails; every function is safe on any thread.
#ifndef FILE_BASE_PATH_H_
#define FILE_BASE_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/commandlineflags.h"

// The data path for big files; published as the exported variable "datadir".
VORNEL_DECLARE_string(datadir);
// True: a remote name's deprecated port 4901 is replaced by 4903.
VORNEL_DECLARE_bool(remote_file_replace_port_4901);
// True: local files are reached through the cluster's remote file server, so names of the form
// "/remote/<this host>/..." are kept as they are.
VORNEL_DECLARE_bool(remote_file_server_for_local_files);

namespace file {

// The lexical normal form: one slash between components, "." dropped, ".." removing the
// component before it (dropped at the root of an absolute path, kept as a floor at the start of
// a relative one), no trailing slash except for "/", "." for an empty result.
std::string CleanPath(std::string_view path);

// `first` and `second` joined by a slash: one is added when neither side has one at the seam, and
// one of two is dropped ("a//" and "//b" give "a///b"). An absolute `second` does not discard
// `first`. Either side empty gives the other.
std::string JoinPath(std::string_view first, std::string_view second);

namespace internal {
// Joins `parts` left to right, skipping empty ones. With `restart`, a part starting with "/"
// discards everything before it.
std::string JoinPathImpl(bool restart, std::initializer_list<std::string_view> parts);

// The canonical form of `path` on a host named `host`: a "localhost:" or "<host>:" prefix
// dropped, "/remote/<host>" dropped unless `keep_remote_local` ("/remote/<host>" alone gives "/"),
// and runs of "/" and "/./" collapsed to one "/". ".." is kept.
std::string CanonicalizeFileName(std::string_view path, std::string_view host,
                                 bool keep_remote_local);
}  // namespace internal

// This machine's host name as gethostname reports it ("localhost" when that fails); computed
// once.
const std::string& LocalHostName();

// The text after the last "/" (all of `path` when there is none).
std::string_view Basename(std::string_view path);
// The text before the last "/"; "/" when that slash is the first character; empty without one.
std::string_view Dirname(std::string_view path);
// `path` with a "/" appended unless it ends with one; empty stays empty.
std::string AddSlash(std::string_view path);

}  // namespace file

// For a name "/remote/<host>[/rest]": stores the host in *host (with ":<default_port>" appended
// when default_port > 0 and the host names no port; otherwise with a deprecated port 4901 turned
// into 4903 under --remote_file_replace_port_4901), stores the rest in *file_name and returns it.
// Any other name gives an empty view and touches neither output. Outputs may be null.
std::string_view ParseCravelRemoteName(std::string_view name, int default_port, std::string* host,
                                       std::string* file_name);

// The parse of one canonical path.
struct FileName {
  std::string factory_name;  // "local-file" for local paths
  std::string root;          // "/<component>/" for paths of a named factory, else empty
  std::string remote_host;   // for "/remote/<host>/..." names
  std::string directory;     // the remaining path before its last "/" ("/" for a leading one)
  std::string basename;      // the remaining path after its last "/"
  bool is_local = false;
  bool is_remote = false;

  void Parse(std::string_view path);
  // True for "/", "/<component>/" of a named factory and "/remote/<host>/".
  bool is_root_directory() const;
};

#endif  // FILE_BASE_PATH_H_
