// The compact encoding of a log record's streamed values: length-delimited fields whose tags and
// lengths are varints. Lengths whose value is not known yet are reserved as padded varints of a
// fixed width (every byte but the last has its high bit set) and filled in afterwards, so that the
// content never moves.
//
// Every function works on a caller-owned buffer window, allocates nothing and is thread-compatible.
#ifndef CORE_LOG_INTERNAL_PROTO_H_
#define CORE_LOG_INTERNAL_PROTO_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace proto_internal {

constexpr uint64_t MakeTagType(uint64_t tag, WireType type) {
  return (tag << 3) | static_cast<uint64_t>(type);
}

// Writes `value` as a varint of exactly `size` bytes; leading groups may be zero.
inline void EncodeRawVarint(uint64_t value, size_t size, Span<char>* buf) {
  for (size_t i = 0; i < size; ++i) {
    (*buf)[i] = static_cast<char>((value & 0x7f) | (i + 1 == size ? 0 : 0x80));
    value >>= 7;
  }
  buf->remove_prefix(size);
}

}  // namespace proto_internal

// The encoders below are small and run for every streamed value: defined here, so that they
// inline.

// Writes the tag of a length-delimited field `tag` and reserves room for a length of at most
// min(max_size, buf->size()). Returns the reserved length bytes, or an empty span (and *buf
// emptied) when tag and length do not fit.
inline Span<char> EncodeMessageStart(uint64_t tag, uint64_t max_size, Span<char>* buf) {
  const uint64_t tag_type = proto_internal::MakeTagType(tag, WireType::kLengthDelimited);
  const size_t tag_type_size = VarintSize(tag_type);
  const size_t length_size = VarintSize(std::min<uint64_t>(max_size, buf->size()));
  if (tag_type_size + length_size > buf->size()) {
    buf->remove_suffix(buf->size());
    return Span<char>();
  }
  proto_internal::EncodeRawVarint(tag_type, tag_type_size, buf);
  const Span<char> length(buf->data(), length_size);
  proto_internal::EncodeRawVarint(0, length_size, buf);
  return length;
}

// Writes a length-delimited field `tag` holding `value`, shortened to what fits behind its header.
// False (and *buf emptied) when not even the header fits.
inline bool EncodeBytesTruncate(uint64_t tag, std::string_view value, Span<char>* buf) {
  const uint64_t tag_type = proto_internal::MakeTagType(tag, WireType::kLengthDelimited);
  const size_t tag_type_size = VarintSize(tag_type);
  const size_t length_size = VarintSize(std::min<uint64_t>(value.size(), buf->size()));
  if (tag_type_size + length_size <= buf->size() &&
      tag_type_size + length_size + value.size() > buf->size()) {
    value.remove_suffix(tag_type_size + length_size + value.size() - buf->size());
  }
  if (tag_type_size + length_size + value.size() > buf->size()) {
    buf->remove_suffix(buf->size());
    return false;
  }
  proto_internal::EncodeRawVarint(tag_type, tag_type_size, buf);
  proto_internal::EncodeRawVarint(value.size(), length_size, buf);
  if (!value.empty()) memcpy(buf->data(), value.data(), value.size());
  buf->remove_prefix(value.size());
  return true;
}

// Fills `msg` (reserved by EncodeMessageStart) with the distance from its end to the start of
// *buf. Nothing when `msg` is empty or *buf starts before it.
inline void EncodeMessageLength(Span<char> msg, const Span<char>* buf) {
  if (msg.data() == nullptr || msg.empty()) return;
  if (buf->data() < msg.data()) return;
  const uint64_t length = static_cast<uint64_t>(buf->data() - (msg.data() + msg.size()));
  proto_internal::EncodeRawVarint(length, msg.size(), &msg);
}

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
