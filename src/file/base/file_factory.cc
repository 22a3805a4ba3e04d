/*
 * Maps a path to the factory that serves it and supplies the fallback behaviour of factories. A
 * path's first component picks a factory name, the name is looked up in a registry guarded by one
 * mutex, and paths that no known component claims go to the factory registered as local-file.
 * file::Open builds on that lookup and adds path checks before handing over to the chosen factory.
 * The default operations translate between the older bool-and-Operation calls and the
 * Status-and-Options calls, and the bulk forms loop over single-path ones. Factories must be
 * registered before paths are resolved, since a lookup that finds no registered factory returns an
 * error.
 */
#include "file/base/file_factory.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/init_vornel_guard.h"
#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "core/strings/substitute.h"
#include "core/synchronization/mutex.h"
#include "file/base/bulk.h"
#include "file/base/helpers.h"
#include "file/base/operation_bridge.h"
#include "file/base/path.h"
#include "util/glob/glob.h"
#include "util/task/status.h"
#include "util/task/status_builder.h"

// FinishDeleteRecursively reads this flag: above 0 it logs its summary even when nothing failed.
CORE_DECLARE_FLAG(int, v);

// These arrays serve both as registry keys and as identities. FindFileFactoryName returns the
// array itself and FindFactory compares that pointer with local_file, so an equal string stored
// elsewhere would not be recognised as the local name.
const char FileFactory::local_file[] = "local-file";
const char FileFactory::mem_file[] = "mem-file";
const char FileFactory::cravel_remote_file[] = "cravel-remote-file";

namespace {

// Factories of file systems outside this program, named so that their paths fail precisely
// instead of reaching the local disk.
constexpr char kArchiveFile[] = "archive-file";
constexpr char kVaultFile[] = "vault-file";

// First path component -> factory name.
const std::map<std::string_view, const char*>& FactoryNameMap() {
  // The map is built on first use and never deleted, so lookups still work while static objects
  // are being destroyed at exit. Its string_view keys point at literals, which live as long as the
  // program.
  static const auto* const map = new std::map<std::string_view, const char*>{
      {"memfile", FileFactory::mem_file},
      {"remote", FileFactory::cravel_remote_file},
      {"archive", kArchiveFile},
      {"arc", kArchiveFile},
      {"vault", kVaultFile},
  };
  return *map;
}

// The library that provides a factory, for error messages.
const char* FactoryLibrary(std::string_view name) {
  static const auto* const table = new std::map<std::string_view, const char*>{
      {FileFactory::mem_file, "file/memfile"},
      {FileFactory::cravel_remote_file, "file/cravel_remote"},
      {kArchiveFile, "file/archive"},
      {kVaultFile, "file/vault"},
  };
  auto it = table->find(name);
  // A name missing from the table is reported as belonging to the local file library. An entry
  // added to FactoryNameMap under a new factory name therefore needs a line here too, or its error
  // will point at the wrong library.
  return it == table->end() ? "file/localfile" : it->second;
}

// Path prefixes of outside file systems that the name map does not hold, with their library.
constexpr std::pair<std::string_view, const char*> kWellKnownPrefixes[] = {
    {"/coldstore/", "file/coldstore"},
    {"/nfsvault/", "file/nfsvault"},
};

// Guards both the pointer below and the map it points to. Nothing here erases an entry or deletes
// a factory, so a factory pointer found under the lock is used after the lock is released.
core::Mutex registry_mutex;
// Null until the first registration. Being initialised with a constant, it already holds null
// before the static initialisers of other source files run, so one of them may register a factory.
std::map<std::string, FileFactory*>* registry = nullptr;  // guarded by registry_mutex

// The code is FAILED_PRECONDITION and not NOT_FOUND on purpose of the caller's rule: Find falls
// back to the local disk on NOT_FOUND alone, so a path of a known but unregistered file system
// fails instead of being looked up locally.
core::Status NotLinkedError(std::string_view name, std::string_view path,
                            std::string_view library) {
  return core::FailedPreconditionError(core::Substitute(
      "FileFactory '$0' not found while resolving path '$1'. The application has not been linked "
      "against the '$2' library or InitVornel() has not been called yet.",
      name, path, library));
}

}  // namespace

// The default compares identity only and ignores the path: two distinct factory objects count as
// different even if they serve the same files.
bool FileFactory::SameAs(std::string_view, const FileFactory* other) const {
  return other == this;
}

// Runs the StatProto form and converts its result. A null `stat` is passed on as a null proto,
// which makes the call a plain status query, and on failure *stat keeps its old contents.
core::Status FileFactory::Stat(std::string_view path, FileStat* stat,
                               const file::Options& options) {
  tech::file::StatProto proto;
  core::Status status = Stat(path, stat == nullptr ? nullptr : &proto, options);
  if (status.ok() && stat != nullptr) file::ConvertStatProtoToFileStat(proto, stat);
  return status;
}

// The registry stores the bare pointer and never deletes it, so the factory must outlive every
// lookup. Registering a second factory under a taken name is fatal, because emplace then inserts
// nothing and the CHECK fails.
void FileFactory::RegisterFactory(FileFactory* factory, const std::string& name) {
  core::MutexLock lock(&registry_mutex);
  if (registry == nullptr) registry = new std::map<std::string, FileFactory*>;
  CHECK(registry->emplace(name, factory).second)
      << "There already exists a FileFactory registered with the name: " << name;
}

// Gives null both when nothing has been registered and when only other factories have; Find turns
// that into FAILED_PRECONDITION.
FileFactory* FileFactory::GetDefaultFactory() {
  core::MutexLock lock(&registry_mutex);
  if (registry == nullptr) return nullptr;
  auto it = registry->find(local_file);
  return it == registry->end() ? nullptr : it->second;
}

