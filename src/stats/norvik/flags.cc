/*
 * Defines the library's command-line flags and the text form of the cache type that one of them
 * takes. Defaults that are not plain values come from the functions in flag_defaults, which look
 * at what the program is linked with, at one environment variable, or at in-house constants. Flags
 * come in two kinds: the older macros carry the type in their name, while CORE_FLAG takes it as an
 * argument. Nothing here compares one flag with another, so related values, such as a minimum and
 * its maximum, have to be kept consistent by whoever changes them.
 */
#include "stats/norvik/flags.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/java_launcher_linkage.h"
#include "core/flags/flag.h"
#include "core/time/duration.h"
#include "stats/norvik/inhouse_defaults.h"
#include "stats/norvik/linkage.h"

namespace stats_norvik {

// Together with CoreUnparseFlag this gives norvik_rpc_handle_cache_type its text form. The match
// is exact, including case: "shared" is accepted, while "Shared", " shared" and an empty text are
// refused. A new enumerator needs an entry in this table and a case in CoreUnparseFlag, or it
// cannot be written on a command line and prints as another type.
bool CoreParseFlag(core::string_view text, RpcHandleCacheType* type, std::string* error) {
  struct Spelling {
    core::string_view text;
    RpcHandleCacheType type;
  };
  static constexpr Spelling kSpellings[] = {{"disabled", RpcHandleCacheType::kDisabled},
                                            {"thread_local", RpcHandleCacheType::kThreadLocal},
                                            {"shared", RpcHandleCacheType::kShared}};
  for (const Spelling& spelling : kSpellings) {
    if (text == spelling.text) {
      *type = spelling.type;
      return true;
    }
  }
  *error = "Unknown RpcHandleCacheType value: '" + std::string(text) + "'";
  // `*type` is written only on a match, so after a failure the caller still has its earlier value.
  return false;
}

// The names must stay equal to those in CoreParseFlag, so that a printed value can be read back to
// the same type.
std::string CoreUnparseFlag(RpcHandleCacheType type) {
  switch (type) {
    case RpcHandleCacheType::kDisabled:
      return "disabled";
    case RpcHandleCacheType::kShared:
      return "shared";
    // Covers kThreadLocal and also any number outside the enumeration, so the result is in every
    // case a text that CoreParseFlag accepts.
    default:
      return "thread_local";
  }
}

namespace flag_defaults {

// Any nonzero JNI linkage turns the default off. Python and Go do not matter here, unlike in the
// functions below.
bool LibraryEnabled() { return NorvikJniLinkage() == 0; }

// True only in a program with neither the Java launcher, Python nor Go linked in. JNI linkage is
// not consulted: with JNI alone this is still true while LibraryEnabled is false. The CPU and
// memory accounting flags both take their default from here.
bool ResourceAccounting() {
  if (JavaLauncherLinkage() || NorvikPythonLinkage()) return false;
  return NorvikGoLinkage() == 0;
}

// Differs from ResourceAccounting in its first test, which asks for JNI linkage instead of the
// Java launcher. A program with JNI linkage but no launcher, Python or Go gets true there and
// false here. It supplies the default of allocation sampling and of the memory budget.
bool AllocationSampling() {
  if (NorvikJniLinkage() != 0 || NorvikPythonLinkage()) return false;
  return NorvikGoLinkage() == 0;
}

// Zero switches the check off, as the help text of norvik_stuck_pc_threshold says. JNI linkage is
// tested first, so in such a program the environment has no influence.
int32_t StuckPcThreshold() {
  if (NorvikJniLinkage() != 0) return 0;
  // Only the presence of the variable counts. Setting it to an empty text also gives 0, because
  // getenv then returns a non-null pointer to an empty string.
  return std::getenv("CPUPROFILE_REALTIME") == nullptr ? kStuckPcThresholdInterrupts : 0;
}

// Any one of the three linkages is enough for -1; only a program with none of them gets the
// library's constant.
int32_t TaggingHybridThreshold() {
  if (NorvikJniLinkage() != 0 || NorvikPythonLinkage() || NorvikGoLinkage() != 0) return -1;
  return kTaggingHybridThresholdDefault;
}

// Empty for JNI linkage. Other programs get the in-house pattern, which
// norvik_blacklist_regexp_for_outgoing_tags documents as filtering by key.
std::string BlacklistForOutgoingTags() {
  if (NorvikJniLinkage() != 0) return "";
  return inhouse_defaults::kFileSystemClientKeyPattern;
}

// Joins two alternatives with "|". The second one discards CID values that begin with "DEFAULT",
// whatever follows. Unlike the outgoing pattern, this default does not depend on linkage.
std::string BlacklistForCid() {
  return std::string(inhouse_defaults::kStorageRootCidPattern) + "|cid:DEFAULT.*";
}

// Builds one pattern of five alternatives. The text after the constant begins with ":.*", which
// completes the alternative that the constant starts: for a key "k" the result is
// "ClientLibrary:.*|IncomingMethod:.*|k:.*|schedc:.*|Peer.*:.*". The constant must therefore be a
// bare key, without a colon or a value part. Starting from a std::string makes the joins work on
// text, as a plain literal would turn into a pointer.
std::string InternalBlacklistForOutgoingTags() {
  return std::string("ClientLibrary:.*|IncomingMethod:.*|") + inhouse_defaults::kInternalTagKey +
         ":.*|schedc:.*|Peer.*:.*";
}

}  // namespace flag_defaults
}  // namespace stats_norvik

