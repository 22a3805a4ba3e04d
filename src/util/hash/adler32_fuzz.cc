// Fuzz target: every Adler-32 routine against the sums modulo 65521 one byte at a time and zlib,
// and the fingerprints of the same bytes.
//
// The routines are ZlibAdler, the SSE2 routine, the SSSE3 and AVX2 ones where the processor runs
// them and the one the start-up initialiser chose. Each must give zlib's value for the whole data
// at 32 start alignments and one chosen one, for its first 0 to 64 and last 16 prefixes, and when
// the data is fed in pieces of chosen sizes, each piece continuing from the value before it; a
// null pointer gives 1 whatever the length. From a start whose halves are reduced, zlib's values
// and the routines' must be the definition's. Every buffer ends where its data
// does, so that a read past it is an AddressSanitizer report. The data may be a run of one byte
// or a repetition of the input, so that long runs of 0xFF cross the 5,504-byte reductions.
//
// OrderedFingerprint of the data's 64-bit words must be the fold the header states, through the
// pointer and the vector forms, a count of zero or below giving the seed; FingerprintWord of the
// data must not depend on where the bytes sit.
//
// Input (missing bytes read as zero):
//   bytes 0-3   start value, little-endian (any 32 bits)
//   byte 4      bits 0-1 the data: 0 or 3 the rest of the input, 1 byte 5 repeated to the length,
//               2 the rest of the input repeated to the length; bit 2 start from 1 instead
//   byte 5      the fill byte
//   bytes 6-7   the length of a filled or repeated data % 20001
//   byte 8      an extra start alignment % 64
//   byte 9      the number of pieces % 33, then one byte per piece: b < 200 is b bytes, else
//               (b - 200) · 128; the last piece takes what is left
//   the rest    the data, at most 20000 bytes
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/vornel_initializer.h"
#include "core/log/check.h"
#include "testing/fuzz_input.h"
#include "util/hash/adler32.h"
#include "util/hash/fingerprint.h"

extern VornelInitializer vornel_initializer_module_adler32;

namespace {

constexpr size_t kAdlerFuzzMaxDataBytes = 20000;
constexpr size_t kAdlerFuzzMaxPieces = 32;
constexpr size_t kAdlerFuzzAlignments = 32;
constexpr size_t kAdlerFuzzAllLengthsUpTo = 64;
constexpr size_t kAdlerFuzzLastLengths = 16;
constexpr size_t kAdlerFuzzHeaderBytes = 10;
constexpr uint32_t kAdlerModulus = 65521;

using Input = testing::FuzzInput;

// A copy of [p, p + n) at offset `align` of an allocation that ends with it.
class ExactCopy {
 public:
  ExactCopy(const char* p, size_t n, size_t align)
      : storage_(new char[align + n]), data_(storage_.get() + align) {
    if (n > 0) memcpy(data_, p, n);
  }
  const char* data() const { return data_; }

