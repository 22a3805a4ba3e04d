// The per-call options of the file layer: file::Options and its sub-option messages, written by
// hand (msg/plain_message.h) with the fields, numbers and defaults of options.schema,
// operation_options.schema, traffic_class.schema and rpc_authority.schema, from which the schema
// compiler will generate them. Fields that the file layer carries without reading
// (credential tokens, encryption keys, extended options, the request's authority, whose fields
// stay unknown ones here) are copied and compared whole.
#ifndef FILE_BASE_OPTIONS_MESSAGES_H_
#define FILE_BASE_OPTIONS_MESSAGES_H_

#include <cstdint>
#include <string>

#include "file/base/stat_messages.h"
#include "msg/any.h"
#include "msg/credential_token.h"
#include "msg/plain_message.h"
#include "util/security/credential_token.h"

namespace net_base {
namespace qos {

// These numbers are the values of the traffic_class fields in NetworkBucket and Options, so
// changing one changes the meaning of messages already serialized. BE1, the zero value, is the
// default of both fields.
enum TrafficClass : int {
  BE1 = 0,
  AF1 = 1,
  AF2 = 2,
  AF3 = 3,
  AF4 = 4,
  NC1 = 5,
  NC0 = 6,
  BE0 = 7,
  LLQ = 8,
  LLQ1 = 9,
  LLQ2 = 10,
};

}  // namespace qos
}  // namespace net_base

namespace rpc {

// The authority of a request. The file layer only carries it: its fields are kept as unknown
// fields.
class RpcAuthorityProto : public msg::plain::Message<RpcAuthorityProto> {
  MSG_PLAIN_MESSAGE(RpcAuthorityProto, "rpc.RpcAuthorityProto");
};

}  // namespace rpc

namespace file {
namespace options_internal {

// The wire form of a credential token (msg::CredentialToken is a plain value of the base
// utilities' level), through which tokens are parsed.
class CredentialTokenWire : public msg::plain::Message<CredentialTokenWire> {
  // Registered under the token's own message name, while the C++ type is separate from
  // msg::CredentialToken. CredentialTokenCodec::Read creates one just long enough to parse into
  // it.
  MSG_PLAIN_MESSAGE(CredentialTokenWire, "msg.CredentialToken");
  MSG_REPEATED(std::string, signature_and_message, 1);
  MSG_OPTIONAL_STRING(one_hop_message, 2);
};

// Credential tokens compare without revealing where their bytes differ.
struct CredentialTokenEqual {
  bool operator()(const msg::CredentialToken& a, const msg::CredentialToken& b) const {
    return credential_token::IsEqual(a, b);
  }
};

// Credential tokens as sub-messages: fields 1 (repeated bytes) and 2 (bytes).
struct CredentialTokenCodec {
  // On the wire a token is a tag, a varint length and the body. Size covers the last two, and
  // Write puts out all three.
  static constexpr uint32_t kWireType = msg::plain::kWireLengthDelimited;
  // Counts exactly the fields that Write emits, since Write places this number in front of them; a
  // field added to one must be added to the other. A token with one 3-byte signature and the
  // one-hop message "hop" has two fields of 1 tag byte, 1 length byte and 3 data bytes, so its
  // body is 10 bytes.
  static size_t BodySize(const msg::CredentialToken& token) {
    size_t size = 0;
    for (const std::string& s : token.signature_and_message()) {
      size += msg::plain::TagSize(1) + msg::plain::StringCodec::Size(s);
    }
    // Presence decides, not length: a one-hop message that is set but empty still takes a tag and
    // a zero length.
    if (token.has_one_hop_message()) {
      size += msg::plain::TagSize(2) + msg::plain::StringCodec::Size(token.one_hop_message());
    }
    return size;
  }
  // The length prefix plus the body, without the field's own tag: a 10-byte body gives 11. The tag
  // is left to the caller, just as BodySize adds TagSize to each StringCodec::Size.
  static size_t Size(const msg::CredentialToken& token) {
    const size_t body = BodySize(token);
    return msg::plain::VarintSize(body) + body;
  }
  static uint8_t* Write(int number, const msg::CredentialToken& token, uint8_t* ptr,
                        msg::io::EpsCopyOutputStream* stream) {
    // Makes room for the tag and length that are written directly below. The stream may move to
    // another buffer, so the returned pointer has to replace the old one.
    ptr = stream->EnsureSpace(ptr);
    // The length comes before the body, so the size must be known before any field is written. It
    // is narrowed to 32 bits, so the body has to fit in them.
    ptr = msg::io::EpsCopyOutputStream::WriteLengthDelim(
        number, static_cast<uint32_t>(BodySize(token)), ptr);
    for (const std::string& s : token.signature_and_message()) {
      ptr = msg::plain::StringCodec::Write(1, s, ptr, stream);
    }
    if (token.has_one_hop_message()) {
      ptr = msg::plain::StringCodec::Write(2, token.one_hop_message(), ptr, stream);
    }
    return ptr;
  }
  // Adds to *out without clearing it: signatures pile up if the field occurs more than once, and
  // the latest one-hop message wins, as in Merge. Only the two known fields are carried over from
  // the wire form.
  static const char* Read(const char* ptr, msg::internal::ParseContext* ctx,
                          msg::CredentialToken* out) {
    CredentialTokenWire wire;
    ptr = ctx->ParseMessage(&wire, ptr);
    // A null pointer reports malformed input. Returning here leaves *out as it was, because
    // nothing has been copied from wire yet.
    if (ptr == nullptr) return nullptr;
    for (const std::string& s : wire.signature_and_message()) out->add_signature_and_message(s);
    if (wire.has_one_hop_message()) out->set_one_hop_message(wire.one_hop_message());
    return ptr;
  }
  // Signatures are appended and a one-hop message that is present replaces the target's: merging
  // {c} into {a, b} gives {a, b, c}. An absent one-hop message leaves the target's alone. The two
  // tokens must be different objects, since the loop would otherwise grow the list it is walking.
  static void Merge(const msg::CredentialToken& from, msg::CredentialToken* to) {
    for (const std::string& s : from.signature_and_message()) to->add_signature_and_message(s);
    if (from.has_one_hop_message()) to->set_one_hop_message(from.one_hop_message());
  }
};

}  // namespace options_internal
}  // namespace file