// Help-text endings shared by several flags.
#define NORVIK_STARTUP_ONLY " This flag only takes effect at initialization."
// Serves as a complete help text, so it has no leading space. NORVIK_STARTUP_ONLY begins with one
// because the compiler joins it directly to the sentence before it.
#define NORVIK_DEPRECATED "This flag is deprecated.  It does nothing!"

namespace norvik_flag_defaults = stats_norvik::flag_defaults;

// ---- Older kind, bool, default true.
VORNEL_DEFINE_bool(norvik_add_annotations_to_ostrel, true,
                   "Add the request's tags to its trace as annotations.");
VORNEL_DEFINE_bool(norvik_add_cid_annotations_to_ostrel, true,
                   "Add the request's CID to its trace as an annotation.");
VORNEL_DEFINE_bool(norvik_add_incoming_method_tag, true,
                   "Tag server-side handles with the incoming method.");
VORNEL_DEFINE_bool(norvik_collect_full_cravel_stats, true,
                   "Collect the full set of statistics for Cravel calls.");
// Read this with norvik_default_tags_insert_if_not_present, which describes the opposite treatment
// of an existing key. For a handle with K:a and a default tag K:b, replacing gives K:b, while
// inserting only absent keys leaves K:a.
VORNEL_DEFINE_bool(norvik_default_tags_replace, true,
                   "Default tags replace tags of the same key already on a handle.");
VORNEL_DEFINE_bool(norvik_enable_auto_stats, true, "Record statistics automatically for calls.");
VORNEL_DEFINE_bool(norvik_enable_customized_histograms, true,
                   "Allow views to define their own histogram buckets.");
VORNEL_DEFINE_bool(norvik_enable_tag_propagation, true, "Propagate tags over outgoing calls.");
VORNEL_DEFINE_bool(norvik_enable_transfer_thread_usage_to_handle, true,
                   "Charge a thread's resource usage to the handle it works for.");
// The sizes that bound the log are set by norvik_log_max_size_in_mb and norvik_log_size_in_mb
// below, which likewise count only at initialization.
VORNEL_DEFINE_bool(norvik_log_grow_on_demand, true,
                   "Grow the stats log when it fills up." NORVIK_STARTUP_ONLY);
VORNEL_DEFINE_bool(norvik_record_grpc_message_count, true, "Record message counts of calls.");
VORNEL_DEFINE_bool(norvik_record_health_indicators, true, "Record the library's health indicators.");
VORNEL_DEFINE_bool(norvik_record_rpc_stats, true, "Record statistics of calls.");
VORNEL_DEFINE_bool(norvik_record_rpc_stats_fused, true,
                   "Record call statistics in one fused record per call.");
VORNEL_DEFINE_bool(norvik_root_scoped_data_enabled, true,
                   "Keep exported data per metrics root.");
VORNEL_DEFINE_bool(norvik_pylonex_delta_exporter_enabled, true,
                   "Export statistics deltas as metrics.");
VORNEL_DEFINE_bool(norvik_pylonex_export_legacy_metrics, true,
                   "Also export the metrics of the older naming scheme.");
VORNEL_DEFINE_bool(norvik_pylonex_sanitized_roots, true,
                   "Export metrics in sanitised roots only.");
// Still defined with a type and a default, unlike the retired names at the end, so code that
// refers to the flag keeps compiling.
VORNEL_DEFINE_bool(norvik_tagging_cache, true, NORVIK_DEPRECATED);
VORNEL_DEFINE_bool(norvik_use_primary_role_for_cid, true,
                   "Build CIDs from the process's primary role.");
VORNEL_DEFINE_bool(norvik_varz_enabled, true, "Export statistics as exported variables.");
VORNEL_DEFINE_bool(norvik_varz_reverse_cdf, true,
                   "Export distributions as reverse cumulative counts.");
VORNEL_DEFINE_bool(only_norvik_record_rpc_stats, true,
                   "Only this library records call statistics.");

// ---- Older kind, bool, default false.
VORNEL_DEFINE_bool(norvik_add_tag_bloom_filter_to_ostrel, false,
                   "Add a Bloom filter of the request's tags to its trace.");
// The table marks such keys with exclude_from_stats, and ParsedTagMetadata holds their hashes.
// While no such object is installed, no key counts as excluded.
VORNEL_DEFINE_bool(norvik_alternate_structure_hash, false,
                   "Hash tag entries by their pairs, leaving out keys excluded from statistics.");
