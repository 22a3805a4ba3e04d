// Fuzz target: durations in text and times rendered by a format.
//
// Any text that ParseDuration accepts must format to text that parses back to the same duration;
// the first line of the input is also a FormatTime format, rendered for a few instants from the
// rest of the input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/time/duration.h"
#include "core/time/time.h"
#include "core/time/time_zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::Duration d;
  if (core::ParseDuration(text, &d)) {
    const std::string formatted = core::FormatDuration(d);
    core::Duration again;
    CHECK(core::ParseDuration(formatted, &again)) << formatted;
    CHECK(again == d) << formatted;
  }

  const size_t line_end = text.find('\n');
  const std::string_view format = text.substr(0, line_end);
  int64_t seconds = 0;
  if (line_end != std::string_view::npos) {
    const std::string_view rest = text.substr(line_end + 1);
    std::memcpy(&seconds, rest.data(), std::min(rest.size(), sizeof(seconds)));
  }
  const core::TimeZone utc;
  for (const core::Time t : {core::FromUnixSeconds(seconds), core::FromUnixSeconds(0),
                             core::InfiniteFuture(), core::FromUnixSeconds(seconds) + d}) {
    core::FormatTime(format, t, utc);
  }
  return 0;
}
