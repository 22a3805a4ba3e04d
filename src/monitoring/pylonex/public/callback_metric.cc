/*
 * Runs callbacks that produce metric values during a collection and shows those values as
 * short-lived cells. RunCallback points thread-local state at a local buffer, the callback fills
 * it through GetOutputBuffer, and the result comes back as a snapshot. A ScopedPublication lists
 * that snapshot under its serials, and ApplyToEachCellForMetric reads it on the same thread. The
 * order is therefore run, publish, read, and the snapshot has to outlive its publication.
 */
#include "monitoring/pylonex/public/callback_metric.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/time/time.h"
#include "monitoring/pylonex/internal/timestamp.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "monitoring/pylonex/public/root.h"
#include "thread/local.h"
#include "util/strings/numbers.h"

namespace monitoring {
namespace pylonex {

namespace {

using OutputBuffer = std::map<uint64_t, internal::CallbackOutputList>;
using PublishedSnapshots = std::map<uint64_t, std::vector<const CallbackTrigger::TriggerSnapshot*>>;

// fetch_add returns the old value, so the first serial of a process is 0 and concurrent callers
// get different ones.
std::atomic<uint64_t> serial_generator{0};

ThreadLocal<CallbackTrigger*>& CurrentCallbackTrigger() {
  static auto* const current = new ThreadLocal<CallbackTrigger*>(nullptr);
  return *current;
}

// Null except while RunCallback is inside a callback on this thread; GetOutputBuffer relies on
// that to detect a Set made elsewhere.
ThreadLocal<OutputBuffer*>& CurrentBuffer() {
  static auto* const current = new ThreadLocal<OutputBuffer*>(nullptr);
  return *current;
}

// Holds borrowed snapshot pointers by serial. The value is a list because several live
// publications can carry outputs for the same metric.
ThreadLocal<PublishedSnapshots>& CurrentSnapshots() {
  static auto* const current = new ThreadLocal<PublishedSnapshots>();
  return *current;
}

// Order and repeats do not matter: {A, B, A} equals {B, A}.
bool EqualMetricSets(const core::InlinedVector<MetricSet*, 1>& a,
                     const core::InlinedVector<MetricSet*, 1>& b) {
  const std::set<MetricSet*> sa(a.begin(), a.end());
  const std::set<MetricSet*> sb(b.begin(), b.end());
  return sa == sb;
}

// A callback output shown as a cell for the length of one call.
class CallbackCell : public GenericCell {
 public:
  CallbackCell(const GenericMetric* metric, int64_t default_reset_timestamp,
               const internal::CallbackOutput& output)
      : GenericCell(metric), default_reset_timestamp_(default_reset_timestamp), output_(output) {
    const size_t names = metric->field_names().size();
    const size_t values = output.FieldTuple().size();
    // A mismatch is only logged; the cell is still shown with the output's own field tuple.
    if (names != values) {
      LOG(ERROR) << "Number of fields specified by metric '" << metric->name() << "' (" << names
                 << ") differs from number of " << "given field values (" << values << ")";
    }
  }

  DynamicFieldTuple GetDynamicFieldTuple() const override { return output_.FieldTuple(); }
  std::string DebugString() const override { return std::to_string(output_.value()); }
  std::string PrintHTML(int64_t* timestamp) const override {
    if (timestamp != nullptr) *timestamp = output_.timestamp();
    return strings::SimpleItoaWithCommas(output_.value());
  }
  bool IsDefined() const override { return true; }
  int64_t reset_timestamp() const override {
    // Outputs from Set return the default passed in; those from SetWithTimestamps ignore it and
    // return their own.
    return output_.reset_timestamp(default_reset_timestamp_);
  }
  void ToStreamValue(StreamValue* value) const override {
    value->set_int64_value(output_.value());
    // 0 stands for no timestamp, so the field is left unset rather than written as 0.
    if (output_.timestamp() != 0) value->set_timestamp(output_.timestamp());
  }

