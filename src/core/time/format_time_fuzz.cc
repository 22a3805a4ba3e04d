// Fuzz target: FormatTime against the C library's strftime on a broken-down time computed here.
//
// The reference breaks the time down itself (the civil date of the zone's local seconds, checked
// against gmtime_r wherever that works, with the zone's offset, and for a zone file the offset
// and abbreviation checked against localtime_r over the years the C library covers) and renders
// the format by the rules of time_zone_format.h: the conversions listed there from the broken-down
// fields (those that strftime also defines compared with strftime's rendering, %Y and %s with
// 64-bit values, the offsets, fractions and %E4Y by their stated forms), every other run of the
// format through strftime on a struct tm that carries the zone's offset and abbreviation, and the
// infinite future and past as their fixed texts whatever the format.
//
// Input: one byte for the zone (UTC, a fixed offset of up to a day read from the next bytes, or a
// zone file), then the time (the infinite future or past, or seconds anywhere in the 64-bit range,
// near the epoch, near either end or where the year leaves the int range, and quarter
// nanoseconds), then the format as items of one
// byte each: a literal byte, '%' runs, a conversion rendered here, a colon or E form, a strftime
// conversion with or without flags and width, or '%' and any byte.
#include <time.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/numeric/int128.h"
#include "core/strings/escaping.h"
#include "core/time/internal/time_zone.h"
#include "core/time/time_zone.h"
#include "testing/fuzz_input.h"

namespace {

using core::int128;
namespace tzdb = core::time_internal::tzdb;

constexpr int kFormatTimeFuzzMaxItems = 24;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int32_t kMaxFixedOffsetSeconds = 86'400;
constexpr int64_t kTicksPerSecond = 4'000'000'000;
constexpr int64_t kFemtosecondsPerTick = 250'000;
constexpr int kFemtoDigits = 15;
constexpr int kMaxFractionDigits = 18;  // %E#S and %E#f show at most this many
constexpr int kMaxFractionCount = 1024;  // a larger # is no conversion
constexpr size_t kStrftimeFactor = 16;   // a strftime run renders in at most 16 times its size
// The years over which the C library's zone rules are compared with the zone's own.
constexpr int64_t kLibcZoneFirstYear = 1900;
constexpr int64_t kLibcZoneLastYear = 2200;

constexpr const char* kZoneFiles[] = {
    "Europe/Paris",     "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
    "America/St_Johns", "Pacific/Chatham",  "Africa/Monrovia",     "Europe/Dublin",
};

// ---------------------------------------------------------------------------------------------
// The civil calendar, proleptic Gregorian, over 64-bit day counts.

int64_t FloorDiv(int128 a, int64_t b) {
  int128 q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return static_cast<int64_t>(q);
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int wday;  // 0 = Sunday
  int yday;  // 0-based
};

Civil CivilFromLocalSeconds(int128 local) {
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int secs = static_cast<int>(local - static_cast<int128>(days) * kSecondsPerDay);
  const int64_t z = days + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  c.wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1));
  return c;
}

// ---------------------------------------------------------------------------------------------
// The zone and the time.

struct Zone {
  core::TimeZone tz;
  std::string file;  // the zone file's name, or empty for UTC and fixed offsets
  int32_t fixed_offset = 0;
};

Zone ReadZone(testing::FuzzInput& in) {
  Zone z;
  const uint8_t pick = in.Byte();
  if (pick % 4 == 0) return z;
  if (pick % 4 == 1) {
    const int32_t magnitude = static_cast<int32_t>(in.Uint64() % (kMaxFixedOffsetSeconds + 1));
    // Small offsets, and whole hours and minutes, come up often.
    int32_t offset = pick / 4 % 4 == 0 ? magnitude % 120 : magnitude;
    if (pick / 4 % 4 == 1) offset -= offset % 60;
    if ((pick & 0x40) != 0) offset = -offset;
    char name[32];
    std::snprintf(name, sizeof(name), "Fixed/UTC%c%02d:%02d:%02d", offset < 0 ? '-' : '+',
                  std::abs(offset) / 3600, std::abs(offset) / 60 % 60, std::abs(offset) % 60);
    tzdb::time_zone handle;
    CHECK(tzdb::time_zone::Impl::LoadTimeZone(name, &handle)) << name;
    z.tz = core::TimeZone(handle);
    z.fixed_offset = offset;
    return z;
  }
  z.file = kZoneFiles[pick / 4 % (sizeof(kZoneFiles) / sizeof(kZoneFiles[0]))];
  tzdb::time_zone handle;
  CHECK(tzdb::time_zone::Impl::LoadTimeZone(z.file, &handle)) << z.file;
  z.tz = core::TimeZone(handle);
  return z;
}

