// Watching local paths with inotify.
//
// A LocalFileWatcher owns one inotify descriptor, one wake-up pipe and, while started, one
// background thread that reads batches of kernel events and hands each one, as a FileWatchEvent,
// to every registered handler whose event mask covers it: on the watcher's thread in kernel order,
// or through an executor given in the options. Handlers implement FileHandlerInterface; the stock
// one with per-event callbacks is FileHandler (file_handler.h). AddRecursive watches a directory
// tree, reporting every event of the tree relative to its root.
//
// Ownership: a handler passed to Add or AddRecursive belongs to the watcher from then on, also
// when the call fails; it is destroyed when the watcher drops it (removal, a failed Add, the
// watcher's destruction) and no dispatch still holds it.
//
// Thread safety: Add, Remove, Start, Stop and the event loop may run on different threads at once;
// one mutex guards the descriptors, the stopping flag, the thread and the tables, and it is never
// held while a handler or the executor is called, so handlers may call back into the watcher.
//
// The kernel ends a watch when the watched object goes away and says so with IN_IGNORED; that
// event removes the handlers of its own watch descriptor, and the path tables only while they
// still name that descriptor, so a path registered again in the meantime keeps its new handler.
#ifndef FILE_LOCALFILE_LOCAL_FILE_WATCHER_H_
#define FILE_LOCALFILE_LOCAL_FILE_WATCHER_H_

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"

class ClosureThread;

namespace thread {
class Executor;
}  // namespace thread

namespace file {

class FileWatcherInterface;

namespace localfile_internal {
class RecursiveHandlerWrapper;
}  // namespace localfile_internal

// One event as handed to a handler. stat() and lstat() of `path` are taken on first use (unless
// the creator passed them in) and kept; a failed call is logged, not retried, and gives null.
class FileWatchEvent {
 public:
  FileWatchEvent(FileWatcherInterface* watcher, uint32_t event_type, std::string watch_path,
                 std::string relative_path, bool is_directory,
                 const struct stat64* stat = nullptr, const struct stat64* lstat = nullptr);

  FileWatcherInterface* watcher() const { return watcher_; }
  // The inotify mask as read from the kernel.
  uint32_t event_type() const { return event_type_; }
  // The handler's watch path.
  const std::string& watch_path() const { return watch_path_; }
  // The name the kernel reported; empty for events on the watched object itself.
  const std::string& relative_path() const { return relative_path_; }
  // The watch path joined with the relative path.
  const std::string& path() const { return path_; }
  bool is_directory() const { return is_directory_; }

  const struct stat64* stat() const;
  const struct stat64* lstat() const;
  // Whether stat() or lstat() has been taken (or passed in); then *out receives it, or null when
  // the call failed.
  bool ComputedStat(const struct stat64** out) const;
  bool ComputedLstat(const struct stat64** out) const;

 private:
  struct Lazy {
    bool computed = false;
    bool ok = false;
    struct stat64 value;
  };

  FileWatcherInterface* const watcher_;
  const uint32_t event_type_;
  const std::string watch_path_;
  const std::string relative_path_;
  const std::string path_;
  const bool is_directory_;
  mutable core::Mutex mu_;
  mutable Lazy stat_;   // guarded by mu_
  mutable Lazy lstat_;  // guarded by mu_
};

class FileHandlerInterface {
 public:
  virtual ~FileHandlerInterface() = default;
  // Called once the handler is registered; false makes the registration fail.
  virtual bool Added(FileWatcherInterface* watcher) = 0;
  // Called once the handler is unregistered.
  virtual bool Removed(FileWatcherInterface* watcher) = 0;
  virtual void Handle(const FileWatchEvent& event) = 0;
  // The inotify bits the handler wants.
  virtual uint32_t event_mask() const = 0;
  virtual const std::string& watch_path() const = 0;
  virtual bool is_directory() const = 0;
};

class FileWatcherInterface {
 public:
  virtual ~FileWatcherInterface() = default;
  virtual bool Add(FileHandlerInterface* handler) = 0;
  virtual bool AddRecursive(FileHandlerInterface* handler) = 0;
  virtual bool Remove(const std::string& path) = 0;
  virtual bool Remove(FileHandlerInterface* handler) = 0;
};

struct LocalFileWatcherOptions {
  // The background thread's name; empty: "local_file_watcher" and the inotify descriptor.
  std::string name;
  // Bytes of the event buffer; up to 4112 is raised to 4113 (a header and the longest path).
  int32_t buffer_size = 32768;
  // Not owned. When set, handlers run on it instead of on the watcher's thread.
  thread::Executor* executor = nullptr;
};

class LocalFileWatcher : public FileWatcherInterface {
 public:
  // The smallest event buffer: one event header and a 4096-byte path with its NUL.
  static constexpr int32_t kMinBufferSize = 16 + 4096 + 1;

  explicit LocalFileWatcher(const LocalFileWatcherOptions& options = {});
  ~LocalFileWatcher() override;
  LocalFileWatcher(const LocalFileWatcher&) = delete;
  LocalFileWatcher& operator=(const LocalFileWatcher&) = delete;

  // Whether the inotify descriptor is open.
  bool IsOk() const;
  // Starts the background thread; false when not OK, already started or stopping.
  bool Start();
  // Wakes the thread, waits for it and drops it; false when no thread runs or a stop is under way.
  bool Stop();
  // Asks the thread to end; false when that was asked already.
  bool Interrupt();

  bool Add(FileHandlerInterface* handler) override;
  bool AddRecursive(FileHandlerInterface* handler) override;
  bool Remove(const std::string& path) override;
  bool Remove(FileHandlerInterface* handler) override;

  const std::string& name() const { return name_; }
  int32_t buffer_size() const { return buffer_size_; }

 private:
  // Registers the wrappers of subdirectories through AddShared, keeping weak references to them.
  friend class localfile_internal::RecursiveHandlerWrapper;
  using HandlerRef = std::shared_ptr<FileHandlerInterface>;

  bool AddShared(HandlerRef handler);
  // Unregisters the handlers of `descriptor` after the kernel ended its watch.
  void RemoveEndedWatch(int descriptor);
  // Removes the kernel watch; false (logged) on failures other than EINVAL.
  bool RemoveKernelWatch(const std::string& path, int descriptor);
  void EventLoop();
  // Reads and dispatches one batch; false when there is nothing more to read.
  bool ReadAndDispatch(char* buffer);
  // Bytes read from `fd` into `buffer` (up to the buffer size), or -1.
  int64_t ReadAvailable(int fd, char* buffer);

  std::string name_;
  int32_t buffer_size_;
  thread::Executor* const executor_;
  int inotify_fd_ = -1;
  int pipe_read_fd_ = -1;
  int pipe_write_fd_ = -1;

  mutable core::Mutex mu_;
  bool stopping_ = false;                  // guarded by mu_
  std::unique_ptr<ClosureThread> thread_;  // guarded by mu_
  std::multimap<int, HandlerRef> handlers_by_descriptor_;         // guarded by mu_
  std::map<std::string, int> descriptor_by_path_;                 // guarded by mu_
  std::map<std::string, uint32_t> mask_by_path_;                  // guarded by mu_
  std::map<FileHandlerInterface*, HandlerRef> handlers_;          // guarded by mu_
};

}  // namespace file

#endif  // FILE_LOCALFILE_LOCAL_FILE_WATCHER_H_
