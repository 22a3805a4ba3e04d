// The request-tag library's command-line flags: every name it defines, of both flag kinds, and
// the names it has retired (accepted on command lines and ignored). All are registered during
// static initialisation.
//
// A few defaults depend on the language runtime that embeds the library and are worked out once,
// at registration (older kind) or when the flag library first sets the flag up (typed kind); see
// stats_norvik::flag_defaults. Defaults naming particular in-house services come from
// inhouse_defaults.h. Flags whose help says "This flag only takes effect at initialization" are
// read once; norvik_enable_allocation_samples and norvik_memory_budget_enable may change at run
// time.
//
// Pattern flags (norvik_blacklist_regexp_for_cid and the two outgoing-tag filters) are lists of
// alternatives separated by "|", each a prefix pattern rather than a full regular expression:
// "cid:" + value, or "cid:" + prefix + ".*", for CIDs; KEY + ":.*" or KEYPREFIX + ".*:.*" for tags.
#ifndef STATS_NORVIK_FLAGS_H_
#define STATS_NORVIK_FLAGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "core/flags/flag.h"
#include "core/strings/string_view.h"
#include "core/time/duration.h"

namespace stats_norvik {

// The kind of cache for the server-side handles of incoming calls.
enum class RpcHandleCacheType : int32_t {
  kDisabled = 0,
  kThreadLocal = 1,
  kShared = 2,
};

// Accepts exactly "disabled", "thread_local" or "shared" (case and length included); anything
// else fails with "Unknown RpcHandleCacheType value: '<text>'" and leaves *type alone.
bool CoreParseFlag(core::string_view text, RpcHandleCacheType* type, std::string* error);
// The value's text; values other than kDisabled and kShared read "thread_local".
std::string CoreUnparseFlag(RpcHandleCacheType type);

// The computed defaults, from the language markers of linkage.h, JavaLauncherLinkage and the
// environment as they are when called.
namespace flag_defaults {

inline constexpr int32_t kStuckPcThresholdInterrupts = 5;
inline constexpr int32_t kTaggingHybridThresholdDefault = 500;

// norvik_enabled: false only when embedded through JNI.
bool LibraryEnabled();
// norvik_cpu_accounting_enabled and norvik_memory_accounting_enabled: off in the Java launcher
// and under Python, otherwise on unless embedded from Go.
bool ResourceAccounting();
// norvik_enable_allocation_samples and norvik_memory_budget_enable: off under JNI and Python,
// otherwise on unless embedded from Go.
bool AllocationSampling();
// norvik_stuck_pc_threshold: 0 under JNI or when CPUPROFILE_REALTIME is set, otherwise 5.
int32_t StuckPcThreshold();
// norvik_tagging_hybrid_threshold: -1 under JNI, Python or Go, otherwise 500.
int32_t TaggingHybridThreshold();
// norvik_blacklist_regexp_for_outgoing_tags: empty under JNI, otherwise the file-system client's
// key prefix.
std::string BlacklistForOutgoingTags();
// norvik_blacklist_regexp_for_cid: the storage root's CID prefix, then "cid:DEFAULT.*".
std::string BlacklistForCid();
// norvik_internal_blacklist_regexp_for_outgoing_tag: five tag groups never propagated.
std::string InternalBlacklistForOutgoingTags();

}  // namespace flag_defaults
}  // namespace stats_norvik

