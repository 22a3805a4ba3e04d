// The accelerated engines: the SSE4.2 crc32 instruction on up to three independent streams,
// optionally beside one or two streams folded with carry-less multiplication (PCLMULQDQ), the
// streams recombined by polynomial multiplication.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "core/crc/internal/clmul_fold.h"
#include "core/crc/internal/cpu_detect.h"
#include "core/crc/internal/crc.h"

// Only the functions of this file that are marked with it use the instructions: the headers above,
// and whatever else the compiler emits here, stay generic. Both compilers require the mark on every
// function that inlines one of the intrinsics.
#define CORE_CRC_ACCELERATED __attribute__((target("sse4.2,pclmul")))

namespace core {
namespace crc_internal {

namespace {

// a · b mod P in reflected form (x^0 is the top bit; multiplying by x is one advance).
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ CRCImpl::kCrc32cPoly : b >> 1;
  }
  return product;
}

// x^n mod P in reflected form, for building the constants at compile time.
constexpr uint32_t XPowMod(uint64_t n) {
  uint32_t result = 0x80000000u;
  uint32_t square = 0x40000000u;  // x^1
  while (n != 0) {
    if (n & 1) result = MultiplyModP(result, square);
    square = MultiplyModP(square, square);
    n >>= 1;
  }
  return result;
}

}  // namespace

// Entry i extends a CRC over 2^i four-byte words of zeros: x^(2^(i+5)). Each entry squares the one
// before, since the exponents of the last three do not fit 64 bits.
constexpr std::array<uint32_t, 62> kCRC32CPowers = [] {
  std::array<uint32_t, 62> powers{};
  powers[0] = XPowMod(32);
  for (int i = 1; i < 62; ++i) powers[i] = MultiplyModP(powers[i - 1], powers[i - 1]);
  return powers;
}();
static_assert(kCRC32CPowers[0] == 0x82F63B78);  // x^32 is the polynomial itself

// Pair bs − 1 shifts the first two of three 32·bs-byte streams over the other streams' bits.
constexpr std::array<std::array<uint64_t, 2>, 32> kClmulConstants = [] {
  std::array<std::array<uint64_t, 2>, 32> constants{};
  for (uint64_t bs = 1; bs <= 32; ++bs) {
    constants[bs - 1][0] = uint64_t{XPowMod(512 * bs - 32)} << 1;
    constants[bs - 1][1] = uint64_t{XPowMod(256 * bs - 32)} << 1;
  }
  return constants;
}();

namespace {

// Folding constants of the carry-less-multiplication streams.
constexpr uint64_t kFold512Low = 0x740EEF02;    // k1
constexpr uint64_t kFold512High = 0x9E4ADDF8;   // k2
constexpr uint64_t kFold256Low = 0x1384AA63A;   // k3
constexpr uint64_t kFold256High = 0xBA4FC28E;   // k4
constexpr uint64_t kFold128Low = 0xF20C0DFE;    // k5
constexpr uint64_t kFold128High = 0x14CD00BD6;  // k6
constexpr uint64_t kFold64 = 0xDD45AAB8;        // k7
constexpr uint64_t kBarrettPoly = 0x105EC76F0;
constexpr uint64_t kBarrettMu = 0xDEA713F1;
static_assert(kFold512Low == uint64_t{XPowMod(544)} << 1);
static_assert(kFold512High == uint64_t{XPowMod(480)} << 1);
static_assert(kFold128High == uint64_t{XPowMod(96)} << 1);

constexpr size_t kSmallCutoff = 256;
constexpr size_t kMediumCutoff = 2048;

inline uint64_t LoadWord64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline uint32_t LoadWord32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline uint16_t LoadWord16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
CORE_CRC_ACCELERATED
inline __m128i Load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CORE_CRC_ACCELERATED
inline uint32_t Crc64(uint32_t crc, uint64_t v) {
  return static_cast<uint32_t>(_mm_crc32_u64(crc, v));
}

// Extends `crc` over the first `length % 16` bytes at `*p` with the crc32 instruction and
// advances `*p` past them, so that what is left is a multiple of 16.
CORE_CRC_ACCELERATED
inline uint32_t CrcOddHead(uint32_t crc, const uint8_t** p, size_t length) {
  if (length & 8) {
    crc = Crc64(crc, LoadWord64(*p));
    *p += 8;
  }
  if (length & 4) {
    crc = _mm_crc32_u32(crc, LoadWord32(*p));
    *p += 4;
  }
  if (length & 2) {
    crc = _mm_crc32_u16(crc, LoadWord16(*p));
    *p += 2;
  }
  if (length & 1) crc = _mm_crc32_u8(crc, *(*p)++);
  return crc;
}

inline void Prefetch(const uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0); }