struct Instant {
  enum { kFinite, kFuture, kPast } kind = kFinite;
  int64_t seconds = 0;
  uint32_t ticks = 0;  // quarter nanoseconds
};

Instant ReadInstant(testing::FuzzInput& in) {
  Instant t;
  const uint8_t pick = in.Byte();
  const uint64_t raw = in.Uint64();
  switch (pick % 8) {
    case 0:
      t.kind = pick % 16 == 0 ? Instant::kFuture : Instant::kPast;
      return t;
    case 1:
      t.seconds = static_cast<int64_t>(raw);
      break;
    case 2:
      t.seconds = INT64_MAX - static_cast<int64_t>(raw % 200'000);
      break;
    case 3:
      t.seconds = INT64_MIN + static_cast<int64_t>(raw % 200'000);
      break;
    case 6: {
      // Within a year of where the year leaves the range of tm_year.
      const int64_t year = (pick & 0x80) != 0 ? int64_t{INT_MAX} + 1900 : int64_t{INT_MIN} + 1900;
      const int64_t year_seconds = 366 * kSecondsPerDay;
      t.seconds = DaysFromCivil(year, 1, 1) * kSecondsPerDay +
                  static_cast<int64_t>(raw % (2 * year_seconds)) - year_seconds;
      break;
    }
    case 4:
      // Years -9999 to 9999.
      t.seconds = -377'705'116'800 + static_cast<int64_t>(raw % 631'139'040'000);
      break;
    default:
      // Years 1901 to 2100.
      t.seconds = -2'177'452'800 + static_cast<int64_t>(raw % 6'311'433'600);
      break;
  }
  const uint32_t tick_raw = static_cast<uint32_t>(in.Uint64());
  t.ticks = static_cast<uint32_t>(tick_raw % kTicksPerSecond);
  // Round fractions now and then: whole milli-, micro- and nanoseconds.
  if (pick / 8 % 4 == 1) t.ticks -= t.ticks % 4'000'000;
  if (pick / 8 % 4 == 2) t.ticks -= t.ticks % 4'000;
  if (pick / 8 % 4 == 3) t.ticks -= t.ticks % 4;
  return t;
}

core::Time ToTime(const Instant& t) {
  if (t.kind == Instant::kFuture) return core::InfiniteFuture();
  if (t.kind == Instant::kPast) return core::InfinitePast();
  return core::time_internal::FromUnixDuration(
      core::time_internal::MakeDuration(t.seconds, t.ticks));
}

// The broken-down time in the zone: the fields, the offset and the abbreviation.
struct Broken {
  Civil civil;
  int32_t offset;
  bool is_dst;
  std::string abbr;
  struct tm tm;
};

// The abbreviation of a fixed offset: its sign and hours, with minutes and seconds when they are
// not zero; "UTC" for no offset.
std::string FixedAbbr(int32_t offset) {
  if (offset == 0) return "UTC";
  const int32_t m = offset < 0 ? -offset : offset;
  char text[16];
  if (m % 60 != 0) {
    std::snprintf(text, sizeof(text), "%c%02d%02d%02d", offset < 0 ? '-' : '+', m / 3600,
                  m / 60 % 60, m % 60);
  } else if (m / 60 % 60 != 0) {
    std::snprintf(text, sizeof(text), "%c%02d%02d", offset < 0 ? '-' : '+', m / 3600, m / 60 % 60);
  } else {
    std::snprintf(text, sizeof(text), "%c%02d", offset < 0 ? '-' : '+', m / 3600);
  }
  return text;
}

// The C library's view of a zone file, through TZ (set only when the zone changes).
bool LibcLocalTime(const std::string& zone, int64_t seconds, struct tm* out) {
  static std::string current;
  if (current != zone) {
    setenv("TZ", (":" + zone).c_str(), 1);
    tzset();
    current = zone;
  }
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, out) != nullptr;
}