// Looks at the text of the path only, not at the registry, so the name returned may have no
// factory behind it. *prefix_length covers the leading slash and the first component but not the
// slash after it, and is 0 when the answer is local_file. Relative and empty paths are local.
const char* FindFileFactoryName(std::string_view path, bool allow_unterminated,
                                size_t* prefix_length) {
  if (prefix_length != nullptr) *prefix_length = 0;
  if (path.empty() || path[0] != '/') return FileFactory::local_file;
  size_t end = path.find('/', 1);
  if (end == std::string_view::npos) {
    // Decides what a lone component means: "/memfile" is local when unterminated names are not
    // allowed, and otherwise maps to mem-file with a prefix length of 8.
    if (!allow_unterminated) return FileFactory::local_file;
    end = path.size();
  }
  const auto& map = FactoryNameMap();
  // For "/memfile/a" the second slash is at 8, so the key is the 7 characters "memfile" and the
  // prefix length is 8. For "//a" the key is empty, is not in the map, and the path is local.
  auto it = map.find(path.substr(1, end - 1));
  if (it == map.end()) return FileFactory::local_file;
  if (prefix_length != nullptr) *prefix_length = end;
  return it->second;
}

core::Status UnknownFileFactoryError(std::string_view path) {
  return core::UnknownError(core::StrCat(path, " does not map to a valid FileFactory"));
}

namespace file {

// An empty allowlist permits everything. Otherwise `prefix` must equal an entry exactly; there is
// no matching of longer or shorter paths.
core::Status MatchAllowedPrefixes(std::string_view prefix, const SecurityOptions& security) {
  if (security.allowed_prefixes_size() == 0) return core::Status();
  // The loop does not stop at a match, so a malformed entry later in the list still gives
  // INVALID_ARGUMENT. The outcome thus does not depend on the order of the entries, apart from
  // which malformed entry is named.
  bool found = false;
  for (const std::string& entry : security.allowed_prefixes()) {
    if (entry.empty()) return core::InvalidArgumentError("Prefix is empty");
    if (entry[0] != '/') {
      return core::InvalidArgumentError(
          core::Substitute("Prefix '$0' does not start with a slash", entry));
    }
    // Entries are one component with a leading slash only: "/memfile" passes, while "/memfile/" is
    // rejected for its slash at position 8.
    if (entry.find('/', 1) != std::string::npos) {
      return core::InvalidArgumentError(
          core::Substitute("Prefix '$0' contains a non-starting slash", entry));
    }
    if (entry == prefix) found = true;
  }
  if (found) return core::Status();
  return core::PermissionDeniedError(
      core::Substitute("Prefix '$0' is not in the allowlist", prefix));
}

}  // namespace file

// Resolves paths with a known first component. The status tells Find what to do next: NOT_FOUND
// means that no known file system claims the path, and the others are final. Both outputs may be
// null. They are filled before the allowlist check, so callers must go by the status and not by
// whether *factory was set.
core::Status FileFactory::FindFactory(std::string_view path, FileFactory** factory,
                                      size_t* prefix_length, const file::Options& options) {
  CheckInitVornelIsDone("File");
  if (path.empty()) {
    return core::InvalidArgumentError("Illegal empty path in call to FileFactory::FindFactory()");
  }
  size_t length = 0;
  const char* name = FindFileFactoryName(path, true, &length);
  // A pointer comparison, which works because unmapped paths get the local_file array itself back.
  // Local paths skip the registry and go on to the prefix table below.
  if (name != local_file) {
    FileFactory* found = nullptr;
    {
      // Lookups share the lock, and the inner block ends it before the error text is built or the
      // allowlist is checked.
      core::ReaderMutexLock lock(&registry_mutex);
      if (registry != nullptr) {
        auto it = registry->find(name);
        if (it != registry->end()) found = it->second;
      }
    }
    if (found == nullptr) return NotLinkedError(name, path, FactoryLibrary(name));
    if (factory != nullptr) *factory = found;
    if (prefix_length != nullptr) *prefix_length = length;
    // Passes the prefix in the form allowlist entries must have, with a leading slash and no
    // trailing one: "/memfile/a" is checked as "/memfile".
    core::Status allowed =
        file::MatchAllowedPrefixes(path.substr(0, std::min(path.size(), length)),
                                   options.security());
    if (!allowed.ok()) return util::StatusBuilder(std::move(allowed));
    return core::Status();
  }
  // These prefixes include their trailing slash, so "/coldstore/x" fails here as not linked, while
  // "/coldstore" alone does not match and ends as NOT_FOUND. No factory name exists for them, so
  // the library name stands in for it in the message.
  for (const auto& [prefix, library] : kWellKnownPrefixes) {
    if (path.substr(0, prefix.size()) == prefix) return NotLinkedError(library, path, library);
  }
  return core::NotFoundError(core::Substitute("No file factory found for path '$0'", path));
}

// The lookup that callers normally use: known prefixes first, then the local disk. Relative and
// empty paths go straight to the local part, so the empty-path error of FindFactory does not arise
// here.
core::Status FileFactory::Find(std::string_view path, FileFactory** factory,
                               const file::Options& options) {
  if (!path.empty() && path[0] == '/') {
    core::Status status = FindFactory(path, factory, nullptr, options);
    // Only NOT_FOUND continues to the local factory. Success, a denied prefix and a factory that
    // is not linked all end the search, so a denied path is not retried on the local disk.
    if (status.code() != core::StatusCode::kNotFound) return status;
  }
  const auto& allowed = options.security().allowed_prefixes();
  // Local paths have no prefix of their own, so the entry "/local" stands for them. With an
  // allowlist holding just "/memfile", the path "/tmp/x" is denied here.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), "/local") == allowed.end()) {
    return core::PermissionDeniedError("Prefix '/local' is not in the allowlist");
  }
  FileFactory* local = GetDefaultFactory();
  if (local == nullptr) {
    return core::FailedPreconditionError(
        "FileFactory 'local_file' not found. The application has not been linked against the "
        "'//file/localfile' library or InitVornel() has not been called yet.");
  }
  if (factory != nullptr) *factory = local;
  return core::Status();
}

