/*
 * Turns inotify events into calls on registered handlers. AddShared places a kernel watch and
 * files the handler under its descriptor; a background thread sleeps in poll, reads events in
 * batches, looks up the handlers and runs them inline or on an executor. For a directory tree, a
 * wrapper per directory registers wrappers for the subdirectories and passes events on with paths
 * relative to the tree's root. The tables and the stop flag are guarded by mu_, but Added, Removed
 * and Handle are called with it released, because they may call back into the watcher. Stop sets
 * the flag, wakes the thread through a pipe and joins it.
 */
#include "file/localfile/local_file_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "file/base/path.h"
#include "file/closure_thread.h"
#include "thread/executor.h"

namespace file {
namespace {

constexpr size_t kEventHeaderBytes = sizeof(struct inotify_event);
static_assert(kEventHeaderBytes == 16);
// The kernel reports these without being asked. They are stripped before a watch is placed, and a
// handler that wants nothing else is refused.
constexpr uint32_t kUnaskedEvents = IN_UNMOUNT | IN_Q_OVERFLOW | IN_IGNORED;
// The wait after an interrupted poll grows tenfold from here up to the maximum, and drops back
// after a poll that succeeds.
constexpr int64_t kFirstRetryDelayMicros = 1;
constexpr int64_t kMaxRetryDelayMicros = 1000000;
// The text is not looked at; its arrival in the pipe is what ends the poll.
constexpr char kPoison[] = "Poison. Time to wake up!\n";

}  // namespace

// ---- Events.

FileWatchEvent::FileWatchEvent(FileWatcherInterface* watcher, uint32_t event_type,
                               std::string watch_path, std::string relative_path,
                               bool is_directory, const struct stat64* stat,
                               const struct stat64* lstat)
    : watcher_(watcher),
      event_type_(event_type),
      watch_path_(std::move(watch_path)),
      relative_path_(std::move(relative_path)),
      path_(JoinPath(watch_path_, relative_path_)),
      is_directory_(is_directory) {
  // A result handed in counts as computed and successful, so the accessors below return it without
  // a system call. The struct is copied, and the caller's may go away.
  if (stat != nullptr) stat_ = {true, true, *stat};
  if (lstat != nullptr) lstat_ = {true, true, *lstat};
}

// Looks the path up on the first call and keeps the answer, including a failure: later calls
// return null without trying or logging again. The pointer leads into this event and is good only
// as long as the event lives. The path may have changed since the kernel queued the event.
const struct stat64* FileWatchEvent::stat() const {
  core::MutexLock lock(&mu_);
  if (!stat_.computed) {
    stat_.computed = true;
    stat_.ok = ::stat64(path_.c_str(), &stat_.value) == 0;
    if (!stat_.ok) PLOG(ERROR) << "Could not stat \"" << path_ << "\".";
  }
  return stat_.ok ? &stat_.value : nullptr;
}

// Same caching as stat(), but a link is reported as itself; the recursive wrapper depends on this
// to tell a real directory from a link to one.
const struct stat64* FileWatchEvent::lstat() const {
  core::MutexLock lock(&mu_);
  if (!lstat_.computed) {
    lstat_.computed = true;
    lstat_.ok = ::lstat64(path_.c_str(), &lstat_.value) == 0;
    if (!lstat_.ok) PLOG(ERROR) << "Could not lstat \"" << path_ << "\".";
  }
  return lstat_.ok ? &lstat_.value : nullptr;
}

// Asks only whether an answer is already there and never touches the file system. True with a null
// *out means that the lookup was made and failed.
bool FileWatchEvent::ComputedStat(const struct stat64** out) const {
  core::MutexLock lock(&mu_);
  if (!stat_.computed) return false;
  *out = stat_.ok ? &stat_.value : nullptr;
  return true;
}

bool FileWatchEvent::ComputedLstat(const struct stat64** out) const {
  core::MutexLock lock(&mu_);
  if (!lstat_.computed) return false;
  *out = lstat_.ok ? &lstat_.value : nullptr;
  return true;
}

// ---- The recursive wrapper: one per directory of a watched tree.

namespace localfile_internal {

// The wrappers of a tree share the user's handler, which therefore lives as long as one of them
// does. The watcher owns the wrappers, while a parent knows its children only weakly; a child that
// leaves the watcher's tables is freed once no pending event holds it.
class RecursiveHandlerWrapper : public FileHandlerInterface {
 public:
  // The root wrapper of `user`'s tree.
  explicit RecursiveHandlerWrapper(std::shared_ptr<FileHandlerInterface> user)
      : watch_path_(user->watch_path()),
        mask_(user->event_mask() | IN_CREATE),
        root_(true),
        user_(std::move(user)) {}

  // The wrapper of the subdirectory `relative_path` of the tree.
  RecursiveHandlerWrapper(std::shared_ptr<FileHandlerInterface> user, std::string relative_path)
      : watch_path_(JoinPath(user->watch_path(), relative_path)),
        relative_path_(std::move(relative_path)),
        mask_((user->event_mask() & ~(IN_Q_OVERFLOW | IN_MOVE_SELF | IN_DELETE_SELF | IN_CREATE)) |
              IN_CREATE),
        root_(false),
        user_(std::move(user)) {}

  // The user may refuse at the root before any directory is read. Registering a child makes the
  // watcher call the child's own Added, and in this way the walk goes down the tree. This
  // directory's watch is already in place when the listing starts, so a subdirectory made in the
  // meantime is still announced by an event.
  bool Added(FileWatcherInterface* watcher) override {
    if (root_ && !user_->Added(watcher)) return false;
    // Wrappers are made only by LocalFileWatcher::AddRecursive, and register with that watcher.
    auto* local = static_cast<LocalFileWatcher*>(watcher);
    VLOG(1) << "Adding subdirectories of \"" << watch_path_ << "\"...";
    DIR* dir = opendir(watch_path_.c_str());
    if (dir == nullptr) {
      LOG(ERROR) << "opendir() failed.";
      return false;
    }
    // The names are collected and the stream closed before going deeper, so a deep tree does not
    // keep one directory open per level.
    std::vector<std::string> names;
    // readdir is safe on a stream of its own.
    for (struct dirent* entry; (entry = readdir(dir)) != nullptr;) {
      const std::string_view name(entry->d_name);
      // Links have another type and are left out, which keeps the walk inside the tree and free of
      // cycles.
      if (entry->d_type == DT_DIR && name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      VLOG(1) << "\tAdding \"" << name << "\"";
      // One refused child fails this directory as well, and the watcher then removes it together
      // with the children added so far.
      if (!AddChild(local, JoinPath(relative_path_, name))) return false;
    }
    VLOG(1) << "Done adding subdirectories of \"" << watch_path_ << "\".";
    return true;
  }

  bool Removed(FileWatcherInterface* watcher) override {
    VLOG(1) << "Removing subdirectories of \"" << watch_path_ << "\"...";
    // Strong references are taken under the lock and used after it, because Remove takes the
    // watcher's lock and runs the child's Removed, which does the same for the level below.
    std::vector<std::shared_ptr<FileHandlerInterface>> live;
    {
      core::MutexLock lock(&mu_);
      for (const auto& child : children_) {
        if (auto held = child.lock()) live.push_back(std::move(held));
      }
      children_.clear();
    }
    // A child the watcher no longer holds is simply not found; one it dropped is gone already
    // and its address may belong to another directory's wrapper, so only live ones are named.
    for (const auto& child : live) watcher->Remove(child.get());
    return true;
  }

  // First extends the watch to a newly created directory, then passes the event on if the user
  // asked for its type. The order means that the child is registered before the user hears of the
  // directory.
  void Handle(const FileWatchEvent& event) override {
    const uint32_t type = event.event_type();
    if ((type & IN_CREATE) != 0 && event.is_directory() && !event.relative_path().empty()) {
      VLOG(1) << "New directory \"" << event.relative_path() << "\" created in \""
              << watch_path_ << "\".";
      // The entry may have been removed or replaced since the event was queued, so it is looked up
      // now. The result stays in the event and travels on with it below.
      const struct stat64* st = event.lstat();
      if (st != nullptr && S_ISDIR(st->st_mode)) {
        VLOG(1) << "Recursively adding new subdirectory.";
        AddChild(static_cast<LocalFileWatcher*>(event.watcher()),
                 JoinPath(relative_path_, event.relative_path()));
      } else {
        VLOG(1) << "Subdirectory is a link; skipping.";
      }
    }
    // IN_CREATE was added to the mask for the wrapper's own needs and must not reach a user who
    // did not ask for it.
    if ((type & user_->event_mask()) == 0) return;
    if (root_) {
      VLOG(1) << "Received event on recursion root.";
      user_->Handle(event);
      return;
    }
    VLOG(1) << "Received event on recursive path; retargeting.";
    const struct stat64* st = nullptr;
    const struct stat64* lst = nullptr;
    // Copies, since the pointers lead into `event`. Only lookups that were already made and
    // succeeded are passed on; otherwise the new event makes its own when asked, so forwarding
    // costs no system call.
    struct stat64 stat_copy, lstat_copy;
    bool has_stat = false, has_lstat = false;
    if (event.ComputedStat(&st) && st != nullptr) {
      VLOG(2) << "Event has stat.";
      stat_copy = *st;
      has_stat = true;
    }
    if (event.ComputedLstat(&lst) && lst != nullptr) {
      VLOG(2) << "Event has lstat.";
      lstat_copy = *lst;
      has_lstat = true;
    }
    const uint32_t retargeted =
        (type & IN_DELETE_SELF) != 0 ? ((type & ~IN_DELETE_SELF) | IN_DELETE) : type;
    // The user sees paths as if there were a single watch: with a root of /w, a file x in the
    // subdirectory a/b arrives with watch path /w and relative path a/b/x. The event lives on this
    // stack frame, so the user must not keep a reference to it after Handle returns.
    const FileWatchEvent forwarded(event.watcher(), retargeted, user_->watch_path(),
                                   JoinPath(relative_path_, event.relative_path()),
                                   event.is_directory(), has_stat ? &stat_copy : nullptr,
                                   has_lstat ? &lstat_copy : nullptr);
    user_->Handle(forwarded);
  }

  uint32_t event_mask() const override { return mask_; }
  const std::string& watch_path() const override { return watch_path_; }
  bool is_directory() const override { return true; }

 private:
  // Registers the wrapper of the subdirectory `relative_path` and remembers it; false when the
  // watcher refused it (it is then gone).
  bool AddChild(LocalFileWatcher* watcher, std::string relative_path) {
    auto child = std::make_shared<RecursiveHandlerWrapper>(user_, std::move(relative_path));
    {
      core::MutexLock lock(&mu_);
      // Children whose directories went away are forgotten here, so churn does not pile them up.
      std::erase_if(children_, [](const auto& c) { return c.expired(); });
      children_.push_back(child);
    }
    // Called without mu_, because the watcher takes its own lock and runs the child's Added over
    // the whole subtree. If that fails, the last strong reference is dropped and the entry just
    // stored expires.
    return watcher->AddShared(std::move(child));
  }

  const std::string watch_path_;
  const std::string relative_path_;
  // The user's mask plus IN_CREATE. Below the root the overflow and self events are left out, so a
  // mask of IN_MODIFY and IN_DELETE_SELF becomes IN_MODIFY and IN_CREATE for a subdirectory.
  const uint32_t mask_;
  const bool root_;
  const std::shared_ptr<FileHandlerInterface> user_;
  core::Mutex mu_;
  // The children this wrapper registered, as the watcher holds them: a child the watcher has
  // dropped expires, and its address, which a newer wrapper may reuse, is never looked at.
  std::vector<std::weak_ptr<FileHandlerInterface>> children_;  // guarded by mu_
};

}  // namespace localfile_internal

using localfile_internal::RecursiveHandlerWrapper;

// ---- The watcher.

LocalFileWatcher::LocalFileWatcher(const LocalFileWatcherOptions& options)
    : name_(options.name), buffer_size_(options.buffer_size), executor_(options.executor) {
  core::MutexLock lock(&mu_);
  int fds[2];
  // The inotify descriptor is created last and only when the pipe exists, so IsOk can judge the
  // watcher by that descriptor alone.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    PLOG(ERROR) << "Could not create pipes for interruption.";
  } else {
    pipe_read_fd_ = fds[0];
    pipe_write_fd_ = fds[1];
    // Non-blocking, so that a read never waits for bytes that FIONREAD has already promised.
    inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0) {
      PLOG(ERROR) << "Could not create inotify descriptor.";
      close(pipe_read_fd_);
      close(pipe_write_fd_);
      pipe_read_fd_ = pipe_write_fd_ = -1;
    }
  }
  // A read from inotify fails when the buffer cannot hold the next event, so smaller sizes are
  // raised.
  if (buffer_size_ < kMinBufferSize) buffer_size_ = kMinBufferSize;
  // Has to follow the descriptor's creation, as the default name contains its number: descriptor 5
  // gives "local_file_watcher5".
  if (name_.empty()) name_ = core::StrCat("local_file_watcher", inotify_fd_);
}

