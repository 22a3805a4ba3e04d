#include "core/time/internal/time_zone_info.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "core/time/internal/posix_tz.h"
#include "core/time/internal/zone_info_source.h"

namespace core {
namespace time_internal {
namespace tzdb {

namespace {

using detail::civil_second;

constexpr size_t kHeaderSize = 44;
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kTtisutcntOffset = 20;
constexpr size_t kTtisstdcntOffset = 24;
constexpr size_t kLeapcntOffset = 28;
constexpr size_t kTimecntOffset = 32;
constexpr size_t kTypecntOffset = 36;
constexpr size_t kCharcntOffset = 40;
constexpr size_t kTypeRecordSize = 6;
constexpr size_t kLeapRecordSize = 8;  // in version 1 data
constexpr int32_t kSecsPerDay = 24 * 60 * 60;
constexpr int64_t kSecsPer400Years = 146'097LL * kSecsPerDay;
// A transition this early marks the start of the list, not a change.
constexpr int64_t kBigBang = -(int64_t{1} << 59);
// Stored transition times lie within [kBigBang, kLatestTransition], about 18 billion years either
// way: far enough from the int64 limits that the rule's 400 years and the offsets fit after them.
constexpr int64_t kLatestTransition = int64_t{1} << 59;
// The largest shift in 400-year cycles whose seconds still fit in an int64.
constexpr int64_t kMaxShiftCycles = std::numeric_limits<int64_t>::max() / kSecsPer400Years;
// Transitions generated from the footer rule: two a year for 401 years.
constexpr size_t kExtendedTransitions = 2 * 401;
// The data block is read in pieces of at most this size, so that a header claiming more data
// than the source holds fails at the end of the data instead of allocating for its claim.
constexpr size_t kReadChunk = 64 * 1024;

constexpr int64_t kint64max = std::numeric_limits<int64_t>::max();
constexpr int64_t kint64min = std::numeric_limits<int64_t>::min();

// Cumulative days before each month (1-13), without and with February 29.
constexpr int kMonthOffsets[2][1 + 13] = {
    {-1, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {-1, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

int64_t DecodeSigned(const unsigned char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

bool IsLeap(int64_t year) { return detail::impl::is_leap_year(year); }

// Seconds from 00:00 on January 1 to the rule's moment in a year whose January 1 falls on
// `jan1_weekday` (sunday 0).
int64_t TransOffset(bool leap_year, int jan1_weekday, const PosixTransition& pt) {
  int64_t days = 0;
  switch (pt.date.fmt) {
    case PosixTransition::J:
      days = pt.date.j.day;
      if (!leap_year || days < 60) days -= 1;
      break;
    case PosixTransition::N:
      days = pt.date.n.day;
      break;
    case PosixTransition::M: {
      const bool last_week = pt.date.m.week == 5;
      days = kMonthOffsets[leap_year][pt.date.m.month + (last_week ? 1 : 0)];
      const int weekday = static_cast<int>((jan1_weekday + days) % 7);
      if (last_week) {
        days -= (weekday + 7 - 1 - pt.date.m.weekday) % 7 + 1;
      } else {
        days += (pt.date.m.weekday + 7 - weekday) % 7;
        days += (pt.date.m.week - 1) * 7;
      }
      break;
    }
  }
  return days * kSecsPerDay + pt.time.offset;
}

// The rule keeps daylight time all year: it starts at 00:00 on day 0 and ends at 24:00 standard
// time on the last day.
bool AllYearDaylight(const PosixTimeZone& posix) {
  return posix.dst_start.date.fmt == PosixTransition::N && posix.dst_start.date.n.day == 0 &&
         posix.dst_start.time.offset == 0 && posix.dst_end.date.fmt == PosixTransition::J &&
         posix.dst_end.date.j.day == 365 &&
         posix.dst_end.time.offset + posix.std_offset - posix.dst_offset == kSecsPerDay;
}

civil_second WithYear(const civil_second& cs, int64_t year) {
  return civil_second(year, cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second());
}

civil_result Unique(int64_t t) { return {civil_result::UNIQUE, t, t, t}; }

civil_result Skipped(const Transition& tr, const civil_second& cs) {
  return {civil_result::SKIPPED, (tr.at - 1) + (cs - tr.civil_before), tr.at,
          tr.at - (tr.civil_at - cs)};
}

civil_result Repeated(const Transition& tr, const civil_second& cs) {
  return {civil_result::REPEATED, (tr.at - 1) - (tr.civil_before - cs), tr.at,
          tr.at + (cs - tr.civil_at)};
}

int PosixWeekday(detail::weekday wd) {
  // sunday 0, monday 1, ...
  return (static_cast<int>(wd) + 1) % 7;
}

}  // namespace

bool TimeZoneInfo::Header::Build(const unsigned char* tzh) {
  const int64_t counts[] = {
      DecodeSigned(tzh + kTimecntOffset, 4),   DecodeSigned(tzh + kTypecntOffset, 4),
      DecodeSigned(tzh + kCharcntOffset, 4),   DecodeSigned(tzh + kLeapcntOffset, 4),
      DecodeSigned(tzh + kTtisstdcntOffset, 4), DecodeSigned(tzh + kTtisutcntOffset, 4),
  };
  for (int64_t c : counts) {
    if (c < 0) return false;
  }
  timecnt = static_cast<size_t>(counts[0]);
  typecnt = static_cast<size_t>(counts[1]);
  charcnt = static_cast<size_t>(counts[2]);
  leapcnt = static_cast<size_t>(counts[3]);
  ttisstdcnt = static_cast<size_t>(counts[4]);
  ttisutcnt = static_cast<size_t>(counts[5]);
  return true;
}

uint64_t TimeZoneInfo::Header::DataLength(size_t time_len) const {
  // Each count is below 2^31, so no sum overflows 64 bits.
  return uint64_t{timecnt} * (time_len + 1) + uint64_t{typecnt} * kTypeRecordSize + charcnt +
         uint64_t{leapcnt} * (time_len + 4) + ttisstdcnt + ttisutcnt;
}

absolute_result TimeZoneInfo::LocalTime(int64_t t, const TransitionType& tt) const {
  // Two civil additions, so that no 64-bit sum overflows.
  return {civil_second() + t + tt.offset, tt.offset, tt.dst, &abbr_text_[tt.abbr_at]};
}

absolute_result TimeZoneInfo::LocalTime(int64_t t, const Transition& tr) const {
  const TransitionType& tt = types_[tr.type];
  return {tr.civil_at + (t - tr.at), tt.offset, tt.dst, &abbr_text_[tt.abbr_at]};
}

bool TimeZoneInfo::EquivTransitions(uint8_t a, uint8_t b) const {
  if (a == b) return true;
  const TransitionType& ta = types_[a];
  const TransitionType& tb = types_[b];
  return ta.offset == tb.offset && ta.dst == tb.dst && ta.abbr_at == tb.abbr_at;
}

bool TimeZoneInfo::GetTransitionType(int32_t offset, bool dst, const std::string& abbr,
                                     uint8_t* index) {
  size_t type_index = 0;
  size_t abbr_index = abbr_text_.size();
  for (; type_index != types_.size(); ++type_index) {
    const TransitionType& tt = types_[type_index];
    if (abbr == &abbr_text_[tt.abbr_at]) abbr_index = tt.abbr_at;
    if (tt.offset == offset && tt.dst == dst && abbr_index == tt.abbr_at) break;
  }
  if (type_index > 255 || abbr_index > 255) return false;  // indices are 8 bits
  if (type_index == types_.size()) {
    TransitionType tt{};
    tt.offset = offset;
    tt.dst = dst;
    if (abbr_index == abbr_text_.size()) {
      abbr_text_.append(abbr);
      abbr_text_.push_back('\0');
    }
    tt.abbr_at = static_cast<uint8_t>(abbr_index);
    types_.push_back(tt);
  }
  *index = static_cast<uint8_t>(type_index);
  return true;
}

bool TimeZoneInfo::ExtendTransitions() {
  rule_extended_ = false;
  if (rule_text_.empty()) return true;  // the last type continues forever

  PosixTimeZone posix;
  if (!ParsePosixSpec(rule_text_, &posix)) return false;

  uint8_t std_type;
  if (!GetTransitionType(posix.std_offset, false, posix.std_abbr, &std_type)) return false;
  if (posix.dst_abbr.empty()) return EquivTransitions(transitions_.back().type, std_type);

  uint8_t dst_type;
  if (!GetTransitionType(posix.dst_offset, true, posix.dst_abbr, &dst_type)) return false;
  if (AllYearDaylight(posix)) return EquivTransitions(transitions_.back().type, dst_type);

  transitions_.reserve(transitions_.size() + kExtendedTransitions);
  rule_extended_ = true;

  const Transition& last = transitions_.back();
  int64_t year = LocalTime(last.at, types_[last.type]).cs.year();
  bool leap_year = IsLeap(year);
  const civil_second jan1(year);
  int64_t jan1_time = jan1 - civil_second();
  int jan1_weekday = PosixWeekday(detail::get_weekday(jan1));

  Transition dst = {0, dst_type, civil_second(), civil_second()};
  Transition std = {0, std_type, civil_second(), civil_second()};
  for (const int64_t limit = year + 400;; ++year) {
    dst.at = jan1_time + TransOffset(leap_year, jan1_weekday, posix.dst_start) - posix.std_offset;
    std.at = jan1_time + TransOffset(leap_year, jan1_weekday, posix.dst_end) - posix.dst_offset;
    const Transition& a = dst.at < std.at ? dst : std;
    const Transition& b = dst.at < std.at ? std : dst;
    if (transitions_.back().at < b.at) {
      if (transitions_.back().at < a.at) transitions_.push_back(a);
      transitions_.push_back(b);
    }
    if (year == limit) break;
    const int days = leap_year ? 366 : 365;
    jan1_time += int64_t{days} * kSecsPerDay;
    jan1_weekday = (jan1_weekday + days) % 7;
    leap_year = !leap_year && IsLeap(year + 1);
  }
  rule_last_year_ = year;
  return true;
}

bool TimeZoneInfo::Load(ZoneInfoSource* source) {
  unsigned char tzh[kHeaderSize];
  if (source->Read(tzh, kHeaderSize) != kHeaderSize) return false;
  if (memcmp(tzh + kMagicOffset, "TZif", 4) != 0) return false;
  Header hdr;
  if (!hdr.Build(tzh)) return false;

  size_t time_len = 4;
  if (tzh[kVersionOffset] != 0) {
    // Version 2 and later repeat the data with 64-bit times after the version 1 block.
    const uint64_t skip = hdr.DataLength(time_len);
    if (skip > std::numeric_limits<size_t>::max() || source->Skip(static_cast<size_t>(skip)) != 0) {
      return false;
    }
    time_len = 8;
    if (source->Read(tzh, kHeaderSize) != kHeaderSize) return false;
    if (memcmp(tzh + kMagicOffset, "TZif", 4) != 0 || tzh[kVersionOffset] == 0) return false;
    if (!hdr.Build(tzh)) return false;
  }

  if (hdr.typecnt == 0 || hdr.leapcnt != 0) return false;
  if (hdr.ttisstdcnt != 0 && hdr.ttisstdcnt != hdr.typecnt) return false;
  if (hdr.ttisutcnt != 0 && hdr.ttisutcnt != hdr.typecnt) return false;

  // The data block, grown only as far as the source really has bytes.
  const uint64_t want = hdr.DataLength(time_len);
  std::vector<unsigned char> data;
  while (data.size() < want) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(want - data.size(), kReadChunk));
    const size_t old_size = data.size();
    data.resize(old_size + piece);
    if (source->Read(data.data() + old_size, piece) != piece) return false;
  }
  const unsigned char* bp = data.data();

  transitions_.clear();
  transitions_.reserve(hdr.timecnt + 2);
  for (size_t i = 0; i < hdr.timecnt; ++i) {
    const int64_t at = DecodeSigned(bp, time_len);
    bp += time_len;
    if (at < kBigBang || at > kLatestTransition) return false;
    if (i != 0 && at <= transitions_.back().at) return false;
    transitions_.push_back({at, 0, civil_second(), civil_second()});
  }
  bool seen_type_0 = false;
  for (size_t i = 0; i < hdr.timecnt; ++i) {
    const uint8_t type = *bp++;
    if (type >= hdr.typecnt) return false;
    if (type == 0) seen_type_0 = true;
    transitions_[i].type = type;
  }

  types_.clear();
  types_.reserve(hdr.typecnt + 2);
  for (size_t i = 0; i < hdr.typecnt; ++i) {
    TransitionType tt{};
    const int64_t offset = DecodeSigned(bp, 4);
    if (offset <= -kSecsPerDay || offset >= kSecsPerDay) return false;
    tt.offset = static_cast<int32_t>(offset);
    tt.dst = bp[4] != 0;
    if (bp[5] >= hdr.charcnt) return false;
    tt.abbr_at = bp[5];
    bp += kTypeRecordSize;
    types_.push_back(tt);
  }

  // The type before the first transition: the first standard-time type, searching from the
  // first transition's type when type 0 is daylight time.
  initial_type_ = 0;
  if (seen_type_0 && hdr.timecnt != 0) {
    size_t index = 0;
    if (types_[0].dst) {
      index = transitions_[0].type;
      while (index != 0 && types_[index].dst) --index;
    }
    while (index != hdr.typecnt && types_[index].dst) ++index;
    if (index != hdr.typecnt && index <= 255) initial_type_ = static_cast<uint8_t>(index);
  }

  abbr_text_.clear();
  abbr_text_.reserve(hdr.charcnt + 10);
  abbr_text_.assign(reinterpret_cast<const char*>(bp), hdr.charcnt);
  bp += hdr.charcnt;
  // The standard/wall and UT/local indicators are not needed.

  rule_text_.clear();
  if (tzh[kVersionOffset] != 0) {
    char c;
    if (source->Read(&c, 1) != 1 || c != '\n') return false;
    for (;;) {
      if (source->Read(&c, 1) != 1) return false;
      if (c == '\n') break;
      rule_text_.push_back(c);
    }
  }

  if (data_version_.empty()) data_version_ = source->Version();

  // Trailing transitions that change nothing are dropped; the rule recreates what is needed.
  while (transitions_.size() > 1 &&
         EquivTransitions(transitions_[transitions_.size() - 1].type,
                          transitions_[transitions_.size() - 2].type)) {
    transitions_.pop_back();
  }

  if (transitions_.empty() || transitions_.front().at >= 0) {
    transitions_.insert(transitions_.begin(),
                        Transition{kBigBang, initial_type_, civil_second(), civil_second()});
  }

  if (!ExtendTransitions()) return false;

  // A zone whose changes all precede the epoch still gets one after it, for the lookup hints.
  // Not after generated ones: times past them map back into them by whole 400-year cycles, and
  // a change that the rule does not make would stop that (a file without transitions has its
  // rule's years generated from the start of the time line on).
  if (!rule_extended_ && transitions_.back().at < 0) {
    const uint8_t type = transitions_.back().type;
    transitions_.push_back(
        Transition{std::numeric_limits<int32_t>::max(), type, civil_second(), civil_second()});
  }

  uint8_t prev_type = initial_type_;
  for (size_t i = 0; i < transitions_.size(); ++i) {
    Transition& tr = transitions_[i];
    tr.civil_before = LocalTime(tr.at, types_[prev_type]).cs - 1;
    tr.civil_at = LocalTime(tr.at, types_[tr.type]).cs;
    // An offset change may not cross another. Nor may the last local time before a change
    // precede the last one before the previous change: local times lived before that change
    // would then count as skipped by this one.
    if (i != 0 && (tr.civil_at <= transitions_[i - 1].civil_at ||
                   tr.civil_before < transitions_[i - 1].civil_before)) {
      return false;
    }
    prev_type = tr.type;
  }

  for (TransitionType& tt : types_) {
    tt.civil_upper = LocalTime(kint64max, tt).cs;
    tt.civil_lower = LocalTime(kint64min, tt).cs;
  }
  transitions_.shrink_to_fit();
  return true;
}

bool TimeZoneInfo::Load(const std::string& name) {
  int32_t offset = 0;
  if (FixedOffsetFromName(name, &offset)) return ResetToBuiltinUTC(offset);
  std::unique_ptr<ZoneInfoSource> source =
      tzdb_extension::zone_info_source_factory(name, OpenZoneInfoSource);
  return source != nullptr && Load(source.get());
}

bool TimeZoneInfo::ResetToBuiltinUTC(int32_t offset) {
  types_.assign(1, TransitionType{});
  TransitionType& tt = types_.front();
  tt.offset = offset;
  tt.dst = false;
  tt.abbr_at = 0;
  initial_type_ = 0;
  abbr_text_ = FixedOffsetToAbbr(offset);
  abbr_text_.push_back('\0');
  rule_text_.clear();
  rule_extended_ = false;
  tt.civil_upper = LocalTime(kint64max, tt).cs;
  tt.civil_lower = LocalTime(kint64min, tt).cs;

  // January 1 of 2015 to 2025, 00:00 UTC: lookups near now find a transition without searching
  // the whole time line.
  static constexpr int64_t kBuiltinTransitions[] = {
      kBigBang,      1'420'070'400, 1'451'606'400, 1'483'228'800, 1'514'764'800, 1'546'300'800,
      1'577'836'800, 1'609'459'200, 1'640'995'200, 1'672'531'200, 1'704'067'200, 1'735'689'600,
  };
  transitions_.clear();
  for (int64_t at : kBuiltinTransitions) {
    Transition tr{at, 0, civil_second(), civil_second()};
    tr.civil_at = LocalTime(at, tt).cs;
    tr.civil_before = tr.civil_at - 1;
    transitions_.push_back(tr);
  }
  transitions_.shrink_to_fit();
  return true;
}

absolute_result TimeZoneInfo::BreakTime(seconds_t t) const {
  const size_t count = transitions_.size();
  if (t < transitions_.front().at) return LocalTime(t, types_[initial_type_]);
  if (t >= transitions_[count - 1].at) {
    if (!rule_extended_) return LocalTime(t, transitions_[count - 1]);
    // Map into the generated range by whole 400-year cycles; unsigned, since t - last may exceed
    // the int64 range.
    const uint64_t diff = static_cast<uint64_t>(t) - static_cast<uint64_t>(transitions_[count - 1].at);
    const uint64_t shift = diff / kSecsPer400Years + 1;
    const int64_t shifted = static_cast<int64_t>(static_cast<uint64_t>(t) - shift * kSecsPer400Years);
    absolute_result al = BreakTime(shifted);
    al.cs = WithYear(al.cs, al.cs.year() + static_cast<int64_t>(shift) * 400);
    return al;
  }

  const size_t hint = break_hint_.load(std::memory_order_relaxed);
  if (0 < hint && hint < count && transitions_[hint - 1].at <= t && t < transitions_[hint].at) {
    return LocalTime(t, transitions_[hint - 1]);
  }
  // The first transition after t (an upper bound), by a search whose steps are conditional moves
  // rather than branches: scattered times would mispredict half of them.
  const Transition* base = transitions_.data();
  for (size_t n = count; n > 1;) {
    const size_t half = n / 2;
    base = base[half].at <= t ? base + half : base;
    n -= half;
  }
  const size_t index = static_cast<size_t>(base - transitions_.data()) + (base->at <= t ? 1 : 0);
  break_hint_.store(index, std::memory_order_relaxed);
  return LocalTime(t, transitions_[index - 1]);
}

civil_result TimeZoneInfo::TimeLocal(const civil_second& cs, int64_t cycles) const {
  civil_result cl = MakeTime(cs);
  if (cycles > kMaxShiftCycles) return {cl.kind, kint64max, kint64max, kint64max};
  const int64_t offset = cycles * kSecsPer400Years;
  for (int64_t* t : {&cl.pre, &cl.trans, &cl.post}) {
    *t = *t > kint64max - offset ? kint64max : *t + offset;
  }
  return cl;
}

civil_result TimeZoneInfo::MakeTime(const civil_second& cs) const {
  const size_t count = transitions_.size();
  const Transition* const begin = transitions_.data();
  const Transition* const end = begin + count;
  const Transition* tr = nullptr;
  if (cs < begin->civil_at) {
    tr = begin;
  } else if (cs >= transitions_[count - 1].civil_at) {
    tr = end;
  } else {
    const size_t hint = make_hint_.load(std::memory_order_relaxed);
    if (0 < hint && hint < count && transitions_[hint - 1].civil_at <= cs &&
        cs < transitions_[hint].civil_at) {
      tr = begin + hint;
    } else {
      tr = std::upper_bound(begin, end, cs, [](const civil_second& v, const Transition& t) {
        return v < t.civil_at;
      });
      make_hint_.store(static_cast<size_t>(tr - begin), std::memory_order_relaxed);
    }
  }

  if (tr == begin) {
    if (tr->civil_before >= cs) {
      // Before every transition: the initial type.
      const TransitionType& tt = types_[initial_type_];
      if (cs < tt.civil_lower) return Unique(kint64min);
      return Unique(cs - (civil_second() + tt.offset));
    }
    return Skipped(*tr, cs);
  }

  if (tr == end) {
    const Transition& last = *(tr - 1);
    if (cs > last.civil_before) {
      if (rule_extended_ && cs.year() > rule_last_year_) {
        // Unsigned: the years between may exceed the int64 range, the shifted year never does.
        const uint64_t years = static_cast<uint64_t>(cs.year()) -
                               static_cast<uint64_t>(rule_last_year_) - 1;
        const uint64_t shift = years / 400 + 1;
        const int64_t year = static_cast<int64_t>(static_cast<uint64_t>(cs.year()) - shift * 400);
        return TimeLocal(WithYear(cs, year), static_cast<int64_t>(shift));
      }
      const TransitionType& tt = types_[last.type];
      if (cs > tt.civil_upper) return Unique(kint64max);
      return Unique(last.at + (cs - last.civil_at));
    }
    return Repeated(last, cs);
  }

  if (tr->civil_before < cs) return Skipped(*tr, cs);
  const Transition& prev = *(tr - 1);
  if (cs <= prev.civil_before) return Repeated(prev, cs);
  return Unique(prev.at + (cs - prev.civil_at));
}

bool TimeZoneInfo::NextTransition(seconds_t t, civil_transition* trans) const {
  const Transition* first = transitions_.data();
  const Transition* begin = first;
  const Transition* const end = begin + transitions_.size();
  if (begin != end && begin->at <= kBigBang) ++begin;
  const Transition* tr = std::upper_bound(
      begin, end, t, [](int64_t v, const Transition& x) { return v < x.at; });
  for (; tr != end; ++tr) {
    const uint8_t prev_type = tr == first ? initial_type_ : tr[-1].type;
    if (!EquivTransitions(prev_type, tr->type)) break;
  }
  if (tr == end) return false;
  trans->from = tr->civil_before + 1;
  trans->to = tr->civil_at;
  return true;
}

bool TimeZoneInfo::PrevTransition(seconds_t t, civil_transition* trans) const {
  const Transition* first = transitions_.data();
  const Transition* begin = first;
  const Transition* const end = begin + transitions_.size();
  if (begin != end && begin->at <= kBigBang) ++begin;
  const Transition* tr = std::lower_bound(
      begin, end, t, [](const Transition& x, int64_t v) { return x.at < v; });
  for (; tr != begin; --tr) {
    const uint8_t prev_type = tr - 1 == first ? initial_type_ : tr[-2].type;
    if (!EquivTransitions(prev_type, tr[-1].type)) break;
  }
  if (tr == begin) return false;
  --tr;
  trans->from = tr->civil_before + 1;
  trans->to = tr->civil_at;
  return true;
}

std::string TimeZoneInfo::Version() const { return data_version_; }

std::string TimeZoneInfo::Description() const {
  return "#trans=" + std::to_string(transitions_.size()) +
         " #types=" + std::to_string(types_.size()) + " spec='" + rule_text_ + "'";
}

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
