// Cyclic redundancy checks for any generator polynomial of degree 8 to 128.
//
// A CRC value and a polynomial are 128-bit quantities passed as two words, `lo` (bits 0-63) and
// `hi` (bits 64-127); objects of degree 64 or less use `lo` only and never write `hi`. Values are
// bit-reflected: for degree d, bit d-1 holds the coefficient of x^0 and bit 0 that of x^(d-1); the
// polynomial is stored without its x^d term and bits at or above d are always zero. There is no
// pre- or post-inversion: the CRC of the empty string is the polynomial itself (`Empty`).
//
// Besides `Extend`, an object extends over a run of zero bytes in logarithmic time, concatenates
// two CRCs, rolls a CRC over a window of `roll_length` bytes and scrambles a value invertibly.
//
// Objects are immutable once built and every operation is const: any number of threads may use
// one object. `CRC::Default` hands out process-wide shared objects that are never freed; the
// operations on a built object neither allocate nor lock.
#ifndef UTIL_HASH_CRC_H_
#define UTIL_HASH_CRC_H_

#include <cstddef>
#include <cstdint>

class CRC {
 public:
  struct Poly {
    uint64_t lo;
    uint64_t hi;
    int32_t degree;
  };

  // The standard polynomials (see crc_internal::LookupStandardPolyByName).
  enum CRCName : int {
    CRC8_ITU = 0,
    CRC8_8D = 1,
    CRC8_DALLAS = 2,
    CRC8_DVB_S2 = 3,
    CRC8_SAE_J1850 = 4,
    CRC10 = 5,
    CRC11_FLEXRAY = 6,
    CRC12 = 7,
    CRC15_CAN = 8,
    CRC16_CCITT = 9,
    CRC16_DNP = 10,
    CRC16_IBM = 11,
    CRC24 = 12,
    CRC30_CDMA = 13,
    CRC32_IEEE = 14,
    CRC32C = 15,
    CRC32K = 16,
    CRC64_ISO = 17,
    CRC64_ECMA = 18,
  };

  virtual ~CRC();

  // Stores the CRC of the empty string (the polynomial).
  virtual void Empty(uint64_t* lo, uint64_t* hi) const = 0;
  // Extends the CRC in place over `length` bytes.
  virtual void Extend(uint64_t* lo, uint64_t* hi, const void* bytes, int64_t length) const = 0;
  // As Extend over `length` zero bytes, in time logarithmic in `length`.
  virtual void ExtendByZeroes(uint64_t* lo, uint64_t* hi, int64_t length) const = 0;
  // Turns the CRC of A into the CRC of A followed by B, given B's CRC and length.
  virtual void Concat(uint64_t* lo, uint64_t* hi, uint64_t b_lo, uint64_t b_hi,
                      int64_t b_length) const;
  // An invertible non-linear mixing of a CRC value, and its inverse.
  virtual void Scramble(uint64_t* lo, uint64_t* hi) const = 0;
  virtual void Unscramble(uint64_t* lo, uint64_t* hi) const = 0;
  // Advances the CRC of a window of roll-length bytes by one byte: `byte_out` leaves the window
  // at its start and `byte_in` enters at its end.
  virtual void Roll(uint64_t* lo, uint64_t* hi, uint8_t byte_out, uint8_t byte_in) const = 0;

  // The shared CRC of the default polynomial of `degree` (8 to 128, else fatal) for windows of
  // `roll_length` bytes, built on first use and never destroyed. Thread-safe; the caller must not
  // delete it.
  static CRC* Default(int degree, size_t roll_length);

 protected:
  CRC() = default;
  CRC(const CRC&) = delete;
  CRC& operator=(const CRC&) = delete;
};

#endif  // UTIL_HASH_CRC_H_
