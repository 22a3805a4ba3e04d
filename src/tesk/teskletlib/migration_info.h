// What a cluster task learns about its own live migrations (a checkpoint on one machine, a restore
// on another, the process running on). The node agent keeps, in the task's migration directory:
//   "count"            a native-endian uint32 count of migrations in the file's first 4 bytes,
//                      updated in place (the process maps it shared and sees every update);
//   "checkpoints_info" a serialised tesk::CheckpointsInfo;
//   "restores_info"    a serialised tesk::RestoresInfo.
// The live-migration system publishes, through the environment, whether the process runs under
// it ("RUNNING_UNDER_ORVANE") and the working directory of its session component
// ("ORVANE_PELMAR_WORKING_DIR"), whose parent holds the session files such as "session.uid".
//
// Thread safety: every getter may be called from any thread; the count is one load from the
// shared mapping. CheckForMigration keeps its highest-seen count without a lock, so two
// concurrent callers may both report the same growth. Record files are read again on every call.
#ifndef TESK_TESKLETLIB_MIGRATION_INFO_H_
#define TESK_TESKLETLIB_MIGRATION_INFO_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/status/status.h"
#include "core/status/statusor.h"
#include "core/time/time.h"

namespace tesk {

inline constexpr char kDefaultMigrationDirPath[] = "/var/vornel/session/tesklet/migration";

// The read-only shared mapping of one page of the count file.
class MigrationCount {
 public:
  // From the migration directory (`CreateWithPath`), or the default one (`Create`). Fails with
  // INTERNAL when the file cannot be opened, is shorter than the count, or cannot be mapped.
  static core::StatusOr<std::unique_ptr<MigrationCount>> Create();
  static core::StatusOr<std::unique_ptr<MigrationCount>> CreateWithPath(std::string_view dir);

  virtual ~MigrationCount();
  // The count as the agent last wrote it.
  virtual uint32_t GetNumberOfMigrations() const;

 private:
  MigrationCount(void* mapping, size_t size) : mapping_(mapping), size_(size) {}

  void* const mapping_;
  const size_t size_;
};

class MigrationInfo {
 public:
  // The count of `dir` (or the default directory) and its record files; the count's failure is
  // returned unchanged.
  static core::StatusOr<std::unique_ptr<MigrationInfo>> Create();
  static core::StatusOr<std::unique_ptr<MigrationInfo>> CreateWithPath(std::string_view dir);

  virtual ~MigrationInfo();
  // Whether the count has grown past the highest count an earlier call saw (0 at first).
  virtual bool CheckForMigration();
  virtual uint32_t GetNumberOfMigrations() const;
  // From "checkpoints_info" and "restores_info"; a missing, unreadable or malformed file gives
  // INTERNAL "Failed to parse the file: <path>". Fields absent from a file read as 0.
  virtual core::StatusOr<core::Time> GetLatestCheckpointTime() const;
  virtual core::StatusOr<core::Time> GetLatestRestoreTime() const;
  virtual core::StatusOr<int64_t> GetVirtualCycleOffset() const;
  virtual core::StatusOr<core::Duration> GetVirtualMonotonicOffset() const;
  virtual core::StatusOr<core::Duration> GetVirtualBootTimeOffset() const;

 private:
  MigrationInfo(std::string dir, std::unique_ptr<MigrationCount> count)
      : dir_(std::move(dir)), count_(std::move(count)) {}

  const std::string dir_;
  const std::unique_ptr<MigrationCount> count_;
  std::atomic<uint32_t> highest_seen_{0};
};

// True exactly when "RUNNING_UNDER_ORVANE" is "true".
bool RunningUnderOrvane();

// The bytes of the session file `name` beside the session component's working directory; "" when
// "ORVANE_PELMAR_WORKING_DIR" is unset or empty; INTERNAL when the file cannot be read.
core::StatusOr<std::string> ReadPelmarSessionFile(std::string_view name);

// The contents of "session.uid"; a file that cannot be read ends the process. For processes known
// to run under the live-migration system.
std::string GetPelmarSessionUid();

namespace migration_internal {
// Makes `Create` of both classes use `dir` instead of the default directory ("" restores it).
// For tests.
void SetMigrationDirForTesting(std::string dir);
}  // namespace migration_internal

}  // namespace tesk

#endif  // TESK_TESKLETLIB_MIGRATION_INFO_H_
