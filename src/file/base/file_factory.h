// FileFactory: the file system that serves the paths under one first component, and the
// process-wide registry that resolves a path to its factory. file::Open is the one entry point
// that opens a File by path.
//
// Factories are registered once, during start-up, and never destroyed. Resolution takes the
// registry's mutex shared and may run on any thread; factories must be thread-safe themselves.
#ifndef FILE_BASE_FILE_FACTORY_H_
#define FILE_BASE_FILE_FACTORY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/status.h"
#include "core/status/statusor.h"
#include "file/base/file.h"
#include "file/base/file_open_options.h"
#include "file/base/file_stat.h"
#include "file/base/operation.h"
#include "file/base/options.h"

namespace file {
// Bits of a match: 1 also matches names beginning with ".", 2 names ending with "~", 4 asks for
// strict matching.
enum MatchType : int { MATCH_DEFAULT = 0, MATCH_DOT = 1, MATCH_RECOVERY = 2, MATCH_STRICT = 4 };
}  // namespace file

class FileFactory {
 public:
  static const char local_file[];
  static const char mem_file[];
  static const char cravel_remote_file[];

  virtual ~FileFactory() = default;

  // True exactly when `other` is this factory.
  virtual bool SameAs(std::string_view path, const FileFactory* other) const;
  // Opens `path` in `mode`; *f is non-null exactly when the result is OK.
  virtual core::Status Open(std::string_view path, std::string_view mode, File** f,
                            const file::Options& options) = 0;
  virtual File* Create(const char* path, const char* mode) = 0;
  // Create, when the attributes and permissions are the defaults (0x7fffffff) and no group is
  // given; otherwise an error line and null.
  virtual File* CreateFullySpecified(const char* path, const char* mode, Attr_t attributes,
                                     unsigned permissions, const char* group);
  virtual File* CreateWithOptions(const char* path, const char* mode,
                                  const FileOpenOptions& options);
  virtual core::Status Rename(std::string_view from, std::string_view to,
                              const file::Options& options) = 0;
  virtual core::Status CreateDir(std::string_view path, const file::Options& options) = 0;
  // Appends the names matching `pattern` to *matches.
  virtual bool Match(const char* pattern, std::vector<std::string>* matches,
                     file::MatchType type) = 0;
  // Match; a false result records UNKNOWN in the operation.
  virtual bool MatchWithOp(const char* pattern, std::vector<std::string>* matches,
                           file::MatchType type, file::Operation* op);
  // Matches and, for a non-zero mask, stats the matches; appends both only when all succeeded.
  virtual bool MatchStatWithOp(const std::string_view& pattern,
                               std::vector<std::string>* append_matches,
                               std::vector<FileStat>* stats, file::MatchType type,
                               tech::file::StatMask mask, file::Operation* op);
  using MatchCallback = std::function<void(std::string_view name, FileStat* stat, bool* stop)>;
  // Calls `callback` once per match in order until it sets *stop.
  virtual core::Status Match(std::string_view pattern, MatchCallback callback,
                             const file::Options& options);
  using StatusOrMatchCallback = std::function<void(
      std::string_view name, const core::StatusOr<tech::file::StatProto>& stat, bool* stop)>;
  // Calls `callback` once per match, with the match's stat record or the error of its stat,
  // until it sets *stop. Factories that do not supply it refuse with UNIMPLEMENTED.
  virtual core::Status Match(std::string_view pattern, StatusOrMatchCallback callback,
                             const file::Options& options);
  virtual bool StatWithOp(const char* path, FileStat* stat, file::Operation* op);
  virtual core::Status Stat(std::string_view path, tech::file::StatProto* stat,
                            const file::Options& options) = 0;
  // The StatProto Stat converted; a null `stat` only tests the call.
  virtual core::Status Stat(std::string_view path, FileStat* stat, const file::Options& options);
  // Not supported by default: fatal.
  virtual void MatchAsync(const char* pattern, std::vector<std::string>* matches,
                          file::MatchType type, AsyncIO* done);
  virtual void StatAsync(const char* path, FileStat* stat, AsyncIO* done);
  // The file system's totals in bytes. UNIMPLEMENTED unless the factory supplies it.
  virtual core::Status FSStat(std::string_view path, tech::file::FSStat* stat,
                              const file::Options& options);
  virtual bool DeleteDirWithOp(const std::string& path, file::Operation* op);
  virtual core::Status Delete(std::string_view path, const file::Options& options) = 0;
  // Snapshots are not implemented by default (an error line, false; UNIMPLEMENTED).
  virtual bool Snapshot(const char* source, const char* destination, unsigned dir_mask,
                        unsigned file_mask);
  virtual bool SnapshotWithOp(const char* source, const char* destination, unsigned dir_mask,
                              unsigned file_mask, file::Operation* op);
  virtual bool SnapshotWithOptions(const char* source, const char* destination,
                                   const tech::file::SnapshotOptions& snapshot,
                                   file::Operation* op);
  virtual core::Status Snapshot(std::string_view source, std::string_view destination,
                                const file::Options& options);
  virtual core::Status SetStat(std::string_view path, tech::file::StatMask mask,
                               const tech::file::StatProto& values,
                               const file::Options& options) = 0;
  // One result per path (false on failure); true when all succeeded.
  virtual bool BulkStatWithOp(const std::vector<std::string>& paths, std::vector<bool>* results,
                              std::vector<FileStat>* stats, file::Operation* op);
  virtual bool BulkDelete(const std::vector<std::string>& paths, std::vector<bool>* results);
  virtual bool BulkDeleteWithOp(const std::vector<std::string>& paths, std::vector<bool>* results,
                                file::Operation* op);
  virtual bool BulkDeleteDir(const std::vector<std::string>& paths, std::vector<bool>* results);
  virtual bool BulkDeleteDirWithOp(const std::vector<std::string>& paths,
                                   std::vector<bool>* results, file::Operation* op);
  virtual bool BulkSetAttributes(const std::vector<std::string>& paths, Attr_t attributes,
                                 std::vector<bool>* results);
  virtual bool BulkSetAttributesWithOp(const std::vector<std::string>& paths, Attr_t attributes,
                                       std::vector<bool>* results, file::Operation* op);
  virtual bool BulkSetMode(const std::vector<std::string>& paths, unsigned mode,
                           std::vector<bool>* results);
  virtual bool BulkSetOwner(const std::vector<std::string>& paths, const char* owner,
                            std::vector<bool>* results);
  virtual bool BulkSetGroup(const std::vector<std::string>& paths, const char* group,
                            std::vector<bool>* results);
  virtual bool BulkSetStatWithOp(const std::vector<std::string>& paths,
                                 const file::SetStatOptions& values, std::vector<bool>* results,
                                 file::Operation* op);
  // Deletes `path` and everything below it, level by level; the counts say what is left.
  virtual void DeleteRecursivelyWithOp(const std::string& path, int* undeleted_dirs,
                                       int* undeleted_files, file::Operation* op);