Broken BreakDown(const Zone& z, const Instant& t) {
  Broken b;
  const core::TimeZone::CivilInfo info = z.tz.At(ToTime(t));
  if (!z.file.empty()) {
    b.offset = info.offset;
    b.is_dst = info.is_dst;
    b.abbr = info.zone_abbr;
  } else {
    b.offset = z.fixed_offset;
    b.is_dst = false;
    b.abbr = FixedAbbr(z.fixed_offset);
    CHECK_EQ(info.offset, b.offset);
    CHECK_EQ(std::string(info.zone_abbr), b.abbr) << "offset " << b.offset;
  }
  b.civil = CivilFromLocalSeconds(static_cast<int128>(t.seconds) + b.offset);
  const Civil& c = b.civil;
  CHECK(info.cs == core::CivilSecond(c.year, c.month, c.day, c.hour, c.minute, c.second))
      << t.seconds << " in " << z.tz.name() << ": the zone says " << info.cs.year() << "-"
      << info.cs.month() << "-" << info.cs.day() << " " << info.cs.hour() << ":"
      << info.cs.minute() << ":" << info.cs.second() << ", the reference " << c.year << "-"
      << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;

  // The calendar arithmetic above agrees with the C library's where that has the year.
  struct tm utc;
  const int128 local = static_cast<int128>(t.seconds) + b.offset;
  const time_t tt = static_cast<time_t>(local);
  if (local >= INT64_MIN && local <= INT64_MAX && gmtime_r(&tt, &utc) != nullptr) {
    CHECK(utc.tm_year + int64_t{1900} == c.year && utc.tm_mon + 1 == c.month &&
          utc.tm_mday == c.day && utc.tm_hour == c.hour && utc.tm_min == c.minute &&
          utc.tm_sec == c.second && utc.tm_wday == c.wday && utc.tm_yday == c.yday)
        << "the reference calendar is wrong at " << t.seconds;
  }
  // The zone's rules agree with the C library's over the years it covers.
  if (!z.file.empty() && c.year >= kLibcZoneFirstYear && c.year <= kLibcZoneLastYear) {
    struct tm local;
    CHECK(LibcLocalTime(z.file, t.seconds, &local));
    CHECK_EQ(local.tm_gmtoff, b.offset) << z.file << " at " << t.seconds;
    CHECK_EQ(std::string(local.tm_zone), b.abbr) << z.file << " at " << t.seconds;
    CHECK_EQ(local.tm_isdst > 0, b.is_dst) << z.file << " at " << t.seconds;
  }

  std::memset(&b.tm, 0, sizeof(b.tm));
  b.tm.tm_sec = c.second;
  b.tm.tm_min = c.minute;
  b.tm.tm_hour = c.hour;
  b.tm.tm_mday = c.day;
  b.tm.tm_mon = c.month - 1;
  // strftime sees the year clamped to the int range.
  const int64_t tm_year = c.year - 1900;
  b.tm.tm_year = tm_year < INT_MIN ? INT_MIN : tm_year > INT_MAX ? INT_MAX
                                                                 : static_cast<int>(tm_year);
  b.tm.tm_wday = c.wday;
  b.tm.tm_yday = c.yday;
  b.tm.tm_isdst = b.is_dst ? 1 : 0;
  b.tm.tm_gmtoff = b.offset;
  b.tm.tm_zone = nullptr;  // set by the caller, which owns the text
  return b;
}

// ---------------------------------------------------------------------------------------------
// The reference rendering.

// strftime of one conversion that it defines too.
std::string Strftime(const char* conversion, const struct tm& tm) {
  char buf[128];
  const size_t n = strftime(buf, sizeof(buf), conversion, &tm);
  return std::string(buf, n);
}

// An offset as sign and hours, then minutes and seconds as `fields` asks (2 or 3, or 0 for
// minutes and seconds only when not zero), with `sep` between; a negative offset that shows as
// zero takes '+'.
std::string Offset(int32_t offset, int fields, const char* sep) {
  const int32_t m = offset < 0 ? -offset : offset;
  const int hours = m / 3600;
  const int minutes = m / 60 % 60;
  const int seconds = m % 60;
  char text[32];
  int n = std::snprintf(text, sizeof(text), "%02d", hours);
  bool shows_nonzero = hours != 0;
  if (fields >= 2 || (fields == 0 && (minutes != 0 || seconds != 0))) {
    n += std::snprintf(text + n, sizeof(text) - n, "%s%02d", sep, minutes);
    shows_nonzero = shows_nonzero || minutes != 0;
  }
  if (fields >= 3 || (fields == 0 && seconds != 0)) {
    n += std::snprintf(text + n, sizeof(text) - n, "%s%02d", sep, seconds);
    shows_nonzero = shows_nonzero || seconds != 0;
  }
  return (offset < 0 && shows_nonzero ? "-" : "+") + std::string(text, n);
}

// The 18 fraction digits of the sub-second part.
std::string Fraction18(uint32_t ticks) {
  char text[32];
  std::snprintf(text, sizeof(text), "%0*lld000", kFemtoDigits,
                static_cast<long long>(ticks * kFemtosecondsPerTick));
  return text;
}

