// The compact encoding of a log record's streamed values: length-delimited fields whose tags and
// lengths are varints. Lengths whose value is not known yet are reserved as padded varints of a
// fixed width (every byte but the last has its high bit set) and filled in afterwards, so that the
// content never moves.
//
// Every function works on a caller-owned buffer window, allocates nothing and is thread-compatible.
#ifndef CORE_LOG_INTERNAL_PROTO_H_
#define CORE_LOG_INTERNAL_PROTO_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/types/span.h"

namespace core {
namespace log_internal {

enum class WireType : uint64_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kThirtyTwoBit = 5,
};

// The number of 7-bit groups of `value` (1 for values below 128).
constexpr size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 128) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Writes the tag of a length-delimited field `tag` and reserves room for a length of at most
// min(max_size, buf->size()). Returns the reserved length bytes, or an empty span (and *buf
// emptied) when tag and length do not fit.
Span<char> EncodeMessageStart(uint64_t tag, uint64_t max_size, Span<char>* buf);

// Writes a length-delimited field `tag` holding `value`, shortened to what fits behind its header.
// False (and *buf emptied) when not even the header fits.
bool EncodeBytesTruncate(uint64_t tag, std::string_view value, Span<char>* buf);

// Fills `msg` (reserved by EncodeMessageStart) with the distance from its end to the start of
// *buf. Nothing when `msg` is empty or *buf starts before it.
void EncodeMessageLength(Span<char> msg, const Span<char>* buf);

// One decoded field.
class ProtoField {
 public:
  // Decodes the next field of *data and advances past it; false when *data is empty. A field cut
  // short by the end of the data keeps what is there.
  bool DecodeFrom(Span<const char>* data);

  uint64_t tag() const { return tag_; }
  WireType type() const { return type_; }
  uint64_t value() const { return value_; }
  // The bytes of a length-delimited field.
  std::string_view bytes() const { return data_; }

 private:
  uint64_t tag_ = 0;
  WireType type_ = WireType::kVarint;
  uint64_t value_ = 0;
  std::string_view data_;
};

}  // namespace log_internal
}  // namespace core

#endif  // CORE_LOG_INTERNAL_PROTO_H_