namespace file {

namespace {

// True when `path` has a ".." component ("..", "../x", "x/..", "x/../y").
bool HasParentComponent(std::string_view path) {
  size_t start = 0;
  // The bound is <= so that the piece after the last slash is examined even when it is empty. In
  // "x/.." the second round starts at 2, ends at 4 and finds "..". Whole components are compared,
  // so "a..b" and "..x" do not count.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// On return *f is non-null exactly when the status is OK, whatever the factory did; the two checks
// at the end enforce this. The cleaned path serves only to choose the factory, which then receives
// the path as the caller wrote it.
core::Status Open(std::string_view path, std::string_view mode, File** f,
                  const Options& options) {
  *f = nullptr;
  // A string_view can carry a NUL byte but a C string ends there, so the name resolved here and
  // the name finally opened could differ. The path is escaped in the message to make the byte
  // visible.
  if (path.find('\0') != std::string_view::npos) {
    return core::InvalidArgumentError(
        core::StrCat("Path \"", core::CEscape(path), "\" holds a NUL byte"));
  }
  FileFactory* factory = nullptr;
  core::Status status = FileFactory::Find(CleanPath(path), &factory, options);
  if (!status.ok()) return status;
  // The text before the first /../ must resolve to the same factory as the whole cleaned path. For
  // "/memfile/../tmp/x" the part before is "/memfile", served by mem-file; if the cleaned path is
  // "/tmp/x", that belongs to the local factory and the open is refused. A failed lookup of the
  // first part is refused as well.
  size_t escape = path.find("/../");
  if (escape != std::string_view::npos) {
    FileFactory* before = nullptr;
    if (!FileFactory::Find(CleanPath(path.substr(0, escape)), &before, options).ok() ||
        before != factory) {
      return core::InvalidArgumentError(core::StrCat(
          "Path \"", path, "\" is indefinite: the /../ in the path escapes a file factory."));
    }
  }
  // Stricter than the check above and applied only on request. It also catches a leading "../x"
  // and a trailing "x/..", which hold no "/../", and it refuses them even when the factory stays
  // the same.
  if (options.security().prevent_parent_traversal() && HasParentComponent(path)) {
    return core::InvalidArgumentError(
        core::StrCat("Path \"", path, "\" contains parent traversal."));
  }
  status = factory->Open(path, mode, f, options);
  // A factory that breaks the contract in either direction is reported as INTERNAL. Here the
  // pointer is cleared as well, and the factory's own status survives only in the message text.
  if (!status.ok() && *f != nullptr) {
    *f = nullptr;
    std::string text =
        core::StrCat("Open not OK but f is not null: ", path, "; ", util::StatusToString(status));
    LOG(ERROR) << text;
    return core::InternalError(text);
  }
  if (status.ok() && *f == nullptr) {
    std::string text = core::StrCat("Open OK but f is null: ", path);
    LOG(ERROR) << text;
    return core::InternalError(text);
  }
  return status;
}

}  // namespace file

// ---- Default operations, written in terms of the operations every factory supplies.

void FileFactory::FinishDeleteRecursively(const std::string& path, int dir_failures,
                                          int file_failures, int other_failures, int dirs_deleted,
                                          int files_deleted, int* undeleted_dirs,
                                          int* undeleted_files, file::Operation* op) {
  // Stays 0 in this walk, so *undeleted_files ends up equal to file_failures.
  constexpr int bad_names = 0;
  if (dir_failures != 0 || file_failures != 0 || other_failures != 0 ||
      core::GetFlag(FLAGS_v) > 0) {
    LOG(INFO) << "Delete recursively " << path << ": #files-deleted=" << files_deleted
              << " #dirs-deleted=" << dirs_deleted << " #bad-filenames=" << bad_names
              << " #delete-file-failures=" << file_failures
              << " #delete-dir-failures=" << dir_failures << " #other-failures=" << other_failures;
  }
  // Entries that refused deletion outrank entries that could not be stat'ed: with one of each, the
  // status is PERMISSION_DENIED and the stat failure shows only in the log. Stat failures are not
  // part of the two output counts either. With no failures `op` is left as it was.
  if (op != nullptr) {
    if (file_failures != 0 || dir_failures != 0) {
      op->set_status(core::PermissionDeniedError(core::Substitute(
          "Deletion failed, $0 files could not be deleted (permissions) and $1 directories could "
          "not be deleted (notempty or permissions)",
          file_failures, dir_failures)));
    } else if (other_failures != 0) {
      op->set_status(core::UnknownError(core::Substitute(
          "Deletion failed, $0 filenames failed Stat().  Probably bad input.", other_failures)));
    }
  }
  if (undeleted_files != nullptr) *undeleted_files = bad_names + file_failures;
  if (undeleted_dirs != nullptr) *undeleted_dirs = dir_failures;
}

namespace {

// A failure of one element moves into the caller's operation when that is still OK.
void KeepFirstError(const file::Operation& local, file::Operation* op) {
  if (op != nullptr && op->status().ok() && !local.status().ok()) op->set_status(local.status());
}

}  // namespace

bool FileFactory::MatchWithOp(const char* pattern, std::vector<std::string>* matches,
                              file::MatchType type, file::Operation* op) {
  bool ok = Match(pattern, matches, type);
  // Match returns just a bool, so there is no cause to pass on and the status is UNKNOWN with an
  // empty message.
  if (!ok) file::SetOpStatus(core::UnknownError(""), op);
  return ok;
}

// Appends to both outputs or to neither: results are collected locally and added only after every
// stat has succeeded. One entry that disappears between the match and its stat therefore fails the
// whole call. With STAT_NONE no stat is made and *stats does not grow, so callers must not index
// it by match.
bool FileFactory::MatchStatWithOp(const std::string_view& pattern,
                                  std::vector<std::string>* append_matches,
                                  std::vector<FileStat>* stats, file::MatchType type,
                                  tech::file::StatMask mask, file::Operation* op) {
  CHECK(append_matches != nullptr) << "append_matches != nullptr";
  CHECK(stats != nullptr) << "stats != nullptr";
  // The older calls need a terminated C string, which a string_view does not promise.
  const std::string pattern_text(pattern);
  if (mask == tech::file::STAT_NONE) return MatchWithOp(pattern_text.c_str(), append_matches, type, op);
  std::vector<std::string> matches;
  if (!MatchWithOp(pattern_text.c_str(), &matches, type, op)) return false;
  std::vector<FileStat> local_stats;
  if (!BulkStatWithOp(matches, nullptr, &local_stats, op)) return false;
  append_matches->insert(append_matches->end(), matches.begin(), matches.end());
  stats->insert(stats->end(), local_stats.begin(), local_stats.end());
  return true;
}

// Collects all matches and their stats first and only then calls back, so a failure is reported
// before the callback has run even once.
core::Status FileFactory::Match(std::string_view pattern, MatchCallback callback,
                                const file::Options& options) {
  std::unique_ptr<file::Operation> op(file::NewOperationFromContextAndOptions(options));
  int type = 0;
  if (options.match().match_dot()) type |= file::MATCH_DOT;
  if (options.match().match_recovery_entries()) type |= file::MATCH_RECOVERY;
  if (options.match().match_strict()) type |= file::MATCH_STRICT;
  // Without an explicit mask all stat fields are requested.
  const auto mask = static_cast<tech::file::StatMask>(
      options.stat().has_statmask() ? static_cast<int64_t>(options.stat().statmask())
                                    : static_cast<int64_t>(tech::file::STAT_ALL));
  std::vector<std::string> matches;
  std::vector<FileStat> stats;
  if (!MatchStatWithOp(pattern, &matches, &stats, static_cast<file::MatchType>(type), mask,
                       op.get())) {
    return op->status();
  }
  // With STAT_NONE `stats` is empty and stats[i] would be out of range, so each callback gets this
  // one blank record.
  FileStat shared;
  // The callback may set this to end the loop after the current match; the call still returns OK.
  bool stop = false;
  for (size_t i = 0; i < matches.size() && !stop; ++i) {
    callback(matches[i], mask == tech::file::STAT_NONE ? &shared : &stats[i], &stop);
  }
  return core::Status();
}

core::Status FileFactory::Match(std::string_view pattern, StatusOrMatchCallback,
                                const file::Options&) {
  return core::UnimplementedError(
      core::StrCat("Match with stat records is not supported for ", pattern));
}

bool FileFactory::StatWithOp(const char* path, FileStat* stat, file::Operation* op) {
  if (op != nullptr) op->InternalStart("Stat", path);
  // The cast picks the Status form of Stat. It runs with default options, and `op` takes only the
  // failure and the start and finish marks.
  core::Status status = Stat(std::string_view(path), stat, file::Defaults());
  if (op != nullptr) {
    if (!status.ok()) op->set_status(status);
    op->InternalFinish();
  }
  return status.ok();
}

bool FileFactory::DeleteDirWithOp(const std::string& path, file::Operation* op) {
  if (op != nullptr) op->InternalStart("DeleteDir", path);
  // Delete serves directories as well as files, so this wrapper only adds the bookkeeping in `op`.
  core::Status status = Delete(path, file::Defaults());
  if (op != nullptr) {
    if (!status.ok()) op->set_status(status);
    op->InternalFinish();
  }
  return status.ok();
}

// Tries every path even after failures and returns true only if all succeeded. Results and stats
// are sized before the loop and line up with `paths` by index, so a failed path still has its
// slot.
bool FileFactory::BulkStatWithOp(const std::vector<std::string>& paths,
                                 std::vector<bool>* results, std::vector<FileStat>* stats,
                                 file::Operation* op) {
  if (results != nullptr) results->assign(paths.size(), false);
  if (stats != nullptr) {
    stats->clear();
    stats->resize(paths.size());
  }
  file::Operation local;
  if (op != nullptr) local.CopyFrom(*op);
  bool all = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Each path starts from a clean status; otherwise an earlier failure would still be in `local`
    // when KeepFirstError looks at a later path that succeeded.
    local.ClearError();
    bool ok = StatWithOp(paths[i].c_str(), stats == nullptr ? nullptr : &(*stats)[i], &local);
    if (results != nullptr) (*results)[i] = ok;
    all &= ok;
    KeepFirstError(local, op);
  }
  return all;
}

bool FileFactory::BulkDeleteWithOp(const std::vector<std::string>& paths,
                                   std::vector<bool>* results, file::Operation* op) {
  if (results != nullptr) results->assign(paths.size(), false);
  // The context is declared before the scope that installs it, so it is destroyed after that scope
  // has ended. The order of these two lines matters.
  std::unique_ptr<base::Context> context(file::NewContextFromOperation(op));
  base::WithContext scope(*context);
  const file::Options options = file::OptionsFromOperation(op);
  bool all = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The free function is used rather than this factory's own Delete, and a failure does not stop
    // the loop. Only the first failing status reaches `op`, and only if `op` was still OK.
    core::Status status = file::Delete(paths[i], options);
    if (results != nullptr) (*results)[i] = status.ok();
    all &= status.ok();
    if (!status.ok() && op != nullptr && op->status().ok()) op->set_status(status);
  }
  return all;
}

