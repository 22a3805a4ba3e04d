// Hashes of the tag keys that the request-tag library recognises by hash alone: tag keys are
// compared by util_hash::CityHash64 of their bytes, and these values are fixed for good (peers
// and stored data rely on them).
#ifndef STATS_NORVIK_UTIL_FIXED_KEY_HASHES_H_
#define STATS_NORVIK_UTIL_FIXED_KEY_HASHES_H_

#include <cstdint>

namespace stats_norvik {
namespace util {

inline constexpr uint64_t kOriginatorKeyHash = 0x7a300dc8ed3ca73e;  // "originator"
inline constexpr uint64_t kCallerKeyHash = 0x96deda508f72bd58;      // "caller"
inline constexpr uint64_t kMethodKeyHash = 0xa9b55e19f5d7255d;      // "method"
inline constexpr uint64_t kCidKeyHash = 0x054d1a6dce3532bb;         // "cid"
inline constexpr uint64_t kSchedcKeyHash = 0x134b27d08c4da0da;      // "schedc"
inline constexpr uint64_t kEmptyKeyHash = 0xc47b6e9e3a970ed3;       // ""

}  // namespace util
}  // namespace stats_norvik

#endif  // STATS_NORVIK_UTIL_FIXED_KEY_HASHES_H_
