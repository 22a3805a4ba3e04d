/*
 * Finds the task data directory and runs the file watcher behind each TeskdataTmpfsReader. Create
 * checks the directory before it builds a watcher; the reader then owns that watcher until its
 * destructor stops and deletes it. Records are read and parsed by the header's templates, which
 * come here to register handlers and to report failures. The directory set for tests is
 * process-wide state behind one mutex.
 */
#include "tesk/teskletlib/teskdata_tmpfs_reader.h"

#include <algorithm>

#include "core/synchronization/mutex.h"

namespace tesk {

namespace teskdata_internal {

namespace {
core::Mutex dir_mu;
std::string* testing_dir = nullptr;  // guarded by dir_mu; null or empty: none
}  // namespace

// Returns a copy made under the lock, so a later SetTeskdataDirForTesting cannot change the string
// a caller holds.
std::string TeskdataDir() {
  core::MutexLock lock(&dir_mu);
  if (testing_dir == nullptr || testing_dir->empty()) return kTeskdataDir;
  return *testing_dir;
}

void SetTeskdataDirForTesting(std::string dir) {
  core::MutexLock lock(&dir_mu);
  if (testing_dir == nullptr) testing_dir = new std::string;
  *testing_dir = std::move(dir);
}

std::string_view SubdirOf(TeskdataType type) {
  const auto* end = std::end(kTeskdataDirsByType);
  // The binary search needs kTeskdataDirsByType sorted by enum value. A type above the last entry
  // gives end, and one in a gap would give the next entry, so the check below tests for both.
  const auto* it = std::lower_bound(
      std::begin(kTeskdataDirsByType), end, type,
      [](const std::pair<TeskdataType, std::string_view>& entry, TeskdataType t) {
        return entry.first < t;
      });
  CHECK(it != end && it->first == type) << "unknown task data type " << static_cast<int>(type);
  return it->second;
}

}  // namespace teskdata_internal

core::StatusOr<std::unique_ptr<TeskdataTmpfsReader>> TeskdataTmpfsReader::Create() {
  const std::string dir = teskdata_internal::TeskdataDir();
  if (core::Status exists = file::Exists(dir, file::Defaults()); !exists.ok()) {
    return core::Status(util::StatusBuilder(std::move(exists))
                        << "Teskdata base directory " << dir << " is not found.");
  }
  auto* watcher = new file::LocalFileWatcher(file::LocalFileWatcherOptions());
  // Tested before a reader exists to own the watcher, so the failure path has to delete it.
  if (!watcher->IsOk()) {
    delete watcher;
    return core::InternalError("Failed to initialize local file watcher.");
  }
  return std::unique_ptr<TeskdataTmpfsReader>(new TeskdataTmpfsReader(watcher));
}

TeskdataTmpfsReader::TeskdataTmpfsReader(file::LocalFileWatcher* watcher) : watcher_(watcher) {
  (void)watcher_->Start();
}

TeskdataTmpfsReader::~TeskdataTmpfsReader() {
  (void)watcher_->Stop();
  delete watcher_;
}

core::StatusOr<file::FileHandler*> TeskdataTmpfsReader::AddHandler(file::FileHandler* handler,
                                                                  const std::string& path) {
  // There is no delete on failure: the handler belongs to the watcher even then.
  if (!watcher_->Add(handler)) {
    return core::NotFoundError("Failed to register callback on file: " + path +
                               ", please check if file exists.");
  }
  VLOG(3) << "Registered a callback on file " << path;
  return handler;
}

core::Status TeskdataTmpfsReader::RemoveCallback(file::FileHandler* handler) {
  if (!watcher_->Remove(handler)) return core::InternalError("Failed to remove file handler.");
  return core::Status();
}

core::Status TeskdataTmpfsReader::ParseFailure(std::string_view path,
                                               std::string_view type_name) {
  return core::InternalError("Failed to parse " + std::string(path) + " contents as a " +
                             std::string(type_name) + " proto message");
}

void TeskdataTmpfsReader::LogBadRecord(const std::string& path, const core::Status& status) {
  LOG_EVERY_N_SEC(ERROR, 60) << "Failed to parse proto from " << path << ", error: " << status;
}

}  // namespace tesk
