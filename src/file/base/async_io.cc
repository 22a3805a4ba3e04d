/*
 * Publishes a request's outcome in two locked steps: Finish first stores the result and takes the
 * abandon callback, then marks the watcher handled, with HandleFinish running unlocked in between.
 * Whichever method swaps the callback out of the field disposes of it. HandleFinish must not call
 * Wait or Abandon on its own watcher, as both would block until that same call returned.
 */
#include "file/base/async_io.h"

#include <utility>

AsyncIOWatcher::~AsyncIOWatcher() { delete abandon_callback_; }

void AsyncIOWatcher::Finish(int status, int64_t bytes) {
  bool abandoned;
  Callback1<bool>* unused_callback;
  {
    core::MutexLock lock(&mutex_);
    status_ = status;
    bytes_ = bytes;
    finished_ = true;
    abandoned = abandoned_;
    unused_callback = std::exchange(abandon_callback_, nullptr);
    done_condition_.SignalAll();
  }
  delete unused_callback;
  if (!abandoned) HandleFinish();
  bool delete_when_done;
  {
    core::MutexLock lock(&mutex_);
    handled_ = true;
    // Copied under the mutex because a thread leaving Wait may delete the watcher once the lock is
    // released.
    delete_when_done = delete_when_done_;
    done_condition_.SignalAll();
  }
  if (delete_when_done) delete this;
}

void AsyncIOWatcher::SetAbandonCallback(Callback1<bool>* callback) {
  Callback1<bool>* previous;
  {
    core::MutexLock lock(&mutex_);
    previous = std::exchange(abandon_callback_, callback);
  }
  delete previous;
}

void AsyncIOWatcher::Wait() {
  core::MutexLock lock(&mutex_);
  while (!handled_) done_condition_.Wait(&mutex_);
}

void AsyncIOWatcher::Abandon() {
  Callback1<bool>* callback;
  bool handled;
  {
    core::MutexLock lock(&mutex_);
    // A Finish in progress completes its handling first.
    while (finished_ && !handled_) done_condition_.Wait(&mutex_);
    abandoned_ = true;
    delete_when_done_ = true;
    callback = std::exchange(abandon_callback_, nullptr);
    // If false, a Finish on another thread may delete the watcher from here on, so the rest uses
    // locals only.
    handled = handled_;
  }
  // The callback is ours now; a one-shot one frees itself when it runs.
  if (callback != nullptr) {
    const bool repeatable = callback->IsRepeatable();
    callback->Run(false);
    if (repeatable) delete callback;
  }
  if (handled) delete this;
}

int AsyncIOWatcher::status() const {
  core::MutexLock lock(&mutex_);
  return status_;
}

int64_t AsyncIOWatcher::bytes() const {
  core::MutexLock lock(&mutex_);
  return bytes_;
}