LocalFileWatcher::~LocalFileWatcher() {
  VLOG(1) << "LocalFileWatcher::~LocalFileWatcher()";
  // Holds the handlers alive until the event thread has been joined, although the tables are
  // emptied first.
  std::vector<HandlerRef> kept;
  {
    core::MutexLock lock(&mu_);
    if (inotify_fd_ >= 0) {
      for (auto& [descriptor, handler] : handlers_by_descriptor_) {
        inotify_rm_watch(inotify_fd_, descriptor);
        kept.push_back(handler);
      }
      handlers_by_descriptor_.clear();
      descriptor_by_path_.clear();
      mask_by_path_.clear();
      handlers_.clear();
    }
  }
  for (const HandlerRef& handler : kept) handler->Removed(this);
  // The thread polls and reads these descriptors, so they are closed only after Stop has joined
  // it.
  Stop();
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (pipe_read_fd_ >= 0) close(pipe_read_fd_);
  if (pipe_write_fd_ >= 0) close(pipe_write_fd_);
}

bool LocalFileWatcher::IsOk() const {
  core::ReaderMutexLock lock(&mu_);
  return inotify_fd_ >= 0;
}

// Takes ownership of the handler, even when it returns false: an unregistered handler that is
// refused is deleted with the last reference.
bool LocalFileWatcher::Add(FileHandlerInterface* handler) {
  if (handler == nullptr) return false;
  HandlerRef ref;
  {
    core::MutexLock lock(&mu_);
    // A handler that is already registered must reuse its shared reference. A second one made from
    // the raw pointer would have its own count, and the object would be deleted twice.
    if (auto it = handlers_.find(handler); it != handlers_.end()) ref = it->second;
  }
  if (ref == nullptr) ref.reset(handler);
  return AddShared(std::move(ref));
}

