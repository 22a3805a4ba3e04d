/*
 * Reads a task's migration state from files that another process maintains. The count is a mapped
 * word that costs one load to poll, while the checkpoint and restore records are opened and parsed
 * anew by each getter through ReadRecord. A MigrationInfo exists only if its count file could be
 * mapped, but its record files are first looked at when a getter asks for them. The session
 * functions at the end take their location from the environment and share only ReadWholeFile with
 * the rest.
 */
#include "tesk/teskletlib/migration_info.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/internal/strerror.h"
#include "core/log/check.h"
#include "core/synchronization/mutex.h"
#include "file/base/path.h"
#include "msg/message_lite.h"
#include "tesk/teskletlib/migration.msg.h"

namespace tesk {
namespace {

constexpr char kCountFile[] = "count";
constexpr char kCheckpointsFile[] = "checkpoints_info";
constexpr char kRestoresFile[] = "restores_info";
constexpr char kSessionUidFile[] = "session.uid";
constexpr char kOrvaneVariable[] = "RUNNING_UNDER_ORVANE";
constexpr char kPelmarDirVariable[] = "ORVANE_PELMAR_WORKING_DIR";

core::Mutex dir_mu;
// Allocated at the first SetMigrationDirForTesting and not freed, so no destructor for it runs at
// exit.
std::string* dir_for_testing = nullptr;  // guarded by dir_mu; null or empty: the default

// Returns a copy, so the caller's path stays valid after the lock is released and the setting
// changes.
std::string MigrationDir() {
  core::MutexLock l(&dir_mu);
  if (dir_for_testing == nullptr || dir_for_testing->empty()) return kDefaultMigrationDirPath;
  return *dir_for_testing;
}

constexpr size_t kReadChunkBytes = 4096;

// The whole file at `path` into *contents; false when it cannot be opened or read (a directory
// opens, and fails at the first read).
bool ReadWholeFile(const std::string& path, std::string* contents) {
  // Bytes read before a failure stay in *contents, so callers may use it only when the result is
  // true.
  contents->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[kReadChunkBytes];
  // Reads until a read returns 0: a file of 5000 bytes takes chunks of 4096 and 904, then the 0
  // that ends the loop with true.
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    // A signal interrupted the read before it moved any data; this is neither an error nor the end
    // of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    contents->append(chunk, static_cast<size_t>(n));
  }
}

// Parses the whole file `dir`/`name` into *record.
core::Status ReadRecord(const std::string& dir, const char* name, msg::MessageLite* record) {
  const std::string path = file::JoinPath(dir, name);
  std::string bytes;
  // A failed read and a failed parse give the same message, which carries the path but no errno
  // text.
  if (!ReadWholeFile(path, &bytes) || !record->ParseFromString(bytes)) {
    return core::InternalError("Failed to parse the file: " + path);
  }
  return core::Status();
}

}  // namespace

core::StatusOr<std::unique_ptr<MigrationCount>> MigrationCount::Create() {
  // The directory is chosen here once; a later change of the test setting does not move an
  // existing object.
  return CreateWithPath(MigrationDir());
}

core::StatusOr<std::unique_ptr<MigrationCount>> MigrationCount::CreateWithPath(
    std::string_view dir) {
  const std::string path = file::JoinPath(dir, kCountFile);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::InternalError("Unable to open migration count file: " +
                               core::base_internal::StrError(errno));
  }
  // A page mapped past the end of a shorter file would raise SIGBUS on every read of the count.
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(uint32_t))) {
    close(fd);
    return core::InternalError("Migration count file " + path + " is shorter than 4 bytes");
  }
  // A mapping covers whole pages, so even a 4-byte file gets one; only the first 4 bytes are ever
  // read.
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // MAP_SHARED makes the agent's in-place writes visible through this mapping.
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // Saved because close may overwrite errno before the message is built. The mapping itself stays
  // valid after the descriptor is closed.
  const int err = errno;
  close(fd);
  if (mapping == MAP_FAILED) {
    return core::InternalError("Failed to mmap the count file: " +
                               core::base_internal::StrError(err));
  }
  // The object now owns the mapping and unmaps it with this same size.
  return std::unique_ptr<MigrationCount>(new MigrationCount(mapping, size));
}

MigrationCount::~MigrationCount() { munmap(mapping_, size_); }

uint32_t MigrationCount::GetNumberOfMigrations() const {
  // Another process writes the word; read it whole, once.
  return __atomic_load_n(static_cast<const uint32_t*>(mapping_), __ATOMIC_RELAXED);
}

