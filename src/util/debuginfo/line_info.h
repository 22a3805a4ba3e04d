// dwarf2reader::LineInfo reads one unit of a DWARF .debug_line section (versions 2 to 5, the 32-bit
// and the 64-bit format, either byte order) and reports its directories, files and rows to a
// dwarf2reader::LineInfoHandler, which keeps views of the names, not copies.
//
// Every read is bounded: header values by the buffer (the unit's first byte to the end of the
// section), the line program by the unit. A header the reader cannot follow, and an opcode or
// operand that would run past the unit, make the unit malformed: reading stops, what was already
// reported stays with the handler, and Start returns the whole buffer length so that a caller that
// advances by it stops. Sizes taken from the bytes are validated before they reach the byte
// reader, whose fatal checks are left for caller misuse.
//
// The state machine follows the standard with these differences: op_index and the maximum
// operations per instruction play no part; prologue_end, epilogue_begin and set_isa change nothing;
// the discriminator is cleared and basic_block reset after every row; DW_LNE_define_file is
// accepted in every version. The header length is read but the program starts right after the
// last table. No locks: a reader, its handler and its byte reader belong to one thread during
// Start.
#ifndef UTIL_DEBUGINFO_LINE_INFO_H_
#define UTIL_DEBUGINFO_LINE_INFO_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/debuginfo/byte_reader.h"

namespace dwarf2reader {

// The header of one unit.
struct LineInfoHeader {
  uint64_t unit_length = 0;  // after the initial length field
  uint16_t version = 0;
  uint64_t header_length = 0;  // stored, not used to find the program
  uint8_t min_insn_length = 0;
  uint8_t max_ops_per_insn = 0;  // 1 before version 4
  bool default_is_stmt = false;
  int8_t line_base = 0;
  uint8_t line_range = 0;  // never 0 in a unit that is not malformed
  uint8_t opcode_base = 0;
  // opcode_base + 1 entries: entry 0 is 0, entries 1 to opcode_base - 1 come from the header.
  std::vector<uint8_t> std_opcode_lengths;
};

// The registers of the line-number state machine.
struct LineStateMachine {
  void Reset(bool default_is_stmt);

  uint64_t address = 0;
  int64_t line = 1;
  uint32_t file = 1;
  uint32_t column = 0;
  uint32_t discriminator = 0;
  bool is_stmt = false;
  bool basic_block = false;
  bool end_sequence = false;
};

// Receives what a unit defines. Names point into the section, into .debug_line_str or at the
// constant "<unused entry>", and live as long as those bytes.
class LineInfoHandler {
 public:
  virtual ~LineInfoHandler();

  // Called once per unit, before its header is read.
  virtual void StartCU() {}
  virtual void DefineDir(const std::string_view& name, uint32_t dir_num) = 0;
  // `file_num` is -1 for a file the line program defines (DW_LNE_define_file).
  virtual void DefineFile(const std::string_view& name, int32_t file_num, uint32_t dir_num,
                          uint64_t mod_time, uint64_t length) = 0;
  // A row: the line is the low 32 bits of the line register.
  virtual void AddLine(uint64_t address, uint32_t file_num, uint32_t line, uint32_t column,
                       uint32_t discriminator, bool end_sequence) = 0;
};

class LineInfo {
 public:
  // The name of entry 0 in versions 2 to 4, which the header does not list.
  static constexpr char kUnusedEntry[] = "<unused entry>";

  // `buffer` holds the unit and whatever follows it in the section (`buffer_length` bytes);
  // `line_str` is .debug_line_str (null when absent). For versions 2 to 4 the byte reader's
  // address size must be set; version-5 units set it. Nothing is owned.
  LineInfo(const char* buffer, uint64_t buffer_length, const char* line_str,
           uint64_t line_str_length, ByteReader* reader, LineInfoHandler* handler);
  virtual ~LineInfo();
  LineInfo(const LineInfo&) = delete;
  LineInfo& operator=(const LineInfo&) = delete;

  // Reads the unit. Returns the bytes it occupies (initial length field and unit length), or the
  // buffer length when it is malformed.
  uint64_t Start();

  bool malformed() const { return malformed_; }
  const LineInfoHeader& header() const { return header_; }

 private:
  // Each returns false when the unit is malformed.
  bool ReadHeader();
  bool ReadTypesAndForms(const char** pos, uint64_t* types, uint64_t* forms, uint64_t* count);
  bool ReadStringForm(uint64_t form, const char** pos, std::string_view* name);
  bool ReadFileRow(const char** pos, const uint64_t* types, const uint64_t* forms,
                   uint64_t format_count, uint32_t file_num);
  bool ReadLines();
  // Decodes the opcode at `start` (the program ends at `end`): updates the registers, sets `*len`
  // to the bytes the opcode occupies and `*add_row` when it appends a row.
  bool ProcessOneOpcode(const char* start, const char* end, LineStateMachine* lsm, uint64_t* len,
                        bool* add_row);

  LineInfoHandler* const handler_;
  ByteReader* const reader_;
  LineInfoHeader header_;
  const char* const buffer_;
  const uint64_t buffer_length_;
  const char* const line_str_buffer_;
  const uint64_t line_str_length_;
  uint64_t unit_size_ = 0;              // initial length field + unit length, once read
  const char* after_header_ = nullptr;  // the program's start; the unit's end after ReadLines
  bool malformed_ = false;
};

}  // namespace dwarf2reader

#endif  // UTIL_DEBUGINFO_LINE_INFO_H_