// Enters the handler in the tables before calling its Added, so events may reach it while Added
// still runs. A refusal by Added is undone through Remove.
bool LocalFileWatcher::AddShared(HandlerRef handler) {
  const std::string path = handler->watch_path();
  VLOG(1) << "Registering handler for \"" << path << "\".";
  int descriptor;
  {
    core::MutexLock lock(&mu_);
    if (inotify_fd_ < 0) return false;
    const uint32_t mask = handler->event_mask() & ~kUnaskedEvents;
    if (mask == 0) {
      LOG(ERROR) << "Handler for \"" << path
                 << "\" has an empty event mask (note that ignore, unmount, and overflow events "
                    "do not count towards the mask), so you probably forgot to register "
                    "callbacks with your FileHandler or your FileHandlerInterface::event_mask() "
                    "implementation is not advertising the events you are interested in.";
      return false;
    }
    uint32_t& accumulated = mask_by_path_[path];
    // For a path already watched, inotify_add_watch returns the same descriptor and replaces the
    // mask. If one handler wants IN_MODIFY and a second IN_DELETE, passing just the second mask
    // would silence the first, so the union is sent.
    accumulated |= mask;
    descriptor = inotify_add_watch(inotify_fd_, path.c_str(), accumulated);
    if (descriptor < 0) {
      PLOG(ERROR) << "Unable to add a watch on \"" << path << "\"";
      return false;
    }
    // Several handlers may share a descriptor, hence several entries under one key.
    handlers_by_descriptor_.emplace(descriptor, handler);
    handlers_.emplace(handler.get(), handler);
    descriptor_by_path_[path] = descriptor;
  }
  // Runs with mu_ released, because a recursive wrapper registers its children from here.
  if (!handler->Added(this)) {
    Remove(handler.get());
    return false;
  }
  VLOG(2) << "Added \"" << path << "\" as watch descriptor # " << descriptor;
  return true;
}

