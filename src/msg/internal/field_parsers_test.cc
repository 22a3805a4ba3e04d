/*
 * Checks the packed, unknown-field and string parsers on wire bytes built by hand or with the
 * writer helpers. Each case goes through RunOver, which sets up a ParseContext over the bytes,
 * either flat or cut into small chunks, runs one parser and demands that it end exactly at the end
 * of the input. Repeating the same bytes over several chunk sizes puts buffer seams inside tags,
 * lengths and values, and the results must not depend on where they fall.
 */
#include "msg/internal/field_parsers.h"

#include <cstring>
#include <string>
#include <vector>

#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_test_util.h"
#include "msg/testing/chunked_input_stream.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

using vtest::ChunkedInputStream;

// Runs `parse` (position -> position) over `bytes`, flat (chunk 0) or in chunks of `chunk`
// bytes; true when it succeeded and consumed exactly all of the input.
template <typename Parse>
bool RunOver(const std::string& bytes, int chunk, Parse parse) {
  ChunkedInputStream input(bytes, {chunk, 0});
  const char* ptr;
  ParseContext ctx = chunk == 0
                         ? ParseContext(100, false, &ptr, std::string_view(bytes))
                         : ParseContext(100, false, &ptr,
                                        static_cast<io::ZeroCopyInputStream*>(&input));
  // Done before any parsing is right only for empty input; in that case the parser is not called
  // at all.
  if (ctx.Done(&ptr)) return bytes.empty() && ptr != nullptr;
  ptr = parse(ptr, &ctx);
  if (ptr == nullptr) return false;
  // Leftover bytes make Done return false, and an error found at the end shows as a null position,
  // so both count as failure.
  return ctx.Done(&ptr) && ptr != nullptr;
}

using wire_testing::LengthPrefixed;

const int kChunks[] = {0, 1, 2, 3, 5, 16, 17, 20, 33};

TEST_CASE("Packed varint parsers convert each value; runs split anywhere read the same") {
  std::string payload;
  std::vector<uint64_t> values;
  for (int i = 0; i < 120; ++i) {
    // Mixes values near the 64-bit maximum with single bits up to bit 39, so some lose everything
    // in the 32-bit parsers: i = 33 gives 2^33, which reads as 0 for int and unsigned but as true
    // for bool. The 24 ten-byte values alone make 240 bytes, so the length prefix takes more than
    // one byte too.
    const uint64_t v = i % 5 == 0 ? ~uint64_t{0} - static_cast<uint64_t>(i)  // ten bytes
                                  : uint64_t{1} << (i % 40);
    values.push_back(v);
    AppendVarint(v, &payload);
  }
  const std::string bytes = LengthPrefixed(payload);
  for (int chunk : kChunks) {
    CAPTURE(chunk);
    RepeatedField<int> i32, s32, e;
    RepeatedField<unsigned> u32;
    RepeatedField<long> i64, s64;
    RepeatedField<unsigned long> u64;
    RepeatedField<bool> b;
    const struct {
      const char* (*parser)(void*, const char*, ParseContext*);
      void* field;
    } runs[] = {{PackedInt32Parser, &i32},  {PackedSInt32Parser, &s32}, {PackedEnumParser, &e},
                {PackedUInt32Parser, &u32}, {PackedInt64Parser, &i64},  {PackedSInt64Parser, &s64},
                {PackedUInt64Parser, &u64}, {PackedBoolParser, &b}};
    for (const auto& run : runs) {
      EXPECT(RunOver(bytes, chunk, [&](const char* p, ParseContext* ctx) {
        return run.parser(run.field, p, ctx);
      }));
    }
    REQUIRE(i32.size() == static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
      const uint64_t v = values[i];
      const uint32_t low = static_cast<uint32_t>(v);
      EXPECT_EQ(i32[i], static_cast<int32_t>(low));
      EXPECT_EQ(e[i], static_cast<int32_t>(low));
      EXPECT_EQ(u32[i], low);
      // The zigzag rule is written out here instead of calling the decoder under test. For i = 0
      // the low half is all ones, which gives 0x7fffffff ^ 0xffffffff, the smallest int.
      EXPECT_EQ(s32[i], static_cast<int32_t>((low >> 1) ^ (0u - (low & 1))));
      EXPECT_EQ(i64[i], static_cast<long>(v));
      EXPECT_EQ(u64[i], v);
      EXPECT_EQ(s64[i], static_cast<long>((v >> 1) ^ (uint64_t{0} - (v & 1))));
      EXPECT_EQ(b[i], v != 0);
    }
  }
}

