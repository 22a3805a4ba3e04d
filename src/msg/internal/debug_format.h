// Switches of the one-line debug text and the marks that can open it; what the text parser does
// when it meets debug text: its counters, the system-log report and its default extension lookup.
//
// The switches are process-wide and read by printers without a lock. The text marker generator
// draws its choices once per process; they never change afterwards. The report is built and sent
// under one mutex, at most once per silent_marker_detection_syslog_internal_in_sec seconds; its
// throttle clock is the cycle clock unless a test installs another. Thread-safe.
#ifndef MSG_INTERNAL_DEBUG_FORMAT_H_
#define MSG_INTERNAL_DEBUG_FORMAT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/container/btree_set.h"

#include "msg/text_format.h"

namespace msg {
namespace internal {

// Whether ShortDebugString writes the silent marker.
extern bool enable_debug_text_format_marker;
// Whether ShortDebugString opens with the redaction marker and hides sensitive values.
extern bool enable_debug_text_redaction_marker;
// Whether ShortDebugString opens with 1 to 3 random spaces.
extern bool enable_debug_text_random_marker;

// Update callbacks of --msg_enable_debug_format_marker, --msg_enable_debug_redaction_marker and
// --msg_enable_debug_random_marker: each copies its flag's value into its switch. They run once
// as the flags are registered and after every change.
void update_enable_debug_text_format_marker();
void update_enable_debug_text_redaction_marker();
void update_enable_debug_text_random_marker();

// Values hidden by redacting printers, process-wide.
extern std::atomic<int64_t> num_redacted_field;
// Text-format parses started and silent markers the parser met, process-wide.
extern std::atomic<int64_t> num_text_format_parsing;
extern std::atomic<int64_t> num_detected_silent_marker;

// The least spacing of two silent-marker reports.
inline constexpr int64_t silent_marker_detection_syslog_internal_in_sec = 5;

// Replaces the report's throttle clock: `now` in ticks, `ticks_per_second` of it; a null `now`
// puts the cycle clock back. Either way the throttle starts over, so the next detection reports.
void SetSilentMarkerReportClockForTesting(int64_t (*now)(), double ticks_per_second);

// The marks drawn for this process.
class TextMarkerGenerator {
 public:
  // Draws the redaction marker and the whitespace from an engine seeded with `seed`.
  explicit TextMarkerGenerator(uint64_t seed);

  std::string_view GetRedactionMarker() const { return redaction_marker_; }
  std::string_view GetRandomWhitespace() const { return random_whitespace_; }

 private:
  std::string_view redaction_marker_;
  std::string_view random_whitespace_;
};

// The process's marker generator, seeded on first use with the time in microseconds.
const TextMarkerGenerator& GetGlobalTextMarkerGenerator();

// Prints the redaction marker when `redact`, the random whitespace when `randomize`, and a
// newline after them outside single-line mode.
void PrintTextMarker(TextFormat::BaseTextGenerator* generator, bool redact, bool randomize,
                     bool single_line_mode);

// Whether a redacting printer replaces the field's values with the policy notice: redaction is
// switched on and the field's options carry one of the sensitive data-policy semantic types.
bool ShouldRedactField(const FieldDescriptor* field);

}  // namespace internal

// Counts a text-format parse; the parser calls it as each parse starts.
void IncrementTextFormatParsingCounter();
// Counts a silent marker met by the parser.
void IncrementDetectedSilentMarkerCounter();

// Sends one line to the system log saying that a parse of `message_type` met the silent marker in
// the messages `message_names`, first at `field_name`; nothing when the detecting flag is off or
// a report went out less than 5 seconds ago. A line that cannot be sent is dropped silently.
void ReportSilentMarkerViaSyslog(std::string_view message_type,
                                 const core::btree_set<std::string>& message_names,
                                 std::string_view field_name);

// The extension of the message's type whose printable name is `name`, from the pool of the type's
// own file; null when there is none.
const FieldDescriptor* DefaultFinderFindExtension(const Message* message, std::string_view name);

}  // namespace msg

#endif  // MSG_INTERNAL_DEBUG_FORMAT_H_
