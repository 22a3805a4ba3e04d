// Metric<long> and Metric<std::string>: metrics without fields holding one value, with their
// cells.
//
// A cell's state word keeps, in bit 0, a null value; in bit 1, provider mode (unused here); in
// bits 2 to 63, the signed timestamp of the last update. It starts at -4: update timestamp -1,
// which reads as never set. A cell's value is guarded by the owning metric's mutex (readers take
// it shared); the metric's representation mutex is held shared while ApplyToEachCell runs.
#ifndef MONITORING_PYLONEX_PUBLIC_METRIC_H_
#define MONITORING_PYLONEX_PUBLIC_METRIC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/synchronization/mutex.h"
#include "monitoring/pylonex/public/generic_metric.h"

namespace monitoring {
namespace pylonex {

template <typename T>
class Cell : public GenericCell {
 public:
  // Stores `value`, updated at `timestamp` (microseconds since the Unix epoch).
  void UpdateValueWithTimestamp(T value, int64_t timestamp);
  // The value and its update timestamp; false (outputs untouched) when never set.
  bool GetValueWithTimestamp(T* value, int64_t* timestamp) const;

  DynamicFieldTuple GetDynamicFieldTuple() const override { return {}; }
  std::string DebugString() const override;
  std::string PrintHTML(int64_t* timestamp) const override;
  bool IsDefined() const override;
  int64_t reset_timestamp() const override { return reset_timestamp_; }
  void ToStreamValue(StreamValue* value) const override;

 protected:
  explicit Cell(const GenericMetric* metric);

 private:
  static constexpr int64_t kUndefinedState = -4;
  static constexpr int64_t kNullBit = 1;
  static constexpr int64_t kProviderBit = 2;

  T value_{};                         // guarded by mutex()
  int64_t state_ = kUndefinedState;   // guarded by mutex()
  const int64_t reset_timestamp_;
};

namespace internal {

// The single cell of a metric without fields; counters specialise it for cells with fields.
template <typename T, typename... Fields>
class StaticCell : public Cell<T> {
 public:
  explicit StaticCell(const GenericMetric* metric) : Cell<T>(metric) {}
};

// The text of `text` escaped and wrapped as preformatted HTML.
std::string VTT_EscapeHTML(std::string_view text);

}  // namespace internal

template <typename T>
class Metric : public GenericMetric {
 public:
  Metric(const MetricName& name, const Metadata& metadata);
  // A metric on the heap, owned by the caller.
  static Metric* New(const MetricName& name, const Metadata& metadata) {
    return new Metric(name, metadata);
  }
  ~Metric() override;

  const ValueType* type() const override { return ValueTypeImpl<T>::Get(); }
  void ApplyToEachCell(const CellCallback& callback) const override;

  Cell<T>* cell() { return &cell_; }
  const Cell<T>* cell() const { return &cell_; }

 private:
  core::Mutex second_mu_;
  mutable core::Mutex cells_mu_;  // held shared while callbacks see the cell
  internal::StaticCell<T> cell_;
};

extern template class Cell<long>;
extern template class Cell<std::string>;
extern template class Metric<long>;
extern template class Metric<std::string>;

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_METRIC_H_