// The leading :: matters because the macro is also used inside tech::file, where a plain file::
// would be looked up as tech::file and miss options_internal.
#define MSG_OPTIONAL_CREDENTIAL_TOKEN(name, number)                                  \
  MSG_OPTIONAL_MESSAGE_CODEC(msg::CredentialToken, name, number,                      \
                             ::file::options_internal::CredentialTokenEqual,          \
                             ::file::options_internal::CredentialTokenCodec)

namespace tech {
namespace file {

// ACCESS_NONE is what an unset access_pattern reads as, and it is a different value from an
// explicit ACCESS_NORMAL.
enum AccessPattern : int {
  ACCESS_NONE = 0,
  ACCESS_NORMAL = 1,
  ACCESS_RANDOM = 2,
  ACCESS_SEQUENTIAL = 3,
};

enum CachePolicy : int { CACHED = 0, UNCACHED = 1 };

class EncryptionKey : public msg::plain::Message<EncryptionKey> {
  MSG_PLAIN_MESSAGE(EncryptionKey, "tech.file.EncryptionKey");
  MSG_OPTIONAL_STRING(key, 1);
  // Fixed-width, so it takes four bytes on the wire for any value; a varint would take five from
  // 2^28 upwards. Switching the macro would change the wire format.
  MSG_OPTIONAL_FIXED32(crc32c, 2);
  MSG_OPTIONAL_STRING(serialized_keyset, 3);
};

class OpenOptions : public msg::plain::Message<OpenOptions> {
 public:
  enum EncryptionAccess : int { DEFAULT_ACCESS = 0, RAW_CIPHERTEXT_ACCESS = 1 };

