/*
 * Gives a counter's cell its reset timestamp and its text and stream forms, and corrects field
 * values that are not valid UTF-8.
 */
#include "monitoring/pylonex/public/counter.h"

#include "monitoring/pylonex/internal/timestamp.h"
#include "util/strings/numbers.h"
#include "util/utf8/internal/unilib.h"

namespace monitoring {
namespace pylonex {

// A cumulative cell counts from its own creation, so it takes the current time; otherwise the
// metric's reset timestamp applies.
Cell<base::StatsCounter>::Cell(const GenericMetric* metric)
    : GenericCell(metric),
      reset_timestamp_(metric->metadata().IsCumulative() ? internal::GetCurrentTimestamp()
                                                         : metric->reset_timestamp()) {}

std::string Cell<base::StatsCounter>::DebugString() const { return std::to_string(value()); }

std::string Cell<base::StatsCounter>::PrintHTML(int64_t* timestamp) const {
  if (timestamp != nullptr) *timestamp = 0;
  return strings::SimpleItoaWithCommas(value());
}

void Cell<base::StatsCounter>::ToStreamValue(StreamValue* value) const {
  value->set_int64_value(this->value());
}

namespace internal {

bool CorrectedFieldValue(std::string_view raw, std::string* corrected) {
  const int size = static_cast<int>(raw.size());
  // Valid input returns before *corrected is touched, so callers must use raw when the result is
  // false.
  if (UniLib::IsStructurallyValid(raw.data(), size)) return false;
  corrected->assign(raw);
  // Coerces the copy in place. Each bad byte becomes a single '?', so the result fits the buffer.
  corrected->resize(static_cast<size_t>(
      UniLib::CoerceToStructurallyValid(corrected->data(), size, '?', corrected->data(), size)));
  return true;
}

void AppendCounterField(std::string_view value, DynamicFieldTuple* tuple) {
  tuple->emplace_back(std::in_place_type<std::string>,
                      ValidateAndCorrectUTF8String(std::string(value)));
}

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