// Older-kind flags: plain variables, read and written directly.
VORNEL_DECLARE_bool(norvik_add_annotations_to_ostrel);
VORNEL_DECLARE_bool(norvik_add_cid_annotations_to_ostrel);
VORNEL_DECLARE_bool(norvik_add_incoming_method_tag);
VORNEL_DECLARE_bool(norvik_collect_full_cravel_stats);
VORNEL_DECLARE_bool(norvik_default_tags_replace);
VORNEL_DECLARE_bool(norvik_enable_auto_stats);
VORNEL_DECLARE_bool(norvik_enable_customized_histograms);
VORNEL_DECLARE_bool(norvik_enable_tag_propagation);
VORNEL_DECLARE_bool(norvik_enable_transfer_thread_usage_to_handle);
VORNEL_DECLARE_bool(norvik_log_grow_on_demand);
VORNEL_DECLARE_bool(norvik_record_grpc_message_count);
VORNEL_DECLARE_bool(norvik_record_health_indicators);
VORNEL_DECLARE_bool(norvik_record_rpc_stats);
VORNEL_DECLARE_bool(norvik_record_rpc_stats_fused);
VORNEL_DECLARE_bool(norvik_root_scoped_data_enabled);
VORNEL_DECLARE_bool(norvik_pylonex_delta_exporter_enabled);
VORNEL_DECLARE_bool(norvik_pylonex_export_legacy_metrics);
VORNEL_DECLARE_bool(norvik_pylonex_sanitized_roots);
VORNEL_DECLARE_bool(norvik_tagging_cache);
VORNEL_DECLARE_bool(norvik_use_primary_role_for_cid);
VORNEL_DECLARE_bool(norvik_varz_enabled);
VORNEL_DECLARE_bool(norvik_varz_reverse_cdf);
VORNEL_DECLARE_bool(only_norvik_record_rpc_stats);
VORNEL_DECLARE_bool(norvik_add_tag_bloom_filter_to_ostrel);
VORNEL_DECLARE_bool(norvik_alternate_structure_hash);
VORNEL_DECLARE_bool(norvik_default_tags_insert_if_not_present);
VORNEL_DECLARE_bool(norvik_enable_cid_isolation_class_propagation);
VORNEL_DECLARE_bool(norvik_enable_cid_service_class_propagation);
VORNEL_DECLARE_bool(norvik_enable_per_target_cravel_stats);
VORNEL_DECLARE_bool(norvik_enable_pii_restrictions);
VORNEL_DECLARE_bool(norvik_enable_tracing);
VORNEL_DECLARE_bool(norvik_execute_http_handlers_in_default_eventmanager);
VORNEL_DECLARE_bool(norvik_experimental_trace_sampling);
VORNEL_DECLARE_bool(norvik_experimental_trace_sampling_keep_all_persistent_traces);
VORNEL_DECLARE_bool(norvik_record_rpc_canonical_code);
VORNEL_DECLARE_bool(norvik_record_rpc_histograms);
VORNEL_DECLARE_bool(norvik_resourcez_keep_histograms);
VORNEL_DECLARE_bool(norvik_schedcontext_accept_incoming_cid);
VORNEL_DECLARE_bool(norvik_pylonex_export_per_target_stats);
VORNEL_DECLARE_bool(norvik_tracing_enable_local_spans);
VORNEL_DECLARE_bool(norvik_tracing_enable_triggering);
VORNEL_DECLARE_bool(norvik_tracing_recorder_record_tags);
VORNEL_DECLARE_bool(norvik_varz_histogram);
VORNEL_DECLARE_bool(use_norvik_for_varz);
VORNEL_DECLARE_bool(use_norvik_in_rpcz);
VORNEL_DECLARE_bool(norvik_enabled);
VORNEL_DECLARE_bool(norvik_cpu_accounting_enabled);
VORNEL_DECLARE_bool(norvik_memory_accounting_enabled);
VORNEL_DECLARE_int32(norvik_id_gc_capacity_threshold);
VORNEL_DECLARE_int32(norvik_log2_tagging_capacity);
VORNEL_DECLARE_int32(norvik_log2_tagging_capacity_max);
VORNEL_DECLARE_int32(norvik_log2_tagging_capacity_min);
VORNEL_DECLARE_int32(norvik_log_max_size_in_mb);
VORNEL_DECLARE_int32(norvik_log_size_in_mb);
VORNEL_DECLARE_int32(norvik_max_elems_per_view_target);
VORNEL_DECLARE_int32(norvik_max_on_the_wire_tag_bytes);
VORNEL_DECLARE_int32(norvik_max_pylonex_targets);
VORNEL_DECLARE_int32(norvik_resourcez_mem_limit_in_mb);
VORNEL_DECLARE_int32(norvik_pylonex_default_task);
VORNEL_DECLARE_int32(norvik_tagging_cache_derived_handles_threshold);
VORNEL_DECLARE_int32(norvik_tagging_max_handle_count_per_rpc);
VORNEL_DECLARE_int32(norvik_tracez_max_conditions_per_request);
VORNEL_DECLARE_int32(norvik_tracez_max_ops_to_return_per_condition);
VORNEL_DECLARE_int32(norvik_tracez_max_ops_to_return_per_trace_id);
VORNEL_DECLARE_int32(norvik_tracez_max_trace_ids_per_request);
VORNEL_DECLARE_int32(norvik_tracing_completed_ops_log2_max_limit_in_bytes);
VORNEL_DECLARE_int32(norvik_tracing_completed_ops_log2_min_limit_in_bytes);
VORNEL_DECLARE_int32(norvik_tracing_max_annotation_bytes_per_op);
VORNEL_DECLARE_int32(norvik_tracing_max_ops_free_list_size);
VORNEL_DECLARE_int32(norvik_tracing_max_samples_per_bucket);
VORNEL_DECLARE_int32(norvik_tracing_max_samples_total);
VORNEL_DECLARE_int32(norvik_tracing_max_span_methods_to_track);
VORNEL_DECLARE_int32(norvik_tracing_max_span_services_to_track);
VORNEL_DECLARE_int32(norvik_tracing_max_triggers);
VORNEL_DECLARE_int32(norvik_varz_mem_limit_in_mb);
VORNEL_DECLARE_int32(norvik_stuck_pc_threshold);
VORNEL_DECLARE_int32(norvik_tagging_hybrid_threshold);
VORNEL_DECLARE_int64(norvik_tracing_memory_limit_in_bytes);
VORNEL_DECLARE_int64(norvik_tracing_recorder_size_in_mb);
VORNEL_DECLARE_uint64(norvik_experimental_trace_sampling_mask);
VORNEL_DECLARE_double(norvik_cpu_ticks_check_freq_sec);
VORNEL_DECLARE_double(norvik_ostrel_proto_inverse_probability);
VORNEL_DECLARE_double(norvik_delta_exporter_retention_time_secs);
VORNEL_DECLARE_double(norvik_fast_housekeeping_interval_in_secs);
VORNEL_DECLARE_double(norvik_housekeeping_interval_in_secs);
VORNEL_DECLARE_double(norvik_id_long_gc_horizon_in_secs);
VORNEL_DECLARE_double(norvik_id_short_gc_horizon_in_secs);
VORNEL_DECLARE_double(norvik_log_harvesting_interval_in_secs);
VORNEL_DECLARE_double(norvik_log_stats_recording_interval_in_secs);
VORNEL_DECLARE_double(norvik_profilez_mem_limit);
VORNEL_DECLARE_double(norvik_ranking_generation_period_in_secs);
VORNEL_DECLARE_double(norvik_pylonex_metric_cache_lifetime_secs);
VORNEL_DECLARE_double(norvik_tracing_completed_ops_max_window_size_secs);
VORNEL_DECLARE_double(norvik_tracing_max_trigger_ttl_sec);
VORNEL_DECLARE_double(norvik_tracing_min_sampling_interval_secs_per_bucket);
VORNEL_DECLARE_double(norvik_varz_gc_horizon_in_secs);
VORNEL_DECLARE_string(norvik_aggregator_query_only_views);
VORNEL_DECLARE_string(norvik_cid_default_isolation_class);
VORNEL_DECLARE_string(norvik_cid_default_service_class);
VORNEL_DECLARE_string(norvik_cid_default_user);
VORNEL_DECLARE_string(norvik_default_tag);
VORNEL_DECLARE_string(norvik_default_tags);
VORNEL_DECLARE_string(norvik_default_user);
VORNEL_DECLARE_string(norvik_experimental_trace_sampling_methods);
VORNEL_DECLARE_string(norvik_process_role);
VORNEL_DECLARE_string(norvik_resourcez_views);
VORNEL_DECLARE_string(norvik_service_name);
VORNEL_DECLARE_string(norvik_pylonex_delta_exporter_target);
VORNEL_DECLARE_string(norvik_pylonex_export_stats);
VORNEL_DECLARE_string(norvik_varz_export_resources);
VORNEL_DECLARE_string(norvik_varz_export_stats);
VORNEL_DECLARE_string(norvik_varz_export_views);
VORNEL_DECLARE_string(norvik_blacklist_regexp_for_cid);
VORNEL_DECLARE_string(norvik_blacklist_regexp_for_outgoing_tags);
VORNEL_DECLARE_string(norvik_internal_blacklist_regexp_for_outgoing_tag);
VORNEL_DECLARE_string(norvik_trusted_proxy_users);
VORNEL_DECLARE_string(norvik_varz_empty_label_override);
VORNEL_DECLARE_string(norvik_tracing_collector_url);

