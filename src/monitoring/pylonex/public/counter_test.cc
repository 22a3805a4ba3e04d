/*
 * Exercises a counter by incrementing tuples and reading them back, through GetValue or by walking
 * the cells of impl(). The walk shows what a lookup can't: duplicate cells, the stored field text,
 * and stamps. Cases that build a counter declare a RetiredCellsDrain first, so it is destroyed
 * last, after the counter and its metric set. The set in turn is declared before the counter,
 * which unregisters on destruction and so needs the set to outlive it.
 */
#include "monitoring/pylonex/public/counter.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/pylonex/internal/retired_cells_for_testing.h"
#include "monitoring/pylonex/internal/timestamp.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace monitoring {
namespace pylonex {
namespace {

using OneField = Counter<std::string>;
using TwoFields = Counter<std::string, std::string>;

// Every cell's field values joined by '|', then '=', then its plain value.
std::vector<std::string> CounterCells(const GenericMetric& metric) {
  // Cells come in the order of the walk, so callers with several cells compare through a multiset,
  // a map or the size alone. Only text fields work here, because each value is taken as a
  // std::string.
  std::vector<std::string> cells;
  metric.ApplyToEachCell([&](const GenericCell* cell) {
    std::string text;
    const DynamicFieldTuple tuple = cell->GetDynamicFieldTuple();
    for (size_t i = 0; i < tuple.size(); ++i) {
      if (i > 0) text += "|";
      text += std::get<std::string>(tuple[i]);
    }
    cells.push_back(text + "=" + cell->DebugString());
  });
  return cells;
}

TEST_CASE("The first increment of a tuple makes a cell of 1 stamped with that increment's time") {
  const internal::RetiredCellsDrain drain;
  MetricSet set;
  OneField counter(MetricName("/zuraradi/zuvo/breakpoints_set", &set), "action",
                   Metadata("Set Breakpoint."));
  EXPECT(counter.impl().metadata().IsCumulative());
  EXPECT_EQ(counter.impl().type()->Name(), "long");
  EXPECT_EQ(counter.impl().type()->Encoding(), 2);
  EXPECT(CounterCells(counter.impl()).empty());

  // The clock is read on both sides of the increment, so the cell's stamp must fall between the
  // two readings however slowly the test runs.
  const int64_t before = internal::GetCurrentTimestamp();
  counter.Increment("CAPTURE");
  const int64_t after = internal::GetCurrentTimestamp();
  // Counts the visits, since the checks inside the lambda would pass unseen if the walk found no
  // cell.
  int visited = 0;
  counter.impl().ApplyToEachCell([&](const GenericCell* cell) {
    ++visited;
    EXPECT(cell->GetDynamicFieldTuple() == DynamicFieldTuple{std::string("CAPTURE")});
    EXPECT_GE(cell->reset_timestamp(), before);
    EXPECT_LE(cell->reset_timestamp(), after);
    EXPECT(cell->IsDefined());
    EXPECT_EQ(cell->DebugString(), "1");
    // Starting from -1 shows that PrintHTML really writes the timestamp, as 0.
    int64_t timestamp = -1;
    EXPECT_EQ(cell->PrintHTML(&timestamp), "1");
    EXPECT_EQ(timestamp, 0);
    StreamValue value;
    cell->ToStreamValue(&value);
    EXPECT_EQ(value.int64_value(), 1);
    EXPECT(!value.has_timestamp());
  });
  EXPECT_EQ(visited, 1);
  // The cell keeps its first-increment time.
  counter.Increment("CAPTURE");
  // The upper bound was read before the second increment, so a cell stamped anew at a later clock
  // reading would exceed it.
  counter.impl().ApplyToEachCell(
      [&](const GenericCell* cell) { EXPECT_LE(cell->reset_timestamp(), after); });
}

TEST_CASE("A counter prints its value plainly and with thousands separators") {
  const internal::RetiredCellsDrain drain;
  MetricSet set;
  OneField counter(MetricName("/pylonex/test/printed", &set), "what", Metadata("p"));
  for (int i = 0; i < 1234567; ++i) counter.Increment("x");
  counter.impl().ApplyToEachCell([&](const GenericCell* cell) {
    int64_t timestamp = -1;
    EXPECT_EQ(cell->PrintHTML(&timestamp), "1,234,567");
    EXPECT_EQ(timestamp, 0);
    EXPECT_EQ(cell->PrintHTML(nullptr), "1,234,567");
    EXPECT_EQ(cell->DebugString(), "1234567");
  });
  EXPECT_EQ(counter.GetValue("x"), 1234567);
}

TEST_CASE("Field boundaries and empty values are part of a counter's key") {
  const internal::RetiredCellsDrain drain;
  struct Case {
    std::string a1, b1, a2, b2;
  };
  // Joining the fields without a boundary would merge the last two pairs: "a", "bc" and "ab", "c"
  // both give "abc". The first pair tells an empty value from a space.
  const Case cases[] = {{"", "", " ", ""}, {"a", "bc", "ab", "c"}, {"", "x", "x", ""}};
  for (const Case& c : cases) {
    MetricSet set;
    TwoFields counter(MetricName("/pylonex/test/boundaries", &set), "f", "g", Metadata("b"));
    counter.Increment(c.a1, c.b1);
    counter.Increment(c.a2, c.b2);
    // Unequal counts, 1 and 2, make swapped cells show up as well as merged ones.
    counter.Increment(c.a2, c.b2);
    EXPECT_EQ(counter.GetValue(c.a1, c.b1), 1);
    EXPECT_EQ(counter.GetValue(c.a2, c.b2), 2);
    const std::vector<std::string> cells = CounterCells(counter.impl());
    EXPECT_EQ(std::multiset<std::string>(cells.begin(), cells.end()),
              (std::multiset<std::string>{c.a1 + "|" + c.b1 + "=1", c.a2 + "|" + c.b2 + "=2"}));
  }
}

// Lower-case letters that vary with the position, so that a shifted copy differs.
std::string Letters(size_t n, size_t start) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (start + i) % 26);
  return s;
}

