// Fuzz target: every CRC engine for one polynomial against a bit-serial register.
//
// The engines are the object NewInternal picks (the CRC32C instruction engine, a carry-less
// multiply engine of degree 64 or a table engine), the table engine, both carry-less engines for
// any polynomial of degree 64, and the shared default object when the polynomial is its degree's
// default. Each one's Empty, Extend (whole input at sixteen start alignments and one chosen one,
// many lengths, and in pieces of chosen sizes, all-zero pieces optionally by ExtendByZeroes),
// Concat of the pieces' own CRCs, ExtendByZeroes over a chosen run of up to 2^63 - 1 bytes, Roll
// along the input and Scramble / Unscramble are checked against a reference written from the
// definitions: one byte at a time through the register, zero runs as multiplication by x^(8n)
// modulo the polynomial, a rolled window as the window's own CRC from Empty. Every buffer ends
// where its data does, so that a read past it is an AddressSanitizer report; objects of degree 64
// or less must leave `hi` alone. For the zlib polynomial the results must also equal zlib's crc32.
//
// Input (missing bytes read as zero):
//   byte 0      bits 0-1 the polynomial: 0 the standard one of index byte1 % 19, 1 the default of
//               degree 8 + byte1 % 121, 2 any of degree 8 + byte1 % 121, 3 any of degree 32, 64,
//               128 or 64 (byte1 & 3), from bytes 2-17; bit 2 start from bytes 18-33 instead of
//               Empty; bit 3 extend all-zero pieces by ExtendByZeroes; bit 4 repeat the data to
//               ((byte0 >> 5) + 1) · 625 bytes
//   bytes 2-17  polynomial, low word first (masked to the degree; zero becomes x^d + 1)
//   bytes 18-33 start value, low word first (masked to the degree)
//   bytes 34-35 roll length % 1025 (the default object's is that % 4)
//   bytes 36-43 zero-run length, masked to the low (byte 44 % 64) bits
//   byte 45     an extra start alignment % 64
//   byte 46     the number of pieces % 33, then one byte per piece: b < 200 is b bytes, else
//               (b - 200) · 64; the last piece takes what is left
//   the rest    the data, at most 5000 bytes
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/log/check.h"
#include "testing/fuzz_input.h"
#include "util/hash/crc.h"
#include "util/hash/internal/crc_internal.h"

namespace {

using crc_internal::Uint128;

constexpr size_t kCrcFuzzMaxDataBytes = 5000;
constexpr size_t kCrcFuzzRepeatUnitBytes = 625;
constexpr size_t kCrcFuzzMaxPieces = 32;
constexpr size_t kCrcFuzzAlignments = 16;
constexpr size_t kCrcFuzzMaxRollBytes = 1024;
constexpr size_t kCrcFuzzDefaultRolls = 4;
constexpr size_t kCrcFuzzAllLengthsUpTo = 64;
constexpr size_t kCrcFuzzLastLengths = 16;
constexpr size_t kCrcFuzzHeaderBytes = 47;
constexpr uint64_t kHiSentinel = 0x5e5e5e5e5e5e5e5eULL;

using Input = testing::FuzzInput;

std::string Hex(Uint128 v) {
  char text[40];
  snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(v >> 64),
           static_cast<unsigned long long>(v));
  return text;
}

// ---- the reference, from the definitions ----

// Polynomials of degree below d, reflected: bit d-1 is the coefficient of x^0.
struct Field {
  Uint128 poly;
  int degree;

  Uint128 Mask() const {
    return degree == 128 ? ~Uint128{0} : (Uint128{1} << degree) - 1;
  }
  Uint128 One() const { return Uint128{1} << (degree - 1); }
  Uint128 TimesX(Uint128 v) const { return (v & 1) != 0 ? (v >> 1) ^ poly : v >> 1; }
  // The register after `n` bytes: each byte enters at x^0..x^7, then eight shifts.
  Uint128 Extend(Uint128 c, const uint8_t* p, size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int b = 0; b < 8; ++b) c = TimesX(c);
    }
    return c;
  }
  Uint128 Multiply(Uint128 a, Uint128 b) const {
    Uint128 r = 0;
    for (int k = 0; k < degree; ++k) {
      if (((a >> (degree - 1 - k)) & 1) != 0) r ^= b;
      b = TimesX(b);
    }
    return r;
  }
  // x^(8n) modulo the polynomial, by squaring from the exponent's top bit.
  Uint128 ZeroBytesFactor(uint64_t n) const {
    const Uint128 e = static_cast<Uint128>(n) * 8;
    int top = 127;
    while (top >= 0 && ((e >> top) & 1) == 0) --top;
    Uint128 r = One();
    for (int bit = top; bit >= 0; --bit) {
      r = Multiply(r, r);
      if (((e >> bit) & 1) != 0) r = TimesX(r);
    }
    return r;
  }
};

