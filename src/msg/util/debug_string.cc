#include "msg/util/debug_string.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"

namespace msg {
namespace util {
namespace {

// How deep length-delimited values are still tried as nested field sets.
constexpr int kUnknownFieldDepth = 10;
// How deep groups may nest while a field set is read, as for any coded input.
constexpr int kDefaultRecursionLimit = 100;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

struct UnknownField {
  uint32_t number = 0;
  WireType type = kVarint;
  uint64_t value = 0;              // varint, fixed32, fixed64
  std::string_view bytes;          // length-delimited
  std::vector<UnknownField> group;  // start group
};

bool ReadVarint(std::string_view* in, uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in->empty()) return false;
    const uint8_t byte = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;  // more than ten bytes
}

bool ReadFixed(std::string_view* in, int size, uint64_t* value) {
  if (in->size() < static_cast<size_t>(size)) return false;
  uint64_t result = 0;
  for (int i = size - 1; i >= 0; --i) result = (result << 8) | static_cast<uint8_t>((*in)[i]);
  in->remove_prefix(static_cast<size_t>(size));
  *value = result;
  return true;
}

// Reads fields until the input ends (end_group 0) or until the end-group tag of field
// `end_group`; groups nest at most `depth` deep. False when the bytes are not such a field set.
bool ParseFields(std::string_view* in, uint32_t end_group, int depth,
                 std::vector<UnknownField>* fields) {
  while (!in->empty()) {
    uint64_t tag;
    if (!ReadVarint(in, &tag) || tag > UINT32_MAX) return false;
    UnknownField field;
    field.number = static_cast<uint32_t>(tag >> 3);
    field.type = static_cast<WireType>(tag & 7);
    if (field.number == 0) return false;
    switch (field.type) {
      case kVarint:
        if (!ReadVarint(in, &field.value)) return false;
        break;
      case kFixed64:
        if (!ReadFixed(in, 8, &field.value)) return false;
        break;
      case kFixed32:
        if (!ReadFixed(in, 4, &field.value)) return false;
        break;
      case kLengthDelimited: {
        uint64_t length;
        if (!ReadVarint(in, &length) || length > INT32_MAX || length > in->size()) return false;
        field.bytes = in->substr(0, length);
        in->remove_prefix(length);
        break;
      }
      case kStartGroup:
        if (depth <= 0 || !ParseFields(in, field.number, depth - 1, &field.group)) return false;
        break;
      case kEndGroup:
        return field.number == end_group;
      default:
        return false;
    }
    fields->push_back(std::move(field));
  }
  return end_group == 0;
}

bool ParseFieldSet(std::string_view bytes, int depth, std::vector<UnknownField>* fields) {
  return ParseFields(&bytes, 0, depth, fields);
}

void PrintFields(const std::vector<UnknownField>& fields, int budget, std::string* out) {
  for (const UnknownField& field : fields) {
    core::StrAppend(out, field.number);
    switch (field.type) {
      case kVarint:
        core::StrAppend(out, ": ", field.value, " ");
        break;
      case kFixed32:
      case kFixed64: {
        const int digits = field.type == kFixed32 ? 8 : 16;
        char hex[24];
        snprintf(hex, sizeof hex, ": 0x%0*" PRIx64 " ", digits, field.value);
        out->append(hex);
        break;
      }
      case kLengthDelimited: {
        std::vector<UnknownField> nested;
        if (budget > 0 && !field.bytes.empty() && ParseFieldSet(field.bytes, budget, &nested)) {
          out->append(" { ");
          PrintFields(nested, budget - 1, out);
          out->append("} ");
        } else {
          core::StrAppend(out, ": \"", core::CEscape(field.bytes), "\" ");
        }
        break;
      }
      case kStartGroup:
        out->append(" { ");
        PrintFields(field.group, budget - 1, out);
        out->append("} ");
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::string LegacyUnredactedShortDebugString(const MessageLite& message) {
  std::string serialized;
  message.AppendPartialToString(&serialized);
  std::vector<UnknownField> fields;
  std::string text;
  if (ParseFieldSet(serialized, kDefaultRecursionLimit, &fields)) {
    PrintFields(fields, kUnknownFieldDepth, &text);
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace util
}  // namespace msg