TEST_CASE("Counter keys are equal exactly when every field has the same length and bytes") {
  using Key = std::tuple<std::string_view, std::string_view>;
  const internal::CounterKeyEq eq;
  for (size_t n = 0; n <= 40; ++n) {
    const std::string a = Letters(n, 0);
    // Continues the alphabet where a stops: for n = 2, a is "ab" and tail is "cde".
    const std::string tail = Letters(3, n);
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      // Flipping this bit turns 'a' into 'A', so the length stays the same and exactly one byte
      // differs, at each position in turn.
      b[i] = static_cast<char>(b[i] ^ 0x20);
      CAPTURE(n);
      CAPTURE(i);
      EXPECT(!eq(Key{a, tail}, Key{b, tail}));
      EXPECT(!eq(Key{tail, a}, Key{tail, b}));
      EXPECT(!internal::SameFieldBytes(a.data(), b.data(), n));
    }
    // A copy at another address, so that equality has to come from the bytes and not from the
    // pointers.
    const std::string copy = a;
    EXPECT(eq(Key{a, tail}, Key{copy, tail}));
    EXPECT(internal::SameFieldBytes(a.data(), copy.data(), n));
    // The same bytes split differently between the fields are another key.
    if (n > 0) EXPECT(!eq(Key{a, tail}, Key{a.substr(0, n - 1), a.substr(n - 1) + tail}));
    // The longer text is a temporary that the key only views; it lives until the end of the full
    // expression, which is long enough for eq.
    EXPECT(!eq(Key{a, tail}, Key{a + "a", tail}));
  }
}

TEST_CASE("Increments tell tuples apart by every byte, short values and long") {
  const internal::RetiredCellsDrain drain;
  for (size_t first : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 22, 24, 25, 40}) {
    for (size_t second : {0, 2, 8}) {
      MetricSet set;
      TwoFields counter(MetricName("/pylonex/test/bytes", &set), "f", "g", Metadata("b"));
      const std::string a = Letters(first, 0);
      const std::string b = Letters(second, 7);
      counter.Increment(a, b);
      // Each variant differs from (a, b) in one byte and gets a cell of its own.
      for (size_t i = 0; i < first + second; ++i) {
        std::string va = a;
        std::string vb = b;
        // Treats both fields as one run of bytes: with first = 3 and second = 2, i = 4 changes
        // vb[1].
        char& c = i < first ? va[i] : vb[i - first];
        c = static_cast<char>(c ^ 0x20);
        counter.Increment(va, vb);
        // The first call makes the variant's cell and this one must find it again; a failed lookup
        // would leave a count other than 2.
        counter.Increment(va, vb);
        CAPTURE(first);
        CAPTURE(second);
        CAPTURE(i);
        EXPECT_EQ(counter.GetValue(va, vb), 2);
      }
      // Moves the first byte across the boundary: "abc", "hi" becomes "bc", "ahi", the same bytes
      // in the same order but another key.
      if (first > 0) counter.Increment(a.substr(1), a.substr(0, 1) + b);
      counter.Increment(a, b);
      EXPECT_EQ(counter.GetValue(a, b), 2);
      // One cell per variant, one for (a, b) and one for the moved boundary: with first = 3 and
      // second = 2 that is 5 + 1 + 1 = 7.
      EXPECT_EQ(CounterCells(counter.impl()).size(), first + second + 1 + (first > 0 ? 1 : 0));
    }
  }
}

