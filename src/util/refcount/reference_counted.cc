#include "util/refcount/reference_counted.h"

namespace util {

bool ReferenceCounted::Unref() const {
  // The caller holds the only reference: nobody else can be looking at the count.
  if (ref_count_.load(std::memory_order_acquire) == 1) {
    delete this;
    return true;
  }
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return true;
  }
  return false;
}

}  // namespace util