  // The path-list operations run the factory's own single-path operation for every path
  // concurrently (file::bulk::BulkRunN): one status per path, the lowest-indexed failure as the
  // result.
  virtual core::Status BulkStat(const std::vector<std::string_view>& paths,
                                std::vector<core::Status>* statuses, std::vector<FileStat>* stats,
                                const file::Options& options);
  virtual core::Status BulkDelete(const std::vector<std::string_view>& paths,
                                  std::vector<core::Status>* statuses,
                                  const file::Options& options);
  // Failed entries of *files stay null.
  virtual core::Status BulkOpen(const std::vector<std::string_view>& paths, std::string_view mode,
                                std::vector<core::Status>* statuses, std::vector<File*>* files,
                                const file::Options& options);
  // INVALID_ARGUMENT for every source, and nothing renamed, when the counts differ.
  virtual core::Status BulkRename(const std::vector<std::string_view>& sources,
                                  const std::vector<std::string_view>& destinations,
                                  std::vector<core::Status>* statuses,
                                  const file::Options& options);
  virtual core::Status BulkSetStat(const std::vector<std::string_view>& paths,
                                   tech::file::StatMask mask, const tech::file::StatProto& stat,
                                   std::vector<core::Status>* statuses,
                                   const file::Options& options);

  // True when matching the escaped path finds exactly it.
  virtual bool ExistsWithOp(const char* path, file::Operation* op);
  // The file system's total, used and available space in KiB. False unless the factory supplies
  // it.
  virtual bool Statfs(const char* path, int64_t* total, int64_t* used, int64_t* available);
  // Owner, mode and group through SetStat; attributes too, the sticky bit being the only one a
  // factory may support. A null or empty group, and Attr_t::DEFAULT, change nothing.
  virtual bool SetOwner(const char* path, const char* owner);
  virtual bool SetAttributes(const char* path, Attr_t attributes);
  virtual bool SetAttributesWithOp(const char* path, Attr_t attributes, file::Operation* op);
  virtual bool SetMode(const char* path, unsigned mode);
  virtual bool SetModeWithOp(const char* path, unsigned mode, file::Operation* op);
  // False unless the factory supplies it.
  virtual bool SetMtime(const char* path, int64_t mtime);
  virtual bool SetGroup(const char* path, const char* group);
  virtual bool SetGroupWithOp(const char* path, const char* group, file::Operation* op);
  // UNIMPLEMENTED in the operation unless the factory supplies it.
  virtual bool SetStatWithOp(const std::string& path, const file::SetStatOptions& values,
                             file::Operation* op);