VORNEL_DEFINE_bool(norvik_default_tags_insert_if_not_present, false,
                   "Default tags are added only for keys a handle does not have yet.");
VORNEL_DEFINE_bool(norvik_enable_cid_isolation_class_propagation, false,
                   "Propagate the CID's isolation class over outgoing calls.");
VORNEL_DEFINE_bool(norvik_enable_cid_service_class_propagation, false,
                   "Propagate the CID's service class over outgoing calls.");
VORNEL_DEFINE_bool(norvik_enable_per_target_cravel_stats, false,
                   "Record Cravel statistics per call target.");
VORNEL_DEFINE_bool(norvik_enable_pii_restrictions, false,
                   "Redact values of tag keys that hold personal data.");
VORNEL_DEFINE_bool(norvik_enable_tracing, false, "Trace requests.");
VORNEL_DEFINE_bool(norvik_execute_http_handlers_in_default_eventmanager, false,
                   "Run the library's HTTP handlers in the default event manager.");
// The share of spans is set by the mask and the methods by
// norvik_experimental_trace_sampling_methods; both are separate flags further down.
VORNEL_DEFINE_bool(norvik_experimental_trace_sampling, false,
                   "Sample spans by their call identifier (norvik_experimental_trace_sampling_mask).");
VORNEL_DEFINE_bool(norvik_experimental_trace_sampling_keep_all_persistent_traces, false,
                   "Keep every persistent trace when sampling spans.");
VORNEL_DEFINE_bool(norvik_record_rpc_canonical_code, false,
                   "Record the canonical status code of calls.");
VORNEL_DEFINE_bool(norvik_record_rpc_histograms, false, "Record latency histograms of calls.");
VORNEL_DEFINE_bool(norvik_resourcez_keep_histograms, false,
                   "Keep histograms on the resource page.");
VORNEL_DEFINE_bool(norvik_schedcontext_accept_incoming_cid, false,
                   "Take the CID of incoming calls from their sched context.");
VORNEL_DEFINE_bool(norvik_pylonex_export_per_target_stats, false,
                   "Export call statistics per target as metrics.");
VORNEL_DEFINE_bool(norvik_tracing_enable_local_spans, false, "Trace local spans.");
VORNEL_DEFINE_bool(norvik_tracing_enable_triggering, false, "Allow triggers to start tracing.");
VORNEL_DEFINE_bool(norvik_tracing_recorder_record_tags, false,
                   "The trace recorder records the tags of traced requests.");
VORNEL_DEFINE_bool(norvik_varz_histogram, false, "Export distributions as histograms.");
VORNEL_DEFINE_bool(use_norvik_for_varz, false, "Exported variables come from this library.");
VORNEL_DEFINE_bool(use_norvik_in_rpcz, false, "The call status page shows this library's data.");

// ---- Older kind, bool, computed.
VORNEL_DEFINE_bool(norvik_enabled, norvik_flag_defaults::LibraryEnabled(),
                   "Whether the tagging and resource-accounting library runs.");
// Shares its default function with the memory flag below, so a change to ResourceAccounting moves
// both. That function does not ask whether the library itself is enabled.
VORNEL_DEFINE_bool(norvik_cpu_accounting_enabled, norvik_flag_defaults::ResourceAccounting(),
                   "Account CPU usage to request tags.");
VORNEL_DEFINE_bool(norvik_memory_accounting_enabled, norvik_flag_defaults::ResourceAccounting(),
                   "Account memory usage to request tags.");

// ---- Older kind, int32.
VORNEL_DEFINE_int32(norvik_id_gc_capacity_threshold, 1000,
                    "Number of ids above which unused ids are collected.");
// The sentinel is negative because 0 is a usable setting: a log2 of 0 means a capacity of one.
// With -1 the two flags below give the range instead.
VORNEL_DEFINE_int32(norvik_log2_tagging_capacity, -1,
                    "Fixed log2 capacity for tags when >= 0; -1: growable between "
                    "norvik_log2_tagging_capacity_min and norvik_log2_tagging_capacity_max."
                    NORVIK_STARTUP_ONLY);
// 2^16 is 65536. Raising the value by one doubles the capacity.
VORNEL_DEFINE_int32(norvik_log2_tagging_capacity_max, 16,
                    "Largest log2 capacity for tags." NORVIK_STARTUP_ONLY);
// 2^14 is 16384, a quarter of the maximum, so the capacity can double twice. It should not be set
// above norvik_log2_tagging_capacity_max.
VORNEL_DEFINE_int32(norvik_log2_tagging_capacity_min, 14,
                    "Smallest log2 capacity for tags." NORVIK_STARTUP_ONLY);
VORNEL_DEFINE_int32(norvik_log_max_size_in_mb, 20,
                    "Upper bound of the stats log size in MiB." NORVIK_STARTUP_ONLY);
// Only a positive value overrides the bounds, so 0 has the same meaning as -1. This differs from
// norvik_log2_tagging_capacity, where 0 is already a fixed setting.
VORNEL_DEFINE_int32(norvik_log_size_in_mb, -1,
                    "When positive, the stats log size in MiB, overriding its bounds."
                    NORVIK_STARTUP_ONLY);
