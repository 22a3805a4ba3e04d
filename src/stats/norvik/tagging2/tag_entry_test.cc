/*
 * Checks tag entries, reference-counted nodes that link to a parent and together describe a set of
 * tags plus originator, caller and method. Most tests build a chain with Push or a testing
 * factory, flatten it through LivePairs or squash it, and compare the surviving pairs, hashes,
 * descriptions or recorded losses. A child holds its own reference to its parent, so a loop that
 * grows a chain releases its old top after each push. Defaults, the alternate hash flag, log sinks
 * and memory statistics are process-wide, so tests restore them or measure differences.
 */
#include "stats/norvik/tagging2/tag_entry.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/hash/city.h"
#include "core/log/log_sink.h"
#include "core/log/internal/log_sink_set.h"
#include "stats/norvik/common/tag_loss_recorder.h"
#include "stats/norvik/flags.h"
#include "testing/test.h"

namespace {

using stats_norvik::OCMStringViews;
using stats_norvik::tagging::FlattenedEntry;
using stats_norvik::tagging::ParsedTags;
using stats_norvik::tagging2::CidEntry;
using stats_norvik::tagging2::FlatEntry;
using stats_norvik::tagging2::ReplaceEntry;
using stats_norvik::tagging2::RootIDHolder;
using stats_norvik::tagging2::TagEntry;
using stats_norvik::util::PreHashedStringView;
namespace norvik_internal = stats_norvik::internal;
namespace entry_internal = stats_norvik::tagging2::internal;

using Pair = std::pair<PreHashedStringView, std::string_view>;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the pairs that a ParsedTags views.
struct TagList {
  // The loop walks the member copy texts_, not the argument: the values in pairs_ are views and
  // must point at strings that live as long as this object. texts_ is declared first so that it is
  // built before pairs_ and destroyed after it.
  explicit TagList(const TextPairs& texts) : texts_(texts) {
    for (const auto& [key, value] : texts_) pairs_.emplace_back(PreHashedStringView(key), value);
  }
  // The result points into pairs_, so it must not be used after this TagList is gone.
  ParsedTags tags() const {
    ParsedTags parsed;
    parsed.pairs = {pairs_.data(), pairs_.size()};
    return parsed;
  }

 private:
  TextPairs texts_;
  std::vector<Pair> pairs_;
};

// An entry on top of `parent` that is never squashed; the caller owns one reference.
TagEntry* Push(TagEntry* parent, const TextPairs& pairs, OCMStringViews ocm = {}) {
  // The list dies when Push returns, while the tests go on reading the entry's pairs, so the entry
  // has to hold its own bytes by then.
  TagList list(pairs);
  return entry_internal::NewReplaceEntryWithoutSquashForTesting(parent, ocm, list.tags());
}

// The flattened set's live pairs, in slot order.
TextPairs LivePairs(const TagEntry* entry, FlattenedEntry* out) {
  // The null third argument means that the caller does not want the chain's root holder.
  TagEntry::AppendRecursively(entry, out, nullptr);
  TextPairs pairs;
  for (size_t i = 0; i < out->slot_count(); ++i) {
    // A hash of 0 marks a slot whose pair was replaced or removed; its text must not be reported.
    if (out->hashes[i] == 0) continue;
    pairs.emplace_back(std::string(out->pairs[i].first), std::string(out->pairs[i].second));
  }
  return pairs;
}

// For callers that need only the pairs. The local set may go at return because the pairs were
// copied into strings.
TextPairs LivePairs(const TagEntry* entry) {
  FlattenedEntry out;
  return LivePairs(entry, &out);
}

// Default tags of one pair and one caller, for tests that need the defaults to show.
class OnePairDefaults : public stats_norvik::tagging::DefaultTags {
 public:
  // Sets a caller but no originator or method, so a test can tell a default that shows through
  // from a field the new entry supplied.
  void AppendTo(FlattenedEntry* out) const override {
    out->caller = "default-caller";
    out->Append(util_hash::CityHash64("zone", 4), "zone", "eu");
  }
};

// Installs the given defaults for the lifetime of the object and then puts the earlier pointer
// back. saved_ is read in the initializer list, before the body overwrites the global. The
// defaults are not owned: declare them before this object so that they are destroyed after it, and
// end nested scopes in reverse order.
class ScopedDefaults {
 public:
  explicit ScopedDefaults(stats_norvik::tagging::DefaultTags* tags)
      : saved_(*stats_norvik::tagging::g_defaults) {
    *stats_norvik::tagging::g_defaults = tags;
  }
  ~ScopedDefaults() { *stats_norvik::tagging::g_defaults = saved_; }

 private:
  stats_norvik::tagging::DefaultTags* saved_;
};

// Registers itself by address as a log sink while it exists, so it must stay where it was
// constructed. Create it right before the step whose records matter, since it keeps whatever is
// sent to it.
class EntryRecordCapture : public core::LogSink {
 public:
  EntryRecordCapture() { core::log_internal::AddLogSink(this); }
  ~EntryRecordCapture() override { core::log_internal::RemoveLogSink(this); }
  // Joins file, line and message as "file:line text", so one substring search can check where a
  // record claims to come from.
  void Send(const core::LogEntry& entry) override {
    records.push_back(std::string(entry.source_filename()) + ":" +
                      std::to_string(entry.source_line()) + " " +
                      std::string(entry.text_message()));
  }
  std::vector<std::string> records;
};

TEST_CASE("A new entry without parent is a FlatEntry of the defaults and the new tags") {
  OnePairDefaults defaults;
  ScopedDefaults scoped(&defaults);
  TagList list(TextPairs{{"a", "1"}});
  // Caller is passed empty and method as "m": the flattened result should show the default caller
  // next to the new method.
  TagEntry* entry = TagEntry::NewReplaceEntry(nullptr, {"", "", "m"}, list.tags(), true);
  REQUIRE(dynamic_cast<FlatEntry*>(entry) != nullptr);
  EXPECT(entry->parent() == nullptr);
  EXPECT_EQ(entry->depth(), 0);
  // Without a parent the entry is its own root, so both sizes are the same number.
  EXPECT_EQ(entry->root_size(), entry->size());
  FlattenedEntry out;
  // Defaults come first in slot order because they are appended before the new tags, which lets a
  // new tag replace a default of the same key.
  EXPECT_EQ(LivePairs(entry, &out), (TextPairs{{"zone", "eu"}, {"a", "1"}}));
  EXPECT_EQ(out.caller, "default-caller");
  EXPECT_EQ(out.method, "m");
  // A FlatEntry already holds its defaults: they are not added a second time.
  EXPECT_FALSE(entry->add_default_tags());
  TagEntry::Release(entry);
}

// A replacement does not reuse the old slot: the old one is emptied and the new pair goes to the
// end. So k=1, j=x followed by k=2 yields j=x, k=2, and the expected lists depend on that order.
TEST_CASE("Flattening: later pairs replace earlier ones and an empty value removes its key") {
  struct Case {
    const char* name;
    std::vector<TextPairs> entries;  // oldest first
    TextPairs expected;
    // Number of losses expected under the empty_tag_value reason. Replacing a value by a non-empty
    // one is not a loss, and setting a removed key again does not take its loss back.
    int empty_value_losses;
  } cases[] = {
      {"later of two equal keys in one entry", {{{"k", "1"}, {"k", "2"}}}, {{"k", "2"}}, 0},
      {"later entry wins", {{{"k", "1"}, {"j", "x"}}, {{"k", "2"}}}, {{"j", "x"}, {"k", "2"}}, 0},
      {"empty value removes", {{{"a", "1"}, {"b", "2"}}, {{"a", ""}}}, {{"b", "2"}}, 1},
      {"removed then set again", {{{"a", "1"}}, {{"a", ""}}, {{"a", "3"}}}, {{"a", "3"}}, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    TagEntry* top = nullptr;
    for (const TextPairs& pairs : c.entries) {
      TagEntry* next = Push(top, pairs);
      // In the first round top is still null, so this also relies on Release accepting null. Later
      // the new entry's reference keeps the old top alive.
      TagEntry::Release(top);
      top = next;
    }
    // Created after the chain is complete, so the total covers flattening and not the pushes.
    norvik_internal::TagLossRecorder losses;
    EXPECT_EQ(LivePairs(top), c.expected);
    EXPECT_EQ(losses.Total(norvik_internal::empty_tag_value), c.empty_value_losses);
    TagEntry::Release(top);
  }
}

TEST_CASE("The newest entry answers lookups with the pair that flattening keeps") {
  // The key appears twice in one entry; the lookup has to return the later value, as flattening
  // would.
  TagEntry* entry = Push(nullptr, {{"k", "1"}, {"k", "2"}}, {"", "c", ""});
  const auto value = entry->FastGetTagValue(PreHashedStringView("k"));
  EXPECT(value.usable);
  EXPECT(value.found);
  EXPECT_EQ(value.value, "2");
  // usable says that the answer can be relied on, found says whether there is a value. Here the
  // entry can tell for certain that the key is absent.
  const auto other = entry->FastGetTagValue(PreHashedStringView("other"));
  EXPECT(other.usable);
  EXPECT_FALSE(other.found);
  EXPECT(entry->FastGetCaller().found);
  EXPECT_EQ(entry->FastGetCaller().value, "c");
  // The method was pushed as an empty string, which counts as not set.
  EXPECT_FALSE(entry->FastGetMethod().found);
  TagEntry::Release(entry);
}

TEST_CASE("A flattened set over 49152 bytes keeps its OCM only and logs the record") {
  const std::string big(4000, 'v');
  TagEntry* top = nullptr;
  // The 13 values take 52000 bytes. With 12 entries the values take 48000 and the keys 50 (ten of
  // 4 bytes, two of 5), which leaves room under 49152.
  constexpr int kEntries = 13;  // 13 x 4000 value bytes exceed the bound
  for (int i = 0; i < kEntries; ++i) {
    TagEntry* next = Push(top, {{"key" + std::to_string(i), big}}, {"orig", "", ""});
    TagEntry::Release(top);
    top = next;
  }
  EntryRecordCapture capture;
  norvik_internal::TagLossRecorder losses;
  // Squashing returns a new reference and leaves the one on top with the test, so both are
  // released separately.
  TagEntry* squashed = TagEntry::BakeDefaultsAndSquash(top);
  auto* flat = dynamic_cast<FlatEntry*>(squashed);
  REQUIRE(flat != nullptr);
  EXPECT_EQ(flat->num_pairs(), 0);
  EXPECT_EQ(flat->originator(), "orig");
  EXPECT_EQ(flat->incoming(), 0);
  EXPECT(flat->size() < stats_norvik::tagging2::kMaxFlatEntryBytes);
  // The drop is reported as one call with a count of 13, not as 13 calls.
  EXPECT_EQ(losses.calls(), (std::vector<norvik_internal::TagLossCall>{
                                {kEntries, norvik_internal::large_tag_entry_size}}));
  REQUIRE_EQ(capture.records.size(), 1u);
  // The reported file and line are matched literally, so they are part of what the record must
  // carry.
  EXPECT(capture.records[0].find("stats/norvik/tagging2/tag-entry:1395") != std::string::npos);
  EXPECT(capture.records[0].find(
             "FlattenedEntry exceeded maximum bytes in size. Dropping all tags for this entry.") !=
         std::string::npos);
  TagEntry::Release(squashed);

  // One pair less fits and keeps every pair.
  TagEntry* below = top->parent();
  // The parent pointer is borrowed from top, so below is not released here and top has to stay
  // alive until this squash is done.
  TagEntry* fitting = TagEntry::BakeDefaultsAndSquash(below);
  EXPECT_EQ(dynamic_cast<FlatEntry*>(fitting)->num_pairs(), kEntries - 1);
  TagEntry::Release(fitting);
  TagEntry::Release(top);
}

TEST_CASE("CID entries merge their parts with the cid tag below") {
  using Part = std::optional<std::string_view>;
  struct Case {
    // A missing part is inherited from the cid tag below; an empty part is present and overrides
    // it with nothing. Over alice+batch+be, setting only the service to sheddable gives
    // alice+batch+sheddable.
    Part user, isolation, service;
    TextPairs expected;
  } cases[] = {
      {Part(), Part(), Part("sheddable"), {{"cid", "alice+batch+sheddable"}}},
      {Part("bob"), Part(), Part(), {{"cid", "bob+batch+be"}}},
      {Part("x"), Part("y"), Part("z"), {{"cid", "x+y+z"}}},
      // All parts empty: "++" carries nothing, and the tag goes.
      {Part(""), Part(""), Part(""), {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.user.value_or("-"));
    CAPTURE(c.service.value_or("-"));
    TagEntry* base = entry_internal::NewCidEntryWithoutSquashForTesting(nullptr, "alice",
                                                                        "batch", "be");
    TagEntry* top =
        entry_internal::NewCidEntryWithoutSquashForTesting(base, c.user, c.isolation, c.service);
    TagEntry::Release(base);
    // The merge becomes visible in flattening: base writes its cid first, then top fills its
    // missing parts from that value.
    EXPECT_EQ(LivePairs(top), c.expected);
    TagEntry::Release(top);
  }
}

TEST_CASE("A CID entry describes its presence bytes and text, and answers cid only when whole") {
  TagEntry* entry = entry_internal::NewCidEntryWithoutSquashForTesting(
      nullptr, "alice", std::nullopt, "user");
  REQUIRE(dynamic_cast<CidEntry*>(entry) != nullptr);
  // The digits 101 stand for user, isolation and service in that order: the isolation part is
  // missing, yet its place between the plus signs stays in the text.
  EXPECT_EQ(entry->DebugString(), "(CidEntry 101 alice++user)");
  // With a part missing, the full value depends on entries further down, so this entry alone
  // cannot answer and the caller has to flatten. Other keys are unaffected.
  EXPECT_FALSE(entry->FastGetTagValue(stats_norvik::tagging::kCidKey).usable);
  const auto other = entry->FastGetTagValue(PreHashedStringView("zone"));
  EXPECT(other.usable);
  EXPECT_FALSE(other.found);
  TagEntry::Release(entry);

  // An empty isolation part counts as present. The text equals the one above, but now the entry is
  // whole and may answer for cid itself.
  TagEntry* whole =
      entry_internal::NewCidEntryWithoutSquashForTesting(nullptr, "alice", "", "user");
  const auto answer = whole->FastGetTagValue(stats_norvik::tagging::kCidKey);
  EXPECT(answer.found);
  EXPECT_EQ(answer.value, "alice++user");
  TagEntry::Release(whole);
}

TEST_CASE("A chain of 150 entries is described by its newest 99 and an ellipsis") {
  TagEntry* top = Push(nullptr, {{"k", "0"}});
  for (int i = 1; i < 150; ++i) {
    TagEntry* next = Push(top, {{"k", std::to_string(i)}});
    TagEntry::Release(top);
    top = next;
  }
  const std::string text = stats_norvik::tagging2::DescribeTagEntry(top);
  size_t described = 0;
  // Resuming one character past the last match is enough to find the next entry without counting
  // the same one twice.
  for (size_t pos = text.find("(ReplaceEntry"); pos != std::string::npos;
       pos = text.find("(ReplaceEntry", pos + 1)) {
    ++described;
  }
  // The newest entry holds k=149, so 99 entries reach down to k=51, which is the last one before
  // the ellipsis.
  EXPECT_EQ(described, 99u);
  // The run of four spaces is deliberate: originator, caller and method are empty but their
  // separators are still written.
  EXPECT(text.starts_with("(ReplaceEntry (OCMEntryBase    (KeyValueEntry k=149))"));
  EXPECT(text.ends_with("(KeyValueEntry k=51)))->\n..."));
  TagEntry::Release(top);
}

TEST_CASE("Entry descriptions show every kind's fields") {
  TagEntry* replace =
      Push(nullptr, {{"a", "1"}, {"b", "2"}, {"end_user_email", "x@y"}}, {"o", "c", "m"});
  // The value of end_user_email is masked while its key stays visible; the FlatEntry below must
  // mask it as well.
  EXPECT_EQ(replace->DebugString(),
            "(ReplaceEntry (OCMEntryBase o c m (KeyValueEntry a=1 b=2 "
            "end_user_email=<redacted>)))");
  FlattenedEntry out;
  // Called to fill out; the returned pairs are not needed.
  LivePairs(replace, &out);
  // Marks the first slot as incoming, which a FlatEntry shows in its description.
  out.incoming = 1;
  TagEntry* flat = TagEntry::TagEntryFromFlattenedEntry(out, RootIDHolder(), false);
  EXPECT_EQ(flat->DebugString(),
            "(FlatEntry incoming=1 (OCMEntryBase o c m (KeyValueEntry a=1 b=2 "
            "end_user_email=<redacted>)))");
  // Starts from a non-empty string to prove that the text is appended and does not overwrite what
  // is there.
  std::string appended = "x";
  flat->AppendDebugString(&appended);
  EXPECT_EQ(appended, "x" + flat->DebugString());
  TagEntry::Release(flat);
  TagEntry::Release(replace);
}

// The inverse of multiplication by an odd constant modulo 2^64.
uint64_t InverseOfOdd(uint64_t k) {
  // An odd k is its own inverse modulo 8, so the start is right in 3 bits and each round doubles
  // that: 6, 12, 24, 48, then past 64. For k=3 the first round gives 3 * (2 - 9) = -21, and 3 *
  // -21 = -63 is 1 modulo 64. An even k has no inverse.
  uint64_t inverse = k;
  for (int i = 0; i < 6; ++i) inverse *= 2 - k * inverse;
  return inverse;
}

TEST_CASE("Structure hashes follow the byte layout and are never 0") {
  // (x, y) chosen so that the combination is 0: the structure hash then reads 1.
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  const uint64_t y = 0x123456789abcdef0ULL;
  // Runs the mixing backwards from a result of 0. y ^ (y >> 47) undoes the xor-shift, since two
  // shifts by 47 exceed 64 bits; the inverse undoes the multiplication; the last xor with y frees
  // x.
  const uint64_t x = y ^ ((y ^ (y >> 47)) * InverseOfOdd(kMul));
  // Stops here if the combination is not 0, because the next check would then say nothing about
  // the special case.
  REQUIRE_EQ(entry_internal::Hash128to64(x, y), 0u);
  EXPECT_EQ(entry_internal::StructureHash(x, y), 1u);
  EXPECT_EQ(entry_internal::StructureHash(1, 2), entry_internal::Hash128to64(1, 2));

  // One pair k=v with OCM o, c, m flattened into a FlatEntry (seed 81, no parent): the hash
  // covers the offsets 14, 15, 16, then "kv" and "ocm".
  FlattenedEntry out;
  out.originator = "o";
  out.caller = "c";
  out.method = "m";
  out.Append(util_hash::CityHash64("k", 1), "k", "v");
  TagEntry* flat = TagEntry::TagEntryFromFlattenedEntry(out, RootIDHolder(), false);
  // Each offset takes two bytes, low byte first, so 6 bytes of offsets and 5 of text make 11. A
  // change to the entry's layout changes this hash.
  const unsigned char bytes[] = {14, 0, 15, 0, 16, 0, 'k', 'v', 'o', 'c', 'm'};
  const uint64_t c = util_hash::CityHash64(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  const uint64_t f = 81 + 2 * 1 + 91;
  EXPECT_EQ(flat->hash(), entry_internal::StructureHash(c, f));

  // A child mixes its parent's hash in; entries of equal bytes on different parents differ.
  TagEntry* child = Push(flat, {{"a", "1"}});
  // Same pair as child but no parent, so a difference in hash can only come from the parent.
  TagEntry* orphan = Push(nullptr, {{"a", "1"}});
  EXPECT(child->hash() != orphan->hash());
  EXPECT(child->hash() != 0);
  TagEntry::Release(orphan);
  TagEntry::Release(child);
  TagEntry::Release(flat);
}

TEST_CASE("The alternate structure hash chains the pairs and OCM one by one") {
  // The flag is global and needed just while the entry is created: the hash read after the reset
  // is still the alternate one. Resetting it at once keeps other tests on the normal hash.
  FLAGS_norvik_alternate_structure_hash = true;
  FlattenedEntry out;
  out.originator = "o";
  out.method = "m";
  out.Append(util_hash::CityHash64("k", 1), "k", "v");
  TagEntry* flat = TagEntry::TagEntryFromFlattenedEntry(out, RootIDHolder(), false);
  FLAGS_norvik_alternate_structure_hash = false;
  auto city = [](std::string_view s) { return util_hash::CityHash64(s.data(), s.size()); };
  uint64_t f = 81;  // the seed, no parent
  // The value's hash is the first operand, while the key's hash is xored into the running value,
  // so key and value are not interchangeable.
  f = entry_internal::Hash128to64(city("v"), (city("k") ^ f) + 91);
  f = entry_internal::Hash128to64(city("o"), f + 91);
  // The caller is empty but still takes its step in the chain; skipping it would give a different
  // hash.
  f = entry_internal::Hash128to64(city(""), f + 91);
  f = entry_internal::Hash128to64(city("m"), f + 91);
  EXPECT_EQ(flat->hash(), f);
  TagEntry::Release(flat);
}

TEST_CASE("ReplaceTagSubsumption tells an unchanged and a superseded single-key entry") {
  struct Case {
    TextPairs pairs;
    OCMStringViews ocm;
    const char* key;
    const char* value;
    // 2 means the entry already holds exactly this pair, 1 that it holds the key with another
    // value, so a new pair would supersede it. 0 covers the rest: another key, a second pair, or
    // an OCM field that would be lost with the entry.
    int expected;
  } cases[] = {
      {{{"k", "v"}}, {}, "k", "v", 2},
      {{{"k", "v"}}, {}, "k", "w", 1},
      {{{"k", "v"}}, {}, "j", "v", 0},
      {{{"k", "v"}}, {"", "c", ""}, "k", "v", 0},
      {{{"k", "v"}, {"j", "w"}}, {}, "k", "v", 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.key);
    CAPTURE(c.expected);
    TagEntry* entry = Push(nullptr, c.pairs, c.ocm);
    EXPECT_EQ(entry->ReplaceTagSubsumption(PreHashedStringView(c.key), c.value), c.expected);
    TagEntry::Release(entry);
  }
}

TEST_CASE("Sanitising repairs illegal value bytes and counts one loss") {
  // Must exist before Push, because the repair happens while the entry is being built.
  norvik_internal::TagLossRecorder losses;
  TagEntry* entry = Push(nullptr, {{"k", "a\tb\x80"}}, {"o\x01", "", ""});
  auto* replace = dynamic_cast<ReplaceEntry*>(entry);
  REQUIRE(replace != nullptr);
  EXPECT_EQ(replace->value(0), "a_b_");
  EXPECT_EQ(replace->originator(), "o_");
  // Two bad bytes in the value and one in the originator together produce a single call with a
  // count of 1.
  EXPECT_EQ(losses.calls(), (std::vector<norvik_internal::TagLossCall>{
                                {1, norvik_internal::invalid_tag_value}}));
  TagEntry::Release(entry);
}

TEST_CASE("FlatEntry clones keep hash and data without parent; other kinds do not clone") {
  FlattenedEntry out;
  out.Append(util_hash::CityHash64("k", 1), "k", "v");
  TagEntry* flat = TagEntry::TagEntryFromFlattenedEntry(out, RootIDHolder(7), false);
  // The clone gets a different root id on purpose: equal hashes show that the root id is not part
  // of the structure hash.
  TagEntry* clone = flat->Clone(RootIDHolder(9));
  REQUIRE(clone != nullptr);
  EXPECT_EQ(clone->hash(), flat->hash());
  EXPECT_EQ(clone->root().id(), 9u);
  EXPECT_EQ(LivePairs(clone), (TextPairs{{"k", "v"}}));
  TagEntry* replace = Push(flat, {{"a", "1"}});
  EXPECT(replace->Clone(RootIDHolder()) == nullptr);
  TagEntry::Release(replace);
  TagEntry::Release(clone);
  TagEntry::Release(flat);
}

TEST_CASE("Releasing an entry keeps the part of the chain that is still shared") {
  TagEntry* bottom = Push(nullptr, {{"a", "1"}});
  TagEntry* middle = Push(bottom, {{"b", "2"}});
  TagEntry* top = Push(middle, {{"c", "3"}});
  // The middle now has three references: the one from Push, the one held by top, and this one.
  middle->Ref();  // a second holder of the middle
  TagEntry::Release(bottom);
  TagEntry::Release(middle);
  EXPECT_EQ(middle->count(), 2);  // the top's reference and ours
  TagEntry::Release(top);
  EXPECT_EQ(middle->count(), 1);
  // The test gave up its reference to bottom long before, so reading a=1 proves that middle still
  // keeps its parent alive.
  EXPECT_EQ(LivePairs(middle), (TextPairs{{"a", "1"}, {"b", "2"}}));
  TagEntry::Release(middle);
}

TEST_CASE("Compacting a flattened entry keeps the order and lowers the incoming mark") {
  struct Case {
    std::vector<uint64_t> hashes;
    // Number of leading slots that count as incoming. Compacting subtracts the empty slots among
    // them: with hashes 1, 0, 2, 0, 3 and a mark of 3, one of the first three is empty, so the
    // mark becomes 2.
    int32_t incoming;
    std::vector<uint64_t> kept;
    int32_t incoming_after;
  } cases[] = {
      {{1, 0, 2, 0, 3}, 3, {1, 2, 3}, 2},
      {{0, 0, 0}, 2, {}, 0},
      {{4, 5}, 1, {4, 5}, 1},
      {{0, 6, 0, 7}, 0, {6, 7}, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.incoming);
    FlattenedEntry out;
    // The hashes are made-up markers and do not belong to the key; 0 creates an empty slot
    // directly.
    for (uint64_t hash : c.hashes) out.Append(hash, "k", "v");
    out.incoming = c.incoming;
    EXPECT_EQ(out.Compact(), c.kept.size());
    EXPECT_EQ(out.hashes, c.kept);
    EXPECT_EQ(out.pairs.size(), c.kept.size());
    EXPECT_EQ(out.incoming, c.incoming_after);
  }
}

TEST_CASE("Squashing a long chain keeps the incoming pairs that no later entry replaced") {
  FlattenedEntry incoming;
  incoming.Append(util_hash::CityHash64("a", 1), "a", "0");
  incoming.Append(util_hash::CityHash64("b", 1), "b", "0");
  incoming.incoming = 2;
  TagEntry* top = TagEntry::TagEntryFromFlattenedEntry(incoming, RootIDHolder(), false);
  // Enough replacements of "a" for flattening to compact along the way.
  for (int i = 1; i <= 50; ++i) {
    TagEntry* next = Push(top, {{"a", std::to_string(i)}});
    TagEntry::Release(top);
    top = next;
  }
  TagEntry* squashed = TagEntry::BakeDefaultsAndSquash(top);
  auto* flat = dynamic_cast<FlatEntry*>(squashed);
  REQUIRE(flat != nullptr);
  EXPECT_EQ(LivePairs(flat), (TextPairs{{"b", "0"}, {"a", "50"}}));
  // Both pairs began as incoming. The slot of "a" was replaced, and its new value sits behind the
  // mark, so only "b" still counts.
  EXPECT_EQ(flat->incoming(), 1);
  TagEntry::Release(squashed);
  TagEntry::Release(top);
}

TEST_CASE("Flattening settles the chain's root holder") {
  auto* record = new stats_norvik::tagging2::RootRecord();
  FlattenedEntry out;
  out.Append(util_hash::CityHash64("k", 1), "k", "v");
  TagEntry* root = TagEntry::TagEntryFromFlattenedEntry(out, RootIDHolder(5, record), false);
  TagEntry* child = Push(root, {{"a", "1"}});  // root id 5, no record of its own
  {
    FlattenedEntry flat;
    RootIDHolder settled;
    // The child has id 5 but no record, so the record has to come from the root below it, which
    // has the same id.
    TagEntry::AppendRecursively(child, &flat, &settled);
    EXPECT_EQ(settled.id(), 5u);
    EXPECT_EQ(settled.record(), record);
    // One reference belongs to root and one to settled; leaving the block gives the second back.
    EXPECT_EQ(record->refs.load(), 2u);
  }
  EXPECT_EQ(record->refs.load(), 1u);

  // A chain whose newest entry names another root id gets that id without the record.
  TagList list(TextPairs{{"b", "2"}});
  TagEntry* other =
      TagEntry::NewReplaceEntryInternal(child, {}, list.tags(), RootIDHolder(9), true);
  FlattenedEntry flat;
  // Starts with an unrelated id to show that flattening overwrites the holder. The null chain
  // below does the same and must reset 3 to 0.
  RootIDHolder settled(1);
  TagEntry::AppendRecursively(other, &flat, &settled);
  EXPECT_EQ(settled.id(), 9u);
  EXPECT(settled.record() == nullptr);

  RootIDHolder none(3);
  FlattenedEntry empty;
  TagEntry::AppendRecursively(nullptr, &empty, &none);
  EXPECT_EQ(none.id(), 0u);
  TagEntry::Release(other);
  TagEntry::Release(child);
  TagEntry::Release(root);
}

TEST_CASE("Sampled entries count for 128 in the memory statistics, created and destroyed") {
  auto& stats = stats_norvik::tagging::g_entry_memory_stats;
  // The counters are global and may already be non-zero, so the checks compare against these
  // starting values. They hold only if no other entries are created or destroyed meanwhile.
  const uint64_t created = stats.created.load();
  const uint64_t destroyed = stats.destroyed.load();
  const uint64_t live_bytes = stats.live_bytes.load();
  std::vector<TagEntry*> entries;
  for (int i = 0; i < 128 * 200; ++i) entries.push_back(Push(nullptr, {{"k", "v"}}));
  uint64_t sampled_bytes = 0;
  uint64_t sampled = 0;
  // Sizes are summed before any release, since an entry must not be read once its last reference
  // is gone.
  for (TagEntry* entry : entries) {
    if (!entry->sampled()) continue;
    ++sampled;
    sampled_bytes += entry->size();
  }
  EXPECT(sampled > 0);
  // Each sampled entry stands for 128, so both the count and the bytes are scaled by that factor.
  EXPECT_EQ(stats.created.load() - created, 128 * sampled);
  EXPECT_EQ(stats.live_bytes.load() - live_bytes, 128 * sampled_bytes);
  for (TagEntry* entry : entries) TagEntry::Release(entry);
  EXPECT_EQ(stats.destroyed.load() - destroyed, 128 * sampled);
  EXPECT_EQ(stats.live_bytes.load(), live_bytes);
}

// Thread body that takes over the caller's reference to the top entry.
void* ReleaseChain(void* entry) {
  TagEntry::Release(static_cast<TagEntry*>(entry));
  return nullptr;
}

TEST_CASE("Releasing a chain of 100000 entries does not recurse") {
  TagEntry* top = Push(nullptr, {{"k", "0"}});
  for (int i = 1; i < 100000; ++i) {
    TagEntry* next = Push(top, {{"k", "v"}});
    // Leaves the child's reference as the sole one on the old top, so releasing the final top
    // frees the whole chain.
    TagEntry::Release(top);
    top = next;
  }
  // Depth starts at 0 for the entry without parent, hence one less than the number of entries.
  EXPECT_EQ(top->depth(), 99999);
  // A release that recursed once per entry would overflow this small stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 262144 bytes for 100000 entries is under 3 bytes each, far less than a call frame needs.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // The thread consumes the reference on top, so the test must not release it again.
  REQUIRE_EQ(pthread_create(&thread, &attr, &ReleaseChain, top), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace
