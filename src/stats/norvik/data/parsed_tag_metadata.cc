/*
 * Reduces a metadata collection to the hashes of its excluded keys and publishes one such object
 * per process through an atomic pointer. The pointer changes once, from null, so readers need no
 * lock.
 */
#include "stats/norvik/data/parsed_tag_metadata.h"

#include <atomic>
#include <utility>

#include "core/hash/city.h"

namespace stats_norvik {
namespace data {
namespace {

std::atomic<const ParsedTagMetadata*> installed_parsed_tag_metadata{nullptr};

}  // namespace

ParsedTagMetadata::ParsedTagMetadata(const TagMetadataCollection& collection) {
  for (int i = 0; i < collection.tag_metadata_size(); ++i) {
    const TagMetadata& record = collection.tag_metadata(i);
    if (!record.exclude_from_stats()) continue;
    excluded_from_stats_.insert(util_hash::CityHash64(record.key().data(), record.key().size()));
  }
}

const ParsedTagMetadata* ParsedTagMetadata::Get() {
  return installed_parsed_tag_metadata.load(std::memory_order_acquire);
}

bool ParsedTagMetadata::Install(std::unique_ptr<const ParsedTagMetadata> parsed) {
  const ParsedTagMetadata* expected = nullptr;
  // Ownership moves only on success; after a failed exchange `parsed` still owns its object and
  // deletes it on return.
  if (!installed_parsed_tag_metadata.compare_exchange_strong(expected, parsed.get(),
                                                             std::memory_order_acq_rel)) {
    return false;
  }
  // Lives until the process ends.
  parsed.release();
  return true;
}

}  // namespace data
}  // namespace stats_norvik