  // True when `path` itself (not what a symbolic link names) is a directory. The default asks
  // Stat for the file type; factories with symbolic links answer without following them.
  virtual bool IsDirectoryNoFollow(const std::string& path);

  // Keeps the entries of matches[first..] that the pattern and type let through: names starting
  // with "." only when asked for or when the pattern's base name starts so, names ending with "~"
  // likewise, "." and ".." never.
  static void FilterMatches(const char* pattern, std::vector<std::string>* matches,
                            file::MatchType type, int first);

  // Adds `factory` under `name`; a name registered twice is fatal.
  static void RegisterFactory(FileFactory* factory, const std::string& name);
  // The factory registered as local_file, or null.
  static FileFactory* GetDefaultFactory();
  // The registered factory that serves the path's first component and the length of that
  // prefix; NOT_FOUND when the path belongs to the default (local) factory. Outputs may be null.
  static core::Status FindFactory(std::string_view path, FileFactory** factory,
                                  size_t* prefix_length, const file::Options& options);
  // The factory that serves `path`, the local one by default. Never null on success.
  static core::Status Find(std::string_view path, FileFactory** factory,
                           const file::Options& options);

 protected:
  // The end of a recursive delete of `path`: logs the counts when anything is left (or with -v),
  // sets *op (when given) to PERMISSION_DENIED for undeleted files or directories, else UNKNOWN for
  // entries that could not be stat'd, and fills the undeleted counts (outputs may be null).
  static void FinishDeleteRecursively(const std::string& path, int dir_failures,
                                      int file_failures, int other_failures, int dirs_deleted,
                                      int files_deleted, int* undeleted_dirs,
                                      int* undeleted_files, file::Operation* op);
};

// The factory name for the path's first component ("/<component>/", or "/<component>" at the
// end when `allow_unterminated`), with the length of "/<component>"; local_file and 0 otherwise.
const char* FindFileFactoryName(std::string_view path, bool allow_unterminated,
                                size_t* prefix_length);

// UNKNOWN: "<path> does not map to a valid FileFactory".
core::Status UnknownFileFactoryError(std::string_view path);

// The first step of the static stat and match calls of File: the factory serving the canonical
// form of `path` (stored in *canonical), or null, with the cause logged.
FileFactory* StatPrepare(const char* path, std::string* canonical);
FileFactory* ExtendedMatchPrepare(const char* pattern, std::string* canonical);
// Stats `path` into *stat (cleared first) through its factory; with `op` its StatWithOp, else its
// Stat with `options`.
bool StatWithOpInternal(const char* path, FileStat* stat, file::Operation* op,
                        const file::Options& options);

namespace file {

// The base of concrete factories: snapshots with options, attribute, mode and group changes go
// through the compatibility functions (operation_bridge.h) and so through SetStat and Snapshot
// with options.
class FileFactoryBase : public FileFactory {
 public:
  bool SnapshotWithOptions(const char* source, const char* destination,
                           const tech::file::SnapshotOptions& snapshot, Operation* op) override;
  bool SetAttributes(const char* path, Attr_t attributes) override;
  bool SetModeWithOp(const char* path, unsigned mode, Operation* op) override;
  bool SetGroupWithOp(const char* path, const char* group, Operation* op) override;
};

// Logs that no factory serves `filename`.
void LogUnsupportedFile(std::string_view filename);

// OK when `prefix` is in the allowlist of `security` (an empty list allows everything); every
// entry must be "/" and one component.
core::Status MatchAllowedPrefixes(std::string_view prefix, const SecurityOptions& security);

// Opens `path` with the factory that serves it. *f is non-null exactly when the result is OK.
// Refused: a path holding a NUL byte, a "/../" that leaves the factory of the text before it,
// and, with security.prevent_parent_traversal, any ".." component.
core::Status Open(std::string_view path, std::string_view mode, File** f, const Options& options);

}  // namespace file

#endif  // FILE_BASE_FILE_FACTORY_H_
