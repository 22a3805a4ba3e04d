#include "stats/norvik/common/tag_loss.h"

namespace stats_norvik {
namespace internal {

// Without the library's metrics there is no counter to count in. The metrics library's
// definition replaces this one in every program that links it.
__attribute__((weak)) void IncrementTagLossCountBy(int, TagLossReason) {}

}  // namespace internal
}  // namespace stats_norvik