// a × b modulo P: the carry-less product, doubled, reduced by one crc32 step.
CORE_CRC_ACCELERATED
inline uint32_t Multiply(uint32_t a, uint32_t b) {
  __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                         _mm_cvtsi32_si128(static_cast<int>(b)), 0x00);
  uint64_t doubled = static_cast<uint64_t>(_mm_cvtsi128_si64(product)) << 1;
  return static_cast<uint32_t>(doubled >> 32) ^ _mm_crc32_u32(0, static_cast<uint32_t>(doubled));
}

// The multiplier that extends a CRC over `words` four-byte words of zeros (words > 0).
CORE_CRC_ACCELERATED
inline uint32_t ComputeZeroConstant(size_t words) {
  uint32_t product = kCRC32CPowers[__builtin_ctzll(words)];
  words &= words - 1;
  while (words != 0) {
    product = Multiply(product, kCRC32CPowers[__builtin_ctzll(words)]);
    words &= words - 1;
  }
  return product;
}

// One 64-byte pass of a folding stream: each 128-bit lane moves 512 bits forward.
CORE_CRC_ACCELERATED
inline void FoldLanes(__m128i lanes[4], const uint8_t* p) {
  const __m128i k = _mm_set_epi64x(static_cast<int64_t>(kFold512High),
                                   static_cast<int64_t>(kFold512Low));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    __m128i low = _mm_clmulepi64_si128(lanes[i], k, 0x00);
    __m128i high = _mm_clmulepi64_si128(lanes[i], k, 0x11);
    lanes[i] = _mm_xor_si128(_mm_xor_si128(low, high), Load128(p + 16 * i));
  }
}

CORE_CRC_ACCELERATED
inline __m128i FoldInto(__m128i a, __m128i b, uint64_t k_low, uint64_t k_high) {
  const __m128i k = _mm_set_epi64x(static_cast<int64_t>(k_high), static_cast<int64_t>(k_low));
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00),
                                     _mm_clmulepi64_si128(a, k, 0x11)),
                       b);
}

// Reduces the four lanes of a folding stream to its CRC (started from 0).
CORE_CRC_ACCELERATED
inline uint32_t FinishLanes(__m128i lanes[4]) {
  __m128i l1 = FoldInto(lanes[0], lanes[1], kFold128Low, kFold128High);
  __m128i l3 = FoldInto(lanes[2], lanes[3], kFold128Low, kFold128High);
  __m128i f = FoldInto(l1, l3, kFold256Low, kFold256High);

  const __m128i k6 = _mm_set_epi64x(0, static_cast<int64_t>(kFold128High));
  const __m128i k7 = _mm_set_epi64x(0, static_cast<int64_t>(kFold64));
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(f, k6, 0x00), _mm_srli_si128(f, 8));
  __m128i u = _mm_xor_si128(_mm_srli_si128(t, 4),
                            _mm_clmulepi64_si128(_mm_and_si128(t, mask32), k7, 0x00));
  const __m128i mu = _mm_set_epi64x(0, static_cast<int64_t>(kBarrettMu));
  const __m128i poly = _mm_set_epi64x(0, static_cast<int64_t>(kBarrettPoly));
  __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(u, mask32), mu, 0x00), mask32);
  __m128i r = _mm_clmulepi64_si128(q, poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(u, r), 1));
}

}  // namespace

class CRC32AcceleratedX86ARMCombined : public CRC32 {
 public:
  CRC32AcceleratedX86ARMCombined() = default;
  ~CRC32AcceleratedX86ARMCombined() override = default;

  CORE_CRC_ACCELERATED
  void ExtendByZeroes(uint32_t* crc, size_t length) const override {
    uint32_t v = *crc;
    switch (length & 3) {
      case 1:
        v = _mm_crc32_u8(v, 0);
        break;
      case 2:
        v = _mm_crc32_u16(v, 0);
        break;
      case 3:
        v = _mm_crc32_u8(v, 0);
        v = _mm_crc32_u16(v, 0);
        break;
      default:
        break;
    }
    if (length > 3) v = Multiply(v, ComputeZeroConstant(length >> 2));
    *crc = v;
  }
};

enum class CutoffStrategy {
  kFold3,   // a small-size path and a three-way fold for medium sizes
  kUnroll,  // a 64-byte unrolled loop for medium sizes, no small-size path
};

template <size_t kCrcStreams, size_t kPclmulStreams, CutoffStrategy kStrategy>
class CRC32AcceleratedX86ARMCombinedMultipleStreams : public CRC32AcceleratedX86ARMCombined {
  static_assert(kCrcStreams >= 1 && kCrcStreams <= 3);
  static_assert(kPclmulStreams <= 2);