core::StatusOr<std::unique_ptr<MigrationInfo>> MigrationInfo::Create() {
  return CreateWithPath(MigrationDir());
}

core::StatusOr<std::unique_ptr<MigrationInfo>> MigrationInfo::CreateWithPath(
    std::string_view dir) {
  // Opened first, so a constructed MigrationInfo has a non-null count_ and the methods use it
  // without a check.
  core::StatusOr<std::unique_ptr<MigrationCount>> count = MigrationCount::CreateWithPath(dir);
  if (!count.ok()) {
    core::Status status = count.status();
    status.AddSourceLocation();
    return status;
  }
  return std::unique_ptr<MigrationInfo>(
      new MigrationInfo(std::string(dir), std::move(count).value()));
}

MigrationInfo::~MigrationInfo() = default;

bool MigrationInfo::CheckForMigration() {
  const uint32_t count = count_->GetNumberOfMigrations();
  // Only growth counts. With 0 seen, a count of 1 gives true and then false; a jump from 1 to 3
  // gives one true, not two. A new object starts at 0, so migrations from before its creation are
  // reported by the first call.
  if (count <= highest_seen_.load(std::memory_order_relaxed)) return false;
  highest_seen_.store(count, std::memory_order_relaxed);
  return true;
}

uint32_t MigrationInfo::GetNumberOfMigrations() const { return count_->GetNumberOfMigrations(); }

core::StatusOr<core::Time> MigrationInfo::GetLatestCheckpointTime() const {
  CheckpointsInfo info;
  if (core::Status s = ReadRecord(dir_, kCheckpointsFile, &info); !s.ok()) return s;
  return core::FromUnixMicros(info.latest_checkpoint_timestamp());
}

core::StatusOr<core::Time> MigrationInfo::GetLatestRestoreTime() const {
  RestoresInfo info;
  if (core::Status s = ReadRecord(dir_, kRestoresFile, &info); !s.ok()) return s;
  return core::FromUnixMicros(info.latest_restore_timestamp());
}

// Each offset getter reads the file for itself, so values from two calls can come from different
// restores if the agent rewrites the file in between.
core::StatusOr<int64_t> MigrationInfo::GetVirtualCycleOffset() const {
  RestoresInfo info;
  if (core::Status s = ReadRecord(dir_, kRestoresFile, &info); !s.ok()) return s;
  return info.virtual_cycle_offset();
}

core::StatusOr<core::Duration> MigrationInfo::GetVirtualMonotonicOffset() const {
  RestoresInfo info;
  if (core::Status s = ReadRecord(dir_, kRestoresFile, &info); !s.ok()) return s;
  return core::Nanoseconds(info.virtual_monotonic_offset());
}

core::StatusOr<core::Duration> MigrationInfo::GetVirtualBootTimeOffset() const {
  RestoresInfo info;
  if (core::Status s = ReadRecord(dir_, kRestoresFile, &info); !s.ok()) return s;
  // The stored value is signed nanoseconds: -5000 becomes a duration of minus 5 microseconds.
  return core::Nanoseconds(info.virtual_boot_time_offset());
}

bool RunningUnderOrvane() {
  const char* value = getenv(kOrvaneVariable);
  return value != nullptr && std::string_view(value) == "true";
}

core::StatusOr<std::string> ReadPelmarSessionFile(std::string_view name) {
  const char* working_dir = getenv(kPelmarDirVariable);
  // No working directory is not an error: the result is OK and empty, the same as for an empty
  // session file.
  if (working_dir == nullptr || working_dir[0] == '\0') return std::string();
  // With "/a/work" and "session.uid" this is "/a/work/../session.uid", that is "/a/session.uid".
  // The system resolves the "..", so the working directory itself must exist.
  const std::string path = std::string(working_dir) + "/../" + std::string(name);
  std::string contents;
  if (!ReadWholeFile(path, &contents)) {
    return core::InternalError("can't read '" + std::string(name) +
                               "' - started or restored by old Pelmar code?");
  }
  return contents;
}

std::string GetPelmarSessionUid() {
  core::StatusOr<std::string> contents = ReadPelmarSessionFile(kSessionUidFile);
  // CHECK_OK prints this variable's name in its failure text, "session is OK", which the tests
  // look for; renaming it changes the message.
  const core::Status& session = contents.status();
  CHECK_OK(session);
  return std::move(contents).value();
}

namespace migration_internal {

void SetMigrationDirForTesting(std::string dir) {
  core::MutexLock l(&dir_mu);
  if (dir_for_testing == nullptr) dir_for_testing = new std::string;
  *dir_for_testing = std::move(dir);
}

}  // namespace migration_internal
}  // namespace tesk
