// Flat cord nodes: the data bytes directly behind the 13-byte node header, in an allocation whose
// size the tag encodes, so that sized delete needs no lookup.
//
// Size classes: a flat for n bytes asks for n + 13 bytes (at least 32), capped at 4096 bytes for
// ordinary flats and 262144 for the large flats of append buffers, rounded up to a multiple of 8
// up to 512, of 64 up to 8192, else of 4096. The allocator's real size (within the cap) becomes
// the capacity.
#ifndef CORE_STRINGS_INTERNAL_CORD_REP_FLAT_H_
#define CORE_STRINGS_INTERNAL_CORD_REP_FLAT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/base/internal/size_returning_new.h"
#include "core/strings/internal/cord_internal.h"

namespace core {
namespace cord_internal {

inline constexpr size_t kFlatOverhead = 13;
inline constexpr size_t kMinFlatSize = 32;
inline constexpr size_t kMaxFlatSize = 4096;
inline constexpr size_t kMaxLargeFlatSize = 256 * 1024;
inline constexpr size_t kMaxFlatLength = kMaxFlatSize - kFlatOverhead;            // 4083
inline constexpr size_t kMaxLargeFlatLength = kMaxLargeFlatSize - kFlatOverhead;  // 262131
inline constexpr size_t kMinFlatLength = kMinFlatSize - kFlatOverhead;            // 19

constexpr size_t RoundUpForTag(size_t size) {
  if (size <= 512) return (size + 7) & ~size_t{7};
  if (size <= 8192) return (size + 63) & ~size_t{63};
  return (size + 4095) & ~size_t{4095};
}

constexpr uint8_t AllocatedSizeToTag(size_t size) {
  if (size <= 512) return static_cast<uint8_t>(size / 8 + 2);
  if (size <= 8192) return static_cast<uint8_t>(size / 64 + 58);
  return static_cast<uint8_t>(size / 4096 + 184);
}

constexpr size_t TagToAllocatedSize(uint8_t tag) {
  if (tag <= 66) return size_t{tag} * 8 - 16;
  if (tag <= 186) return size_t{tag} * 64 - 3712;
  return size_t{tag} * 4096 - 753664;
}

constexpr size_t TagToLength(uint8_t tag) { return TagToAllocatedSize(tag) - kFlatOverhead; }

static_assert(AllocatedSizeToTag(kMinFlatSize) == FLAT);
static_assert(AllocatedSizeToTag(kMaxLargeFlatSize) == MAX_FLAT_TAG);

struct CordRepFlat : public CordRep {
  char* Data() { return reinterpret_cast<char*>(this) + kFlatOverhead; }
  const char* Data() const { return reinterpret_cast<const char*>(this) + kFlatOverhead; }
  size_t AllocatedSize() const { return TagToAllocatedSize(tag); }
  size_t Capacity() const { return TagToLength(tag); }

  // A flat with room for at least `len` bytes (up to the ordinary cap), count one, length 0.
  static CordRepFlat* New(size_t len) { return NewImpl(len, kMaxFlatSize); }
  // The same with the large cap, for append buffers.
  static CordRepFlat* NewLarge(size_t len) { return NewImpl(len, kMaxLargeFlatSize); }

  static void Delete(CordRep* rep) {
    ::operator delete(rep, rep->flat()->AllocatedSize());
  }

 private:
  static CordRepFlat* NewImpl(size_t len, size_t max_size) {
    const size_t request =
        RoundUpForTag(std::min(std::max(len + kFlatOverhead, kMinFlatSize), max_size));
    pcmalloc_sized_ptr_t block = pcmalloc_size_returning_operator_new(request);
    auto* rep = static_cast<CordRepFlat*>(static_cast<CordRep*>(new (block.p) CordRep()));
    rep->length = 0;
    rep->tag = AllocatedSizeToTag(std::min(block.n, max_size));
    return rep;
  }
};

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORD_REP_FLAT_H_