bool FileFactory::BulkDeleteDirWithOp(const std::vector<std::string>& paths,
                                      std::vector<bool>* results, file::Operation* op) {
  if (results != nullptr) results->assign(paths.size(), false);
  file::Operation local;
  if (op != nullptr) local.CopyFrom(*op);
  bool all = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    local.ClearError();
    bool ok = File::DeleteDirWithOp(paths[i].c_str(), &local);
    if (results != nullptr) (*results)[i] = ok;
    all &= ok;
    KeepFirstError(local, op);
  }
  return all;
}

bool FileFactory::BulkDeleteDir(const std::vector<std::string>& paths,
                                std::vector<bool>* results) {
  file::Operation local;
  // Both the returned flag and the recorded status must be good, since the caller gets no
  // operation to look at.
  return BulkDeleteDirWithOp(paths, results, &local) && local.status().ok();
}

// Existence is decided by a match. The path is escaped so that characters such as '*' in a name
// stand for themselves, and the result must hold the very same text: a match returned in another
// spelling counts as absent.
bool FileFactory::ExistsWithOp(const char* path, file::Operation* op) {
  std::vector<std::string> matches;
  if (!File::MatchWithOp(util::GlobEscape(path), &matches, op)) return false;
  return std::find(matches.begin(), matches.end(), path) != matches.end();
}