std::string StripZeros(std::string s) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

class Renderer {
 public:
  Renderer(const Broken& b, const Instant& t) : b_(b), t_(t) {}

  std::string Render(std::string_view f) {
    size_t i = 0;
    while (i < f.size()) {
      if (f[i] != '%') {
        Text(std::string_view(&f[i], 1));
        ++i;
        continue;
      }
      size_t k = 0;
      while (i + k < f.size() && f[i + k] == '%') ++k;
      for (size_t pair = 0; pair < k / 2; ++pair) Text("%%", "%");
      i += k;
      if (k % 2 == 0) continue;
      if (i == f.size()) {
        Text("%", "%");  // a lone '%' at the end
        continue;
      }
      // One '%' before f[i].
      std::string direct;
      const size_t used = Direct(f.substr(i), &direct);
      if (used != 0) {
        Flush();
        out_ += direct;
        i += used;
        continue;
      }
      // Not rendered here: the '%' and an 'E' after it go to strftime with what follows.
      run_ += '%';
      if (f[i] == 'E') {
        run_ += 'E';
        ++i;
      }
    }
    Flush();
    return out_;
  }

 private:
  // Literal text: as itself outside a strftime run, `in_run` inside one.
  void Text(std::string_view as_is, std::string_view in_run = {}) {
    if (run_.empty()) {
      out_.append(in_run.empty() ? as_is : in_run);
    } else {
      run_.append(as_is);
    }
  }

  // A run goes to strftime in pieces between NULs, which stay in the text; a piece shows only
  // when it renders as something within the room allowed for it.
  void Flush() {
    size_t start = 0;
    while (!run_.empty()) {
      size_t nul = run_.find('\0', start);
      if (nul == std::string::npos) nul = run_.size();
      const std::string piece = run_.substr(start, nul - start);
      if (!piece.empty()) {
        std::string buf(piece.size() * kStrftimeFactor, '\0');
        const size_t n = strftime(buf.data(), buf.size(), piece.c_str(), &b_.tm);
        out_.append(buf.data(), n);
      }
      if (nul == run_.size()) break;
      out_.push_back('\0');
      start = nul + 1;
    }
    run_.clear();
  }

  // The conversion that `s` (the text after a '%') starts, when it is one rendered here: the
  // characters it takes, and its text in *out; 0 otherwise.
  size_t Direct(std::string_view s, std::string* out) const {
    const Civil& c = b_.civil;
    // strftime's %Y adds 1900 to tm_year in an int.
    const bool strftime_year = b_.tm.tm_year == c.year - 1900 && c.year <= INT_MAX;
    switch (s[0]) {
      case '\0':
        return 1;  // a '%' before a NUL drops both
      case 'Y':
        *out = strftime_year ? Strftime("%Y", b_.tm) : std::to_string(c.year);
        return 1;
      case 'm': case 'd': case 'e': case 'U': case 'u': case 'W': case 'w': case 'H': case 'M':
      case 'S': {
        const char conversion[] = {'%', s[0], '\0'};
        *out = Strftime(conversion, b_.tm);
        return 1;
      }
      case 'z':
        // strftime's, except that a negative offset of less than a minute shows as +0000.
        *out = b_.offset < 0 && b_.offset > -60 ? "+0000" : Strftime("%z", b_.tm);
        CHECK(*out == Offset(b_.offset, 2, "")) << "offset " << b_.offset;
        return 1;
      case 'Z':
        *out = Strftime("%Z", b_.tm);
        return 1;
      case 's':
        *out = std::to_string(t_.seconds);
        return 1;
      case ':': {
        size_t colons = 0;
        while (colons < 3 && colons < s.size() && s[colons] == ':') ++colons;
        if (colons >= s.size() || s[colons] != 'z') return 0;
        *out = Offset(b_.offset, colons == 3 ? 0 : static_cast<int>(colons) + 1, ":");
        return colons + 1;
      }
      case 'E':
        return Extended(s.substr(1), out);
      default:
        return 0;
    }
  }

