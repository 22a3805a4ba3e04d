/*
 * Runs each CRC engine this processor supports through the same inputs and checks the results
 * against a bit-at-a-time reference, the table engine or known values. The reference covers
 * lengths up to 4200 bytes; beyond that the engines are compared with the table engine. Engine
 * methods update a raw register in place, while the public functions invert it on entry and exit,
 * so the tests either apply the inversions themselves or compare raw registers with raw registers.
 * Scrambling and processor detection are checked separately, from fixed values.
 */
#include "core/crc/crc32c.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/crc/internal/clmul_fold.h"
#include "core/crc/internal/cpu_detect.h"
#include "core/crc/internal/crc.h"
#include "testing/test.h"

namespace core {
namespace crc_internal {
namespace {

// Every engine this processor can run.
std::vector<CrcEngineKind> AllEngines() {
  std::vector<CrcEngineKind> kinds = {
      CrcEngineKind::kTable,           CrcEngineKind::kStreams3Pclmul1,
      CrcEngineKind::kStreams3Pclmul2, CrcEngineKind::kStreams3,
      CrcEngineKind::kStreams1Pclmul1,
  };
  // Added only after the processor check, because the loops below run every listed engine without
  // asking again.
  if (CpuHasWideClmul()) kinds.push_back(CrcEngineKind::kWideFold);
  return kinds;
}
const std::vector<CrcEngineKind> kAllEngines = AllEngines();

// The caller owns the engine. In `Crc(*Engine(kind), ...)` the temporary lives until the full
// expression ends, so the reference stays valid throughout the call.
std::unique_ptr<CRCImpl> Engine(CrcEngineKind kind) {
  return std::unique_ptr<CRCImpl>(NewCrcEngine(kind));
}

// The public CRC of `data` through one engine.
uint32_t Crc(const CRC& engine, const void* data, size_t n) {
  // The engine neither presets nor inverts, so both happen here. With n == 0 the register stays
  // all ones and the result is 0.
  uint32_t v = 0xFFFFFFFFu;
  engine.Extend(&v, data, n);
  return v ^ 0xFFFFFFFFu;
}

// Bit-at-a-time reference.
uint32_t ReferenceCrc(const uint8_t* p, size_t n) {
  uint32_t v = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    v ^= p[i];
    // Bits leave at the low end, so the polynomial is in its bit-reversed form. For a first byte
    // of 0x01 the register becomes 0xFFFFFFFE; its low bit is 0, giving 0x7FFFFFFF, and the next
    // step gives 0x3FFFFFFF ^ 0x82F63B78 = 0xBD09C487.
    for (int b = 0; b < 8; ++b) v = (v & 1) ? (v >> 1) ^ 0x82F63B78u : v >> 1;
  }
  return v ^ 0xFFFFFFFFu;
}

// The same seed gives the same bytes on every run, so a failing length or offset can be
// reproduced.
std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST_CASE("CRC32C of 123456789 is E3069283 in every engine") {
  for (CrcEngineKind kind : kAllEngines) {
    CAPTURE(static_cast<int>(kind));
    EXPECT_EQ(Crc(*Engine(kind), "123456789", 9), 0xE3069283u);
  }
  EXPECT_EQ(static_cast<uint32_t>(ComputeCrc32c("123456789")), 0xE3069283u);
  EXPECT_EQ(static_cast<uint32_t>(ComputeCrc32c("")), 0u);
}

TEST_CASE("every engine agrees with the bitwise reference at every length and alignment") {
  constexpr size_t kMaxLength = 4200;
  constexpr size_t kAlignments = 16;
  // The 16 spare bytes keep the last start in bounds: offset 15 plus 4200 bytes ends at 4215 of
  // 4216. Sixteen consecutive starts cover every address modulo 16, wherever the vector's buffer
  // lies.
  const std::vector<uint8_t> data = RandomBytes(kMaxLength + kAlignments, 7);
  std::vector<std::unique_ptr<CRCImpl>> engines;
  for (CrcEngineKind kind : kAllEngines) engines.push_back(Engine(kind));
  for (size_t align = 0; align < kAlignments; ++align) {
    for (size_t n = 0; n <= kMaxLength; ++n) {
      const uint32_t want = ReferenceCrc(data.data() + align, n);
      for (size_t e = 0; e < engines.size(); ++e) {
        const uint32_t got = Crc(*engines[e], data.data() + align, n);
        // A plain comparison comes first, so the captures cost nothing in the many iterations that
        // agree. `e` indexes kAllEngines, since the engines were built in that order.
        if (got != want) {
          CAPTURE(align);
          CAPTURE(n);
          CAPTURE(e);
          REQUIRE_EQ(got, want);
        }
      }
    }
  }
}

TEST_CASE("large inputs take every stream path and agree across engines") {
  const std::vector<uint8_t> data = RandomBytes(300000, 11);
  const uint32_t want = Crc(*Engine(CrcEngineKind::kTable), data.data(), data.size());
  for (CrcEngineKind kind : kAllEngines) {
    CAPTURE(static_cast<int>(kind));
    // Starting 3 bytes in shifts the alignment and also changes the length, so the tail differs
    // from that of the full run.
    EXPECT_EQ(Crc(*Engine(kind), data.data() + 3, data.size() - 3),
              Crc(*Engine(CrcEngineKind::kTable), data.data() + 3, data.size() - 3));
    EXPECT_EQ(Crc(*Engine(kind), data.data(), data.size()), want);
  }
}

TEST_CASE("extending by zeroes equals extending over zero bytes, and unextending undoes it") {
  for (CrcEngineKind kind : kAllEngines) {
    auto engine = Engine(kind);
    for (size_t n : {0, 1, 3, 4, 5, 1000, 4096, 65537}) {
      CAPTURE(static_cast<int>(kind));
      CAPTURE(n);
      const std::vector<uint8_t> zeroes(n, 0);
      // The start must be nonzero: a zero register stays zero over zero bytes, and a wrong length
      // would go unnoticed.
      uint32_t by_data = 0x12345678u;
      engine->Extend(&by_data, zeroes.data(), n);
      uint32_t by_zeroes = 0x12345678u;
      engine->ExtendByZeroes(&by_zeroes, n);
      EXPECT_EQ(by_zeroes, by_data);
      engine->UnextendByZeroes(&by_zeroes, n);
      EXPECT_EQ(by_zeroes, 0x12345678u);
    }
  }
  const crc32c_t c = ComputeCrc32c("abc");
  EXPECT_EQ(ExtendCrc32cByZeroes(c, 100), ExtendCrc32c(c, std::string(100, '\0')));
  EXPECT_EQ(UnextendCrc32cByZeroes(ExtendCrc32cByZeroes(c, 12345), 12345), c);
}

TEST_CASE("extending by zeroes reaches the top bits of a 64-bit length in every engine") {
  // Runs of up to 2^60 bytes take only the lower multipliers: the longer run must equal its
  // pieces, and the table engine.
  constexpr size_t kPiece = size_t{1} << 60;
  // In pieces of 2^60 these are 2 pieces, 4 plus 12345 bytes, 8 plus 3 bytes, and 15 plus 2^60 - 1
  // bytes. No buffer could hold such runs, so extending over real data cannot serve as the check.
  const size_t lengths[] = {size_t{1} << 61, (size_t{1} << 62) + 12345, (size_t{1} << 63) + 3,
                            SIZE_MAX};
  auto table = Engine(CrcEngineKind::kTable);
  for (CrcEngineKind kind : kAllEngines) {
    auto engine = Engine(kind);
    for (size_t n : lengths) {
      CAPTURE(static_cast<int>(kind));
      CAPTURE(n);
      uint32_t whole = 0x12345678u;
      engine->ExtendByZeroes(&whole, n);
      uint32_t pieces = 0x12345678u;
      // Taking the minimum makes the last piece the remainder, so `left` lands on 0 instead of
      // wrapping around.
      for (size_t left = n; left != 0; left -= std::min(left, kPiece)) {
        engine->ExtendByZeroes(&pieces, std::min(left, kPiece));
      }
      EXPECT_EQ(whole, pieces);
      uint32_t by_table = 0x12345678u;
      table->ExtendByZeroes(&by_table, n);
      EXPECT_EQ(whole, by_table);
    }
  }
}

TEST_CASE("Concat joins the CRCs of adjacent pieces") {
  const std::vector<uint8_t> bytes = RandomBytes(5000, 3);
  const std::string data(bytes.begin(), bytes.end());
  // Splits 0 and 5000 leave one side empty, where joining must give back the other side's CRC.
  for (size_t split : {0, 1, 17, 2500, 4999, 5000}) {
    CAPTURE(split);
    const std::string_view a = std::string_view(data).substr(0, split);
    const std::string_view b = std::string_view(data).substr(split);
    EXPECT_EQ(ConcatCrc32c(ComputeCrc32c(a), ComputeCrc32c(b), b.size()), ComputeCrc32c(data));
    // The engine's own Concat works on raw values started from Empty().
    auto engine = Engine(CrcEngineKind::kStreams3);
    uint32_t ra, rb, rab;
    engine->Empty(&ra);
    engine->Empty(&rb);
    engine->Empty(&rab);
    engine->Extend(&ra, a.data(), a.size());
    engine->Extend(&rb, b.data(), b.size());
    engine->Extend(&rab, data.data(), data.size());
    // Updates `ra` in place to cover both pieces; the length passed is that of the second piece,
    // over which the first CRC has to be moved.
    engine->Concat(&ra, rb, b.size());
    EXPECT_EQ(ra, rab);
  }
}

TEST_CASE("Unscramble undoes Scramble") {
  auto engine = Engine(CrcEngineKind::kTable);
  std::mt19937 rng(5);
  for (uint32_t v : {0u, 1u, 0xFFFFFFFFu, 0x2E76E41Bu, 0xD189BE4u}) {
    uint32_t s = v;
    engine->Scramble(&s);
    EXPECT_NE(s, v);
    engine->Unscramble(&s);
    EXPECT_EQ(s, v);
  }
  // Only the round trip is checked here, not that the value changed: a reversible mapping may
  // leave some value as it was.
  for (int i = 0; i < 1000; ++i) {
    const uint32_t v = rng();
    uint32_t s = v;
    engine->Scramble(&s);
    engine->Unscramble(&s);
    REQUIRE_EQ(s, v);
  }
  // A round trip would pass for any reversible pair, so one known result pins the mapping itself:
  // 0x173B | 0x720D8000 = 0x720D973B.
  uint32_t one = 0;
  engine->Scramble(&one);
  // (0 + 0x2E76E41B) rotated right by 17.
  EXPECT_EQ(one, (0x2E76E41Bu >> 17) | (0x2E76E41Bu << 15));
}

TEST_CASE("processor types follow the CPUID family and model") {
  // The extended model supplies the high digit of the model: 0x00050657 has extended model 5 and
  // model 5, hence 0x55, with stepping 7 separating it from the stepping 4 row. For base family 15
  // the extended family is added: 0x00830F10 gives 0xF + 8 = 0x17 and model 0x31.
  struct Case {
    const char* vendor;
    uint32_t eax;
    uint32_t ebx;
    CpuType want;
  };
  // eax: stepping [3:0], model [7:4], family [11:8], extended model [19:16], extended family
  // [27:20].
  const Case cases[] = {
      {"GenuineIntel", 0x000306C3, 0, CpuType::kIntelHaswell},           // 06_3C
      {"GenuineIntel", 0x00050657, 0, CpuType::kIntelCascadelakeXeon},  // 06_55 stepping 7
      {"GenuineIntel", 0x00050654, 0, CpuType::kIntelSkylakeXeon},      // 06_55 stepping 4
      {"GenuineIntel", 0x000406F1, 0, CpuType::kIntelBroadwell},        // 06_4F
      {"GenuineIntel", 0x000506E3, 0, CpuType::kIntelSkylake},          // 06_5E
      {"GenuineIntel", 0x000206C2, 0, CpuType::kIntelWestmere},         // 06_2C
      {"GenuineIntel", 0x000306C3, 1, CpuType::kUnknown},               // brand index set
      {"GenuineIntel", 0x00000F43, 0, CpuType::kUnknown},               // family 15
      {"GenuineIntel", 0x000906EA, 0, CpuType::kUnknown},               // unlisted model
      {"AuthenticAMD", 0x00830F10, 0, CpuType::kAmdRome},               // 17_31
      {"AuthenticAMD", 0x00800F12, 0, CpuType::kAmdNaples},             // 17_01
      {"AuthenticAMD", 0x00A00F11, 0, CpuType::kAmdMilan},              // 19_01
      {"AuthenticAMD", 0x00B00F21, 0, CpuType::kUnknown},               // 1A_02
      {"HygonGenuine", 0x00900F01, 0, CpuType::kUnknown},
  };
  for (const Case& c : cases) {
    CAPTURE(c.vendor);
    CAPTURE(c.eax);
    EXPECT_EQ(CpuTypeFromCpuid(c.vendor, c.eax, c.ebx), c.want);
  }
}

}  // namespace
}  // namespace crc_internal
}  // namespace core