VORNEL_DEFINE_int32(norvik_max_elems_per_view_target, 100000,
                    "Most elements kept per view target.");
// The limit covers all tags of a call together, not each tag: 4096 bytes would hold 64 tags of 64
// bytes.
VORNEL_DEFINE_int32(norvik_max_on_the_wire_tag_bytes, 4096,
                    "Most bytes of tags sent with one outgoing call.");
VORNEL_DEFINE_int32(norvik_max_pylonex_targets, 10000, "Most metric targets exported.");
VORNEL_DEFINE_int32(norvik_resourcez_mem_limit_in_mb, 8,
                    "Memory limit of the resource page in MiB.");
VORNEL_DEFINE_int32(norvik_pylonex_default_task, 0, "Task number of exported metrics.");
VORNEL_DEFINE_int32(norvik_tagging_cache_derived_handles_threshold, 5000,
                    "Most derived handles cached per handle.");
VORNEL_DEFINE_int32(norvik_tagging_max_handle_count_per_rpc, 50000,
                    "Most handles created on behalf of one call.");
VORNEL_DEFINE_int32(norvik_tracez_max_conditions_per_request, 5,
                    "Most conditions in one trace query.");
// Multiplies with norvik_tracez_max_conditions_per_request: five conditions at 20 operations each
// allow up to 100 operations in one answer.
VORNEL_DEFINE_int32(norvik_tracez_max_ops_to_return_per_condition, 20,
                    "Most operations returned per condition of a trace query.");
// Multiplies with the limit on trace ids below: five ids at 10000 operations each allow 50000 in
// one answer, far more than a query by conditions.
VORNEL_DEFINE_int32(norvik_tracez_max_ops_to_return_per_trace_id, 10000,
                    "Most operations returned per trace id of a trace query.");
VORNEL_DEFINE_int32(norvik_tracez_max_trace_ids_per_request, 5,
                    "Most trace ids in one trace query.");
// An exponent, not a size: 2^24 bytes are 16 MiB. Entering a byte count here would ask for an
// absurdly large limit.
VORNEL_DEFINE_int32(norvik_tracing_completed_ops_log2_max_limit_in_bytes, 24,
                    "log2 of the most bytes kept for completed operations.");
// 2^21 bytes are 2 MiB, an eighth of the upper limit. It has to stay at or below the maximum
// above.
VORNEL_DEFINE_int32(norvik_tracing_completed_ops_log2_min_limit_in_bytes, 21,
                    "log2 of the fewest bytes kept for completed operations.");
// The default is 6 times 512. The next larger value that fits the rule is 3584, and the largest is
// 65024, which is 127 times 512.
VORNEL_DEFINE_int32(norvik_tracing_max_annotation_bytes_per_op, 3072,
                    "Annotation bytes kept per operation; 512 to below 65536, a multiple of 512.");
VORNEL_DEFINE_int32(norvik_tracing_max_ops_free_list_size, 256,
                    "Most finished operation records kept for reuse.");
VORNEL_DEFINE_int32(norvik_tracing_max_samples_per_bucket, 10,
                    "Most sampled operations kept per latency bucket.");
// Works beside the limit per bucket: at 10 samples each, 102 full buckets hold 1020 samples, so
// the total becomes the tighter limit from the 103rd bucket on.
VORNEL_DEFINE_int32(norvik_tracing_max_samples_total, 1024, "Most sampled operations kept.");
VORNEL_DEFINE_int32(norvik_tracing_max_span_methods_to_track, 2048,
                    "Most span methods tracked.");
VORNEL_DEFINE_int32(norvik_tracing_max_span_services_to_track, 512,
                    "Most span services tracked.");
VORNEL_DEFINE_int32(norvik_tracing_max_triggers, 10, "Most tracing triggers installed at once.");
VORNEL_DEFINE_int32(norvik_varz_mem_limit_in_mb, 0,
                    "Memory limit of the exported variables in MiB; 0: no limit.");
VORNEL_DEFINE_int32(norvik_stuck_pc_threshold, norvik_flag_defaults::StuckPcThreshold(),
                    "The process counts as stuck after this many consecutive profiling-timer "
                    "interrupts in one thread at the same program counter; the profiling timer is "
                    "then off for up to norvik_fast_housekeeping_interval_in_secs. 0 turns the "
                    "check off.");
// The default still varies with the linkage of the program, so different programs may show
// different values although the help text says that the flag does nothing.
VORNEL_DEFINE_int32(norvik_tagging_hybrid_threshold, norvik_flag_defaults::TaggingHybridThreshold(),
                    NORVIK_DEPRECATED);

// ---- Older kind, int64 and uint64.
VORNEL_DEFINE_int64(norvik_tracing_memory_limit_in_bytes, 4194304,
                    "Memory limit for active and sampled operations; everything is cleared when "
                    "it is reached. <= 0: no limit.");