 public:
  CORE_CRC_ACCELERATED
  void Extend(uint32_t* crc, const void* bytes, size_t length) const override {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const uint8_t* const e = p + length;
    // Take the odd head so that what is left is a multiple of 16.
    uint32_t l = CrcOddHead(*crc, &p, length);
    if (p == e) {
      *crc = l;
      return;
    }

    if (kStrategy == CutoffStrategy::kFold3 && static_cast<size_t>(e - p) < kSmallCutoff) {
      while (p != e) {
        l = Crc64(l, LoadWord64(p));
        l = Crc64(l, LoadWord64(p + 8));
        p += 16;
      }
      *crc = l;
      return;
    }

    if (static_cast<size_t>(e - p) < kMediumCutoff) {
      if (kStrategy == CutoffStrategy::kFold3) {
        l = FoldThreeWay(l, p, e);
      } else {
        while (e - p >= 64) {
          for (int i = 0; i < 8; ++i) l = Crc64(l, LoadWord64(p + 8 * i));
          p += 64;
        }
      }
    } else {
      l = ExtendLarge(l, p, e);
    }

    while (e - p >= 16) {
      l = Crc64(l, LoadWord64(p));
      l = Crc64(l, LoadWord64(p + 8));
      p += 16;
    }
    while (p != e) l = _mm_crc32_u8(l, *p++);
    *crc = l;
  }

 private:
  // Three crc32 streams over the first 96·bs bytes, joined by one carry-less step; advances p.
  // Called with 256 to 2047 bytes left, so 2 <= bs <= 21.
  CORE_CRC_ACCELERATED
  static uint32_t FoldThreeWay(uint32_t l, const uint8_t*& p, const uint8_t* e) {
    const size_t bs = static_cast<size_t>(e - p) / 96;
    const uint8_t* p0 = p;
    const uint8_t* p1 = p + 32 * bs;
    const uint8_t* p2 = p + 64 * bs;
    uint32_t c0 = l, c1 = 0, c2 = 0;
    for (size_t i = 1; i < bs; ++i) {
      Prefetch(p0 + 96);
      Prefetch(p1 + 96);
      Prefetch(p2 + 96);
      for (int w = 0; w < 4; ++w) {
        c0 = Crc64(c0, LoadWord64(p0 + 8 * w));
        c1 = Crc64(c1, LoadWord64(p1 + 8 * w));
        c2 = Crc64(c2, LoadWord64(p2 + 8 * w));
      }
      p0 += 32;
      p1 += 32;
      p2 += 32;
    }
    for (int w = 0; w < 3; ++w) {
      c0 = Crc64(c0, LoadWord64(p0 + 8 * w));
      c1 = Crc64(c1, LoadWord64(p1 + 8 * w));
      c2 = Crc64(c2, LoadWord64(p2 + 8 * w));
    }
    c0 = Crc64(c0, LoadWord64(p0 + 24));
    c1 = Crc64(c1, LoadWord64(p1 + 24));

    const __m128i k = _mm_set_epi64x(static_cast<int64_t>(kClmulConstants[bs - 1][1]),
                                     static_cast<int64_t>(kClmulConstants[bs - 1][0]));
    __m128i shifted = _mm_xor_si128(
        _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(c0)), k, 0x00),
        _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(c1)), k, 0x10));
    uint64_t t = static_cast<uint64_t>(_mm_cvtsi128_si64(shifted)) ^ LoadWord64(p2 + 24);
    p = p2 + 32;
    return Crc64(c2, t);
  }

  // The streams of the large path over as many whole 64-byte blocks per stream as fit; advances
  // p.
  CORE_CRC_ACCELERATED
  static uint32_t ExtendLarge(uint32_t l, const uint8_t*& p, const uint8_t* e) {
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) l = _mm_crc32_u8(l, *p++);
    constexpr size_t kStreams = kCrcStreams + kPclmulStreams;
    const size_t bs = static_cast<size_t>(e - p) / (kStreams * 64);

    const uint8_t* crc_p[kCrcStreams];
    uint32_t crcs[kCrcStreams];
    for (size_t i = 0; i < kCrcStreams; ++i) {
      crc_p[i] = p + 64 * bs * i;
      crcs[i] = 0;
    }
    crcs[0] = l;
    const uint8_t* pcl_p[kPclmulStreams > 0 ? kPclmulStreams : 1];
    __m128i lanes[kPclmulStreams > 0 ? kPclmulStreams : 1][4];
    for (size_t i = 0; i < kPclmulStreams; ++i) {
      pcl_p[i] = p + 64 * bs * (kCrcStreams + i);
      for (int j = 0; j < 4; ++j) lanes[i][j] = Load128(pcl_p[i] + 16 * j);
      pcl_p[i] += 64;
    }

    for (size_t pass = 0; pass < bs; ++pass) {
      if (pass > 0) {
#pragma GCC unroll 3
        for (size_t i = 0; i < kCrcStreams; ++i) Prefetch(crc_p[i] + 256);
#pragma GCC unroll 2
        for (size_t i = 0; i < kPclmulStreams; ++i) Prefetch(pcl_p[i] + 256);
      }
      // Fully unrolled, so that the stream CRCs stay in registers.
#pragma GCC unroll 8
      for (int w = 0; w < 8; ++w) {
#pragma GCC unroll 3
        for (size_t i = 0; i < kCrcStreams; ++i) crcs[i] = Crc64(crcs[i], LoadWord64(crc_p[i] + 8 * w));
      }
#pragma GCC unroll 3
      for (size_t i = 0; i < kCrcStreams; ++i) crc_p[i] += 64;
      if (pass > 0) {
#pragma GCC unroll 2
        for (size_t i = 0; i < kPclmulStreams; ++i) {
          FoldLanes(lanes[i], pcl_p[i]);
          pcl_p[i] += 64;
        }
      }
    }

    const uint32_t multiplier = ComputeZeroConstant(16 * bs);
    uint32_t v = crcs[0];
    for (size_t i = 1; i < kCrcStreams; ++i) v = Multiply(v, multiplier) ^ crcs[i];
    for (size_t i = 0; i < kPclmulStreams; ++i) {
      v = Multiply(v, multiplier) ^ FinishLanes(lanes[i]);
    }
    p += 64 * bs * kStreams;
    return v;
  }
};

