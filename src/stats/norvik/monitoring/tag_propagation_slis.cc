#include "stats/norvik/monitoring/tag_propagation_slis.h"

#include <string_view>

#include "base/vornel_initializer.h"
#include "monitoring/pylonex/public/root.h"

namespace stats_norvik {
namespace internal {
namespace {

constexpr char kSlisSourceFile[] = "stats/norvik/internal/tag_propagation_slis";
constexpr int kEncodedTagsetSizeLine = 19;
constexpr int kTagLossCountLine = 25;

constexpr std::string_view kTagLossReasonNames[] = {
    "empty_tag_key",
    "empty_tag_value",
    "tag_value_quota_exceeded",
    "invalid_tag_key",
    "invalid_tag_value",
    "large_tagset_size_on_serialization",
    "large_tagset_size_on_deserialization",
    "large_tag_key_size",
    "large_tag_entry_size",
    "tagging_collision",
};
constexpr int kTagLossReasonCount =
    static_cast<int>(sizeof(kTagLossReasonNames) / sizeof(kTagLossReasonNames[0]));

monitoring::pylonex::MetricName MetamonitoringName(std::string_view name) {
  return monitoring::pylonex::MetricName(
      name, monitoring::pylonex::internal::GetMetamonitoringRoot()->metric_set());
}

// Made empty, then exporting, as every static counter of the library.
TextFieldCounter* MakeTextFieldCounter(std::string_view name, std::string_view field,
                                       const monitoring::pylonex::Metadata& metadata) {
  auto* counter = new TextFieldCounter();
  counter->StartExporting(MetamonitoringName(name), field, metadata);
  return counter;
}

}  // namespace

TextFieldCounter& TagLossCounter() {
  static TextFieldCounter* const counter = MakeTextFieldCounter(
      "/stats/norvik/monitoring/tag_loss_count", "loss_reason",
      monitoring::pylonex::Metadata("Norvik tag loss count with specified reasons",
                                    core::SourceLocation(kTagLossCountLine, kSlisSourceFile)));
  return *counter;
}

TextFieldCounter& EncodedTagsetSizeCounter() {
  static TextFieldCounter* const counter = MakeTextFieldCounter(
      "/stats/norvik/monitoring/encoded_tagset_size", "operation",
      monitoring::pylonex::Metadata(
          "Encoded Norvik tagset size at serialization and deserialization",
          core::SourceLocation(kEncodedTagsetSizeLine, kSlisSourceFile))
          .SetUnits("bytes"));
  return *counter;
}

void IncrementTagLossCountBy(int count, TagLossReason reason) {
  const int index = static_cast<int>(reason);
  const std::string_view name =
      index >= 0 && index < kTagLossReasonCount ? kTagLossReasonNames[index] : "unknown";
  TagLossCounter().IncrementBy(count, name);
}

}  // namespace internal
}  // namespace stats_norvik

// Both counters exist from start-up on, whether or not anything counts.
REGISTER_MODULE_INITIALIZER(norvik_tag_propagation_slis, {
  stats_norvik::internal::TagLossCounter();
  stats_norvik::internal::EncodedTagsetSizeCounter();
});

// Referenced by the link options of this library, so that its IncrementTagLossCountBy, not the
// tag library's counting-nothing default, is in every program that links the library's metrics.
extern "C" const int VornelNorvikTagLossCountingLinked = 1;
