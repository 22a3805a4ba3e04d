/*
 * Samples traces by id, fills annotation messages for tag changes and prints them on the current
 * trace's tracer. Trace does not look at the sampling itself, so a caller asks CurrentTraceSampled
 * first, fills a message with one of the Fill functions and then passes it on. Nothing is kept
 * between calls; the outcome depends on the flags, the thread's current context and the installed
 * filter.
 */
#include "stats/norvik/internal/ostrel_proto_annotations.h"

#include <algorithm>
#include <memory>

#include "core/hash/internal/mix64.h"
#include "stats/norvik/flags.h"
#include "stats/norvik/util/pii_tags.h"
#include "thread/context.h"
#include "thread/trace_filter_slot.h"

namespace stats_norvik {
namespace internal {
namespace ostrel_proto_annotations {
namespace {

constexpr int kAnnotationChannel = 0;
constexpr uint32_t kTracingOnMaskBit = 1;
// Changing either seed changes which traces are sampled, so processes with different seeds would
// disagree about the same trace.
constexpr uint64_t kMixSeedB = 0xe08c1d668b756f82ULL;
constexpr uint64_t kMixSeedC = 0x2b992ddfa23249d6ULL;
constexpr double kTwoToThe64 = 18446744073709551616.0;

// The third word of the 64-bit mix of (a, b, c).
uint64_t MixedTraceId(uint64_t a) {
  uint64_t b = kMixSeedB;
  uint64_t c = kMixSeedC;
  // Mix64 updates its three arguments in place; only the last one is used.
  core::hash_internal::Mix64(a, b, c);
  return c;
}

}  // namespace

bool ShouldTrace(uint64_t trace_id) {
  if (!FLAGS_norvik_add_annotations_to_ostrel) return false;
  // The mixed id is spread over 0 to 2^64, so an inverse probability of 1024 gives the threshold
  // 2^54, which about one id in 1024 falls below. Zero divides to infinity and samples every
  // trace; a negative value samples none.
  const double threshold = kTwoToThe64 / FLAGS_norvik_ostrel_proto_inverse_probability;
  return threshold > static_cast<double>(MixedTraceId(trace_id));
}

bool CurrentTraceSampled() {
  const TraceContext* trace = base::CurrentContext();
  // The mask bit is tested first, so an untraced request does not pay for the mixing.
  return (trace->TracerMask() & kTracingOnMaskBit) != 0 && ShouldTrace(trace->trace_id);
}

void Trace(const NorvikOstrelInfo& annotation) {
  // A negative limit counts as 0; cast directly to size_t it would become huge and let everything
  // through.
  if (annotation.ByteSizeLong() >
      static_cast<size_t>(std::max(FLAGS_norvik_max_on_the_wire_tag_bytes, 0))) {
    return;
  }
  const TraceContext* trace = base::CurrentContext();
  base::Tracer* tracer =
      trace->tracer() != nullptr ? trace->tracer() : TraceContext::GetNoopTracer();
  using FilterSlot = rpc::TemplateFilterSlotInternal<NorvikOstrelInfo>;
  if (const FilterSlot::Caller* filter = FilterSlot::Get()) {
    // The filter hands over ownership of the message it returns; null means that the original is
    // printed unchanged.
    std::unique_ptr<NorvikOstrelInfo> replacement(filter->function(filter->user_data, annotation));
    if (replacement != nullptr) {
      tracer->ChannelPrintProto(kAnnotationChannel, *replacement);
      return;
    }
  }
  tracer->ChannelPrintProto(kAnnotationChannel, annotation);
}

void FillModifyTags(uint64_t base_hash, std::span<const std::string_view> keys,
                    std::span<const std::string_view> values, uint64_t id_hash, ModifyTagsOp op,
                    NorvikOstrelInfo* annotation) {
  ModifyTags* modify = op == ModifyTagsOp::kAddTag ? annotation->mutable_add_tag()
                                                   : annotation->mutable_replace_tag();
  modify->set_base_id_hash(base_hash);
  modify->set_id_hash(id_hash);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Skipping by index keeps later keys paired with their own values. With keys "a", "", "b" and
    // values "1", "2", the tags are a=1 and b without a value.
    if (keys[i].empty()) continue;
    Tag* tag = modify->add_tag();
    tag->set_key(keys[i]);
    if (i < values.size()) tag->set_value(util::RedactValueIfPiiTag({keys[i], values[i]}));
  }
}

void FillComposeHandleWithCid(uint64_t id_hash, uint64_t base_hash,
                              std::optional<std::string_view> user,
                              std::optional<std::string_view> isolation_class,
                              std::optional<std::string_view> service_class,
                              std::span<const std::pair<std::string_view, std::string_view>>,
                              NorvikOstrelInfo* annotation) {
  ComposeHandleWithCid* compose = annotation->mutable_compose_handle_with_cid();
  NorvikCID* cid = compose->mutable_cid();
  // An absent part leaves its field untouched, while a present but empty one is still set.
  if (user.has_value()) cid->set_user(*user);
  if (isolation_class.has_value()) cid->set_isolation_class(*isolation_class);
  if (service_class.has_value()) cid->set_service_class(*service_class);
  compose->set_base_id_hash(base_hash);
  compose->set_id_hash(id_hash);
}

}  // namespace ostrel_proto_annotations
}  // namespace internal
}  // namespace stats_norvik