// Takes ownership and starts a new reference count, so the handler must not be registered already.
bool LocalFileWatcher::AddRecursive(FileHandlerInterface* handler) {
  if (handler == nullptr) return false;
  HandlerRef user(handler);
  const uint32_t mask = user->event_mask();
  VLOG(1) << "Adding \"" << user->watch_path() << "\" recursively.";
  // A user who asks only about the directory itself, say with IN_DELETE_SELF alone, needs no
  // watches below it and is added directly. IN_DELETE_SELF with IN_MODIFY does get the wrapper,
  // and so does an empty mask on a directory.
  const uint32_t self_only = mask & ~(IN_DELETE_SELF | IN_MOVE_SELF);
  if (user->is_directory() && !(self_only == 0 && mask != 0)) {
    return AddShared(std::make_shared<RecursiveHandlerWrapper>(std::move(user)));
  }
  return AddShared(std::move(user));
}

bool LocalFileWatcher::RemoveKernelWatch(const std::string& path, int descriptor) {
  // Both callers hold mu_. EINVAL means that the kernel has already dropped the watch, as it does
  // when the watched directory is deleted, and this counts as removed.
  if (inotify_rm_watch(inotify_fd_, descriptor) == 0 || errno == EINVAL) return true;
  if (!path.empty()) {
    PLOG(ERROR) << "Unable to remove watch for \"" << path << "\" with watch descriptor "
                << descriptor << ".";
  }
  return false;
}

bool LocalFileWatcher::Remove(FileHandlerInterface* handler) {
  // Keeps the handler alive after the tables let go of it, so that Removed can still be called on
  // it below.
  HandlerRef ref;
  bool kernel_ok = true;
  {
    core::MutexLock lock(&mu_);
    auto it = handlers_.find(handler);
    if (it == handlers_.end()) return false;
    ref = std::move(it->second);
    handlers_.erase(it);
    // The handler's own registration: its path may meanwhile name a newer watch.
    auto entry = handlers_by_descriptor_.end();
    for (auto e = handlers_by_descriptor_.begin(); e != handlers_by_descriptor_.end(); ++e) {
      if (e->second.get() == handler) {
        entry = e;
        break;
      }
    }
    if (entry != handlers_by_descriptor_.end()) {
      const int descriptor = entry->first;
      // While other handlers use the descriptor the kernel watch stays, with its mask unchanged.
      // Events that only this handler wanted are then filtered out at dispatch.
      const bool last = handlers_by_descriptor_.count(descriptor) == 1;
      handlers_by_descriptor_.erase(entry);
      const std::string& path = ref->watch_path();
      if (last) {
        if (auto p = descriptor_by_path_.find(path);
            p != descriptor_by_path_.end() && p->second == descriptor) {
          descriptor_by_path_.erase(p);
          mask_by_path_.erase(path);
        }
        kernel_ok = RemoveKernelWatch(path, descriptor);
      }
    }
  }
  // Without the lock, since a wrapper's Removed calls Remove for its children.
  const bool removed = ref->Removed(this);
  return removed && kernel_ok;
}

