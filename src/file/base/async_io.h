// Completion of asynchronous file requests.
//
// AsyncIO is what a caller hands to an asynchronous operation of a file: the file calls Finish
// exactly once, on its completion thread, with the outcome (status code, 0 for success) and the
// bytes transferred. AsyncIOWatcher is the ready-made completion for callers that start a request
// and then either Wait for it or Abandon it.
//
// A watcher is pending until Finish, then finished, then handled (its HandleFinish hook has run,
// unless the request was abandoned). Its owner may delete it once Wait has returned: Wait returns
// only when the watcher is handled, so Finish no longer touches it. An abandoned watcher owns
// itself and is deleted when the request has been handled (by Finish, or by Abandon when that
// comes later); the caller must not touch it after Abandon. HandleFinish, the abandon callback and
// the deletion run outside the watcher's mutex.
#ifndef FILE_BASE_ASYNC_IO_H_
#define FILE_BASE_ASYNC_IO_H_

#include <cstdint>

#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "thread/callback.h"

class AsyncIO {
 public:
  AsyncIO() = default;
  AsyncIO(const AsyncIO&) = delete;
  AsyncIO& operator=(const AsyncIO&) = delete;
  virtual ~AsyncIO() = default;

  // Called once by the file when the request has completed.
  virtual void Finish(int status, int64_t bytes) = 0;
  // Installs the callback run on abandonment. This base does not support abandonment: it deletes
  // the callback at once without running it.
  virtual void SetAbandonCallback(Callback1<bool>* callback) { delete callback; }
};

class AsyncIOWatcher : public AsyncIO {
 public:
  AsyncIOWatcher() = default;
  ~AsyncIOWatcher() override;

  void Finish(int status, int64_t bytes) override;
  // Installs the callback run (with false) on abandonment, deleting any earlier one. Finish
  // deletes an installed callback without running it.
  void SetAbandonCallback(Callback1<bool>* callback) override;

  // Blocks until the request is finished and handled.
  void Wait();
  // Gives up the request; the watcher deletes itself once the request is handled.
  void Abandon();

  // The outcome; -1 bytes until Finish.
  int status() const;
  int64_t bytes() const;

 protected:
  // Runs after completion unless the request was abandoned; does nothing here.
  virtual void HandleFinish() {}

 private:
  mutable core::Mutex mutex_;
  core::CondVar done_condition_;
  Callback1<bool>* abandon_callback_ = nullptr;  // owned; guarded by mutex_
  int64_t bytes_ = -1;                           // guarded by mutex_
  int status_ = 0;                               // guarded by mutex_
  bool finished_ = false;                        // guarded by mutex_
  bool handled_ = false;                         // guarded by mutex_
  bool abandoned_ = false;                       // guarded by mutex_
  bool delete_when_done_ = false;                // guarded by mutex_
};

#endif  // FILE_BASE_ASYNC_IO_H_
