// The local factory's match operations: the vector match over the C library's glob, the
// breadth-first match with Rex that reports a FileStat for each path, and the generic match over
// the local stat and lister.
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "file/base/generic_match.h"
#include "file/base/operation_bridge.h"
#include "file/base/path.h"
#include "file/localfile/local_file.h"
#include "rex/rex.h"
#include "util/glob/glob.h"

namespace file {
namespace localfile {

// A pattern still to be expanded by the breadth-first match. `prefix_length` covers the text up
// to and including the last '/' before the first glob (all of it when there is no glob).
class PotentialMatch {
 public:
  explicit PotentialMatch(std::string pattern) : pattern_(std::move(pattern)) {
    for (size_t i = 0; i < pattern_.size(); ++i) {
      const char c = pattern_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '/') {
        prefix_length_ = i + 1;
      } else if (c == '*' || c == '?' ||
                 (c == '[' && pattern_.find(']', i + 1) != std::string::npos)) {
        return;
      }
    }
    prefix_length_ = pattern_.size();
  }

  const std::string& pattern() const { return pattern_; }
  size_t prefix_length() const { return prefix_length_; }
  std::string_view non_glob_prefix() const {
    return std::string_view(pattern_).substr(0, prefix_length_);
  }
  bool has_glob() const { return prefix_length_ < pattern_.size(); }

