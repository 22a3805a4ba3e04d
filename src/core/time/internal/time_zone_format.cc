#include "core/time/internal/time_zone_format.h"

#include <time.h>

#include <cstring>
#include <limits>

#include "core/time/internal/civil_time.h"

namespace core {
namespace time_internal {
namespace tzdb {
namespace detail {

namespace {

constexpr char kDigits[] = "0123456789";
constexpr int64_t kExp10[] = {
    1,
    10,
    100,
    1'000,
    10'000,
    100'000,
    1'000'000,
    10'000'000,
    100'000'000,
    1'000'000'000,
    10'000'000'000,
    100'000'000'000,
    1'000'000'000'000,
    10'000'000'000'000,
    100'000'000'000'000,
    1'000'000'000'000'000,
    10'000'000'000'000'000,
    100'000'000'000'000'000,
    1'000'000'000'000'000'000,
};
constexpr int kFemtoDigits = 15;
constexpr int kMaxFractionDigits = 18;
constexpr int kMaxFractionCount = 1024;

// Writes v backwards ending at ep, zero-padded to `width` characters including a '-' sign.
char* Format64(char* ep, int width, int64_t v) {
  bool neg = false;
  if (v < 0) {
    --width;
    neg = true;
    if (v == std::numeric_limits<int64_t>::min()) {
      // -v would overflow: write the last digit first.
      *--ep = kDigits[-(v % 10)];
      v /= 10;
      --width;
    }
    v = -v;
  }
  do {
    --width;
    *--ep = kDigits[v % 10];
  } while (v /= 10);
  while (--width >= 0) *--ep = '0';
  if (neg) *--ep = '-';
  return ep;
}

char* Format02d(char* ep, int v) {
  *--ep = kDigits[v % 10];
  *--ep = kDigits[(v / 10) % 10];
  return ep;
}

// An offset as sign and hh, then the separator and mm, then the separator and ss.
enum class OffsetForm {
  kHHMM,         // %z: +hhmm
  kHH_MM,        // %:z, %Ez: +hh:mm
  kHH_MM_SS,     // %::z, %E*z: +hh:mm:ss
  kHHOptMMOptSS  // %:::z: +hh[:mm[:ss]]
};

char* FormatOffset(char* ep, int offset, OffsetForm form) {
  char sign = '+';
  if (offset < 0) {
    offset = -offset;
    sign = '-';
  }
  const int seconds = offset % 60;
  const int minutes = (offset / 60) % 60;
  const int hours = offset / 3600;
  const char sep = form == OffsetForm::kHHMM ? '\0' : ':';
  const bool optional = form == OffsetForm::kHHOptMMOptSS;
  if (form == OffsetForm::kHH_MM_SS || (optional && seconds != 0)) {
    ep = Format02d(ep, seconds);
    *--ep = sep;
  } else if (hours == 0 && minutes == 0) {
    // Without seconds, a negative offset of less than a minute shows as +00.
    sign = '+';
  }
  if (!optional || minutes != 0 || seconds != 0) {
    ep = Format02d(ep, minutes);
    if (sep != '\0') *--ep = sep;
  }
  ep = Format02d(ep, hours);
  *--ep = sign;
  return ep;
}

// Appends strftime's rendering of `fmt`, which holds no NUL; nothing when it does not fit in 16
// times its length or renders as nothing.
void FormatTMPiece(std::string* out, const std::string& fmt, const tm& tm) {
  for (size_t factor = 2; factor <= 16; factor *= 2) {
    std::string buf(fmt.size() * factor, '\0');
    const size_t len = strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
    if (len != 0) {
      out->append(buf.data(), len);
      return;
    }
  }
}

// Appends the rendering of one run of the format. strftime stops at a NUL, so the pieces between
// NULs are rendered one by one and the NULs kept, as they are in the rest of the format.
void FormatTM(std::string* out, const std::string& fmt, const tm& tm) {
  size_t start = 0;
  for (;;) {
    const size_t nul = fmt.find('\0', start);
    const size_t end = nul == std::string::npos ? fmt.size() : nul;
    if (end != start) FormatTMPiece(out, fmt.substr(start, end - start), tm);
    if (nul == std::string::npos) return;
    out->push_back('\0');
    start = nul + 1;
  }
}

int ToSundayWeekday(weekday wd) { return (static_cast<int>(wd) + 1) % 7; }

tm ToTM(const absolute_result& al) {
  tm tm = {};
  tm.tm_sec = al.cs.second();
  tm.tm_min = al.cs.minute();
  tm.tm_hour = al.cs.hour();
  tm.tm_mday = al.cs.day();
  tm.tm_mon = al.cs.month() - 1;
  constexpr int kIntMin = std::numeric_limits<int>::min();
  constexpr int kIntMax = std::numeric_limits<int>::max();
  if (al.cs.year() < kIntMin + int64_t{1900}) {
    tm.tm_year = kIntMin;
  } else if (al.cs.year() - 1900 > kIntMax) {
    tm.tm_year = kIntMax;
  } else {
    tm.tm_year = static_cast<int>(al.cs.year() - 1900);
  }
  tm.tm_wday = ToSundayWeekday(get_weekday(al.cs));
  tm.tm_yday = get_yearday(al.cs) - 1;
  tm.tm_isdst = al.is_dst ? 1 : 0;
  // strftime renders %z and %Z with flags or modifiers from these, not from the process's zone.
  tm.tm_gmtoff = al.offset;
  tm.tm_zone = al.abbr;
  return tm;
}

// Week of the year, weeks starting on `week_start`.
int ToWeek(const civil_day& cd, weekday week_start) {
  const civil_day first_day = prev_weekday(civil_day(cd.year(), 1, 1), week_start);
  return static_cast<int>((cd - first_day) / 7);
}

// Reads a decimal count in [0, max]; null when there is none or it is too large.
const char* ParseCount(const char* p, const char* end, int max, int* out) {
  int value = 0;
  const char* start = p;
  while (p != end && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > max) return nullptr;
    ++p;
  }
  if (p == start) return nullptr;
  *out = value;
  return p;
}

// The conversions rendered here with no further characters; a '%' before a NUL drops both.
bool IsDirectConversion(char c) {
  switch (c) {
    case '\0':
    case 'Y': case 'm': case 'd': case 'e': case 'U': case 'u': case 'W': case 'w':
    case 'H': case 'M': case 'S': case 'z': case 'Z': case 's': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string format(std::string_view fmt, seconds_t tp, int64_t fs, const time_zone& tz) {
  std::string result;
  // Conversions mostly widen: room for twice the format spares a regrowth.
  result.reserve(fmt.size() * 2);
  const absolute_result al = tz.lookup(tp);
  // The broken-down form is only needed by runs sent to strftime, and by %w.
  tm tm_value;
  bool have_tm = false;
  auto get_tm = [&]() -> const tm& {
    if (!have_tm) {
      tm_value = ToTM(al);
      have_tm = true;
    }
    return tm_value;
  };

  // Long enough for the longest conversion: %E18S or a 64-bit year.
  char buf[3 + kMaxFractionDigits + 20];
  char* const ep = buf + sizeof(buf);
  char* bp;

  const char* pending = fmt.data();  // start of text not yet output
  const char* cur = pending;
  const char* const end = pending + fmt.size();

  // Sends the pending run before the '%' at `percent` to strftime.
  auto flush = [&](const char* percent) {
    if (percent != pending) FormatTM(&result, std::string(pending, percent), get_tm());
  };

  while (cur != end) {
    const char* start = cur;
    while (cur != end && *cur != '%') ++cur;
    // Pending text that is all ordinary is copied out directly.
    if (cur != start && pending == start) {
      result.append(pending, static_cast<size_t>(cur - pending));
      pending = start = cur;
    }

    const char* const percent = cur;
    while (cur != end && *cur == '%') ++cur;
    // Pending text that is all '%': one for every pair, and a lone one at the very end.
    if (cur != start && pending == start) {
      const size_t escaped = static_cast<size_t>(cur - pending) / 2;
      result.append(pending, escaped);
      pending += escaped * 2;
      if (pending != cur && cur == end) result.push_back(*pending++);
    }

    // Only an unescaped '%' starts a conversion.
    if (cur == end || (cur - percent) % 2 == 0) continue;
    const char* const conv = cur - 1;  // the '%'

    if (IsDirectConversion(*cur)) {
      flush(conv);
      switch (*cur) {
        case 'Y':
          bp = Format64(ep, 0, al.cs.year());
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'm':
          bp = Format02d(ep, al.cs.month());
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'd':
        case 'e':
          bp = Format02d(ep, al.cs.day());
          if (*cur == 'e' && *bp == '0') *bp = ' ';
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'U':
          bp = Format02d(ep, ToWeek(civil_day(al.cs), weekday::sunday));
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'u':
          bp = Format64(ep, 0, static_cast<int>(get_weekday(al.cs)) + 1);
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'W':
          bp = Format02d(ep, ToWeek(civil_day(al.cs), weekday::monday));
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'w':
          bp = Format64(ep, 0, get_tm().tm_wday);
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'H':
          bp = Format02d(ep, al.cs.hour());
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'M':
          bp = Format02d(ep, al.cs.minute());
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'S':
          bp = Format02d(ep, al.cs.second());
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'z':
          bp = FormatOffset(ep, al.offset, OffsetForm::kHHMM);
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case 'Z':
          result.append(al.abbr);
          break;
        case 's':
          bp = Format64(ep, 0, tp);
          result.append(bp, static_cast<size_t>(ep - bp));
          break;
        case '%':
          result.push_back('%');
          break;
      }
      pending = ++cur;
      continue;
    }

    // %:z, %::z and %:::z.
    if (*cur == ':') {
      int colons = 0;
      const char* p = cur;
      while (p != end && *p == ':' && colons < 3) {
        ++colons;
        ++p;
      }
      if (p != end && *p == 'z') {
        flush(conv);
        const OffsetForm form = colons == 1   ? OffsetForm::kHH_MM
                                : colons == 2 ? OffsetForm::kHH_MM_SS
                                              : OffsetForm::kHHOptMMOptSS;
        bp = FormatOffset(ep, al.offset, form);
        result.append(bp, static_cast<size_t>(ep - bp));
        pending = cur = p + 1;
      }
      continue;
    }

    // The E extensions; anything else stays pending for strftime.
    if (*cur != 'E' || ++cur == end) continue;
    if (*cur == 'T') {
      flush(conv);
      result.push_back('T');
      pending = ++cur;
    } else if (*cur == 'z') {
      flush(conv);
      bp = FormatOffset(ep, al.offset, OffsetForm::kHH_MM);
      result.append(bp, static_cast<size_t>(ep - bp));
      pending = ++cur;
    } else if (*cur == '*' && cur + 1 != end && cur[1] == 'z') {
      flush(conv);
      bp = FormatOffset(ep, al.offset, OffsetForm::kHH_MM_SS);
      result.append(bp, static_cast<size_t>(ep - bp));
      pending = cur += 2;
    } else if (*cur == '*' && cur + 1 != end && (cur[1] == 'S' || cur[1] == 'f')) {
      flush(conv);
      char* cp = ep;
      bp = Format64(cp, kFemtoDigits, fs);
      while (cp != bp && cp[-1] == '0') --cp;
      if (cur[1] == 'S') {
        if (cp != bp) *--bp = '.';
        bp = Format02d(bp, al.cs.second());
      } else if (cp == bp) {
        *--bp = '0';
      }
      result.append(bp, static_cast<size_t>(cp - bp));
      pending = cur += 2;
    } else if (*cur == '4' && cur + 1 != end && cur[1] == 'Y') {
      flush(conv);
      bp = Format64(ep, 4, al.cs.year());
      result.append(bp, static_cast<size_t>(ep - bp));
      pending = cur += 2;
    } else if (*cur >= '0' && *cur <= '9') {
      int n = 0;
      const char* np = ParseCount(cur, end, kMaxFractionCount, &n);
      if (np != nullptr && np != end && (*np == 'S' || *np == 'f')) {
        flush(conv);
        bp = ep;
        if (n > 0) {
          if (n > kMaxFractionDigits) n = kMaxFractionDigits;
          const int64_t digits = n > kFemtoDigits ? fs * kExp10[n - kFemtoDigits]
                                                  : fs / kExp10[kFemtoDigits - n];
          bp = Format64(bp, n, digits);
          if (*np == 'S') *--bp = '.';
        }
        if (*np == 'S') bp = Format02d(bp, al.cs.second());
        result.append(bp, static_cast<size_t>(ep - bp));
        pending = cur = np + 1;
      }
    }
  }

  if (pending != end) FormatTM(&result, std::string(pending, end), get_tm());
  return result;
}

}  // namespace detail
}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
