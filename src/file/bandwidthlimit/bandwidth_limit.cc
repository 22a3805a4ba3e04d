/*
 * Turns bytes moved into sleeps that hold a transfer to its rate, and keeps the optional event
 * log. Throttle asks ComputeDelay for the seconds owed, corrects them by the average error of
 * earlier sleeps, sleeps in whole milliseconds and then books the bytes. The rate is worked out
 * again on each call, so a changed flag takes effect in a running transfer.
 */
#include "file/bandwidthlimit/bandwidth_limit.h"

#include <algorithm>
#include <limits>

#include "core/base/internal/cycleclock.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "util/time/cycle_timer.h"

// Kept in every program that links the file layer, so that the command line always knows the flag.
extern const char VornelFileBandwidthLimitLinked;
// The extern declaration above gives this const external linkage; without it the symbol would be
// local to the file.
const char VornelFileBandwidthLimitLinked = 0;

VORNEL_DEFINE_int64(copy_bwlimit, 0,
                    "Limit copy transfer rate.  In KB/s, so '500' means 500 KB/s. A value of <=0 "
                    "is ignored.");

namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
constexpr int64_t kBytesPerKilobyte = 1024;
constexpr double kMillisPerSecond = 1000.0;

}  // namespace

BandwidthLimit::BandwidthLimit(bool record_events, util::Clock* clock)
    : clock_(clock),
      record_events_(record_events),
      events_(record_events
                  ? std::make_unique<std::deque<std::unique_ptr<BandwidthLimitEvent>>>()
                  : nullptr),
      last_event_time_(clock->TimeNow()) {}

BandwidthLimit::~BandwidthLimit() = default;

// Fatal rather than pure virtual, so a subclass has to define bandwidth() alone.
double BandwidthLimit::Throttle(int64_t) { LOG(FATAL) << "Throttle not implemented."; }

double BandwidthLimit::ComputeDelay(int64_t) { LOG(FATAL) << "ComputeDelay not implemented."; }

void BandwidthLimit::AddEvent(BandwidthLimitEvent::EventContext context,
                              BandwidthLimitEvent::EventType type, int64_t value) {
  if (!record_events_) return;
  auto event = std::make_unique<BandwidthLimitEvent>();
  event->context = context;
  event->type = type;
  event->value = value;
  core::MutexLock lock(&mutex_);
  // Read under the lock, so two threads cannot log their events in one order and their times in
  // another.
  const core::Time now = clock_->TimeNow();
  event->elapsed = type == 0 ? core::ZeroDuration() : now - last_event_time_;
  last_event_time_ = now;
  events_->push_back(std::move(event));
}

BandwidthLimitEvent* BandwidthLimit::GetEvent() {
  if (!record_events_) return nullptr;
  core::MutexLock lock(&mutex_);
  if (events_->empty()) return nullptr;
  BandwidthLimitEvent* event = events_->front().release();
  events_->pop_front();
  return event;
}

int64_t BandwidthLimit::CleanUpRate(int64_t rate) const {
  const int64_t flag = FLAGS_copy_bwlimit;
  // The second test keeps the product from overflowing. 500 gives 512000 bytes per second.
  const int64_t flag_rate =
      flag <= 0 || flag > kUnlimited / kBytesPerKilobyte ? kUnlimited : flag * kBytesPerKilobyte;
  return std::min(flag_rate, rate <= 0 ? kUnlimited : rate);
}

namespace file {
namespace bandwidthlimit {

RateLimit::RateLimit(int64_t bandwidth, Policy policy, bool record_events, util::Clock* clock)
    : BandwidthLimit(record_events, clock), bandwidth_(bandwidth), policy_(policy) {}

double RateLimit::ComputeDelay(int64_t delta) {
  VLOG(5) << "ComputeDelay, delta: " << delta;
  const int64_t rate = bandwidth();
  // Returns before start_time_ is set, so no measurement runs while there is no limit.
  if (rate == kUnlimited) return 0;
  CHECK(delta >= 0);
  const core::Time now = clock()->TimeNow();
  if (start_time_ == core::UnixEpoch()) {
    total_bytes_ = delta;
    start_time_ = now;
    last_call_time_ = now;
    return 0;
  }
  core::Time reference = start_time_;
  int64_t bytes = total_bytes_ + delta;
  if (policy_ == kPerCall) {
    reference = last_call_time_;
    bytes = delta;
  }
  // At 10000000 bytes per second, 1000000 bytes want 0.1 s; if 0.04 s have passed since the
  // reference, 0.06 s remain.
  const double elapsed = core::ToDoubleSeconds(now - reference);
  const double wanted = static_cast<double>(bytes) / static_cast<double>(rate);
  VLOG(5) << "wanted: " << wanted << ", elapsed: " << elapsed << ", delta: " << bytes
          << ", current_bandwidth: " << rate;
  return std::max(wanted - elapsed, 0.0);
}

double RateLimit::Throttle(int64_t delta) {
  // Must come before total_bytes_ grows below, because ComputeDelay adds delta itself.
  const double delay_ms = ComputeDelay(delta) * kMillisPerSecond;
  const double sleep_ms = std::max(delay_ms - accumulated_sleep_error_ms_, 0.0);
  // Delays under half a millisecond are not slept.
  const int64_t whole_ms = static_cast<int64_t>(sleep_ms + 0.5);
  double measured_ms = 0;
  if (whole_ms >= 1) {
    CycleTimerRoot::Init();
    // Measured with the cycle counter, not clock(), to learn the real length of the sleep. Without
    // a sleep measured_ms stays 0, so a skipped 0.4 ms enters the average as -0.4 and lengthens
    // later sleeps.
    const int64_t start = core::base_internal::CycleClock::Now();
    clock()->Sleep(core::Milliseconds(whole_ms));
    measured_ms = static_cast<double>(core::base_internal::CycleClock::Now() - start) *
                  CycleTimerRoot::ms_per_cycle_;
  }
  VLOG(5) << " time_diff: " << delay_ms;
  VLOG(5) << " sleep_time: " << sleep_ms << " sleep_error: " << (measured_ms - sleep_ms)
          << " accumulated_sleep_error_ms_: " << accumulated_sleep_error_ms_;
  // The newest error weighs a quarter: asked 100 ms, measured 108, average so far 4 gives (8 + 12)
  // * 0.25 = 5, and the next sleep is asked 5 ms shorter.
  accumulated_sleep_error_ms_ = (measured_ms - sleep_ms + 3 * accumulated_sleep_error_ms_) * 0.25;
  // Read after the sleep, so that a per-call limit does not count the sleep as time used by the
  // next call.
  last_call_time_ = clock()->TimeNow();
  total_bytes_ += delta;
  return sleep_ms / kMillisPerSecond;
}

void RateLimit::Done() {
  // The sleep error average is kept, so the next measurement starts with the correction already
  // learnt.
  total_bytes_ = 0;
  start_time_ = core::UnixEpoch();
  last_call_time_ = core::UnixEpoch();
}

}  // namespace bandwidthlimit
}  // namespace file
