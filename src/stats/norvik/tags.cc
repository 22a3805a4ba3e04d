/*
 * Puts the enable check in front of the tagging2 operations, which do not make it themselves.
 * Reads choose between single lookups and one walk of the flattened set, and a replacement also
 * reports itself to the current trace if that is sampled.
 */
#include "stats/norvik/tags.h"

#include <vector>

#include "stats/norvik/common/enable.h"
#include "stats/norvik/internal/ostrel_proto_annotations.h"
#include "stats/norvik/tagging/epoch_gc.h"
#include "stats/norvik/tagging2/tagging.h"

namespace stats_norvik {
namespace {

// Up to this many requests, separate lookups are used, since each may be answered without
// flattening the chain.
constexpr size_t kRequestsReadOneByOne = 2;

uint64_t StructureHashOf(const tagging2::TagEntry* entry) {
  return entry == nullptr ? 0 : entry->hash();
}

}  // namespace

bool IsValidHandle(const NorvikHandle& handle) {
  return common::Enable::IsEnabled() && !handle.is_null();
}

bool ContainsTag(const NorvikHandle& handle, std::string_view key, std::string_view value) {
  if (value.empty()) return false;
  const util::PreHashedStringView hashed(key);
  if (!common::Enable::IsEnabled()) return false;
  return tagging2::ContainsTag(handle, hashed, value);
}

void GetTagValues(const NorvikHandle& handle,
                  std::span<const std::pair<std::string_view, std::string*>> requests) {
  const bool enabled = common::Enable::IsEnabled();
  if (requests.size() <= kRequestsReadOneByOne && enabled) {
    for (const auto& [key, output] : requests) {
      if (output == nullptr) continue;
      std::string value = tagging2::GetTagValue(handle, util::PreHashedStringView(key));
      // An empty result stands for a missing key here, so the output keeps its old content.
      if (!value.empty()) *output = std::move(value);
    }
    return;
  }
  std::vector<uint64_t> hashes;
  hashes.reserve(requests.size());
  for (const auto& request : requests) {
    // Hashed once up front, because the walk compares every element with every request.
    hashes.push_back(util::PreHashedStringView(request.first).hash());
  }
  // Taken before the set is built and held until the walk is over, since the elements are only
  // views.
  tagging::NorvikEpochGCLock lock(tagging::GetGCInstance());
  const tagging::UnsafeTagSet set =
      enabled ? tagging2::GetUnsafeTagSet(handle) : tagging::UnsafeTagSet();
  set.ForEach([&](const tagging::UnsafeTagSet::Element& element) {
    for (size_t i = 0; i < requests.size(); ++i) {
      // There is no early exit, so two requests for the same key both get the value.
      if (requests[i].second != nullptr && hashes[i] == element.key.hash()) {
        requests[i].second->assign(element.value);
      }
    }
  });
}

NorvikHandle ReplaceTag(const NorvikHandle& handle, std::span<const std::string_view> keys,
                        std::span<const std::string_view> values) {
  if (!common::Enable::IsEnabled()) return NorvikHandle();
  NorvikHandle replaced(tagging2::ReplaceTags(handle, keys, values));
  if (internal::ostrel_proto_annotations::CurrentTraceSampled()) {
    NorvikOstrelInfo annotation;
    // A null result means that nothing changed, so the hash after the operation is that of the
    // input.
    const tagging2::TagEntry* after = replaced.is_null() ? handle.entry() : replaced.entry();
    internal::ostrel_proto_annotations::FillModifyTags(
        StructureHashOf(handle.entry()), keys, values, StructureHashOf(after),
        internal::ostrel_proto_annotations::ModifyTagsOp::kReplaceTag, &annotation);
    internal::ostrel_proto_annotations::Trace(annotation);
  }
  if (replaced.is_null()) return handle;
  return replaced;
}

}  // namespace stats_norvik