TEST_CASE("A counter's table doubles at the 50th and the 98th tuple and keeps every cell") {
  const internal::RetiredCellsDrain drain;
  MetricSet set;
  OneField counter(MetricName("/pylonex/test/growth", &set), "n", Metadata("g"));
  const auto& map = counter.impl().cells().map();
  EXPECT_EQ(map.bucket_count(), 64u);
  // Checkpoints sit on both sides of each doubling, so growing one tuple early or late fails.
  const std::map<int, size_t> buckets_after = {{1, 64},   {49, 64},  {50, 128},
                                               {97, 128}, {98, 256}, {150, 256}};
  for (int i = 1; i <= 150; ++i) {
    counter.Increment("tuple" + std::to_string(i));
    auto it = buckets_after.find(i);
    if (it == buckets_after.end()) continue;
    CAPTURE(i);
    EXPECT_EQ(map.bucket_count(), it->second);
    EXPECT_EQ(map.size(), static_cast<size_t>(i));
    // Every tuple so far is found and walked once, with its own count.
    for (int j = 1; j <= i; ++j) counter.Increment("tuple" + std::to_string(j));
    std::map<std::string, int> seen;
    // The text includes the count, so a second cell for a tuple shows either as an extra distinct
    // text or, if the counts are equal, as a text seen twice.
    for (const std::string& cell : CounterCells(counter.impl())) ++seen[cell];
    EXPECT_EQ(seen.size(), static_cast<size_t>(i));
    for (const auto& [cell, times] : seen) EXPECT_EQ(times, 1);
  }
  // Tuple 1 was incremented once plus once per checkpoint.
  EXPECT_EQ(counter.GetValue("tuple1"), 1 + static_cast<int64_t>(buckets_after.size()));
  // Tuple 150 has its own increment and the one from the checkpoint at 150. Tuple 151 was never
  // incremented, and reading it gives 0.
  EXPECT_EQ(counter.GetValue("tuple150"), 2);
  EXPECT_EQ(counter.GetValue("tuple151"), 0);
}

TEST_CASE("Two threads racing on a new tuple leave one cell holding both increments") {
  const internal::RetiredCellsDrain drain;
  // Only a tuple's first increment can race to make the cell, so each round needs a fresh counter.
  for (int round = 0; round < 200; ++round) {
    MetricSet set;
    OneField counter(MetricName("/pylonex/test/race", &set), "r", Metadata("r"));
    std::atomic<int> ready{0};
    auto body = [&] {
      ready.fetch_add(1);
      // Spinning until both threads have arrived makes their increments likely to overlap;
      // otherwise the first thread could finish before the second starts.
      while (ready.load() < 2) {
      }
      counter.Increment("new");
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    EXPECT_EQ(CounterCells(counter.impl()), std::vector<std::string>{"new=2"});
  }
}

TEST_CASE("A value that is not UTF-8 logs once for its cell and counts every increment") {
  const internal::RetiredCellsDrain drain;
  MetricSet set;
  TwoFields counter(MetricName("/pylonex/test/utf8", &set), "a", "b", Metadata("u"));
  testing::LogRecords records({"metric_name.cc"});
  for (int i = 0; i < 1000; ++i) counter.Increment("ok\xFF", "fine");
  EXPECT_EQ(records.Take(), (std::vector<std::string>{
                                "E Metric fields must be valid UTF-8 strings: 'ok\\377'"}));
  // The bad byte is stored as '?', and all 1000 raw increments land in that one cell.
  EXPECT_EQ(CounterCells(counter.impl()), std::vector<std::string>{"ok?|fine=1000"});
  // Raw bytes and their correction name the same cell.
  EXPECT_EQ(counter.GetValue("ok\xFF", "fine"), 1000);
  EXPECT_EQ(counter.GetValue("ok?", "fine"), 1000);
  counter.Increment("ok?", "fine");
  EXPECT_EQ(counter.GetValue("ok\xFF", "fine"), 1001);
  // A second bad value is a new cell with its own line.
  counter.Increment("ok\xFE", "fine\xFF");
  // Only the two new lines are expected, so the increment with the already corrected "ok?" and the
  // GetValue calls must have logged nothing.
  EXPECT_EQ(records.Take(),
            (std::vector<std::string>{"E Metric fields must be valid UTF-8 strings: 'ok\\376'",
                                      "E Metric fields must be valid UTF-8 strings: 'fine\\377'"}));
  EXPECT_EQ(counter.GetValue("ok?", "fine?"), 1);
}

TEST_CASE("A counter registers in its metric set until it is destroyed") {
  const internal::RetiredCellsDrain drain;
  MetricSet set;
  auto names = [&] {
    // The references last only for this call, so none is still held when the counter is destroyed.
    ScopedReferences references;
    std::vector<std::string> out;
    for (GenericMetric* m : set.ReferenceMetrics(&references)) out.push_back(m->name());
    return out;
  };
  {
    OneField counter(MetricName("/pylonex/test/registered", &set), "f", Metadata("r"));
    counter.Increment("v");
    EXPECT_EQ(names(), std::vector<std::string>{"/pylonex/test/registered"});
  }
  EXPECT(names().empty());
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
