// The name a metric is declared with, the rules its name and field names obey, its field types,
// and the dynamic form of a tuple of field values.
//
// A metric name is either legacy ("/a/b_c", components of letters, digits, '_' and '-') or
// URL-like ("host.example/path"). Field types are three constant strings identified by address,
// never by text. Broken names are programming errors: the metric's constructor ends the process.
// Text field values are always valid UTF-8 once they enter a cell: invalid bytes become '?'.
#ifndef MONITORING_PYLONEX_PUBLIC_METRIC_NAME_H_
#define MONITORING_PYLONEX_PUBLIC_METRIC_NAME_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace monitoring {
namespace pylonex {

class MetricSet;

// A legacy view of a metric as an exported variable; no declaration of this system attaches one.
struct LegacyVarzData {
  std::string varz_name;
  std::map<std::string, std::string> fixed_fields;
};

class MetricName {
 public:
  // Registers in the default root's metric set.
  MetricName(const char* name);  // NOLINT: implicit by design, metrics are declared with "..."
  // Registers in `metric_set`, which must not be null.
  MetricName(std::string_view name, MetricSet* metric_set);
  MetricName(const MetricName& other);
  MetricName& operator=(const MetricName&) = delete;
  ~MetricName();

  const std::string& name() const { return name_; }
  const std::vector<MetricSet*>& metric_sets() const { return metric_sets_; }
  const LegacyVarzData* legacy_data() const { return legacy_data_.get(); }

 private:
  std::string name_;
  std::vector<MetricSet*> metric_sets_;
  std::unique_ptr<LegacyVarzData> legacy_data_;
};

// The field types, compared by address.
struct FieldType {
  static const char kStringType[];
  static const char kBoolType[];
  static const char kIntType[];
};

// The value of one field in a dynamic tuple: bool, 32-bit integer or text, in this order.
using DynamicFieldValue = std::variant<bool, int, std::string>;
using DynamicFieldTuple = std::vector<DynamicFieldValue>;

// The field-name rule: not empty, no ':', and an identifier, a URL-like name or a path that is
// URL-like below a fixed host.
bool IsValidFieldName(std::string_view fieldname);

namespace internal {

// The URL-like name rule; `unused` has no effect.
bool IsValidURLLikeName(std::string_view name, bool unused);

// Checks a metric's name and field names, ending the process on any broken rule. `file` and
// `line` are where the metric was declared.
void ValidateMetricNameAndFields(const std::string& metric_name,
                                 const std::vector<std::string>& fields, std::string_view file,
                                 int line);

// Copies `s` into `buffer` (room for s.size() bytes) and returns the copy, its invalid UTF-8
// bytes replaced by '?' after one ERROR line.
std::string_view CopyAndValidateString(std::string_view s, char* buffer);
// `s` with its invalid UTF-8 bytes replaced by '?' after one ERROR line.
std::string ValidateAndCorrectUTF8String(std::string s);

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_METRIC_NAME_H_
