// The error-space payload of a status: its type URL, its hand-written wire form and the printer
// that renders it, and the message-set payload, in the core library's status text.
//
// Wire form (always written this way): 0x08, the code as an unsigned 32-bit varint (a negative
// code takes 5 bytes), 0x12, the name's length as a varint, the name's bytes. The parser also
// accepts the fields in any order or repeated (the last one counts) and rejects varints longer
// than 5 bytes or whose fifth byte exceeds 15, unknown tags, truncation and a missing field.
// Everything here is thread-safe.
#ifndef UTIL_TASK_INTERNAL_STATUS_INTERNAL_H_
#define UTIL_TASK_INTERNAL_STATUS_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/status/status.h"
#include "core/strings/cord.h"
#include "util/task/error_space.h"

namespace util {
namespace status_internal {

inline constexpr char kErrorSpaceUrl[] = "type.vornel.dev/util.ErrorSpacePayload";
inline constexpr char kMessageSetUrl[] = "type.vornel.dev/util.MessageSetPayload";

// The space of a status, by name (from a payload) or by address, and its code in that space.
struct ErrorSpaceAndCode {
  std::variant<std::string, const ErrorSpace*> space;
  int code = 0;

  // The held space, or the registered space of the held name (null when not registered).
  const ErrorSpace* GetErrorSpace() const;
  // The held name, or the held space's name.
  std::string_view SpaceName() const;
};

struct ErrorSpacePayload {
  // Stores the payload of (space, code) on *status, replacing an earlier one; nothing for the
  // generic space.
  static void Set(const ErrorSpace* space, int code, core::Status* status);
  // The payload's name and code when the status carries one that parses; else the generic space
  // and the status's raw code.
  static ErrorSpaceAndCode Retrieve(const core::Status& status);
};

// The payload bytes for (name, code).
std::string SerializeErrorSpacePayload(std::string_view space_name, int code);
std::optional<ErrorSpaceAndCode> ParseErrorSpacePayload(const core::Cord& payload);

// The one-line text form of the message set held by a message-set payload, whatever part of it
// parses. Supplied by the message runtime (msg/bridge/message_set_status.cc); without it, no value.
std::optional<std::string> MessageSetPayloadText(const core::Cord& payload);

// The core library's printer for the payloads of this library (no value for other URLs).
std::optional<std::string> PrintStatusPayload(std::string_view type_url, const core::Cord& payload);

}  // namespace status_internal
}  // namespace util

#endif  // UTIL_TASK_INTERNAL_STATUS_INTERNAL_H_
