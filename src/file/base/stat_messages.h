// The stat messages of the file layer: tech::file::StatProto (what a stat of the newer calls
// answers), file::FileProperties (the storage-specific properties a FileStat carries),
// file::SetStatOptions (the values of an attribute change), tech::file::FSStat (a file system's
// space) and the sub-messages they carry, which the file layer copies whole and never
// interprets. Written by hand (msg/plain_message.h) with the fields and numbers of
// stat.schema and file_properties.schema, from which the schema compiler will generate them.
#ifndef FILE_BASE_STAT_MESSAGES_H_
#define FILE_BASE_STAT_MESSAGES_H_

#include <cstdint>
#include <string>

#include "msg/any.h"
#include "msg/plain_message.h"

namespace tech {
namespace file {

enum FileType : int { FILE = 1, DIRECTORY = 2 };

// The bits of StatOptions.statmask: which fields a stat should fill.
enum StatMask : int64_t {
  STAT_NONE = 0,
  STAT_VERSION = 1,
  STAT_LENGTH = 2,
  STAT_FILE_TYPE = 4,
  STAT_IMMUTABLE = 8,
  STAT_PROTECTED = 16,
  STAT_STICKY = 32,
  STAT_OWNER = 64,
  STAT_GROUP = 128,
  STAT_MODE = 256,
  STAT_CRC32C = 512,
  STAT_PARTITION = 1024,
  STAT_ENCODING = 2048,
  STAT_TARGET_ENCODING = 4096,
  STAT_WRITE_QUANTUM = 8192,
  STAT_MTIME_NSECS = 16384,
  STAT_FUZZY_ATIME_NSECS = 32768,
  STAT_TTL_SECS = 65536,
  STAT_GC_DELAY_SECS = 131072,
  STAT_ENCRYPTION_PROPERTIES = 262144,
  STAT_CONTENT_PROPERTIES = 524288,
  STAT_FS_PROPERTIES = 1048576,
  STAT_SPACE_USAGE = 2097152,
  STAT_LOCALITY = 4194304,
  STAT_FIFO = 8388608,
  STAT_ALREADY_ENCRYPTED = 16777216,
  STAT_EXPIRATION_TIME = 33554432,
  STAT_QUOTA_ACCOUNTING = 67108864,
  STAT_ALL = 2147483647,
};

class ContentProperties : public msg::plain::Message<ContentProperties> {
  MSG_PLAIN_MESSAGE(ContentProperties, "tech.file.ContentProperties");
  MSG_OPTIONAL_STRING(content_type, 1);
  MSG_OPTIONAL_STRING(content_encoding, 2);
};

class PerPartitionUsage : public msg::plain::Message<PerPartitionUsage> {
  MSG_PLAIN_MESSAGE(PerPartitionUsage, "tech.file.PerPartitionUsage");
  MSG_OPTIONAL_STRING(partition, 1);
  MSG_OPTIONAL(int64_t, space_used, 2, 0);
  MSG_OPTIONAL(int64_t, space_overhead, 3, 0);
};

class SpaceUsage : public msg::plain::Message<SpaceUsage> {
  MSG_PLAIN_MESSAGE(SpaceUsage, "tech.file.SpaceUsage");
  MSG_REPEATED(PerPartitionUsage, space_usage, 1);
};

class QuotaAccounting : public msg::plain::Message<QuotaAccounting> {
  MSG_PLAIN_MESSAGE(QuotaAccounting, "tech.file.QuotaAccounting");
  MSG_OPTIONAL_STRING(capacity_quota_user, 1);
};

class EncryptionProperties : public msg::plain::Message<EncryptionProperties> {
 public:
  enum EncryptionMode : int {
    UNKNOWN_ENCRYPTION_MODE = 0,
    AES_SHA1_HMAC = 2,
    AES_GCM = 3,
    AES_SHA256_HMAC = 4,
    AES_XTS = 5,
    AES_GCM_CRC = 6,
    AES_CTR_SHA256_HMAC_CRC = 7,
  };

