// Test support: assembles line-table units byte by byte, in either byte order and either DWARF
// format, for tests that need units no compiler writes.
#ifndef UTIL_DEBUGINFO_TESTING_UNIT_WRITER_H_
#define UTIL_DEBUGINFO_TESTING_UNIT_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dwarf2reader {
namespace line_testing {

// Appends values; the line-program helpers write whole opcodes.
class Writer {
 public:
  explicit Writer(bool big_endian = false) : big_endian_(big_endian) {}

  Writer& U8(uint64_t v);
  Writer& Fixed(uint64_t v, int bytes);
  Writer& Uleb(uint64_t v);
  Writer& Sleb(int64_t v);
  Writer& Str(std::string_view text);  // with its NUL
  Writer& Raw(std::string_view bytes);

  // Line-program opcodes with the standard numbering.
  Writer& SetAddress(uint64_t address, int address_size = 8);
  Writer& EndSequence();
  Writer& SetDiscriminator(uint64_t d);
  Writer& Extended(uint8_t sub_opcode, std::string_view operands);
  Writer& Copy() { return U8(1); }
  Writer& AdvancePc(uint64_t n) { return U8(2).Uleb(n); }
  Writer& AdvanceLine(int64_t n) { return U8(3).Sleb(n); }
  Writer& SetFile(uint64_t n) { return U8(4).Uleb(n); }
  Writer& SetColumn(uint64_t n) { return U8(5).Uleb(n); }
  Writer& NegateStmt() { return U8(6); }
  Writer& SetBasicBlock() { return U8(7); }
  Writer& ConstAddPc() { return U8(8); }
  Writer& FixedAdvancePc(uint16_t n) { return U8(9).Fixed(n, 2); }

  const std::string& bytes() const { return out_; }
  bool big_endian() const { return big_endian_; }

 private:
  const bool big_endian_;
  std::string out_;
};

// A unit's header fields; `tables` holds the directory and file tables as written after the
// standard opcode lengths, `program` the line program.
struct UnitLayout {
  uint16_t version = 4;
  bool dwarf64 = false;
  bool big_endian = false;
  uint8_t address_size = 8;  // written from version 5 on
  uint8_t segment_selector_size = 0;
  uint8_t min_insn_length = 1;
  int8_t line_base = -5;
  uint8_t line_range = 14;
  uint8_t opcode_base = 13;
  // Lengths of opcodes 1 to opcode_base - 1 (the standard ones, then 1 for each further opcode,
  // unless set).
  std::vector<uint8_t> opcode_lengths;
  std::string tables;
  std::string program;
};

// The unit's bytes, initial length first.
std::string Assemble(const UnitLayout& layout);

// Version-2 to 4 tables: directory names, then files as (name, directory number).
std::string TablesV4(const std::vector<std::string>& dirs,
                     const std::vector<std::pair<std::string, uint64_t>>& files);

}  // namespace line_testing
}  // namespace dwarf2reader

#endif  // UTIL_DEBUGINFO_TESTING_UNIT_WRITER_H_
