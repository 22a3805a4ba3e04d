/*
 * Exercises metrics from declaration to rendering: metadata annotations and fingerprints, the
 * interned definitions that equal declarations share, reset timestamps, and how cells of numbers
 * and text print themselves. It also checks the registry's clock and its error space. Each metric
 * is registered in a set local to its test and declared before it, so that the set is destroyed
 * last, once empty. Flags changed in this process are put back, and the case that must end the
 * process runs in a child.
 */
#include "monitoring/pylonex/public/metric.h"

#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/flags/flag.h"
#include "monitoring/pylonex/internal/timestamp.h"
#include "monitoring/pylonex/public/metadata.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "monitoring/pylonex/public/root.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "util/task/error_space.h"

namespace monitoring {
namespace pylonex {
namespace {

// The seconds are widened to 64 bits before the multiplication and the nanoseconds cut to whole
// microseconds: 2 s and 5,999 ns give 2,000,005.
int64_t ClockGettimeMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::string TextMetricTestHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Bytes are read unsigned so that values from 0x80 up do not become a negative index: 0xe9 gives
  // digits 14 and 9, "e9".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

TEST_CASE("CUMULATIVE then GAUGE warns with the declaring place, and dies quietly when strict") {
  testing::LogRecords records({"metadata.cc"});
  // The warning quotes the line on which `metadata` is declared, so nothing may come between this
  // line and the next.
  const int line = __LINE__ + 1;
  Metadata metadata("d");
  metadata.SetCumulative().SetAnnotation(kGaugeAnnotation, "anything");
  const std::vector<std::string> lines = records.Take();
  REQUIRE_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "W [pylonex] A metric should never be CUMULATIVE- and GAUGE-annotated.  (" +
                          std::string(__FILE__) + ":" + std::to_string(line) + ")");
  // Both stay stored, in name order.
  std::vector<std::string> names;
  for (const auto& [name, value] : metadata.annotations()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"CUMULATIVE", "DESCRIPTION", "GAUGE"}));

  // A cumulative annotation that is not "true" raises no conflict.
  Metadata quiet("d");
  quiet.SetAnnotation(kCumulativeAnnotation, "yes").SetAnnotation(kGaugeAnnotation, "true");
  quiet.SetAnnotation(kGaugeAnnotation, "true");
  EXPECT(records.Take().empty());