  MSG_PLAIN_MESSAGE(EncryptionProperties, "tech.file.EncryptionProperties");
  MSG_OPTIONAL(int32_t, keystore_config_id, 1, 0);
  MSG_OPTIONAL_STRING(master_key_name, 2);
  MSG_OPTIONAL_STRING(master_key_hash, 3);
  MSG_OPTIONAL_STRING(wrapped_key, 4);
  MSG_OPTIONAL(int64_t, ciphertext_length, 5, 0);
  MSG_OPTIONAL_STRING(authentication_code, 6);
  MSG_REPEATED(std::string, owner, 7);
  MSG_OPTIONAL_STRING(document_id, 8);
  MSG_OPTIONAL(int64_t, expiry, 10, 0);
  MSG_OPTIONAL(int32_t, key_type, 11, 0);
  MSG_OPTIONAL_FIXED32(crc32c, 12);
  MSG_OPTIONAL(EncryptionMode, encryption_mode, 13, UNKNOWN_ENCRYPTION_MODE);
  MSG_OPTIONAL(int32_t, encryption_key_length, 14, 0);
  MSG_OPTIONAL_FIXED32(wrapped_key_crc32c, 15);
  MSG_OPTIONAL_STRING(encryption_key_hash, 16);
};

class EncryptionConfig : public msg::plain::Message<EncryptionConfig> {
  MSG_PLAIN_MESSAGE(EncryptionConfig, "tech.file.BlobV2BucketStat.EncryptionConfig");
  MSG_OPTIONAL_STRING(default_kms_key_name, 1);
};

class BlobV2BucketStat : public msg::plain::Message<BlobV2BucketStat> {
  MSG_PLAIN_MESSAGE(BlobV2BucketStat, "tech.file.BlobV2BucketStat");
  MSG_OPTIONAL(int64_t, metadata_generation, 1, 0);
  MSG_OPTIONAL_STRING(project, 2);
  MSG_OPTIONAL_STRING(location, 3);
  MSG_OPTIONAL_STRING(storage_class, 4);
  MSG_OPTIONAL_MESSAGE(EncryptionConfig, encryption_config, 5);
};

class CustomMetadataEntry : public msg::plain::Message<CustomMetadataEntry> {
  MSG_PLAIN_MESSAGE(CustomMetadataEntry, "tech.file.BlobV2ObjectStat.CustomMetadataEntry");
  MSG_OPTIONAL_STRING(key, 1);
  MSG_OPTIONAL_STRING(value, 2);
};

class BlobV2ObjectStat : public msg::plain::Message<BlobV2ObjectStat> {
 public:
  enum ObjectState : int {
    OBJECT_STATE_UNSPECIFIED = 0,
    NOT_FINALIZED = 1,
    CURRENT = 2,
    ARCHIVED = 3,
  };

  MSG_PLAIN_MESSAGE(BlobV2ObjectStat, "tech.file.BlobV2ObjectStat");
  MSG_OPTIONAL(int64_t, generation, 1, 0);
  MSG_OPTIONAL(int64_t, metadata_generation, 2, 0);
  MSG_OPTIONAL_STRING(md5_hash, 3);
  MSG_REPEATED(CustomMetadataEntry, custom_metadata, 4);
  MSG_OPTIONAL(ObjectState, object_state, 5, OBJECT_STATE_UNSPECIFIED);
  MSG_OPTIONAL_STRING(kms_key_name, 6);
  MSG_OPTIONAL(int64_t, custom_time_nano, 7, 0);
};

class Unsigned128 : public msg::plain::Message<Unsigned128> {
  MSG_PLAIN_MESSAGE(Unsigned128, "tech.file.Unsigned128");
  MSG_OPTIONAL(uint64_t, low_bits, 1, 0);
  MSG_OPTIONAL(uint64_t, high_bits, 2, 0);
};

class FSStat : public msg::plain::Message<FSStat> {
  MSG_PLAIN_MESSAGE(FSStat, "tech.file.FSStat");
  MSG_OPTIONAL_MESSAGE(Unsigned128, total_bytes, 1);
  MSG_OPTIONAL_MESSAGE(Unsigned128, used_bytes, 2);
  MSG_OPTIONAL_MESSAGE(Unsigned128, available_bytes, 3);
};

class StatProto : public msg::plain::Message<StatProto> {
 public:
  // The case of the one-of `fs`.
  enum FsCase : int { FS_NOT_SET = 0, kBlobV2Bucket = 22, kBlobV2Object = 23 };
  FsCase fs_case() const {
    if (has_blob_v2_bucket()) return kBlobV2Bucket;
    return has_blob_v2_object() ? kBlobV2Object : FS_NOT_SET;
  }
  void clear_fs() {
    clear_blob_v2_bucket();
    clear_blob_v2_object();
  }

