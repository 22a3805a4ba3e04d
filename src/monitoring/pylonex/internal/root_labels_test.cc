/*
 * Checks label parsing, validation and the default, metamonitoring and preset generators by
 * comparing whole label lists, and in several cases the exact log records too. Table-driven cases
 * start from a fixed list or from the host's standard labels, so values that differ between hosts
 * are not written down here. Paths that end the process run in a child, whose exit status and
 * output are inspected afterwards. The flags are process-wide state: a test that sets one in this
 * process empties it again before it finishes, since later tests share it.
 */
#include "monitoring/pylonex/internal/root_labels.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags/flag.h"
#include "monitoring/pylonex/internal/standard_labels.h"
#include "monitoring/pylonex/public/metric.h"
#include "monitoring/pylonex/public/root.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace monitoring {
namespace pylonex {
namespace internal {
namespace {

using Label = PylonexRootLabel;
using EntityLabel = PresetRootsConfig_PresetRootConfig_EntityLabel;

// Asks the real source for the list, so expectations hold on any host. Callers that index it rely
// on "hostname" being at position 1.
PylonexRootLabels StandardLabels() {
  PylonexRootLabels labels;
  GetStandardRootLabels(&labels);
  return labels;
}

// Standard base64 with padding, for building flag values.
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The casts through uint8_t matter where char is signed: 0xff would widen to -1 and set the
    // bits of the whole group. With them, "\xff\xff\xff" gives 0xffffff, four sextets of 63, hence
    // "////".
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    // A short last group is padded: one leftover byte gives two characters and "==", two give
    // three characters and "=". The single byte "M" (0x4d) becomes "TQ==".
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// An empty value parses as true with nothing added, while ",," is false because it holds no
// declaration. In the escape cases the C++ literal doubles the backslashes: "a\\\\b" is two
// backslashes in the flag and one in the label. In "dup:int:1,dup:int:2" the first declaration
// appends and the second overwrites it, so one label with value 2 remains.
TEST_CASE("The label flag syntax: types, escapes, overrides and bad declarations") {
  const PylonexRootLabels base = {Label::String("hostname", "h1"), Label::Int64("global_pid", 7)};
  struct Case {
    std::string raw;
    bool parsed;
    PylonexRootLabels added;  // after `base`
    // Expected records in order, without the leading one that the loop drops.
    std::vector<std::string> logs;
  } cases[] = {
      {"", true, {}, {}},
      {"team:string:storage,shard:int:12,canary:bool:true",
       true,
       {Label::String("team", "storage"), Label::Int64("shard", 12), Label("canary", true)},
       {}},
      {"x:int:1.5,y:bool:TRUE,ok:bool:false",
       false,
       {Label("ok", false)},
       {"W [pylonex] Could not parse int64: 1.5", "W [pylonex] Could not parse bool: TRUE"}},
      {"a:b", false, {}, {"W [pylonex] Unparseable pylonex root label decl: a:b"}},
      {"a:b:c:d", false, {}, {"W [pylonex] Unparseable pylonex root label decl: a:b:c:d"}},
      {"k:float:1", false, {}, {"W [pylonex] Unknown pylonex root label type: float"}},
      {",,", false, {}, {"W [pylonex] No labels in raw_flag_val: ,,"}},
      {"path:string:a\\,b\\:c,next:string:", true,
       {Label::String("path", "a,b:c"), Label::String("next", "")}, {}},
      {"back:string:a\\\\b", true, {Label::String("back", "a\\b")}, {}},
      {"big:int:-9223372036854775808", true,
       {Label::Int64("big", INT64_MIN)}, {}},
      {"dup:int:1,dup:int:2", true, {Label::Int64("dup", 2)},
       {"I [pylonex] pylonex root label: dup overridden by flag to: 2"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.raw);
    PylonexRootLabels labels = base;
    testing::LogRecords records({"root_labels.cc"});
    EXPECT_EQ(ParsePylonexRootLabels(c.raw, &labels), c.parsed);
    PylonexRootLabels expected = base;
    // New labels must follow the base in declaration order, with the base itself untouched, even
    // when other declarations in the same value were bad.
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT(labels == expected);
    std::vector<std::string> logs = records.Take();
    // A first record starting with the parser's own name is optional here: it is removed if
    // present, and whatever remains must match exactly.
    if (!logs.empty() && logs[0].starts_with("W ParsePylonexRootLabels")) logs.erase(logs.begin());
    EXPECT_EQ(logs, c.logs);
    // Rejected declarations must not leave a half-built label behind, so the list has to validate
    // even where parsing returned false.
    EXPECT(ValidateRootLabels(labels));
  }
}

TEST_CASE("A declaration naming a standard label replaces its value in place") {
  PylonexRootLabels labels = StandardLabels();
  const size_t count = labels.size();
  testing::LogRecords records({"root_labels.cc"});
  EXPECT(ParsePylonexRootLabels("hostname:string:test", &labels));
  // The unchanged size shows that the label was replaced, not appended. It is a REQUIRE because
  // the next lines index the list.
  REQUIRE_EQ(labels.size(), count);
  EXPECT_EQ(labels[1].name(), "hostname");
  EXPECT_EQ(labels[1].string_value(), "test");
  std::vector<std::string> logs = records.Take();
  // Calling back() on an empty vector is undefined, so this has to stop the test first. Earlier
  // records are not compared.
  REQUIRE(!logs.empty());
  EXPECT_EQ(logs.back(), "I [pylonex] pylonex root label: hostname overridden by flag to: test");
}

// A name counts as duplicate even when the two labels differ in type. The last case shows that
// checking goes on after a problem: two labels yield three errors, two of them from the one label
// whose name and value are both bad. Bad bytes appear in octal, so 0xff is logged as \377.
TEST_CASE("Validation reports every bad label") {
  struct Case {
    PylonexRootLabels labels;
    std::vector<std::string> errors;
  } cases[] = {
      {{Label::String("a", "x"), Label::Int64("b", 1), Label("c", true)}, {}},
      {{Label()}, {"E [pylonex] Uninitialized root label provided"}},
      {{Label::String("a", "x"), Label::Int64("a", 1)},
       {"E [pylonex] Duplicate root label provided for \"a\""}},
      {{Label::String("", "x")}, {"E [pylonex] Invalid root label name \"\" provided"}},
      {{Label::String("n\xff", "x")}, {"E [pylonex] Invalid root label name \"n\\377\" provided"}},
      {{Label::String("n", "v\xc3")},
       {"E [pylonex] Invalid root label value \"v\\303\" for label \"n\""}},
      {{Label(), Label::String("", "\xff")},
       {"E [pylonex] Uninitialized root label provided",
        "E [pylonex] Invalid root label name \"\" provided",
        "E [pylonex] Invalid root label value \"\\377\" for label \"\""}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.errors.size());
    testing::LogRecords records({"root_labels.cc"});
    // The expected result follows from the table: a list is valid exactly when no error is listed
    // for it.
    EXPECT_EQ(ValidateRootLabels(c.labels), c.errors.empty());
    EXPECT_EQ(records.Take(), c.errors);
  }
}

TEST_CASE("The default labels are the standard ones and the operator's") {
  FLAGS_pylonex_default_root_labels = "team:string:storage";
  FLAGS_custom_belltor_fields = "old:int:1";
  testing::LogRecords records({"root_labels.cc"});
  // Calls the internal generator because the public one keeps its first result for the life of the
  // process and would not see the flag changes below. With both flags set, "old" must be missing
  // from the result: the two values are not merged.
  PylonexRootLabels labels = GenerateDefaultPylonexRootLabelsInternal();
  PylonexRootLabels expected = StandardLabels();
  expected.push_back(Label::String("team", "storage"));
  EXPECT(labels == expected);
  std::vector<std::string> logs = records.Take();
  REQUIRE(!logs.empty());
  EXPECT_EQ(logs[0],
            "W [pylonex] --pylonex_default_root_labels and --custom_belltor_fields both "
            "specified.");

  // Emptying the first flag lets the other one, still "old:int:1", take effect.
  FLAGS_pylonex_default_root_labels = "";
  labels = GenerateDefaultPylonexRootLabelsInternal();
  expected = StandardLabels();
  expected.push_back(Label::Int64("old", 1));
  EXPECT(labels == expected);

  FLAGS_custom_belltor_fields = "";
  EXPECT(GenerateDefaultPylonexRootLabelsInternal() == StandardLabels());
}

// The parts of the role are joined without a separator, so "daskel" = "a" and "envelope" = "b"
// give "daskel_aenvelope_b". The int64 "envelope" is passed over because it is not text. With
// neither label present no role label is added, only the schema one.
TEST_CASE("Metamonitoring labels fold envelope and daskel into the process role") {
  struct Case {
    PylonexRootLabels defaults;
    PylonexRootLabels added;
  } cases[] = {
      {{Label::String("hostname", "h"), Label::String("envelope", "prod")},
       {Label::String("common_process_role", "envelope_prod"),
        Label("include_in_metamonitoring_schema", true)}},
      {{Label::String("daskel", "a"), Label::Int64("envelope", 3), Label::String("envelope", "b")},
       {Label::String("common_process_role", "daskel_aenvelope_b"),
        Label("include_in_metamonitoring_schema", true)}},
      {{Label::String("hostname", "h")}, {Label("include_in_metamonitoring_schema", true)}},
  };
  for (const Case& c : cases) {
    PylonexRootLabels expected = c.defaults;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT(MetamonitoringRootLabelsFrom(c.defaults) == expected);
  }
}

// Returns the label with just its name set. The caller picks the kind of value through the
// pointer, or sets none to provoke the "Missing value." failure.
EntityLabel* AddEntity(PresetRootsConfig_PresetRootConfig* root, const std::string& name) {
  EntityLabel* label = root->add_entity_label();
  label->set_name(name);
  return label;
}

TEST_CASE("Preset labels from the configuration, copied defaults included") {
  PresetRootsConfig config;
  PresetRootsConfig_PresetRootConfig* first = config.add_preset_root();
  AddEntity(first, "s")->set_string_value("text");
  AddEntity(first, "i")->set_int64_value(-4);
  AddEntity(first, "b")->set_bool_value(true);
  AddEntity(first, "hostname")->set_from_default_label(true);
  AddEntity(first, "tesk_user")->set_from_default_label(true);
  AddEntity(config.add_preset_root(), "second")->set_bool_value(false);
  // The test needs a host list that has "hostname" but lacks "tesk_user", so one copied default
  // succeeds and the other is skipped with an error instead of ending the process.
  const PylonexRootLabels defaults = StandardLabels();

  testing::LogRecords records({"root_labels.cc"});
  // The count of 2 must equal the number of preset roots added above, or the call would be fatal.
  const PylonexRootLabels labels = PresetRootLabelsFrom(config, 2, 0, defaults);
  const PylonexRootLabels expected = {Label::String("s", "text"), Label::Int64("i", -4),
                                      Label("b", true), defaults[1]};
  EXPECT(labels == expected);
  EXPECT_EQ(defaults[1].name(), "hostname");
  const std::string text = config.ShortDebugString();
  EXPECT_EQ(records.Take(),
            (std::vector<std::string>{
                "I Unpacked content of the '--pylonex_preset_roots_base64' flag: " + text,
                "E Skipping the [tesk_user] root label - no matching standard label.\nUnless it "
                "is a local run where the 'tesk_(user|cell|job_task_num)' are obviously missing "
                "this is most likle a misconfiguration."}));
  // Only preset root 0 sets the flag metric.
  EXPECT(PresetRootLabelsFrom(config, 2, 1, defaults) ==
         (PylonexRootLabels{Label("second", false)}));
  // Take() above already drained the records of index 0, so an empty result here speaks for index
  // 1 alone.
  EXPECT(records.Take().empty());
}

TEST_CASE("Broken preset configurations end the process quietly (child process)") {
  struct Case {
    // A plain function pointer accepts only lambdas without captures, so each body builds its own
    // configuration.
    void (*body)();
    const char* text;
  } cases[] = {
      {[] {
         PresetRootsConfig empty;
         PresetRootLabelsFrom(empty, 1, 0, {});
       },
       "Check failed: preset_roots_config.preset_root_size() == num_preset_roots (0 vs. 1) The "
       "value of 'PYLONEX_NUM_PRESET_ROOTS' environment variable must match the number of preset "
       "roots in the 'pylonex_preset_roots_base64' flag.\n Env variable is set to 1"},
      {[] {
         PresetRootsConfig config;
         PresetRootsConfig_PresetRootConfig* root = config.add_preset_root();
         AddEntity(root, "n")->set_int64_value(1);
         // The value differs from the first one on purpose: the name alone makes it a duplicate.
         AddEntity(root, "n")->set_int64_value(2);
         PresetRootLabelsFrom(config, 1, 0, {});
       },
       "Check failed: configured_labels.emplace(pylonex_root_label.name).second The [n] label is "
       "defined more than once.\nCheck out the --pylonex_preset_roots_base64 flag."},
      {[] {
         PresetRootsConfig config;
         AddEntity(config.add_preset_root(), "n");
         PresetRootLabelsFrom(config, 1, 0, {});
       },
       "Missing value."},
      {[] {
         PresetRootsConfig config;
         // Setting the field to false still selects it as the value, so this reaches its own check
         // and not "Missing value.".
         AddEntity(config.add_preset_root(), "hostname")->set_from_default_label(false);
         PresetRootLabelsFrom(config, 1, 0, {});
       },
       "Check failed: entity_label.from_default_label() 'from_default_label' must be True."},
      {[] {
         core::SetFlag(&FLAGS_pylonex_preset_roots_base64, std::string("!!!"));
         GetPresetRootsFlag();
       },
       "Check failed: core::Base64Unescape(core::GetFlag(FLAGS_pylonex_preset_roots_base64), "
       "&unescaped_string)"},
      {[] {
         // This is well-formed base64 ("////"), so decoding succeeds and the failure comes from
         // parsing the three bytes as a message.
         core::SetFlag(&FLAGS_pylonex_preset_roots_base64, Base64("\xff\xff\xff"));
         GetPresetRootsFlag();
       },
       "Check failed: output.ParseFromString(unescaped_string)"},
      {[] { MetamonitoringRootLabelsFrom({Label::String("common_process_role", "x")}); },
       "Check failed: label.name != kCommonProcessRoleLabel (common_process_role vs. "
       "common_process_role) Do not set the 'common_process_role' root label. It is reserved for "
       "meta-monitoring."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    const testing::ChildResult r = testing::RunInChild(c.body);
    CAPTURE(r.output);
    EXPECT(r.exited);
    // A normal exit with status 1 is what "quietly" means here, as opposed to death by a signal.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

TEST_CASE("A preset count mismatch ends the process after the flag metric is set (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    PresetRootsConfig empty;
    PresetRootLabelsFrom(empty, 1, 0, {});
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  // An empty configuration prints as nothing, so the newline directly follows the prefix.
  const size_t unpacked =
      r.output.find("Unpacked content of the '--pylonex_preset_roots_base64' flag: \n");
  const size_t failed =
      r.output.find("Check failed: preset_roots_config.preset_root_size() == num_preset_roots");
  // Both must be found before comparing: npos is the largest size_t, so a missing failure text
  // would otherwise satisfy the less-than.
  REQUIRE_NE(unpacked, std::string::npos);
  REQUIRE_NE(failed, std::string::npos);
  EXPECT_LT(unpacked, failed);
}

TEST_CASE("Preset root 0 shows the decoded flag in its text metric") {
  PresetRootsConfig config;
  AddEntity(config.add_preset_root(), "zone")->set_string_value("z9");
  core::SetFlag(&FLAGS_pylonex_preset_roots_base64, Base64(config.SerializeAsString()));
  const PresetRootsConfig decoded = GetPresetRootsFlag();
  EXPECT_EQ(decoded.SerializeAsString(), config.SerializeAsString());
  // Cleared before the labels are built, so the metric's text must come from the configuration
  // passed in and not from a second look at the flag.
  core::SetFlag(&FLAGS_pylonex_preset_roots_base64, std::string());
  PresetRootLabelsFrom(decoded, 1, 0, {});
  ScopedReferences references;
  std::string shown;
  // Starts at -1 so that the 0 expected at the end proves the cell was read.
  int64_t timestamp = -1;
  for (GenericMetric* metric : Root::GetDefault()->metric_set()->ReferenceMetrics(&references)) {
    if (metric->name() != kPresetRootsFlagMetricName) continue;
    // The cast is unchecked and relies on the name test above having picked out the text metric.
    auto* text_metric = static_cast<Metric<std::string>*>(metric);
    EXPECT(text_metric->cell()->GetValueWithTimestamp(&shown, &timestamp));
  }
  // Also fails when the metric is not found, because the text then stays empty.
  EXPECT_EQ(shown, config.ShortDebugString());
  EXPECT_EQ(timestamp, 0);
}

}  // namespace
}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
