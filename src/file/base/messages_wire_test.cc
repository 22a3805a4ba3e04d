// The file layer's option and stat messages against bytes captured from the classes that held
// them before their schemas were compiled: stored and exchanged options and stats must keep
// reading and writing the same bytes.
#include <cstdint>
#include <string>

#include "core/strings/escaping.h"
#include "file/base/options.h"
#include "file/base/stat_messages.h"
#include "testing/files.h"
#include "testing/test.h"

namespace {

// Every option message with values in its fields: enums, negative numbers, declared defaults
// set to other values, credential tokens, any-messages and an authority whose fields stay
// unknown.
file::Options FilledOptions() {
  file::Options o;
  tech::file::RenameOptions* rename = o.mutable_rename_options();
  rename->set_overwrite(true);
  rename->mutable_destination_credential_token()->add_signature_and_message("rename-sig");
  msg::Any* any = rename->add_extended_options();
  any->set_type_url("type.vornel.dev/x.Y");
  any->set_value(std::string("\x08\x96\x01", 3));
  o.mutable_create_dir()->set_internal_recursive(true);
  o.mutable_create_dir()->mutable_stat()->set_mode(0750);
  tech::file::OpenOptions* open = o.mutable_open_file();
  open->mutable_stat()->set_owner("alice");
  open->set_fail_if_exists(true);
  open->set_require_write_checksum(false);
  open->set_direct_io(true);
  open->set_access_pattern(tech::file::ACCESS_SEQUENTIAL);
  open->set_cache_policy(tech::file::UNCACHED);
  open->set_noatime(true);
  open->set_encryption_access(tech::file::OpenOptions::RAW_CIPHERTEXT_ACCESS);
  open->set_verify_authorship(false);
  open->set_allow_stale_metadata(true);
  open->mutable_client_managed_master_key()->set_key(std::string("k\0y", 3));
  open->mutable_client_managed_master_key()->set_crc32c(0xdeadbeef);
  open->mutable_client_managed_master_key()->set_serialized_keyset("set");
  open->add_extended_options()->set_type_url("u");
  o.mutable_read()->set_allow_partial_reads(true);
  o.mutable_read()->add_extended_options();
  o.mutable_write()->set_allow_partial_writes(true);
  o.mutable_write()->set_data_crc(0xffffffffu);
  o.mutable_credential_token()->add_signature_and_message("sig1");
  o.mutable_credential_token()->add_signature_and_message("");
  o.mutable_credential_token()->set_one_hop_message("hop");
  o.mutable_match()->set_match_dot(true);
  o.mutable_match()->set_match_recovery_entries(true);
  o.mutable_match()->set_match_strict(true);
  o.mutable_stat()->set_statmask(tech::file::STAT_MODE | tech::file::STAT_LENGTH);
  o.mutable_stat()->set_local_info_only(true);
  o.mutable_stat()->set_allow_stale_metadata(true);
  o.mutable_stat()->add_extended_attributes_types("type.vornel.dev/a");
  o.mutable_stat()->add_extended_attributes_types("type.vornel.dev/b");
  o.mutable_delete_()->set_version("v7");
  o.mutable_delete_()->set_internal_recursive(true);
  o.set_traffic_class(net_base::qos::LLQ2);
  o.set_priority(-3);
  file::CopyOptions* copy = o.mutable_copy();
  copy->set_overwrite(true);
  copy->set_resume(true);
  copy->set_buffer_size_bytes(int64_t{1} << 40);
  copy->set_sync_interval_bytes(-1);
  copy->mutable_destination_credential_token()->set_one_hop_message("");
  copy->mutable_source_open_file()->set_cache_policy(tech::file::CACHED);
  o.mutable_flush()->set_flush_type(tech::file::FlushOptions::FROM_MACHINE);
  o.mutable_flush()->set_force_flush(true);
  tech::file::SnapshotOptions* snapshot = o.mutable_snapshot();
  snapshot->set_keep_owner(true);
  snapshot->set_keep_group(false);
  snapshot->set_dir_mask(0);
  snapshot->set_file_mask(-146);
  snapshot->mutable_destination_credential_token()->add_signature_and_message("snap");
  snapshot->add_file_system_options()->set_value("fs");
  o.mutable_close()->set_mutability(tech::file::CloseOptions::IMMUTABLE);
  o.mutable_close()->set_omit_flush(true);
  tech::file::Resources* resources = o.mutable_resources();
  resources->mutable_network()->set_traffic_class(net_base::qos::NC0);
  resources->mutable_network()->set_delegated_user("bob");
  resources->mutable_metadata()->set_user("carol");
  resources->mutable_metadata()->set_priority(tech::file::MetadataBucket::PRIORITY_ASSURED);
  resources->mutable_disk_time()->set_user("dave");
  resources->mutable_disk_time()->set_isolation_class("batch");
  resources->mutable_disk_time()->set_priority(tech::file::DiskTimeBucket::LOW_LATENCY);
  tech::file::VerificationOptions* verification =
      o.mutable_set_stat()->mutable_verification();
  verification->set_verify_authorship(false);
  verification->set_keystore_config_id(-9);
  verification->set_master_key_name("master");
  verification->mutable_client_managed_master_key()->set_crc32c(1);
  o.mutable_rpc_authority()->ParseFromString(std::string("\x08\x01\x12\x02hi", 6));
  o.mutable_security()->add_allowed_prefixes("/a/");
  o.mutable_security()->add_allowed_prefixes("/b/");
  o.mutable_security()->set_prevent_parent_traversal(true);
  return o;
}

// A stat with every field, the object member of the one-of and its nested messages.
tech::file::StatProto FilledStat() {
  tech::file::StatProto s;
  s.set_version("42");
  s.set_length(int64_t{5} << 33);
  s.set_file_type(tech::file::DIRECTORY);
  s.set_immutable(true);
  s.set_protected_(true);
  s.set_sticky(false);
  s.set_owner("o");
  s.set_group("g");
  s.set_mode(040755);
  s.set_crc32c(0x01020304);
  s.set_partition("p");
  s.set_encoding("e");
  s.set_target_encoding("t");
  s.set_write_quantum(4096);
  s.set_mtime_nsecs(-1);
  s.set_fuzzy_atime_nsecs(7);
  s.set_ttl_secs(-2);
  s.set_gc_delay_secs(3);
  tech::file::EncryptionProperties* e = s.mutable_encryption_properties();
  e->set_keystore_config_id(1);
  e->set_master_key_name("mk");
  e->set_master_key_hash(std::string("\xff\x00", 2));
  e->set_wrapped_key("wk");
  e->set_ciphertext_length(100);
  e->set_authentication_code("ac");
  e->add_owner("o1");
  e->add_owner("o2");
  e->set_document_id("doc");
  e->set_expiry(-5);
  e->set_key_type(2);
  e->set_crc32c(0xfffffffe);
  e->set_encryption_mode(tech::file::EncryptionProperties::AES_GCM_CRC);
  e->set_encryption_key_length(32);
  e->set_wrapped_key_crc32c(9);
  e->set_encryption_key_hash("ekh");
  s.mutable_content_properties()->set_content_type("text/plain");
  s.mutable_content_properties()->set_content_encoding("gzip");
  s.mutable_blob_v2_bucket()->set_project("ignored: replaced by the object below");
  tech::file::BlobV2ObjectStat* object = s.mutable_blob_v2_object();
  object->set_generation(1);
  object->set_metadata_generation(2);
  object->set_md5_hash("md5");
  object->add_custom_metadata()->set_key("k");
  object->add_custom_metadata()->set_value("v");
  object->set_object_state(tech::file::BlobV2ObjectStat::ARCHIVED);
  object->set_kms_key_name("kms");
  object->set_custom_time_nano(-7);
  tech::file::PerPartitionUsage* usage = s.mutable_space_used()->add_space_usage();
  usage->set_partition("p0");
  usage->set_space_used(10);
  usage->set_space_overhead(-1);
  s.set_locality("here");
  s.set_fifo(true);
  s.add_extended_attributes()->set_type_url(tech::file::kCopyableExtendedAttributesUrl);
  s.set_already_encrypted(true);
  s.set_expiration_time_secs(99);
  s.mutable_quota_accounting()->set_capacity_quota_user("quota");
  s.add_extended_results()->set_value("r");
  return s;
}

file::FileProperties FilledProperties() {
  file::FileProperties p;
  p.set_crc32c(3);
  p.set_ttl_seconds_from_mtime(5);
  p.set_gc_delay_seconds(-1);  // the default, set
  p.set_target_encoding("t");
  p.set_mtime_nsecs(6);
  p.set_partition("p");
  p.mutable_encryption_properties()->set_encryption_mode(
      tech::file::EncryptionProperties::AES_XTS);
  p.mutable_content_properties();
  p.mutable_space_used()->add_space_usage();
  p.mutable_blob_v2_bucket()->set_metadata_generation(4);
  p.mutable_blob_v2_bucket()->mutable_encryption_config()->set_default_kms_key_name("kms");
  p.mutable_blob_v2_bucket()->set_storage_class("cold");
  p.set_locality("l");
  p.set_fifo(false);
  p.add_extended_attributes();
  p.set_already_encrypted(false);
  p.set_expiration_time_secs(-8);
  p.mutable_quota_accounting();
  p.add_extended_results()->set_type_url("t");
  return p;
}

file::SetStatOptions FilledSetStat() {
  file::SetStatOptions s;
  s.set_owner("o");
  s.set_group("g");
  s.set_mode(0644);
  s.set_attributes(-1);
  s.set_mtime(1);
  s.set_encoding("e");
  s.set_ttl_seconds_from_mtime(0);
  s.set_gc_delay_seconds(2);
  s.set_mtime_nsecs(3);
  s.set_partition("p");
  s.mutable_encryption_properties()->set_keystore_config_id(4);
  s.mutable_content_properties()->set_content_type("c");
  s.mutable_blob_v2_bucket()->set_location("eu");
  s.mutable_blob_v2_object()->set_generation(5);
  s.set_locality("l");
  s.set_already_encrypted(true);
  s.set_expiration_time_secs(6);
  s.mutable_quota_accounting()->set_capacity_quota_user("u");
  s.add_extended_attributes()->set_value(std::string(300, 'x'));
  return s;
}

tech::file::FSStat FilledFSStat() {
  tech::file::FSStat s;
  s.mutable_total_bytes()->set_low_bits(~uint64_t{0});
  s.mutable_total_bytes()->set_high_bits(1);
  s.mutable_used_bytes();
  s.mutable_available_bytes()->set_high_bits(0);
  return s;
}

tech::file::CopyableExtendedAttributes FilledAttributes() {
  tech::file::CopyableExtendedAttributes a;
  tech::file::ExtendedAttribute* origin = a.add_attributes();
  origin->set_name("user.origin");
  origin->set_value(std::string("\x00\xff", 2));
  a.add_attributes()->set_name("user.empty");
  return a;
}

// Captured from the hand-written classes (SerializeAsString of the Filled* messages above).
const std::string kOptionsBytes = testing::LiteralBytes(
    "\x8a\x01,\x08\x01\x12\x0c\n\nrename-sig\x1a\x1a\n\x13type.vornel.dev/x.Y\x12\x03\x08\x96"
    "\x01\x92\x01\x07\n\x03P\xe8\x03\x10\x01\x9a\x01\x31\n\x07\x42\x05\x61lice\x10\x01\x18"
    "\x00 \x01(\x03\x30\x01\x38\x01@\x01H\x00P\x01Z\x0f\n\x03k\x00y\x15\xef\xbe\xad\xde\x1a"
    "\x03setj\x03\n\x01u\xa2\x01\x04\x08\x01\x12\x00\xaa\x01\x08\x08\x01\x10\xff\xff\xff\xff"
    "\x0f\xb2\x01\r\n\x04sig1\n\x00\x12\x03hop\xba\x01\x06\x08\x01\x10\x01\x18\x01\xc2\x01-"
    "\x08\x82\x02\x10\x01\x18\x01\"\x11type.vornel.dev/a\"\x11type.vornel.dev/b\xca\x01\x06\n"
    "\x02v7\x10\x01\xd0\x01\n\xd8\x01\xfd\xff\xff\xff\xff\xff\xff\xff\xff\x01\xe2\x01\x1e\x08"
    "\x01\x10\x01\x18\x80\x80\x80\x80\x80  \xff\xff\xff\xff\xff\xff\xff\xff\xff\x01*\x02\x12"
    "\x00\x32\x02\x30\x00\xea\x01\x04\x08\x02\x10\x01\xf2\x01\x1f\x08\x01\x10\x00\x18\x00 "
    "\xee\xfe\xff\xff\xff\xff\xff\xff\xff\x01*\x06\n\x04snap:\x04\x12\x02\x66s\xfa\x01\x04"
    "\x08\x02\x10\x01\x82\x02%\n\x07\x08\x06\x12\x03\x62ob\x12\t\n\x05\x63\x61rol\x10\x03\x1a"
    "\x0f\n\x04\x64\x61ve\x12\x05\x62\x61tch\x18\x03\x8a\x02\x1e\n\x1c\x08\x00\x10\xf7\xff"
    "\xff\xff\xff\xff\xff\xff\xff\x01\x1a\x06master\"\x05\x15\x01\x00\x00\x00\x92\x02\x06\x08"
    "\x01\x12\x02hi\x9a\x02\x0c\n\x03/a/\n\x03/b/\x10\x01");
const std::string kStatBytes = testing::LiteralBytes(
    "\n\x02\x34\x32\x10\x80\x80\x80\x80\xa0\x01 \x02(\x01\x30\x01\x38\x00\x42\x01oJ\x01gP\xed"
    "\x83\x01]\x04\x03\x02\x01\x62\x01pj\x01\x65r\x01tx\x80 \x80\x01\xff\xff\xff\xff\xff\xff"
    "\xff\xff\xff\x01\x88\x01\x07\x90\x01\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01\x98\x01\x03"
    "\xa2\x01\x42\x08\x01\x12\x02mk\x1a\x02\xff\x00\"\x02wk(d2\x02\x61\x63:\x02o1:\x02o2B\x03"
    "\x64ocP\xfb\xff\xff\xff\xff\xff\xff\xff\xff\x01X\x02\x65\xfe\xff\xff\xffh\x06p }\t\x00"
    "\x00\x00\x82\x01\x03\x65kh\xaa\x01\x12\n\ntext/plain\x12\x04gzip\xba\x01%\x08\x01\x10"
    "\x02\x1a\x03md5\"\x03\n\x01k\"\x03\x12\x01v(\x03\x32\x03kms8\xf9\xff\xff\xff\xff\xff\xff"
    "\xff\xff\x01\xc2\x01\x13\n\x11\n\x02p0\x10\n\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"
    "\xca\x01\x04here\xd0\x01\x01\xda\x01\x36\n4type.vornel.dev/tech.file.CopyableExtendedAtt"
    "ributes\xe0\x01\x01\xe8\x01\x63\xf2\x01\x07\n\x05quota\xfa\x01\x03\x12\x01r");
const std::string kPropertiesBytes = testing::LiteralBytes(
    "\r\x03\x00\x00\x00\x10\x05\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\"\x01t(\x06\x32"
    "\x01pJ\x02h\x05R\x00Z\x02\n\x00\x62\x0f\x08\x04\"\x04\x63old*\x05\n\x03kmsr\x01lx\x00"
    "\x82\x01\x00\x88\x01\x00\x90\x01\xf8\xff\xff\xff\xff\xff\xff\xff\xff\x01\x9a\x01\x00\xa2"
    "\x01\x03\n\x01t");
const std::string kSetStatBytes = testing::LiteralBytes(
    "\n\x01o\x12\x01g\x18\xa4\x03 \xff\xff\xff\xff\xff\xff\xff\xff\xff\x01(\x01\x32\x01\x65"
    "\x38\x00@\x02H\x03R\x01pZ\x02\x08\x04\x62\x03\n\x01\x63j\x04\x1a\x02\x65ur\x02\x08\x05z"
    "\x01l\x80\x01\x01\x88\x01\x06\x92\x01\x03\n\x01u\x9a\x01\xaf\x02\x12\xac\x02xxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxx");
const std::string kFSStatBytes = testing::LiteralBytes(
    "\n\r\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x10\x01\x12\x00\x1a\x02\x10\x00");
const std::string kAttributesBytes = testing::LiteralBytes(
    "\n\x11\n\x0buser.origin\x12\x02\x00\xff\n\x0c\n\nuser.empty");

// Writes `filled` and reads `captured` back into a fresh message of its class: both are the
// captured bytes, also with unknown fields after them, which are kept in place.
template <typename M>
void ExpectSameBytes(const M& filled, const std::string& captured) {
  const std::string written = filled.SerializeAsString();
  if (written != captured) MESSAGE(core::CHexEscape(written));
  EXPECT(written == captured);
  M parsed;
  REQUIRE(parsed.ParseFromString(captured));
  EXPECT(parsed.SerializeAsString() == captured);
  const std::string unknown("\xa0\x1f\x01\xaa\x1f\x01z", 7);  // fields 500 and 501
  M with_unknown;
  REQUIRE(with_unknown.ParseFromString(captured + unknown));
  EXPECT(with_unknown.SerializeAsString() == captured + unknown);
  M copy(parsed);
  EXPECT(copy.SerializeAsString() == captured);
}

TEST_CASE("Option and stat messages write and read the bytes they always did") {
  {
    const std::string message = "Options";
    CAPTURE(message);
    ExpectSameBytes(FilledOptions(), kOptionsBytes);
  }
  {
    const std::string message = "StatProto";
    CAPTURE(message);
    ExpectSameBytes(FilledStat(), kStatBytes);
  }
  {
    const std::string message = "FileProperties";
    CAPTURE(message);
    ExpectSameBytes(FilledProperties(), kPropertiesBytes);
  }
  {
    const std::string message = "SetStatOptions";
    CAPTURE(message);
    ExpectSameBytes(FilledSetStat(), kSetStatBytes);
  }
  {
    const std::string message = "FSStat";
    CAPTURE(message);
    ExpectSameBytes(FilledFSStat(), kFSStatBytes);
  }
  {
    const std::string message = "CopyableExtendedAttributes";
    CAPTURE(message);
    ExpectSameBytes(FilledAttributes(), kAttributesBytes);
  }
}

TEST_CASE("Captured options read back into their fields") {
  file::Options o;
  REQUIRE(o.ParseFromString(kOptionsBytes));
  EXPECT(o.open_file().encryption_access() == tech::file::OpenOptions::RAW_CIPHERTEXT_ACCESS);
  EXPECT_EQ(o.open_file().client_managed_master_key().key(), std::string("k\0y", 3));
  EXPECT_EQ(o.open_file().client_managed_master_key().crc32c(), 0xdeadbeefu);
  EXPECT_FALSE(o.open_file().verify_authorship());
  EXPECT_EQ(o.credential_token().signature_and_message_size(), 2);
  EXPECT_EQ(o.credential_token().signature_and_message(0), "sig1");
  EXPECT_EQ(o.credential_token().one_hop_message(), "hop");
  EXPECT(o.copy().has_destination_credential_token());
  EXPECT(o.copy().destination_credential_token().has_one_hop_message());
  EXPECT(o.traffic_class() == net_base::qos::LLQ2);
  EXPECT_EQ(o.priority(), -3);
  EXPECT_EQ(o.snapshot().file_mask(), -146);
  EXPECT(o.flush().flush_type() == tech::file::FlushOptions::FROM_MACHINE);
  EXPECT_EQ(o.delete_().version(), "v7");
  EXPECT_EQ(o.rpc_authority().SerializeAsString(), std::string("\x08\x01\x12\x02hi", 6));
  EXPECT_EQ(o.rename_options().extended_options(0).value(), std::string("\x08\x96\x01", 3));
  EXPECT_EQ(o.security().allowed_prefixes(1), "/b/");

  tech::file::StatProto s;
  REQUIRE(s.ParseFromString(kStatBytes));
  EXPECT(s.has_blob_v2_object());
  EXPECT_FALSE(s.has_blob_v2_bucket());
  EXPECT_EQ(s.blob_v2_object().custom_metadata(1).value(), "v");
  EXPECT(s.protected_());
  EXPECT_EQ(s.ttl_secs(), -2);
  EXPECT_EQ(s.encryption_properties().owner(1), "o2");
  EXPECT_EQ(s.encryption_properties().master_key_hash(), std::string("\xff\x00", 2));
}

TEST_CASE("Absent option fields read as their declared defaults") {
  EXPECT_EQ(tech::file::StatOptions().statmask(), ~uint64_t{0});
  EXPECT(tech::file::OpenOptions().verify_authorship());
  EXPECT(tech::file::VerificationOptions().verify_authorship());
  EXPECT_EQ(tech::file::SnapshotOptions().dir_mask(), 146);
  EXPECT_EQ(tech::file::SnapshotOptions().file_mask(), 146);
  EXPECT(tech::file::FlushOptions().flush_type() == tech::file::FlushOptions::FROM_PROCESS);
  EXPECT(tech::file::StatProto().file_type() == tech::file::FILE);
  EXPECT_EQ(file::FileProperties().ttl_seconds_from_mtime(), -1);
  EXPECT_EQ(file::FileProperties().gc_delay_seconds(), -1);
  EXPECT_EQ(file::SetStatOptions().ttl_seconds_from_mtime(), -1);
  EXPECT_EQ(file::SetStatOptions().gc_delay_seconds(), -1);
  // Defaults are not written.
  EXPECT(tech::file::StatOptions().SerializeAsString().empty());
  EXPECT(file::FileProperties().SerializeAsString().empty());
}

}  // namespace
