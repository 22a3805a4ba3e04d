// The error space "monitoring_pylonex": the status codes of the registry's collection protocol.
// Registered before main so that statuses carrying these codes print by name.
#include <array>
#include <string>
#include <string_view>

#include "core/strings/str_format.h"
#include "util/task/error_space.h"

extern "C" void VornelPylonexErrorSpaceLinked() {}

namespace monitoring {
namespace pylonex {

class PylonexErrorSpace : public util::ErrorSpaceImpl<PylonexErrorSpace> {
 public:
  static std::string_view space_name() { return "monitoring_pylonex"; }

  static std::string code_to_string(int code) {
    static constexpr std::array<std::string_view, 18> kCodeNames = {
        "OK",
        "ERROR_INVALID_DESCRIPTOR",
        "ERROR_INVALID_FIELD",
        "ERROR_INVALID_HIERARCHY",
        "ERROR_INVALID_PREDICATE",
        "ERROR_INVALID_STREAM_ID",
        "ERROR_INVALID_OPERATOR",
        "ERROR_INVALID_METRIC",
        "ERROR_RPC_FAILED",
        "ERROR_RESPONSE_TOO_LARGE",
        "ERROR_UNKNOWN_ROOT",
        "ERROR_PROTOCOL",
        "ERROR_NO_ATTACHED_COLLECTORS",
        "ERROR_DEADLINE_EXCEEDED",
        "ERROR_SESSION_UNAVAILABLE",
        "ERROR_TOO_MANY_CLIENTS",
        "ERROR_PYLONEX_UNAVAILABLE",
        "ERROR_SAMPLE_DISCARDED",
    };
    if (code >= 0 && code < static_cast<int>(kCodeNames.size())) {
      return std::string(kCodeNames[code]);
    }
    return core::StrFormat("UNKNOWN:%d", code);
  }

  // The protocol's codes have no canonical meaning of their own.
  static core::StatusCode canonical_code(int /*code*/) {
    return static_cast<core::StatusCode>(util::error::UNKNOWN);
  }
};

}  // namespace pylonex
}  // namespace monitoring

template struct util::ErrorSpace::Registerer<monitoring::pylonex::PylonexErrorSpace>;
