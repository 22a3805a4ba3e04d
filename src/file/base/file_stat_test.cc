/*
 * Checks the conversions between FileStat, StatProto and FileProperties, and the message behaviour
 * they rest on. One case sends many combinations through both directions and the wire format; the
 * others fix the edges of a single direction, such as rounding, saturation, unreadable versions
 * and absent fields. Messages are compared by their serialized bytes, which also tells a field
 * present with its default value from an absent one. Several cases reuse a target on purpose, so
 * leftovers from an earlier conversion would show.
 */
#include "file/base/file_stat.h"

#include <string>

#include "core/strings/str_format.h"
#include "testing/test.h"

namespace {

using tech::file::StatProto;

TEST_CASE("FileStat -> StatProto -> FileStat keeps type, permissions, attributes, identifier") {
  const uint32_t kTypes[] = {0x8000, 0x4000, 0x1000};  // file, directory, FIFO
  // NONE and DEFAULT are both here because they must stay distinct: the first travels as three
  // false fields, the second as three absent ones.
  const Attr_t kAttributes[] = {Attr_t::NONE, Attr_t::STICKY, Attr_t::DEFAULT,
                                Attr_t::PROTECTED | Attr_t::IMMUTABLE};
  // Values of 2 to the power 100 and its negative do not fit in 64 bits, so narrowing anywhere on
  // the way through the decimal version text would show. Zero is also what unreadable text gives,
  // so the other values carry the proof.
  const FileStatIdentifier kIdentifiers[] = {0, 12345, -7, FileStatIdentifier{1} << 100,
                                             -(FileStatIdentifier{1} << 100)};
  for (uint32_t type : kTypes) {
    for (Attr_t attributes : kAttributes) {
      for (FileStatIdentifier identifier : kIdentifiers) {
        FileStat stat;
        // Only permission bits within 0777 are used, since the conversion drops higher ones. For a
        // regular file this is 0x8000 | 0x1a0 = 0x81a0.
        stat.mode = type | 0640;
        stat.attributes = attributes;
        stat.identifier = identifier;
        stat.length = 99;
        stat.mtime = 1234;
        stat.owner = "o";
        stat.group = "g";
        stat.encoding = "e";
        stat.write_quantum = 4096;
        StatProto converted;
        file::ConvertFileStatToStatProto(stat, &converted);
        StatProto m;  // through the wire format
        REQUIRE(m.ParseFromString(converted.SerializeAsString()));
        // Parsing and serializing again must give the same bytes, so no field got lost or changed
        // its presence in between.
        REQUIRE(m.SerializeAsString() == converted.SerializeAsString());
        FileStat back;
        // An old value in the target, which the conversion has to replace.
        back.owner = "stale";
        file::ConvertStatProtoToFileStat(m, &back);
        CAPTURE(type);
        CAPTURE(static_cast<int>(attributes));
        CAPTURE(core::StrFormat("%d", identifier));
        EXPECT_EQ(back.mode, stat.mode);
        EXPECT_EQ(back.IsDirectory(), type == 0x4000);
        EXPECT(back.attributes == attributes);
        EXPECT(back.identifier == identifier);
        EXPECT_EQ(back.length, 99);
        EXPECT_EQ(back.mtime, 1234);
        EXPECT_EQ(back.owner, "o");
        EXPECT_EQ(back.group, "g");
        EXPECT_EQ(back.encoding, "e");
        EXPECT_EQ(back.write_quantum, 4096);
      }
    }
  }
}

TEST_CASE("FileStat to StatProto: types, permissions, version, attributes") {
  FileStat fifo;
  // 0x1000 marks a FIFO and 0x1a4 is 0644, so the type must end up in file_type and fifo, and only
  // 0644 in the message's mode.
  fifo.mode = 0x11a4;
  fifo.identifier = 12345;
  StatProto m;
  file::ConvertFileStatToStatProto(fifo, &m);
  EXPECT_EQ(m.file_type(), tech::file::FILE);
  EXPECT(m.fifo());
  EXPECT_EQ(m.mode(), 0644u);
  EXPECT_EQ(m.version(), "12345");
  EXPECT(m.has_owner());  // set even when empty
  // The attributes were left at NONE, which writes all three fields as false; they are present
  // although nothing is set.
  EXPECT(m.has_immutable());
  EXPECT_FALSE(m.sticky());

  FileStat plain;
  plain.attributes = Attr_t::DEFAULT;
  // No type bits at all, which the conversion reports as a plain FILE.
  plain.mode = 0;
  // Reuses the message that described the FIFO. The absent fifo and attribute fields below show
  // that it was cleared first and that DEFAULT writes none of the three.
  file::ConvertFileStatToStatProto(plain, &m);
  EXPECT_EQ(m.file_type(), tech::file::FILE);
  EXPECT_FALSE(m.has_fifo());
  EXPECT_FALSE(m.has_immutable());
  EXPECT_FALSE(m.has_protected_());
  EXPECT_FALSE(m.has_sticky());
  EXPECT_EQ(m.version(), "0");
  // The "not available" length is passed on as it is, not turned into 0 or an absent field.
  EXPECT_EQ(m.length(), -1);

  // Seconds saturate as nanoseconds.
  FileStat far;
  // About 4.6e18 seconds, far above the 9223372036 that still fit in 64-bit nanoseconds, so the
  // result must be the limit and not a wrapped product.
  far.mtime = int64_t{1} << 62;
  file::ConvertFileStatToStatProto(far, &m);
  EXPECT_EQ(m.mtime_nsecs(), INT64_MAX);
  far.mtime = -(int64_t{1} << 62);
  file::ConvertFileStatToStatProto(far, &m);
  EXPECT_EQ(m.mtime_nsecs(), INT64_MIN);

  // Properties come last and override.
  FileStat with_properties;
  // Seven seconds alone would give 7000000000 ns; the 1500000000 from the properties must win.
  with_properties.mtime = 7;
  with_properties.properties.set_mtime_nsecs(1500000000);
  with_properties.properties.set_ttl_seconds_from_mtime(60);
  file::ConvertFileStatToStatProto(with_properties, &m);
  EXPECT_EQ(m.mtime_nsecs(), 1500000000);
  EXPECT_EQ(m.ttl_secs(), 60);
  file::ConvertFileStatToStatProto(with_properties, nullptr);  // does nothing
}

TEST_CASE("StatProto to FileStat: edges") {
  // A null version leaves the field absent, while "" sets it to empty text; both give 0. Partly
  // numeric text such as "12x" is refused as a whole. The two long numbers sit on either side of
  // the 128-bit limit: 2 to the power 127 minus 1 is accepted, and one more gives 0.
  struct Case {
    const char* version;  // null: absent
    FileStatIdentifier identifier;
  } versions[] = {
      {"12345", 12345}, {"abc", 0}, {"-7", -7}, {"12x", 0}, {"", 0}, {" 5", 0}, {nullptr, 0},
      {"170141183460469231731687303715884105727", ~(FileStatIdentifier{1} << 127)},
      {"170141183460469231731687303715884105728", 0},
  };
  for (const Case& c : versions) {
    CAPTURE((c.version ? c.version : "(absent)"));
    StatProto m;
    if (c.version) m.set_version(c.version);
    FileStat stat;
    file::ConvertStatProtoToFileStat(m, &stat);
    EXPECT(stat.identifier == c.identifier);
  }
  // Negative times must round down, not toward zero. For -1000000001 the quotient is -1 with
  // remainder -1, so the result is -2; plain division would give -1, and 0 for -1 ns.
  struct Mtime {
    int64_t nanos;
    int64_t seconds;
  } mtimes[] = {{-1, -1}, {1999999999, 1}, {0, 0}, {-1000000000, -1}, {-1000000001, -2}};
  for (const Mtime& c : mtimes) {
    CAPTURE(c.nanos);
    StatProto m;
    m.set_mtime_nsecs(c.nanos);
    FileStat stat;
    file::ConvertStatProtoToFileStat(m, &stat);
    EXPECT_EQ(stat.mtime, c.seconds);
  }
  StatProto empty;
  FileStat stat;
  file::ConvertStatProtoToFileStat(empty, &stat);
  EXPECT(stat.attributes == Attr_t::DEFAULT);
  // Length and write_quantum take the message defaults of 0, not the initial -1 and 1 of a
  // FileStat.
  EXPECT_EQ(stat.length, 0);
  EXPECT_EQ(stat.write_quantum, 0);
  EXPECT_EQ(stat.mode, 0u);  // no type without file_type
  // The mtime property is set even though the message has none, so its presence says nothing about
  // the source.
  EXPECT(stat.properties.has_mtime_nsecs());
  EXPECT_EQ(stat.properties.mtime_nsecs(), 0);

  StatProto directory;
  directory.set_file_type(tech::file::DIRECTORY);
  directory.set_mode(0755);
  file::ConvertStatProtoToFileStat(directory, &stat);
  // 0x4000 for the directory and 0x1ed, which is 0755, combine to 0x41ed.
  EXPECT_EQ(stat.mode, 0x41edu);
  EXPECT(stat.IsDirectory());
  file::ConvertStatProtoToFileStat(directory, nullptr);  // does nothing
}

TEST_CASE("Attributes: from and to messages, normalised") {
  // 0xff has eight bits set, of which only 2, 8 and 32 survive, giving 0x2a.
  EXPECT(file::NormalizeAttributes(static_cast<Attr_t>(0xff)) == static_cast<Attr_t>(0x2a));
  EXPECT(file::NormalizeAttributes(Attr_t::DEFAULT) == Attr_t::DEFAULT);
  StatProto m;
  EXPECT(file::AttributesFromStatProto(m) == Attr_t::DEFAULT);
  // A single present field, though false, is enough to move the result from DEFAULT to NONE.
  m.set_sticky(false);
  EXPECT(file::AttributesFromStatProto(m) == Attr_t::NONE);
  // IMMUTABLE is not in the set, so its field is written as false and not left out.
  file::SetStatProtoAttributes(Attr_t::PROTECTED | Attr_t::STICKY, &m);
  EXPECT(m.protected_());
  EXPECT_FALSE(m.immutable());
  EXPECT(m.sticky());
  EXPECT(file::AttributesFromStatProto(m) == (Attr_t::PROTECTED | Attr_t::STICKY));
  // Starts from a message with all three fields present, so this checks real clearing and not just
  // skipped setters.
  file::SetStatProtoAttributes(Attr_t::DEFAULT, &m);
  EXPECT_FALSE(m.has_protected_());
  EXPECT_FALSE(m.has_immutable());
  EXPECT_FALSE(m.has_sticky());
}

TEST_CASE("Properties conversions copy present fields and the one-of, lists only when non-empty") {
  file::FileProperties p;
  p.set_crc32c(9);
  p.set_gc_delay_seconds(3);
  p.mutable_blob_v2_object()->set_generation(4);
  p.add_extended_results()->set_type_url("t");
  StatProto m;
  // The target starts with a bucket, a locality and one list entry. The bucket must give way to
  // the object from `p`, because both belong to one one-of, while the other two must stay, because
  // `p` has nothing for them.
  m.mutable_blob_v2_bucket()->set_project("x");
  m.set_locality("here");
  m.add_extended_attributes()->set_type_url("kept");
  file::ConvertFilePropertiesToStatProto(p, &m);
  EXPECT_EQ(m.crc32c(), 9u);
  EXPECT_EQ(m.gc_delay_secs(), 3);
  EXPECT_FALSE(m.has_ttl_secs());
  EXPECT_EQ(m.fs_case(), StatProto::kBlobV2Object);
  EXPECT_FALSE(m.has_blob_v2_bucket());
  EXPECT_EQ(m.blob_v2_object().generation(), 4);
  EXPECT_EQ(m.locality(), "here");
  // In this direction an absent mtime stays absent. The reverse conversion below sets it
  // regardless.
  EXPECT_FALSE(m.has_mtime_nsecs());
  REQUIRE_EQ(m.extended_attributes_size(), 1);
  EXPECT_EQ(m.extended_attributes(0).type_url(), "kept");
  REQUIRE_EQ(m.extended_results_size(), 1);

  file::FileProperties back;
  file::ConvertStatProtoToFileProperties(m, &back);
  EXPECT(back.has_mtime_nsecs());
  EXPECT_EQ(back.crc32c(), 9u);
  EXPECT_EQ(back.locality(), "here");
  EXPECT_EQ(back.fs_case(), file::FileProperties::kBlobV2Object);
  EXPECT_EQ(back.ttl_seconds_from_mtime(), -1);  // absent: its default
  EXPECT_FALSE(back.has_ttl_seconds_from_mtime());
}

TEST_CASE("Messages: presence, defaults, deep copies, Clear and equality") {
  StatProto a;
  EXPECT_FALSE(a.has_encryption_properties());
  EXPECT_EQ(a.encryption_properties().keystore_config_id(), 0);  // the empty instance
  a.mutable_encryption_properties()->add_owner("me");
  // Setting a field to its default value still counts as setting it, which the attribute and
  // properties conversions depend on when they test presence.
  a.set_write_quantum(0);
  EXPECT(a.has_write_quantum());
  StatProto b;
  EXPECT_FALSE(a.SerializeAsString() == b.SerializeAsString());
  b.CopyFrom(a);
  EXPECT(a.SerializeAsString() == b.SerializeAsString());
  b.mutable_encryption_properties()->add_owner("you");  // deep: a keeps one owner
  EXPECT_EQ(a.encryption_properties().owner_size(), 1);
  EXPECT_FALSE(a.SerializeAsString() == b.SerializeAsString());
  // After Clear the message serializes like a new one, so no trace of presence or of sub-messages
  // may remain.
  b.Clear();
  EXPECT(b.SerializeAsString() == StatProto().SerializeAsString());
  // Present with the default value differs from absent.
  StatProto c;
  c.set_write_quantum(0);
  StatProto d;
  EXPECT_FALSE(c.SerializeAsString() == d.SerializeAsString());
  // Clearing removes the presence too, not only the value, so `c` matches the untouched message
  // again.
  c.clear_write_quantum();
  EXPECT(c.SerializeAsString() == d.SerializeAsString());
  // An empty present sub-message differs from an absent one.
  d.mutable_content_properties();
  EXPECT_FALSE(c.SerializeAsString() == d.SerializeAsString());
}

}  // namespace
