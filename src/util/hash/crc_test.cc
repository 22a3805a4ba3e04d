/*
 * Checks the CRC objects against independent computations: a bit-serial register, zlib, Boost, the
 * core CRC32C and one engine against another. Further tests compare operations such as Concat,
 * Roll and ExtendByZeroes with a plain Extend over the equivalent bytes. Registers travel as Value
 * pairs, which the small helpers load from Empty and then extend. Objects made by NewInternal,
 * NewTableCRC or BuildCRC belong to the test that made them, while those from CRC::Default are
 * shared and must not be deleted. Random input comes from fixed seeds, so a failure can be
 * reproduced.
 */
#include "util/hash/crc.h"

#include <zlib.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/crc/crc32c.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "util/hash/internal/crc_internal.h"

namespace {

using crc_internal::Uint128;

// Both halves start at zero because objects of degree 64 or less leave hi alone. Comparing whole
// pairs is then valid at any width.
struct Value {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const Value& o) const { return lo == o.lo && hi == o.hi; }
};

Uint128 Poly128(const CRC::Poly& p) { return crc_internal::MakeUint128(p.lo, p.hi); }

// The CRC register one bit at a time, straight from the definition.
Uint128 ReferenceExtend(Uint128 c, Uint128 poly, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The byte enters at the low end, where the highest powers sit, so its least significant bit
    // is the first to be shifted out.
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = (c & 1) != 0 ? (c >> 1) ^ poly : c >> 1;
  }
  return c;
}

Value Start(const CRC* crc) {
  Value v;
  crc->Empty(&v.lo, &v.hi);
  return v;
}

// The register is taken by value, so one starting Value can serve several extensions.
Value Extended(const CRC* crc, Value v, const void* p, size_t n) {
  crc->Extend(&v.lo, &v.hi, p, static_cast<int64_t>(n));
  return v;
}

Value Of(const CRC* crc, const std::string& s) { return Extended(crc, Start(crc), s.data(), s.size()); }

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  // The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on any
  // platform.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The polynomials the engines are checked with: every standard one and defaults of each width,
// odd degrees included.
std::vector<CRC::Poly> TestPolys() {
  std::vector<CRC::Poly> polys;
  // The cast relies on the standard names being numbered from 0 without gaps, since the lookup
  // result is dereferenced unchecked.
  for (int i = 0; i < crc_internal::kNumStandardPolys; ++i) {
    polys.push_back(*crc_internal::LookupStandardPolyByName(static_cast<CRC::CRCName>(i)));
  }
  for (int degree : {8, 9, 16, 23, 32, 33, 57, 64, 65, 100, 127, 128}) {
    // poly_list is indexed by the degree itself.
    polys.push_back(crc_internal::poly_list[degree]);
  }
  return polys;
}

TEST_CASE("Every engine equals the bit-serial register for all lengths to 2000 and alignments") {
  constexpr size_t kMaxLength = 2000;
  constexpr size_t kAllAlignmentsUpTo = 300;
  // The 16 spare bytes keep the longest length inside the buffer at the largest offset, 7.
  const std::vector<uint8_t> data = RandomBytes(kMaxLength + 16, 7);
  for (const CRC::Poly& poly : TestPolys()) {
    CAPTURE(poly.degree);
    CAPTURE(poly.lo);
    // NewInternal picks the accelerated object for CRC32C; NewTableCRC is always table-driven.
    crc_internal::CRCImpl* engines[] = {
        crc_internal::CRCImpl::NewInternal(poly.lo, poly.hi, poly.degree, 0),
        crc_internal::NewTableCRC(poly.lo, poly.hi, poly.degree, 0)};
    for (crc_internal::CRCImpl* crc : engines) {
      for (size_t align = 0; align < 8; ++align) {
        const uint8_t* base = data.data() + align;
        // The reference starts from the polynomial because that is what Empty loads.
        Uint128 ref = Poly128(poly);
        bool all_equal = true;
        for (size_t n = 0; n <= kMaxLength; ++n) {
          // The reference grows by one byte per length instead of starting over. This must come
          // before the skip below, or the register would miss the bytes of skipped lengths.
          if (n > 0) ref = ReferenceExtend(ref, Poly128(poly), base + n - 1, 1);
          // Beyond 300 bytes a length is tried at one alignment only: 1001 % 8 is 1, so it runs at
          // align 1. Over the eight alignments no length is left out.
          if (n > kAllAlignmentsUpTo && n % 8 != align) continue;
          const Value got = Extended(crc, Start(crc), base, n);
          if (crc_internal::MakeUint128(got.lo, got.hi) != ref) {
            CAPTURE(n);
            CAPTURE(align);
            all_equal = false;
            // The failing comparison is repeated here so that it is reported with n and align
            // captured. The break then limits the output to one report per alignment.
            EXPECT(crc_internal::MakeUint128(got.lo, got.hi) == ref);
            break;
          }
        }
        EXPECT(all_equal);
      }
      delete crc;
    }
  }
}