// ---- the engines ----

struct Engine {
  const char* name;
  const CRC* crc;
  size_t roll_length;
};

class Subject {
 public:
  Subject(const Field& field, const Engine& engine) : f_(field), e_(engine) {}

  Uint128 Empty() const {
    uint64_t lo = 0;
    uint64_t hi = kHiSentinel;
    e_.crc->Empty(&lo, &hi);
    return Take(lo, hi, "Empty");
  }
  Uint128 Extend(Uint128 v, const uint8_t* p, size_t n) const {
    uint64_t lo;
    uint64_t hi;
    Give(v, &lo, &hi);
    e_.crc->Extend(&lo, &hi, p, static_cast<int64_t>(n));
    return Take(lo, hi, "Extend");
  }
  Uint128 ExtendByZeroes(Uint128 v, int64_t n) const {
    uint64_t lo;
    uint64_t hi;
    Give(v, &lo, &hi);
    e_.crc->ExtendByZeroes(&lo, &hi, n);
    return Take(lo, hi, "ExtendByZeroes");
  }
  Uint128 Concat(Uint128 a, Uint128 b, size_t b_length) const {
    uint64_t lo;
    uint64_t hi;
    Give(a, &lo, &hi);
    e_.crc->Concat(&lo, &hi, static_cast<uint64_t>(b), static_cast<uint64_t>(b >> 64),
                   static_cast<int64_t>(b_length));
    return Take(lo, hi, "Concat");
  }
  Uint128 Scramble(Uint128 v) const {
    uint64_t lo;
    uint64_t hi;
    Give(v, &lo, &hi);
    e_.crc->Scramble(&lo, &hi);
    return Take(lo, hi, "Scramble");
  }
  Uint128 Unscramble(Uint128 v) const {
    uint64_t lo;
    uint64_t hi;
    Give(v, &lo, &hi);
    e_.crc->Unscramble(&lo, &hi);
    return Take(lo, hi, "Unscramble");
  }
  Uint128 Roll(Uint128 v, uint8_t out, uint8_t in) const {
    uint64_t lo;
    uint64_t hi;
    Give(v, &lo, &hi);
    e_.crc->Roll(&lo, &hi, out, in);
    return Take(lo, hi, "Roll");
  }

  // Aborts with the polynomial, the engine and what was computed when got != want; `what` is
  // the text, or makes it.
  template <typename What>
  void Expect(Uint128 got, Uint128 want, const What& what) const {
    if (got == want) return;
    std::string text;
    if constexpr (std::is_invocable_v<What>) {
      text = what();
    } else {
      text = what;
    }
    CHECK(got == want) << e_.name << " engine, degree " << f_.degree << ", polynomial "
                       << Hex(f_.poly) << ": " << text << " is " << Hex(got) << ", not "
                       << Hex(want);
  }

 private:
  bool Wide() const { return f_.degree > 64; }
  void Give(Uint128 v, uint64_t* lo, uint64_t* hi) const {
    *lo = static_cast<uint64_t>(v);
    *hi = Wide() ? static_cast<uint64_t>(v >> 64) : kHiSentinel;
  }
  Uint128 Take(uint64_t lo, uint64_t hi, const char* op) const {
    if (Wide()) return crc_internal::MakeUint128(lo, hi);
    CHECK(hi == kHiSentinel) << e_.name << " engine, degree " << f_.degree << ": " << op
                             << " wrote hi";
    return lo;
  }

  const Field& f_;
  const Engine& e_;
};

// A copy of [p, p + n) at offset `align` of an allocation that ends with it.
class ExactCopy {
 public:
  ExactCopy(const uint8_t* p, size_t n, size_t align)
      : storage_(new uint8_t[align + n]), data_(storage_.get() + align) {
    if (n > 0) memcpy(data_, p, n);
  }
  const uint8_t* data() const { return data_; }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* data_;
};

