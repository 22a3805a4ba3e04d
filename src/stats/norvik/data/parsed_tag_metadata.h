// ParsedTagMetadata: the form of the tag metadata that hashing reads, the hashes of the tag keys
// excluded from statistics. A process may install one at start-up; until then (and in this
// program, where nothing installs one) Get answers null and no key counts as excluded.
//
// An installed object is immutable and lives until the process ends; Get is lock-free.
#ifndef STATS_NORVIK_DATA_PARSED_TAG_METADATA_H_
#define STATS_NORVIK_DATA_PARSED_TAG_METADATA_H_

#include <cstdint>
#include <memory>
#include <set>

#include "stats/norvik/proto/tag_metadata.msg.h"

namespace stats_norvik {
namespace data {

class ParsedTagMetadata {
 public:
  // Keys of `collection` with exclude_from_stats set, by util_hash::CityHash64.
  explicit ParsedTagMetadata(const TagMetadataCollection& collection);

  bool IsExcludedFromStats(uint64_t key_hash) const {
    return excluded_from_stats_.count(key_hash) != 0;
  }

  // The installed metadata, or null.
  static const ParsedTagMetadata* Get();
  // Installs `parsed` for the rest of the process; false (and `parsed` dropped) when one is
  // installed already.
  static bool Install(std::unique_ptr<const ParsedTagMetadata> parsed);

 private:
  std::set<uint64_t> excluded_from_stats_;
};

}  // namespace data
}  // namespace stats_norvik

#endif  // STATS_NORVIK_DATA_PARSED_TAG_METADATA_H_
