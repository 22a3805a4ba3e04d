/*
 * Keeps the shared record's count equal to its live handles, deleting the record with the last
 * one.
 */
#include "core/crc/internal/crc_cord_state.h"

namespace core {
namespace crc_internal {

CrcCordState::CrcCordState() : ref_counted_rep_(new RefcountedRep) {}

CrcCordState::CrcCordState(const CrcCordState& other) : ref_counted_rep_(other.ref_counted_rep_) {
  // Relaxed is enough: `other` holds a reference throughout, so the count cannot reach zero here.
  ref_counted_rep_->count.fetch_add(1, std::memory_order_relaxed);
}

CrcCordState& CrcCordState::operator=(const CrcCordState& other) {
  if (this != &other) {
    other.ref_counted_rep_->count.fetch_add(1, std::memory_order_relaxed);
    Unref(ref_counted_rep_);
    ref_counted_rep_ = other.ref_counted_rep_;
  }
  return *this;
}

CrcCordState::~CrcCordState() { Unref(ref_counted_rep_); }

void CrcCordState::Unref(RefcountedRep* r) {
  // fetch_sub returns the count before subtracting, so 1 means the last handle.
  if (r->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
}

}  // namespace crc_internal
}  // namespace core
