#include "file/recordio/record_format.h"

#include <cstdint>
#include <string>

#include "core/hash/fingerprint.h"
#include "testing/test.h"

namespace recordio {
namespace {

uint32_t WordAt(const char* bytes) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(bytes[i]);
  return w;
}

// Payloads whose raw check is all ones, found by searching every 4-byte payload. (No header word
// mixes to all ones: the search over all 2^32 of them found none, so the header check needs no
// such case.)
TEST_CASE("A payload check that would be all ones is written as 0xFFFFFFFE") {
  constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
  const std::string all_ones_payloads[] = {std::string("\x2d\x62\xb2\x4c", 4),
                                           std::string("\xe6\x58\xb4\xf1", 4)};
  for (const std::string& payload : all_ones_payloads) {
    CAPTURE(payload);
    REQUIRE_EQ(Hash32StringWithSeed(payload.data(), payload.size(), RecordIO::kCheckSeed),
               kAllOnes);
    EXPECT_EQ(PayloadCheck(payload.data(), payload.size()), kAllOnes - 1);
    char header[RecordIO::kHeaderSize];
    EncodeHeader(RecordIO::kSingle, payload.data(), payload.size(), header);
    EXPECT_EQ(WordAt(header), uint32_t{4} << 2);
    EXPECT_EQ(WordAt(header + 4), HeaderCheck(uint32_t{4} << 2));
    EXPECT_EQ(WordAt(header + 8), kAllOnes - 1);
  }
  // Any other check is written as computed.
  const std::string plain = "payload";
  EXPECT_EQ(PayloadCheck(plain.data(), plain.size()),
            Hash32StringWithSeed(plain.data(), plain.size(), RecordIO::kCheckSeed));
}

}  // namespace
}  // namespace recordio
