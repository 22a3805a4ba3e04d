// Test support: in a test program that links this support and not the library's metrics, every
// IncrementTagLossCountBy call is recorded, so that a test can see each call with its count and
// reason. Thread-safe.
#ifndef STATS_NORVIK_COMMON_TAG_LOSS_RECORDER_H_
#define STATS_NORVIK_COMMON_TAG_LOSS_RECORDER_H_

#include <cstddef>
#include <vector>

#include "stats/norvik/common/tag_loss.h"

namespace stats_norvik {
namespace internal {

struct TagLossCall {
  int count;
  TagLossReason reason;

  bool operator==(const TagLossCall&) const = default;
};

// The calls made since the recorder was constructed, in order.
class TagLossRecorder {
 public:
  TagLossRecorder();
  TagLossRecorder(const TagLossRecorder&) = delete;
  TagLossRecorder& operator=(const TagLossRecorder&) = delete;

  std::vector<TagLossCall> calls() const;
  // The sum of the counts of the calls with `reason`.
  int Total(TagLossReason reason) const;

 private:
  size_t first_;
};

}  // namespace internal
}  // namespace stats_norvik

#endif  // STATS_NORVIK_COMMON_TAG_LOSS_RECORDER_H_
