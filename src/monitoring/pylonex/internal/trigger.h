// Triggers: whether a callback of the registry should run for a request naming metric patterns.
//
// Leaves are metric triggers (does a pattern ask for this metric?) and capped triggers (has the
// minimum interval passed? asking consumes the allowance); inner nodes are disjunctions and
// conjunctions holding at most one stateful child, first in a disjunction and last in a
// conjunction. IsTriggered may consume state; WouldTrigger never does. Trees are immutable after
// construction except for the capped trigger, whose limiter has its own mutex.
#ifndef MONITORING_PYLONEX_INTERNAL_TRIGGER_H_
#define MONITORING_PYLONEX_INTERNAL_TRIGGER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/time/capper.h"

namespace monitoring {
namespace pylonex {

class GenericMetric;

namespace internal {

using TriggerPatterns = std::vector<std::string_view>;

class Trigger {
 public:
  virtual ~Trigger() = default;
  // True when asking has no effect.
  virtual bool IsIdempotent() const { return true; }
  virtual bool IsTriggered(const TriggerPatterns& patterns) = 0;
  // IsTriggered without its effect; only for idempotent triggers here.
  virtual bool WouldTrigger(const TriggerPatterns& patterns) const;
  virtual std::string DebugString() const = 0;
};

class MetricTrigger : public Trigger {
 public:
  explicit MetricTrigger(const GenericMetric& metric);
  // A pattern matches when it is empty, equals the name, or ends with '/' and prefixes it.
  bool IsTriggered(const TriggerPatterns& patterns) override;
  std::string DebugString() const override;

 private:
  const std::string name_;
};

class CappedTrigger : public Trigger {
 public:
  // At most one run per `min_interval_secs`, which must be above 0.
  explicit CappedTrigger(double min_interval_secs);
  bool IsIdempotent() const override { return false; }
  bool IsTriggered(const TriggerPatterns& patterns) override;
  bool WouldTrigger(const TriggerPatterns& patterns) const override;
  std::string DebugString() const override { return "CappedTrigger"; }
  void set_clock(util::Clock* clock) { capper_.set_clock(clock); }

 private:
  util::Capper capper_;
};

class CompoundTrigger : public Trigger {
 public:
  // Owns the children; at most one may be stateful.
  explicit CompoundTrigger(std::vector<std::unique_ptr<Trigger>> triggers);
  bool IsIdempotent() const override { return idempotent_; }
  std::string DebugString() const override;

 protected:
  const std::vector<std::unique_ptr<Trigger>>& triggers() const { return triggers_; }

 private:
  std::vector<std::unique_ptr<Trigger>> triggers_;
  bool idempotent_ = true;
};

// True when some child is; a stateful child must come first.
class DisjunctiveTrigger : public CompoundTrigger {
 public:
  explicit DisjunctiveTrigger(std::vector<std::unique_ptr<Trigger>> triggers);
  bool IsTriggered(const TriggerPatterns& patterns) override;
  bool WouldTrigger(const TriggerPatterns& patterns) const override;
  std::string DebugString() const override;
};

// True when every child is; a stateful child must come last.
class ConjunctiveTrigger : public CompoundTrigger {
 public:
  explicit ConjunctiveTrigger(std::vector<std::unique_ptr<Trigger>> triggers);
  bool IsTriggered(const TriggerPatterns& patterns) override;
  bool WouldTrigger(const TriggerPatterns& patterns) const override;
  std::string DebugString() const override;
};

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_INTERNAL_TRIGGER_H_
