/*
 * Decides whether a request's patterns should run a callback, by walking a tree of triggers.
 * Compound triggers ask their children in order and stop as soon as the answer is known. Their
 * constructors enforce where a stateful child may stand, because that order decides when a
 * limiter's allowance is spent. WouldTrigger walks the same tree but leaves the limiter alone, so
 * its answer can differ from IsTriggered.
 */
#include "monitoring/pylonex/internal/trigger.h"

#include <utility>

#include "core/log/check.h"
#include "core/time/duration.h"
#include "monitoring/pylonex/public/generic_metric.h"

namespace monitoring {
namespace pylonex {
namespace internal {

namespace {

constexpr int64_t kCappedTriggerBurstMicros = 100;

}  // namespace

// IsTriggered is not const because a stateful trigger changes when asked. The check on
// IsIdempotent is what justifies the cast; a stateful class has to override this method.
bool Trigger::WouldTrigger(const TriggerPatterns& patterns) const {
  CHECK(IsIdempotent());
  return const_cast<Trigger*>(this)->IsTriggered(patterns);
}

MetricTrigger::MetricTrigger(const GenericMetric& metric) : name_(metric.name()) {}

// One matching pattern is enough, and an empty list matches nothing. "/pylonex/entity/" matches
// "/pylonex/entity/num_total", but "/pylonex/entity" does not.
bool MetricTrigger::IsTriggered(const TriggerPatterns& patterns) {
  const std::string_view name = name_;
  for (std::string_view pattern : patterns) {
    // Has to precede the next line, since back() on an empty view is undefined.
    if (pattern.empty()) return true;
    if (pattern.back() == '/' && name.substr(0, pattern.size()) == pattern) return true;
    if (pattern == name) return true;
  }
  return false;
}

std::string MetricTrigger::DebugString() const { return "MetricTrigger('" + name_ + "')"; }

// The limiter takes a rate, so an interval of 10 seconds becomes 0.1 per second.
CappedTrigger::CappedTrigger(double min_interval_secs)
    : capper_(1.0 / min_interval_secs, core::Microseconds(kCappedTriggerBurstMicros)) {
  CHECK(min_interval_secs > 0.0) << min_interval_secs << " vs. " << 0.0;
}

bool CappedTrigger::IsTriggered(const TriggerPatterns& /*patterns*/) {
  return capper_.IsAllowed();
}

// Says yes without asking the limiter, since asking would spend the allowance.
bool CappedTrigger::WouldTrigger(const TriggerPatterns& /*patterns*/) const { return true; }

CompoundTrigger::CompoundTrigger(std::vector<std::unique_ptr<Trigger>> triggers)
    : triggers_(std::move(triggers)) {
  bool has_state = false;
  // A nested compound that holds a stateful child reports itself as not idempotent, so the limit
  // of one covers the whole subtree.
  for (const auto& trigger : triggers_) {
    if (trigger->IsIdempotent()) continue;
    CHECK(!has_state) << ": At most one stateful trigger allowed in compound trigger.";
    has_state = true;
  }
  idempotent_ = !has_state;
}

std::string CompoundTrigger::DebugString() const {
  std::string text = "(";
  for (size_t i = 0; i < triggers_.size(); ++i) {
    if (i > 0) text += ", ";
    text += triggers_[i]->DebugString();
  }
  return text + ")";
}

DisjunctiveTrigger::DisjunctiveTrigger(std::vector<std::unique_ptr<Trigger>> children)
    : CompoundTrigger(std::move(children)) {
  const auto& triggers = this->triggers();
  // front() is reached only when some child is stateful, so an empty list never gets there. Were
  // that child later, an earlier match would end the walk and the run would go uncounted by the
  // limiter.
  CHECK(IsIdempotent() || !triggers.front()->IsIdempotent())
      << ": Stateful trigger must be evaluated first in disjunctive trigger.";
}

bool DisjunctiveTrigger::IsTriggered(const TriggerPatterns& patterns) {
  for (const auto& trigger : triggers()) {
    if (trigger->IsTriggered(patterns)) return true;
  }
  return false;
}

bool DisjunctiveTrigger::WouldTrigger(const TriggerPatterns& patterns) const {
  for (const auto& trigger : triggers()) {
    // Passes over the stateful child, whose answer is not known without asking; only an idempotent
    // child can give a yes here.
    if (trigger->IsIdempotent() && trigger->WouldTrigger(patterns)) return true;
  }
  return false;
}

std::string DisjunctiveTrigger::DebugString() const {
  return "DisjunctiveTrigger" + CompoundTrigger::DebugString();
}

ConjunctiveTrigger::ConjunctiveTrigger(std::vector<std::unique_ptr<Trigger>> children)
    : CompoundTrigger(std::move(children)) {
  const auto& triggers = this->triggers();
  // Last place means that a child which says no ends the walk before the limiter is asked, so a
  // request that does not match costs no allowance.
  CHECK(IsIdempotent() || !triggers.back()->IsIdempotent())
      << ": Stateful trigger must be evaluated last in conjunctive trigger.";
}

// With no children the answer is true, whereas an empty disjunction gives false.
bool ConjunctiveTrigger::IsTriggered(const TriggerPatterns& patterns) {
  for (const auto& trigger : triggers()) {
    if (!trigger->IsTriggered(patterns)) return false;
  }
  return true;
}

// The stateful child counts as willing, so true means "would run if the limiter allows it".
bool ConjunctiveTrigger::WouldTrigger(const TriggerPatterns& patterns) const {
  for (const auto& trigger : triggers()) {
    if (trigger->IsIdempotent() && !trigger->WouldTrigger(patterns)) return false;
  }
  return true;
}

std::string ConjunctiveTrigger::DebugString() const {
  return "ConjunctiveTrigger" + CompoundTrigger::DebugString();
}

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