// Counted in MiB, while norvik_tracing_memory_limit_in_bytes above is in bytes: its 4194304 is 4
// MiB. The same number in both flags differs by a factor of 1048576.
VORNEL_DEFINE_int64(norvik_tracing_recorder_size_in_mb, 64, "Size of the trace recorder in MiB.");
// With 7 the lowest three bits must be zero: identifiers 8 and 16 are sampled and 9 is not, about
// one in eight for evenly spread identifiers. A mask of 0 samples every span, and 15 halves the
// share.
VORNEL_DEFINE_uint64(norvik_experimental_trace_sampling_mask, 7,
                     "A span is sampled when its call identifier AND this mask is 0; a value of "
                     "the form 2^n - 1.");

// ---- Older kind, double.
VORNEL_DEFINE_double(norvik_cpu_ticks_check_freq_sec, 1.0,
                     "Seconds between two checks of the CPU tick counts.");
// An inverse, so larger means rarer: 10.0 stands for one request in ten and 1.0 for every request.
VORNEL_DEFINE_double(norvik_ostrel_proto_inverse_probability, 10.0,
                     "Inverse probability that a traced request's tags are annotated in full.");
VORNEL_DEFINE_double(norvik_delta_exporter_retention_time_secs, 10.0,
                     "Seconds that exported deltas are kept.");
// At the defaults about 100 fast passes fall between two ordinary housekeeping passes. The help
// text of norvik_stuck_pc_threshold also uses this interval as the longest pause of the profiling
// timer, so raising it lengthens that pause.
VORNEL_DEFINE_double(norvik_fast_housekeeping_interval_in_secs, 0.1,
                     "Seconds between two fast housekeeping passes.");
VORNEL_DEFINE_double(norvik_housekeeping_interval_in_secs, 10.0,
                     "Seconds between two housekeeping passes.");
VORNEL_DEFINE_double(norvik_id_long_gc_horizon_in_secs, 60.0,
                     "Seconds an unused id is kept under low pressure.");
// Should not exceed the long horizon above. At the defaults an id that has been unused for 30
// seconds is past this horizon but still within the long one.
VORNEL_DEFINE_double(norvik_id_short_gc_horizon_in_secs, 12.0,
                     "Seconds an unused id is kept under high pressure.");
VORNEL_DEFINE_double(norvik_log_harvesting_interval_in_secs, 0.1,
                     "Seconds between two harvests of the stats log.");
// At the defaults about 200 harvests of the log take place between two such records.
VORNEL_DEFINE_double(norvik_log_stats_recording_interval_in_secs, 20.0,
                     "Seconds between two records of the stats log's own statistics.");
// A fraction, not a percentage: with a memory limit of 1000 MiB, 0.02 allows 20 MiB.
VORNEL_DEFINE_double(norvik_profilez_mem_limit, 0.02,
                     "Share of the memory limit the profile page may use.");
VORNEL_DEFINE_double(norvik_ranking_generation_period_in_secs, 1.0,
                     "Seconds between two rankings of tags by usage.");
VORNEL_DEFINE_double(norvik_pylonex_metric_cache_lifetime_secs, 0.0,
                     "Seconds that cached metric values live; 0: no cache.");
VORNEL_DEFINE_double(norvik_tracing_completed_ops_max_window_size_secs, 60.0,
                     "Seconds that completed operations are kept.");
// The default is 20 minutes.
VORNEL_DEFINE_double(norvik_tracing_max_trigger_ttl_sec, 1200.0,
                     "Longest life of a tracing trigger in seconds.");
VORNEL_DEFINE_double(norvik_tracing_min_sampling_interval_secs_per_bucket, 1.0,
                     "Fewest seconds between two samples of one latency bucket.");
VORNEL_DEFINE_double(norvik_varz_gc_horizon_in_secs, 1200.0,
                     "Seconds an unused exported variable is kept.");

// ---- Older kind, string, empty by default.
VORNEL_DEFINE_string(norvik_aggregator_query_only_views, "",
                     "Views that are answered by queries only.");
VORNEL_DEFINE_string(norvik_cid_default_isolation_class, "",
                     "Isolation class of CIDs that do not name one.");
VORNEL_DEFINE_string(norvik_cid_default_service_class, "",
                     "Service class of CIDs that do not name one.");
VORNEL_DEFINE_string(norvik_cid_default_user, "", "User of CIDs that do not name one.");
VORNEL_DEFINE_string(norvik_default_tag, "", "A tag added to every handle, as KEY:VALUE.");
// Pairs are separated by "|", whereas the quota flags further down separate theirs with commas.
// norvik_default_tag above takes one pair only.
VORNEL_DEFINE_string(norvik_default_tags, "",
                     "Tags added to every handle, as \"K1:V1|K2:V2|...\".");
VORNEL_DEFINE_string(norvik_default_user, "", "User charged when a request names none.");
VORNEL_DEFINE_string(norvik_experimental_trace_sampling_methods, "",
                     "Methods whose spans are sampled by norvik_experimental_trace_sampling_mask.");