  MSG_PLAIN_MESSAGE(StatProto, "tech.file.StatProto");
  MSG_OPTIONAL_STRING(version, 1);
  MSG_OPTIONAL(int64_t, length, 2, 0);
  MSG_OPTIONAL(FileType, file_type, 4, FILE);
  MSG_OPTIONAL(bool, immutable, 5, false);
  MSG_OPTIONAL(bool, protected_, 6, false);  // "protected" in the schema
  MSG_OPTIONAL(bool, sticky, 7, false);
  MSG_OPTIONAL_STRING(owner, 8);
  MSG_OPTIONAL_STRING(group, 9);
  MSG_OPTIONAL(uint32_t, mode, 10, 0);
  MSG_OPTIONAL_FIXED32(crc32c, 11);
  MSG_OPTIONAL_STRING(partition, 12);
  MSG_OPTIONAL_STRING(encoding, 13);
  MSG_OPTIONAL_STRING(target_encoding, 14);
  MSG_OPTIONAL(int32_t, write_quantum, 15, 0);
  MSG_OPTIONAL(int64_t, mtime_nsecs, 16, 0);
  MSG_OPTIONAL(int64_t, fuzzy_atime_nsecs, 17, 0);
  MSG_OPTIONAL(int32_t, ttl_secs, 18, 0);
  MSG_OPTIONAL(int32_t, gc_delay_secs, 19, 0);
  MSG_OPTIONAL_MESSAGE(EncryptionProperties, encryption_properties, 20);
  MSG_OPTIONAL_MESSAGE(ContentProperties, content_properties, 21);
  MSG_ONEOF_MESSAGE(BlobV2BucketStat, blob_v2_bucket, 22, clear_fs);
  MSG_ONEOF_MESSAGE(BlobV2ObjectStat, blob_v2_object, 23, clear_fs);
  MSG_OPTIONAL_MESSAGE(SpaceUsage, space_used, 24);
  MSG_OPTIONAL_STRING(locality, 25);
  MSG_OPTIONAL(bool, fifo, 26, false);
  MSG_REPEATED(msg::Any, extended_attributes, 27);
  MSG_OPTIONAL(bool, already_encrypted, 28, false);
  MSG_OPTIONAL(int64_t, expiration_time_secs, 29, 0);
  MSG_OPTIONAL_MESSAGE(QuotaAccounting, quota_accounting, 30);
  MSG_REPEATED(msg::Any, extended_results, 31);
};

// One extended attribute of a file: its full name ("user.origin") and its bytes.
class ExtendedAttribute : public msg::plain::Message<ExtendedAttribute> {
  MSG_PLAIN_MESSAGE(ExtendedAttribute, "tech.file.ExtendedAttribute");
  MSG_OPTIONAL_STRING(name, 1);
  MSG_OPTIONAL_STRING(value, 2);
};

// The extended attributes that a copy carries to its destination; on the local file system the
// user.* attributes. A stat fills it (as one StatProto.extended_attributes entry) when its
// extended_attributes_types name kCopyableExtendedAttributesUrl, and an open applies the entries
// of its open_file stat to the file it opens.
class CopyableExtendedAttributes : public msg::plain::Message<CopyableExtendedAttributes> {
  MSG_PLAIN_MESSAGE(CopyableExtendedAttributes, "tech.file.CopyableExtendedAttributes");
  MSG_REPEATED(ExtendedAttribute, attributes, 1);
};

inline constexpr char kCopyableExtendedAttributesUrl[] =
    "type.vornel.dev/tech.file.CopyableExtendedAttributes";

}  // namespace file
}  // namespace tech

