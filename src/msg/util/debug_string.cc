#include "msg/util/debug_string.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/io/coded_input_stream.h"
#include "msg/message.h"
#include "msg/text_format.h"

namespace msg {
namespace util {
namespace {

using internal::WireFormatLite;

// Nested field sets deeper than this print as strings.
constexpr int kMaxNestingDepth = 100;
// A tag is the field number above three bits of wire type.
constexpr int kTagTypeBits = 3;
constexpr uint32_t kTagTypeMask = (uint32_t{1} << kTagTypeBits) - 1;

bool AppendFields(io::CodedInputStream* in, int group_number, int depth, std::string* out);

// Appends `bytes` as " { fields } " when they are a non-empty, well-formed field set.
bool AppendNested(const std::string& bytes, int depth, std::string* out) {
  if (bytes.empty() || depth >= kMaxNestingDepth) return false;
  io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  const size_t mark = out->size();
  out->append(" { ");
  if (AppendFields(&in, 0, depth + 1, out)) {
    out->append("} ");
    return true;
  }
  out->resize(mark);
  return false;
}

// Appends the fields up to the end of the input (`group_number` 0) or up to the end tag of the
// group `group_number`; false when the bytes are no well-formed field set.
bool AppendFields(io::CodedInputStream* in, int group_number, int depth, std::string* out) {
  for (;;) {
    const uint32_t tag = in->ReadTag();
    if (tag == 0) return group_number == 0 && in->ConsumedEntireMessage();
    const int number = static_cast<int>(tag >> kTagTypeBits);
    if (number == 0) return false;
    char hex[24];
    switch (tag & kTagTypeMask) {
      case WireFormatLite::WIRETYPE_VARINT: {
        uint64_t value;
        if (!in->ReadVarint64(&value)) return false;
        core::StrAppend(out, number, ": ", value, " ");
        break;
      }
      case WireFormatLite::WIRETYPE_FIXED32: {
        uint32_t value;
        if (!in->ReadLittleEndian32(&value)) return false;
        snprintf(hex, sizeof(hex), "0x%08" PRIx32, value);
        core::StrAppend(out, number, ": ", hex, " ");
        break;
      }
      case WireFormatLite::WIRETYPE_FIXED64: {
        uint64_t value;
        if (!in->ReadLittleEndian64(&value)) return false;
        snprintf(hex, sizeof(hex), "0x%016" PRIx64, value);
        core::StrAppend(out, number, ": ", hex, " ");
        break;
      }
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        uint32_t length;
        std::string bytes;
        if (!in->ReadVarint32(&length) || !in->ReadString(&bytes, static_cast<int>(length))) {
          return false;
        }
        core::StrAppend(out, number);
        if (!AppendNested(bytes, depth, out)) {
          core::StrAppend(out, ": \"", core::CEscape(bytes), "\" ");
        }
        break;
      }
      case WireFormatLite::WIRETYPE_START_GROUP:
        if (depth >= kMaxNestingDepth) return false;
        core::StrAppend(out, number, " { ");
        if (!AppendFields(in, number, depth + 1, out)) return false;
        out->append("} ");
        break;
      case WireFormatLite::WIRETYPE_END_GROUP:
        return number == group_number;
      default:
        return false;
    }
  }
}

}  // namespace

std::string LegacyUnredactedShortDebugString(const MessageLite& message) {
  const auto* full = dynamic_cast<const Message*>(&message);
  if (full != nullptr && full->GetReflection() != nullptr) {
    TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetExpandAny(true);
    std::string text;
    printer.PrintToString(*full, &text);
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  std::string bytes;
  message.AppendPartialToString(&bytes);
  std::string text;
  io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  if (!AppendFields(&in, 0, 0, &text)) {
    // A message that serializes malformed bytes: what they are is the most that can be said.
    text = core::StrCat("\"", core::CEscape(bytes), "\"");
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace util
}  // namespace msg