VORNEL_DEFINE_string(norvik_process_role, "", "Role of the process in its service.");
VORNEL_DEFINE_string(norvik_resourcez_views, "", "Views shown on the resource page.");
VORNEL_DEFINE_string(norvik_service_name, "", "Name of the service the process belongs to.");
VORNEL_DEFINE_string(norvik_pylonex_delta_exporter_target, "",
                     "Target of the exported statistics deltas.");
VORNEL_DEFINE_string(norvik_pylonex_export_stats, "", "Statistics exported as metrics.");
VORNEL_DEFINE_string(norvik_varz_export_resources, "",
                     "Resources exported as exported variables.");
VORNEL_DEFINE_string(norvik_varz_export_stats, "", "Statistics exported as exported variables.");
VORNEL_DEFINE_string(norvik_varz_export_views, "", "Views exported as exported variables.");

// ---- Older kind, string, other defaults.
VORNEL_DEFINE_string(norvik_blacklist_regexp_for_cid, norvik_flag_defaults::BlacklistForCid(),
                     "CID tag values to discard, as \"cid:foo.*|cid:bar|....\": each alternative "
                     "a full value or a prefix followed by \".*\".");
// The default is empty in a program with JNI linkage. Setting the flag replaces the in-house
// pattern instead of adding to it, so that pattern must be repeated in the new value if it is
// still wanted.
VORNEL_DEFINE_string(norvik_blacklist_regexp_for_outgoing_tags,
                     norvik_flag_defaults::BlacklistForOutgoingTags(),
                     "Tags to drop from outgoing calls, as \"KEY1:.*|KEY2.*:.*|....\": only keys "
                     "are filtered.");
// Kept apart from the flag above, so a program can set its own outgoing pattern without losing the
// groups that the library drops by itself.
VORNEL_DEFINE_string(norvik_internal_blacklist_regexp_for_outgoing_tag,
                     norvik_flag_defaults::InternalBlacklistForOutgoingTags(),
                     "Tag groups the library itself drops when propagating tags over Cravel, as "
                     "\"KEY1:.*|KEY2.*:.*|....\"." NORVIK_STARTUP_ONLY);
// A new value replaces the whole list; "norvik" has to be named again if it should stay in it.
VORNEL_DEFINE_string(norvik_trusted_proxy_users, "norvik",
                     "Comma-separated users trusted to ask the library's service for request data "
                     "on behalf of another user.");
// Setting this to an empty text turns the replacement off, and empty labels are then exported as
// they are.
VORNEL_DEFINE_string(norvik_varz_empty_label_override, "unspecified",
                     "When non-empty, replaces empty exported labels (tag keys).");
VORNEL_DEFINE_string(norvik_tracing_collector_url,
                     stats_norvik::inhouse_defaults::kTracingCollectorUrl,
                     "Link shown on the request-tracing page.");

// ---- Typed kind, bool.
CORE_FLAG(bool, norvik_enable_cpu_profiler_rpc_filter, true,
          "Let the CPU profiler filter samples by call.");
CORE_FLAG(bool, norvik_tagging_separate_thread_for_gc, true,
          "Collect unused tags on a thread of their own.");
CORE_FLAG(bool, norvik_use_reference_counting, true, "Reference-count tag entries.");
CORE_FLAG(bool, norvik_contention_accounting_enabled, false,
          "Account lock contention to request tags.");
// A separate switch for tests, off by default even where norvik_cpu_accounting_enabled defaults to
// true.
CORE_FLAG(bool, norvik_cpu_accounting_enabled_in_test, false,
          "Account CPU usage to request tags in tests too.");
CORE_FLAG(bool, norvik_enable_server_latency_usec, false,
          "Record server latency in microseconds.");
CORE_FLAG(bool, norvik_experimental_account_for_startup_cpu, false,
          "Account the CPU used before main to request tags.");
CORE_FLAG(bool, norvik_record_collector_force_push, false,
          "The record collector pushes records instead of waiting to be asked.");
CORE_FLAG(bool, norvik_view_merge_strict_schema_check, false,
          "Refuse to merge views whose schemas differ.");
CORE_FLAG(bool, norvik_whitelisted_tag_keys_for_stats_from_views, false,
          "Take the tag keys recorded in statistics from the views.");
CORE_FLAG(bool, experimental_norvik_check_for_tags_dropped_by_tagger_or_scope, false,
          "Check for tags dropped by a tagger or a scope.");
// Off by default as soon as JNI, Python or Go is linked in. The memory budget flag below uses the
// same function, so the two defaults agree.
CORE_FLAG(bool, norvik_enable_allocation_samples, norvik_flag_defaults::AllocationSampling(),
          "Whether to sample tag entry allocations.");
// Only switches the budget on; its size comes from norvik_memory_budget_mb, where -1 asks for a
// computed limit and does not mean unlimited.
CORE_FLAG(bool, norvik_memory_budget_enable, norvik_flag_defaults::AllocationSampling(),
          "Keep the library's memory within norvik_memory_budget_mb.");