TEST_CASE("Packed fixed parsers copy little-endian values across buffer seams") {
  std::string payload32, payload64;
  for (uint32_t i = 0; i < 70; ++i) {
    // The bytes within a value differ, and so do the values, so a shifted or swapped copy cannot
    // pass. The payload takes the host's byte order, which is the wire order on a little-endian
    // machine.
    const uint32_t v = 0x01020304u * (i + 1);
    const uint64_t w = 0x0102030405060708ull * (i + 1);
    payload32.append(reinterpret_cast<const char*>(&v), 4);
    payload64.append(reinterpret_cast<const char*>(&w), 8);
  }
  for (int chunk : kChunks) {
    CAPTURE(chunk);
    RepeatedField<unsigned> f32;
    RepeatedField<int> sf32;
    RepeatedField<float> fl;
    RepeatedField<unsigned long> f64;
    RepeatedField<long> sf64;
    RepeatedField<double> db;
    const struct {
      const char* (*parser)(void*, const char*, ParseContext*);
      void* field;
      const std::string* payload;
    } runs[] = {{PackedFixed32Parser, &f32, &payload32}, {PackedSFixed32Parser, &sf32, &payload32},
                {PackedFloatParser, &fl, &payload32},    {PackedFixed64Parser, &f64, &payload64},
                {PackedSFixed64Parser, &sf64, &payload64}, {PackedDoubleParser, &db, &payload64}};
    for (const auto& run : runs) {
      EXPECT(RunOver(LengthPrefixed(*run.payload), chunk, [&](const char* p, ParseContext* ctx) {
        return run.parser(run.field, p, ctx);
      }));
    }
    REQUIRE(f32.size() == 70);
    REQUIRE(f64.size() == 70);
    // Comparing raw bytes checks the float and double fields bit for bit, without asking what
    // number each pattern stands for.
    EXPECT_EQ(std::memcmp(f32.begin(), payload32.data(), payload32.size()), 0);
    EXPECT_EQ(std::memcmp(sf32.begin(), payload32.data(), payload32.size()), 0);
    EXPECT_EQ(std::memcmp(fl.begin(), payload32.data(), payload32.size()), 0);
    EXPECT_EQ(std::memcmp(f64.begin(), payload64.data(), payload64.size()), 0);
    EXPECT_EQ(std::memcmp(sf64.begin(), payload64.data(), payload64.size()), 0);
    EXPECT_EQ(std::memcmp(db.begin(), payload64.data(), payload64.size()), 0);
  }
}

TEST_CASE("Packed runs: empty, overlong last varint, ragged fixed run, run past the input") {
  std::string over;  // declared 2 bytes, the last varint ends one byte later
  over += '\x02';
  // The run holds 1 and then 0x80 0x01, which is 128: its first byte lies inside the declared two
  // bytes and its last one outside.
  over += "\x01\x80\x01";
  std::string ragged = LengthPrefixed("abcdef");  // 6 bytes of fixed32
  // The prefix still declares 100 bytes, but after the cut only 59 of them follow it.
  std::string past = LengthPrefixed(std::string(100, '\x01')).substr(0, 60);
  for (int chunk : kChunks) {
    CAPTURE(chunk);
    RepeatedField<int> empty;
    EXPECT(RunOver(LengthPrefixed(""), chunk, [&](const char* p, ParseContext* ctx) {
      return PackedInt32Parser(&empty, p, ctx);
    }));
    EXPECT_EQ(empty.size(), 0);

    RepeatedField<int> values;
    EXPECT_FALSE(RunOver(over, chunk, [&](const char* p, ParseContext* ctx) {
      return PackedInt32Parser(&values, p, ctx);
    }));

    RepeatedField<unsigned> fixed;
    EXPECT_FALSE(RunOver(ragged, chunk, [&](const char* p, ParseContext* ctx) {
      return PackedFixed32Parser(&fixed, p, ctx);
    }));
    // The first four bytes form a whole value, "abcd" read as little-endian, and it stays in the
    // field although the two bytes left over fail the run.
    EXPECT_EQ(fixed.size(), 1);
    EXPECT_EQ(fixed[0], 0x64636261u);

    RepeatedField<int> cut;
    EXPECT_FALSE(RunOver(past, chunk, [&](const char* p, ParseContext* ctx) {
      return PackedInt32Parser(&cut, p, ctx);
    }));
    RepeatedField<double> cut_fixed;
    EXPECT_FALSE(RunOver(past, chunk, [&](const char* p, ParseContext* ctx) {
      return PackedDoubleParser(&cut_fixed, p, ctx);
    }));
  }
}

