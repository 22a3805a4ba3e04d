// The reader of the node agent's task data: small serialised message records in a tmpfs
// directory, one subdirectory per kind of data, each file one whole message. Reads are on demand
// (nothing cached); a watch calls a function with the new record whenever the agent renames a new
// file over the watched one.
//
// Thread safety: ReadMessage keeps no state. Watch callbacks run on the reader's watcher thread,
// one event at a time; adding and removing watches goes through the watcher's own lock.
#ifndef TESK_TESKLETLIB_TESKDATA_TMPFS_READER_H_
#define TESK_TESKLETLIB_TESKDATA_TMPFS_READER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/log.h"
#include "core/status/status.h"
#include "core/status/statusor.h"
#include "file/base/helpers.h"
#include "file/base/options.h"
#include "file/base/path.h"
#include "file/localfile/file_handler.h"
#include "file/localfile/local_file_watcher.h"
#include "thread/callback.h"
#include "util/task/status_builder.h"

namespace tesk {

// The kinds of published data; each has its subdirectory of the data directory.
enum TeskdataType : int {
  kCpuHardcapping = 0,
  kMembwMonitoring = 1,
  kCpuUpscaling = 2,
  kAcceleratorInfo = 3,
  kMemoryUpscaling = 4,
  kCpuStats = 5,
  kClientTaskRuntimeInfo = 6,
  kUserspaceMonitoring = 7,
  kTaskAcceleratorMetrics = 8,
};

inline constexpr std::pair<TeskdataType, std::string_view> kTeskdataDirsByType[] = {
    {kCpuHardcapping, "cpu_hardcapping"},
    {kMembwMonitoring, "membw_monitoring"},
    {kCpuUpscaling, "cpu_upscaling"},
    {kAcceleratorInfo, "accelerator_info"},
    {kMemoryUpscaling, "memory_upscaling"},
    {kCpuStats, "cpu_stats"},
    {kClientTaskRuntimeInfo, "client_task_runtime_info"},
    {kUserspaceMonitoring, "userspace_monitoring"},
    {kTaskAcceleratorMetrics, "task_accelerator_metrics"},
};

inline constexpr char kTeskdataDir[] = "/var/vornel/session/tesklet/teskdata/";

namespace teskdata_internal {
// The data directory: kTeskdataDir, or the one set for tests.
std::string TeskdataDir();
// Makes `dir` stand for the data directory ("" restores it). For tests.
void SetTeskdataDirForTesting(std::string dir);
std::string_view SubdirOf(TeskdataType type);
}  // namespace teskdata_internal

// The path of the file `name` of one kind of data.
template <TeskdataType type>
std::string TeskdataFile(std::string_view name) {
  return file::JoinPath(
      file::JoinPath(teskdata_internal::TeskdataDir(), teskdata_internal::SubdirOf(type)), name);
}

class TeskdataTmpfsReader {
 public:
  // Fails when the data directory does not exist (no watcher thread is started then) or the
  // watcher cannot be set up.
  static core::StatusOr<std::unique_ptr<TeskdataTmpfsReader>> Create();

  ~TeskdataTmpfsReader();
  TeskdataTmpfsReader(const TeskdataTmpfsReader&) = delete;
  TeskdataTmpfsReader& operator=(const TeskdataTmpfsReader&) = delete;

  // The whole file at `path` parsed as a T; an empty file is a T with no field set.
  template <typename T>
  static core::StatusOr<T> ReadMessage(std::string_view path);

  // Calls `callback` with the new record each time a file is renamed into place at `path` (other
  // names moved into its directory are ignored; writes in place call nothing). A record that
  // fails to read or parse is logged (at most once a minute) and skipped. The returned handler
  // identifies the registration and belongs to the watcher. Fails when `path` does not exist.
  template <typename T>
  core::StatusOr<file::FileHandler*> AddFileWatch(std::string_view path,
                                                 std::function<void(const T&)> callback);

  core::Status RemoveCallback(file::FileHandler* handler);

 private:
  explicit TeskdataTmpfsReader(file::LocalFileWatcher* watcher);

  // Registers `handler` (owned by the watcher from here on, also on failure).
  core::StatusOr<file::FileHandler*> AddHandler(file::FileHandler* handler,
                                                const std::string& path);
  static core::Status ParseFailure(std::string_view path, std::string_view type_name);
  static void LogBadRecord(const std::string& path, const core::Status& status);

  file::LocalFileWatcher* const watcher_;  // owned
};

template <typename T>
core::StatusOr<T> TeskdataTmpfsReader::ReadMessage(std::string_view path) {
  std::string contents;
  if (core::Status read = file::GetContents(path, &contents, file::Defaults()); !read.ok()) {
    return read;
  }
  T message;
  if (!message.ParseFromString(contents)) return ParseFailure(path, message.GetTypeName());
  return message;
}

template <typename T>
core::StatusOr<file::FileHandler*> TeskdataTmpfsReader::AddFileWatch(
    std::string_view path, std::function<void(const T&)> callback) {
  if (core::Status exists = file::Exists(path, file::Defaults()); !exists.ok()) {
    return core::Status(util::StatusBuilder(std::move(exists)) << "Unable to add file watch.");
  }
  auto* handler = new file::FileHandler(std::string(file::Dirname(path)));
  handler->OnMoveIntoWatchPath(util::functional::ToCallback(
      [watched = std::string(path), callback = std::move(callback)](
          const file::FileWatchEvent& event) {
        if (event.path() != watched) {
          VLOG(1) << "Ignoring file watcher event " << event.event_type() << " on " << event.path()
                  << " because it is not associated with the watched file " << watched;
          return;
        }
        core::StatusOr<T> message = ReadMessage<T>(watched);
        if (!message.ok()) {
          LogBadRecord(watched, message.status());
          return;
        }
        callback(*message);
      }));
  return AddHandler(handler, std::string(path));
}

}  // namespace tesk

#endif  // TESK_TESKLETLIB_TESKDATA_TMPFS_READER_H_
