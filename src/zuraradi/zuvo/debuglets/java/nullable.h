// Nullable: a value that may be absent; `value` means something only while `has_value` is true.
// The value is always constructed (a default one while absent).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_NULLABLE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_NULLABLE_H_

#include <utility>

namespace zuraradi::zuvo {

template <typename T>
struct Nullable {
  Nullable() = default;
  explicit Nullable(T v) : has_value(true), value(std::move(v)) {}

  bool has_value = false;
  T value{};
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_NULLABLE_H_
