// Fuzz target: the wire-format parsers against a reference decoder, with round trips.
//
// The input is parsed as an unknown-field set from one array, from the same bytes in small blocks
// and from a cord of small chunks; the three agree, and whatever they accept the plain reference
// decoder below accepts with the same fields. An accepted set serialises to bytes that decode to
// those fields again. The input is also parsed as a generated message (the descriptor file
// record), whose serialised form must parse and serialise again to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/cord.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/cord_input_stream.h"
#include "msg/unknown_field_set.h"
#include "net/msg/proto/descriptor.msg.h"

namespace {

// One decoded field; a group holds its fields in `group`.
struct WireFuzzField {
  WireFuzzField(uint32_t n, int t) : number(n), type(t) {}

  uint32_t number;
  int type;  // UnknownField::Type
  uint64_t value = 0;
  std::string bytes;
  std::vector<WireFuzzField> group;

  bool operator==(const WireFuzzField& other) const = default;
};

// The reference: a direct reading of the format, as lenient as the format allows (varints of up
// to ten bytes keep their low 64 bits).
class WireFuzzReference {
 public:
  explicit WireFuzzReference(std::string_view bytes) : rest_(bytes) {}

  // Decodes up to the end (end_group == 0) or to the end-group tag of field end_group.
  bool Decode(uint32_t end_group, int depth, std::vector<WireFuzzField>* out) {
    while (!rest_.empty()) {
      uint64_t tag;
      if (!Varint(&tag)) return false;
      // A tag is a 32-bit varint: longer encodings keep their low 32 bits.
      const auto number = static_cast<uint32_t>(tag & UINT32_MAX) >> 3;
      if (number == 0) return false;
      WireFuzzField field(number, 0);
      switch (tag & 7) {
        case 0:
          field.type = msg::UnknownField::kVarint;
          if (!Varint(&field.value)) return false;
          break;
        case 1:
          field.type = msg::UnknownField::kFixed64;
          if (!Fixed(8, &field.value)) return false;
          break;
        case 5:
          field.type = msg::UnknownField::kFixed32;
          if (!Fixed(4, &field.value)) return false;
          break;
        case 2: {
          field.type = msg::UnknownField::kLengthDelimited;
          uint64_t length;
          if (!Varint(&length) || length > rest_.size()) return false;
          field.bytes = std::string(rest_.substr(0, length));
          rest_.remove_prefix(length);
          break;
        }
        case 3:
          field.type = msg::UnknownField::kGroup;
          if (depth >= kMaxDepth || !Decode(number, depth + 1, &field.group)) return false;
          break;
        case 4:
          return number == end_group;
        default:
          return false;
      }
      out->push_back(std::move(field));
    }
    return end_group == 0;
  }

 private:
  static constexpr int kMaxDepth = 1000;

  bool Varint(uint64_t* value) {
    *value = 0;
    for (int i = 0; i < 10; ++i) {
      if (rest_.empty()) return false;
      const auto b = static_cast<uint8_t>(rest_[0]);
      rest_.remove_prefix(1);
      *value |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool Fixed(size_t n, uint64_t* value) {
    if (rest_.size() < n) return false;
    *value = 0;
    for (size_t i = 0; i < n; ++i) *value |= uint64_t{static_cast<uint8_t>(rest_[i])} << (8 * i);
    rest_.remove_prefix(n);
    return true;
  }

  std::string_view rest_;
};

std::vector<WireFuzzField> FieldsOf(const msg::UnknownFieldSet& set) {
  std::vector<WireFuzzField> out;
  for (int i = 0; i < set.field_count(); ++i) {
    const msg::UnknownField& f = set.field(i);
    WireFuzzField field(static_cast<uint32_t>(f.number()), f.type());
    switch (f.type()) {
      case msg::UnknownField::kVarint:
        field.value = f.varint();
        break;
      case msg::UnknownField::kFixed32:
        field.value = f.fixed32();
        break;
      case msg::UnknownField::kFixed64:
        field.value = f.fixed64();
        break;
      case msg::UnknownField::kLengthDelimited:
        field.bytes = f.length_delimited();
        break;
      case msg::UnknownField::kGroup:
        field.group = FieldsOf(f.group());
        break;
    }
    out.push_back(std::move(field));
  }
  return out;
}

// The fields when the reference accepts the bytes; nothing otherwise.
bool ReferenceDecode(std::string_view bytes, std::vector<WireFuzzField>* fields) {
  WireFuzzReference reference(bytes);
  return reference.Decode(0, 0, fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  msg::UnknownFieldSet flat;
  const bool accepted = flat.ParseFromArray(data, static_cast<int>(size));

  const int block_size = 1 + (size == 0 ? 0 : data[0] % 7);
  msg::io::ArrayInputStream blocks(data, static_cast<int>(size), block_size);
  msg::UnknownFieldSet from_blocks;
  CHECK(from_blocks.ParseFromZeroCopyStream(&blocks) == accepted);

  core::Cord cord;
  for (size_t i = 0; i < size; i += static_cast<size_t>(block_size) + 3) {
    cord.Append(core::Cord(bytes.substr(i, static_cast<size_t>(block_size) + 3)));
  }
  msg::io::CordInputStream cord_stream(&cord);
  msg::UnknownFieldSet from_cord;
  CHECK(from_cord.ParseFromZeroCopyStream(&cord_stream) == accepted);

  if (accepted) {
    const std::vector<WireFuzzField> fields = FieldsOf(flat);
    CHECK(FieldsOf(from_blocks) == fields);
    CHECK(FieldsOf(from_cord) == fields);
    std::vector<WireFuzzField> expected;
    CHECK(ReferenceDecode(bytes, &expected));
    CHECK(fields == expected);

    std::string serialized;
    CHECK(flat.SerializeToString(&serialized));
    std::vector<WireFuzzField> again;
    CHECK(ReferenceDecode(serialized, &again));
    CHECK(again == fields);
  }

  msg::FileDescriptorProto file;
  if (file.ParseFromString(bytes)) {
    const std::string first = file.SerializeAsString();
    msg::FileDescriptorProto reparsed;
    CHECK(reparsed.ParseFromString(first));
    CHECK(reparsed.SerializeAsString() == first);
  }
  return 0;
}
