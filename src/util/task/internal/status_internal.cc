/*
 * Converts a space name and code to and from payload bytes, attaches and reads that payload on a
 * status, and renders it as text. Set writes through SerializeErrorSpacePayload; Retrieve and
 * PrintStatusPayload read through ParseErrorSpacePayload. A parsed payload holds only the space's
 * name, which is looked up in the registry when GetErrorSpace is called.
 */
#include "util/task/internal/status_internal.h"

#include <cstdint>
#include <memory>

#include "util/coding/varint.h"

namespace util {
namespace status_internal {
namespace {

constexpr uint8_t kCodeTag = 0x08;   // field 1, varint
constexpr uint8_t kSpaceTag = 0x12;  // field 2, length-delimited
constexpr int kMaxVarint32Bytes = Varint::kMax32;
constexpr uint8_t kMaxFifthVarintByte = 15;  // the fifth byte carries the top 4 bits only
constexpr size_t kStackBufferBytes = 128;

// Consumes bytes from the front of `in` even when it fails, and sets *value only on success. Each
// byte adds 7 bits, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
bool ReadVarint32(std::string_view& in, uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < kMaxVarint32Bytes; ++i) {
    if (in.empty()) return false;
    const uint8_t byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    // A larger fifth byte would either overflow 32 bits or announce a sixth byte. Code -1 is the
    // extreme case: four bytes 0xFF, then 0x0F.
    if (i == kMaxVarint32Bytes - 1 && byte > kMaxFifthVarintByte) return false;
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

}  // namespace

const ErrorSpace* ErrorSpaceAndCode::GetErrorSpace() const {
  if (const auto* space = std::get_if<const ErrorSpace*>(&this->space)) return *space;
  return ErrorSpace::Find(std::get<std::string>(this->space));
}

// For a held name the view points into this object and must not outlive it.
std::string_view ErrorSpaceAndCode::SpaceName() const {
  if (const auto* space = std::get_if<const ErrorSpace*>(&this->space)) {
    return (*space)->SpaceName();
  }
  return std::get<std::string>(this->space);
}

std::string SerializeErrorSpacePayload(std::string_view space_name, int code) {
  // Upper bound of two tags, two varints of at most 5 bytes and the name: 12 bytes plus the name,
  // so names of up to 116 bytes fit the stack buffer.
  const size_t needed = 1 + kMaxVarint32Bytes + 1 + kMaxVarint32Bytes + space_name.size();
  char stack_buffer[kStackBufferBytes];
  std::unique_ptr<char[]> heap_buffer;
  char* buffer = stack_buffer;
  if (needed > kStackBufferBytes) {
    heap_buffer.reset(new char[needed]);
    buffer = heap_buffer.get();
  }
  size_t n = 0;
  buffer[n++] = static_cast<char>(kCodeTag);
  n = Varint::Encode32(buffer + n, static_cast<uint32_t>(code)) - buffer;
  buffer[n++] = static_cast<char>(kSpaceTag);
  n = Varint::Encode32(buffer + n, static_cast<uint32_t>(space_name.size())) - buffer;
  space_name.copy(buffer + n, space_name.size());
  n += space_name.size();
  return std::string(buffer, n);
}

std::optional<ErrorSpaceAndCode> ParseErrorSpacePayload(const core::Cord& payload) {
  // `in` points into this flat copy, so the name is copied out before returning.
  const std::string flat(payload);
  std::string_view in = flat;
  std::optional<int> code;
  std::optional<std::string> name;
  while (!in.empty()) {
    const uint8_t tag = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    uint32_t value = 0;
    if (tag == kCodeTag) {
      if (!ReadVarint32(in, &value)) return std::nullopt;
      code = static_cast<int>(value);
    } else if (tag == kSpaceTag) {
      // The length is checked against the remaining bytes before use, because remove_prefix past
      // the end is undefined.
      if (!ReadVarint32(in, &value) || value > in.size()) return std::nullopt;
      name = std::string(in.substr(0, value));
      in.remove_prefix(value);
    } else {
      return std::nullopt;
    }
  }
  if (!code.has_value() || !name.has_value()) return std::nullopt;
  return ErrorSpaceAndCode{std::move(*name), *code};
}

void ErrorSpacePayload::Set(const ErrorSpace* space, int code, core::Status* status) {
  // Retrieve falls back to the generic space and the raw code, so nothing needs storing. A payload
  // already on the status is left in place.
  if (space == CanonicalErrorSpace()) return;
  status->SetPayload(kErrorSpaceUrl,
                     core::Cord(SerializeErrorSpacePayload(space->SpaceName(), code)));
}

ErrorSpaceAndCode ErrorSpacePayload::Retrieve(const core::Status& status) {
  if (std::optional<core::Cord> payload = status.GetPayload(kErrorSpaceUrl)) {
    // A payload that does not parse is treated like an absent one.
    if (std::optional<ErrorSpaceAndCode> parsed = ParseErrorSpacePayload(*payload)) {
      return std::move(*parsed);
    }
  }
  return ErrorSpaceAndCode{CanonicalErrorSpace(), status.raw_code()};
}

// Without the message runtime in the program nothing can read a message set.
__attribute__((weak)) std::optional<std::string> MessageSetPayloadText(const core::Cord&) {
  // A strong definition linked into the program takes the place of this weak one.
  return std::nullopt;
}

std::optional<std::string> PrintStatusPayload(std::string_view type_url,
                                              const core::Cord& payload) {
  if (type_url == kMessageSetUrl) return MessageSetPayloadText(payload);
  if (type_url != kErrorSpaceUrl) return std::nullopt;
  std::optional<ErrorSpaceAndCode> parsed = ParseErrorSpacePayload(payload);
  if (!parsed.has_value()) return std::nullopt;
  const ErrorSpace* space = parsed->GetErrorSpace();
  // Without the registered space the code has no text, so the caller gets no value.
  if (space == nullptr) return std::nullopt;
  return std::string(space->SpaceName()) + "::" + space->String(parsed->code);
}

}  // namespace status_internal
}  // namespace util
