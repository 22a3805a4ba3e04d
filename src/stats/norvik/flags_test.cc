/*
 * Checks the flags that stats/norvik/flags.cc registers: their number by kind, the defaults
 * computed in this process, the parsing of an enum flag, the acceptance of retired names and the
 * shape of the in-house texts. Typed flags are read through core::GetFlag and CommandLineFlag,
 * older ones through their FLAGS_ variables and GetCommandLineFlagInfo. Flags and environment
 * variables belong to the whole process, so a case that changes one puts it back before it ends. A
 * default fixed at start-up cannot be changed from a running case, so the stuck-thread threshold
 * is also checked in child processes.
 */
#include "stats/norvik/flags.h"

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "core/flags/commandlineflag.h"
#include "core/flags/internal/parse.h"
#include "core/flags/reflection.h"
#include "stats/norvik/inhouse_defaults.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using core::flags_internal::PrivateHandleAccessor;

// The flags that the library's flag unit defines, by name.
std::map<std::string, core::CommandLineFlag*> NorvikFlags() {
  std::map<std::string, core::CommandLineFlag*> flags;
  for (const auto& [name, flag] : core::GetAllFlags()) {
    // Matching the end of the path accepts any directory prefix that the build puts before it, and
    // keeps flags of other units out of the counts.
    if (std::string_view(flag->Filename()).ends_with("stats/norvik/flags.cc")) {
      flags.emplace(std::string(name), flag);
    }
  }
  return flags;
}

// The kind of a typed flag, from its value type.
std::string TypedKind(const core::CommandLineFlag& flag) {
  // Each test asks for one exact value type, so a flag of a type not listed here becomes
  // "unknown", which the expected table of the counting case does not contain.
  if (flag.IsOfType<bool>()) return "bool";
  if (flag.IsOfType<int>()) return "int32";
  if (flag.IsOfType<uint64_t>()) return "uint64";
  if (flag.IsOfType<int64_t>()) return "int64";
  if (flag.IsOfType<double>()) return "double";
  if (flag.IsOfType<core::Duration>()) return "duration";
  if (flag.IsOfType<std::string>()) return "string";
  if (flag.IsOfType<std::vector<std::string>>()) return "list";
  if (flag.IsOfType<stats_norvik::RpcHandleCacheType>()) return "cache type";
  return "unknown";
}

// Sorts every flag of the unit into a kind and compares the whole table, so adding, removing or
// retyping a flag, or flipping a bool's default, means updating the expected counts here.
TEST_CASE("The flag unit defines its flags in the counts of each kind") {
  std::map<std::string, int> counts;
  for (const auto& [name, flag] : NorvikFlags()) {
    CAPTURE(name);
    // Typed flags are told apart first, because the kind of an older flag comes from the type name
    // in its registry entry instead of from IsOfType.
    if (PrivateHandleAccessor::IsCoreFlag(*flag)) {
      ++counts["typed " + TypedKind(*flag)];
      continue;
    }
    CommandLineFlagInfo info;
    REQUIRE(GetCommandLineFlagInfo(name.c_str(), &info));
    std::string kind = "older " + info.type;
    // Bools and strings are split further by their registered default, not their current value, so
    // a value set at run time does not move a flag to another kind.
    if (info.type == "bool") kind += " " + info.default_value;
    if (info.type == "string") kind += info.default_value.empty() ? " empty" : " set";
    // operator[] starts a missing kind at 0, so an unforeseen kind gets an entry of its own and
    // makes the comparison with the expected table fail.
    ++counts[kind];
  }
  // In this test program (a launcher executable without other runtimes) the library is enabled
  // and accounting is off: one computed bool is true and two are false.
  const std::map<std::string, int> expected = {
      {"older bool true", 23 + 1},
      {"older bool false", 22 + 2},
      {"older int32", 29},
      {"older int64", 2},
      {"older uint64", 1},
      {"older double", 16},
      {"older string empty", 16},
      {"older string set", 6},
      {"typed bool", 13},
      {"typed int32", 6},
      {"typed uint64", 3},
      {"typed int64", 2},
      {"typed double", 2},
      {"typed duration", 5},
      {"typed string", 5},
      {"typed list", 1},
      {"typed cache type", 1},
  };
  EXPECT(counts == expected);
  // The sum checks the table against the unit's overall size: 24+24+29+2+1+16+16+6 = 118 older
  // flags and 13+6+3+2+2+5+5+1+1 = 38 typed ones.
  int total = 0;
  for (const auto& [kind, count] : counts) total += count;
  EXPECT_EQ(total, 118 + 38);
}