void FileFactory::FilterMatches(const char* pattern, std::vector<std::string>* matches,
                                file::MatchType type, int first) {
  const std::string_view pattern_view(pattern);
  const std::string_view pattern_base = file::Basename(pattern_view);
  // Hidden names are dropped only when a wildcard could have matched the leading dot: "*" drops
  // ".a", while ".*" asks for it and keeps it.
  const bool drop_hidden = (type & file::MATCH_DOT) == 0 && !pattern_base.empty() &&
                           (pattern_base[0] == '?' || pattern_base[0] == '*');
  // The same idea at the other end: "*" drops "a~", while "*~" ends in a literal and keeps it.
  const bool drop_backup = (type & file::MATCH_RECOVERY) == 0 && !pattern_view.empty() &&
                           (pattern_view.back() == '?' || pattern_view.back() == '*');
  size_t kept = static_cast<size_t>(first);
  for (size_t i = kept; i < matches->size(); ++i) {
    const std::string& entry = (*matches)[i];
    const std::string_view base = file::Basename(entry);
    if (drop_hidden && !base.empty() && base[0] == '.') continue;
    if (drop_backup && !entry.empty() && entry.back() == '~') continue;
    // Dropped whatever the flags say, so that callers walking a tree do not step back into the
    // same directory or its parent.
    if (base == "." || base == "..") continue;
    // The guard avoids moving a string onto itself, which could lose its contents.
    if (kept != i) (*matches)[kept] = std::move((*matches)[i]);
    ++kept;
  }
  matches->resize(kept);
}

// Works level by level without asking first what each entry is: it tries to delete everything, and
// what refuses is kept for later and listed if it is a directory. Take /t with file f and
// directory d holding g. Round one keeps /t, round two deletes f and keeps d, round three deletes
// g; then d and /t go, giving two files and two directories deleted.
void FileFactory::DeleteRecursivelyWithOp(const std::string& path, int* undeleted_dirs,
                                          int* undeleted_files, file::Operation* op) {
  // Failures during the walk are expected, since a directory that still has contents shows itself
  // by refusing deletion. They stay in this operation, and `op` gets its verdict from the final
  // counts.
  file::Operation local;
  if (!File::ExistsWithOp(path, op)) {
    if (undeleted_dirs != nullptr) *undeleted_dirs = 0;
    // A path that is not found counts as one undeleted file, so a caller looking only at the
    // counts still sees that nothing was removed.
    if (undeleted_files != nullptr) *undeleted_files = 1;
    return;
  }
  std::vector<std::string> pending = {path};
  std::vector<std::string> directories;  // deepest level first
  int files_deleted = 0;
  while (!pending.empty()) {
    std::vector<bool> deleted;
    BulkDeleteWithOp(pending, &deleted, &local);
    std::vector<std::string> next;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (deleted[i]) {
        // Counts whatever the first attempt removed, without checking its type.
        ++files_deleted;
        continue;
      }
      // Only a real directory is listed: an entry that could not be deleted for another reason
      // (a symbolic link to a directory among them) must never lead the walk anywhere else.
      if (IsDirectoryNoFollow(pending[i])) {
        std::vector<std::string> children;
        // Both flags are needed: without them hidden names and names ending in '~' could be left
        // out of the listing, survive, and keep their directory from ever becoming empty. The
        // directory name is escaped so that only the final "*" acts as a wildcard.
        if (MatchWithOp((util::GlobEscape(pending[i]) + "/*").c_str(), &children,
                        static_cast<file::MatchType>(file::MATCH_DOT | file::MATCH_RECOVERY),
                        &local)) {
          for (std::string& child : children) {
            // Following "." would list the same directory again and ".." would lead out of the
            // tree being deleted.
            const std::string_view base = file::Basename(child);
            if (base != "." && base != "..") next.push_back(std::move(child));
          }
        }
      }
      // Inserting at the front puts children before their parents, which the deletion below relies
      // on: a parent can go only once it is empty. Entries that are not directories but refused
      // deletion are kept here too and get a second attempt.
      directories.insert(directories.begin(), pending[i]);
    }
    pending = std::move(next);
  }
  std::vector<bool> dir_results;
  const bool all_dirs = op == nullptr ? BulkDeleteDir(directories, &dir_results)
                                      : BulkDeleteDirWithOp(directories, &dir_results, &local);
  int dir_failures = 0, file_failures = 0, other_failures = 0, dirs_deleted = 0;
  if (all_dirs) {
    dirs_deleted = static_cast<int>(directories.size());
  } else {
    // What is left: directories that are not empty, and entries that refused deletion.
    std::vector<std::string> failed;
    for (size_t i = 0; i < directories.size(); ++i) {
      if (dir_results[i]) {
        ++dirs_deleted;
      } else {
        failed.push_back(directories[i]);
      }
    }
    file::Options options = file::OptionsFromOperation(op);
    // Only the file type is needed to sort the leftovers into directories and files.
    options.mutable_stat()->set_statmask(tech::file::STAT_FILE_TYPE);
    // These views point into `failed`, which must stay unchanged while they are in use.
    const std::vector<std::string_view> failed_views(failed.begin(), failed.end());
    std::vector<core::Status> statuses;
    std::vector<FileStat> stats;
    (void)BulkStat(failed_views, &statuses, &stats, options);
    for (size_t i = 0; i < failed.size(); ++i) {
      const core::Status& status = statuses[i];
      // The entry is gone by now, so it is neither a failure nor counted among the deleted
      // directories.
      if (status.code() == core::StatusCode::kNotFound) continue;
      if (status.ok() && stats[i].IsDirectory()) {
        LOG(INFO) << "Failed to delete directory " << failed[i];
        ++dir_failures;
      } else if (status.ok()) {
        LOG(INFO) << "Failed to delete file " << failed[i];
        ++file_failures;
      } else {
        LOG(INFO) << "Failed to stat pathname " << failed[i];
        ++other_failures;
      }
    }
  }
  FinishDeleteRecursively(path, dir_failures, file_failures, other_failures, dirs_deleted,
                          files_deleted, undeleted_dirs, undeleted_files, op);
}