  MSG_PLAIN_MESSAGE(OpenOptions, "tech.file.OpenOptions");
  MSG_OPTIONAL_MESSAGE(StatProto, stat, 1);
  MSG_OPTIONAL(bool, fail_if_exists, 2, false);
  MSG_OPTIONAL(bool, require_write_checksum, 3, false);
  MSG_OPTIONAL(bool, direct_io, 4, false);
  MSG_OPTIONAL(AccessPattern, access_pattern, 5, ACCESS_NONE);
  MSG_OPTIONAL(CachePolicy, cache_policy, 6, CACHED);
  MSG_OPTIONAL(bool, noatime, 7, false);
  MSG_OPTIONAL(EncryptionAccess, encryption_access, 8, DEFAULT_ACCESS);
  // Unlike the other booleans here, this one reads as true when unset, so turning it off takes an
  // explicit false, and code that copies options must keep that false instead of treating it as
  // absent.
  MSG_OPTIONAL(bool, verify_authorship, 9, true);
  MSG_OPTIONAL(bool, allow_stale_metadata, 10, false);
  MSG_OPTIONAL_MESSAGE(EncryptionKey, client_managed_master_key, 11);
  // Number 12 is skipped. Fields are recognised by number on the wire, so closing the gap by
  // renumbering would make existing messages unreadable as intended.
  MSG_REPEATED(msg::Any, extended_options, 13);
};

class ReadOptions : public msg::plain::Message<ReadOptions> {
  MSG_PLAIN_MESSAGE(ReadOptions, "tech.file.ReadOptions");
  MSG_OPTIONAL(bool, allow_partial_reads, 1, false);
  MSG_REPEATED(msg::Any, extended_options, 2);
};

class WriteOptions : public msg::plain::Message<WriteOptions> {
  MSG_PLAIN_MESSAGE(WriteOptions, "tech.file.WriteOptions");
  MSG_OPTIONAL(bool, allow_partial_writes, 1, false);
  MSG_OPTIONAL(uint32_t, data_crc, 2, 0);
  MSG_REPEATED(msg::Any, extended_options, 3);
};

class StatOptions : public msg::plain::Message<StatOptions> {
  MSG_PLAIN_MESSAGE(StatOptions, "tech.file.StatOptions");
  // The default is 2^64 - 1, a mask with every bit set, so options that leave it unset do not
  // narrow the request. file::StatMask replaces it with the given mask.
  MSG_OPTIONAL(uint64_t, statmask, 1, 18446744073709551615u);
  MSG_OPTIONAL(bool, local_info_only, 2, false);
  MSG_OPTIONAL(bool, allow_stale_metadata, 3, false);
  MSG_REPEATED(std::string, extended_attributes_types, 4);
  MSG_REPEATED(msg::Any, extended_options, 5);
};

class FlushOptions : public msg::plain::Message<FlushOptions> {
 public:
  // There is no zero value: an unset flush_type reads as FROM_PROCESS, which is 1, so code must
  // not assume that zero is the default. file::FromMachine sets the other value.
  enum FlushType : int { FROM_PROCESS = 1, FROM_MACHINE = 2 };

  MSG_PLAIN_MESSAGE(FlushOptions, "tech.file.FlushOptions");
  MSG_OPTIONAL(FlushType, flush_type, 1, FROM_PROCESS);
  MSG_OPTIONAL(bool, force_flush, 2, false);
  MSG_REPEATED(msg::Any, extended_options, 3);
};

class CloseOptions : public msg::plain::Message<CloseOptions> {
 public:
  // UNKNOWN is the default, so a caller that says nothing can be told from one that asks for
  // MUTABLE.
  enum Mutability : int { UNKNOWN = 0, MUTABLE = 1, IMMUTABLE = 2 };

