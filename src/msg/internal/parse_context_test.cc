/*
 * Checks the wire-format readers: first the free varint, tag and size decoders on padded strings,
 * then ParseContext over flat bytes and chunked streams. The context tests share one path: the
 * constructor writes the first position to ptr, each read returns the next position or null, and
 * Done runs before the next byte is looked at, since it may move ptr into another buffer.
 * PushLimit yields a token that goes back to PopLimit, normally once Done has stopped at the
 * limit. The longer inputs hold predictable bytes, so a value read shows which position it came
 * from.
 */
#include "msg/internal/parse_context.h"

#include <climits>
#include <string>
#include <vector>

#include "core/strings/bytestream.h"
#include "core/strings/cord.h"
#include "msg/internal/varint_parse.h"
#include "msg/testing/chunked_input_stream.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

using vtest::ChunkedInputStream;

// Bytes padded so that the decoders may read their maximal width.
std::string Padded(std::string bytes) { return bytes + std::string(16, '\0'); }

// The largest accepted size is INT_MAX - 16. Its bytes ef ff ff ff 07 carry 0x6f, three groups of
// 0x7f and 7 << 28, which add up to 0x7FFFFFEF; one more is refused although it would still fit an
// int.
TEST_CASE("Length prefixes: up to 2147483631 accepted, larger or longer malformed") {
  const struct {
    std::string bytes;
    int64_t size;  // -1: malformed
    int width;
  } cases[] = {
      {"\x05", 5, 1},
      {"\x80\x01", 128, 2},
      {"\xef\xff\xff\xff\x07", 2147483631, 5},
      {"\xf0\xff\xff\xff\x07", -1, 0},  // 2147483632
      {"\xff\xff\xff\xff\x07", -1, 0},
      {"\x80\x80\x80\x80\x08", -1, 0},  // 2^31
      {"\x80\x80\x80\x80\x80\x01", -1, 0},
  };
  for (const auto& c : cases) {
    CAPTURE(c.size);
    const std::string in = Padded(c.bytes);
    // No case expects -7, so a success that forgot to store the size would be caught.
    int32_t size = -7;
    const char* end = ReadSize(in.data(), &size);
    if (c.size < 0) {
      EXPECT(end == nullptr);
    } else {
      REQUIRE(end != nullptr);
      EXPECT_EQ(end - in.data(), c.width);
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST_CASE("Tags and varints: widths, dropped high bits and the tenth byte") {
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    int width;
    uint32_t tag;
  } tags[] = {
      {"one byte", "\x08", true, 1, 8},
      {"two bytes", "\x80\x01", true, 2, 128},
      {"five bytes, high bits dropped", "\x88\x80\x80\x80\x7f", true, 5, 0xF0000008},
      {"fifth byte continued", "\x88\x80\x80\x80\x80\x01", false, 0, 0},
  };
  // In the five-byte case the last byte, 0x7f, is shifted by 28, so just its low four bits fit
  // into 32: 0xF0000000, plus 8 from the first byte.
  for (const auto& c : tags) {
    CAPTURE(c.name);
    const std::string in = Padded(c.bytes);
    uint32_t tag = 0;
    const char* end = ReadTag(in.data(), &tag);
    EXPECT_EQ(end != nullptr, c.ok);
    if (end == nullptr) continue;
    EXPECT_EQ(end - in.data(), c.width);
    EXPECT_EQ(tag, c.tag);
  }

  // Nine ff bytes supply bits 0 to 62 and the tenth byte supplies bit 63, so -1 takes ten bytes.
  // The 32-bit read must consume all ten as well, or the next field would start inside the number.
  const std::string minus_one = Padded(std::string(9, '\xff') + '\x01');
  const std::string continued = Padded(std::string(10, '\xff') + '\x01');
  const std::string top_bit = Padded(std::string(9, '\x80') + '\x03');  // bit 63, and a bit 64
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  EXPECT(VarintParse(minus_one.data(), &v32) == minus_one.data() + 10);
  EXPECT_EQ(static_cast<int32_t>(v32), -1);
  EXPECT(VarintParse(minus_one.data(), &v64) == minus_one.data() + 10);
  EXPECT_EQ(v64, ~uint64_t{0});
  EXPECT(VarintParse(continued.data(), &v32) == nullptr);
  EXPECT(VarintParse(continued.data(), &v64) == nullptr);
  EXPECT(VarintParse(top_bit.data(), &v64) == top_bit.data() + 10);
  EXPECT_EQ(v64, uint64_t{1} << 63);
  // A 32-bit read keeps the low 32 bits of a longer number.
  const std::string wide = Padded("\x81\x80\x80\x80\x90\x01");  // 1 + (16 << 28) + 2^35
  EXPECT(VarintParse(wide.data(), &v32) == wide.data() + 6);
  EXPECT_EQ(v32, 1u);
}

TEST_CASE("WriteVarint and WriteLengthDelimited append whole fields") {
  std::string s;
  WriteVarint(1, 300, &s);
  WriteLengthDelimited(16, "ab", &s);
  WriteVarint(2, ~uint64_t{0}, &s);
  // 300 is ac 02 (44 + 2 * 128), and field 16 with wire type 2 is tag 130, or 82 01. The literal
  // is split before "ab" because a hex escape would otherwise swallow those letters as digits.
  EXPECT_EQ(s, std::string("\x08\xac\x02\x82\x01\x02" "ab\x10", 9) + std::string(9, '\xff') +
                   '\x01');
}

// ---------------------------------------------------------------------------------------------
// Buffers and limits

TEST_CASE("Flat input: 16 bytes are copied into the patch buffer, 17 are read in place") {
  for (size_t size : {0u, 1u, 16u, 17u, 40u}) {
    CAPTURE(size);
    const std::string bytes(size, '\x08');
    for (bool aliasing : {false, true}) {
      const char* start;
      ParseContext ctx(100, aliasing, &start, std::string_view(bytes));
      // Comparing addresses tells the two cases apart: start equals the caller's data only if the
      // bytes were not copied.
      const bool in_place = start == bytes.data();
      EXPECT_EQ(in_place, size > 16);
      EXPECT_EQ(ctx.AliasingAvailable(), aliasing);
      // This must hold for the copied sizes too, where start itself points into the patch buffer.
      if (aliasing) EXPECT(ctx.AliasedAddress(start) == bytes.data());
      // The end check stops exactly at the end, at the limit.
      const char* end = start + size;
      EXPECT(ctx.Done(&end));
      EXPECT(end == start + size);
      EXPECT(ctx.EndedAtLimit());
    }
  }
}

TEST_CASE("Aliasing over a stream: in place in large chunks, by delta in the final slop") {
  std::string bytes;
  // Each byte holds its own index, so *ptr reads back as the position.
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(i));
  ChunkedInputStream input(bytes, {40});
  const char* ptr;
  ParseContext ctx(100, true, &ptr, static_cast<io::ZeroCopyInputStream*>(&input));
  const char* chunk = input.last_chunk();
  EXPECT(ptr == chunk);
  EXPECT(ctx.AliasingAvailable());
  ptr = ctx.Skip(ptr, 30);  // into the chunk's last 16 bytes
  // The last 16 bytes begin at 40 - 16 = 24, so at 30 the check has to look for more input and
  // rewrites ptr.
  EXPECT_FALSE(ctx.Done(&ptr));
  // The input has ended; the final slop was moved into the patch buffer.
  EXPECT(ctx.at_end_of_input());
  EXPECT(ptr != chunk + 30);
  EXPECT(ctx.AliasingAvailable());
  EXPECT(ctx.AliasedAddress(ptr) == chunk + 30);
  EXPECT_EQ(*ptr, 30);
}

TEST_CASE("Stream input: empty chunks are skipped; an empty stream ends at once") {
  ChunkedInputStream empty("", {0});
  const char* ptr;
  ParseContext ctx(100, false, &ptr, static_cast<io::ZeroCopyInputStream*>(&empty));
  EXPECT(ctx.Done(&ptr));
  EXPECT(ptr != nullptr);
  EXPECT(ctx.EndedAtEndOfStream());

  // Skipping through 1-byte chunks lands on each byte in turn.
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i));
  for (int n : {1, 2, 16, 17, 33}) {
    CAPTURE(n);
    ChunkedInputStream input(bytes, {n, 0, 0});
    ParseContext c(100, false, &ptr, static_cast<io::ZeroCopyInputStream*>(&input));
    for (int i = 0; i < 100; i += 7) {
      REQUIRE_FALSE(c.Done(&ptr));
      EXPECT_EQ(static_cast<int>(*ptr), i);
      // The last pass starts at 98 and skips to 105. Skip is still expected to return non-null
      // there; the overrun shows up in the Done after the loop.
      ptr = c.Skip(ptr, 7);
      REQUIRE(ptr != nullptr);
    }
    EXPECT(c.Done(&ptr));
    EXPECT(ptr == nullptr);  // 105 bytes skipped of 100: ran past the end
  }
}