// Reads current values and takes them for the defaults, so it holds only while no flag listed here
// has been set by the command line or left changed by another case.
TEST_CASE("Computed defaults of a launcher process without other runtimes") {
  EXPECT(FLAGS_norvik_enabled);
  EXPECT(!FLAGS_norvik_cpu_accounting_enabled);
  EXPECT(!FLAGS_norvik_memory_accounting_enabled);
  EXPECT_EQ(FLAGS_norvik_tagging_hybrid_threshold, 500);
  EXPECT(core::GetFlag(FLAGS_norvik_enable_allocation_samples));
  EXPECT(core::GetFlag(FLAGS_norvik_memory_budget_enable));
  EXPECT_EQ(FLAGS_norvik_blacklist_regexp_for_outgoing_tags,
            stats_norvik::inhouse_defaults::kFileSystemClientKeyPattern);
  EXPECT_EQ(core::GetFlag(FLAGS_norvik_empty_method_override), "App.Internal");
  EXPECT(core::GetFlag(FLAGS_norvik_rpc_handle_cache_type) ==
         stats_norvik::RpcHandleCacheType::kThreadLocal);
  EXPECT(core::GetFlag(FLAGS_norvik_cpu_monitoring_interval) == core::InfiniteDuration());
  EXPECT(core::GetFlag(FLAGS_norvik_tagging_harvester_interval) == core::Milliseconds(10));
}

TEST_CASE("CPUPROFILE_REALTIME turns the stuck-thread check off") {
  const char* saved = std::getenv("CPUPROFILE_REALTIME");
  // The text is copied because setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  const std::string saved_value = saved == nullptr ? "" : saved;
  setenv("CPUPROFILE_REALTIME", "1", 1);
  // Two calls in one process give 0 and then 5, so the function looks at the environment on each
  // call; the registered flag is a matter for the two cases below.
  EXPECT_EQ(stats_norvik::flag_defaults::StuckPcThreshold(), 0);
  unsetenv("CPUPROFILE_REALTIME");
  EXPECT_EQ(stats_norvik::flag_defaults::StuckPcThreshold(), 5);
  // Nothing is needed when the variable was unset at first, since the unsetenv above already left
  // it so.
  if (saved != nullptr) setenv("CPUPROFILE_REALTIME", saved_value.c_str(), 1);
}

TEST_CASE("Stuck threshold as registered at start-up (fresh process)") {
  // Run by the case below in a child whose environment it chose.
  if (!testing::InFreshProcess()) return;
  // The expectation depends on whether the variable is present, not on its value.
  const bool realtime = std::getenv("CPUPROFILE_REALTIME") != nullptr;
  EXPECT_EQ(FLAGS_norvik_stuck_pc_threshold, realtime ? 0 : 5);
  CommandLineFlagInfo info;
  REQUIRE(GetCommandLineFlagInfo("norvik_stuck_pc_threshold", &info));
  // The registry keeps the default as text, so this shows that the computed number was registered
  // as the default and not merely assigned to the variable later.
  EXPECT_EQ(info.default_value, realtime ? "0" : "5");
}

// The flag's default is computed before any case runs, so setting the variable here cannot affect
// this process. Each round sets up the environment and then starts a child, which computes the
// default anew.
TEST_CASE("The stuck threshold's default follows CPUPROFILE_REALTIME at start-up") {
  const char* saved = std::getenv("CPUPROFILE_REALTIME");
  const std::string saved_value = saved == nullptr ? "" : saved;
  for (bool realtime : {true, false}) {
    CAPTURE(realtime);
    if (realtime) {
      setenv("CPUPROFILE_REALTIME", "1", 1);
    } else {
      unsetenv("CPUPROFILE_REALTIME");
    }
    // The child finds its case by title, so this text must stay identical to the title of the case
    // above.
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "Stuck threshold as registered at start-up (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
  }
  // Restores both states explicitly, so the result does not depend on which round of the loop ran
  // last.
  if (saved != nullptr) {
    setenv("CPUPROFILE_REALTIME", saved_value.c_str(), 1);
  } else {
    unsetenv("CPUPROFILE_REALTIME");
  }
}

TEST_CASE("RpcHandleCacheType parses its three texts exactly") {
  using stats_norvik::RpcHandleCacheType;
  struct Case {
    std::string text;
    bool ok;
    RpcHandleCacheType type;
  };
  // The refused texts differ from an accepted one by letter case, a trailing space, a missing
  // letter or a hyphen for the underscore, or are a number or empty: nothing is trimmed, folded or
  // completed.
  const Case cases[] = {
      {"disabled", true, RpcHandleCacheType::kDisabled},
      {"thread_local", true, RpcHandleCacheType::kThreadLocal},
      {"shared", true, RpcHandleCacheType::kShared},
      {"Shared", false, {}},
      {"SHARED", false, {}},
      {"shared ", false, {}},
      {"share", false, {}},
      {"thread-local", false, {}},
      {"2", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // Starts from 7, which none of the accepted texts yields, so that a failed parse that wrote to
    // its output would be noticed.
    RpcHandleCacheType type = static_cast<RpcHandleCacheType>(7);
    std::string error;
    EXPECT_EQ(stats_norvik::CoreParseFlag(c.text, &type, &error), c.ok);
    if (c.ok) {
      EXPECT(type == c.type);
      EXPECT_EQ(stats_norvik::CoreUnparseFlag(type), c.text);
    } else {
      EXPECT(type == static_cast<RpcHandleCacheType>(7));
      EXPECT_EQ(error, "Unknown RpcHandleCacheType value: '" + c.text + "'");
    }
  }
  // Values outside the enumerators print as "thread_local", the flag's default, so that even their
  // text can be parsed again.
  EXPECT_EQ(stats_norvik::CoreUnparseFlag(static_cast<RpcHandleCacheType>(7)), "thread_local");
  EXPECT_EQ(stats_norvik::CoreUnparseFlag(static_cast<RpcHandleCacheType>(-1)), "thread_local");
}

// Goes through the registered flag instead of the parse function: a refused text must leave the
// value alone and an accepted one must reach GetFlag.
TEST_CASE("norvik_rpc_handle_cache_type refuses \"Shared\" and keeps its value") {
  core::CommandLineFlag* flag = core::FindCommandLineFlag("norvik_rpc_handle_cache_type");
  REQUIRE(flag != nullptr);
  std::string error;
  EXPECT(!flag->ParseFrom("Shared", &error));
  // Searches for the message instead of comparing it whole, since the flag library may put its own
  // words around the parser's error.
  EXPECT_NE(error.find("Unknown RpcHandleCacheType value: 'Shared'"), std::string::npos);
  EXPECT_EQ(flag->CurrentValue(), "thread_local");
  EXPECT(flag->ParseFrom("shared", &error));
  EXPECT(core::GetFlag(FLAGS_norvik_rpc_handle_cache_type) ==
         stats_norvik::RpcHandleCacheType::kShared);
  // Puts the default back, which the computed-defaults case and the check of the current value
  // above rely on.
  core::SetFlag(&FLAGS_norvik_rpc_handle_cache_type,
                stats_norvik::RpcHandleCacheType::kThreadLocal);
}

TEST_CASE("Retired names are accepted on the command line and change nothing") {
  const char* const kRetired[] = {
      "norvik_assertions_are_fatal",
      "norvik_blacklist_regexp_for_incoming_tags",
      "norvik_blacklist_regexp_for_resourcez_services",
      "norvik_cache_rpc_entries",
      "norvik_cid_override_isolation_class",
      "norvik_cid_override_service_class",
      "norvik_cid_override_user",
      "norvik_cpu_latency_enabled",
      "norvik_enable_batched_view",
      "norvik_enable_export_pylonex_stats",
      "norvik_enable_legacy_epoch_mode",
      "norvik_epoch_threadsafety_checks",
      "norvik_experimental_fast_rpc_stats",
      "norvik_log2_id_store_capacity",
      "norvik_log2_tag_manager_capacity",
      "norvik_new_delta_exporter_all_view_enabled",
      "norvik_new_delta_exporter_merge_level",
      "norvik_new_tagging",
      "norvik_num_workers_for_aggregator",
      "norvik_only_propagate_whitelisted_tags",
      "norvik_record_collector_use_push",
      "norvik_requestz_world_readable",
      "norvik_resource_whitelist_for_stats",
      "norvik_resourcez_resources",
      "norvik_schedcontext_drop_legacy_cid",
      "norvik_schedcontext_enabled",
      "norvik_schedcontext_encode_legacy",
      "norvik_statsrouter_nonblocking_importusage",
      "norvik_statsrouter_spin_count",
      "norvik_tagging_enable_peer_tags_from_rpc",
      "norvik_use_consumer_queues",
      "norvik_use_default_cpu_profiler",
      "norvik_varz_export_aggregated_values",
      "norvik_varz_stats_granularity",
      "norvik_varz_usage_data_granularity",
      "norvik_whitelist_regexp_for_resourcez_services",
      "experimental_norvik_export_tesklet_reported_cpu_time_as_pylonex",
  };
  // Guards the list itself: a name dropped from it by accident would otherwise go unnoticed.
  EXPECT_EQ(std::size(kRetired), 37u);
  for (const char* name : kRetired) {
    CAPTURE(name);
    core::CommandLineFlag* flag = core::FindCommandLineFlag(name);
    REQUIRE(flag != nullptr);
    EXPECT(flag->IsRetired());
  }
  // Current values are kept as text, so flags of all types can be compared in a single map.
  std::map<std::string, std::string> before;
  for (const auto& [name, flag] : NorvikFlags()) before[name] = flag->CurrentValue();
  // Covers both ways of writing a flag, bare as for a bool and with a value after "=".
  std::vector<std::string> args = {"prog", "--norvik_new_tagging", "--norvik_statsrouter_spin_count=3"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must neither grow nor be changed until parsing
  // is done.
  for (std::string& a : args) argv.push_back(a.data());
  std::vector<char*> positional;
  std::vector<core::UnrecognizedFlag> unrecognized;
  const auto mode = core::flags_internal::ParseCoreFlagsOnlyImpl(
      static_cast<int>(argv.size()), argv.data(), positional, unrecognized,
      core::flags_internal::UsageFlagsAction::kUsageIgnore);
  // A value-initialised mode is the enumerator of value 0; taking its type from decltype avoids
  // naming it.
  EXPECT(mode == decltype(mode){});
  EXPECT(unrecognized.empty());
  std::map<std::string, std::string> after;
  for (const auto& [name, flag] : NorvikFlags()) after[name] = flag->CurrentValue();
  EXPECT(after == before);
}

// Splits on `separator`.
std::vector<std::string> SplitFlagText(std::string_view text, char separator) {
  // Empty parts are kept and there is at least one part: "a||b" gives "a", "", "b", and an empty
  // text gives one empty part.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // When no separator is left, end is npos and the count is larger than what remains; substr
    // cuts it to the rest of the text.
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

TEST_CASE("In-house placeholders have the shape and length of the real defaults") {
  const std::vector<std::string> cid = SplitFlagText(FLAGS_norvik_blacklist_regexp_for_cid, '|');
  // 32 is 18 for the storage root's alternative, 1 for the bar and 13 for "cid:DEFAULT.*".
  EXPECT_EQ(FLAGS_norvik_blacklist_regexp_for_cid.size(), 32u);
  REQUIRE_EQ(cid.size(), 2u);
  EXPECT(cid[0].starts_with("cid:"));
  EXPECT(cid[0].ends_with(".*"));
  EXPECT_EQ(cid[1], "cid:DEFAULT.*");

  const std::string outgoing = stats_norvik::inhouse_defaults::kFileSystemClientKeyPattern;
  // 14 is the nine characters of "fsclient_" and the five of ".*:.*".
  EXPECT_EQ(outgoing.size(), 14u);
  EXPECT_EQ(outgoing.find('|'), std::string::npos);
  EXPECT(outgoing.ends_with(".*:.*"));

  const std::vector<std::string> internal =
      SplitFlagText(FLAGS_norvik_internal_blacklist_regexp_for_outgoing_tag, '|');
  // The five alternatives take 16+17+7+9+9 = 58 characters and the four bars between them make 62.
  EXPECT_EQ(FLAGS_norvik_internal_blacklist_regexp_for_outgoing_tag.size(), 62u);
  REQUIRE_EQ(internal.size(), 5u);
  EXPECT_EQ(internal[0], "ClientLibrary:.*");
  EXPECT_EQ(internal[1], "IncomingMethod:.*");
  // Only the shape of the in-house key is checked: four letters and ":.*".
  EXPECT_EQ(internal[2].size(), 7u);
  EXPECT(internal[2].ends_with(":.*"));
  EXPECT_EQ(internal[3], "schedc:.*");
  EXPECT_EQ(internal[4], "Peer.*:.*");

  const std::vector<std::string> quotas =
      SplitFlagText(core::GetFlag(FLAGS_norvik_internal_per_key_quota_for_incoming_tags), ',');
  EXPECT_EQ(quotas.size(), 59u);
  int lowest = 1 << 30;
  int highest = 0;
  for (const std::string& pair : quotas) {
    CAPTURE(pair);
    const size_t colon = pair.find(':');
    REQUIRE(colon != std::string::npos);
    EXPECT_GT(colon, 0u);
    const int quota = std::atoi(pair.c_str() + colon + 1);
    // atoi stops at the first character that is not a digit, so "50x" would read as 50; writing
    // the number back and comparing refuses that, as well as an empty quota or leading zeros.
    EXPECT_EQ(std::to_string(quota), pair.substr(colon + 1));
    lowest = std::min(lowest, quota);
    highest = std::max(highest, quota);
  }
  // Both bounds have to be reached by some pair, not merely respected.
  EXPECT_EQ(lowest, 50);
  EXPECT_EQ(highest, 1000);

  EXPECT_EQ(FLAGS_norvik_tracing_collector_url.size(), 31u);
}

}  // namespace