// The default can honour only a plain request, which it passes to Create. If attributes,
// permissions or a group are given it returns null and opens nothing, rather than creating a file
// that silently lacks them.
File* FileFactory::CreateFullySpecified(const char* path, const char* mode, Attr_t attributes,
                                        unsigned permissions, const char* group) {
  if (attributes == Attr_t::DEFAULT && permissions == FileOpenOptions::kPermissionsNotGiven &&
      (group == nullptr || *group == '\0')) {
    return Create(path, mode);
  }
  LOG(ERROR) << "Cannot set group or attributes/permissions for file \"" << path
             << "\"; this is probably due to a restriction of the file system";
  return nullptr;
}

File* FileFactory::CreateWithOptions(const char* path, const char* mode,
                                     const FileOpenOptions& options) {
  // An empty group string counts as no group, so default options end up in plain Create.
  return CreateFullySpecified(path, mode, options.attributes, options.permissions,
                              options.group.c_str());
}

void FileFactory::MatchAsync(const char* pattern, std::vector<std::string>*, file::MatchType,
                             AsyncIO*) {
  // Ends the process, so the AsyncIO passed in is not completed.
  LOG(FATAL) << "MatchAsync not supported on files like: " << pattern;
}

void FileFactory::StatAsync(const char* path, FileStat*, AsyncIO*) {
  LOG(FATAL) << "StatAsync not supported on files like: " << path;
}

core::Status FileFactory::FSStat(std::string_view path, tech::file::FSStat*,
                                 const file::Options&) {
  return core::UnimplementedError(core::StrCat("FSStat not implemented for ", path));
}

bool FileFactory::Snapshot(const char* source, const char*, unsigned, unsigned) {
  LOG(ERROR) << "Snapshot() not implemented for " << source;
  return false;
}

bool FileFactory::SnapshotWithOp(const char* source, const char* destination, unsigned dir_mask,
                                 unsigned file_mask, file::Operation* op) {
  const bool ok = Snapshot(source, destination, dir_mask, file_mask);
  if (!ok) file::SetOpStatus(core::UnknownError(""), op);
  return ok;
}

// Of the snapshot options only the two masks are used. A null `op` selects the plain form, which
// has nowhere to record a cause.
bool FileFactory::SnapshotWithOptions(const char* source, const char* destination,
                                      const tech::file::SnapshotOptions& snapshot,
                                      file::Operation* op) {
  const auto dir_mask = static_cast<unsigned>(snapshot.dir_mask());
  const auto file_mask = static_cast<unsigned>(snapshot.file_mask());
  if (op == nullptr) return Snapshot(source, destination, dir_mask, file_mask);
  return SnapshotWithOp(source, destination, dir_mask, file_mask, op);
}

core::Status FileFactory::Snapshot(std::string_view source, std::string_view,
                                   const file::Options&) {
  return core::UnimplementedError(core::StrCat("New-style Snapshot() not implemented for ", source));
}

bool FileFactory::BulkDelete(const std::vector<std::string>& paths, std::vector<bool>* results) {
  // With no operation the causes of failures are lost; `results` is the only way to tell which
  // paths failed.
  return BulkDeleteWithOp(paths, results, nullptr);
}

namespace {

// Runs `call(path, op)` for every path with a local operation; see KeepFirstError.
template <typename Call>
bool ForEachPath(const std::vector<std::string>& paths, std::vector<bool>* results,
                 file::Operation* op, Call call) {
  // `results` may be null. The bool from `call` feeds the results and the return value, while the
  // status in `local` feeds only `op`, so a call that ignores its operation still reports failure
  // through the bool.
  if (results != nullptr) results->assign(paths.size(), false);
  file::Operation local;
  if (op != nullptr) local.CopyFrom(*op);
  bool all = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    local.ClearError();
    const bool ok = call(paths[i], &local);
    if (results != nullptr) (*results)[i] = ok;
    all &= ok;
    KeepFirstError(local, op);
  }
  return all;
}

}  // namespace

bool FileFactory::BulkSetAttributesWithOp(const std::vector<std::string>& paths,
                                          Attr_t attributes, std::vector<bool>* results,
                                          file::Operation* op) {
  return ForEachPath(paths, results, op, [&](const std::string& path, file::Operation* local) {
    // The static File function finds the factory for each path anew, so the paths in one call need
    // not all belong to this factory.
    return File::SetAttributesWithOp(path, attributes, local);
  });
}

bool FileFactory::BulkSetAttributes(const std::vector<std::string>& paths, Attr_t attributes,
                                    std::vector<bool>* results) {
  file::Operation local;
  return BulkSetAttributesWithOp(paths, attributes, results, &local);
}

bool FileFactory::BulkSetStatWithOp(const std::vector<std::string>& paths,
                                    const file::SetStatOptions& values,
                                    std::vector<bool>* results, file::Operation* op) {
  return ForEachPath(paths, results, op, [&](const std::string& path, file::Operation* local) {
    return File::SetStatWithOp(path, values, local);
  });
}

bool FileFactory::BulkSetMode(const std::vector<std::string>& paths, unsigned mode,
                              std::vector<bool>* results) {
  return ForEachPath(paths, results, nullptr, [&](const std::string& path, file::Operation*) {
    // This form of File::SetMode takes no operation, so the lambda leaves its second argument
    // unused; the owner and group forms below work the same way.
    return File::SetMode(path, mode);
  });
}

bool FileFactory::BulkSetOwner(const std::vector<std::string>& paths, const char* owner,
                               std::vector<bool>* results) {
  return ForEachPath(paths, results, nullptr, [&](const std::string& path, file::Operation*) {
    return File::SetOwner(path, owner);
  });
}

bool FileFactory::BulkSetGroup(const std::vector<std::string>& paths, const char* group,
                               std::vector<bool>* results) {
  return ForEachPath(paths, results, nullptr, [&](const std::string& path, file::Operation*) {
    return File::SetGroup(path, group);
  });
}

namespace {

// Empties *statuses and sizes it to n, all OK.
void ResetStatuses(std::vector<core::Status>* statuses, size_t n) {
  // Clearing first matters: resize alone would keep old statuses already in the vector.
  statuses->clear();
  statuses->resize(n);
}

}  // namespace

// Unlike the operation forms above, both outputs are required, and each path goes to this
// factory's own Stat without a new lookup.
core::Status FileFactory::BulkStat(const std::vector<std::string_view>& paths,
                                   std::vector<core::Status>* statuses,
                                   std::vector<FileStat>* stats, const file::Options& options) {
  ResetStatuses(statuses, paths.size());
  stats->clear();
  stats->resize(paths.size());
  // The vectors have their full size before the run, so each call writes its own slot i and
  // nothing is reallocated under it.
  return file::bulk::BulkRunN(statuses, [&](int i) { return Stat(paths[i], &(*stats)[i], options); });
}

core::Status FileFactory::BulkDelete(const std::vector<std::string_view>& paths,
                                     std::vector<core::Status>* statuses,
                                     const file::Options& options) {
  ResetStatuses(statuses, paths.size());
  return file::bulk::BulkRunN(statuses, [&](int i) { return Delete(paths[i], options); });
}

core::Status FileFactory::BulkOpen(const std::vector<std::string_view>& paths,
                                   std::string_view mode, std::vector<core::Status>* statuses,
                                   std::vector<File*>* files, const file::Options& options) {
  ResetStatuses(statuses, paths.size());
  files->clear();
  // Slots start as null, so a path for which no file was stored can be recognised by its entry as
  // well as by its status.
  files->resize(paths.size(), nullptr);
  return file::bulk::BulkRunN(statuses,
                              [&](int i) { return Open(paths[i], mode, &(*files)[i], options); });
}

core::Status FileFactory::BulkRename(const std::vector<std::string_view>& sources,
                                     const std::vector<std::string_view>& destinations,
                                     std::vector<core::Status>* statuses,
                                     const file::Options& options) {
  // Sources and destinations pair up by index, so unequal lists are refused before a single
  // rename. With 3 sources and 2 destinations, *statuses holds the same INVALID_ARGUMENT 3 times.
  if (sources.size() != destinations.size()) {
    const core::Status unequal = core::InvalidArgumentError(core::StrCat(
        "Rename: Number of sources and destinations not equal (srcs: ", sources.size(),
        "; dests: ", destinations.size(), ")"));
    statuses->assign(sources.size(), unequal);
    return unequal;
  }
  ResetStatuses(statuses, sources.size());
  return file::bulk::BulkRunN(
      statuses, [&](int i) { return Rename(sources[i], destinations[i], options); });
}

core::Status FileFactory::BulkSetStat(const std::vector<std::string_view>& paths,
                                      tech::file::StatMask mask,
                                      const tech::file::StatProto& stat,
                                      std::vector<core::Status>* statuses,
                                      const file::Options& options) {
  ResetStatuses(statuses, paths.size());
  return file::bulk::BulkRunN(statuses,
                              [&](int i) { return SetStat(paths[i], mask, stat, options); });
}

bool FileFactory::Statfs(const char*, int64_t*, int64_t*, int64_t*) { return false; }

namespace {

// SetStat of one property; a failure is recorded.
bool SetOneProperty(FileFactory* factory, const char* path, tech::file::StatMask mask,
                    const tech::file::StatProto& values, file::Operation* op) {
  // The mask goes along with the values because unset proto fields read as defaults; it marks
  // which of them are meant.
  core::Status status = factory->SetStat(path, mask, values, file::Defaults());
  file::SetOpStatus(status, op);
  return status.ok();
}

}  // namespace

bool FileFactory::SetOwner(const char* path, const char* owner) {
  tech::file::StatProto values;
  // A null owner is turned into an empty string, since a string cannot be built from a null
  // pointer. The empty owner is still sent to SetStat.
  values.set_owner(owner == nullptr ? "" : owner);
  return SetOneProperty(this, path, tech::file::STAT_OWNER, values, nullptr);
}

bool FileFactory::SetAttributes(const char* path, Attr_t attributes) {
  return SetAttributesWithOp(path, attributes, nullptr);
}

bool FileFactory::SetAttributesWithOp(const char* path, Attr_t attributes, file::Operation* op) {
  // DEFAULT means no request and succeeds without touching the file, so passing it does not clear
  // attributes that are already set.
  if (attributes == Attr_t::DEFAULT) {
    LOG(INFO) << "Ignored attempts to set \"" << path << "\" to default  attributes";
    return true;
  }
  // Normalising must leave the value unchanged; a value that it alters is refused as a whole
  // instead of being applied in part.
  if (file::NormalizeAttributes(attributes) != attributes) {
    file::SetOpStatus(core::InvalidArgumentError(core::StrCat(
                          "Cannot set \"", path, "\" with unsupported attributes: ",
                          static_cast<uint32_t>(attributes))),
                      op);
    return false;
  }
  tech::file::StatProto values;
  file::SetStatProtoAttributes(attributes, &values);
  // The mask names all three flags together, whichever of them `attributes` holds.
  return SetOneProperty(this, path,
                        static_cast<tech::file::StatMask>(tech::file::STAT_IMMUTABLE |
                                                          tech::file::STAT_PROTECTED |
                                                          tech::file::STAT_STICKY),
                        values, op);
}

bool FileFactory::SetMode(const char* path, unsigned mode) {
  return SetModeWithOp(path, mode, nullptr);
}

bool FileFactory::SetModeWithOp(const char* path, unsigned mode, file::Operation* op) {
  tech::file::StatProto values;
  values.set_mode(mode);
  return SetOneProperty(this, path, tech::file::STAT_MODE, values, op);
}

bool FileFactory::SetMtime(const char*, int64_t) { return false; }

bool FileFactory::SetGroup(const char* path, const char* group) {
  return SetGroupWithOp(path, group, nullptr);
}

bool FileFactory::SetGroupWithOp(const char* path, const char* group, file::Operation* op) {
  // No group given is a successful no-op, unlike SetOwner, which passes an empty owner on.
  if (group == nullptr || *group == '\0') {
    LOG(INFO) << "Ignored attempts to set \"" << path << "\" to default group";
    return true;
  }
  tech::file::StatProto values;
  values.set_group(group);
  return SetOneProperty(this, path, tech::file::STAT_GROUP, values, op);
}

bool FileFactory::SetStatWithOp(const std::string& path, const file::SetStatOptions&,
                                file::Operation* op) {
  file::SetOpStatus(core::UnimplementedError(core::StrCat("SetStatWithOp not implemented for ", path)),
                    op);
  return false;
}

namespace file {

// The overrides in this class send the older calls to the compatibility functions. Null C strings
// become empty ones first, because string types cannot be built from a null pointer.
bool FileFactoryBase::SnapshotWithOptions(const char* source, const char* destination,
                                          const tech::file::SnapshotOptions& snapshot,
                                          Operation* op) {
  return compatibility::SnapshotWithOptions(this, source == nullptr ? "" : source,
                                            destination == nullptr ? "" : destination, snapshot,
                                            op);
}

bool FileFactoryBase::SetAttributes(const char* path, Attr_t attributes) {
  return compatibility::SetAttributes(this, path == nullptr ? "" : path, attributes);
}

bool FileFactoryBase::SetModeWithOp(const char* path, unsigned mode, Operation* op) {
  return compatibility::SetModeWithOp(this, path == nullptr ? "" : path, mode, op);
}

bool FileFactoryBase::SetGroupWithOp(const char* path, const char* group, Operation* op) {
  return compatibility::SetGroupWithOp(this, path == nullptr ? "" : path, group, op);
}

}  // namespace file

bool FileFactory::IsDirectoryNoFollow(const std::string& path) {
  FileStat stat;
  // A failed stat counts as "not a directory", so DeleteRecursivelyWithOp does not try to list
  // such an entry.
  return Stat(path, &stat, file::StatMask(tech::file::STAT_FILE_TYPE)).ok() && stat.IsDirectory();
}

// On success the caller must go on with *canonical, since that is the spelling the factory was
// chosen by. A null path returns before *canonical is touched; an unserved path leaves it filled
// and returns null.
FileFactory* StatPrepare(const char* path, std::string* canonical) {
  if (path == nullptr) {
    LOG(ERROR) << "Null filename passed to File::StatAsync or Stat";
    return nullptr;
  }
  CHECK(canonical != nullptr);
  *canonical = File::CanonicalizeFileName(path);
  FileFactory* factory = nullptr;
  if (FileFactory::Find(*canonical, &factory, file::Defaults()).ok()) return factory;
  file::LogUnsupportedFile(*canonical);
  return nullptr;
}

// Works like StatPrepare but does not log an unserved pattern, leaving that to the caller.
FileFactory* ExtendedMatchPrepare(const char* pattern, std::string* canonical) {
  if (pattern == nullptr) {
    LOG(ERROR) << "Null pattern passed to ExtendedMatch, ExtendedMatchAsync, or MatchStat";
    return nullptr;
  }
  CHECK(canonical != nullptr);
  *canonical = File::CanonicalizeFileName(pattern);
  FileFactory* factory = nullptr;
  if (FileFactory::Find(*canonical, &factory, file::Defaults()).ok()) return factory;
  return nullptr;
}

bool StatWithOpInternal(const char* path, FileStat* stat, file::Operation* op,
                        const file::Options& options) {
  // Cleared before the lookup, so a failure to find a factory leaves an empty record and not the
  // data of an earlier call.
  if (stat != nullptr) stat->Clear();
  std::string canonical;
  FileFactory* factory = StatPrepare(path, &canonical);
  if (factory == nullptr) {
    // The status of the lookup itself is not available here, so `op` gets a general UNKNOWN error
    // naming the path, or an empty name for a null path.
    file::SetOpStatus(UnknownFileFactoryError(path == nullptr ? "" : path), op);
    return false;
  }
  // `options` takes effect only without an operation; with one, the operation form is used and is
  // given no options.
  if (op != nullptr) return factory->StatWithOp(canonical.c_str(), stat, op);
  return factory->Stat(canonical, stat, options).ok();
}

namespace file {

void LogUnsupportedFile(std::string_view filename) {
  LOG(ERROR) << "File '" << filename
             << "' is unsupported.  Either InitVornel() has not yet been called (or we are in the "
                "midst of it and your module initializer is not correctly sequenced), or that "
                "filename requires libraries not linked into this binary.";
}

}  // namespace file
