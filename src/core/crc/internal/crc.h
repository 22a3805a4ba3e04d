// The CRC32C engines. A CRC value inside an engine is reflected (bit 31 holds the coefficient of
// x^0, bit 0 that of x^31) and carries no inversion; the public functions of crc32c.h add it.
//
// `CRC::Crc32c()` is the one engine of the process, chosen once from the processor model and
// never destroyed. Engines are immutable after construction and every operation is reentrant.
// `NewCrcEngine` builds a particular engine, so that each can be exercised and measured.
#ifndef CORE_CRC_INTERNAL_CRC_H_
#define CORE_CRC_INTERNAL_CRC_H_

#include <cstddef>
#include <cstdint>

namespace core {
namespace crc_internal {

class CRC {
 public:
  virtual ~CRC();

  // The value an engine starts from: the reflected polynomial.
  virtual void Empty(uint32_t* crc) const = 0;
  // Extends *crc over `length` bytes.
  virtual void Extend(uint32_t* crc, const void* bytes, size_t length) const = 0;
  // Extends *crc over `length` zero bytes without touching memory.
  virtual void ExtendByZeroes(uint32_t* crc, size_t length) const = 0;
  // Inverse of ExtendByZeroes.
  virtual void UnextendByZeroes(uint32_t* crc, size_t length) const = 0;
  // *crc_a becomes the CRC of A followed by B.
  virtual void Concat(uint32_t* crc_a, uint32_t crc_b, size_t length_b) const;
  // A reversible mixing of a CRC value, and its inverse.
  virtual void Scramble(uint32_t* crc) const = 0;
  virtual void Unscramble(uint32_t* crc) const = 0;

  // The process-wide engine, built on first use.
  static CRC* Crc32c();

 protected:
  CRC() = default;
};

class CRCImpl : public CRC {
 public:
  static constexpr uint32_t kCrc32cPoly = 0x82F63B78;
  // The polynomial that runs the CRC backwards: bit-reverse((P << 1) ^ 1).
  static constexpr uint32_t kCrc32cUnextendPoly = 0x8F6E37A0;

  void Empty(uint32_t* crc) const override { *crc = kCrc32cPoly; }
  virtual void InitTables() = 0;

  // The engine for this processor, tables initialised.
  static CRCImpl* NewInternal();

  // Fills word_count tables of 256 entries: table[j][b] is the contribution of byte b when it
  // is byte j (counting back from the last) of a word whose top-bit contribution is `last`.
  static void FillWordTable(uint32_t poly, uint32_t last, int word_count, uint32_t (*table)[256]);
  // Multipliers for a × 16^d zero bytes at entry 15·d + a − 1; returns the entry count.
  static int FillZeroesTable(uint32_t poly, uint32_t* table);
};

// The table-driven engine; it works on every processor.
class CRC32 : public CRCImpl {
 public:
  CRC32() = default;
  ~CRC32() override;

  void Extend(uint32_t* crc, const void* bytes, size_t length) const override;
  void ExtendByZeroes(uint32_t* crc, size_t length) const override;
  void UnextendByZeroes(uint32_t* crc, size_t length) const override;
  void Scramble(uint32_t* crc) const override;
  void Unscramble(uint32_t* crc) const override;
  void InitTables() override;

 private:
  // Multiplies *crc by x^(8·length) with the given zeroes and byte tables.
  static void ExtendByZeroesImpl(uint32_t* crc, size_t length, const uint32_t zeroes[256],
                                 uint32_t poly);

  uint32_t table0_[256] = {};      // one byte
  uint32_t zeroes_[256] = {};      // 240 used
  uint32_t table_[4][256] = {};    // four bytes followed by twelve zero bytes
  uint32_t reverse_table0_[256] = {};
  uint32_t reverse_zeroes_[256] = {};
};

// The engines a caller can ask for by name.
enum class CrcEngineKind {
  kTable,              // CRC32, no processor extension
  kStreams3Pclmul1,    // three crc32 streams, one carry-less-multiplication stream
  kStreams3Pclmul2,    // three crc32 streams, two carry-less-multiplication streams
  kStreams3,           // three crc32 streams
  kStreams1Pclmul1,    // one crc32 stream, one carry-less-multiplication stream
  kWideFold,           // folding with 512-bit carry-less multiplication
};

// A new engine of the given kind, tables initialised; the caller owns it. The accelerated kinds
// need SSE4.2 and PCLMULQDQ; kWideFold also CpuHasWideClmul() (clmul_fold.h).
CRCImpl* NewCrcEngine(CrcEngineKind kind);

// The accelerated engine for this processor, or null when the processor lacks the instructions.
CRCImpl* TryNewCRC32AcceleratedX86ARMCombined();

}  // namespace crc_internal
}  // namespace core

#endif  // CORE_CRC_INTERNAL_CRC_H_
