#include "stats/norvik/common/enable.h"

namespace stats_norvik {
namespace common {

std::atomic<uint32_t> Enable::norvik_status_{0};

}  // namespace common
}  // namespace stats_norvik
