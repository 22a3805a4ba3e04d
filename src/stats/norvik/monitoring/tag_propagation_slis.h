// The tag library's own metrics: tags it drops or repairs, counted by reason, and the encoded
// size of tag sets. Both counters register in the metamonitoring root at start-up and count from
// any thread without a lock.
#ifndef STATS_NORVIK_MONITORING_TAG_PROPAGATION_SLIS_H_
#define STATS_NORVIK_MONITORING_TAG_PROPAGATION_SLIS_H_

#include <string>

#include "monitoring/pylonex/public/cpu_local_counter.h"

namespace stats_norvik {
namespace internal {

enum TagLossReason : int {
  empty_tag_key = 0,
  empty_tag_value = 1,
  tag_value_quota_exceeded = 2,
  invalid_tag_key = 3,
  invalid_tag_value = 4,
  large_tagset_size_on_serialization = 5,
  large_tagset_size_on_deserialization = 6,
  large_tag_key_size = 7,
  large_tag_entry_size = 8,
  tagging_collision = 9,
};

using TextFieldCounter = monitoring::pylonex::CpuLocalCounter<std::string>;

// "/stats/norvik/monitoring/tag_loss_count" by "loss_reason".
TextFieldCounter& TagLossCounter();
// "/stats/norvik/monitoring/encoded_tagset_size" by "operation", in bytes.
TextFieldCounter& EncodedTagsetSizeCounter();

// Counts `count` lost tags under the name of `reason`, or under "unknown" for a value outside the
// enumeration.
void IncrementTagLossCountBy(int count, TagLossReason reason);

}  // namespace internal
}  // namespace stats_norvik

#endif  // STATS_NORVIK_MONITORING_TAG_PROPAGATION_SLIS_H_