TEST_CASE("PopLimit restores the outer limit also when it fails") {
  const std::string bytes(40, '\x08');
  const char* ptr;
  ParseContext ctx(100, false, &ptr, std::string_view(bytes));
  const int outer = ctx.limit();
  const auto token = ctx.PushLimit(ptr, 10);
  EXPECT(ctx.limit() != outer);
  ctx.SetLastTag(0);  // the inner loop ended on a zero tag
  EXPECT_FALSE(ctx.PopLimit(token));
  EXPECT_EQ(ctx.limit(), outer);

  // Clears the end mark left by the first half, so that the second PopLimit judges its own ending.
  ctx.ResetLastTag();
  const auto again = ctx.PushLimit(ptr, 10);
  const char* end = ptr + 10;
  EXPECT(ctx.Done(&end));
  EXPECT(ctx.PopLimit(again));
  EXPECT_EQ(ctx.limit(), outer);
}

TEST_CASE("A string whose length runs past the limit reserves nothing and fails") {
  for (int n : {0, 5}) {
    std::string bytes(64, 'x');
    const char* ptr;
    ChunkedInputStream input(bytes, {n});
    // Both arms are prvalues, so the context is built directly in ctx. A copy or move could leave
    // ptr aimed into the patch buffer of another object.
    ParseContext ctx = n == 0 ? ParseContext(100, false, &ptr, std::string_view(bytes))
                              : ParseContext(100, false, &ptr,
                                             static_cast<io::ZeroCopyInputStream*>(&input));
    const auto token = ctx.PushLimit(ptr, 30);
    std::string s;
    EXPECT(ctx.ReadString(ptr, 1000000, &s) == nullptr);
    // The claimed length of 1000000 must not be allocated on trust. Some bytes may have been
    // appended before the failure, but no more than the 64 that exist.
    EXPECT_LT(s.capacity(), size_t{1000});
    EXPECT_LE(s.size(), size_t{64});
    (void)ctx.PopLimit(token);
  }
}