  // The strict flag is set inside the child, so this process stays lenient. The annotations arrive
  // in the opposite order here, gauge first, and the conflict is still found. The child leaves
  // through a plain exit with status 1, not an abort.
  const testing::ChildResult r = testing::RunInChild([] {
    core::SetFlag(&FLAGS_pylonex_strict_sanity_checks, true);
    Metadata("d").SetAnnotation(kGaugeAnnotation, "true").SetCumulative();
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.output.find("Conflicting CUMULATIVE and GAUGE annotations."), std::string::npos);
}

TEST_CASE("Metadata fingerprints follow the contents") {
  // The source location is passed in because it is part of the fingerprint; `a` and `b` below,
  // declared on different lines, could not match without sharing one.
  auto build = [](const char* unit, int line) {
    Metadata m("desc", core::SourceLocation(line, "f.cc"));
    m.SetUnits(unit).SetForEyesOnly();
    return m;
  };
  EXPECT_EQ(build("s", 7).Fingerprint(), build("s", 7).Fingerprint());
  EXPECT_NE(build("s", 7).Fingerprint(), build("ms", 7).Fingerprint());
  EXPECT_NE(build("s", 7).Fingerprint(), build("s", 8).Fingerprint());
  // The order of the calls does not matter.
  Metadata a("x", core::SourceLocation(1, "f.cc"));
  a.SetUnits("u").SetConstant();
  Metadata b("x", core::SourceLocation(1, "f.cc"));
  b.SetConstant().SetUnits("u");
  EXPECT_EQ(a.Fingerprint(), b.Fingerprint());
}

TEST_CASE("Equal declarations share one interned definition until the last goes") {
  // Two sets are needed because one set would refuse the second metric of the same name.
  MetricSet set_a;
  MetricSet set_b;
  const Metadata metadata("shared", core::SourceLocation(3, "decl.cc"));
  auto* first = new Metric<long>(MetricName("/intern/shared", &set_a), metadata);
  auto* second = new Metric<long>(MetricName("/intern/shared", &set_b), metadata);
  GenericMetric::InternTable* table = GenericMetric::InternTable::Get();
  const GenericMetric::InternTableEntry* entry = first->definition();
  EXPECT_EQ(second->definition(), entry);
  EXPECT_EQ(table->ReferenceCount(entry), 2);
  delete first;
  EXPECT_EQ(table->ReferenceCount(entry), 1);
  EXPECT_EQ(second->name(), "/intern/shared");
  // Copied out first, since the last release drops the entry that `entry` points to.
  const uint64_t fingerprint = entry->fingerprint;
  delete second;
  EXPECT_EQ(table->EntriesWithFingerprint(fingerprint), 0);
}

TEST_CASE("Definitions whose fingerprints collide keep entries of their own") {
  MetricSet set;
  GenericMetric::InternTable* table = GenericMetric::InternTable::Get();
  // Both definitions are filed under one fingerprint by force, rather than by searching for a
  // natural collision. They differ in name and fields, so a table that trusted the fingerprint
  // alone would merge them.
  constexpr uint64_t kForcedFingerprint = 0x5eed;
  const Metadata metadata("collide");
  const GenericMetric::InternTableEntry* one = table->InternWithFingerprint(
      kForcedFingerprint, MetricName("/collide/one", &set), {}, {}, metadata);
  const GenericMetric::InternTableEntry* two = table->InternWithFingerprint(
      kForcedFingerprint, MetricName("/collide/two", &set), {"f"}, {FieldType::kIntType},
      metadata);
  EXPECT_NE(one, two);
  EXPECT_EQ(one->name, "/collide/one");
  EXPECT_EQ(two->name, "/collide/two");
  EXPECT_EQ(two->field_names, std::vector<std::string>{"f"});
  EXPECT_EQ(table->EntriesWithFingerprint(kForcedFingerprint), 2);
  // Each intern call took one reference, so a single Release drops `one` from the table and leaves
  // `two` with its count of 1.
  table->Release(one);
  EXPECT_EQ(table->EntriesWithFingerprint(kForcedFingerprint), 1);
  EXPECT_EQ(table->ReferenceCount(two), 1);
  table->Release(two);
  EXPECT_EQ(table->EntriesWithFingerprint(kForcedFingerprint), 0);
}

TEST_CASE("The first reset_timestamp read fixes it and it only moves forward") {
  MetricSet set;
  const int64_t before = internal::GetCurrentTimestamp();
  // The cell of a metric that is not cumulative reads the reset timestamp, which fixes it.
  Metric<long> metric(MetricName("/reset/forward", &set), Metadata("r"));
  const int64_t first = metric.reset_timestamp();
  EXPECT_GE(first, before);
  EXPECT_LE(first, internal::GetCurrentTimestamp());
  EXPECT_EQ(metric.reset_timestamp(), first);
  // One step back is refused and leaves the value alone, while ten forward is accepted.
  EXPECT_FALSE(metric.set_reset_timestamp(first - 1));
  EXPECT_EQ(metric.reset_timestamp(), first);
  EXPECT(metric.set_reset_timestamp(first + 10));
  EXPECT_EQ(metric.reset_timestamp(), first + 10);
}

TEST_CASE("A fresh Metric<long> is undefined, writes no StreamValue and keeps the timestamp") {
  MetricSet set;
  Metric<long> metric(MetricName("/fresh/long", &set), Metadata("f"));
  const Cell<long>* cell = nullptr;
  // The callback hands out the live cell, not a snapshot: the pointer kept here shows the update
  // made further down. The cast relies on a Metric<long> being made of Cell<long>.
  metric.ApplyToEachCell([&](const GenericCell* c) { cell = static_cast<const Cell<long>*>(c); });
  REQUIRE(cell != nullptr);
  EXPECT_FALSE(cell->IsDefined());
  EXPECT_EQ(cell->DebugString(), "(undefined)");
  // A marker value: an undefined cell must not touch the caller's timestamp, while the defined one
  // later overwrites it with 99.
  int64_t timestamp = 777;
  EXPECT_EQ(cell->PrintHTML(&timestamp), "(undefined)");
  EXPECT_EQ(timestamp, 777);
  StreamValue value;
  cell->ToStreamValue(&value);
  EXPECT_FALSE(value.has_int64_value());
  EXPECT_FALSE(value.has_timestamp());
  EXPECT(cell->GetDynamicFieldTuple().empty());
  EXPECT_EQ(metric.type()->Name(), "long");
  EXPECT_EQ(metric.type()->Encoding(), 2);

  metric.cell()->UpdateValueWithTimestamp(-1234567, 99);
  EXPECT_EQ(cell->DebugString(), "-1234567");
  EXPECT_EQ(cell->PrintHTML(&timestamp), "-1,234,567");
  EXPECT_EQ(timestamp, 99);
  cell->ToStreamValue(&value);
  EXPECT_EQ(value.int64_value(), -1234567);
  EXPECT_EQ(value.timestamp(), 99);
}

TEST_CASE("A cumulative metric's cell starts its reset timestamp at its creation") {
  MetricSet set;
  Metadata cumulative("c");
  cumulative.SetCumulative();
  Metric<long> counted(MetricName("/cell/cumulative", &set), cumulative);
  // The metric's own reset timestamp was never read, so the cell did not fix it.
  EXPECT(counted.set_reset_timestamp(1));
  // Had the cell shared the metric's timestamp, it would read 1 here; it keeps the time of its own
  // creation instead.
  EXPECT_GT(counted.cell()->reset_timestamp(), 1);
  Metric<long> plain(MetricName("/cell/plain", &set), Metadata("p"));
  // Creating this cell read the metric's reset timestamp and fixed it at the present, so moving it
  // to 1 would go backwards and is refused.
  EXPECT_FALSE(plain.set_reset_timestamp(1));
  EXPECT_EQ(plain.cell()->reset_timestamp(), plain.reset_timestamp());
}

TEST_CASE("A text metric renders its value escaped inside a preformatted element") {
  MetricSet set;
  std::unique_ptr<Metric<std::string>> metric(
      Metric<std::string>::New(MetricName("/text/value", &set), Metadata("t")));
  const Cell<std::string>* cell = metric->cell();
  int64_t timestamp = 5;
  EXPECT_EQ(cell->DebugString(), "(undefined)");
  EXPECT_EQ(cell->PrintHTML(&timestamp), "(undefined)");
  EXPECT_EQ(timestamp, 5);
  StreamValue value;
  cell->ToStreamValue(&value);
  EXPECT_FALSE(value.has_string_value());
  EXPECT_EQ(metric->type()->Name(), "string");
  EXPECT_EQ(metric->type()->Encoding(), 5);

  // Timestamp 0 is treated in two ways: PrintHTML still writes it over the 5, but ToStreamValue
  // leaves the timestamp field unset.
  metric->cell()->UpdateValueWithTimestamp("\"a<b & c\"", 0);
  EXPECT_EQ(cell->DebugString(), "\"a<b & c\"");
  EXPECT_EQ(cell->PrintHTML(&timestamp),
            "<pre class='inline'>&quot;a&lt;b &amp; c&quot;</pre>");
  EXPECT_EQ(timestamp, 0);
  cell->ToStreamValue(&value);
  EXPECT_EQ(value.string_value(), "\"a<b & c\"");
  EXPECT_FALSE(value.has_timestamp());
  metric->cell()->UpdateValueWithTimestamp("it's", 0);
  EXPECT_EQ(cell->PrintHTML(nullptr), "<pre class='inline'>it&#39;s</pre>");
  metric->cell()->UpdateValueWithTimestamp("", 0);
  EXPECT_EQ(cell->PrintHTML(nullptr), "<pre class='inline'></pre>");
}

TEST_CASE("An HTML reader reads every rendered byte value back (python3 html.parser)") {
  MetricSet set;
  std::unique_ptr<Metric<std::string>> metric(
      Metric<std::string>::New(MetricName("/text/bytes", &set), Metadata("b")));
  testing::TempDir dir;
  std::string rendered;
  std::string originals_hex;
  // Each value holds one byte value between two letters; the elements follow one another
  // directly, and the originals go beside them in hexadecimal, one a line.
  for (int b = 0; b < 256; ++b) {
    // The letters make an unescaped byte show: "x<y" would start a tag. The hexadecimal form keeps
    // a newline from splitting a line of originals: byte 10 becomes 780a79.
    const std::string original = std::string("x") + static_cast<char>(b) + "y";
    metric->cell()->UpdateValueWithTimestamp(original, 0);
    rendered += metric->cell()->PrintHTML(nullptr);
    originals_hex += TextMetricTestHex(original) + "\n";
  }
  dir.Write("rendered.html", rendered);
  dir.Write("originals.txt", originals_hex);
  // The script reads latin-1, which maps each of the 256 bytes to one character and back, so bytes
  // above 0x7f survive the trip. Text may reach handle_data in pieces, hence the appending.
  dir.Write("read.py", R"PY(
import html.parser, sys
class Reader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.inside = False
        self.texts = []
    def handle_starttag(self, tag, attrs):
        assert tag == 'pre' and attrs == [('class', 'inline')], (tag, attrs)
        self.inside = True
        self.texts.append('')
    def handle_endtag(self, tag):
        assert tag == 'pre' and self.inside
        self.inside = False
    def handle_data(self, data):
        assert self.inside, data
        self.texts[-1] += data
reader = Reader()
reader.feed(open(sys.argv[1], 'rb').read().decode('latin-1'))
reader.close()
wanted = [bytes.fromhex(line) for line in open(sys.argv[2]).read().split()]
got = [text.encode('latin-1') for text in reader.texts]
for w, g in zip(wanted, got):
    if w != g:
        print('mismatch', w, g)
print('read', len(got), 'of', len(wanted))
)PY");
  const std::string output =
      testing::RunCommand(std::string(testing::Python3()) + " '" + dir.path() + "/read.py' '" +
                          dir.path() + "/rendered.html' '" + dir.path() + "/originals.txt'");
  // zip stops at the shorter list, so the two counts catch a lost element, and a mismatch line
  // would break the exact comparison.
  EXPECT_EQ(output, "read 256 of 256\n");
}

TEST_CASE("Registry timestamps follow the system clock and the millisecond flag") {
  const int64_t before = ClockGettimeMicros();
  const int64_t now = internal::GetCurrentTimestamp();
  const int64_t after = ClockGettimeMicros();
  // Lets the registry's clock differ from clock_gettime by up to a millisecond at either end.
  constexpr int64_t kToleranceMicros = 1000;
  EXPECT_GE(now, before - kToleranceMicros);
  EXPECT_LE(now, after + kToleranceMicros);
  core::SetFlag(&FLAGS_pylonex_millisecond_timestamps, true);
  bool all_whole = true;
  for (int i = 0; i < 100; ++i) all_whole &= internal::GetCurrentTimestamp() % 1000 == 0;
  // Cleared before the result is checked, because the readings below need the flag off.
  core::SetFlag(&FLAGS_pylonex_millisecond_timestamps, false);
  EXPECT(all_whole);
  // One reading can be a whole millisecond by chance, about 1 in 1000, so up to 1000 are tried
  // until one has a remainder.
  bool some_fraction = false;
  for (int i = 0; i < 1000 && !some_fraction; ++i) {
    some_fraction = internal::GetCurrentTimestamp() % 1000 != 0;
  }
  EXPECT(some_fraction);
  EXPECT(internal::GetClock() == nullptr);
}

TEST_CASE("The registry's error space names its codes and maps them all to UNKNOWN") {
  const util::ErrorSpace* space = util::ErrorSpace::Find("monitoring_pylonex");
  REQUIRE(space != nullptr);
  EXPECT_EQ(space->SpaceName(), "monitoring_pylonex");
  struct Case {
    int code;
    const char* text;
  };
  // 18 and -1 have no name and fall back to "UNKNOWN:" and the number. The canonical code is 2 in
  // each case, even for 0, whose text is "OK".
  const Case cases[] = {{0, "OK"},
                        {1, "ERROR_INVALID_DESCRIPTOR"},
                        {16, "ERROR_PYLONEX_UNAVAILABLE"},
                        {17, "ERROR_SAMPLE_DISCARDED"},
                        {18, "UNKNOWN:18"},
                        {-1, "UNKNOWN:-1"}};
  for (const Case& c : cases) {
    CAPTURE(c.code);
    EXPECT_EQ(space->String(c.code), c.text);
    EXPECT_EQ(static_cast<int>(space->CanonicalCode(c.code)), 2);
  }
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