// Typed flags: read with core::GetFlag, written with core::SetFlag.
CORE_DECLARE_FLAG(bool, norvik_enable_cpu_profiler_rpc_filter);
CORE_DECLARE_FLAG(bool, norvik_tagging_separate_thread_for_gc);
CORE_DECLARE_FLAG(bool, norvik_use_reference_counting);
CORE_DECLARE_FLAG(bool, norvik_contention_accounting_enabled);
CORE_DECLARE_FLAG(bool, norvik_cpu_accounting_enabled_in_test);
CORE_DECLARE_FLAG(bool, norvik_enable_server_latency_usec);
CORE_DECLARE_FLAG(bool, norvik_experimental_account_for_startup_cpu);
CORE_DECLARE_FLAG(bool, norvik_record_collector_force_push);
CORE_DECLARE_FLAG(bool, norvik_view_merge_strict_schema_check);
CORE_DECLARE_FLAG(bool, norvik_whitelisted_tag_keys_for_stats_from_views);
CORE_DECLARE_FLAG(bool, experimental_norvik_check_for_tags_dropped_by_tagger_or_scope);
CORE_DECLARE_FLAG(bool, norvik_enable_allocation_samples);
CORE_DECLARE_FLAG(bool, norvik_memory_budget_enable);
CORE_DECLARE_FLAG(int, norvik_memory_budget_mb);
CORE_DECLARE_FLAG(int, norvik_per_key_max_quota);
CORE_DECLARE_FLAG(int, norvik_rpc_handle_cache_log2_size);
CORE_DECLARE_FLAG(int, norvik_service_quota_for_incoming_tags);
CORE_DECLARE_FLAG(int, norvik_stats_tier);
CORE_DECLARE_FLAG(int, norvik_tags_per_delta_before_quota);
CORE_DECLARE_FLAG(uint64_t, norvik_min_sampling_rate);
CORE_DECLARE_FLAG(uint64_t, norvik_cravel_service_arena_max_block_size);
CORE_DECLARE_FLAG(uint64_t, norvik_cravel_service_arena_start_block_size);
CORE_DECLARE_FLAG(int64_t, norvik_record_collector_reservoir_max_capacity);
CORE_DECLARE_FLAG(int64_t, norvik_record_collector_reservoir_min_capacity);
CORE_DECLARE_FLAG(double, norvik_record_collector_max_sampling_rate);
CORE_DECLARE_FLAG(double, norvik_record_collector_reservoir_memory_fraction);
CORE_DECLARE_FLAG(core::Duration, norvik_cpu_monitoring_interval);
CORE_DECLARE_FLAG(core::Duration, norvik_cpu_profiler_rpc_filter_gc_interval);
CORE_DECLARE_FLAG(core::Duration, norvik_record_collector_reservoir_backoff_interval);
CORE_DECLARE_FLAG(core::Duration, norvik_record_collector_reservoir_flush_interval);
CORE_DECLARE_FLAG(core::Duration, norvik_tagging_harvester_interval);
CORE_DECLARE_FLAG(std::string, norvik_empty_method_override);
CORE_DECLARE_FLAG(std::string, norvik_force_include_tag_keys_for_stats);
CORE_DECLARE_FLAG(std::string, norvik_per_service_quota_for_incoming_tags);
CORE_DECLARE_FLAG(std::string, norvik_pylonex_metric_name_prefix);
CORE_DECLARE_FLAG(std::string, norvik_internal_per_key_quota_for_incoming_tags);
CORE_DECLARE_FLAG(std::vector<std::string>, norvik_layer_local_tags);
CORE_DECLARE_FLAG(stats_norvik::RpcHandleCacheType, norvik_rpc_handle_cache_type);

#endif  // STATS_NORVIK_FLAGS_H_