 private:
  std::unique_ptr<char[]> storage_;
  char* data_;
};

struct Routine {
  const char* name;
  Adler32Function fn;
};

std::vector<Routine> Routines() {
  vornel_initializer_module_adler32.Require();
  std::vector<Routine> routines = {{"ZlibAdler", &ZlibAdler}, {"adler32_sse2", &adler32_sse2}};
  if (__builtin_cpu_supports("ssse3")) routines.push_back({"Adler32Ssse3", &Adler32Ssse3});
  if (__builtin_cpu_supports("avx2")) routines.push_back({"Adler32Avx2", &Adler32Avx2});
  routines.push_back({"FastAdler32Func", FastAdler32Func});
  return routines;
}

// The value after each prefix of `data`, from the definition.
std::vector<uint32_t> ReferencePrefixes(uint32_t start, const std::string& data) {
  uint32_t s1 = (start & 0xFFFF) % kAdlerModulus;
  uint32_t s2 = (start >> 16) % kAdlerModulus;
  std::vector<uint32_t> values;
  values.reserve(data.size() + 1);
  values.push_back(s2 << 16 | s1);
  for (const char c : data) {
    s1 = (s1 + static_cast<uint8_t>(c)) % kAdlerModulus;
    s2 = (s2 + s1) % kAdlerModulus;
    values.push_back(s2 << 16 | s1);
  }
  return values;
}

// `what` makes the text that says what was computed.
template <typename What>
void ExpectAdler(const Routine& r, uint32_t got, uint32_t want, uint32_t start, const What& what) {
  if (got == want) return;
  CHECK(got == want) << r.name << " from " << std::hex << start << " over " << what() << ": "
                     << got << ", not " << want;
}

void CheckFingerprints(const std::string& data, size_t extra_align) {
  // The data's words, and a count that may be negative.
  std::vector<uint64_t> words(data.size() / 8);
  if (!words.empty()) memcpy(words.data(), data.data(), words.size() * 8);
  uint64_t want = kFingerprintSeed;
  for (uint64_t w : words) want = std::rotl(want, 1) + w;
  CHECK(OrderedFingerprint(words) == want) << "OrderedFingerprint of " << words.size() << " words";
  CHECK(OrderedFingerprint(words.data(), static_cast<int>(words.size())) == want)
      << "OrderedFingerprint of " << words.size() << " words through the pointer";
  const int non_positive = -static_cast<int>(extra_align);
  CHECK(OrderedFingerprint(words.data(), non_positive) == kFingerprintSeed)
      << "OrderedFingerprint with count " << non_positive;

  const int len = static_cast<int>(data.size());
  const uint64_t fp = FingerprintWord(data.data(), len);
  for (const size_t align : {size_t{1}, size_t{7}, extra_align}) {
    const ExactCopy copy(data.data(), data.size(), align);
    CHECK(FingerprintWord(copy.data(), len) == fp)
        << "FingerprintWord of " << len << " bytes at alignment " << align;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < kAdlerFuzzHeaderBytes) return 0;
  static const std::vector<Routine> routines = Routines();
  Input in(bytes, size);
  uint32_t start = 0;
  for (int i = 0; i < 4; ++i) start |= uint32_t{in.Byte()} << (8 * i);
  const uint8_t mode = in.Byte();
  const uint8_t fill = in.Byte();
  const size_t length_lo = in.Byte();
  const size_t length = (length_lo | size_t{in.Byte()} << 8) % (kAdlerFuzzMaxDataBytes + 1);
  const size_t extra_align = in.Byte() % 64;
  const size_t count = in.Byte() % (kAdlerFuzzMaxPieces + 1);
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = in.Byte();
    pieces.push_back(b < 200 ? b : (b - size_t{200}) * 128);
  }
  if ((mode & 4) != 0) start = 1;
  const std::string rest(reinterpret_cast<const char*>(in.rest()),
                         std::min(in.left(), kAdlerFuzzMaxDataBytes));
  std::string data;
  switch (mode & 3) {
    case 1:
      data.assign(length, static_cast<char>(fill));
      break;
    case 2:
      if (!rest.empty()) {
        while (data.size() < length) data.append(rest, 0, length - data.size());
      }
      break;
    default:
      data = rest;
      break;
  }
  const size_t n = data.size();
  // The definition reduces both halves of the start; zlib keeps an unreduced one for one byte,
  // and the routines follow zlib. Starts with reduced halves must give the definition's values.
  const bool reduced = (start & 0xFFFF) < kAdlerModulus && (start >> 16) < kAdlerModulus;
  const std::vector<uint32_t> definition = ReferencePrefixes(start, data);
  auto zlib = [](uint32_t from, const char* p, size_t len) {
    return static_cast<uint32_t>(adler32_z(from, reinterpret_cast<const Bytef*>(p), len));
  };
  auto want = [&](size_t m) {
    const uint32_t z = zlib(start, data.data(), m);
    CHECK(!reduced || z == definition[m])
        << "zlib's adler32 from " << std::hex << start << " over " << std::dec << m
        << " bytes disagrees with the definition";
    return z;
  };

  for (const Routine& r : routines) {
    for (size_t align = 0; align <= kAdlerFuzzAlignments; ++align) {
      const size_t a = align == kAdlerFuzzAlignments ? extra_align : align;
      const ExactCopy copy(data.data(), n, a);
      ExpectAdler(r, r.fn(start, copy.data(), n), want(n), start,
                  [&] { return std::to_string(n) + " bytes at alignment " + std::to_string(a); });
    }
    for (size_t m = 0; m <= n; ++m) {
      if (m > kAdlerFuzzAllLengthsUpTo && m + kAdlerFuzzLastLengths < n) continue;
      const size_t a = (m + extra_align) % 64;
      const ExactCopy copy(data.data(), m, a);
      ExpectAdler(r, r.fn(start, copy.data(), m), want(m), start, [&] {
        return "the first " + std::to_string(m) + " bytes at alignment " + std::to_string(a);
      });
    }
    uint32_t value = start;
    uint32_t zlib_value = start;
    size_t offset = 0;
    for (size_t i = 0; i <= pieces.size(); ++i) {
      const size_t len = i == pieces.size() ? n - offset : std::min(pieces[i], n - offset);
      const ExactCopy copy(data.data() + offset, len, (offset + extra_align) % 64);
      value = r.fn(value, copy.data(), len);
      zlib_value = zlib(zlib_value, copy.data(), len);
      offset += len;
      auto what = [&] {
        return "pieces up to piece " + std::to_string(i) + ", ending at " + std::to_string(offset);
      };
      ExpectAdler(r, value, zlib_value, start, what);
      if (reduced) ExpectAdler(r, value, definition[offset], start, what);
    }
    ExpectAdler(r, r.fn(start, nullptr, n), 1, start, [] { return "a null pointer"; });
  }

  CheckFingerprints(data, extra_align);
  return 0;
}