// Drops every handler filed under the path's descriptor in one go, then tells them one by one
// after the lock is released.
bool LocalFileWatcher::Remove(const std::string& path) {
  VLOG(1) << "Unregistering handler for \"" << path << "\".";
  std::vector<HandlerRef> removed;
  bool ok;
  {
    core::MutexLock lock(&mu_);
    auto p = descriptor_by_path_.find(path);
    if (p == descriptor_by_path_.end()) return false;
    const int descriptor = p->second;
    descriptor_by_path_.erase(p);
    mask_by_path_.erase(path);
    auto [first, last] = handlers_by_descriptor_.equal_range(descriptor);
    for (auto e = first; e != last; ++e) {
      handlers_.erase(e->second.get());
      removed.push_back(std::move(e->second));
    }
    handlers_by_descriptor_.erase(first, last);
    ok = RemoveKernelWatch(path, descriptor);
  }
  // The compound assignment does not short-circuit, so the remaining handlers are told even after
  // one has failed.
  for (const HandlerRef& handler : removed) ok &= handler->Removed(this);
  return ok;
}

// Clears the tables for a watch the kernel itself has ended, so there is no kernel watch left to
// remove. After an explicit Remove the same notice arrives and finds nothing to do.
void LocalFileWatcher::RemoveEndedWatch(int descriptor) {
  std::vector<HandlerRef> removed;
  {
    core::MutexLock lock(&mu_);
    auto [first, last] = handlers_by_descriptor_.equal_range(descriptor);
    for (auto e = first; e != last; ++e) {
      handlers_.erase(e->second.get());
      removed.push_back(std::move(e->second));
    }
    handlers_by_descriptor_.erase(first, last);
    // Different paths may lead to the same inode and then share its descriptor, so the whole map
    // is searched instead of one path.
    for (auto p = descriptor_by_path_.begin(); p != descriptor_by_path_.end();) {
      if (p->second == descriptor) {
        mask_by_path_.erase(p->first);
        p = descriptor_by_path_.erase(p);
      } else {
        ++p;
      }
    }
  }
  for (const HandlerRef& handler : removed) handler->Removed(this);
}

bool LocalFileWatcher::Interrupt() {
  VLOG(1) << "Interrupting background thread.";
  {
    core::MutexLock lock(&mu_);
    if (stopping_) return false;
    // The flag is set before the byte is written: a thread woken by the pipe must find it, or it
    // would go back to sleep.
    stopping_ = true;
  }
  ssize_t ignored = write(pipe_write_fd_, kPoison, sizeof(kPoison) - 1);
  (void)ignored;
  return true;
}

bool LocalFileWatcher::Start() {
  VLOG(1) << "Starting background thread.";
  // IsOk takes mu_ itself and so has to be asked before the lock below.
  if (!IsOk()) {
    LOG(ERROR) << "Can't Start() -- not Ok.";
    return false;
  }
  core::MutexLock lock(&mu_);
  if (thread_ != nullptr) {
    VLOG(1) << "Already started.";
    return false;
  }
  if (stopping_) {
    VLOG(1) << "Stop in progress.";
    return false;
  }
  thread::Options options;
  // Stop waits for the thread with Join, which needs it to be joinable.
  options.set_joinable(true);
  thread_ = std::make_unique<ClosureThread>(options, name_, [this] { EventLoop(); });
  thread_->Start();
  return true;
}

