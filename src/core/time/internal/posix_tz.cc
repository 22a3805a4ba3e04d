/*
 * Parses a POSIX time zone rule such as EST5EDT,M3.2.0,M11.1.0 into abbreviations, offsets in
 * seconds east of UTC and two yearly transitions. ParsePosixSpec calls the parser's methods in the
 * order of the grammar, and they share one cursor that moves forward. A failure ends the parse at
 * once without undoing earlier writes, so the result is meaningful only after a true return. An
 * empty dst_abbr then marks a zone whose daylight fields were not set.
 */
#include "core/time/internal/posix_tz.h"

#include <cstdint>
#include <limits>

namespace core {
namespace time_internal {
namespace tzdb {

namespace {

// A cursor over the rule text; every Parse* returns false on failure.
class SpecParser {
 public:
  // Holds a view, so the text must outlive the parser.
  explicit SpecParser(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // One or more digits, with a value in [min, max] that stays within int32 while it is read.
  bool ParseInt(int min, int max, int* out) {
    const size_t start = pos_;
    int64_t value = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      value = value * 10 + (s_[pos_] - '0');
      // Checked after each digit: a value that passes is below 2^31, so the next multiplication by
      // ten cannot overflow int64, however long the run of digits.
      if (value > std::numeric_limits<int32_t>::max()) return false;
      ++pos_;
    }
    if (pos_ == start || value < min || value > max) return false;
    *out = static_cast<int>(value);
    return true;
  }

  // "<...>" or a run of at least three characters other than digits, '-', '+' and ','.
  bool ParseAbbr(std::string* abbr) {
    if (Consume('<')) {
      // The quoted form lets a name contain digits and signs, as in <+0330>-3:30.
      const size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos) return false;
      abbr->assign(s_.substr(pos_, close - pos_));
      pos_ = close + 1;
      return true;
    }
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == ',') break;
      ++pos_;
    }
    if (pos_ - start < 3) return false;
    abbr->assign(s_.substr(start, pos_ - start));
    return true;
  }

  // [+|-]hh[:mm[:ss]] with hh in [0, max_hours]; the result carries `sign` times the sign
  // written, so that POSIX offsets (positive west) can be flipped to seconds east.
  bool ParseOffset(int max_hours, int sign, int32_t* offset) {
    // A plus is consumed and leaves the sign as it is. With sign -1, 5 gives -18000 and -3:30
    // gives 12600.
    if (Consume('+')) {
    } else if (Consume('-')) {
      sign = -sign;
    }
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!ParseInt(0, max_hours, &hours)) return false;
    if (Consume(':')) {
      if (!ParseInt(0, 59, &minutes)) return false;
      if (Consume(':') && !ParseInt(0, 59, &seconds)) return false;
    }
    *offset = sign * ((hours * 60 + minutes) * 60 + seconds);
    return true;
  }

  // ,Mm.w.d[/time] | ,Jn[/time] | ,n[/time]
  bool ParseDateTime(PosixTransition* res) {
    if (!Consume(',')) return false;
    if (Consume('M')) {
      int month = 0;
      int week = 0;
      int weekday = 0;
      // In POSIX rules week 5 means the last such weekday of the month, and weekday 0 is Sunday.
      if (!ParseInt(1, 12, &month) || !Consume('.') || !ParseInt(1, 5, &week) ||
          !Consume('.') || !ParseInt(0, 6, &weekday)) {
        return false;
      }
      res->date.fmt = PosixTransition::M;
      res->date.m.month = static_cast<int8_t>(month);
      res->date.m.week = static_cast<int8_t>(week);
      res->date.m.weekday = static_cast<int8_t>(weekday);
    } else if (Consume('J')) {
      int day = 0;
      // Jn never counts 29 February, so J60 is 1 March in any year. The plain form below starts at
      // 0 and does count it, so 59 is 29 February in leap years.
      if (!ParseInt(1, 365, &day)) return false;
      res->date.fmt = PosixTransition::J;
      res->date.j.day = static_cast<int16_t>(day);
    } else {
      int day = 0;
      if (!ParseInt(0, 365, &day)) return false;
      res->date.fmt = PosixTransition::N;
      res->date.n.day = static_cast<int16_t>(day);
    }
    // Set first, so that a rule without a /time part means 02:00.
    res->time.offset = kDefaultRuleTime;
    // Rule times keep their written sign, unlike zone offsets, and may run up to 167 hours either
    // way, which moves a transition to another day.
    if (Consume('/')) return ParseOffset(kMaxRuleHours, 1, &res->time.offset);
    return true;
  }

 private:
  static constexpr int32_t kDefaultRuleTime = 2 * 60 * 60;
  static constexpr int kMaxRuleHours = 24 * 7 - 1;

  std::string_view s_;
  size_t pos_ = 0;
};

constexpr int kMaxOffsetHours = 24;
constexpr int32_t kDefaultDstShift = 60 * 60;

}  // namespace

bool ParsePosixSpec(std::string_view spec, PosixTimeZone* res) {
  if (!spec.empty() && spec[0] == ':') return false;
  SpecParser p(spec);
  if (!p.ParseAbbr(&res->std_abbr) || !p.ParseOffset(kMaxOffsetHours, -1, &res->std_offset)) {
    return false;
  }
  res->dst_abbr.clear();
  if (p.AtEnd()) return true;
  if (!p.ParseAbbr(&res->dst_abbr)) return false;
  // Daylight time defaults to one hour ahead of standard: EST5EDT gives -18000 + 3600 = -14400. A
  // comma straight after the name keeps this default; otherwise an explicit offset must follow and
  // replaces it.
  res->dst_offset = res->std_offset + kDefaultDstShift;
  if (!p.Peek(',') && !p.ParseOffset(kMaxOffsetHours, -1, &res->dst_offset)) return false;
  // Once a daylight name is present both transitions are required, start before end, so EST5EDT
  // alone is refused.
  if (!p.ParseDateTime(&res->dst_start) || !p.ParseDateTime(&res->dst_end)) return false;
  return p.AtEnd();
}

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
