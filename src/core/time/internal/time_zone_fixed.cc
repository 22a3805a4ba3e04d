/*
 * Converts between a fixed UTC offset in seconds and its zone name, and shortens that name to an
 * abbreviation. For nonzero offsets within 24 hours, FixedOffsetFromName recovers what
 * FixedOffsetToName wrote. FixedOffsetToAbbr cuts its result out of that same name by position, so
 * a change to the name's layout has to be carried through all three functions.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "core/time/internal/time_zone_if.h"

namespace core {
namespace time_internal {
namespace tzdb {

namespace {

constexpr std::string_view kFixedZonePrefix = "Fixed/UTC";
// "Fixed/UTC+hh:mm:ss"
constexpr size_t kFixedNameLength = kFixedZonePrefix.size() + 9;
// Inclusive: exactly 24:00:00 is accepted in both directions.
constexpr int32_t kMaxFixedOffset = 24 * 60 * 60;

// Two digits as 0-99, or -1.
int ParseTwoDigits(char a, char b) {
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace

bool FixedOffsetFromName(std::string_view name, int32_t* offset) {
  if (name == "UTC" || name == "UTC0") {
    *offset = 0;
    return true;
  }
  // The exact length guarantees that `rest` has nine characters, which makes the fixed indices 0
  // to 8 below valid.
  if (name.size() != kFixedNameLength || name.substr(0, kFixedZonePrefix.size()) != kFixedZonePrefix) {
    return false;
  }
  const std::string_view rest = name.substr(kFixedZonePrefix.size());
  const char sign = rest[0];
  if ((sign != '+' && sign != '-') || rest[3] != ':' || rest[6] != ':') return false;
  const int hours = ParseTwoDigits(rest[1], rest[2]);
  const int minutes = ParseTwoDigits(rest[4], rest[5]);
  const int seconds = ParseTwoDigits(rest[7], rest[8]);
  if (hours < 0 || minutes < 0 || seconds < 0) return false;
  // Just the total is bounded, not each field: "+00:90:00" reads as 5400, the same offset as
  // "+01:30:00".
  const int32_t magnitude = hours * 3600 + minutes * 60 + seconds;
  if (magnitude > kMaxFixedOffset) return false;
  *offset = sign == '-' ? -magnitude : magnitude;
  return true;
}

std::string FixedOffsetToName(int32_t offset) {
  // The range check also keeps the hours to two digits and the negation below from overflowing.
  if (offset == 0 || offset < -kMaxFixedOffset || offset > kMaxFixedOffset) return "UTC";
  const char sign = offset < 0 ? '-' : '+';
  int32_t magnitude = offset < 0 ? -offset : offset;
  // For -19800 the magnitude gives 0 seconds, then 330 minutes, which split into 30 minutes and 5
  // hours: "Fixed/UTC-05:30:00".
  const int seconds = magnitude % 60;
  magnitude /= 60;
  const int minutes = magnitude % 60;
  const int hours = magnitude / 60;
  std::string name(kFixedZonePrefix);
  const char tail[] = {sign,
                       static_cast<char>('0' + hours / 10),
                       static_cast<char>('0' + hours % 10),
                       ':',
                       static_cast<char>('0' + minutes / 10),
                       static_cast<char>('0' + minutes % 10),
                       ':',
                       static_cast<char>('0' + seconds / 10),
                       static_cast<char>('0' + seconds % 10)};
  // `tail` has no terminating NUL, so its length must be passed.
  name.append(tail, sizeof(tail));
  return name;
}

std::string FixedOffsetToAbbr(int32_t offset) {
  std::string abbr = FixedOffsetToName(offset);
  // A different length means the plain "UTC", which is already the abbreviation.
  if (abbr.size() != kFixedNameLength) return abbr;
  abbr.erase(0, kFixedZonePrefix.size());  // +hh:mm:ss
  // The later colon goes first, so that the earlier one is still at index 3.
  abbr.erase(6, 1);                          // +hh:mmss
  abbr.erase(3, 1);                          // +hhmmss
  if (abbr.compare(5, 2, "00") == 0) {
    abbr.erase(5, 2);  // +hhmm
    // Minutes are dropped only once the seconds are gone; otherwise +000030 would shrink to +0030
    // and read as 30 minutes.
    if (abbr.compare(3, 2, "00") == 0) abbr.erase(3, 2);  // +hh
  }
  return abbr;
}

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
