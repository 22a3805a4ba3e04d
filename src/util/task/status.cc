/*
 * Builds and rewrites statuses that carry a code from an error space beside their canonical code.
 * The space and its code travel in a payload, except for the generic space, whose code is the
 * status's own. The functions that change a message or code build a new status and then carry over
 * payloads, stack traces and source locations from the old one. Static initialisation also
 * installs the payload printer in the core library.
 */
#include "util/task/status.h"

#include <optional>
#include <utility>

#include "core/flags/flag.h"
#include "core/status/internal/status_internal.h"
#include "core/strings/escaping.h"
#include "util/task/internal/status_internal.h"

// The update callback passes the flag's value on to the core library, which holds the setting.
CORE_FLAG(bool, util_status_save_stack_trace, false,
          "Save and display the full stack trace of the point of error")
    .OnUpdate([] { core::StatusSavesStackTrace(core::GetFlag(FLAGS_util_status_save_stack_trace)); });

namespace util {
namespace status_internal {
namespace {

struct RegisterStatusPayloadPrinter {
  RegisterStatusPayloadPrinter() { core::status_internal::SetStatusPayloadPrinter(&PrintStatusPayload); }
};

}  // namespace

// Exists for its constructor, which installs the printer during static initialisation.
RegisterStatusPayloadPrinter g_status_payload_printer_register;

}  // namespace status_internal

namespace {

using status_internal::ErrorSpaceAndCode;
using status_internal::ErrorSpacePayload;

constexpr char kTemporaryMessage[] = "<TEMP MSG>";

// Common path of MakeStatus, SetErrorSpaceAndCode and SetMessage. `canonical`, when given,
// replaces the space's own mapping of `code`; the generic space ignores it, since there the code
// itself is the canonical one.
core::Status MakeStatusImpl(const ErrorSpace* space, int code, std::string_view message,
                            std::optional<core::StatusCode> canonical,
                            core::SourceLocation location) {
  // Code 0 means success in every space, so the message and the space are dropped.
  if (code == 0) return core::Status();
  if (space == CanonicalErrorSpace()) {
    return core::Status(static_cast<core::StatusCode>(code), message, location);
  }
  const core::StatusCode canonical_code = canonical.value_or(space->CanonicalCode(code));
  core::Status status;
  if (canonical_code != core::StatusCode::kOk) {
    status = core::Status(canonical_code, message, location);
  } else {
    // An error whose code reads OK: the core library makes no such status, so one is made as
    // UNKNOWN and its (unshared, freshly made) record is rewritten.
    status = core::Status(core::StatusCode::kUnknown, kTemporaryMessage, core::SourceLocation());
    // Relies on the raw value being the record's address plus one; a change of that encoding in
    // the core library would break this line.
    auto* rep = reinterpret_cast<core::status_internal::StatusRep*>(status.RawRepForTesting() - 1);
    rep->code = 0;
    rep->message.assign(message);
  }
  // Only non-generic spaces get here, so the payload is always written and SpaceAndCode can later
  // recover the pair.
  ErrorSpacePayload::Set(space, code, &status);
  return status;
}

// The space of a status when its payload names a registered space; otherwise the generic space
// with the status's raw code (a payload naming an unknown space is treated as absent).
std::pair<const ErrorSpace*, int> SpaceAndCode(const core::Status& status) {
  const ErrorSpaceAndCode retrieved = ErrorSpacePayload::Retrieve(status);
  const ErrorSpace* space = retrieved.GetErrorSpace();
  if (space == nullptr) return {CanonicalErrorSpace(), status.raw_code()};
  return {space, retrieved.code};
}

void AddSourceLocations(const core::Status& from, core::Status* to) {
  for (const core::SourceLocation& location : from.GetSourceLocations()) {
    to->AddSourceLocation(location);
  }
}

}  // namespace

core::Status MakeStatus(const ErrorSpace* space, int code, std::string_view message,
                        core::SourceLocation location) {
  return MakeStatusImpl(space, code, message, std::nullopt, location);
}

// The canonical code is derived afresh from the new space, so one set earlier through
// SetCanonicalCode is lost. The old space payload is not copied, which leaves the new one in
// force.
core::Status SetErrorSpaceAndCode(const core::Status& status, const ErrorSpace* space, int code) {
  core::Status result =
      MakeStatusImpl(space, code, status.message(), std::nullopt, core::SourceLocation());
  CopyPayloads(&result, status);
  AddSourceLocations(status, &result);
  return result;
}

core::Status SetMessage(const core::Status& status, std::string_view message) {
  if (status.ok()) return status;
  const auto [space, code] = SpaceAndCode(status);
  // Passing the present code keeps a canonical code that SetCanonicalCode changed; the space's own
  // mapping would undo it. A payload naming an unregistered space is not carried over, as the pair
  // is then generic.
  core::Status result = MakeStatusImpl(space, code, message, status.code(), core::SourceLocation());
  CopyPayloads(&result, status);
  AddSourceLocations(status, &result);
  return result;
}

core::Status Annotate(const core::Status& status, std::string_view text) {
  if (status.ok() || text.empty()) return status;
  // An empty message takes the text alone, without a leading separator; otherwise "a" annotated
  // with "b" becomes "a; b".
  if (status.message().empty()) return SetMessage(status, text);
  std::string message(status.message());
  message.append("; ").append(text);
  return SetMessage(status, message);
}

// Changes the canonical code while the space and its code stay in the payload. Passing kOk asks
// for the space's own mapping again. Generic statuses are left alone, because for them a new
// canonical code would be a different error.
void SetCanonicalCode(core::StatusCode code, core::Status* status) {
  if (status->code() == code) return;
  const ErrorSpaceAndCode retrieved = ErrorSpacePayload::Retrieve(*status);
  // Compares names rather than resolving the space, so a payload with an unregistered name can
  // still get an explicit code.
  if (retrieved.SpaceName() == CanonicalErrorSpace()->SpaceName()) return;
  if (code == core::StatusCode::kOk) {
    const ErrorSpace* space = retrieved.GetErrorSpace();
    if (space == nullptr) return;  // unknown space: its own canonical code cannot be had
    code = space->CanonicalCode(retrieved.code);
    // Repeats the first test because `code` has just been replaced by the space's mapping.
    if (status->code() == code) return;
  }
  core::Status result(code, status->message(), core::SourceLocation());
  // Unlike CopyPayloads, this includes the error-space payload, which is what preserves the space
  // and its code.
  status->ForEachPayload([&](std::string_view url, const core::Cord& payload) {
    result.SetPayload(url, payload);
  });
  if (std::optional<core::Cord> traces = status->GetPayload(core::status_internal::kStackTraceUrl)) {
    result.SetPayload(core::status_internal::kStackTraceUrl, *std::move(traces));
  }
  AddSourceLocations(*status, &result);
  *status = std::move(result);
}

// Leaves out the source's error-space payload, so the target keeps its own space and code. Other
// payloads of the source replace those the target holds under the same URL, except stack traces,
// which are joined.
void CopyPayloads(core::Status* target, const core::Status& source) {
  source.ForEachPayload([&](std::string_view url, const core::Cord& payload) {
    if (url != status_internal::kErrorSpaceUrl) target->SetPayload(url, payload);
  });
  std::optional<core::Cord> traces = source.GetPayload(core::status_internal::kStackTraceUrl);
  if (!traces.has_value()) return;
  if (std::optional<core::Cord> own = target->GetPayload(core::status_internal::kStackTraceUrl)) {
    // The source's traces come first and the target's follow; setting them without this append
    // would discard the target's.
    traces->Append(*own);
  }
  target->SetPayload(core::status_internal::kStackTraceUrl, *std::move(traces));
}

// Looks for the message-set payload only: a status with nothing but an error-space payload gives
// false.
bool HasPayload(const core::Status& status) {
  return status.GetPayload(status_internal::kMessageSetUrl).has_value();
}

// Puts the space, code text and message first, then the message set, the other payloads and the
// stack traces. Generic code 5 with message "x" starts as "generic::not_found: x".
std::string StatusToString(const core::Status& status) {
  if (status.ok()) return "OK";
  const auto [space, code] = SpaceAndCode(status);
  std::string text(space->SpaceName());
  text.append("::").append(space->String(code)).append(": ").append(status.message());
  // Without the message runtime the message set prints like any other payload.
  bool message_set_printed = false;
  if (std::optional<core::Cord> set = status.GetPayload(status_internal::kMessageSetUrl)) {
    if (std::optional<std::string> set_text = status_internal::MessageSetPayloadText(*set)) {
      text.append(" ").append(*set_text);
      message_set_printed = true;
    }
  }
  status.ForEachPayload([&](std::string_view url, const core::Cord& payload) {
    // The space and code already stand at the front of the text.
    if (url == status_internal::kErrorSpaceUrl) return;
    if (message_set_printed && url == status_internal::kMessageSetUrl) return;
    text.append(" [").append(url).append("='");
    // Payload bytes may be binary, so they are escaped before they enter the text.
    text.append(core::CHexEscape(std::string(payload))).append("']");
  });
  core::status_internal::AppendStackTraces(status, &text);
  return text;
}

}  // namespace util

// Accepted on the command line for compatibility; nothing in this system reads it.
CORE_FLAG(bool, task_legacy_capture_context, true,
          "Whether to capture the ambient Context for invocables added to Task");
