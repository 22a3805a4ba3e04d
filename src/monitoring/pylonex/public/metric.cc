/*
 * Keeps one timestamped value per metric and renders it as plain text, HTML or a stream message.
 * An update replaces value and state word together under the exclusive lock, and readers unpack
 * them under the shared one. Printing and streaming go through GetValueWithTimestamp, then
 * overloads on the value type choose the format.
 */
#include "monitoring/pylonex/public/metric.h"

#include <sstream>

#include "core/strings/substitute.h"
#include "monitoring/pylonex/internal/timestamp.h"
#include "util/html/escape.h"
#include "util/strings/numbers.h"

namespace monitoring {
namespace pylonex {

namespace {

std::string PrintPlain(long value) { return std::to_string(value); }
std::string PrintPlain(const std::string& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string PrintForPage(long value) { return strings::SimpleItoaWithCommas(value); }
std::string PrintForPage(const std::string& value) {
  return internal::VTT_EscapeHTML(PrintPlain(value));
}

void SetStreamValue(long value, StreamValue* out) { out->set_int64_value(value); }
void SetStreamValue(const std::string& value, StreamValue* out) { out->set_string_value(value); }

}  // namespace

namespace internal {

std::string VTT_EscapeHTML(std::string_view text) {
  std::string escaped;
  // Escaping comes before wrapping; the other way round, the pre tag itself would be escaped.
  webutil::html::EscapeStringForPRE(text, &escaped);
  return core::Substitute("<pre class='inline'>$0</pre>", escaped);
}

}  // namespace internal

template <typename T>
Cell<T>::Cell(const GenericMetric* metric)
    : GenericCell(metric),
      reset_timestamp_(metric->metadata().IsCumulative() ? internal::GetCurrentTimestamp()
                                                         : metric->reset_timestamp()) {}

template <typename T>
void Cell<T>::UpdateValueWithTimestamp(T value, int64_t timestamp) {
  core::MutexLock lock(mutex());
  // Shifting clears the null and provider bits: timestamp 5 is stored as 20, and 20 >> 2 gives 5
  // back. The shift is done unsigned because the timestamp may be negative.
  state_ = static_cast<int64_t>(static_cast<uint64_t>(timestamp) << 2);
  value_ = std::move(value);
}

template <typename T>
bool Cell<T>::GetValueWithTimestamp(T* value, int64_t* timestamp) const {
  core::ReaderMutexLock lock(mutex());
  if (state_ < 0 && (state_ & kProviderBit) == 0) return false;
  // Written before the null test, so a null cell still reports when it was updated.
  if (timestamp != nullptr) *timestamp = state_ >> 2;
  if ((state_ & kNullBit) != 0) return false;
  *value = value_;
  return true;
}

template <typename T>
bool Cell<T>::IsDefined() const {
  core::ReaderMutexLock lock(mutex());
  return !(state_ < 0 && (state_ & kProviderBit) == 0);
}

template <typename T>
std::string Cell<T>::DebugString() const {
  // GetValueWithTimestamp returns false for unset and null cells alike; this test tells them
  // apart.
  if (!IsDefined()) return "(undefined)";
  T value{};
  if (!GetValueWithTimestamp(&value, nullptr)) return "(null)";
  return PrintPlain(value);
}

template <typename T>
std::string Cell<T>::PrintHTML(int64_t* timestamp) const {
  if (!IsDefined()) return "(undefined)";
  T value{};
  if (!GetValueWithTimestamp(&value, timestamp)) return "(null)";
  return PrintForPage(value);
}

template <typename T>
void Cell<T>::ToStreamValue(StreamValue* out) const {
  T value{};
  int64_t timestamp = 0;
  if (!GetValueWithTimestamp(&value, &timestamp)) return;
  SetStreamValue(value, out);
  if (timestamp != 0) out->set_timestamp(timestamp);
}

template <typename T>
Metric<T>::Metric(const MetricName& name, const Metadata& metadata)
    : GenericMetric(name, {}, {}, metadata), cell_(this) {
  // Comes last, when cell_ is already built; the destructor unregisters before cell_ is destroyed.
  RegisterMetric();
}

template <typename T>
Metric<T>::~Metric() {
  UnregisterMetric();
}

template <typename T>
void Metric<T>::ApplyToEachCell(const CellCallback& callback) const {
  core::ReaderMutexLock lock(&cells_mu_);
  callback(&cell_);
}

// The member templates are defined only in this file, so another value type needs its own
// instantiation here.
template class Cell<long>;
template class Cell<std::string>;
template class Metric<long>;
template class Metric<std::string>;

}  // namespace pylonex
}  // namespace monitoring