// Where the processor multiplies 512-bit vectors carry-lessly, folding outruns every mix of
// crc32 streams from a few blocks on: the crc32 instruction takes the head and short inputs, and
// folding the rest.
class CRC32AcceleratedWideFold : public CRC32AcceleratedX86ARMCombined {
 public:
  CORE_CRC_WIDE_CLMUL_TARGET void Extend(uint32_t* crc, const void* bytes,
                                         size_t length) const override {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t l = CrcOddHead(*crc, &p, length);
    size_t rest = length & ~size_t{15};
    if (rest >= kFoldMinBytes) {
      uint64_t block[2];
      WideClmulFold(kFold, l, p, rest, block);
      *crc = Crc64(Crc64(0, block[0]), block[1]);
      return;
    }
    for (; rest != 0; rest -= 16, p += 16) {
      l = Crc64(l, LoadWord64(p));
      l = Crc64(l, LoadWord64(p + 8));
    }
    *crc = l;
  }

 private:
  static constexpr ClmulFoldConstants kFold = MakeClmulFoldConstants(CRCImpl::kCrc32cPoly, 32);
  // Below this, the chain of crc32 instructions is as quick as folding and reducing.
  static constexpr size_t kFoldMinBytes = 64;
};

using Crc3Pclmul1 = CRC32AcceleratedX86ARMCombinedMultipleStreams<3, 1, CutoffStrategy::kFold3>;
using Crc3Pclmul2 = CRC32AcceleratedX86ARMCombinedMultipleStreams<3, 2, CutoffStrategy::kFold3>;
using Crc3 = CRC32AcceleratedX86ARMCombinedMultipleStreams<3, 0, CutoffStrategy::kFold3>;
using Crc1Pclmul1 = CRC32AcceleratedX86ARMCombinedMultipleStreams<1, 1, CutoffStrategy::kUnroll>;

CRCImpl* TryNewCRC32AcceleratedX86ARMCombined() {
  if (!SupportsCrcInstructions()) return nullptr;
  if (CpuHasWideClmul()) return new CRC32AcceleratedWideFold();
  switch (GetCpuType()) {
    case CpuType::kIntelHaswell:
    case CpuType::kAmdRome:
    case CpuType::kAmdNaples:
    case CpuType::kAmdMilan:
      return new Crc3Pclmul1();
    case CpuType::kIntelCascadelakeXeon:
    case CpuType::kIntelSkylakeXeon:
    case CpuType::kIntelBroadwell:
    case CpuType::kIntelSkylake:
      return new Crc3Pclmul2();
    case CpuType::kArmNeoverseN1:
      return new Crc1Pclmul1();
    default:
      return new Crc3();
  }
}

CRCImpl* NewCrcEngine(CrcEngineKind kind) {
  CRCImpl* engine = nullptr;
  switch (kind) {
    case CrcEngineKind::kTable:
      engine = new CRC32();
      break;
    case CrcEngineKind::kStreams3Pclmul1:
      engine = new Crc3Pclmul1();
      break;
    case CrcEngineKind::kStreams3Pclmul2:
      engine = new Crc3Pclmul2();
      break;
    case CrcEngineKind::kStreams3:
      engine = new Crc3();
      break;
    case CrcEngineKind::kStreams1Pclmul1:
      engine = new Crc1Pclmul1();
      break;
    case CrcEngineKind::kWideFold:
      engine = new CRC32AcceleratedWideFold();
      break;
  }
  engine->InitTables();
  return engine;
}

}  // namespace crc_internal
}  // namespace core