  // After "%E".
  size_t Extended(std::string_view s, std::string* out) const {
    if (s.empty()) return 0;
    const std::string seconds = Strftime("%S", b_.tm);
    const std::string fraction = Fraction18(t_.ticks);
    if (s[0] == 'T') {
      *out = "T";
      return 2;
    }
    if (s[0] == 'z') {
      *out = Offset(b_.offset, 2, ":");
      return 2;
    }
    if (s.substr(0, 2) == "*z") {
      *out = Offset(b_.offset, 3, ":");
      return 3;
    }
    if (s.substr(0, 2) == "*S") {
      const std::string digits = StripZeros(fraction);
      *out = digits.empty() ? seconds : seconds + "." + digits;
      return 3;
    }
    if (s.substr(0, 2) == "*f") {
      const std::string digits = StripZeros(fraction);
      *out = digits.empty() ? "0" : digits;
      return 3;
    }
    if (s.substr(0, 2) == "4Y") {
      const int64_t y = b_.civil.year;
      char text[32];
      std::snprintf(text, sizeof(text), y < 0 ? "-%03lld" : "%04lld",
                    static_cast<long long>(y < 0 ? -y : y));
      *out = text;
      return 3;
    }
    size_t k = 0;
    int count = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
      count = count * 10 + (s[k] - '0');
      if (count > kMaxFractionCount) return 0;
      ++k;
    }
    if (k == 0 || k == s.size() || (s[k] != 'S' && s[k] != 'f')) return 0;
    const std::string digits = fraction.substr(0, std::min(count, kMaxFractionDigits));
    if (s[k] == 'f') {
      *out = digits;
    } else {
      *out = digits.empty() ? seconds : seconds + "." + digits;
    }
    return k + 2;
  }

  const Broken& b_;
  const Instant& t_;
  std::string out_;
  std::string run_;  // text bound for strftime
};

// ---------------------------------------------------------------------------------------------
// Building a format.

constexpr char kDirect[] = "YmdeUuWwHMSzZs";
constexpr char kStrftime[] = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ+";
constexpr char kStrftimeFlags[] = "_-0^#";
constexpr const char* kExtended[] = {"T", "z", "*z", "*S", "*f", "4Y", "*", "4", "**S"};

std::string BuildFormat(testing::FuzzInput& in) {
  std::string f;
  const int items = 1 + in.Byte() % kFormatTimeFuzzMaxItems;
  for (int item = 0; item < items && !in.empty(); ++item) {
    const uint8_t kind = in.Byte();
    const uint8_t b = in.Byte();
    switch (kind % 8) {
      case 0:
        f += static_cast<char>(b);
        break;
      case 1:
        f.append(1 + b % 3, '%');
        break;
      case 2:
        f += '%';
        f += kDirect[b % (sizeof(kDirect) - 1)];
        break;
      case 3:
        f += '%';
        f.append(1 + b % 4, ':');
        f += (b & 0x80) != 0 ? 'Z' : 'z';
        break;
      case 4:
        f += "%E";
        if (b % 4 == 0) {
          f += std::to_string(in.Uint16() % 1100);
          f += (b & 4) != 0 ? 'S' : 'f';
        } else if (b % 4 == 1) {
          f += std::to_string(b / 4 % 20) + ((b & 0x80) != 0 ? "f" : "S");
        } else {
          f += kExtended[b / 4 % (sizeof(kExtended) / sizeof(kExtended[0]))];
        }
        break;
      case 5:
        f += '%';
        f += kStrftime[b % (sizeof(kStrftime) - 1)];
        break;
      case 6: {
        f += '%';
        f += kStrftimeFlags[b % 5];
        if ((b & 0x08) != 0) f += std::to_string(b / 16 % 12);
        const uint8_t c = in.Byte();
        if ((c & 0xC0) == 0x40) f += (c & 0x20) != 0 ? 'E' : 'O';
        f += kStrftime[c % (sizeof(kStrftime) - 1)];
        break;
      }
      default:
        f += '%';
        f += static_cast<char>(b);
        break;
    }
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FuzzInput in(data, size);
  const Zone zone = ReadZone(in);
  const Instant t = ReadInstant(in);
  const std::string format = BuildFormat(in);
  std::string want;
  if (t.kind == Instant::kFuture) {
    want = "infinite-future";
  } else if (t.kind == Instant::kPast) {
    want = "infinite-past";
  } else {
    Broken b = BreakDown(zone, t);
    b.tm.tm_zone = b.abbr.c_str();
    want = Renderer(b, t).Render(format);
  }
  // After the reference, which may set TZ: strftime's own %s (as in "%-s") counts the civil time
  // in the process's zone, so both must see the same one.
  const std::string got = core::FormatTime(format, ToTime(t), zone.tz);
  CHECK(got == want) << core::CHexEscape(format) << " at " << t.seconds << " s + " << t.ticks
                     << " / 4 ns in " << zone.tz.name() << ": got " << core::CHexEscape(got)
                     << ", want " << core::CHexEscape(want);
  return 0;
}