 private:
  std::string pattern_;
  size_t prefix_length_ = 0;
};

namespace {

// The verdict of glob's error callback on this thread.
thread_local core::Status glob_status;

int GlobErrFuncStrict(const char* path, int error_number) {
  if (error_number == ENOENT) return 0;
  glob_status = ErrorToStatus(error_number, path);
  return 1;
}

int GlobErrFuncNotStrict(const char* path, int error_number) {
  if (error_number == ENOENT || error_number == EACCES) return 0;
  glob_status = ErrorToStatus(error_number, path);
  return 1;
}

bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

void* GlobOpenDir(const char* path) { return opendir(path); }
// Without "." and "..": glob would otherwise let a wildcard of an intermediate component (".*")
// take them and report paths through the directory itself and its parent, outside the pattern's
// tree. Literal "." and ".." components are looked up, not listed, and still work.
struct dirent* GlobReadDir(void* dir) {
  struct dirent* entry;
  do {
    entry = readdir(static_cast<DIR*>(dir));
  } while (entry != nullptr && IsDotOrDotDot(entry->d_name));
  return entry;
}
void GlobCloseDir(void* dir) { closedir(static_cast<DIR*>(dir)); }

// True for a path that glob may give but that names no entry of its own: the empty path, ".",
// "..", "x/." and "x/..", also with one trailing '/' (a pattern ending in '/' gives "x/./").
bool IsSelfOrParent(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.empty() || IsDotOrDotDot(Basename(path));
}

bool EndsInWildcard(std::string_view pattern) {
  return !pattern.empty() && (pattern.back() == '*' || pattern.back() == '?');
}

// Reports one path of the breadth-first match; false when the callback stopped it.
bool YieldResult(LocalFileFactory* factory, const std::string& path, std::string_view pattern,
                 FileStat* stat, const FileFactory::MatchCallback& callback,
                 const Options& options) {
  if (!options.match().match_recovery_entries() && !path.empty() && path.back() == '~' &&
      EndsInWildcard(pattern)) {
    return true;
  }
  FileStat* reported = nullptr;
  if (options.stat().statmask() != 0) {
    FileStat record;
    if (factory->Stat(path, &record, options).ok()) {
      tech::file::StatProto proto;
      ConvertFileStatToStatProto(record, &proto);
      ConvertStatProtoToFileStat(proto, stat);
      reported = stat;
    }
  }
  bool stop = false;
  callback(path, reported, &stop);
  return !stop;
}

void LogUnescapeDisagreement(std::string_view item) {
  LOG(ERROR) << "file::localfile::PotentialMatch::has_glob() says no, but util::GlobUnescape() "
                "says has unescaped globs: "
             << item;
}

}  // namespace

bool LocalFileFactory::Match(const char* pattern, std::vector<std::string>* matches,
                             MatchType type) {
  Operation op;
  const bool ok = MatchWithOp(pattern, matches, type, &op);
  if (!ok) LOG(ERROR) << op.status();
  return ok;
}

bool LocalFileFactory::MatchWithOp(const char* pattern, std::vector<std::string>* matches,
                                   MatchType type, Operation* op) {
  if (matches == nullptr) {
    if (op != nullptr) {
      op->set_status(core::InvalidArgumentError(
          core::StrCat("Match passed NULL for list for pattern ", pattern)));
    }
    return false;
  }
  const std::string_view pattern_view(pattern);
  const bool strict = (type & MATCH_STRICT) != 0;
  if (strict && !PotentialMatch(std::string(pattern_view)).has_glob()) {
    struct stat st;
    if (lstat(pattern, &st) != 0 && errno == EACCES) {
      if (op != nullptr) op->set_status(ErrorToStatus(EACCES, pattern_view));
      return false;
    }
  }
  glob_status = core::InternalError("Missing glob() status");
  int flags = GLOB_ALTDIRFUNC;
  const bool directories_only = !pattern_view.empty() && pattern_view.back() == '/';
  if (directories_only) flags |= GLOB_ONLYDIR;
  if ((type & MATCH_DOT) != 0) flags |= GLOB_PERIOD;
  glob_t result;
  memset(&result, 0, sizeof(result));
  result.gl_opendir = GlobOpenDir;
  result.gl_readdir = GlobReadDir;
  result.gl_closedir = GlobCloseDir;
  result.gl_lstat = lstat;
  result.gl_stat = lstat;
  const int rc = glob(pattern, flags, strict ? GlobErrFuncStrict : GlobErrFuncNotStrict, &result);
  if (rc == 0) {
    const size_t first = matches->size();
    for (size_t i = 0; i < result.gl_pathc; ++i) {
      const std::string_view path(result.gl_pathv[i]);
      // GLOB_ONLYDIR is only a hint: after a glob directory component, a literal last component
      // comes back even when it names a file. Directories come back with their '/'.
      if (directories_only && path.back() != '/') continue;
      if (!IsSelfOrParent(path)) matches->emplace_back(path);
    }
    FilterMatches(pattern, matches, type, static_cast<int>(first));
  }
  globfree(&result);
  if (rc == 0 || rc == GLOB_NOMATCH) return true;
  if (op != nullptr) op->set_status(glob_status);
  return false;
}

core::Status LocalFileFactory::Match(std::string_view pattern, MatchCallback callback,
                                     const Options& options) {
  FileStat stat;
  Operation op;
  const util::GlobOptions glob_options{options.match().match_dot(), true, false};
  const bool strict = options.match().match_strict();
  Rex::Options rex_options(Rex::kCannedLatin1);
  std::deque<PotentialMatch> queue;
  queue.emplace_back(std::string(pattern));
  std::string path;
  while (!queue.empty()) {
    const PotentialMatch item = std::move(queue.front());
    queue.pop_front();
    if (!item.has_glob()) {
      if (!util::GlobUnescape(item.pattern(), &path)) LogUnescapeDisagreement(item.pattern());
      if (ExistsWithOp(path.c_str(), &op) && !IsDotOrDotDot(Basename(path))) {
        VLOG(3) << "No globs in " << path << ", it exists, yielding it";
        if (!YieldResult(this, path, pattern, &stat, callback, options)) return core::Status();
        continue;
      }
      VLOG(3) << "No globs in " << item.pattern() << " but it doesn't exist";
      if (!op.status().ok()) {
        if (strict) return op.status();
        op.ClearError();
      }
      continue;
    }

    std::string dir;
    if (!util::GlobUnescape(item.non_glob_prefix(), &dir)) {
      LOG(ERROR) << "util::GlobUnescape() says has unescaped globs in "
                    "file::localfile::PotentialMatch::non_glob_prefix():"
                 << item.non_glob_prefix();
    }
    if (dir.empty()) dir.push_back('.');
    VLOG(3) << "From " << item.pattern() << " trying to open " << dir;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
      core::Status status =
          ErrorToStatus(errno, core::StrCat("dirname ", dir, " didn't open"));
      VLOG(3) << status;
      if (strict && core::IsPermissionDenied(status)) return status;
      continue;
    }
    // The component to match and what follows it.
    std::string_view rest = std::string_view(item.pattern()).substr(item.prefix_length());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    const std::string_view trailing =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const std::string expression = util::GlobToRegexp(component, glob_options);
    VLOG(3) << "to_match is " << expression << " from " << component;
    VLOG(3) << "Trailing is " << trailing;
    const Rex rex(expression, rex_options);
    const bool descend = !trailing.empty();
    for (;;) {
      // readdir is safe on a stream of its own.
      struct dirent* entry = readdir(handle);
      if (entry == nullptr) break;
      const std::string_view name(entry->d_name);
      if (IsDotOrDotDot(name)) continue;
      if (!Rex::FullMatchN(name, rex, nullptr, 0)) {
        VLOG(3) << "Readdir skipping " << name;
        continue;
      }
      VLOG(3) << "Readdir yielded " << name;
      std::string next = internal::JoinPathImpl(
          false, {item.non_glob_prefix(), util::GlobEscape(name), trailing});
      if (descend || PotentialMatch(next).has_glob()) {
        if (entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
          VLOG(3) << "Added " << next;
          queue.emplace_back(std::move(next));
        }
        continue;
      }
      VLOG(3) << "Yielding " << next;
      if (!util::GlobUnescape(next, &path)) LogUnescapeDisagreement(next);
      if (!YieldResult(this, path, pattern, &stat, callback, options)) {
        closedir(handle);
        return core::Status();
      }
    }
    closedir(handle);
  }
  return core::Status();
}

core::Status LocalFileFactory::Match(std::string_view pattern, StatusOrMatchCallback callback,
                                     const Options& options) {
  return GenericMatch(this, GetDirectory, pattern, options, callback, std::string());
}

}  // namespace localfile
}  // namespace file