  MSG_PLAIN_MESSAGE(CloseOptions, "tech.file.CloseOptions");
  MSG_OPTIONAL(Mutability, mutability, 1, UNKNOWN);
  MSG_OPTIONAL(bool, omit_flush, 2, false);
  MSG_REPEATED(msg::Any, extended_options, 3);
};

class RenameOptions : public msg::plain::Message<RenameOptions> {
  MSG_PLAIN_MESSAGE(RenameOptions, "tech.file.RenameOptions");
  MSG_OPTIONAL(bool, overwrite, 1, false);
  // OptionsFromOperation puts the operation's destination token here and into SnapshotOptions. In
  // the other direction this one is used only when neither the copy nor the snapshot options have
  // a token.
  MSG_OPTIONAL_CREDENTIAL_TOKEN(destination_credential_token, 2);
  MSG_REPEATED(msg::Any, extended_options, 3);
};

class SnapshotOptions : public msg::plain::Message<SnapshotOptions> {
  MSG_PLAIN_MESSAGE(SnapshotOptions, "tech.file.SnapshotOptions");
  MSG_OPTIONAL(bool, keep_owner, 1, false);
  MSG_OPTIONAL(bool, keep_group, 2, false);
  // An unset mask reads as 146, not 0, here and in file_mask. A caller that wants 0 has to set it
  // explicitly.
  MSG_OPTIONAL(int32_t, dir_mask, 3, 146);
  MSG_OPTIONAL(int32_t, file_mask, 4, 146);
  MSG_OPTIONAL_CREDENTIAL_TOKEN(destination_credential_token, 5);
  MSG_REPEATED(msg::Any, file_system_options, 7);
};

class CreateDirOptions : public msg::plain::Message<CreateDirOptions> {
  MSG_PLAIN_MESSAGE(CreateDirOptions, "tech.file.CreateDirOptions");
  MSG_OPTIONAL_MESSAGE(StatProto, stat, 1);
  MSG_OPTIONAL(bool, internal_recursive, 2, false);
  MSG_REPEATED(msg::Any, extended_options, 3);
};

class DeleteOptions : public msg::plain::Message<DeleteOptions> {
  MSG_PLAIN_MESSAGE(DeleteOptions, "tech.file.DeleteOptions");
  MSG_OPTIONAL_STRING(version, 1);
  MSG_OPTIONAL(bool, internal_recursive, 2, false);
  MSG_REPEATED(msg::Any, extended_options, 3);
};

class MatchOptions : public msg::plain::Message<MatchOptions> {
  MSG_PLAIN_MESSAGE(MatchOptions, "tech.file.MatchOptions");
  MSG_OPTIONAL(bool, match_dot, 1, false);
  MSG_OPTIONAL(bool, match_recovery_entries, 2, false);
  MSG_OPTIONAL(bool, match_strict, 3, false);
  MSG_REPEATED(msg::Any, extended_options, 4);
};

class VerificationOptions : public msg::plain::Message<VerificationOptions> {
  MSG_PLAIN_MESSAGE(VerificationOptions, "tech.file.VerificationOptions");
  // True when unset, as in OpenOptions, so switching the check off takes an explicit false.
  MSG_OPTIONAL(bool, verify_authorship, 1, true);
  MSG_OPTIONAL(int32_t, keystore_config_id, 2, 0);
  MSG_OPTIONAL_STRING(master_key_name, 3);
  MSG_OPTIONAL_MESSAGE(EncryptionKey, client_managed_master_key, 4);
};

class SetStatOptions : public msg::plain::Message<SetStatOptions> {
  MSG_PLAIN_MESSAGE(SetStatOptions, "tech.file.SetStatOptions");
  MSG_OPTIONAL_MESSAGE(VerificationOptions, verification, 1);
};

class NetworkBucket : public msg::plain::Message<NetworkBucket> {
  MSG_PLAIN_MESSAGE(NetworkBucket, "tech.file.NetworkBucket");
  MSG_OPTIONAL(net_base::qos::TrafficClass, traffic_class, 1, net_base::qos::BE1);
  MSG_OPTIONAL_STRING(delegated_user, 2);
};

class MetadataBucket : public msg::plain::Message<MetadataBucket> {
 public:
  // Not interchangeable with DiskTimeBucket::Priority: 2 is PRIORITY_EXPEDITED here and THROUGHPUT
  // there. A value has to be mapped by name, not cast from one to the other.
  enum Priority : int {
    PRIORITY_UNSPECIFIED = 0,
    PRIORITY_BEST_EFFORT = 1,
    PRIORITY_EXPEDITED = 2,
    PRIORITY_ASSURED = 3,
  };

  MSG_PLAIN_MESSAGE(MetadataBucket, "tech.file.MetadataBucket");
  MSG_OPTIONAL_STRING(user, 1);
  MSG_OPTIONAL(Priority, priority, 2, PRIORITY_UNSPECIFIED);
};

class DiskTimeBucket : public msg::plain::Message<DiskTimeBucket> {
 public:
  enum Priority : int { UNSPECIFIED = 0, BEST_EFFORT = 1, THROUGHPUT = 2, LOW_LATENCY = 3 };

