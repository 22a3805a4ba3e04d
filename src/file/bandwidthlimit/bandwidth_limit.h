// Bandwidth limits: a transfer calls Throttle with the bytes it has just moved, and the limit
// sleeps as long as needed to keep the average rate at or below its bandwidth.
//
// BandwidthLimit is the abstract base; it can also keep a log of transfer events with the time
// between them for the caller to read back (only the log and its time are guarded by the mutex).
// file::bandwidthlimit::RateLimit limits to a fixed rate, capped by the flag --copy_bwlimit
// (KB/s). Throttle, ComputeDelay and Done are for the one thread that runs the transfer.
#ifndef FILE_BANDWIDTHLIMIT_BANDWIDTH_LIMIT_H_
#define FILE_BANDWIDTHLIMIT_BANDWIDTH_LIMIT_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "core/time/duration.h"
#include "core/time/time.h"
#include "util/time/clock.h"

VORNEL_DECLARE_int64(copy_bwlimit);

// One logged event; owned by whoever takes it with GetEvent.
struct BandwidthLimitEvent {
  enum EventContext : int32_t {};
  enum EventType : int32_t {};

  EventContext context{};
  EventType type{};
  int64_t value = 0;  // a byte count in the copy functions
  // Since the previous event of the limit; zero for an event of type 0.
  core::Duration elapsed;
};

class BandwidthLimit {
 public:
  // `clock` (not owned) gives the times of events and of the rate measurement; tests pass their
  // own.
  explicit BandwidthLimit(bool record_events, util::Clock* clock = util::Clock::RealClock());
  BandwidthLimit(const BandwidthLimit&) = delete;
  BandwidthLimit& operator=(const BandwidthLimit&) = delete;
  virtual ~BandwidthLimit();

  // Sleeps as needed after a transfer of `bytes`; returns the sleep asked for, in seconds. Fatal
  // in this base.
  virtual double Throttle(int64_t bytes);
  // Seconds still to wait before a transfer of `bytes` keeps the rate. Fatal in this base.
  virtual double ComputeDelay(int64_t bytes);
  // Ends a measurement; does nothing in this base.
  virtual void Done() {}
  // The effective rate in bytes per second; the largest int64 for no limit.
  virtual int64_t bandwidth() const = 0;
  // Appends an event to the log (nothing without a log).
  virtual void AddEvent(BandwidthLimitEvent::EventContext context,
                        BandwidthLimitEvent::EventType type, int64_t value);
  // Takes the oldest logged event; null without a log or when it is empty.
  virtual BandwidthLimitEvent* GetEvent();
  // The smaller of --copy_bwlimit * 1024 and `rate`, each taken as unlimited (the largest int64)
  // when 0 or less.
  virtual int64_t CleanUpRate(int64_t rate) const;

 protected:
  util::Clock* clock() const { return clock_; }

 private:
  util::Clock* const clock_;
  const bool record_events_;
  core::Mutex mutex_;
  // Present only when events are recorded; guarded by mutex_.
  std::unique_ptr<std::deque<std::unique_ptr<BandwidthLimitEvent>>> events_;
  core::Time last_event_time_;  // guarded by mutex_
};

namespace file {
namespace bandwidthlimit {

class RateLimit : public BandwidthLimit {
 public:
  enum Policy : int {
    kCumulative = 0,  // all bytes since the first call, measured from it
    kPerCall = 1,     // each call's bytes, measured from the end of the previous call
  };

  RateLimit(int64_t bandwidth, Policy policy, bool record_events,
            util::Clock* clock = util::Clock::RealClock());

  double Throttle(int64_t bytes) override;
  double ComputeDelay(int64_t bytes) override;
  // The next call starts a new measurement.
  void Done() override;
  int64_t bandwidth() const override { return CleanUpRate(bandwidth_); }

  // The running average, in milliseconds, of how much longer sleeps took than asked.
  double accumulated_sleep_error_ms() const { return accumulated_sleep_error_ms_; }

 private:
  const int64_t bandwidth_;
  const Policy policy_;
  double accumulated_sleep_error_ms_ = 0;
  int64_t total_bytes_ = 0;
  // The Unix epoch while no measurement runs.
  core::Time start_time_ = core::UnixEpoch();
  core::Time last_call_time_ = core::UnixEpoch();
};

}  // namespace bandwidthlimit
}  // namespace file

#endif  // FILE_BANDWIDTHLIMIT_BANDWIDTH_LIMIT_H_
