#include "util/time/capper.h"

#include "core/log/check.h"

namespace util {
namespace {

// Waits this short are spun through (re-reading the clock) rather than slept.
constexpr core::Duration kMinSleep = core::Microseconds(100);
// Each pass that does not sleep decays the bias by this factor (once per call).
constexpr double kBiasDecay = 0.9;
// The share of an overshoot added to the bias after a sleep.
constexpr int64_t kOvershootDivisor = 10;

core::Duration IntervalFor(double per_sec) {
  CHECK(per_sec > 0.0);
  return core::Seconds(1) * (1.0 / per_sec);
}

}  // namespace

Capper::Capper(double per_sec, core::Duration slack)
    : interval_(IntervalFor(per_sec)), slack_(slack) {
  next_ = clock_->TimeNow();
}

void Capper::TakeSlotLocked(core::Time now) {
  const core::Duration lag = now - next_;
  if (lag < interval_ + slack_) {
    next_ += interval_;
  } else {
    next_ = now + interval_;
  }
}

bool Capper::IsAllowed() {
  if (mode_ == kNeverAllowed) return false;
  if (mode_ == kAlwaysAllowed) return true;
  core::MutexLock lock(&mu_);
  const core::Time now = clock_->TimeNow();
  if (now < next_) return false;
  TakeSlotLocked(now);
  return true;
}

bool Capper::SleepUntilAllowed() {
  if (mode_ == kNeverAllowed) return false;
  if (mode_ == kAlwaysAllowed) return true;
  mu_.Lock();
  core::Time now = clock_->TimeNow();
  if (first_) {
    first_ = false;
    next_ = now + interval_;
    mu_.Unlock();
    return true;
  }
  bool slept = false;
  bool decayed = false;
  for (;;) {
    const core::Duration wait = next_ - now;
    if (wait <= core::ZeroDuration()) break;
    if (slept) {
      sleep_bias_ -= wait / 2;
      if (sleep_bias_ < core::ZeroDuration()) sleep_bias_ = core::ZeroDuration();
    }
    const core::Duration sleep = wait - sleep_bias_;
    mu_.Unlock();
    slept = sleep > kMinSleep;
    if (slept) clock_->Sleep(sleep);
    mu_.Lock();
    if (!slept && !decayed) {
      decayed = true;
      sleep_bias_ = sleep_bias_ * kBiasDecay;
    }
    now = clock_->TimeNow();
  }
  if (slept) {
    sleep_bias_ -= (next_ - now) / kOvershootDivisor;
    next_ += interval_;
  } else {
    TakeSlotLocked(now);
  }
  mu_.Unlock();
  return true;
}

void Capper::set_clock(Clock* clock) {
  core::MutexLock lock(&mu_);
  clock_ = clock;
  next_ = clock_->TimeNow();
}

}  // namespace util