// A byte sink into a string.
class ContextStringSink final : public strings::ByteSink {
 public:
  void Append(const char* bytes, size_t n) override { out.append(bytes, n); }
  // The data is copied at once, so the memory can be released through the deleter before
  // returning.
  void AppendExternalMemory(std::string_view data, void* arg, void (*deleter)(void*)) override {
    out.append(data);
    deleter(arg);
  }
  // The limits tested below fall on both sides of this value: 600 and 2900 above it, the others
  // under it.
  size_t MinAppendExternalMemoryLength() const override { return 512; }
  const void* GetTypeId() const override { return strings::TypeId::For<ContextStringSink>(); }
  std::string out;
};

TEST_CASE("CopyToByteSink hands over everything up to the limit and stops there") {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  for (int limit : {0, 5, 16, 17, 600, 2900}) {
    // Zero stands for flat input; the other values are chunk sizes for the stream.
    for (int n : {0, 1, 13, 100, 4096}) {
      CAPTURE(limit);
      CAPTURE(n);
      const char* ptr;
      ChunkedInputStream input(bytes, {n});
      ParseContext ctx = n == 0 ? ParseContext(100, false, &ptr, std::string_view(bytes))
                                : ParseContext(100, false, &ptr,
                                               static_cast<io::ZeroCopyInputStream*>(&input));
      ptr = ctx.Skip(ptr, 3);
      const auto token = ctx.PushLimit(ptr, limit);
      ContextStringSink sink;
      ptr = ctx.CopyToByteSink(ptr, &sink);
      REQUIRE(ptr != nullptr);
      EXPECT_EQ(sink.out, bytes.substr(3, static_cast<size_t>(limit)));
      // Done has to report the stop at the limit before PopLimit is asked whether the range ended
      // properly.
      EXPECT(ctx.Done(&ptr));
      EXPECT(ctx.PopLimit(token));
      // Reading goes on after the limit.
      if (3 + limit < 3000) {
        // The largest case ends at 3 + 2900 = 2903 of 3000, so a byte is left after each limit. It
        // must be the very next one, which shows that the copy consumed nothing beyond the limit.
        REQUIRE_FALSE(ctx.Done(&ptr));
        EXPECT_EQ(*ptr, bytes[static_cast<size_t>(3 + limit)]);
      }
    }
  }
}

TEST_CASE("ReadCord: copied from the buffer when short, read from the stream when long") {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>('A' + i % 23));
  for (int size : {0, 10, 512, 513, 4000}) {
    for (int n : {0, 1, 7, 50, 1000, 8192}) {
      CAPTURE(size);
      CAPTURE(n);
      const char* ptr;
      ChunkedInputStream input(bytes, {n});
      ParseContext ctx = n == 0 ? ParseContext(100, false, &ptr, std::string_view(bytes))
                                : ParseContext(100, false, &ptr,
                                               static_cast<io::ZeroCopyInputStream*>(&input));
      ptr = ctx.Skip(ptr, 20);
      // Old content makes sure that the read replaces the Cord and does not append to it, also for
      // size 0.
      core::Cord cord("old");
      ptr = ctx.ReadCord(ptr, size, &cord);
      REQUIRE(ptr != nullptr);
      EXPECT_EQ(std::string(cord), bytes.substr(20, static_cast<size_t>(size)));
      REQUIRE_FALSE(ctx.Done(&ptr));
      EXPECT_EQ(*ptr, bytes[static_cast<size_t>(20 + size)]);
      // A Cord past the end of the input fails.
      core::Cord tail;
      // At most 5000 - 20 = 4980 bytes remain here, so 6000 exceeds the input for each size and
      // chunking.
      EXPECT(ctx.ReadCord(ptr, 6000, &tail) == nullptr);
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg
