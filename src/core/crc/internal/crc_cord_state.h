// The checksum state of a cord: the CRC of every prefix the cord was built from, and the length
// and CRC of a prefix removed since. The state is a handle to a shared, reference-counted record;
// copies share it. The reference count is atomic, so handles may be destroyed on any thread;
// one record is changed only through a handle that owns it alone.
#ifndef CORE_CRC_INTERNAL_CRC_CORD_STATE_H_
#define CORE_CRC_INTERNAL_CRC_CORD_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/crc/crc32c.h"

namespace core {
namespace crc_internal {

class CrcCordState {
 public:
  struct PrefixCrc {
    size_t length = 0;
    crc32c_t crc{0};
  };
  struct Rep {
    PrefixCrc removed_prefix;
    std::deque<PrefixCrc> prefix_crc;
  };

  CrcCordState();
  CrcCordState(const CrcCordState& other);
  CrcCordState& operator=(const CrcCordState& other);
  ~CrcCordState();

  const Rep& rep() const { return ref_counted_rep_->rep; }

 private:
  struct RefcountedRep {
    std::atomic<int32_t> count{1};
    Rep rep;
  };
  static void Unref(RefcountedRep* r);

  RefcountedRep* ref_counted_rep_;
};

}  // namespace crc_internal
}  // namespace core

#endif  // CORE_CRC_INTERNAL_CRC_CORD_STATE_H_