TEST_CASE("The CRC32C polynomial gets the accelerated object") {
  const CRC::Poly* p = crc_internal::LookupStandardPolyByName(CRC::CRC32C);
  crc_internal::CRCImpl* accelerated = crc_internal::CRCImpl::NewInternal(p->lo, p->hi, 32, 0);
  crc_internal::CRCImpl* plain = crc_internal::CRCImpl::NewInternal(0xedb88320, 0, 32, 0);
  // typeid of a dereferenced polymorphic object gives its dynamic type, which shows which class
  // NewInternal chose.
  EXPECT(typeid(*accelerated) != typeid(crc_internal::CRC32));
  EXPECT(typeid(*plain) == typeid(crc_internal::CRC32));
  EXPECT(crc_internal::LookupStandardPolyByName(static_cast<CRC::CRCName>(19)) == nullptr);
  delete accelerated;
  delete plain;
}

TEST_CASE("Known values of the CRC32C object and of the degree-64 default") {
  crc_internal::CRCImpl* crc = crc_internal::CRCImpl::NewInternal(0x82f63b78, 0, 32, 4);
  // Empty returns the polynomial itself, so the start value shows which polynomial the object
  // holds.
  EXPECT_EQ(Start(crc).lo, 0x82f63b78u);
  EXPECT_EQ(Of(crc, "123456789").lo, 0x22fc9104u);
  delete crc;
  EXPECT_EQ(Of(CRC::Default(64, 0), "123456789").lo, 0x5a5471e180e83b7fULL);
}

template <int kBits>
constexpr uint64_t Reverse(uint64_t v) {
  // Turns a reflected polynomial into the form with the highest power on top, which Boost takes:
  // Reverse<8>(0xe0) is 0x07.
  uint64_t r = 0;
  for (int i = 0; i < kBits; ++i) r |= ((v >> i) & 1) << (kBits - 1 - i);
  return r;
}

// Boost's reflected CRCs from a zero register against ours from zero. Its table-driven form is
// left out at 24 bits, where it disagrees with its own bit-at-a-time form (and with ours).
template <int kBits, uint64_t kReflected>
void ExpectEqualsBoost(const std::vector<uint8_t>& data) {
  constexpr uint64_t kNormal = Reverse<kBits>(kReflected);
  // The two zeros are the initial register and the final XOR, and the two flags reflect input and
  // output. With these settings the checksum is the bare register, comparable to ours without any
  // adjustment.
  boost::crc_optimal<kBits, kNormal, 0, 0, true, true> table_peer;
  boost::crc_basic<kBits> bit_peer(kNormal, 0, 0, true, true);
  crc_internal::CRCImpl* ours = crc_internal::CRCImpl::NewInternal(kReflected, 0, kBits, 0);
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{64}, size_t{333}, data.size()}) {
    // The peers are reused across lengths, so each must return to its zero register first.
    table_peer.reset();
    table_peer.process_bytes(data.data(), n);
    bit_peer.reset();
    bit_peer.process_bytes(data.data(), n);
    const Value got = Extended(ours, Value{}, data.data(), n);
    CAPTURE(kBits);
    CAPTURE(n);
    EXPECT_EQ(got.lo, static_cast<uint64_t>(bit_peer.checksum()));
    if (kBits != 24) EXPECT_EQ(got.lo, static_cast<uint64_t>(table_peer.checksum()));
  }
  delete ours;
}

