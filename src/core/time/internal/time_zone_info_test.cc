/*
 * Checks that a zone loader accepts well-formed TZif data, refuses malformed data, and converts
 * correctly between instants and local times. A Fixture holds the pieces of a file, Build()
 * serializes them to bytes, and LoadFixture() feeds those bytes through a MemorySource into a
 * fresh TimeZoneInfo, which the tests then query with BreakTime() and MakeTime(). Many tests start
 * from EasternFixture() and change one aspect, so that a different outcome can be traced to that
 * change. Expected instants are worked out by hand or from civil-time differences, independently
 * of the zone under test.
 */
#include "core/time/internal/time_zone_info.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/time/internal/civil_time.h"
#include "testing/test.h"

namespace core {
namespace time_internal {
namespace tzdb {
namespace {

using detail::civil_second;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// A zone-information source over bytes in memory.
class MemorySource : public ZoneInfoSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  // Near the end of the data this returns fewer bytes than asked for, and 0 at the end. `pos_` is
  // never moved past `data_.size()`, so the unsigned subtraction cannot wrap.
  size_t Read(void* ptr, size_t size) override {
    const size_t n = std::min(size, data_.size() - pos_);
    memcpy(ptr, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Stops at the end of the data and still reports success, so a loader that skips too far finds
  // out only from the short Read() that follows.
  int Skip(size_t offset) override {
    pos_ += std::min(offset, data_.size() - pos_);
    return 0;
  }
  std::string Version() const override { return "2099z"; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// One local time type, which Body() writes as 6 bytes: the offset in 4, the flag in 1, and in 1
// the position within `abbrs` where its name starts.
struct Type {
  int32_t offset;
  bool dst;
  uint8_t abbr;
};

// The pieces of a TZif file; Build() lays them out, with every count taken from the pieces
// unless overridden.
struct Fixture {
  // Written into the header as it stands, so '2' is the character and not the number. Zero selects
  // the version 1 layout: a single block with 32-bit times and no footer.
  char version = '2';
  std::vector<int64_t> times;
  // One entry per element of `times`. Body() does not compare the lengths, so a test that replaces
  // one list must keep it as long as the other.
  std::vector<uint8_t> type_indices;
  std::vector<Type> types;
  std::string abbrs;
  std::string footer = "\n\n";  // newline, rule text, newline
  int32_t leapcnt = 0;
  // The smallest int32 marks "no override", which leaves 0 and small negative counts free to be
  // used as bad values.
  static constexpr int32_t kNoOverride = std::numeric_limits<int32_t>::min();
  // The overrides change the header only; Body() still writes the real pieces, so header and data
  // then disagree.
  int32_t typecnt_override = kNoOverride;
  int32_t timecnt_override = kNoOverride;

  // Appends the low `bytes` bytes of `v`, most significant first. For example, -18'000 in 4 bytes
  // becomes FF FF B9 B0. Positions from 8 up are written as zero because shifting a 64-bit value
  // by 64 or more is undefined; the 12-byte leap-second records of a 64-bit block need this.
  static void Put(std::string* out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      out->push_back(i < 8 ? static_cast<char>((v >> (8 * i)) & 0xFF) : '\0');
    }
  }
  void Header(std::string* out, char v) const {
    out->append("TZif");
    out->push_back(v);
    // Reserved bytes. With 4 of magic, 1 of version and six 4-byte counts they make up the 44-byte
    // header, so the number must stay 15.
    out->append(15, '\0');
    Put(out, 0, 4);                                   // UT/local indicators
    Put(out, 0, 4);                                   // standard/wall indicators
    Put(out, static_cast<uint32_t>(leapcnt), 4);
    Put(out, static_cast<uint32_t>(timecnt_override != kNoOverride ? timecnt_override
                                                          : static_cast<int32_t>(times.size())), 4);
    Put(out, static_cast<uint32_t>(typecnt_override != kNoOverride ? typecnt_override
                                                          : static_cast<int32_t>(types.size())), 4);
    Put(out, abbrs.size(), 4);
  }
  // The order of the pieces is fixed by the format, as the loader finds each one from the counts
  // alone. No indicator bytes follow, since Header() writes both of their counts as zero.
  void Body(std::string* out, int time_len) const {
    for (int64_t t : times) Put(out, static_cast<uint64_t>(t), time_len);
    for (uint8_t i : type_indices) out->push_back(static_cast<char>(i));
    for (const Type& t : types) {
      Put(out, static_cast<uint32_t>(t.offset), 4);
      out->push_back(t.dst ? 1 : 0);
      out->push_back(static_cast<char>(t.abbr));
    }
    out->append(abbrs);
    for (int32_t i = 0; i < leapcnt; ++i) Put(out, 0, time_len + 4);
  }
  std::string Build() const {
    std::string out;
    if (version == 0) {
      Header(&out, 0);
      // Keeps only the low 32 bits of each time, so the times of a version 0 fixture must fit a
      // signed 32-bit value.
      Body(&out, 4);
      return out;
    }
    // An empty version 1 block, then the 64-bit data and the footer.
    Fixture v1;
    v1.types = {{0, false, 0}};
    // The explicit length keeps the closing NUL; without it the string would end before the NUL
    // and the name would be unterminated.
    v1.abbrs = std::string("UTC\0", 4);
    v1.Header(&out, version);
    v1.Body(&out, 4);
    Header(&out, version);
    Body(&out, 8);
    out.append(footer);
    return out;
  }
};

// A zone with one-hour daylight time from 2020-03-08 02:00 to 2020-11-01 02:00 local time at
// -05:00, continued by a rule in the footer.
Fixture EasternFixture() {
  Fixture f;
  f.times = {1'583'650'800, 1'604'210'400};  // 2020-03-08 07:00Z, 2020-11-01 06:00Z
  // Type 0 applies before the first change, then EDT from March and EST again from November.
  // Ending on EST agrees with the footer rule, which the loader requires.
  f.type_indices = {1, 0};
  f.types = {{-18'000, false, 0}, {-14'400, true, 4}};
  f.abbrs = std::string("EST\0EDT\0", 8);
  f.footer = "\nEST5EDT,M3.2.0,M11.1.0\n";
  return f;
}

bool LoadFixture(const Fixture& f, TimeZoneInfo* zone) {
  // The source is destroyed on return while callers go on using the zone, so the zone must hold
  // its own copy of what it needs.
  MemorySource source(f.Build());
  return zone->Load(&source);
}

TEST_CASE("Malformed zone-information data fails to load without crashing") {
  struct Case {
    const char* what;
    Fixture f;
  };
  std::vector<Case> cases;
  {
    Fixture f = EasternFixture();
    // Body() also writes the 12-byte record, so the lengths agree and the leap count itself is
    // what gets the file refused.
    f.leapcnt = 1;
    cases.push_back({"leap-second record", f});
  }
  {
    Fixture f = EasternFixture();
    f.timecnt_override = -6;
    cases.push_back({"negative count", f});
  }
  {
    Fixture f = EasternFixture();
    f.typecnt_override = 0;
    cases.push_back({"zero type count", f});
  }
  {
    Fixture f = EasternFixture();
    f.times = {1'604'210'400, 1'583'650'800};
    cases.push_back({"unsorted transitions", f});
  }
  {
    Fixture f = EasternFixture();
    f.times = {1'583'650'800, 1'583'650'800};
    cases.push_back({"repeated transition time", f});
  }
  {
    Fixture f = EasternFixture();
    // With two types the valid indices are 0 and 1, so 2 is the first one out of range.
    f.type_indices = {2, 0};
    cases.push_back({"type index out of range", f});
  }
  {
    Fixture f = EasternFixture();
    // `abbrs` has 8 bytes, at positions 0 to 7, so 8 is the first position past the end.
    f.types[1].abbr = 8;
    cases.push_back({"abbreviation index out of range", f});
  }
  {
    Fixture f = EasternFixture();
    f.types[0].offset = 86'400;
    cases.push_back({"offset of +24h", f});
  }
  {
    Fixture f = EasternFixture();
    f.types[0].offset = -86'400;
    cases.push_back({"offset of -24h", f});
  }
  {
    Fixture f = EasternFixture();
    f.footer = "\nEST5EDT,M3.2.0,M11.1.0";
    cases.push_back({"footer without closing newline", f});
  }
  {
    Fixture f = EasternFixture();
    f.footer = "EST5EDT,M3.2.0,M11.1.0\n";
    cases.push_back({"footer without opening newline", f});
  }
  {
    Fixture f = EasternFixture();
    // The rule names where daylight time starts but not where it ends.
    f.footer = "\nEST5EDT,M3.2.0\n";
    cases.push_back({"bad footer rule", f});
  }
  {
    Fixture f = EasternFixture();
    // POSIX offsets count west as positive, so this means +3'600 seconds east, while the last
    // change leaves the zone at -18'000.
    f.footer = "\nCET-1\n";
    cases.push_back({"footer rule that disagrees with the last type", f});
  }
  {
    // Offsets swing so far that the second change's local time precedes the first's.
    Fixture f;
    // The first change gives local second 1'000'000 + 80'000 = 1'080'000, the second 1'000'010 -
    // 80'000 = 920'010, so `civil_at` would decrease.
    f.times = {1'000'000, 1'000'010};
    f.type_indices = {1, 2};
    f.types = {{0, false, 0}, {80'000, false, 0}, {-80'000, false, 0}};
    f.abbrs = std::string("XX\0", 3);
    cases.push_back({"crossing offset changes", f});
  }
  {
    // Back 5 hours at 10:00, forward 5 hours at 12:00: the local times 07:00 to 10:00 would be
    // lived once, before the first change, and then count as skipped by the second.
    Fixture f;
    f.version = 0;
    // The new local times, 05:00 and then 12:00, are still increasing, so a check of `civil_at`
    // order alone would let this file through.
    f.times = {36'000, 43'200};
    f.type_indices = {1, 2};
    f.types = {{0, false, 0}, {-18'000, false, 3}, {0, false, 6}};
    f.abbrs = std::string("AA\0BB\0CC\0", 9);
    cases.push_back({"offset changes whose local times overlap", f});
  }
  // Transition times near the int64 limits, where the rule's years and the offsets overflow.
  for (const int64_t at : {kInt64Max, kInt64Max - 10'000'000'000, (int64_t{1} << 59) + 1}) {
    Fixture f = EasternFixture();
    // Placed second so that the list stays sorted and the size of the time is the reason for
    // refusal. 2^59 + 1 is one past the largest time that loads in a later test.
    f.times = {1'583'650'800, at};
    cases.push_back({"transition near the largest time", f});
  }
  for (const int64_t at : {kInt64Min, kInt64Min + 10'000'000'000, -(int64_t{1} << 59) - 1}) {
    Fixture f = EasternFixture();
    f.times = {at, 1'604'210'400};
    cases.push_back({"transition near the smallest time", f});
  }
  {
    // Counts near 2^31: the data block would be tens of gigabytes.
    Fixture f = EasternFixture();
    // The largest positive int32, so the check for negative counts does not catch it. At 8 + 1
    // bytes per time and 6 per type, the block would take about 32 GB.
    f.timecnt_override = 0x7FFFFFFF;
    f.typecnt_override = 0x7FFFFFFF;
    cases.push_back({"huge counts", f});
  }
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    TimeZoneInfo zone;
    EXPECT_FALSE(LoadFixture(c.f, &zone));
  }

  const std::string good = EasternFixture().Build();
  for (const char* what : {"truncated", "bad magic", "empty"}) {
    CAPTURE(std::string(what));
    std::string data = good;
    // The footer is 24 bytes long, so cutting 30 also removes the last 6 bytes of the
    // abbreviations and leaves the data block itself short.
    if (std::string(what) == "truncated") data.resize(data.size() - 30);
    if (std::string(what) == "bad magic") data[3] = 'F';
    if (std::string(what) == "empty") data.clear();
    MemorySource source(data);
    TimeZoneInfo zone;
    EXPECT_FALSE(zone.Load(&source));
  }
}

TEST_CASE("A version 2 file with an empty footer loads with no rule") {
  Fixture f = EasternFixture();
  f.footer = "\n\n";
  TimeZoneInfo zone;
  REQUIRE(LoadFixture(f, &zone));
  // No rule: standard time continues forever after the last change.
  const absolute_result al = zone.BreakTime(2'000'000'000);
  // The instant is in May 2033, when the Eastern rule would give -14'400, so this value shows that
  // no rule was applied.
  EXPECT_EQ(al.offset, -18'000);
  EXPECT_EQ(std::string(al.abbr), "EST");
  EXPECT_EQ(zone.Version(), "2099z");
  civil_transition trans;
  EXPECT_FALSE(zone.NextTransition(1'604'210'400, &trans));
}

TEST_CASE("Files of versions 1 to 4 load") {
  for (char version : {'\0', '2', '3', '4'}) {
    CAPTURE(static_cast<int>(version));
    Fixture f = EasternFixture();
    f.version = version;
    TimeZoneInfo zone;
    REQUIRE(LoadFixture(f, &zone));
    EXPECT_EQ(zone.BreakTime(1'590'000'000).offset, -14'400);
    EXPECT_EQ(zone.BreakTime(1'610'000'000).offset, -18'000);
    // Only the later versions carry the rule for the following years.
    EXPECT_EQ(zone.BreakTime(1'625'000'000).offset, version == 0 ? -18'000 : -14'400);
  }
}

// Every civil time that BreakTime gives back converts to a time range holding that time point,
// and is never one that an offset change skipped.
void ExpectRoundTrips(const TimeZoneInfo& zone, int64_t from, int64_t to, int64_t step) {
  for (int64_t t = from; t <= to; t += step) {
    CAPTURE(t);
    const absolute_result al = zone.BreakTime(t);
    const civil_result cl = zone.MakeTime(al.cs);
    EXPECT(cl.kind != civil_result::SKIPPED);
    // A repeated local time stands for two instants, and `t` may be either: `pre` is the earlier
    // and `post` the later. For a unique time both are equal.
    EXPECT((cl.pre == t || cl.post == t));
  }
}

TEST_CASE("A file without transitions follows its footer rule at all times") {
  Fixture f;
  // Only standard time is stored, so the daylight offsets expected below can come only from the
  // footer rule.
  f.types = {{-18'000, false, 0}};
  f.abbrs = std::string("EST\0", 4);
  f.footer = "\nEST5EDT,M3.2.0,M11.1.0\n";
  TimeZoneInfo zone;
  REQUIRE(LoadFixture(f, &zone));
  struct Case {
    civil_second utc;
    int32_t offset;
  };
  const Case cases[] = {
      {civil_second(2024, 7, 1, 12, 0, 0), -14'400},
      {civil_second(2024, 1, 15, 12, 0, 0), -18'000},
      {civil_second(1900, 7, 1, 12, 0, 0), -14'400},
      {civil_second(1969, 12, 1, 12, 0, 0), -18'000},
      {civil_second(2100, 8, 1, 12, 0, 0), -14'400},
      {civil_second(3000, 7, 1, 12, 0, 0), -14'400},
      {civil_second(-5000, 7, 1, 12, 0, 0), -14'400},
  };
  for (const Case& c : cases) {
    CAPTURE(c.utc.year());
    CAPTURE(c.utc.month());
    // Civil subtraction ignores offsets, so the distance from the default value, 1970-01-01
    // 00:00:00, is the instant when the fields are read as UTC.
    const int64_t t = c.utc - civil_second();
    const absolute_result al = zone.BreakTime(t);
    EXPECT_EQ(al.offset, c.offset);
    EXPECT_EQ(al.is_dst, c.offset == -14'400);
    EXPECT(al.cs == c.utc + c.offset);
    const civil_result cl = zone.MakeTime(al.cs);
    EXPECT(cl.kind == civil_result::UNIQUE);
    EXPECT_EQ(cl.pre, t);
  }
  const civil_result spring = zone.MakeTime(civil_second(2024, 3, 10, 2, 30, 0));
  EXPECT(spring.kind == civil_result::SKIPPED);
  EXPECT_EQ(spring.trans, civil_second(2024, 3, 10, 7, 0, 0) - civil_second());
  const civil_result fall = zone.MakeTime(civil_second(2024, 11, 3, 1, 30, 0));
  EXPECT(fall.kind == civil_result::REPEATED);
  EXPECT_EQ(fall.trans, civil_second(2024, 11, 3, 6, 0, 0) - civil_second());
  // Runs from November 2023 to February 2025, across both 2024 changes. A step one second short of
  // an hour makes the samples drift through the minutes of the hour.
  ExpectRoundTrips(zone, 1'700'000'000, 1'740'000'000, 3'599);

  // The ends of the time line.
  EXPECT(zone.MakeTime(civil_second::max()).pre == kInt64Max);
  // The extreme civil times lie outside what int64 seconds can express, so the result is clamped
  // to the nearest limit instead of wrapping.
  EXPECT(zone.MakeTime(civil_second::min()).pre == kInt64Min);
  // 2^63 seconds are about 292.3 billion years; a wrapped addition or a lost 400-year cycle would
  // give a year far from this.
  EXPECT(zone.BreakTime(kInt64Max).cs.year() > 292'000'000'000);
  EXPECT(zone.BreakTime(kInt64Min).cs.year() < -292'000'000'000);
}

TEST_CASE("Transitions at the ends of the accepted range load and convert") {
  Fixture f = EasternFixture();
  f.times = {-(int64_t{1} << 59), 1'583'650'800, 1'604'210'400, int64_t{1} << 59};
  // The last change switches to daylight time and the empty footer adds no rule, so -14'400 holds
  // up to the largest time.
  f.type_indices = {0, 1, 0, 1};
  f.footer = "\n\n";
  TimeZoneInfo zone;
  REQUIRE(LoadFixture(f, &zone));
  EXPECT_EQ(zone.BreakTime(1'590'000'000).offset, -14'400);
  EXPECT_EQ(zone.BreakTime(kInt64Max).offset, -14'400);
  EXPECT(zone.BreakTime(kInt64Max).cs.year() > 292'000'000'000);
  EXPECT(zone.MakeTime(civil_second::max()).pre == kInt64Max);
  EXPECT(zone.MakeTime(civil_second::min()).pre == kInt64Min);
  const int64_t last = int64_t{1} << 59;
  // Starts from the last local second before the change and adds half an hour, which lands inside
  // the one-hour gap.
  const civil_result skipped = zone.MakeTime(zone.BreakTime(last - 1).cs + 1'800);
  EXPECT(skipped.kind == civil_result::SKIPPED);
  EXPECT_EQ(skipped.trans, last);
  ExpectRoundTrips(zone, last - 100'000, last + 100'000, 997);
}

TEST_CASE("Civil times from BreakTime are never taken as skipped") {
  TimeZoneInfo zone;
  REQUIRE(LoadFixture(EasternFixture(), &zone));
  ExpectRoundTrips(zone, 1'500'000'000, 1'800'000'000, 3'601);
}

TEST_CASE("Stored changes all before the epoch get a transition at 2^31 - 1") {
  Fixture f;
  f.times = {-1'000'000'000, -900'000'000};
  f.type_indices = {1, 2};
  f.types = {{3'600, false, 0}, {7'200, true, 4}, {0, false, 8}};
  f.abbrs = std::string("AAA\0BBB\0CCC\0", 12);
  TimeZoneInfo zone;
  REQUIRE(LoadFixture(f, &zone));
  // Sentinel is not needed (the first change is before the epoch): the two changes plus one.
  EXPECT_EQ(zone.Description(), "#trans=3 #types=3 spec=''");
  // Past the added transition at 2'147'483'647, so that entry must carry on the type of the last
  // stored change.
  EXPECT_EQ(std::string(zone.BreakTime(3'000'000'000).abbr), "CCC");
  EXPECT_EQ(std::string(zone.BreakTime(-2'000'000'000).abbr), "AAA");
  EXPECT_EQ(std::string(zone.BreakTime(-950'000'000).abbr), "BBB");
}

TEST_CASE("Times far beyond the data repeat every 400 years of the rule") {
  TimeZoneInfo zone;
  REQUIRE(LoadFixture(EasternFixture(), &zone));
  // 2020-07-01 12:00 EDT and the same moment of the year 600 and 1000 years later.
  for (int64_t year : {2620, 3020, 1'002'020}) {
    CAPTURE(year);
    const civil_result in_july = zone.MakeTime(civil_second(year, 7, 1, 12, 0, 0));
    REQUIRE(in_july.kind == civil_result::UNIQUE);
    const absolute_result al = zone.BreakTime(in_july.pre);
    EXPECT(al.cs == civil_second(year, 7, 1, 12, 0, 0));
    EXPECT_EQ(al.offset, -14'400);
    EXPECT(al.is_dst);
    const absolute_result jan = zone.BreakTime(zone.MakeTime(civil_second(year, 1, 15)).pre);
    EXPECT_EQ(jan.offset, -18'000);
  }
  const int64_t t600 = zone.MakeTime(civil_second(2620, 3, 14, 12, 0, 0)).pre;
  const int64_t t1000 = zone.MakeTime(civil_second(3020, 3, 14, 12, 0, 0)).pre;
  // 400 Gregorian years have 400 * 365 + 97 = 146'097 days. Both instants have the same offset, so
  // no offset difference enters.
  EXPECT_EQ(t1000 - t600, 146'097LL * 86'400);
  absolute_result a = zone.BreakTime(t600 + 12'345'678);
  absolute_result b = zone.BreakTime(t1000 + 12'345'678);
  EXPECT(b.cs == civil_second(a.cs.year() + 400, a.cs.month(), a.cs.day(), a.cs.hour(),
                              a.cs.minute(), a.cs.second()));
  EXPECT_EQ(a.offset, b.offset);
  EXPECT(zone.BreakTime(kInt64Max).cs.year() > 292'000'000'000);
  EXPECT(zone.MakeTime(civil_second::max()).pre == kInt64Max);
}

TEST_CASE("Civil times in offset changes are skipped or repeated") {
  TimeZoneInfo zone;
  REQUIRE(LoadFixture(EasternFixture(), &zone));
  struct Case {
    civil_second cs;
    civil_result::civil_kind kind;
    // `pre` applies the offset from before the change and `post` the one from after it. In a gap
    // that puts `pre` later: 02:30 is 07:30Z as EST but 06:30Z as EDT.
    int64_t pre, trans, post;
  };
  const int64_t spring = 1'583'650'800;  // 2020-03-08 02:00 EST becomes 03:00 EDT
  const int64_t fall = 1'604'210'400;    // 2020-11-01 02:00 EDT becomes 01:00 EST
  // 371 days after the 2020 spring change and absent from the stored times, so it comes from the
  // footer rule.
  const int64_t spring2021 = 1'615'705'200;
  const Case cases[] = {
      {civil_second(2020, 3, 8, 2, 30, 0), civil_result::SKIPPED, spring + 1'800, spring,
       spring - 1'800},
      {civil_second(2020, 11, 1, 1, 30, 0), civil_result::REPEATED, fall - 1'800, fall,
       fall + 1'800},
      {civil_second(2020, 3, 8, 1, 59, 59), civil_result::UNIQUE, spring - 1, spring - 1,
       spring - 1},
      {civil_second(2020, 3, 8, 3, 0, 0), civil_result::UNIQUE, spring, spring, spring},
      // In the generated part.
      {civil_second(2021, 3, 14, 2, 0, 0), civil_result::SKIPPED, spring2021, spring2021,
       spring2021 - 3'600},
  };
  for (const Case& c : cases) {
    const civil_result r = zone.MakeTime(c.cs);
    CAPTURE(c.pre);
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind));
    EXPECT_EQ(r.pre, c.pre);
    EXPECT_EQ(r.trans, c.trans);
    EXPECT_EQ(r.post, c.post);
  }
  civil_transition trans;
  // The search excludes the given instant, so asking at the spring change returns the autumn one.
  // `from` and `to` are the same instant in the old and the new offset.
  REQUIRE(zone.NextTransition(spring, &trans));
  EXPECT(trans.from == civil_second(2020, 11, 1, 2, 0, 0));
  EXPECT(trans.to == civil_second(2020, 11, 1, 1, 0, 0));
  REQUIRE(zone.PrevTransition(fall, &trans));
  EXPECT(trans.from == civil_second(2020, 3, 8, 2, 0, 0));
  EXPECT(trans.to == civil_second(2020, 3, 8, 3, 0, 0));
  EXPECT_FALSE(zone.PrevTransition(spring, &trans));
}

TEST_CASE("Fixed-offset zones are built without a source") {
  TimeZoneInfo zone;
  REQUIRE(zone.Load("Fixed/UTC+05:30:00"));
  EXPECT_EQ(std::string(zone.BreakTime(0).abbr), "+0530");
  EXPECT_EQ(zone.BreakTime(0).offset, 19'800);
  EXPECT(zone.BreakTime(0).cs == civil_second(1970, 1, 1, 5, 30, 0));
  civil_transition trans;
  // The zone does hold transitions, 12 by the description below, but they share one type and so
  // are not reported as changes.
  EXPECT_FALSE(zone.NextTransition(0, &trans));
  EXPECT_FALSE(zone.PrevTransition(2'000'000'000, &trans));
  EXPECT_EQ(zone.Description(), "#trans=12 #types=1 spec=''");
  // 05:30 local less the 5:30 offset is midnight UTC on 2024-05-01.
  EXPECT_EQ(zone.MakeTime(civil_second(2024, 5, 1, 5, 30, 0)).pre, 1'714'521'600);

  TimeZoneInfo utc;
  // With the zone directory pointing nowhere, the load should succeed from the name alone.
  setenv("TZDIR", "/nonexistent-zone-dir", 1);
  REQUIRE(utc.Load("UTC0"));
  unsetenv("TZDIR");
  EXPECT_EQ(std::string(utc.BreakTime(0).abbr), "UTC");
  EXPECT(utc.MakeTime(civil_second::max()).pre == kInt64Max);
}

}  // namespace
}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
