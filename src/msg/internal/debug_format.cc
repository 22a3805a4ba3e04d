#include "msg/internal/debug_format.h"

#include <chrono>
#include <cstdint>
#include <random>

#include "msg/internal/debug_text.h"

namespace msg {
namespace internal {

bool enable_debug_text_format_marker = true;
bool enable_debug_text_redaction_marker = false;
bool enable_debug_text_random_marker = false;

namespace {
constexpr std::string_view kRandomWhitespaceSpaces = "   ";
}  // namespace

TextMarkerGenerator::TextMarkerGenerator(uint64_t seed) {
  std::mt19937_64 engine(seed);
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

void PrintTextMarker(TextFormat::BaseTextGenerator* generator, bool redact, bool randomize,
                     bool single_line_mode) {
  const TextMarkerGenerator& marks = GetGlobalTextMarkerGenerator();
  if (redact) generator->PrintString(marks.GetRedactionMarker());
  if (randomize) generator->PrintString(marks.GetRandomWhitespace());
  if ((redact || randomize) && !single_line_mode) generator->PrintLiteral("\n");
}

}  // namespace internal
}  // namespace msg
