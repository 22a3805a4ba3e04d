// Switches of the one-line debug text and the marks that can open it.
//
// The switches are process-wide and read by printers without a lock. The text marker generator
// draws its choices once per process; they never change afterwards. Thread-safe.
#ifndef MSG_INTERNAL_DEBUG_FORMAT_H_
#define MSG_INTERNAL_DEBUG_FORMAT_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include "msg/text_format.h"

namespace msg {
namespace internal {

// Whether ShortDebugString writes the silent marker.
extern bool enable_debug_text_format_marker;
// Whether ShortDebugString opens with the redaction marker and hides sensitive values.
extern bool enable_debug_text_redaction_marker;
// Whether ShortDebugString opens with 1 to 3 random spaces.
extern bool enable_debug_text_random_marker;

// Values hidden by redacting printers, process-wide.
extern std::atomic<int64_t> num_redacted_field;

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
}  // namespace msg

#endif  // MSG_INTERNAL_DEBUG_FORMAT_H_
