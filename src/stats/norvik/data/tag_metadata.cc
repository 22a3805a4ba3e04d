/*
 * Turns the embedded compressed table into a message: the bytes pass through a decompressing
 * stream straight into the parser, and a test hook may then adjust the result.
 */
#include "stats/norvik/data/tag_metadata.h"

#include <utility>

#include "core/hash/city.h"
#include "core/status/status.h"
#include "core/types/source_location.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/gzip_input_stream.h"
#include "util/testing/testvalue.h"

namespace stats_norvik {
namespace data {
namespace {

constexpr char kEmbeddedDataSourceFile[] = "stats/norvik/data/util";
// A fixed line and file name reported with the error; they do not follow the position of the code
// below.
constexpr int kDecompressFailureLine = 28;
constexpr char kBuiltinTagMetadataLabel[] = "norvik_builtin_tag_metadata";

// The value type a test adjuster of the built-in collection must expect.
uint64_t TagMetadataCollectionTypeId() {
  static constexpr char kTypeName[] = "stats_norvik.TagMetadataCollection";
  // The size less one leaves the terminating zero out of the hash.
  return util_hash::CityHash64(kTypeName, sizeof(kTypeName) - 1);
}

}  // namespace

core::StatusOr<TagMetadataCollection> GunzipSerializedProto(const EmbeddedFileToc& toc) {
  msg::io::ArrayInputStream bytes(toc.data, static_cast<int>(toc.size));
  msg::io::GzipInputStream gunzip(&bytes, msg::io::GzipInputStream::AUTO);
  TagMetadataCollection collection;
  // Both checks are needed: data that breaks off between two records can look like a normal end to
  // the parser, while the stream still reports an error.
  if (!collection.ParseFromZeroCopyStream(&gunzip) || gunzip.ZlibErrorMessage() != nullptr) {
    return core::InvalidArgumentError(
        "Failed to decompress embedded data",
        core::SourceLocation(kDecompressFailureLine, kEmbeddedDataSourceFile));
  }
  return collection;
}

TagMetadataCollection GetTagMetadata() {
  TagMetadataCollection collection =
      GunzipSerializedProto(*tag_metadata_binaryproto_gz_create()).value();
  // The adjuster changes this call's own copy, so later calls start again from the embedded bytes.
  if (testing::testvalue::internal_enable.load(std::memory_order_acquire)) {
    testing::testvalue::InternalAdjust(kBuiltinTagMetadataLabel, TagMetadataCollectionTypeId(),
                                       &collection);
  }
  return collection;
}

}  // namespace data
}  // namespace stats_norvik
