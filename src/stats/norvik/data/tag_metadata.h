// The request-tag library's built-in tag metadata: a table of tag keys with what the library knows
// about each (personal data, criticality, layer-locality, exclusion from statistics, propagation),
// embedded in the program as the gzip-compressed serialised stats_norvik.TagMetadataCollection
// "stats/norvik/data/tag_metadata.binaryproto.gz". The build makes it from tag_metadata.table.
//
// Reading is thread-safe; every call parses the embedded bytes afresh.
#ifndef STATS_NORVIK_DATA_TAG_METADATA_H_
#define STATS_NORVIK_DATA_TAG_METADATA_H_

#include <cstddef>

#include "core/status/statusor.h"
#include "stats/norvik/proto/tag_metadata.msg.h"

namespace stats_norvik {
namespace data {

// The table-of-contents record of an embedded file: its name and its bytes.
struct EmbeddedFileToc {
  const char* name;
  const char* data;
  size_t size;
};

// The embedded metadata file's record.
const EmbeddedFileToc* tag_metadata_binaryproto_gz_create();

// Decompresses the file (gzip or zlib, detected) and parses a collection from it; InvalidArgument
// "Failed to decompress embedded data" when either fails.
core::StatusOr<TagMetadataCollection> GunzipSerializedProto(const EmbeddedFileToc& toc);

// The built-in collection, a new copy on every call. A broken embedded table ends the process.
TagMetadataCollection GetTagMetadata();

}  // namespace data
}  // namespace stats_norvik

#endif  // STATS_NORVIK_DATA_TAG_METADATA_H_
