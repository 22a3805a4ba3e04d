/*
 * Encodes line-table units into a byte string for tests. Writer appends numbers, strings and
 * opcodes and returns itself, so calls chain; Assemble lays out a unit from a UnitLayout, whose
 * `tables` can come from TablesV4 and whose `program` from another Writer. That Writer needs the
 * same byte order as the layout, because Assemble copies both strings in unchanged.
 */
#include "util/debuginfo/testing/unit_writer.h"

namespace dwarf2reader {
namespace line_testing {
namespace {

// Operand counts, where entry i belongs to opcode i + 1: advance_pc, opcode 2, takes one.
constexpr uint8_t kStandardOpcodeLengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

}  // namespace

Writer& Writer::U8(uint64_t v) {
  out_ += static_cast<char>(v);
  return *this;
}

// 0x1234 in two bytes becomes 34 12, or 12 34 in big-endian order. Bytes beyond the eighth are
// written as 0, since shifting a 64-bit value by 64 or more is undefined.
Writer& Writer::Fixed(uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (big_endian_ ? bytes - 1 - i : i);
    out_ += static_cast<char>(shift < 64 ? v >> shift : 0);
  }
  return *this;
}

// Seven bits per byte, lowest first, the top bit set while more follow: 300 becomes ac 02. Testing
// at the end gives 0 its one byte.
Writer& Writer::Uleb(uint64_t v) {
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out_ += static_cast<char>(byte);
  } while (v != 0);
  return *this;
}

Writer& Writer::Sleb(int64_t v) {
  for (;;) {
    const uint8_t byte = v & 0x7f;
    v >>= 7;  // arithmetic
    // Stops only when bit 6 of the last byte already shows the sign: -2 is the single byte 7e, but
    // 64 needs c0 00, as 40 alone would read back as -64.
    const bool done = (v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0);
    out_ += static_cast<char>(done ? byte : byte | 0x80);
    if (done) return *this;
  }
}

Writer& Writer::Str(std::string_view text) {
  out_.append(text);
  out_ += '\0';
  return *this;
}

Writer& Writer::Raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

// The length counts the sub-opcode as well as the operands, so EndSequence comes out as 00 01 01.
Writer& Writer::Extended(uint8_t sub_opcode, std::string_view operands) {
  return U8(0).Uleb(1 + operands.size()).U8(sub_opcode).Raw(operands);
}

Writer& Writer::SetAddress(uint64_t address, int address_size) {
  // The operand is built apart because its length is written before it; it takes this writer's
  // byte order.
  Writer operand(big_endian_);
  operand.Fixed(address, address_size);
  return Extended(2, operand.bytes());
}

Writer& Writer::EndSequence() { return Extended(1, ""); }

Writer& Writer::SetDiscriminator(uint64_t d) {
  Writer operand(big_endian_);
  operand.Uleb(d);
  return Extended(4, operand.bytes());
}

// Works from the inside out, because each length field precedes the bytes it counts: first what
// the header length covers, then what the initial length covers, then the unit.
std::string Assemble(const UnitLayout& layout) {
  const int offset_size = layout.dwarf64 ? 8 : 4;
  Writer rest(layout.big_endian);
  rest.U8(layout.min_insn_length);
  if (layout.version >= 4) rest.U8(1);  // maximum operations per instruction
  rest.U8(1)
      .U8(static_cast<uint8_t>(layout.line_base))
      .U8(layout.line_range)
      .U8(layout.opcode_base);
  for (unsigned op = 1; op < layout.opcode_base; ++op) {
    uint8_t length = 1;
    // Lengths given in the layout win position by position, then the standard table applies, then
    // 1. With opcode_base 14 and none given, opcodes 1 to 12 use the table and 13 gets 1. Given
    // lengths beyond opcode_base - 1 are not written.
    if (op - 1 < layout.opcode_lengths.size()) {
      length = layout.opcode_lengths[op - 1];
    } else if (op - 1 < sizeof(kStandardOpcodeLengths)) {
      length = kStandardOpcodeLengths[op - 1];
    }
    rest.U8(length);
  }
  rest.Raw(layout.tables);

  Writer body(layout.big_endian);
  body.Fixed(layout.version, 2);
  if (layout.version >= 5) body.U8(layout.address_size).U8(layout.segment_selector_size);
  // The header length runs from just after itself to the first byte of the line program.
  body.Fixed(rest.bytes().size(), offset_size).Raw(rest.bytes()).Raw(layout.program);

  Writer unit(layout.big_endian);
  // This escape value announces the 64-bit format; the 8-byte length after it counts neither the
  // escape nor itself.
  if (layout.dwarf64) unit.Fixed(0xffffffff, 4);
  unit.Fixed(body.bytes().size(), offset_size).Raw(body.bytes());
  return unit.bytes();
}

// An empty name is a lone NUL and would end its list early. The two zeros after the directory
// number are the modification time and the file length.
std::string TablesV4(const std::vector<std::string>& dirs,
                     const std::vector<std::pair<std::string, uint64_t>>& files) {
  Writer w;
  for (const std::string& d : dirs) w.Str(d);
  w.U8(0);
  for (const auto& [name, dir] : files) w.Str(name).Uleb(dir).Uleb(0).Uleb(0);
  w.U8(0);
  return w.bytes();
}

}  // namespace line_testing
}  // namespace dwarf2reader