struct Plan {
  Field field{};
  bool from_value = false;
  bool zero_pieces_by_zeroes = false;
  bool standard_zlib = false;
  bool default_poly = false;
  Uint128 start_value = 0;
  size_t roll_length = 0;
  uint64_t zero_run = 0;
  size_t extra_align = 0;
  std::vector<size_t> pieces;
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::vector<uint8_t> repeated;  // the data when it repeats the input
};

Plan ReadPlan(const uint8_t* bytes, size_t size) {
  Input in(bytes, size);
  Plan plan;
  const uint8_t mode = in.Byte();
  const uint8_t which = in.Byte();
  const uint64_t poly_lo = in.Uint64();
  const uint64_t poly_hi = in.Uint64();
  int degree = 8 + which % 121;
  Uint128 poly = crc_internal::MakeUint128(poly_lo, poly_hi);
  switch (mode & 3) {
    case 0: {
      const CRC::Poly* p =
          crc_internal::LookupStandardPolyByName(static_cast<CRC::CRCName>(which % 19));
      poly = crc_internal::MakeUint128(p->lo, p->hi);
      degree = p->degree;
      break;
    }
    case 1: {
      const CRC::Poly& p = crc_internal::poly_list[degree];
      poly = crc_internal::MakeUint128(p.lo, p.hi);
      plan.default_poly = true;
      break;
    }
    case 3: {
      static constexpr int kFullDegrees[4] = {32, 64, 128, 64};
      degree = kFullDegrees[which & 3];
      break;
    }
    default:
      break;
  }
  plan.field.degree = degree;
  plan.field.poly = poly & plan.field.Mask();
  if (plan.field.poly == 0) plan.field.poly = plan.field.One();
  plan.standard_zlib = degree == 32 && plan.field.poly == 0xedb88320u;
  plan.from_value = (mode & 4) != 0;
  plan.zero_pieces_by_zeroes = (mode & 8) != 0;
  const uint64_t start_lo = in.Uint64();
  const uint64_t start_hi = in.Uint64();
  plan.start_value = crc_internal::MakeUint128(start_lo, start_hi) & plan.field.Mask();
  const size_t roll_lo = in.Byte();
  plan.roll_length = (roll_lo | size_t{in.Byte()} << 8) % (kCrcFuzzMaxRollBytes + 1);
  const uint64_t zero_run = in.Uint64();
  const int zero_bits = in.Byte() % 64;
  plan.zero_run = zero_run & ((uint64_t{1} << zero_bits) - 1);
  plan.extra_align = in.Byte() % 64;
  const size_t count = in.Byte() % (kCrcFuzzMaxPieces + 1);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = in.Byte();
    plan.pieces.push_back(b < 200 ? b : (b - size_t{200}) * 64);
  }
  plan.data = in.rest();
  plan.size = std::min(in.left(), kCrcFuzzMaxDataBytes);
  if ((mode & 16) != 0 && plan.size > 0) {
    const size_t length = std::min(((mode >> 5) + size_t{1}) * kCrcFuzzRepeatUnitBytes,
                                   kCrcFuzzMaxDataBytes);
    plan.repeated.reserve(length);
    while (plan.repeated.size() < length) {
      plan.repeated.insert(plan.repeated.end(), plan.data,
                           plan.data + std::min(plan.size, length - plan.repeated.size()));
    }
    plan.data = plan.repeated.data();
    plan.size = length;
  }
  return plan;
}

std::vector<Engine> MakeEngines(const Plan& plan,
                                std::vector<std::unique_ptr<crc_internal::CRCImpl>>* owned) {
  const uint64_t lo = static_cast<uint64_t>(plan.field.poly);
  const uint64_t hi = static_cast<uint64_t>(plan.field.poly >> 64);
  const int degree = plan.field.degree;
  std::vector<Engine> engines;
  auto add = [&](const char* name, crc_internal::CRCImpl* crc) {
    owned->emplace_back(crc);
    engines.push_back({name, crc, plan.roll_length});
  };
  add("NewInternal", crc_internal::CRCImpl::NewInternal(lo, hi, degree, plan.roll_length));
  add("table", crc_internal::NewTableCRC(lo, hi, degree, plan.roll_length));
  if (degree == 64) {
    for (const bool wide : {false, true}) {
      crc_internal::CRCImpl* unbuilt = crc_internal::NewClmulCRC64(wide);
      if (unbuilt == nullptr) continue;
      add(wide ? "clmul-wide" : "clmul",
          crc_internal::BuildCRC(unbuilt, lo, 0, degree, plan.roll_length));
    }
  }
  if (plan.default_poly) {
    // The shared objects are never freed: a few roll lengths only.
    const size_t roll = plan.roll_length % kCrcFuzzDefaultRolls;
    engines.push_back({"Default", CRC::Default(degree, roll), roll});
  }
  return engines;
}

// What every engine must compute, from the reference alone.
class Expected {
 public:
  explicit Expected(const Plan& plan) : plan_(plan), f_(plan.field) {
    const size_t n = plan.size;
    start_ = plan.from_value ? plan.start_value : f_.poly;
    prefix_.resize(n + 1);
    prefix_[0] = start_;
    for (size_t i = 0; i < n; ++i) prefix_[i + 1] = f_.Extend(prefix_[i], plan.data + i, 1);
    size_t offset = 0;
    for (size_t i = 0; i <= plan.pieces.size(); ++i) {
      const size_t len =
          i == plan.pieces.size() ? n - offset : std::min(plan.pieces[i], n - offset);
      pieces_.push_back({offset, len, f_.Extend(f_.poly, plan.data + offset, len)});
      offset += len;
    }
    zero_run_ = f_.Multiply(prefix_[n], f_.ZeroBytesFactor(plan.zero_run));
  }

  struct Piece {
    size_t offset;
    size_t length;
    Uint128 own;  // its CRC from Empty
  };

  Uint128 start() const { return start_; }
  // The CRC from the start value of the first m bytes.
  Uint128 Prefix(size_t m) const { return prefix_[m]; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The whole data's CRC extended over the zero run.
  Uint128 ZeroRun() const { return zero_run_; }

  // The CRC from Empty of each window of `window` bytes in turn (window <= the data's size).
  // The byte leaving at a window's start contributed (CRC(that byte) - Empty) · x^(8 · window),
  // affine in the byte: the constant part and one term per bit.
  const std::vector<Uint128>& Windows(size_t window) {
    std::vector<Uint128>& windows = windows_[window];
    if (!windows.empty()) return windows;
    const Uint128 shift = f_.ZeroBytesFactor(window);
    auto leaving_of = [&](uint8_t byte) {
      return f_.Multiply(f_.Extend(f_.poly, &byte, 1) ^ f_.poly, shift);
    };
    const Uint128 constant = leaving_of(0);
    Uint128 leaving[256];
    leaving[0] = constant;
    for (int bit = 1; bit < 256; bit <<= 1) {
      leaving[bit] = leaving_of(static_cast<uint8_t>(bit));
      for (int low = 1; low < bit; ++low) leaving[bit | low] = leaving[bit] ^ leaving[low] ^ constant;
    }
    const uint8_t* d = plan_.data;
    windows.push_back(f_.Extend(f_.poly, d, window));
    for (size_t i = window; i < plan_.size; ++i) {
      windows.push_back(f_.Extend(windows.back(), d + i, 1) ^ leaving[d[i - window]]);
    }
    return windows;
  }

 private:
  const Plan& plan_;
  const Field& f_;
  Uint128 start_ = 0;
  std::vector<Uint128> prefix_;
  std::vector<Piece> pieces_;
  Uint128 zero_run_ = 0;
  std::map<size_t, std::vector<Uint128>> windows_;
};

void CheckEngine(const Plan& plan, const Engine& engine, Expected* expected) {
  const Field& f = plan.field;
  const Subject s(f, engine);
  const size_t n = plan.size;
  const Uint128 start = expected->start();
  const Uint128 empty = f.poly;

  s.Expect(s.Empty(), f.poly, "Empty");

  // The whole input at every start alignment, and many of its prefixes.
  for (size_t align = 0; align <= kCrcFuzzAlignments; ++align) {
    const size_t a = align == kCrcFuzzAlignments ? plan.extra_align : align;
    const ExactCopy copy(plan.data, n, a);
    s.Expect(s.Extend(start, copy.data(), n), expected->Prefix(n), [&] {
      return "Extend of " + std::to_string(n) + " bytes at alignment " + std::to_string(a);
    });
  }
  for (size_t m = 0; m <= n; ++m) {
    if (m > kCrcFuzzAllLengthsUpTo && m + kCrcFuzzLastLengths < n) continue;
    const size_t a = (m + plan.extra_align) % 64;
    const ExactCopy copy(plan.data, m, a);
    s.Expect(s.Extend(start, copy.data(), m), expected->Prefix(m), [&] {
      return "Extend of the first " + std::to_string(m) + " bytes at alignment " +
             std::to_string(a);
    });
  }

  // In pieces: extended one after the other, and concatenated from each piece's own CRC.
  Uint128 piecewise = start;
  Uint128 joined = start;
  for (const Expected::Piece& piece : expected->pieces()) {
    const size_t len = piece.length;
    const size_t end = piece.offset + len;
    const ExactCopy copy(plan.data + piece.offset, len, (piece.offset + plan.extra_align) % 64);
    const bool all_zero =
        std::all_of(copy.data(), copy.data() + len, [](uint8_t b) { return b == 0; });
    if (plan.zero_pieces_by_zeroes && all_zero) {
      piecewise = s.ExtendByZeroes(piecewise, static_cast<int64_t>(len));
    } else {
      piecewise = s.Extend(piecewise, copy.data(), len);
    }
    auto where = [&] {
      return "the piece of " + std::to_string(len) + " bytes at offset " +
             std::to_string(piece.offset);
    };
    s.Expect(piecewise, expected->Prefix(end), [&] { return "the CRC after " + where(); });
    const Uint128 own = s.Extend(empty, copy.data(), len);
    s.Expect(own, piece.own, [&] { return "the CRC from Empty of " + where(); });
    joined = s.Concat(joined, own, len);
    s.Expect(joined, expected->Prefix(end), [&] { return "Concat up to " + where(); });
  }

  // zlib starts from all ones and inverts at the end: its value z continues the register ~z.
  if (plan.standard_zlib) {
    const uint32_t z = static_cast<uint32_t>(plan.start_value);
    const uint32_t got = static_cast<uint32_t>(s.Extend(~z, plan.data, n)) ^ 0xffffffffu;
    s.Expect(got, crc32_z(z, plan.data, n), "zlib's crc32 from " + Hex(z));
  }

  // A zero run, in time logarithmic in its length.
  const Uint128 whole = expected->Prefix(n);
  s.Expect(s.ExtendByZeroes(whole, static_cast<int64_t>(plan.zero_run)), expected->ZeroRun(),
           "ExtendByZeroes over " + std::to_string(plan.zero_run) + " bytes");

  // Rolling a window along the input.
  const size_t window = engine.roll_length;
  if (window <= n) {
    const std::vector<Uint128>& windows = expected->Windows(window);
    Uint128 rolled = s.Extend(empty, plan.data, window);
    s.Expect(rolled, windows[0], "the first window's CRC");
    for (size_t i = window; i < n; ++i) {
      rolled = s.Roll(rolled, plan.data[i - window], plan.data[i]);
      s.Expect(rolled, windows[i + 1 - window], [&] {
        return "Roll to the window at " + std::to_string(i + 1 - window) + " of " +
               std::to_string(window) + " bytes";
      });
    }
    // The reference's own rolling, against the last window straight.
    CHECK(windows.back() == f.Extend(f.poly, plan.data + n - window, window))
        << "the reference rolls wrongly";
  }

  // Scramble is a bijection on values of the degree.
  for (const Uint128 v : {start, whole, empty, f.Mask()}) {
    const Uint128 scrambled = s.Scramble(v);
    s.Expect(scrambled & ~f.Mask(), 0, "the bits above the degree of Scramble(" + Hex(v) + ")");
    s.Expect(s.Unscramble(scrambled), v, "Unscramble(Scramble(" + Hex(v) + "))");
    const Uint128 unscrambled = s.Unscramble(v);
    s.Expect(unscrambled & ~f.Mask(), 0,
             "the bits above the degree of Unscramble(" + Hex(v) + ")");
    s.Expect(s.Scramble(unscrambled), v, "Scramble(Unscramble(" + Hex(v) + "))");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kCrcFuzzHeaderBytes) return 0;
  const Plan plan = ReadPlan(data, size);
  Expected expected(plan);
  std::vector<std::unique_ptr<crc_internal::CRCImpl>> owned;
  const std::vector<Engine> engines = MakeEngines(plan, &owned);
  for (const Engine& engine : engines) CheckEngine(plan, engine, &expected);

  // Objects of one polynomial are interchangeable: the same scrambled values.
  const Uint128 whole = expected.Prefix(plan.size);
  const Uint128 scrambled = Subject(plan.field, engines[0]).Scramble(whole);
  for (const Engine& engine : engines) {
    Subject(plan.field, engine)
        .Expect(Subject(plan.field, engine).Scramble(whole), scrambled,
                std::string("Scramble as the ") + engines[0].name + " engine has it");
  }
  return 0;
}
