/*
 * Checks the field encoders and the decoder against exact bytes. The first test nests a field
 * inside a message whose length is filled in later and reads both back. The other two run tables
 * of short buffers and of wire types, comparing the result as well as how far the window moved.
 */
#include "core/log/internal/proto.h"

#include <string>
#include <vector>

#include "testing/test.h"

namespace core {
namespace log_internal {
namespace {

std::string Bytes(const char* begin, const char* end) { return std::string(begin, end); }

TEST_CASE("A reserved length is a padded varint filled in afterwards") {
  char buffer[300];
  // The window shrinks from the front as fields are written, so buf.data() is also the end of the
  // output so far.
  Span<char> buf(buffer, sizeof(buffer));
  // 300 bytes need a two-byte length; tag 7 of a length-delimited field is 0x3a.
  Span<char> length = EncodeMessageStart(7, 1000, &buf);
  REQUIRE_EQ(length.size(), 2u);
  // The explicit size 3 is needed because the expected bytes include a zero, which would end a
  // plain literal early.
  EXPECT_EQ(Bytes(buffer, buf.data()), std::string("\x3a\x80\x00", 3));
  REQUIRE(EncodeBytesTruncate(1, std::string(130, 'x'), &buf));
  // Inner field: tag 0x0a, a two-byte length 130 (0x82 0x01), then the text.
  EXPECT_EQ(Bytes(buffer + 3, buffer + 6), "\x0a\x82\x01");
  EncodeMessageLength(length, &buf);
  // 3 header bytes + 130 = 133 = 0x85 0x01.
  EXPECT_EQ(Bytes(buffer + 1, buffer + 3), "\x85\x01");

  // Only the written part is decoded; the rest of the buffer is uninitialised.
  Span<const char> data(buffer, static_cast<size_t>(buf.data() - buffer));
  ProtoField outer;
  REQUIRE(outer.DecodeFrom(&data));
  EXPECT_EQ(outer.tag(), 7u);
  EXPECT(outer.type() == WireType::kLengthDelimited);
  EXPECT_EQ(outer.bytes().size(), 133u);
  EXPECT(data.empty());
  Span<const char> inner_data(outer.bytes().data(), outer.bytes().size());
  ProtoField inner;
  REQUIRE(inner.DecodeFrom(&inner_data));
  EXPECT_EQ(inner.tag(), 1u);
  EXPECT_EQ(std::string(inner.bytes()), std::string(130, 'x'));
  // The inner field used up the whole payload, so a second decode finds no data.
  EXPECT_FALSE(inner.DecodeFrom(&inner_data));
}

TEST_CASE("Encoding into a short buffer shortens the value or fails and empties the buffer") {
  struct Case {
    const char* what;
    size_t room;
    size_t value_size;
    bool ok;
    size_t kept;  // bytes of the value written
  };
  // Tag 6 and the length take one byte each. With room 10 and 50 bytes of text, 10 - 2 = 8 bytes
  // are kept; with room 2 the field is written with length 0 and still counts as a success.
  const Case cases[] = {
      {"fits", 10, 5, true, 5},
      {"shortened behind its two header bytes", 10, 50, true, 8},
      {"header alone fits", 2, 50, true, 0},
      {"header does not fit", 1, 50, false, 0},
      {"nothing fits", 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // The extra byte keeps the storage non-empty, so the case with room 0 still has an address to
    // compare.
    std::vector<char> storage(c.room + 1);
    Span<char> buf(storage.data(), c.room);
    const bool ok = EncodeBytesTruncate(6, std::string(c.value_size, 'v'), &buf);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      // All kept sizes are below 128, so the byte after the tag is the whole length.
      EXPECT_EQ(storage[1], static_cast<char>(c.kept));
      EXPECT_EQ(static_cast<size_t>(buf.data() - storage.data()), 2 + c.kept);
    } else {
      EXPECT(buf.empty());
      // Failure drops the room from the end, so the start of the window does not move.
      EXPECT_EQ(buf.data(), storage.data());
    }
  }
  char one[1];
  // Tag 7 takes one byte and the length, capped at the room of 1, another; two bytes do not fit in
  // one.
  Span<char> tiny(one, 1);
  EXPECT(EncodeMessageStart(7, 100, &tiny).empty());
  EXPECT(tiny.empty());
}

TEST_CASE("Fields of every wire type decode, also when cut short") {
  struct Case {
    const char* what;
    std::string data;
    uint64_t tag;
    WireType type;
    uint64_t value;
    size_t consumed;
  };
  // In the first case 0x96 0x01 gives 22 + 128 = 150. Missing high bytes read as zero, so the cut
  // eight-byte field still gives 0x0201. The overlong length reports 5 although two bytes follow,
  // and consumed stops at the end of the data.
  const Case cases[] = {
      {"varint", std::string("\x08\x96\x01", 3), 1, WireType::kVarint, 150, 3},
      {"eight bytes", std::string("\x11\x01\x02\x00\x00\x00\x00\x00\x00", 9), 2,
       WireType::kSixtyFourBit, 0x0201, 9},
      {"eight bytes cut short", std::string("\x11\x01\x02", 3), 2, WireType::kSixtyFourBit,
       0x0201, 3},
      {"four bytes", std::string("\x1d\xff\x00\x00\x01", 5), 3, WireType::kThirtyTwoBit,
       0x010000ff, 5},
      {"length longer than the data", std::string("\x22\x05\x61\x62", 4), 4,
       WireType::kLengthDelimited, 5, 4},
      {"group start consumes nothing more", std::string("\x2b\x01", 2), 5, static_cast<WireType>(3),
       0, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    Span<const char> data(c.data.data(), c.data.size());
    ProtoField field;
    REQUIRE(field.DecodeFrom(&data));
    EXPECT_EQ(field.tag(), c.tag);
    EXPECT(field.type() == c.type);
    EXPECT_EQ(field.value(), c.value);
    EXPECT_EQ(c.data.size() - data.size(), c.consumed);
  }
  Span<const char> empty;
  ProtoField field;
  EXPECT_FALSE(field.DecodeFrom(&empty));
}

}  // namespace
}  // namespace log_internal
}  // namespace core
