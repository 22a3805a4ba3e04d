// Trace annotations of tag changes: a tag operation on a sampled trace records what it changed as
// a NorvikOstrelInfo on the current trace's tracer (channel 0).
//
// One trace in norvik_ostrel_proto_inverse_probability is sampled, decided by its trace id alone,
// so every process agrees on it. Annotations larger than norvik_max_on_the_wire_tag_bytes are
// dropped. All functions are thread-safe; the message being filled belongs to the caller.
#ifndef STATS_NORVIK_INTERNAL_OSTREL_PROTO_ANNOTATIONS_H_
#define STATS_NORVIK_INTERNAL_OSTREL_PROTO_ANNOTATIONS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "stats/norvik/proto/norvik.msg.h"

namespace stats_norvik {
namespace internal {
namespace ostrel_proto_annotations {

// Whether annotations are recorded for the trace `trace_id`.
bool ShouldTrace(uint64_t trace_id);

// Whether the calling thread's current trace is traced and sampled for annotations.
bool CurrentTraceSampled();

// Records `annotation` on the current trace's tracer (the no-op tracer when it has none), through
// the installed annotation filter if any; drops it when it is too large.
void Trace(const NorvikOstrelInfo& annotation);

// Which of the annotation's operations FillModifyTags fills.
enum class ModifyTagsOp { kAddTag = 4, kReplaceTag = 5 };

// Makes `annotation` hold a ModifyTags under `op` with the two hashes and a Tag for every non-empty
// key (its value, when there is one, redacted for personal-data keys).
void FillModifyTags(uint64_t base_hash, std::span<const std::string_view> keys,
                    std::span<const std::string_view> values, uint64_t id_hash, ModifyTagsOp op,
                    NorvikOstrelInfo* annotation);

// Makes `annotation` hold a ComposeHandleWithCid with the given parts and hashes. The extra pairs
// have no field to go to and are not recorded.
void FillComposeHandleWithCid(uint64_t id_hash, uint64_t base_hash,
                              std::optional<std::string_view> user,
                              std::optional<std::string_view> isolation_class,
                              std::optional<std::string_view> service_class,
                              std::span<const std::pair<std::string_view, std::string_view>> extra,
                              NorvikOstrelInfo* annotation);

}  // namespace ostrel_proto_annotations
}  // namespace internal
}  // namespace stats_norvik

#endif  // STATS_NORVIK_INTERNAL_OSTREL_PROTO_ANNOTATIONS_H_