TEST_CASE("Standard CRCs equal zlib, the core CRC32C and Boost's register") {
  const std::vector<uint8_t> data = RandomBytes(5000, 11);
  crc_internal::CRCImpl* ieee = crc_internal::CRCImpl::NewInternal(0xedb88320, 0, 32, 0);
  crc_internal::CRCImpl* castagnoli = crc_internal::CRCImpl::NewInternal(0x82f63b78, 0, 32, 0);
  for (size_t n : {size_t{0}, size_t{3}, size_t{64}, size_t{65}, size_t{1000}, data.size()}) {
    CAPTURE(n);
    // Both start from all ones and invert at the end.
    const Value a = Extended(ieee, Value{0xffffffffu, 0}, data.data(), n);
    // zlib inverts the register inside crc32 on entry and exit, while ours needs both steps
    // spelled out. For n = 0 both sides come to 0.
    EXPECT_EQ(a.lo ^ 0xffffffffu, crc32(0, data.data(), static_cast<uInt>(n)));
    const Value c = Extended(castagnoli, Value{0xffffffffu, 0}, data.data(), n);
    const std::string_view view(reinterpret_cast<const char*>(data.data()), n);
    EXPECT_EQ(c.lo ^ 0xffffffffu, static_cast<uint32_t>(core::ComputeCrc32c(view)));
  }
  delete ieee;
  delete castagnoli;
  ExpectEqualsBoost<8, 0xe0>(data);
  ExpectEqualsBoost<16, 0x8408>(data);
  ExpectEqualsBoost<24, 0xdf3261>(data);
  ExpectEqualsBoost<32, 0xedb88320>(data);
  ExpectEqualsBoost<64, 0xc96c5795d7870f42ULL>(data);
  ExpectEqualsBoost<64, 0xab0547580daac74eULL>(data);
}

// Objects of each width: the accelerated CRC32C, table engines of odd and full degrees.
std::vector<crc_internal::CRCImpl*> WidthSamples(size_t roll_length) {
  // The caller owns the returned objects and has to delete each one.
  std::vector<crc_internal::CRCImpl*> v;
  for (int degree : {8, 13, 32, 33, 64, 65, 101, 128}) {
    const CRC::Poly& p = crc_internal::poly_list[degree];
    v.push_back(crc_internal::CRCImpl::NewInternal(p.lo, p.hi, degree, roll_length));
  }
  v.push_back(crc_internal::CRCImpl::NewInternal(0x82f63b78, 0, 32, roll_length));
  return v;
}

TEST_CASE("ExtendByZeroes equals Extend over as many zero bytes") {
  const std::vector<uint8_t> zero_bytes(0x123456 + 1, 0);
  // The lengths straddle 256, where the table of multipliers begins. 0x123456 is a remainder of
  // 0x56 bytes plus the digits 4, 3, 2 and 1, which belong to four successive steps of that table.
  const int64_t lengths[] = {0, 1, 255, 256, 257, 4096, 0x1001, 0x12345, 0x123456};
  for (crc_internal::CRCImpl* crc : WidthSamples(0)) {
    // A register that has already taken in data shows that its content is carried through the
    // zeroes, not just the Empty value.
    const Value start = Of(crc, "start");
    for (int64_t n : lengths) {
      CAPTURE(crc->degree_);
      CAPTURE(n);
      Value z = start;
      crc->ExtendByZeroes(&z.lo, &z.hi, n);
      EXPECT(z == Extended(crc, start, zero_bytes.data(), static_cast<size_t>(n)));
    }
    // The top digits of a 63-bit length: 2^62 bytes are twice 2^61.
    Value once = start;
    // The last table step has a unit of 2^60 bytes, so 2^62 is its digit 4 and 2^61 its digit 2.
    // The two sides thus use different entries that have to agree.
    crc->ExtendByZeroes(&once.lo, &once.hi, int64_t{1} << 62);
    Value twice = start;
    crc->ExtendByZeroes(&twice.lo, &twice.hi, int64_t{1} << 61);
    crc->ExtendByZeroes(&twice.lo, &twice.hi, int64_t{1} << 61);
    EXPECT(once == twice);
    // Without this, an ExtendByZeroes that did nothing would pass the comparison above.
    EXPECT(!(once == start));
    // Runs of up to 2^60 bytes take only the lower multipliers: a longer run equals its pieces.
    constexpr int64_t kPiece = int64_t{1} << 60;
    // INT64_MAX is the extreme case: digit 7 in the top step, 15 in each lower one and 255 bytes
    // left over.
    for (int64_t n : {int64_t{1} << 61, (int64_t{1} << 62) + 12345, INT64_MAX}) {
      CAPTURE(n);
      Value whole = start;
      crc->ExtendByZeroes(&whole.lo, &whole.hi, n);
      Value pieces = start;
      // The last piece takes whatever remains. INT64_MAX splits into seven pieces of 2^60 and one
      // of 2^60 - 1.
      for (int64_t left = n; left != 0; left -= std::min(left, kPiece)) {
        crc->ExtendByZeroes(&pieces.lo, &pieces.hi, std::min(left, kPiece));
      }
      EXPECT(whole == pieces);
    }
    delete crc;
  }
}