// ---- Typed kind, integers and doubles.
CORE_FLAG(int, norvik_memory_budget_mb, -1,
          "Memory budget of the library in MiB; -1: a limit computed from the task's memory "
          "limit.");
// The smallest quota wins: with 5000 here and a quota of 20 for a key, that key gets 20. Here -1
// lifts this limit, while the budget flag above uses the same number for a computed value.
CORE_FLAG(int, norvik_per_key_max_quota, 5000,
          "Overall limit of unique values per tag key; -1: no limit. A key's quota is the "
          "minimum of this and any other quota that applies.");
// 2^3 gives 8 handles, and each step up doubles that.
CORE_FLAG(int, norvik_rpc_handle_cache_log2_size, 3, "log2 of the number of cached handles.");
// Only negative values switch the limit off, so 0 is still a limit. Single keys can be given other
// numbers through norvik_per_service_quota_for_incoming_tags.
CORE_FLAG(int, norvik_service_quota_for_incoming_tags, 20,
          "Default limit of unique tags per tag key; new incoming tags over it are replaced with "
          "a default tag. Below 0: not enforced.");
CORE_FLAG(int, norvik_stats_tier, 0, NORVIK_DEPRECATED);
CORE_FLAG(int, norvik_tags_per_delta_before_quota, 5000,
          "Tags accepted per delta before quotas apply.");
// An inverse probability held in an integer: 1 keeps every record and 8 about one in eight. A
// value such as 6 breaks the power-of-two rule, and nothing here refuses it.
CORE_FLAG(uint64_t, norvik_min_sampling_rate, 1,
          "Inverse probability that a stats record is kept (1 keeps all); a power of two. Not "
          "applied to CPU usage records.");
// 8388608 bytes are 8 MiB, which is 2^13 times the first block below. The maximum must not be set
// under the starting size.
CORE_FLAG(uint64_t, norvik_cravel_service_arena_max_block_size, 8388608,
          "Largest arena block of the library's Cravel service in bytes.");
CORE_FLAG(uint64_t, norvik_cravel_service_arena_start_block_size, 1024,
          "First arena block of the library's Cravel service in bytes.");
CORE_FLAG(int64_t, norvik_record_collector_reservoir_max_capacity, 50000,
          "Most records in the collector's reservoir.");
// Must stay at or below the maximum capacity above; at the defaults the reservoir can range over a
// factor of 50.
CORE_FLAG(int64_t, norvik_record_collector_reservoir_min_capacity, 1000,
          "Fewest records in the collector's reservoir.");
// A direct share, unlike norvik_min_sampling_rate: 0.01 is one record in a hundred, and larger
// values mean more records.
CORE_FLAG(double, norvik_record_collector_max_sampling_rate, 0.01,
          "Highest share of records the collector samples.");
// With a memory limit of 2000 MiB the default allows 10 MiB.
CORE_FLAG(double, norvik_record_collector_reservoir_memory_fraction, 0.005,
          "Share of the memory limit the collector's reservoir may use.");

// ---- Typed kind, durations.
CORE_FLAG(core::Duration, norvik_cpu_monitoring_interval, core::InfiniteDuration(),
          "A finite value turns on periodic collection of process and machine CPU usage at that "
          "interval.");
CORE_FLAG(core::Duration, norvik_cpu_profiler_rpc_filter_gc_interval, core::Seconds(5),
          "Pause between two collections of the CPU profiler's call filter.");
// One hour, which is 60 times the default flush interval below.
CORE_FLAG(core::Duration, norvik_record_collector_reservoir_backoff_interval, core::Seconds(3600),
          "Pause before the collector's reservoir grows again after shrinking.");
CORE_FLAG(core::Duration, norvik_record_collector_reservoir_flush_interval, core::Seconds(60),
          "Pause between two flushes of the collector's reservoir.");
// The default comes to at most 100 cycles a second.
CORE_FLAG(core::Duration, norvik_tagging_harvester_interval, core::Milliseconds(10),
          "Pause between two tag harvest cycles when no tag consumer is registered.");

// ---- Typed kind, strings, list and cache type.
CORE_FLAG(std::string, norvik_empty_method_override, "App.Internal",
          "Method name used when a handle is created with an empty method." NORVIK_STARTUP_ONLY);
CORE_FLAG(std::string, norvik_force_include_tag_keys_for_stats, "",
          "Tag keys always recorded in statistics.");
// A value such as "method:100,cid:50" changes those two keys, and every other key keeps the
// general limit of norvik_service_quota_for_incoming_tags.
CORE_FLAG(std::string, norvik_per_service_quota_for_incoming_tags, "",
          "\",\"-separated \"key:quota\" pairs that override "
          "norvik_service_quota_for_incoming_tags per key.");
CORE_FLAG(std::string, norvik_pylonex_metric_name_prefix, "/stats/task_norvik",
          "Prefix of the metric names that the library creates; no trailing \"/\".");
