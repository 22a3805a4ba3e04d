// Callback metrics: metrics without stored cells whose values a callback produces during a
// collection, and the CallbackTrigger that decides when that callback runs.
//
// A CallbackTrigger is registered in the metric sets of its metrics. While its callback runs on
// the collecting thread, Set and SetWithTimestamps append outputs to that thread's output buffer
// (keyed by the metric's serial); afterwards the collector shows each output as a temporary cell.
// Outputs, buffers and snapshots are per thread and need no lock; a trigger's destructor waits
// until no call of its callback is active. Setting a metric outside a callback is fatal.
#ifndef MONITORING_PYLONEX_PUBLIC_CALLBACK_METRIC_H_
#define MONITORING_PYLONEX_PUBLIC_CALLBACK_METRIC_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/container/inlined_vector.h"
#include "core/synchronization/mutex.h"
#include "monitoring/pylonex/internal/trigger.h"
#include "monitoring/pylonex/public/generic_metric.h"
#include "util/time/clock.h"

namespace monitoring {
namespace pylonex {

class CallbackTrigger;

namespace internal {

// One value produced by a callback.
class CallbackOutput {
 public:
  virtual ~CallbackOutput() = default;
  // Shows the output to `callback` as a cell of `metric`.
  virtual void Apply(int64_t default_reset_timestamp, const GenericMetric* metric,
                     const CellCallback& callback) const = 0;
  virtual int64_t timestamp() const { return 0; }
  virtual int64_t reset_timestamp(int64_t default_reset_timestamp) const {
    return default_reset_timestamp;
  }
  virtual int64_t value() const = 0;
  virtual DynamicFieldTuple FieldTuple() const = 0;
};

using CallbackOutputList = std::vector<std::unique_ptr<CallbackOutput>>;

// Shows `output` to `callback` as a cell of `metric`.
void ApplyCallbackOutput(const CallbackOutput& output, int64_t default_reset_timestamp,
                         const GenericMetric* metric, const CellCallback& callback);

// A value with its field values: text fields as views into one owned buffer, integers inline.
template <typename... Fields>
class CallbackOutputStorage : public CallbackOutput {
 public:
  CallbackOutputStorage(int64_t value, const std::conditional_t<std::is_same_v<Fields, int>, int,
                                                                std::string_view>&... fields)
      : value_(value) {
    size_t text_bytes = 0;
    ((text_bytes += TextSize(fields)), ...);
    if (text_bytes > 0) buffer_ = std::make_unique<char[]>(text_bytes);
    char* next = buffer_.get();
    fields_ = std::make_tuple(Store<Fields>(fields, &next)...);
  }

  void Apply(int64_t default_reset_timestamp, const GenericMetric* metric,
             const CellCallback& callback) const override {
    ApplyCallbackOutput(*this, default_reset_timestamp, metric, callback);
  }
  int64_t value() const override { return value_; }
  DynamicFieldTuple FieldTuple() const override {
    DynamicFieldTuple tuple;
    std::apply([&](const auto&... f) { (tuple.push_back(ToDynamic(f)), ...); }, fields_);
    return tuple;
  }

 private:
  using Stored = std::tuple<std::conditional_t<std::is_same_v<Fields, int>, int,
                                               std::string_view>...>;

  static size_t TextSize(int) { return 0; }
  static size_t TextSize(std::string_view s) { return s.size(); }

  template <typename F>
  static auto Store(const std::conditional_t<std::is_same_v<F, int>, int, std::string_view>& v,
                    char** next) {
    if constexpr (std::is_same_v<F, int>) {
      return v;
    } else {
      const std::string_view copy = CopyAndValidateString(v, *next);
      *next += v.size();
      return copy;
    }
  }

  static DynamicFieldValue ToDynamic(int v) { return DynamicFieldValue(v); }
  static DynamicFieldValue ToDynamic(std::string_view v) {
    return DynamicFieldValue(ValidateAndCorrectUTF8String(std::string(v)));
  }

  const int64_t value_;
  std::unique_ptr<char[]> buffer_;
  Stored fields_;
};

template <typename... Fields>
class CallbackOutputStorageWithTimestamps : public CallbackOutputStorage<Fields...> {
 public:
  template <typename... Args>
  CallbackOutputStorageWithTimestamps(int64_t timestamp, int64_t reset_timestamp, int64_t value,
                                      const Args&... fields)
      : CallbackOutputStorage<Fields...>(value, fields...),
        timestamp_(timestamp),
        reset_timestamp_(reset_timestamp) {}
  int64_t timestamp() const override { return timestamp_; }
  int64_t reset_timestamp(int64_t /*default_reset_timestamp*/) const override {
    return reset_timestamp_;
  }