// ---------------------------------------------------------------------------------------------
// Unknown fields

TEST_CASE("UnknownFieldParse copies each wire type as it stands, or skips it") {
  std::string group;
  // Field 7 holds a varint and a nested group, field 8, with a string inside, so the copier has to
  // recurse and write both pairs of group tags.
  AppendVarint((7 << 3) | 3, &group);
  WriteVarint(1, 150, &group);
  AppendVarint((8 << 3) | 3, &group);
  WriteLengthDelimited(2, std::string(40, 'g'), &group);
  AppendVarint((8 << 3) | 4, &group);
  AppendVarint((7 << 3) | 4, &group);
  std::string varint;
  WriteVarint(300000, ~uint64_t{0}, &varint);
  // 0x09 is field 1 with wire type 1, and 0x15 is field 2 with wire type 5. The literals are split
  // after the escape because the digits or letters that follow would otherwise be read as part of
  // the hex number.
  const std::string fields[] = {
      varint,
      std::string("\x09" "12345678", 9),
      std::string("\x15" "abcd", 5),
      [] {
        std::string s;
        WriteLengthDelimited(5, std::string(90, 'd'), &s);
        return s;
      }(),
      group,
  };
  for (const std::string& field : fields) {
    for (int chunk : kChunks) {
      CAPTURE(chunk);
      for (bool keep : {true, false}) {
        // The text already there shows that the parser appends and does not overwrite, and that
        // skipping leaves the string untouched.
        std::string unknown = "prior|";
        EXPECT(RunOver(field, chunk, [&](const char* p, ParseContext* ctx) {
          uint32_t tag;
          // UnknownFieldParse expects the position after the tag, so the tag is read first, as a
          // message parser would do.
          p = ReadTag(p, &tag);
          return UnknownFieldParse(tag, keep ? &unknown : nullptr, p, ctx);
        }));
        EXPECT_EQ(unknown, keep ? "prior|" + field : "prior|");
      }
    }
  }
}

TEST_CASE("UnknownFieldParse rejects field number 0, wire types 6 and 7 and crossed groups") {
  // Opens field 7 with tag 59 but closes with 68, the end tag of field 8.
  std::string crossed;
  AppendVarint((7 << 3) | 3, &crossed);
  AppendVarint((8 << 3) | 4, &crossed);
  std::string unclosed;
  AppendVarint((7 << 3) | 3, &unclosed);
  WriteVarint(1, 1, &unclosed);
  // The byte strings carry explicit lengths because several contain a zero byte, which would
  // otherwise end the literal early. The wire type cases use field 1: 0x0e is (1 << 3) | 6 and
  // 0x0f is (1 << 3) | 7.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"field 0, varint", std::string("\x00\x01", 2)},
      {"field 0, length", std::string("\x02\x00", 2)},
      {"field 0 in five bytes", std::string("\x80\x80\x80\x80\x00\x01", 6)},
      {"wire type 6", std::string("\x0e\x01", 2)},
      {"wire type 7", std::string("\x0f\x01", 2)},
      {"group closed by another field", crossed},
      {"group never closed", unclosed},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    for (int chunk : {0, 1, 3}) {
      std::string unknown;
      EXPECT_FALSE(RunOver(c.bytes, chunk, [&](const char* p, ParseContext* ctx) {
        uint32_t tag;
        p = ReadTag(p, &tag);
        // A tag that ReadTag itself refuses also counts as a rejection, so the case does not
        // depend on which step fails.
        return p == nullptr ? nullptr : UnknownFieldParse(tag, &unknown, p, ctx);
      }));
    }
  }
}

TEST_CASE("InlineGreedyStringParser reads within and across buffers") {
  for (size_t size : {0u, 15u, 16u, 17u, 100u, 5000u}) {
    std::string payload;
    // Multiplying by 7 steps through all 256 byte values before repeating, so a piece that is lost
    // or copied twice at a seam changes the content.
    for (size_t i = 0; i < size; ++i) payload.push_back(static_cast<char>(i * 7));
    for (int chunk : kChunks) {
      CAPTURE(size);
      CAPTURE(chunk);
      // The old content must be replaced even by an empty string, the size 0 case.
      std::string s = "old";
      EXPECT(RunOver(LengthPrefixed(payload), chunk, [&](const char* p, ParseContext* ctx) {
        return InlineGreedyStringParser(&s, p, ctx);
      }));
      EXPECT_EQ(s, payload);
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg
