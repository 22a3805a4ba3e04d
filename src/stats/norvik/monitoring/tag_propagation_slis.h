// The tag library's own metrics: tags it drops or repairs, counted by reason, and the encoded
// size of tag sets. Both counters register in the metamonitoring root at start-up and count from
// any thread without a lock.
#ifndef STATS_NORVIK_MONITORING_TAG_PROPAGATION_SLIS_H_
#define STATS_NORVIK_MONITORING_TAG_PROPAGATION_SLIS_H_

#include <string>

#include "monitoring/pylonex/public/cpu_local_counter.h"
#include "stats/norvik/common/tag_loss.h"

namespace stats_norvik {
namespace internal {

using TextFieldCounter = monitoring::pylonex::CpuLocalCounter<std::string>;

// "/stats/norvik/monitoring/tag_loss_count" by "loss_reason".
TextFieldCounter& TagLossCounter();
// "/stats/norvik/monitoring/encoded_tagset_size" by "operation", in bytes.
TextFieldCounter& EncodedTagsetSizeCounter();

// IncrementTagLossCountBy (common/tag_loss.h) counts in TagLossCounter.

}  // namespace internal
}  // namespace stats_norvik

#endif  // STATS_NORVIK_MONITORING_TAG_PROPAGATION_SLIS_H_
