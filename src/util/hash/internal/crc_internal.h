// The machinery behind CRC: the shared base of the implementations, the table-driven engines for
// 32-, 64- and 128-bit registers, the table builders and the process-wide polynomial lists.
//
// Every engine owns its tables inline and is immutable once `InitTables` has run; building
// allocates a scratch array that is released before the constructor returns. A table of entries of
// one width serves every degree up to that width: values never have bits at or above the degree.
#ifndef UTIL_HASH_INTERNAL_CRC_INTERNAL_H_
#define UTIL_HASH_INTERNAL_CRC_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "util/hash/crc.h"

namespace crc_internal {

using Uint128 = unsigned __int128;

inline constexpr int kMinDegree = 8;
inline constexpr int kMaxDegree = 128;
inline constexpr int kNumStandardPolys = 19;
inline constexpr size_t kTableSize = 256;

inline Uint128 MakeUint128(uint64_t lo, uint64_t hi) {
  return (static_cast<Uint128>(hi) << 64) | lo;
}

class CRCImpl : public CRC {
 public:
  ~CRCImpl() override;

  void Empty(uint64_t* lo, uint64_t* hi) const override;

  // Builds the object's tables from its polynomial, degree and roll length.
  virtual void InitTables() = 0;

  // A new object for the polynomial (lo, hi) of `degree` (8 to 128, non-zero, else fatal): the
  // accelerated one where one exists, else a table-driven engine. Owned by the caller.
  static CRCImpl* NewInternal(uint64_t lo, uint64_t hi, int degree, size_t roll_length);

  // Table builders over 128-bit scratch entries.
  //
  // Fills `word_size` tables of 256 entries: table i serves byte word_size-1-i of a
  // little-endian word, entry 0x80 of table 0 is `last`.
  static void FillWordTable(Uint128 poly, Uint128 last, int word_size, Uint128 (*tables)[256]);
  // Fills the multipliers for runs of 256·16^k zero bytes; returns the number of entries.
  static int FillZeroesTable(Uint128 poly, int degree, Uint128* table);
  // Fills the table of the byte leaving a window of crc's roll length.
  static void FillRollTable(const CRCImpl* crc, Uint128* table);

  bool is_default_ = false;
  CRCImpl* next_ = nullptr;  // the next default object of the same degree
  size_t roll_length_ = 0;
  int32_t degree_ = 0;
  int32_t rotation_ = 0;  // degree / 2 + 1, the rotation of Scramble
  uint64_t poly_lo_ = 0;
  uint64_t poly_hi_ = 0;

 protected:
  CRCImpl() = default;

  // The value as one 128-bit quantity, and back (the upper word only above degree 64).
  static Uint128 Load(const uint64_t* lo, const uint64_t* hi) { return MakeUint128(*lo, *hi); }
};

// The table-driven engine for a register of `Word` (32 or 64 bits) reading words of `kWordBytes`.
template <typename Word, int kWordBytes>
class CRCWordEngine : public CRCImpl {
 public:
  void Extend(uint64_t* lo, uint64_t* hi, const void* bytes, int64_t length) const override;
  void ExtendByZeroes(uint64_t* lo, uint64_t* hi, int64_t length) const override;
  void Scramble(uint64_t* lo, uint64_t* hi) const override;
  void Unscramble(uint64_t* lo, uint64_t* hi) const override;
  void Roll(uint64_t* lo, uint64_t* hi, uint8_t byte_out, uint8_t byte_in) const override;
  void InitTables() override;

 protected:
  Word ExtendWord(Word crc, const uint8_t* p, int64_t length) const;
  Word ZeroesWord(Word crc, int64_t length) const;
  Word MultiplyMod(Word a, Word b) const;
  Word ExtendZeroWord(Word crc) const;  // through the byte table by kWordBytes zero bytes
  Word WordLookup(Word s) const;        // advances a stream's word by four words

  Word byte_[kTableSize];
  Word roll_[kTableSize];
  Word zeroes_[kTableSize];
  Word word_[kWordBytes][kTableSize];
};

// Degrees 8 to 32.
class CRC32 : public CRCWordEngine<uint32_t, 4> {};
// Degrees 33 to 64.
class CRC64 : public CRCWordEngine<uint64_t, 8> {};

// Degrees 65 to 128: 128-bit entries, 4-byte words.
class alignas(16) CRC128 : public CRCImpl {
 public:
  void Extend(uint64_t* lo, uint64_t* hi, const void* bytes, int64_t length) const override;
  void ExtendByZeroes(uint64_t* lo, uint64_t* hi, int64_t length) const override;
  void Scramble(uint64_t* lo, uint64_t* hi) const override;
  void Unscramble(uint64_t* lo, uint64_t* hi) const override;
  void Roll(uint64_t* lo, uint64_t* hi, uint8_t byte_out, uint8_t byte_in) const override;
  void InitTables() override;

 private:
  Uint128 ExtendValue(Uint128 crc, const uint8_t* p, int64_t length) const;
  Uint128 ExtendZeroWord(Uint128 crc) const;
  Uint128 WordLookup(uint32_t s) const;

  Uint128 byte_[kTableSize];
  Uint128 roll_[kTableSize];
  Uint128 zeroes_[kTableSize];
  Uint128 word_[4][kTableSize];
};

// val = val · m mod poly, bit-serially, for polynomials of `degree`.
void PolyMultiply(Uint128* val, Uint128 m, Uint128 poly, int degree);

// The table-driven engine for the polynomial, built, whatever accelerated form exists.
CRCImpl* NewTableCRC(uint64_t lo, uint64_t hi, int degree, size_t roll_length);

// An unbuilt table-driven engine of the width that `degree` needs.
CRCImpl* AllocateTableCRC(int degree);
// Sets the fields of an unbuilt object and builds its tables; returns it.
CRCImpl* BuildCRC(CRCImpl* crc, uint64_t lo, uint64_t hi, int degree, size_t roll_length);

// An unbuilt accelerated CRC32C object when (lo, hi, degree) is the CRC32C polynomial, else null.
CRCImpl* TryNewCRC32AcceleratedX86ARMCombined(uint64_t lo, uint64_t hi, int degree);
// An unbuilt carry-less-multiply engine for a polynomial of degree 64 where the processor has
// the instructions, else null.
CRCImpl* TryNewCRCHWPolyMul(uint64_t lo, uint64_t hi, int degree);
// An unbuilt carry-less-multiply engine of degree 64, folding with 512-bit vectors when
// `wide_vectors`; null when the processor lacks what it needs.
CRCImpl* NewClmulCRC64(bool wide_vectors);

struct StandardPoly {
  CRC::CRCName name;
  CRC::Poly poly;
};
extern const StandardPoly standard_poly_list[kNumStandardPolys];
// The default polynomial of each degree, indexed by degree (entries below 8 are unused).
extern const CRC::Poly poly_list[kMaxDegree + 1];

// The standard polynomial `name`, or null for a value outside the list.
const CRC::Poly* LookupStandardPolyByName(CRC::CRCName name);

// The shared object for `poly` of `degree` and `roll_length`, made on first request.
CRCImpl* MakeDefault(int degree, const CRC::Poly* poly, size_t roll_length);

// 256 zero bytes, the source of short zero runs.
extern const uint8_t zeroes[256];

// The scramble addend; each width uses its low `degree`-wide part.
inline constexpr uint64_t kScrambleLo = 0x9e3779b97f4a7c15ULL;
inline constexpr uint64_t kScrambleHi = 0xc2b2ae3d27d4eb4fULL;

}  // namespace crc_internal

#endif  // UTIL_HASH_INTERNAL_CRC_INTERNAL_H_
