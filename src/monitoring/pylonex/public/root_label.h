// PylonexRootLabel: one typed label of a root's identity (host, user, program, cluster task and
// labels an operator adds). The value is unset (Invalid), a text, a signed 64-bit integer or a
// boolean. A root's labels form an ordered list: the order of generation, kept when a label's
// value is overridden. Plain value type; thread-compatible.
#ifndef MONITORING_PYLONEX_PUBLIC_ROOT_LABEL_H_
#define MONITORING_PYLONEX_PUBLIC_ROOT_LABEL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace monitoring {
namespace pylonex {

class PylonexRootLabel {
 public:
  // The value of a label that was never set.
  struct Invalid {
    bool operator==(const Invalid&) const { return true; }
  };
  using Value = std::variant<Invalid, std::string, int64_t, bool>;

  PylonexRootLabel() = default;
  // A boolean label.
  PylonexRootLabel(std::string_view name, bool value) : name_(name), value_(value) {}
  // Keeps a text literal from turning into a boolean label.
  PylonexRootLabel(std::string_view name, const char* value) = delete;

  static PylonexRootLabel String(std::string_view name, std::string_view value) {
    return PylonexRootLabel(name, Value(std::string(value)));
  }
  static PylonexRootLabel Int64(std::string_view name, int64_t value) {
    return PylonexRootLabel(name, Value(value));
  }

  const std::string& name() const { return name_; }
  const Value& value() const { return value_; }
  void set_value(Value value) { value_ = std::move(value); }

  bool is_invalid() const { return std::holds_alternative<Invalid>(value_); }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_int64() const { return std::holds_alternative<int64_t>(value_); }
  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  // The value of the alternative; only for a label that holds it.
  const std::string& string_value() const { return std::get<std::string>(value_); }
  int64_t int64_value() const { return std::get<int64_t>(value_); }
  bool bool_value() const { return std::get<bool>(value_); }

  bool operator==(const PylonexRootLabel& other) const = default;

 private:
  PylonexRootLabel(std::string_view name, Value value) : name_(name), value_(std::move(value)) {}

  std::string name_;
  Value value_;
};

using PylonexRootLabels = std::vector<PylonexRootLabel>;

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_ROOT_LABEL_H_