// Uses the same "key:quota" form as norvik_per_service_quota_for_incoming_tags, but starts from an
// in-house list instead of an empty one. Setting it replaces that list as a whole.
CORE_FLAG(std::string, norvik_internal_per_key_quota_for_incoming_tags,
          stats_norvik::inhouse_defaults::kPerKeyQuotaForIncomingTags,
          "Per-key quotas of unique incoming tag values, as \"key:quota,...\".");
// The preprocessor splits macro arguments at commas, even inside braces. A default with several
// entries would need parentheses around it or a function that returns the list.
CORE_FLAG(std::vector<std::string>, norvik_layer_local_tags, std::vector<std::string>{},
          "Tag keys that are not propagated beyond this layer.");
// On a command line the value is written in the spellings that CoreParseFlag accepts, not as the
// enumerator's name.
CORE_FLAG(stats_norvik::RpcHandleCacheType, norvik_rpc_handle_cache_type,
          stats_norvik::RpcHandleCacheType::kThreadLocal,
          "Kind of cache for server-side handles: disabled, thread_local or shared.");

// ---- Retired names: accepted on command lines and ignored.
CORE_RETIRED_FLAG(bool, norvik_assertions_are_fatal);
// Only the pattern for incoming tags is retired; the two for outgoing tags above are still live
// flags.
CORE_RETIRED_FLAG(std::string, norvik_blacklist_regexp_for_incoming_tags);
CORE_RETIRED_FLAG(std::string, norvik_blacklist_regexp_for_resourcez_services);
CORE_RETIRED_FLAG(bool, norvik_cache_rpc_entries);
CORE_RETIRED_FLAG(std::string, norvik_cid_override_isolation_class);
CORE_RETIRED_FLAG(std::string, norvik_cid_override_service_class);
CORE_RETIRED_FLAG(std::string, norvik_cid_override_user);
CORE_RETIRED_FLAG(bool, norvik_cpu_latency_enabled);
CORE_RETIRED_FLAG(bool, norvik_enable_batched_view);
CORE_RETIRED_FLAG(bool, norvik_enable_export_pylonex_stats);
CORE_RETIRED_FLAG(bool, norvik_enable_legacy_epoch_mode);
CORE_RETIRED_FLAG(bool, norvik_epoch_threadsafety_checks);
CORE_RETIRED_FLAG(bool, norvik_experimental_fast_rpc_stats);
CORE_RETIRED_FLAG(int, norvik_log2_id_store_capacity);
// The capacity settings still in force are norvik_log2_tagging_capacity and its minimum and
// maximum.
CORE_RETIRED_FLAG(int, norvik_log2_tag_manager_capacity);
CORE_RETIRED_FLAG(bool, norvik_new_delta_exporter_all_view_enabled);
CORE_RETIRED_FLAG(int, norvik_new_delta_exporter_merge_level);
CORE_RETIRED_FLAG(bool, norvik_new_tagging);
CORE_RETIRED_FLAG(int, norvik_num_workers_for_aggregator);
CORE_RETIRED_FLAG(bool, norvik_only_propagate_whitelisted_tags);
// Not to be confused with norvik_record_collector_force_push, which is still a live flag.
CORE_RETIRED_FLAG(bool, norvik_record_collector_use_push);
CORE_RETIRED_FLAG(bool, norvik_requestz_world_readable);
CORE_RETIRED_FLAG(std::string, norvik_resource_whitelist_for_stats);
CORE_RETIRED_FLAG(std::string, norvik_resourcez_resources);
CORE_RETIRED_FLAG(bool, norvik_schedcontext_drop_legacy_cid);
CORE_RETIRED_FLAG(bool, norvik_schedcontext_enabled);
CORE_RETIRED_FLAG(bool, norvik_schedcontext_encode_legacy);
CORE_RETIRED_FLAG(bool, norvik_statsrouter_nonblocking_importusage);
CORE_RETIRED_FLAG(int, norvik_statsrouter_spin_count);
CORE_RETIRED_FLAG(bool, norvik_tagging_enable_peer_tags_from_rpc);
CORE_RETIRED_FLAG(bool, norvik_use_consumer_queues);
CORE_RETIRED_FLAG(bool, norvik_use_default_cpu_profiler);
CORE_RETIRED_FLAG(bool, norvik_varz_export_aggregated_values);
CORE_RETIRED_FLAG(double, norvik_varz_stats_granularity);
CORE_RETIRED_FLAG(double, norvik_varz_usage_data_granularity);
CORE_RETIRED_FLAG(std::string, norvik_whitelist_regexp_for_resourcez_services);
// The two help-text macros end right after this entry, so a flag that uses either of them has to
// be defined above this point.
CORE_RETIRED_FLAG(bool, experimental_norvik_export_tesklet_reported_cpu_time_as_pylonex);

#undef NORVIK_STARTUP_ONLY
#undef NORVIK_DEPRECATED
