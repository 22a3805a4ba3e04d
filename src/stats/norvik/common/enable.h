// The process-wide enable bits of the request-tags library. Bit 0 set means enabled; nothing in
// this program sets it, so the library answers every query with its disabled defaults. Reads and
// writes are atomic.
#ifndef STATS_NORVIK_COMMON_ENABLE_H_
#define STATS_NORVIK_COMMON_ENABLE_H_

#include <atomic>
#include <cstdint>

namespace stats_norvik {
namespace common {

struct Enable {
  static constexpr uint32_t kEnabledBit = 1;

  static std::atomic<uint32_t> norvik_status_;

  static bool IsEnabled() {
    return (norvik_status_.load(std::memory_order_acquire) & kEnabledBit) != 0;
  }
};

}  // namespace common
}  // namespace stats_norvik

#endif  // STATS_NORVIK_COMMON_ENABLE_H_
