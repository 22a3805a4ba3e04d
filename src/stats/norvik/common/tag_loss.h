// Tag losses: every tag that the request-tag library drops or repairs is counted by reason.
//
// The counting itself is the library's metrics (stats_norvik_monitoring, which sits above the
// metrics registry): a program that links them counts every loss in
// "/stats/norvik/monitoring/tag_loss_count"; in a program without them IncrementTagLossCountBy
// counts nothing. Either way it is thread-safe, lock-free and never fails its caller.
#ifndef STATS_NORVIK_COMMON_TAG_LOSS_H_
#define STATS_NORVIK_COMMON_TAG_LOSS_H_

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

// Counts `count` lost tags under the name of `reason`, or under "unknown" for a value outside the
// enumeration.
void IncrementTagLossCountBy(int count, TagLossReason reason);

}  // namespace internal
}  // namespace stats_norvik

#endif  // STATS_NORVIK_COMMON_TAG_LOSS_H_
