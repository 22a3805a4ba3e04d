/*
 * Routes inotify event masks to callbacks kept in lists by registration mask. Registering appends
 * to the list of the exact mask and widens the event mask. Dispatching walks a fixed table of keys
 * and runs the list of each key that shares a bit with the event, in order of registration.
 */
#include "file/localfile/file_handler.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <utility>

#include "core/log/log.h"

namespace file {
namespace {

struct DispatchKey {
  const char* name;
  uint32_t key;
  uint32_t test_bits;
};

// The keys in the order they are visited; each key's list runs when the event shares a bit
// with its test bits.
constexpr DispatchKey kDispatchOrder[] = {
    {"IN_ACCESS", IN_ACCESS, IN_ACCESS},
    {"IN_ATTRIB", IN_ATTRIB, IN_ATTRIB},
    {"IN_OPEN", IN_OPEN, IN_OPEN},
    {"IN_CLOSE", IN_CLOSE, IN_CLOSE},
    {"IN_CLOSE_WRITE", IN_CLOSE_WRITE, IN_CLOSE_WRITE},
    {"IN_CLOSE_NOWRITE", IN_CLOSE_NOWRITE, IN_CLOSE_NOWRITE},
    {"IN_CREATE", IN_CREATE, IN_CREATE},
    {"IN_DELETE(_SELF)", IN_DELETE | IN_DELETE_SELF, IN_DELETE | IN_DELETE_SELF},
    {"IN_DELETE_SELF", IN_DELETE_SELF, IN_DELETE_SELF},
    {"IN_DELETE", IN_DELETE, IN_DELETE},
    {"IN_MODIFY", IN_MODIFY, IN_MODIFY},
    {"IN_MOVED", IN_MOVE | IN_MOVE_SELF, IN_MOVE | IN_MOVE_SELF},
    {"IN_MOVED_TO", IN_MOVED_TO, IN_MOVED_TO},
    {"IN_MOVED_FROM", IN_MOVED_FROM, IN_MOVED_FROM},
    {"IN_MOVE_SELF", IN_MOVE_SELF, IN_MOVE_SELF},
    {"IN_UNMOUNT", IN_UNMOUNT, IN_UNMOUNT},
    {"IN_Q_OVERFLOW", IN_Q_OVERFLOW, IN_Q_OVERFLOW},
};

}  // namespace

FileHandler::FileHandler(const std::string& path) : watch_path_(path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as a directory.
  if (stat(path.c_str(), &st) != 0) {
    PLOG(ERROR) << "Could not stat \"" << path << "\".";
    return;
  }
  is_directory_ = S_ISDIR(st.st_mode);
}

void FileHandler::RegisterHandler(uint32_t mask, Callback* callback) {
  if (callback == nullptr) {
    LOG(ERROR) << "Callback cannot be NULL.";
    return;
  }
  // Ownership is taken before the next check, so a rejected callback is deleted.
  std::unique_ptr<Callback> owned(callback);
  if (!owned->IsRepeatable()) {
    LOG(ERROR) << "Callback must be repeatable.";
    return;
  }
  // The whole mask is the map key, not its single bits: IN_CREATE | IN_DELETE gets its own list,
  // which no key in kDispatchOrder finds.
  callbacks_[mask].push_back(std::move(owned));
  event_mask_ |= mask;
}

void FileHandler::OnMoveIntoWatchPath(Callback* callback) {
  RegisterHandler(IN_MOVED_TO, callback);
}

void FileHandler::Dispatch(uint32_t mask, const FileWatchEvent& event) const {
  VLOG(1) << "Dispatching event for watch path \"" << watch_path_ << "\", relative_path=\""
          << event.relative_path() << "\", is_dir=" << (event.is_directory() ? "true" : "false")
          << ", mask=" << mask;
  for (const DispatchKey& key : kDispatchOrder) {
    // An IN_DELETE event passes here for IN_DELETE(_SELF) and again for IN_DELETE, but not for
    // IN_DELETE_SELF.
    if ((mask & key.test_bits) == 0) continue;
    VLOG(1) << key.name;
    auto it = callbacks_.find(key.key);
    if (it == callbacks_.end()) continue;
    for (const std::unique_ptr<Callback>& callback : it->second) callback->Run(event);
  }
}

}  // namespace file