 private:
  const int64_t default_reset_timestamp_;
  const internal::CallbackOutput& output_;
};

}  // namespace

namespace internal {

void ApplyCallbackOutput(const CallbackOutput& output, int64_t default_reset_timestamp,
                         const GenericMetric* metric, const CellCallback& callback) {
  // The cell lives on the stack and refers to the output, so callback must not keep the pointer
  // after it returns.
  const CallbackCell cell(metric, default_reset_timestamp, output);
  callback(&cell);
}

}  // namespace internal

CallbackTrigger::CallbackTrigger(std::function<void()> callback, const Options& options,
                                 const std::vector<const GenericMetric*>& metrics)
    : callback_(std::move(callback)) {
  if (metrics.empty()) {
    LOG_IF(FATAL, internal::StrictSanityChecks()) << "CallbackTrigger cannot be registered without a metric.";
    LOG(ERROR) << "CallbackTrigger cannot be registered without a metric.";
    // Leaves metric_sets_ empty and trigger_ null, so the destructor has nothing to unregister and
    // trigger() returns null.
    return;
  }
  const auto& metric_sets = metrics.front()->metric_sets();
  // Registration below uses the first metric's sets, so the other metrics must be bound to the
  // same ones. They are compared only under strict checks.
  if (internal::StrictSanityChecks()) {
    for (size_t i = 1; i < metrics.size(); ++i) {
      const auto& sets = metrics[i]->metric_sets();
      CHECK(EqualMetricSets(metric_sets, sets))
          << ": CallbackTrigger must be bound to one set of MetricSet: " << "'"
          << metrics.front()->name() << "' and '" << metrics[i]->name()
          << "' are bound to different sets of MetricSet.";
    }
  }
  metric_sets_ = metric_sets;

  std::unique_ptr<internal::Trigger> metric_part;
  if (metrics.size() == 1) {
    metric_part = std::make_unique<internal::MetricTrigger>(*metrics.front());
  } else {
    std::vector<std::unique_ptr<internal::Trigger>> children;
    for (const GenericMetric* metric : metrics) {
      children.push_back(std::make_unique<internal::MetricTrigger>(*metric));
    }
    metric_part = std::make_unique<internal::DisjunctiveTrigger>(std::move(children));
  }
  util::Clock* const clock = options.clock != nullptr ? options.clock : internal::GetClock();
  // A cap is joined to the metric part as a second condition: 0.5 with metrics a and b gives
  // Conjunctive(Disjunctive(a, b), Capped).
  if (options.min_interval_secs > 0) {
    auto capped = std::make_unique<internal::CappedTrigger>(options.min_interval_secs);
    if (clock != nullptr) capped->set_clock(clock);
    std::vector<std::unique_ptr<internal::Trigger>> both;
    both.push_back(std::move(metric_part));
    both.push_back(std::move(capped));
    trigger_ = std::make_unique<internal::ConjunctiveTrigger>(std::move(both));
  } else {
    trigger_ = std::move(metric_part);
  }

  reset_timestamp_ = options.reset_timestamp;
  // -1 means now, read from the caller's clock when one is given. Other values, 0 included, are
  // kept as they are.
  if (reset_timestamp_ == -1) {
    reset_timestamp_ = options.clock != nullptr ? core::ToUnixMicros(options.clock->TimeNow())
                                                : internal::GetCurrentTimestamp();
  }
  // Registration comes last because it hands out this; trigger_ and reset_timestamp_ must be set
  // by then.
  for (MetricSet* set : metric_sets_) set->RegisterCallbackTrigger(this);
}

// Unregisters first, then blocks until active_calls_ is 0. It must not run inside this trigger's
// own callback, because that call counts as active and the wait would never end.
CallbackTrigger::~CallbackTrigger() {
  for (MetricSet* set : metric_sets_) set->UnregisterCallbackTrigger(this);
  mu_.LockWhen(core::Condition(this, &CallbackTrigger::NoActiveCalls));
  mu_.Unlock();
}

uint64_t CallbackTrigger::GenerateSerial() { return serial_generator.fetch_add(1); }

internal::CallbackOutputList* CallbackTrigger::GetOutputBuffer(uint64_t serial,
                                                               std::string_view name) {
  OutputBuffer* buffer = CurrentBuffer().get();
  CHECK(buffer != nullptr) << ": CallbackMetric '" << name << "' can only be set within "
                           << "a callback registered with a CallbackTrigger.";
  // Being inside some callback is not enough under strict checks: the running trigger must also
  // fire on this metric's name.
  if (internal::StrictSanityChecks()) {
    // The running trigger's decision object.
    const std::unique_ptr<internal::Trigger>* const current_callbacktrigger =
        &CurrentCallbackTrigger().get()->trigger_;
    const internal::TriggerPatterns patterns = {name};
    CHECK(current_callbacktrigger->get()->WouldTrigger(patterns))
        << ": CallbackMetric '" << name << "' can only be set within "
        << "a callback registered with a CallbackTrigger which triggers when " << "'" << name
        << "' is collected.";
  }
  // operator[] makes an empty list on a metric's first output in this run; later outputs append to
  // the same list.
  return &(*buffer)[serial];
}

// Visits snapshots in publication order and, within each, outputs in the order they were set. The
// callback must not start or end a publication for this serial, since that would change the list
// being walked.
void CallbackTrigger::ApplyToEachCellForMetric(uint64_t serial, const GenericMetric* metric,
                                               const CellCallback& callback) {
  const PublishedSnapshots& snapshots = CurrentSnapshots().get();
  auto found = snapshots.find(serial);
  if (found == snapshots.end()) return;
  for (const TriggerSnapshot* snapshot : found->second) {
    auto outputs = snapshot->outputs.find(serial);
    if (outputs == snapshot->outputs.end()) continue;
    for (const auto& output : outputs->second) {
      output->Apply(snapshot->reset_timestamp, metric, callback);
    }
  }
}

CallbackTrigger::TriggerSnapshot CallbackTrigger::RunCallback() {
  {
    core::MutexLock lock(&mu_);
    // Counted before the callback starts so that the destructor waits for it. The lock is not held
    // during the callback, so several threads can run it at once, each with its own buffer.
    ++active_calls_;
  }
  OutputBuffer buffer;
  CurrentCallbackTrigger().get() = this;
  CurrentBuffer().get() = &buffer;
  callback_();
  // Cleared before the buffer is moved from and goes out of scope, so a later Set on this thread
  // fails the check in GetOutputBuffer.
  CurrentBuffer().get() = nullptr;
  CurrentCallbackTrigger().get() = nullptr;
  {
    core::MutexLock lock(&mu_);
    --active_calls_;
  }
  TriggerSnapshot snapshot;
  snapshot.outputs = std::move(buffer);
  snapshot.reset_timestamp = reset_timestamp_;
  return snapshot;
}

// Adds the snapshot only under serials it has outputs for. The destructor walks the same outputs
// again, so the snapshot must stay alive and unchanged, and both must run on the same thread.
CallbackTrigger::ScopedPublication::ScopedPublication(const TriggerSnapshot* snapshot)
    : snapshot_(snapshot) {
  PublishedSnapshots& snapshots = CurrentSnapshots().get();
  for (const auto& [serial, outputs] : snapshot->outputs) snapshots[serial].push_back(snapshot);
}

CallbackTrigger::ScopedPublication::~ScopedPublication() {
  PublishedSnapshots& snapshots = CurrentSnapshots().get();
  for (const auto& [serial, outputs] : snapshot_->outputs) {
    auto& list = snapshots[serial];
    list.erase(std::remove(list.begin(), list.end(), snapshot_), list.end());
    // Dropping empty lists keeps the thread's map limited to serials that are still published.
    if (list.empty()) snapshots.erase(serial);
  }
}

}  // namespace pylonex
}  // namespace monitoring
