// Fixed texts that the text printer writes into debug output and that the text parser recognises.
//
// Constants only; safe everywhere.
#ifndef MSG_INTERNAL_DEBUG_TEXT_H_
#define MSG_INTERNAL_DEBUG_TEXT_H_

#include <string_view>

namespace msg {
namespace internal {

// Written once after the first separator of debug output, so that programs which parse debug text
// as if it were a stable format can be found out.
inline constexpr std::string_view kDebugStringSilentMarker = "\t ";
// What the parser looks for to recognise debug output.
inline constexpr std::string_view kDebugStringSilentMarkerForDetection = "\t ";

// The redaction markers, one of which opens redacted debug text; each ends in a space.
inline constexpr std::string_view kRedactionMarkers[] = {
    "go/vn-redact ",
    "go/vn-debug-text ",
    "go/vn-nopar ",
    "go/vn-hidden1 ",
};
static_assert(kRedactionMarkers[0].size() == 13 && kRedactionMarkers[1].size() == 17 &&
              kRedactionMarkers[2].size() == 12 && kRedactionMarkers[3].size() == 14);

// Replaces a value whose field carries a sensitive semantic type in redacted debug text.
inline constexpr std::string_view kPolicyRedactionNotice = "<go/vn-sensitive-data>";
static_assert(kPolicyRedactionNotice.size() == 22);
// Replaces the value of a field marked debug_redact in redacted debug text.
inline constexpr std::string_view kDebugRedactedText = "[REDACTED]";

// Names the system-log report of a program that parsed debug text carrying the silent marker.
inline constexpr std::string_view kSilentMarkerReportTag = "go/vn-debugstring-parsed";
// The key of the report's link to the symbolized call stack.
inline constexpr std::string_view kSymbolizeLinkKey = "vnsymlink";

// Type-URL prefixes under which an any-message's type is looked up without a finder.
inline constexpr std::string_view kAnyTypeUrlPrefixes[] = {"type.vornel.dev/",
                                                           "type.vornel.internal/"};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_DEBUG_TEXT_H_
