// WatchDog: watches that some thread keeps calling Alive at least once per timeout.
//
// The thread-liveness watcher checks every registered watchdog every 3 seconds (CheckAlive). A
// watchdog found more than timeout + 4 s past its last Alive gets its callback run on the checking
// thread (at most once per check; its last alive then becomes the check's time); one without a
// callback ends the process with a message, the stuck thread's kernel and user stacks and a crash
// reason naming the stuck thread's request context.
//
// Thread safety: the registry, callbacks and handling marks are under dogs_lock_. Alive is a
// plain store of the cached time (refreshed at the end of every check) and takes no lock, so the
// checker's view of liveness lags by at most one check period. A callback may destroy its own
// watchdog; destroying one from another thread while its callback runs waits for the callback.
#ifndef THREAD_WATCHDOG_H_
#define THREAD_WATCHDOG_H_

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "core/time/duration.h"
#include "core/time/time.h"
#include "thread/callback.h"

class WatchDog {
 public:
  struct WatchDogState {
    core::Time last_alive;
    core::Duration timeout;
  };

  // The timeout must be at least one second (fatal otherwise); an infinite one never expires.
  // Binds the constructing thread.
  WatchDog(const char* name, core::Duration timeout);
  WatchDog(const std::string& name, core::Duration timeout);
  WatchDog(const WatchDog&) = delete;
  WatchDog& operator=(const WatchDog&) = delete;
  ~WatchDog();

  // Replaces the callback run on expiry; null restores the fatal expiry. The callback must be
  // repeatable (fatal otherwise); the watchdog takes shared ownership.
  void SetCallback(Callback1<WatchDog*>* callback);

  // Sets a positive timeout (fatal otherwise), resets last alive; returns the previous timeout.
  core::Duration SetTimeoutDuration(core::Duration timeout);
  core::Duration timeout_duration() const;

  // The watched thread is alive. The first call binds the calling thread. Lock-free.
  void Alive();

  // While paused the checks skip this watchdog; Alive clears it.
  void set_paused(bool paused) { paused_.store(paused, std::memory_order_relaxed); }
  bool paused() const { return paused_.load(std::memory_order_relaxed); }

  const std::string& name() const { return name_; }
  // The message of the last expiry (empty until one).
  const std::string& last_expiration_message() const { return last_expiration_message_; }

  // Checks every watchdog and runs the callbacks of the expired ones.
  static void CheckAlive();

  // The fatal expiry: message, stacks, crash reason, then the process ends.
  void TimedOut();
  // The watched thread's kernel and user stacks, to standard error.
  void PrintStackTrace();

  // "Watchdog: <name> (pthread id: <handle>, tid: <tid>) expired; " and the status; returns the
  // length written into `buf`.
  int PrintExpirationMessage(char* buf, size_t size, const WatchDogState& state) const;
  // "Thread id <tid> last called Alive() <s>s ago (hh:mm:ss); timeout is <s>s;
  // cached_time_diff=<ms>ms\n".
  int PrintStatusInternal(char* buf, size_t size, const WatchDogState& state) const;

 private:
  struct DogCall {
    WatchDog* dog;
    int index;
    int generation;
    std::shared_ptr<Callback1<WatchDog*>> callback;
  };

  // dogs_lock_ held: collects the calls of expired watchdogs; ends the process for one without
  // a callback.
  static void CheckTimeout(std::vector<DogCall>* calls);
  static void RunCallbacks(std::vector<DogCall>* calls);
  void SetCrashReasonFromStuckThread();
  WatchDogState State() const;

  std::atomic<int64_t> last_alive_ns_;
  std::atomic<bool> has_thread_{false};
  std::atomic<bool> paused_{false};
  std::atomic<pid_t> tid_;
  std::atomic<pthread_t> pthread_;
  std::shared_ptr<Callback1<WatchDog*>> callback_;  // guarded by dogs_lock_
  pid_t handling_thread_ = 0;                       // guarded by dogs_lock_
  int generation_ = 0;
  int dogs_index_ = -1;                             // guarded by dogs_lock_
  std::string name_;
  std::atomic<int64_t> timeout_ns_;
  std::string last_expiration_message_;

  static core::Mutex dogs_lock_;
  static std::vector<WatchDog*>* dogs_;  // guarded by dogs_lock_
  static int generation_count_;          // guarded by dogs_lock_
  static bool check_in_progress_;        // guarded by dogs_lock_
  static std::atomic<int64_t> cached_time_ns_;
};

#endif  // THREAD_WATCHDOG_H_
