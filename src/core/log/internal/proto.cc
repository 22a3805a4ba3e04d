/*
 * Decodes one field at a time from a byte window, moving the window past what it used. The tag
 * varint selects how the payload is read, and input that ends early yields the bits present
 * instead of an error.
 */
#include "core/log/internal/proto.h"

#include <algorithm>
#include <cstring>

namespace core {
namespace log_internal {
namespace {

uint64_t DecodeVarint(Span<const char>* buf) {
  uint64_t value = 0;
  size_t i = 0;
  while (i < buf->size()) {
    const uint64_t byte = static_cast<unsigned char>((*buf)[i]);
    // Shifting by 64 or more would be undefined, so the shift wraps: an eleventh byte lands at bit
    // 6.
    value |= (byte & 0x7f) << ((7 * i) % 64);
    ++i;
    if ((byte & 0x80) == 0) break;
  }
  buf->remove_prefix(i);
  return value;
}

uint64_t DecodeLittleEndian(size_t width, Span<const char>* buf) {
  const size_t n = std::min(width, buf->size());
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>((*buf)[i])) << (8 * i);
  }
  buf->remove_prefix(n);
  return value;
}

}  // namespace

bool ProtoField::DecodeFrom(Span<const char>* data) {
  if (data->empty()) return false;
  const uint64_t tag_type = DecodeVarint(data);
  tag_ = tag_type >> 3;
  type_ = static_cast<WireType>(tag_type & 0x07);
  data_ = std::string_view();
  value_ = 0;
  // Other wire types have no case: only their tag is consumed and the value stays 0.
  switch (type_) {
    case WireType::kVarint:
      value_ = DecodeVarint(data);
      break;
    case WireType::kSixtyFourBit:
      value_ = DecodeLittleEndian(8, data);
      break;
    case WireType::kLengthDelimited: {
      value_ = DecodeVarint(data);
      // value_ keeps the declared length even when fewer bytes remain, while data_ views just
      // those bytes in the caller's buffer.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(value_, data->size()));
      data_ = std::string_view(data->data(), n);
      data->remove_prefix(n);
      break;
    }
    case WireType::kThirtyTwoBit:
      value_ = DecodeLittleEndian(4, data);
      break;
  }
  return true;
}

}  // namespace log_internal
}  // namespace core