TEST_CASE("Concat gives the CRC of the concatenation, empty sides included") {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"abc", ""}, {"", "abc"}, {"hello, ", "world"},
      {std::string(300, 'x'), std::string(1000, 'y')}};
  for (crc_internal::CRCImpl* crc : WidthSamples(0)) {
    for (const auto& [a, b] : cases) {
      CAPTURE(crc->degree_);
      CAPTURE(a.size());
      CAPTURE(b.size());
      Value v = Of(crc, a);
      const Value vb = Of(crc, b);
      // Both registers start from Empty, and only the length of the right side is passed. With an
      // empty b the value must stay as it was, and with an empty a it must become vb.
      crc->Concat(&v.lo, &v.hi, vb.lo, vb.hi, static_cast<int64_t>(b.size()));
      EXPECT(v == Of(crc, a + b));
    }
    delete crc;
  }
}

TEST_CASE("Roll moves the window: the CRC of the new window from Empty") {
  for (size_t window : {size_t{4}, size_t{13}}) {
    // The window is fixed when an object is built, because the roll table depends on its length.
    // Each window size therefore needs its own objects.
    for (crc_internal::CRCImpl* crc : WidthSamples(window)) {
      CAPTURE(crc->degree_);
      CAPTURE(window);
      // The literal strings are four bytes long, so they fit only objects built for that window.
      if (window == 4) {
        Value v = Of(crc, "1234");
        crc->Roll(&v.lo, &v.hi, '1', '5');
        EXPECT(v == Of(crc, "2345"));
      }
      const std::vector<uint8_t> stream = RandomBytes(200, 3);
      Value v = Extended(crc, Start(crc), stream.data(), window);
      for (size_t i = window; i < stream.size(); ++i) {
        // The byte leaving comes first, then the one entering. With window 4 and i = 4, stream[0]
        // leaves, stream[4] enters, and the new window starts at index 1.
        crc->Roll(&v.lo, &v.hi, stream[i - window], stream[i]);
        if (!(v == Extended(crc, Start(crc), stream.data() + i + 1 - window, window))) {
          CAPTURE(i);
          FAIL_TEST("rolled value differs");
        }
      }
      delete crc;
    }
  }
}

TEST_CASE("Unscramble undoes Scramble within the degree for every width") {
  std::mt19937_64 rng(5);
  for (crc_internal::CRCImpl* crc : WidthSamples(0)) {
    // Shifting a 128-bit value by 128 is undefined, so the full width gets its mask separately.
    const Uint128 mask = crc->degree_ == 128
                             ? ~Uint128{0}
                             : (Uint128{1} << crc->degree_) - 1;
    int changed = 0;
    for (int i = 0; i < 200; ++i) {
      // The input is cut to the degree because a register has no bits above it, and only such
      // values have to survive the round trip.
      const Uint128 x = crc_internal::MakeUint128(rng(), rng()) & mask;
      Value v{static_cast<uint64_t>(x), crc->degree_ > 64 ? static_cast<uint64_t>(x >> 64) : 0};
      const Value original = v;
      crc->Scramble(&v.lo, &v.hi);
      // Scramble must not spill past the degree, or the result would no longer be a valid
      // register.
      EXPECT((crc_internal::MakeUint128(v.lo, v.hi) & ~mask) == 0);
      if (!(v == original)) ++changed;
      crc->Unscramble(&v.lo, &v.hi);
      CAPTURE(crc->degree_);
      EXPECT(v == original);
    }
    // Rules out a Scramble that returns its input, which would pass the round trip. A few
    // unchanged values are tolerated, since degree 8 has only 256 values and one may map to
    // itself.
    EXPECT(changed > 190);
    delete crc;
  }
}

TEST_CASE("Objects of degree 64 or less never write hi") {
  constexpr uint64_t kSentinel = 0x5e5e5e5e5e5e5e5eULL;
  // The roll length is nonzero because Roll is among the calls below.
  for (crc_internal::CRCImpl* crc : WidthSamples(4)) {
    if (crc->degree_ > 64) {
      delete crc;
      continue;
    }
    CAPTURE(crc->degree_);
    uint64_t lo = 0;
    // A recognisable value in hi exposes a stray write, even one that stores zero.
    uint64_t hi = kSentinel;
    crc->Empty(&lo, &hi);
    // The count of 67 is the length of the text without its terminating null.
    crc->Extend(&lo, &hi, "some bytes to extend over, more than sixty-four of them in all, ok.",
                67);
    crc->ExtendByZeroes(&lo, &hi, 1000);
    crc->Concat(&lo, &hi, 1, 0, 10);
    crc->Scramble(&lo, &hi);
    crc->Unscramble(&lo, &hi);
    crc->Roll(&lo, &hi, 1, 2);
    EXPECT_EQ(hi, kSentinel);
    delete crc;
  }
}

