/*
 * Pins the exact bytes of the tagged writers, the summed sizes of repeated fields, and the text
 * and rate limit of the invalid UTF-8 record. Writer cases go through Written, which runs a
 * callback on a coded stream over a string and hands back that string; size cases compare with
 * hand-counted totals or with a scalar loop. The abort case runs in a child process. The logging
 * cases read records through a sink, and their steps depend on order because the rate limit and
 * the verbose level outlast a single call.
 */
#include "msg/internal/wire_format_lite.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/internal/wire_test_util.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "msg/testing/utf8_record_sink.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

using WFL = WireFormatLite;

std::string Written(const std::function<void(io::CodedOutputStream*)>& write) {
  std::string out;
  {
    // The inner block destroys coded first and then stream, so out is read only when neither can
    // still hold back or write bytes.
    io::StringOutputStream stream(&out);
    io::CodedOutputStream coded(&stream);
    write(&coded);
  }
  return out;
}

using wire_testing::Bytes;

TEST_CASE("tagged writers give the wire bytes") {
  struct Case {
    const char* what;
    std::function<void(io::CodedOutputStream*)> write;
    std::string expected;
  };
  // Expected bytes start with the tag, field number << 3 | wire type: a string in field 2 gives 2
  // << 3 | 2 = 0x12, and a bool in field 16 gives 128, which needs the two bytes 0x80 0x01. Int32
  // -1 is sign-extended to 64 bits and takes ten value bytes, while zigzag turns sint32 -1 into 1,
  // a single byte. For 300, the low seven bits 0x2C with the continuation bit give 0xAC and the
  // rest gives 0x02.
  const std::vector<Case> cases = {
      {"int32 -1", [](auto* o) { WFL::WriteInt32(1, -1, o); },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"sint32 -1", [](auto* o) { WFL::WriteSInt32(1, -1, o); }, Bytes({0x08, 0x01})},
      {"sint64 min", [](auto* o) { WFL::WriteSInt64(2, INT64_MIN, o); },
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"fixed32", [](auto* o) { WFL::WriteFixed32(1, 0x04030201, o); },
       Bytes({0x0D, 0x01, 0x02, 0x03, 0x04})},
      {"fixed64", [](auto* o) { WFL::WriteFixed64(1, 0x0807060504030201, o); },
       Bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"uint32 300", [](auto* o) { WFL::WriteUInt32(3, 300, o); }, Bytes({0x18, 0xAC, 0x02})},
      {"uint64 2^63", [](auto* o) { WFL::WriteUInt64(1, uint64_t{1} << 63, o); },
       Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {"int64 -2", [](auto* o) { WFL::WriteInt64(1, -2, o); },
       Bytes({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"bool", [](auto* o) { WFL::WriteBool(16, true, o); }, Bytes({0x80, 0x01, 0x01})},
      {"string", [](auto* o) { WFL::WriteString(2, "hi", o); }, Bytes({0x12, 0x02, 'h', 'i'})},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(Written(c.write), c.expected);
  }
}

TEST_CASE("a long string crosses chunk boundaries intact") {
  std::string value(100000, 'x');
  // The 26-letter cycle exposes a chunk that is lost, repeated or swapped, unless the shift is a
  // multiple of 26; a constant fill would reveal only a wrong length.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
  const std::string out = Written([&](auto* o) { WFL::WriteString(1, value, o); });
  // One tag byte and three length bytes: 100000 splits into the seven-bit groups 0x20, 0x0D and
  // 0x06, low group first, and the continuation bit on the first two gives 0xA0 0x8D 0x06.
  REQUIRE_EQ(out.size(), 1 + 3 + value.size());
  EXPECT_EQ(out.substr(0, 4), Bytes({0x0A, 0xA0, 0x8D, 0x06}));
  EXPECT_EQ(out.substr(4), value);
}

TEST_CASE("repeated sizes") {
  RepeatedField<int> i32;
  // One byte each for 0 and 127, two for 128 and ten for the sign-extended -1 add up to 14.
  for (int v : {0, 127, 128, -1}) i32.Add(v);
  EXPECT_EQ(WFL::Int32Size(i32), 14u);

  RepeatedField<long> i64;
  i64.Add(0);
  EXPECT_EQ(WFL::Int64Size(i64), 1u);
  RepeatedField<long> big;
  big.Add(INT64_MIN);  // 2^63 as an unsigned value
  EXPECT_EQ(WFL::Int64Size(big), 10u);
  RepeatedField<unsigned long> u64;
  u64.Add(uint64_t{1} << 63);
  u64.Add(127);
  EXPECT_EQ(WFL::UInt64Size(u64), 11u);
  RepeatedField<long> s64;
  // Zigzag maps -1 to 1, one byte, and INT64_MIN to 2^64 - 1, ten bytes, hence 1 and then 11.
  s64.Add(-1);
  EXPECT_EQ(WFL::SInt64Size(s64), 1u);
  s64.Add(INT64_MIN);
  EXPECT_EQ(WFL::SInt64Size(s64), 11u);
}

TEST_CASE("the vector Int32Size agrees with a per-element loop") {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(43);
  // Values around each boundary, negatives and extremes.
  const std::vector<int> interesting = {0,       1,          127,        128,       16383,
                                        16384,   2097151,    2097152,    268435455, 268435456,
                                        INT_MAX, -1,         INT_MIN,    -128};
  // Lengths 0 to 64 cover the empty field, whole eight-element steps, and each leftover of one to
  // seven elements with and without full steps before it.
  for (int length = 0; length <= 64; ++length) {
    for (int round = 0; round < 20; ++round) {
      RepeatedField<int> field;
      size_t expected = 0;
      for (int i = 0; i < length; ++i) {
        int v;
        switch (rng() % 3) {
          case 0:
            v = interesting[rng() % interesting.size()];
            break;
          case 1:
            v = static_cast<int>(rng());
            break;
          default:
            // The shift by 0 to 31 bits spreads values over the short encodings; of unshifted
            // 32-bit draws, about fifteen in sixteen take five or ten bytes.
            v = static_cast<int>(rng() >> (rng() % 32));
        }
        field.Add(v);
        expected += io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(int64_t{v}));
      }
      CAPTURE(length);
      REQUIRE_EQ(WFL::Int32Size(field), expected);
    }
  }
}

TEST_CASE("WriteString refuses more than INT_MAX bytes") {
  const auto result = ::testing::RunInChild([] {
    // No memory stands behind this view, so the size check has to fire before the first byte is
    // read. The abort would end the test runner, hence the child process.
    std::string_view huge(reinterpret_cast<const char*>(1), size_t{INT_MAX} + 1);
    std::string out;
    io::StringOutputStream stream(&out);
    io::CodedOutputStream coded(&stream);
    WFL::WriteString(1, huge, &coded);
  });
  EXPECT(result.Aborted());
  EXPECT_NE(result.output.find("Check failed: value.size() <= kInt32MaxSize"),
            std::string::npos);
}

using testing_util::Utf8RecordSink;

TEST_CASE("UTF-8 checks: results, the record text and its rate limit") {
  Utf8RecordSink sink;
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  const std::string bad = Bytes({0xC3, 0x28});

  EXPECT(WFL::VerifyUtf8String("", 0, WFL::PARSE, "f"));
  EXPECT(WFL::VerifyUtf8String("plain ascii", 11, WFL::PARSE, "f"));
  EXPECT(WFL::VerifyUtf8String("\xC3\xA9", 2, WFL::SERIALIZE, "f"));
  EXPECT(sink.Take().empty());

  EXPECT_FALSE(WFL::VerifyUtf8String(bad.data(), 2, WFL::PARSE, "f"));
  std::vector<std::string> texts = sink.Take();
  REQUIRE_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "String field 'f' contains invalid UTF-8 data when parsing a wire-format. Use the "
            "'bytes' type if you intend to send raw bytes. ");

  // Within the same second: the result stays false, nothing is logged.
  EXPECT_FALSE(WFL::VerifyUtf8String(bad.data(), 2, WFL::SERIALIZE, "f"));
  EXPECT(sink.Take().empty());

  // Verbose level 1 for this file: every failure is logged.
  Utf8RecordSink::SetVerboseLevel(1);
  EXPECT_FALSE(WFL::VerifyUtf8String(bad.data(), 2, WFL::SERIALIZE, "g"));
  // An operation outside the enum leaves the verb empty, which shows as two spaces in the expected
  // text, and an empty field name drops the quoted name.
  EXPECT_FALSE(WFL::VerifyUtf8String(bad.data(), 2, static_cast<WFL::Operation>(7), ""));
  core::Cord cord;
  cord.Append("ok");
  cord.Append(bad);
  EXPECT_FALSE(WFL::VerifyUtf8Cord(cord, WFL::PARSE, "c"));
  texts = sink.Take();
  REQUIRE_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].substr(0, 62),
            "String field 'g' contains invalid UTF-8 data when serializing ");
  EXPECT_EQ(texts[1].substr(0, 53), "String field contains invalid UTF-8 data when  a wire");
  EXPECT_NE(texts[2].find("bytes. "), std::string::npos);
  EXPECT_NE(texts[2].find("    @ "), std::string::npos);  // the stack trace follows

  // Verbose level -1: nothing at all.
  Utf8RecordSink::SetVerboseLevel(-1);
  // The result must stay false even when the verbose level silences the record.
  EXPECT_FALSE(WFL::VerifyUtf8String(bad.data(), 2, WFL::PARSE, "f"));
  EXPECT(sink.Take().empty());
}

TEST_CASE("PrintUTF8ErrorLog names the message and field") {
  Utf8RecordSink sink(1);
  PrintUTF8ErrorLog("pkg.M", "name", "parsing", false);
  // Without a field name the message name is left out as well.
  PrintUTF8ErrorLog("pkg.M", "", "parsing", false);
  const std::vector<std::string> texts = sink.Take();
  REQUIRE_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].substr(0, 26), "String field 'pkg.M.name' ");
  EXPECT_EQ(texts[1].substr(0, 22), "String field contains ");
}

}  // namespace
}  // namespace internal
}  // namespace msg