  MSG_PLAIN_MESSAGE(DiskTimeBucket, "tech.file.DiskTimeBucket");
  MSG_OPTIONAL_STRING(user, 1);
  MSG_OPTIONAL_STRING(isolation_class, 2);
  MSG_OPTIONAL(Priority, priority, 3, UNSPECIFIED);
};

class Resources : public msg::plain::Message<Resources> {
  MSG_PLAIN_MESSAGE(Resources, "tech.file.Resources");
  MSG_OPTIONAL_MESSAGE(NetworkBucket, network, 1);
  MSG_OPTIONAL_MESSAGE(MetadataBucket, metadata, 2);
  MSG_OPTIONAL_MESSAGE(DiskTimeBucket, disk_time, 3);
};

}  // namespace file
}  // namespace tech

namespace file {

class CopyOptions : public msg::plain::Message<CopyOptions> {
  MSG_PLAIN_MESSAGE(CopyOptions, "file.CopyOptions");
  MSG_OPTIONAL(bool, overwrite, 1, false);
  MSG_OPTIONAL(bool, resume, 2, false);
  MSG_OPTIONAL(int64_t, buffer_size_bytes, 3, 0);
  MSG_OPTIONAL(int64_t, sync_interval_bytes, 4, 0);
  // Takes precedence over the snapshot and rename tokens when OperationFromContextAndOptions picks
  // the one token an operation can hold.
  MSG_OPTIONAL_CREDENTIAL_TOKEN(destination_credential_token, 5);
  MSG_OPTIONAL_MESSAGE(tech::file::OpenOptions, source_open_file, 6);
};

class SecurityOptions : public msg::plain::Message<SecurityOptions> {
  MSG_PLAIN_MESSAGE(SecurityOptions, "file.SecurityOptions");
  MSG_REPEATED(std::string, allowed_prefixes, 1);
  MSG_OPTIONAL(bool, prevent_parent_traversal, 2, false);
};

class Options : public msg::plain::Message<Options> {
  MSG_PLAIN_MESSAGE(Options, "file.Options");
  // Numbers above 15 need a two-byte tag: 17 * 8 + 2 is 138, more than the 127 that fit in one
  // varint byte. That holds for the whole range used here, 17 to 35.
  MSG_OPTIONAL_MESSAGE(tech::file::RenameOptions, rename_options, 17);
  MSG_OPTIONAL_MESSAGE(tech::file::CreateDirOptions, create_dir, 18);
  MSG_OPTIONAL_MESSAGE(tech::file::OpenOptions, open_file, 19);
  MSG_OPTIONAL_MESSAGE(tech::file::ReadOptions, read, 20);
  MSG_OPTIONAL_MESSAGE(tech::file::WriteOptions, write, 21);
  MSG_OPTIONAL_CREDENTIAL_TOKEN(credential_token, 22);
  MSG_OPTIONAL_MESSAGE(tech::file::MatchOptions, match, 23);
  MSG_OPTIONAL_MESSAGE(tech::file::StatOptions, stat, 24);
  MSG_OPTIONAL_MESSAGE(tech::file::DeleteOptions, delete_, 25);  // "delete" in the schema
  // Also present in resources.network. OptionsFromOperation fills both, so code that changes one
  // by hand should keep the other in step.
  MSG_OPTIONAL(net_base::qos::TrafficClass, traffic_class, 26, net_base::qos::BE1);
  // A plain integer that carries a util::Priority, which OperationFromContextAndOptions casts
  // back. An unset field reads as 0, so has_priority() must be asked before the value is used.
  MSG_OPTIONAL(int32_t, priority, 27, 0);
  MSG_OPTIONAL_MESSAGE(CopyOptions, copy, 28);
  MSG_OPTIONAL_MESSAGE(tech::file::FlushOptions, flush, 29);
  MSG_OPTIONAL_MESSAGE(tech::file::SnapshotOptions, snapshot, 30);
  MSG_OPTIONAL_MESSAGE(tech::file::CloseOptions, close, 31);
  MSG_OPTIONAL_MESSAGE(tech::file::Resources, resources, 32);
  MSG_OPTIONAL_MESSAGE(tech::file::SetStatOptions, set_stat, 33);
  MSG_OPTIONAL_MESSAGE(rpc::RpcAuthorityProto, rpc_authority, 34);
  MSG_OPTIONAL_MESSAGE(SecurityOptions, security, 35);
};

}  // namespace file

#endif  // FILE_BASE_OPTIONS_MESSAGES_H_