TEST_CASE("Default shares one object per degree and roll length") {
  EXPECT(CRC::Default(32, 0) == CRC::Default(32, 0));
  // The roll length is part of the key, as the object's roll table depends on it.
  EXPECT(CRC::Default(32, 0) != CRC::Default(32, 8));
  EXPECT(CRC::Default(32, 8) == CRC::Default(32, 8));
  EXPECT(CRC::Default(128, 0) != CRC::Default(64, 0));
  // As Empty yields the polynomial, these constants pin the default polynomial of degree 128 in
  // both halves.
  EXPECT_EQ(Start(CRC::Default(128, 0)).hi, 0xeca61dca77452c88ULL);
  EXPECT_EQ(Start(CRC::Default(128, 0)).lo, 0x21fe865c87bc0e61ULL);
  const int degrees[] = {8, 16, 32, 64};
  const uint64_t listed[] = {0xaf, 0x9f18, 0xb9e50c1d, 0xab0547580daac74eULL};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Start(CRC::Default(degrees[i], 0)).lo, listed[i]);
}

TEST_CASE("Degrees out of range and deleting a default die (child process)") {
  // These are the nearest degrees on either side of the accepted range, 8 to 128.
  for (int degree : {7, 129}) {
    // The check aborts the process, so it runs in a child whose exit and output can be examined.
    const testing::ChildResult r = testing::RunInChild([degree] { CRC::Default(degree, 0); });
    EXPECT(r.Aborted());
    // The match includes the text of the checked expression, so rewording that condition means
    // updating this string.
    EXPECT(r.output.find("Check 8 <= degree && degree <= 128 failed: precondition") !=
           std::string::npos);
  }
  const testing::ChildResult zero =
      testing::RunInChild([] { crc_internal::CRCImpl::NewInternal(0, 0, 32, 0); });
  EXPECT(zero.output.find("Check lo != 0 || hi != 0 failed: precondition") != std::string::npos);
  // The object comes from Default, so the check in the CRCImpl destructor fires. Its message is
  // empty, which is why the expected output ends right after the colon.
  const testing::ChildResult del = testing::RunInChild([] { delete CRC::Default(16, 0); });
  EXPECT(del.Aborted());
  EXPECT(del.output.find("Check !this->is_default_ failed: ") != std::string::npos);
}

}  // namespace

TEST_CASE("The carry-less engines of degree 64 equal the table engine at every length to 4 KiB") {
  constexpr size_t kMaxLength = 4200;
  constexpr size_t kAlignments = 16;
  // The extra bytes cover the largest offset, 15, at the full length of 4200.
  const std::vector<uint8_t> data = RandomBytes(kMaxLength + kAlignments, 13);
  for (CRC::CRCName name : {CRC::CRC64_ECMA, CRC::CRC64_ISO}) {
    const CRC::Poly& poly = *crc_internal::LookupStandardPolyByName(name);
    // The default polynomial of degree 64 is run alongside each named one.
    for (const CRC::Poly& p : {poly, crc_internal::poly_list[64]}) {
      CAPTURE(p.lo);
      std::unique_ptr<crc_internal::CRCImpl> table(crc_internal::NewTableCRC(p.lo, 0, 64, 0));
      for (bool wide : {false, true}) {
        crc_internal::CRCImpl* unbuilt = crc_internal::NewClmulCRC64(wide);
        if (unbuilt == nullptr) continue;  // the processor lacks the instructions
        CAPTURE(wide);
        // BuildCRC receives the bare object and its polynomial, and the pointer it returns is what
        // the test owns and uses.
        std::unique_ptr<crc_internal::CRCImpl> clmul(
            crc_internal::BuildCRC(unbuilt, p.lo, 0, 64, 0));
        for (size_t align = 0; align < kAlignments; ++align) {
          const uint8_t* base = data.data() + align;
          for (size_t n = 0; n <= kMaxLength; ++n) {
            // A register that is not Empty, so that its bits are folded in too.
            const Value from{0x0123456789abcdefULL ^ n, 0};
            const Value want = Extended(table.get(), from, base, n);
            const Value got = Extended(clmul.get(), from, base, n);
            if (!(got == want)) {
              CAPTURE(n);
              CAPTURE(align);
              REQUIRE_EQ(got.lo, want.lo);
            }
          }
        }
      }
    }
  }
}