 private:
  const int64_t timestamp_;
  const int64_t reset_timestamp_;
};

// The field type constant of a callback metric's field type.
template <typename F>
constexpr const char* CallbackFieldType() {
  static_assert(std::is_same_v<F, int> || std::is_same_v<F, std::string>);
  if constexpr (std::is_same_v<F, int>) {
    return FieldType::kIntType;
  } else {
    return FieldType::kStringType;
  }
}

}  // namespace internal

class CallbackTrigger {
 public:
  struct Options {
    double min_interval_secs = 0;  // 0 or less: no cap
    int64_t reset_timestamp = -1;  // -1: the time of construction
    util::Clock* clock = nullptr;
  };

  // The outputs a collection published for one trigger run.
  struct TriggerSnapshot {
    std::map<uint64_t, internal::CallbackOutputList> outputs;
    int64_t reset_timestamp = 0;
  };

  CallbackTrigger(std::function<void()> callback, const Options& options,
                  const std::vector<const GenericMetric*>& metrics);
  CallbackTrigger(const CallbackTrigger&) = delete;
  CallbackTrigger& operator=(const CallbackTrigger&) = delete;
  ~CallbackTrigger();

  // 0, 1, 2, ... in call order across all threads.
  static uint64_t GenerateSerial();
  // The current thread's output list for `serial`; fatal outside a callback run.
  static internal::CallbackOutputList* GetOutputBuffer(uint64_t serial, std::string_view name);
  // Shows each output published for `serial` on this thread to `callback`.
  static void ApplyToEachCellForMetric(uint64_t serial, const GenericMetric* metric,
                                       const CellCallback& callback);

  // The collector's side, run on the collecting thread: runs the callback with this thread's
  // output buffer and returns the outputs it produced, by serial.
  TriggerSnapshot RunCallback();
  // Makes `snapshot` visible to ApplyToEachCellForMetric on this thread until the returned
  // object ends.
  class ScopedPublication {
   public:
    explicit ScopedPublication(const TriggerSnapshot* snapshot);
    ~ScopedPublication();

   private:
    const TriggerSnapshot* const snapshot_;
  };

  internal::Trigger* trigger() const { return trigger_.get(); }
  int64_t reset_timestamp() const { return reset_timestamp_; }

 private:
  bool NoActiveCalls() const { return active_calls_ == 0; }

  core::InlinedVector<MetricSet*, 1> metric_sets_;
  int64_t reset_timestamp_ = 0;
  std::unique_ptr<internal::Trigger> trigger_;
  std::function<void()> callback_;
  int32_t active_calls_ = 0;  // guarded by mu_
  core::Mutex mu_;
};

// A metric of 64-bit values produced by a CallbackTrigger's callback. Fields are std::string or
// int.
template <typename Value, typename... Fields>
class CallbackMetric : public GenericMetric {
  static_assert(std::is_same_v<Value, long>);

 public:
  template <typename F>
  using FieldArg = std::conditional_t<std::is_same_v<F, int>, int, std::string_view>;

  // Owned by the caller; registered at once.
  static CallbackMetric* New(const MetricName& name,
                             std::conditional_t<true, std::string_view, Fields>... field_names,
                             const Metadata& metadata) {
    return new CallbackMetric(name, {field_names...}, metadata);
  }
  ~CallbackMetric() override { UnregisterMetric(); }

  void Set(long value, const FieldArg<Fields>&... fields) {
    CallbackTrigger::GetOutputBuffer(serial_, name())
        ->push_back(std::make_unique<internal::CallbackOutputStorage<Fields...>>(value, fields...));
  }
  // False (nothing recorded) when `timestamp` is neither 0 nor at least `reset_timestamp`.
  bool SetWithTimestamps(int64_t timestamp, int64_t reset_timestamp, long value,
                         const FieldArg<Fields>&... fields) {
    if (timestamp != 0 && timestamp < reset_timestamp) return false;
    CallbackTrigger::GetOutputBuffer(serial_, name())
        ->push_back(std::make_unique<internal::CallbackOutputStorageWithTimestamps<Fields...>>(
            timestamp, reset_timestamp, value, fields...));
    return true;
  }

  const ValueType* type() const override { return ValueTypeImpl<long>::Get(); }
  void ApplyToEachCell(const CellCallback& callback) const override {
    CallbackTrigger::ApplyToEachCellForMetric(serial_, this, callback);
  }
  uint64_t serial() const { return serial_; }

 private:
  CallbackMetric(const MetricName& name, const std::vector<std::string_view>& field_names,
                 const Metadata& metadata)
      : GenericMetric(name, field_names, {internal::CallbackFieldType<Fields>()...}, metadata),
        serial_(CallbackTrigger::GenerateSerial()) {
    RegisterMetric();
  }

  const uint64_t serial_;
};

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_CALLBACK_METRIC_H_
