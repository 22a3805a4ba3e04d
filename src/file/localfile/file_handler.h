// FileHandler: the stock FileHandlerInterface for one watch path, which runs callbacks by the kind
// of inotify event.
//
// Callbacks are registered under a registration mask; an event runs, in a fixed order of keys
// (IN_ACCESS, IN_ATTRIB, IN_OPEN, IN_CLOSE, IN_CLOSE_WRITE, ... IN_Q_OVERFLOW), the callbacks
// registered under each key whose test bits the event has, so one event may run several lists
// (IN_CLOSE_WRITE runs the IN_CLOSE list, then the IN_CLOSE_WRITE list). A callback registered
// under a value that is no key never runs, though its bits widen the handler's event mask.
//
// The callback table is not locked: register callbacks before giving the handler to a watcher.
// With an executor, callbacks may run concurrently.
#ifndef FILE_LOCALFILE_FILE_HANDLER_H_
#define FILE_LOCALFILE_FILE_HANDLER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/localfile/local_file_watcher.h"
#include "thread/callback.h"

namespace file {

class FileHandler : public FileHandlerInterface {
 public:
  using Callback = Callback1<const FileWatchEvent&>;

  // A path that cannot be stat'ed is logged and taken to be no directory.
  explicit FileHandler(const std::string& path);

  bool Added(FileWatcherInterface*) override { return true; }
  bool Removed(FileWatcherInterface*) override { return true; }
  void Handle(const FileWatchEvent& event) override { Dispatch(event.event_type(), event); }
  uint32_t event_mask() const override { return event_mask_; }
  const std::string& watch_path() const override { return watch_path_; }
  bool is_directory() const override { return is_directory_; }

  // Takes `callback`, which must be repeatable, and runs it for events of `mask`.
  void RegisterHandler(uint32_t mask, Callback* callback);
  // Registers under IN_MOVED_TO: a file moved into the watched directory.
  void OnMoveIntoWatchPath(Callback* callback);
  // Runs the callbacks that `mask` selects, with `event`.
  void Dispatch(uint32_t mask, const FileWatchEvent& event) const;

 private:
  const std::string watch_path_;
  uint32_t event_mask_ = 0;
  bool is_directory_ = false;
  std::map<uint32_t, std::vector<std::unique_ptr<Callback>>> callbacks_;
};

}  // namespace file

#endif  // FILE_LOCALFILE_FILE_HANDLER_H_
