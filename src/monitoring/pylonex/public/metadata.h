// Metadata: the descriptive half of a metric declaration. Named annotations (kept sorted by name,
// one value per name), the declaring file and line, and extended annotations. The one rule
// enforced is that a metric is not both CUMULATIVE and GAUGE. Not thread-safe; metrics copy it.
#ifndef MONITORING_PYLONEX_PUBLIC_METADATA_H_
#define MONITORING_PYLONEX_PUBLIC_METADATA_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/source_location.h"
#include "monitoring/pylonex/public/metric_values.msg.h"

namespace monitoring {
namespace pylonex {

inline constexpr char kDescriptionAnnotation[] = "DESCRIPTION";
inline constexpr char kUnitAnnotation[] = "UNIT";
inline constexpr char kVarzNameAnnotation[] = "VARZ_NAME";
inline constexpr char kCumulativeAnnotation[] = "CUMULATIVE";
inline constexpr char kGaugeAnnotation[] = "GAUGE";
inline constexpr char kConstantAnnotation[] = "CONSTANT";
inline constexpr char kForEyesOnlyAnnotation[] = "FOR_EYES_ONLY";
inline constexpr char kHugeAnnotation[] = "HUGE";

namespace units {
inline constexpr char kMicroseconds[] = "microseconds";
}  // namespace units

class Metadata {
 public:
  using Annotation = std::pair<std::string, std::string>;

  explicit Metadata(std::string_view description,
                    core::SourceLocation location = core::SourceLocation::current());
  Metadata(const Metadata&) = default;
  Metadata(Metadata&&) = default;
  Metadata& operator=(const Metadata&) = default;
  ~Metadata() = default;

  // Stores `value` under `name` (replacing an earlier value). Warns when the metric becomes both
  // CUMULATIVE and GAUGE, and then ends the process under --pylonex_strict_sanity_checks.
  Metadata& SetAnnotation(std::string_view name, std::string_view value);
  Metadata& SetConstant() { return SetAnnotation(kConstantAnnotation, kTrue); }
  Metadata& SetCumulative() { return SetAnnotation(kCumulativeAnnotation, kTrue); }
  Metadata& SetForEyesOnly() { return SetAnnotation(kForEyesOnlyAnnotation, kTrue); }
  Metadata& SetUnits(std::string_view unit) { return SetAnnotation(kUnitAnnotation, unit); }
  Metadata& SetVarzName(std::string_view name) { return SetAnnotation(kVarzNameAnnotation, name); }

  bool IsCumulative() const { return HasTrue(kCumulativeAnnotation); }
  bool IsGauge() const { return HasTrue(kGaugeAnnotation); }
  bool for_eyes_only() const { return for_eyes_only_; }
  bool huge() const { return huge_; }
  int line() const { return line_; }
  std::string_view GetFilename() const { return file_; }
  // Sorted by name.
  const std::vector<Annotation>& annotations() const { return annotations_; }
  // The value stored under `name`, or null.
  const std::string* FindAnnotation(std::string_view name) const;
  const ExtendedAnnotations& extended_annotations() const { return extended_annotations_; }

  // Equal for equal flags, line, file, annotations and extended annotations.
  uint64_t Fingerprint() const;

 private:
  static constexpr char kTrue[] = "true";

  bool HasTrue(std::string_view name) const;

  std::vector<Annotation> annotations_;
  bool for_eyes_only_ = false;
  bool huge_ = false;
  int32_t line_ = 0;
  std::string file_;
  ExtendedAnnotations extended_annotations_;
};

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_METADATA_H_
