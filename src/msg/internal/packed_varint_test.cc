// Packed varint runs: the short-varint decoder against the general one, and whole runs over flat
// input and 1-byte chunks, malformed ends included.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_test_util.h"
#include "msg/testing/chunked_input_stream.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

using wire_testing::Varint;

// Values whose varints take every width from 1 to 10 bytes, at both ends of each width.
std::vector<uint64_t> EveryWidth() {
  std::vector<uint64_t> values = {0, 1, 127, ~uint64_t{0}};
  for (int bits = 7; bits < 64; bits += 7) {
    values.push_back((uint64_t{1} << bits) - 1);
    values.push_back(uint64_t{1} << bits);
    values.push_back((uint64_t{1} << bits) + 0x55);
  }
  return values;
}

TEST_CASE("The short-varint decoder agrees with the general one up to 8 bytes") {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> values = EveryWidth();
  for (int i = 0; i < 20000; ++i) values.push_back(rng() >> (rng() % 64));
  int short_ones = 0;
  for (uint64_t v : values) {
    CAPTURE(v);
    // Whatever follows the number must not change it.
    const std::string bytes = Varint(v) + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
    uint64_t expected = 0;
    const char* expected_end = VarintParse(bytes.data(), &expected);
    uint64_t got = 7;
    const char* end = ShortVarintParse(bytes.data(), &got);
    if (Varint(v).size() > 8) {
      EXPECT(end == nullptr);
      EXPECT_EQ(got, 7u);
      continue;
    }
    ++short_ones;
    REQUIRE(end != nullptr);
    EXPECT(end == expected_end);
    EXPECT_EQ(got, expected);
  }
  EXPECT_GT(short_ones, 10000);
}

// Decodes the packed run at the start of `bytes` (length prefix first) into values.
bool ReadRun(const std::string& bytes, bool chunks, std::vector<uint64_t>* out) {
  out->clear();
  const char* ptr;
  auto read = [&](ParseContext& ctx) {
    // As in the parse loop, the end check comes first: it fills the buffer.
    if (ctx.Done(&ptr)) return false;
    ptr = ctx.ReadPackedVarint(ptr, [out](uint64_t v) { out->push_back(v); });
    return ptr != nullptr && ctx.Done(&ptr) && ptr != nullptr;
  };
  if (!chunks) {
    ParseContext ctx(100, false, &ptr, std::string_view(bytes));
    return read(ctx);
  }
  vtest::ChunkedInputStream input(bytes, {1});
  ParseContext ctx(100, false, &ptr, &input);
  return read(ctx);
}

TEST_CASE("Packed varint runs decode every width, in one buffer and across chunks") {
  std::mt19937_64 rng(9);
  const std::vector<uint64_t> widths = EveryWidth();
  std::vector<uint64_t> mixed;
  for (int i = 0; i < 3000; ++i) mixed.push_back(rng() >> (rng() % 64));
  const std::vector<uint64_t>* runs[] = {&widths, &mixed};
  for (const std::vector<uint64_t>* values : runs) {
    std::string payload;
    for (uint64_t v : *values) payload += Varint(v);
    const std::string run = Varint(payload.size()) + payload;
    for (bool chunks : {false, true}) {
      CAPTURE(chunks);
      std::vector<uint64_t> got;
      EXPECT(ReadRun(run, chunks, &got));
      EXPECT(got == *values);
    }
  }
}

TEST_CASE("A packed run fails when its last varint runs past its end or never ends") {
  const struct {
    const char* name;
    std::string run;
  } cases[] = {
      // The run holds 300 and the first byte of a continuing varint; the byte after the run
      // would end it.
      {"last varint cut by the length", "\x03\xac\x02\x80\x01"},
      {"eleven bytes", "\x0b" + std::string(10, '\x80') + "\x01"},
      {"cut by the end of the input", "\x04\x01\x02\x80\x80"},
      {"length beyond the input", "\x05\x01\x02"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    for (bool chunks : {false, true}) {
      CAPTURE(chunks);
      std::vector<uint64_t> got;
      EXPECT_FALSE(ReadRun(c.run, chunks, &got));
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg
