// File-system functions by path and over open files: existence, stat, deletion, directory
// creation (single and recursive), matching, whole-file reads and writes. Each path function
// resolves the path's factory (file_factory.h) and delegates to it; the file layer adds uniform
// error texts, the factory root directories, the recursion of directory creation and the read
// strategy. Thread-safe as the factories are.
#ifndef FILE_BASE_HELPERS_H_
#define FILE_BASE_HELPERS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/commandlineflags.h"
#include "core/status/status.h"
#include "file/base/file.h"
#include "file/base/file_stat.h"
#include "file/base/options.h"

VORNEL_DECLARE_int32(mbs_to_copy_at_a_time);
VORNEL_DECLARE_int32(mbs_to_flush_at_a_time);

class BandwidthLimit;

namespace file {

// Closes the file it holds (when not null) with the saved options at the end of its scope; the
// close status is dropped.
// Copies the file at `from` to `to` under `limit` (null: only the process-wide copy limit). The
// copy options decide: without overwrite or resume the destination must not exist
// (ALREADY_EXISTS, untouched); with resume the copy continues after the destination's end.
core::Status Copy(std::string_view from, std::string_view to, BandwidthLimit* limit,
                  const Options& options);
// Copies from the source's position to its end, appending to the destination.
core::Status CopyBytesToEnd(File* from, File* to, BandwidthLimit* limit, const Options& options);

class FileCloser {
 public:
  FileCloser(File* file, const Options& options) : file_(file), options_(options) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() {
    if (file_ != nullptr) (void)file_->Close(options_);
  }
  File* get() const { return file_; }

 private:
  File* file_;
  Options options_;
};

core::Status Exists(std::string_view path, const Options& options);
core::Status Stat(std::string_view path, tech::file::StatProto* stat, const Options& options);
core::Status Stat(std::string_view path, FileStat* stat, const Options& options);
// OK for a directory (a factory's root without asking it); FAILED_PRECONDITION for anything else.
core::Status IsDirectory(std::string_view path, const Options& options);
core::Status Delete(std::string_view path, const Options& options);
// ALREADY_EXISTS for "", "." and a factory's root.
core::Status CreateDir(std::string_view path, const Options& options);
// Creates the missing ancestors first; an existing directory is success.
core::Status RecursivelyCreateDir(std::string_view path, const Options& options);
using MatchCallback = std::function<void(std::string_view name, FileStat* stat, bool* stop)>;
core::Status ForEachMatch(std::string_view pattern, const Options& options,
                          MatchCallback callback);
// Appends the matches with their stats, the new entries sorted by name.
core::Status MatchAndStat(std::string_view pattern,
                          std::vector<std::pair<std::string, FileStat>>* matches,
                          const Options& options);
// *size = the file's length, -1 when its stat failed.
core::Status GetSize(File* file, int64_t* size, const Options& options);
// Replaces *contents with the file's bytes from its position: one read of its size, or 4096-byte
// chunks for a file that reports a size below 1.
core::Status ReadFileToString(File* file, std::string* contents, const Options& options);
// Replaces *contents with the whole file at `path`; on failure *contents is untouched or partial.
core::Status GetContents(std::string_view path, std::string* contents, const Options& options);
core::Status WriteString(File* file, std::string_view data, const Options& options);

}  // namespace file

#endif  // FILE_BASE_HELPERS_H_