// Must not be called from a handler running on the event thread, which would then wait for itself.
// Returns false when another stop is under way or no thread was started.
bool LocalFileWatcher::Stop() {
  VLOG(1) << "Stopping background thread.";
  if (!Interrupt()) {
    VLOG(1) << "Stopping in progress.";
    return false;
  }
  mu_.Lock();
  if (thread_ == nullptr) {
    VLOG(1) << "Already stopped.";
    // The byte written by Interrupt stays in the pipe. A thread started later wakes once, consumes
    // it and carries on, as the flag is down again.
    stopping_ = false;
    mu_.Unlock();
    return false;
  }
  ClosureThread* running = thread_.get();
  mu_.Unlock();
  // Joined without mu_, because the event thread and its handlers need the lock to finish.
  // stopping_ stays set meanwhile, so a second Stop or a Start backs off and thread_ is not
  // replaced underneath.
  running->Join();
  core::MutexLock lock(&mu_);
  thread_.reset();
  stopping_ = false;
  return true;
}

// Returns the number of bytes read, 0 when nothing is waiting and -1 on error. It asks for no more
// than is ready, so it does not block on the pipe either.
int64_t LocalFileWatcher::ReadAvailable(int fd, char* buffer) {
  int ready = 0;
  if (ioctl(fd, FIONREAD, &ready) != 0) {
    LOG_FIRST_N(ERROR, 10) << "Could not obtain number of bytes available for descriptor " << fd
                           << " using the FIONREAD ioctl call.";
    return -1;
  }
  if (ready <= 0) return 0;
  // With 4992 bytes ready as 104 events of 48 and a buffer of 4096, the first read returns 85
  // events, 4080 bytes. The next finds just 16 bytes of room, fails with EINVAL, and 4080 is the
  // result.
  const size_t want = std::min(static_cast<size_t>(ready), static_cast<size_t>(buffer_size_));
  size_t done = 0;
  while (done < want) {
    const ssize_t n = read(fd, buffer + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    // The kernel hands over whole events only: when the next one does not fit the space left,
    // what was read so far is a complete batch and the rest waits for the next read.
    if (n < 0 && done > 0 && (errno == EINVAL || errno == EAGAIN)) break;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Handles one batch. True tells the caller to try again at once; false means that the queue was
// empty or a batch could not be read or parsed.
bool LocalFileWatcher::ReadAndDispatch(char* buffer) {
  const int64_t count = ReadAvailable(inotify_fd_, buffer);
  if (count < 0) {
    PLOG(ERROR) << "Error occurred while reading from the inotify descriptor.";
    return false;
  }
  VLOG(1) << "Read " << count << " byte(s) from inotify descriptor.";
  if (count == 0) return false;
  VLOG(1) << "Dispatching events...";
  const size_t size = static_cast<size_t>(count);
  for (size_t offset = 0; offset + kEventHeaderBytes <= size;) {
    VLOG(1) << "Event at offset " << offset << " of the batch.";
    struct inotify_event header;
    memcpy(&header, buffer + offset, kEventHeaderBytes);
    if ((header.mask & IN_Q_OVERFLOW) != 0) {
      if (executor_ != nullptr) {
        LOG(ERROR) << "Inotify event queue has overflowed. You can fix this by raising the queue "
                      "limit which can be done by editing /proc/sys/fs/inotify/max_queued_events.";
      } else {
        LOG(ERROR) << "Inotify event queue has overflowed. You can fix this by processing events "
                      "faster (e.g. using an executor for event processing) or by raising the "
                      "queue limit which can be done by editing "
                      "/proc/sys/fs/inotify/max_queued_events.";
      }
    }
    if (offset + kEventHeaderBytes + header.len > size) {
      LOG(ERROR) << "inotify is filling buffer with events that don't fully fit in the buffer.";
      return false;
    }
    const char* name = buffer + offset + kEventHeaderBytes;
    // The kernel pads the name with NULs up to len, so "a.txt" may come with a len of 16 and is
    // cut back to 5 characters. An event on the watched object itself has no name.
    const std::string relative =
        header.len > 0 && name[0] != '\0' ? std::string(name, strnlen(name, header.len)) : "";
    VLOG(2) << "Event triggered on watch descriptor #" << header.wd;

    struct Dispatch {
      HandlerRef handler;
      std::unique_ptr<FileWatchEvent> event;
    };
    // Collected under the lock and run after it, since a handler may add or remove watches. The
    // references keep a handler alive even if it is removed before its turn.
    std::vector<Dispatch> dispatches;
    // The kernel has ended this watch; its handlers go once this event is handed out.
    const bool ended = (header.mask & IN_IGNORED) != 0 && header.wd != -1;
    {
      core::MutexLock lock(&mu_);
      // A descriptor of -1 stands for no single watch; it comes with the overflow notice, which is
      // offered to the handlers of all descriptors.
      auto [first, last] = header.wd == -1
                               ? std::make_pair(handlers_by_descriptor_.begin(),
                                                handlers_by_descriptor_.end())
                               : handlers_by_descriptor_.equal_range(header.wd);
      for (auto e = first; e != last; ++e) {
        const HandlerRef& handler = e->second;
        // A shared descriptor reports the union of the masks, so each handler is checked against
        // its own.
        if ((handler->event_mask() & header.mask) == 0) continue;
        // A named entry without the directory flag is not a directory. Without a name the event
        // concerns the watched path, and the handler knows what that is.
        const bool is_directory = (header.mask & IN_ISDIR) != 0  ? true
                                  : !relative.empty()           ? false
                                                                : handler->is_directory();
        dispatches.push_back({handler, std::make_unique<FileWatchEvent>(
                                           this, header.mask, handler->watch_path(), relative,
                                           is_directory)});
      }
    }
    for (Dispatch& d : dispatches) {
      // The closure owns both the handler and the event, so it can run later on the executor,
      // after the batch buffer has been reused.
      auto closure = [handler = std::move(d.handler), event = std::move(d.event)]() mutable {
        handler->Handle(*event);
        event.reset();
      };
      if (executor_ != nullptr) {
        executor_->Schedule(std::move(closure));
      } else {
        closure();
      }
    }
    // Comes after the dispatch, so handlers that asked for IN_IGNORED still receive it before they
    // are dropped.
    if (ended) RemoveEndedWatch(header.wd);
    offset += kEventHeaderBytes + header.len;
  }
  return true;
}

// Drains the queue, checks for a stop, then sleeps until inotify or the pipe has something. Events
// already queued are dispatched before a stop is noticed.
void LocalFileWatcher::EventLoop() {
  VLOG(1) << "Inotify processing thread running....";
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(buffer_size_)]());
  int64_t delay_micros = kFirstRetryDelayMicros;
  for (;;) {
    while (ReadAndDispatch(buffer.get())) {
    }
    // If the lock is not free, the loop goes back to reading events instead of waiting for it.
    if (!mu_.ReaderTryLock()) continue;
    const bool stopping = stopping_;
    mu_.ReaderUnlock();
    if (stopping) {
      VLOG(1) << "Received interruption signal. Breaking out.";
      return;
    }
    // There is no timeout, so the pipe is what ends the sleep on a stop. If the flag is raised
    // just after the check above, the byte that follows it makes poll return at once.
    struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {pipe_read_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) {
        PLOG(ERROR) << "Poll call failed.";
        return;
      }
      VLOG(1) << "Poll call interrupted by signal, retrying.";
      // Successive interruptions wait 10, 100, 1000 microseconds and so on, up to one second.
      if (delay_micros < kMaxRetryDelayMicros) delay_micros *= 10;
      usleep(static_cast<useconds_t>(delay_micros));
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      VLOG(1) << "Woken up by inotify descriptor";
      while (ReadAndDispatch(buffer.get())) {
      }
    }
    delay_micros = kFirstRetryDelayMicros;
    if ((fds[1].revents & POLLIN) != 0) {
      VLOG(1) << "Woken up by poison descriptor.";
      // The bytes must be taken out, or poll would keep returning immediately. The loop's next
      // round reads the flag and decides whether to leave.
      if (ReadAvailable(pipe_read_fd_, buffer.get()) < 0) {
        PLOG(ERROR) << "Error occurred while consuming poison bytes.";
      }
    }
  }
}

}  // namespace file
