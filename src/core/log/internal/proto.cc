#include "core/log/internal/proto.h"

#include <algorithm>
#include <cstring>

namespace core {
namespace log_internal {
namespace {

uint64_t MakeTagType(uint64_t tag, WireType type) {
  return (tag << 3) | static_cast<uint64_t>(type);
}

// Writes `value` as a varint of exactly `size` bytes; leading groups may be zero.
void EncodeRawVarint(uint64_t value, size_t size, Span<char>* buf) {
  for (size_t i = 0; i < size; ++i) {
    (*buf)[i] = static_cast<char>((value & 0x7f) | (i + 1 == size ? 0 : 0x80));
    value >>= 7;
  }
  buf->remove_prefix(size);
}

uint64_t DecodeVarint(Span<const char>* buf) {
  uint64_t value = 0;
  size_t i = 0;
  while (i < buf->size()) {
    const uint64_t byte = static_cast<unsigned char>((*buf)[i]);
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

Span<char> EncodeMessageStart(uint64_t tag, uint64_t max_size, Span<char>* buf) {
  const uint64_t tag_type = MakeTagType(tag, WireType::kLengthDelimited);
  const size_t tag_type_size = VarintSize(tag_type);
  const size_t length_size = VarintSize(std::min<uint64_t>(max_size, buf->size()));
  if (tag_type_size + length_size > buf->size()) {
    buf->remove_suffix(buf->size());
    return Span<char>();
  }
  EncodeRawVarint(tag_type, tag_type_size, buf);
  const Span<char> length(buf->data(), length_size);
  EncodeRawVarint(0, length_size, buf);
  return length;
}

bool EncodeBytesTruncate(uint64_t tag, std::string_view value, Span<char>* buf) {
  const uint64_t tag_type = MakeTagType(tag, WireType::kLengthDelimited);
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
  EncodeRawVarint(tag_type, tag_type_size, buf);
  EncodeRawVarint(value.size(), length_size, buf);
  if (!value.empty()) memcpy(buf->data(), value.data(), value.size());
  buf->remove_prefix(value.size());
  return true;
}

void EncodeMessageLength(Span<char> msg, const Span<char>* buf) {
  if (msg.data() == nullptr || msg.empty()) return;
  if (buf->data() < msg.data()) return;
  const uint64_t length = static_cast<uint64_t>(buf->data() - (msg.data() + msg.size()));
  EncodeRawVarint(length, msg.size(), &msg);
}

bool ProtoField::DecodeFrom(Span<const char>* data) {
  if (data->empty()) return false;
  const uint64_t tag_type = DecodeVarint(data);
  tag_ = tag_type >> 3;
  type_ = static_cast<WireType>(tag_type & 0x07);
  data_ = std::string_view();
  value_ = 0;
  switch (type_) {
    case WireType::kVarint:
      value_ = DecodeVarint(data);
      break;
    case WireType::kSixtyFourBit:
      value_ = DecodeLittleEndian(8, data);
      break;
    case WireType::kLengthDelimited: {
      value_ = DecodeVarint(data);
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
