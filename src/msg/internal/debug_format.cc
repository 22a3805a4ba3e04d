/*
 * Draws the marks that can open debug text and decides which field values redacting printers hide.
 * One process-wide generator picks a marker and a run of spaces, and PrintTextMarker writes them.
 * ShouldRedactField works separately, looking up the data-policy option in the field's own pool
 * and searching the field's serialized options for it.
 */
#include "msg/internal/debug_format.h"

#include <chrono>
#include <cstdint>
#include <random>

#include <string>

#include "msg/descriptor.h"
#include "msg/internal/debug_text.h"
#include "msg/unknown_field_set.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace internal {

// The defaults of the marker flags; their update callbacks (msg_flags.cc) keep them in step.
bool enable_debug_text_format_marker = true;
bool enable_debug_text_redaction_marker = false;
bool enable_debug_text_random_marker = false;

std::atomic<int64_t> num_redacted_field{0};

namespace {
constexpr std::string_view kRandomWhitespaceSpaces = "   ";

// The data-policy option of fields and the values of it that mark sensitive data.
constexpr std::string_view kSemanticTypeOptionName = "vpolicy.semantic_type";
// Matched against the full names of enum values, which carry the package but not the enum's own
// name.
constexpr std::string_view kSensitiveSemanticTypes[] = {
    "vpolicy.ST_ACCOUNT_CREDENTIAL",
    "vpolicy.ST_PAYMENTS_PCI_SAD",
    "vpolicy.ST_SECURITY_KEY",
    "vpolicy.ST_SECURITY_MATERIAL",
};
}  // namespace

TextMarkerGenerator::TextMarkerGenerator(uint64_t seed) {
  std::mt19937_64 engine(seed);
  // Both bounds are inclusive, so 0 to 3 covers the four entries of kRedactionMarkers and must
  // follow that array's length. Both draws share one engine, so swapping them changes what a given
  // seed yields.
  const size_t marker = std::uniform_int_distribution<size_t>(0, 3)(engine);
  redaction_marker_ = kRedactionMarkers[marker];
  const size_t spaces = std::uniform_int_distribution<size_t>(1, 3)(engine);
  random_whitespace_ = kRandomWhitespaceSpaces.substr(0, spaces);
}

const TextMarkerGenerator& GetGlobalTextMarkerGenerator() {
  static const TextMarkerGenerator kTextMarkerGenerator(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return kTextMarkerGenerator;
}

bool ShouldRedactField(const FieldDescriptor* field) {
  if (!enable_debug_text_redaction_marker) return false;
  // The options are known here by their bytes: the data-policy option, when the field's pool
  // knows it, is found among them by its number.
  const DescriptorPool* pool = field->file()->pool();
  const Descriptor* options_type = pool->FindMessageTypeByName("msg.FieldOptions");
  if (options_type == nullptr) return false;
  const FieldDescriptor* option =
      pool->FindExtensionByPrintableName(options_type, kSemanticTypeOptionName);
  // The type check must precede the loop, which calls enum_type() on the option.
  if (option == nullptr || option->cpp_type() != FieldDescriptor::CPPTYPE_ENUM) return false;
  std::string bytes;
  field->options().AppendPartialToString(&bytes);
  UnknownFieldSet set_options;
  if (!set_options.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  for (int i = 0; i < set_options.field_count(); ++i) {
    const UnknownField& entry = set_options.field(i);
    // An option number may occur several times; the scan goes on past harmless values, so one
    // sensitive entry is enough.
    if (entry.number() != option->number() || entry.type() != UnknownField::kVarint) continue;
    const EnumValueDescriptor* value =
        option->enum_type()->FindValueByNumber(static_cast<int>(entry.varint()));
    // A number that the pool's enum does not define has no name to compare, so it never causes
    // redaction.
    if (value == nullptr) continue;
    for (std::string_view sensitive : kSensitiveSemanticTypes) {
      if (value->full_name() == sensitive) return true;
    }
  }
  return false;
}

void PrintTextMarker(TextFormat::BaseTextGenerator* generator, bool redact, bool randomize,
                     bool single_line_mode) {
  // The marker already ends in a space: with a two-space draw and both flags set, three spaces
  // follow its last visible character.
  const TextMarkerGenerator& marks = GetGlobalTextMarkerGenerator();
  if (redact) generator->PrintString(marks.GetRedactionMarker());
  if (randomize) generator->PrintString(marks.GetRandomWhitespace());
  if ((redact || randomize) && !single_line_mode) generator->PrintLiteral("\n");
}

}  // namespace internal
}  // namespace msg