namespace file {

class FileProperties : public msg::plain::Message<FileProperties> {
 public:
  enum FsCase : int { FS_NOT_SET = 0, kBlobV2Bucket = 12, kBlobV2Object = 13 };
  FsCase fs_case() const {
    if (has_blob_v2_bucket()) return kBlobV2Bucket;
    return has_blob_v2_object() ? kBlobV2Object : FS_NOT_SET;
  }
  void clear_fs() {
    clear_blob_v2_bucket();
    clear_blob_v2_object();
  }

  MSG_PLAIN_MESSAGE(FileProperties, "file.FileProperties");
  MSG_OPTIONAL_FIXED32(crc32c, 1);
  MSG_OPTIONAL(int32_t, ttl_seconds_from_mtime, 2, -1);
  MSG_OPTIONAL(int32_t, gc_delay_seconds, 3, -1);
  MSG_OPTIONAL_STRING(target_encoding, 4);
  MSG_OPTIONAL(int64_t, mtime_nsecs, 5, 0);
  MSG_OPTIONAL_STRING(partition, 6);
  MSG_OPTIONAL_MESSAGE(tech::file::EncryptionProperties, encryption_properties, 9);
  MSG_OPTIONAL_MESSAGE(tech::file::ContentProperties, content_properties, 10);
  MSG_OPTIONAL_MESSAGE(tech::file::SpaceUsage, space_used, 11);
  MSG_ONEOF_MESSAGE(tech::file::BlobV2BucketStat, blob_v2_bucket, 12, clear_fs);
  MSG_ONEOF_MESSAGE(tech::file::BlobV2ObjectStat, blob_v2_object, 13, clear_fs);
  MSG_OPTIONAL_STRING(locality, 14);
  MSG_OPTIONAL(bool, fifo, 15, false);
  MSG_REPEATED(msg::Any, extended_attributes, 16);
  MSG_OPTIONAL(bool, already_encrypted, 17, false);
  MSG_OPTIONAL(int64_t, expiration_time_secs, 18, 0);
  MSG_OPTIONAL_MESSAGE(tech::file::QuotaAccounting, quota_accounting, 19);
  MSG_REPEATED(msg::Any, extended_results, 20);
};

class SetStatOptions : public msg::plain::Message<SetStatOptions> {
  MSG_PLAIN_MESSAGE(SetStatOptions, "file.SetStatOptions");
  MSG_OPTIONAL_STRING(owner, 1);
  MSG_OPTIONAL_STRING(group, 2);
  MSG_OPTIONAL(int32_t, mode, 3, 0);
  MSG_OPTIONAL(int32_t, attributes, 4, 0);
  MSG_OPTIONAL(int64_t, mtime, 5, 0);
  MSG_OPTIONAL_STRING(encoding, 6);
  MSG_OPTIONAL(int32_t, ttl_seconds_from_mtime, 7, -1);
  MSG_OPTIONAL(int32_t, gc_delay_seconds, 8, -1);
  MSG_OPTIONAL(int64_t, mtime_nsecs, 9, 0);
  MSG_OPTIONAL_STRING(partition, 10);
  MSG_OPTIONAL_MESSAGE(tech::file::EncryptionProperties, encryption_properties, 11);
  MSG_OPTIONAL_MESSAGE(tech::file::ContentProperties, content_properties, 12);
  MSG_OPTIONAL_MESSAGE(tech::file::BlobV2BucketStat, blob_v2_bucket, 13);
  MSG_OPTIONAL_MESSAGE(tech::file::BlobV2ObjectStat, blob_v2_object, 14);
  MSG_OPTIONAL_STRING(locality, 15);
  MSG_OPTIONAL(bool, already_encrypted, 16, false);
  MSG_OPTIONAL(int64_t, expiration_time_secs, 17, 0);
  MSG_OPTIONAL_MESSAGE(tech::file::QuotaAccounting, quota_accounting, 18);
  MSG_REPEATED(msg::Any, extended_attributes, 19);
};

}  // namespace file

#endif  // FILE_BASE_STAT_MESSAGES_H_
