// The DWARF constants of line-number programs and their version-5 entry formats: standard and
// extended opcodes, content types and the forms the line-table reader accepts.
#ifndef UTIL_DEBUGINFO_INTERNAL_DWARF_LINE_CONSTANTS_H_
#define UTIL_DEBUGINFO_INTERNAL_DWARF_LINE_CONSTANTS_H_

#include <cstdint>

namespace dwarf2reader {

// Standard opcodes.
enum DwarfLineNumberOps : uint8_t {
  DW_LNS_extended_op = 0,
  DW_LNS_copy = 1,
  DW_LNS_advance_pc = 2,
  DW_LNS_advance_line = 3,
  DW_LNS_set_file = 4,
  DW_LNS_set_column = 5,
  DW_LNS_negate_stmt = 6,
  DW_LNS_set_basic_block = 7,
  DW_LNS_const_add_pc = 8,
  DW_LNS_fixed_advance_pc = 9,
};

// Sub-opcodes of an extended opcode.
enum DwarfLineNumberExtendedOps : uint8_t {
  DW_LNE_end_sequence = 1,
  DW_LNE_set_address = 2,
  DW_LNE_define_file = 3,
  DW_LNE_set_discriminator = 4,
};

// Content types of version-5 directory and file entries.
enum DwarfLineContentType : uint64_t {
  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
  DW_LNCT_timestamp = 3,
  DW_LNCT_size = 4,
  DW_LNCT_MD5 = 5,
};

// The forms of entry fields that the reader knows.
enum DwarfForm : uint64_t {
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_string = 0x08,
  DW_FORM_data1 = 0x0b,
  DW_FORM_udata = 0x0f,
  DW_FORM_data16 = 0x1e,
  DW_FORM_line_strp = 0x1f,
};

// An initial length of this value announces the 64-bit format: the unit length follows in 8 bytes.
inline constexpr uint64_t kDwarf64InitialLength = 0xffffffff;

}  // namespace dwarf2reader

#endif  // UTIL_DEBUGINFO_INTERNAL_DWARF_LINE_CONSTANTS_H_
