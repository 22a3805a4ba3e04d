/*
 * Decodes a line-number unit in one forward pass and hands each directory, file and row to the
 * handler as soon as it is known. Start runs ReadHeader and then ReadLines, which relies on the
 * opcode layout and the program start that the header gave. ReadLines takes one opcode at a time
 * from ProcessOneOpcode, which changes the registers, and emits the rows itself. HeaderCursor
 * keeps the header reads in bounds, while the program decoder compares against the unit's end. A
 * false result travels up to Start, which marks the unit malformed.
 */
#include "util/debuginfo/line_info.h"

#include <cstring>

#include "core/flags/flag.h"
#include "util/debuginfo/internal/dwarf_line_constants.h"

// Accepted on the command line for old scripts; nothing reads it.
CORE_RETIRED_FLAG(bool, addr2line_logging);

namespace dwarf2reader {
namespace {

constexpr uint64_t kInitialLengthBytes = 4;
// Section offsets (and, in the 64-bit format, the unit length) take 4 or 8 bytes.
constexpr uint8_t kDwarf32OffsetBytes = 4;
constexpr uint8_t kDwarf64OffsetBytes = 8;
constexpr int kVersionBytes = 2;
constexpr int kFixedAdvanceBytes = 2;
constexpr uint16_t kFirstVersionWithEntryFormats = 5;
constexpr uint16_t kFirstVersionWithMaxOps = 4;
// Version-5 entry formats hold at most this many (content type, form) pairs.
constexpr uint64_t kMaxEntryFormats = 32;
constexpr uint64_t kMD5Bytes = 16;
// Special opcodes span the byte values from the opcode base up to this one.
constexpr unsigned kMaxOpcode = 255;

// SetAddressSize ends the process on other sizes, so a size taken from the section is tested here
// first and a bad one, such as 3, only makes the unit malformed.
bool ValidAddressSize(uint8_t size) { return size == 4 || size == 8; }

// Reads header values from `pos` on. Every value must end strictly before `end`: the header is
// always followed by more of the unit (the exception, the end of a version-2 to 4 file list, is
// handled by its reader).
class HeaderCursor {
 public:
  HeaderCursor(const char* pos, const char* end) : pos_(pos), end_(end) {}

  const char* pos() const { return pos_; }
  void set_pos(const char* pos) { pos_ = pos; }
  const char* end() const { return end_; }

  // Whether `n` bytes can be taken with the position after them still before the end.
  bool Fits(uint64_t n) const { return n < static_cast<uint64_t>(end_ - pos_); }

  bool Skip(uint64_t n) {
    if (!Fits(n)) return false;
    pos_ += n;
    return true;
  }
  bool Byte(uint8_t* value) {
    if (!Fits(1)) return false;
    *value = static_cast<uint8_t>(*pos_++);
    return true;
  }
  // Takes any `n` other than 2 and 4 as 8 bytes, so callers pass only 2, 4 or 8. The byte reader
  // checks no bounds, which is why Fits comes first.
  bool Fixed(const ByteReader& reader, int n, uint64_t* value) {
    if (!Fits(n)) return false;
    *value = n == 2 ? reader.ReadTwoBytes(pos_)
                    : (n == 4 ? reader.ReadFourBytes(pos_) : reader.ReadEightBytes(pos_));
    pos_ += n;
    return true;
  }
  bool Offset(const ByteReader& reader, uint64_t* value) {
    return Fixed(reader, reader.OffsetSize(), value);
  }
  bool Uleb(uint64_t* value) {
    // The decoder accepts a value that ends exactly at end_, but Skip does not: with 2 bytes left,
    // a 2-byte value decodes and is then refused, since 2 < 2 is false.
    const size_t n = ByteReader::ReadUnsignedLEB128(pos_, end_, value);
    return n != 0 && Skip(n);
  }
  // A NUL-terminated text in place.
  bool String(std::string_view* text) {
    const void* nul = memchr(pos_, 0, static_cast<size_t>(end_ - pos_));
    if (nul == nullptr) return false;
    const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - pos_);
    if (!Fits(length + 1)) return false;
    *text = std::string_view(pos_, length);
    pos_ += length + 1;
    return true;
  }

 private:
  const char* pos_;
  const char* const end_;
};

}  // namespace

// ReadLines calls this at the start of every sequence, so nothing carries over from the one
// before. Only is_stmt depends on the unit.
void LineStateMachine::Reset(bool default_is_stmt) {
  address = 0;
  line = 1;
  file = 1;
  column = 0;
  discriminator = 0;
  is_stmt = default_is_stmt;
  basic_block = false;
  end_sequence = false;
}

LineInfoHandler::~LineInfoHandler() = default;

LineInfo::LineInfo(const char* buffer, uint64_t buffer_length, const char* line_str,
                   uint64_t line_str_length, ByteReader* reader, LineInfoHandler* handler)
    : handler_(handler),
      reader_(reader),
      buffer_(buffer),
      buffer_length_(buffer_length),
      line_str_buffer_(line_str),
      line_str_length_(line_str == nullptr ? 0 : line_str_length) {}

LineInfo::~LineInfo() = default;

// StartCU comes before any check, so the handler hears of a malformed unit too. The || stops after
// a failed header: ReadLines must not run then, as line_range may still be 0 and the program's
// start unset.
uint64_t LineInfo::Start() {
  handler_->StartCU();
  if (!ReadHeader() || !ReadLines()) {
    malformed_ = true;
    return buffer_length_;
  }
  return unit_size_;
}

// Parses in field order, since each step sets up the next: the initial length picks the offset
// size, the version decides where the address size comes from, and both precede the first offset.
bool LineInfo::ReadHeader() {
  if (buffer_length_ < kInitialLengthBytes) return false;
  HeaderCursor in(buffer_, buffer_ + buffer_length_);
  const uint64_t initial_length = reader_->ReadFourBytes(buffer_);
  in.set_pos(buffer_ + kInitialLengthBytes);
  if (initial_length == kDwarf64InitialLength) {
    reader_->SetOffsetSize(kDwarf64OffsetBytes);
    if (!in.Fixed(*reader_, kDwarf64OffsetBytes, &header_.unit_length)) return false;
  } else {
    // Set for every unit, because the byte reader is shared and may still hold 8 from a 64-bit
    // unit before this one.
    reader_->SetOffsetSize(kDwarf32OffsetBytes);
    header_.unit_length = initial_length;
    if (in.pos() >= in.end()) return false;
  }
  const uint64_t field_bytes = static_cast<uint64_t>(in.pos() - buffer_);
  // Subtracting avoids the overflow that field_bytes + unit_length could have with a huge 64-bit
  // length. With a 100-byte buffer and a 12-byte field, 88 is the largest length accepted, giving
  // a unit size of 100.
  if (header_.unit_length > buffer_length_ - field_bytes) return false;
  unit_size_ = field_bytes + header_.unit_length;

  uint64_t version;
  if (!in.Fixed(*reader_, kVersionBytes, &version)) return false;
  header_.version = static_cast<uint16_t>(version);
  if (header_.version >= kFirstVersionWithEntryFormats) {
    uint8_t address_size;
    uint8_t segment_selector_size;
    if (!in.Byte(&address_size) || !ValidAddressSize(address_size)) return false;
    reader_->SetAddressSize(address_size);
    if (!in.Byte(&segment_selector_size) || segment_selector_size != 0) return false;
  } else if (reader_->AddressSize() == 0) {
    // Versions before 5 do not state an address size. Without one from the caller, a later
    // ReadAddress would end the process, so the unit is refused here.
    return false;
  }
  if (!in.Offset(*reader_, &header_.header_length)) return false;

  uint8_t byte;
  if (!in.Byte(&header_.min_insn_length)) return false;
  header_.max_ops_per_insn = 1;
  if (header_.version >= kFirstVersionWithMaxOps && !in.Byte(&header_.max_ops_per_insn)) {
    return false;
  }
  if (!in.Byte(&byte)) return false;
  header_.default_is_stmt = byte != 0;
  if (!in.Byte(&byte)) return false;
  header_.line_base = static_cast<int8_t>(byte);
  // Special opcodes divide by the line range.
  if (!in.Byte(&header_.line_range) || header_.line_range == 0) return false;
  if (!in.Byte(&header_.opcode_base)) return false;
  // Sized so that an opcode indexes it directly, and not empty even for an opcode base of 0. A
  // base of 13 gives 14 entries, and the loop fills 1 to 12.
  header_.std_opcode_lengths.assign(header_.opcode_base + 1u, 0);
  for (unsigned i = 1; i < header_.opcode_base; ++i) {
    if (!in.Byte(&header_.std_opcode_lengths[i])) return false;
  }

  if (header_.version < kFirstVersionWithEntryFormats) {
    static constexpr std::string_view kUnused(kUnusedEntry);
    handler_->DefineDir(kUnused, 0);
    for (uint32_t dir_num = 1;; ++dir_num) {
      std::string_view name;
      if (!in.String(&name)) return false;
      if (name.empty()) break;
      handler_->DefineDir(name, dir_num);
    }
    handler_->DefineFile(kUnused, 0, 0, 0, 0);
    for (int32_t file_num = 1;; ++file_num) {
      if (in.pos() >= in.end()) return false;
      if (*in.pos() == 0) {
        // The end of the list may be the last byte of the buffer.
        after_header_ = in.pos() + 1;
        return true;
      }
      std::string_view name;
      uint64_t dir_num, mod_time, length;
      if (!in.String(&name) || !in.Uleb(&dir_num) || !in.Uleb(&mod_time) || !in.Uleb(&length)) {
        return false;
      }
      handler_->DefineFile(name, file_num, static_cast<uint32_t>(dir_num), mod_time, length);
    }
  }

  uint64_t types[kMaxEntryFormats];
  uint64_t forms[kMaxEntryFormats];
  uint64_t format_count;
  const char* pos = in.pos();
  if (!ReadTypesAndForms(&pos, types, forms, &format_count)) return false;
  for (uint64_t i = 0; i < format_count; ++i) {
    if (types[i] != DW_LNCT_path) return false;
  }
  in.set_pos(pos);
  uint64_t dir_count;
  if (!in.Uleb(&dir_count)) return false;
  pos = in.pos();
  // Every entry takes at least a byte, so the buffer bounds the loop.
  for (uint64_t dir_num = 0; dir_num < dir_count; ++dir_num) {
    std::string_view name;
    for (uint64_t i = 0; i < format_count; ++i) {
      if (!ReadStringForm(forms[i], &pos, &name)) return false;
    }
    handler_->DefineDir(name, static_cast<uint32_t>(dir_num));
  }

  // The file formats overwrite the directory formats in the same arrays, so this must come after
  // the directory loop.
  if (!ReadTypesAndForms(&pos, types, forms, &format_count)) return false;
  in.set_pos(pos);
  uint64_t file_count;
  if (!in.Uleb(&file_count)) return false;
  pos = in.pos();
  for (uint64_t file_num = 0; file_num < file_count; ++file_num) {
    if (!ReadFileRow(&pos, types, forms, format_count, static_cast<uint32_t>(file_num))) {
      return false;
    }
  }
  after_header_ = pos;
  return true;
}

// Works on its own cursor and moves `*pos` only on success. `types` and `forms` must have room for
// kMaxEntryFormats values.
bool LineInfo::ReadTypesAndForms(const char** pos, uint64_t* types, uint64_t* forms,
                                 uint64_t* count) {
  HeaderCursor in(*pos, buffer_ + buffer_length_);
  // The upper limit protects the caller's fixed arrays. Refusing 0 keeps every table entry at
  // least a byte long; otherwise a huge entry count could loop without using up any input.
  if (!in.Uleb(count) || *count == 0 || *count > kMaxEntryFormats) return false;
  for (uint64_t i = 0; i < *count; ++i) {
    if (!in.Uleb(&types[i]) || !in.Uleb(&forms[i])) return false;
  }
  *pos = in.pos();
  return true;
}

// Yields a view into the unit's buffer or into .debug_line_str. Only the field itself is stepped
// over: for DW_FORM_line_strp that is an offset of 4 or 8 bytes, however long the text.
bool LineInfo::ReadStringForm(uint64_t form, const char** pos, std::string_view* name) {
  HeaderCursor in(*pos, buffer_ + buffer_length_);
  if (form == DW_FORM_string) {
    if (!in.String(name)) return false;
  } else if (form == DW_FORM_line_strp) {
    uint64_t offset;
    if (line_str_buffer_ == nullptr || !in.Offset(*reader_, &offset)) return false;
    if (offset >= line_str_length_) return false;
    const char* text = line_str_buffer_ + offset;
    const void* nul = memchr(text, 0, static_cast<size_t>(line_str_length_ - offset));
    if (nul == nullptr) return false;
    *name = std::string_view(text, static_cast<size_t>(static_cast<const char*>(nul) - text));
  } else {
    return false;
  }
  *pos = in.pos();
  return true;
}

// Reads one row field by field in format order, then reports it. Numbers the format leaves out
// stay 0, but a missing path makes the row malformed.
bool LineInfo::ReadFileRow(const char** pos, const uint64_t* types, const uint64_t* forms,
                           uint64_t format_count, uint32_t file_num) {
  HeaderCursor in(*pos, buffer_ + buffer_length_);
  std::string_view name;
  bool has_path = false;
  uint64_t dir_num = 0;
  uint64_t mod_time = 0;
  uint64_t length = 0;
  for (uint64_t i = 0; i < format_count; ++i) {
    uint64_t* number = nullptr;
    switch (types[i]) {
      case DW_LNCT_path: {
        const char* p = in.pos();
        if (!ReadStringForm(forms[i], &p, &name)) return false;
        in.set_pos(p);
        has_path = true;
        continue;
      }
      case DW_LNCT_MD5:
        if (forms[i] != DW_FORM_data16 || !in.Skip(kMD5Bytes)) return false;
        continue;
      case DW_LNCT_directory_index:
        number = &dir_num;
        break;
      case DW_LNCT_timestamp:
        number = &mod_time;
        break;
      case DW_LNCT_size:
        number = &length;
        break;
      default:
        return false;
    }
    uint8_t byte;
    switch (forms[i]) {
      case DW_FORM_data1:
        if (!in.Byte(&byte)) return false;
        *number = byte;
        break;
      case DW_FORM_data2:
        if (!in.Fixed(*reader_, sizeof(uint16_t), number)) return false;
        break;
      case DW_FORM_udata:
        if (!in.Uleb(number)) return false;
        break;
      default:
        return false;
    }
  }
  if (!has_path) return false;
  handler_->DefineFile(name, static_cast<int32_t>(file_num), static_cast<uint32_t>(dir_num),
                       mod_time, length);
  *pos = in.pos();
  return true;
}

// Runs the program one sequence at a time. The inner loop succeeds only with an end_sequence row,
// so a program that stops in mid-sequence reaches ProcessOneOpcode with no bytes left and fails.
bool LineInfo::ReadLines() {
  const char* const unit_end = buffer_ + unit_size_;
  const char* pos = after_header_;
  // A header that ran past the unit leaves no program.
  while (pos < unit_end) {
    LineStateMachine lsm;
    lsm.Reset(header_.default_is_stmt);
    do {
      uint64_t len;
      bool add_row = false;
      if (!ProcessOneOpcode(pos, unit_end, &lsm, &len, &add_row)) return false;
      // `len` is at least 1 here, so each pass moves forward.
      pos += len;
      if (add_row) {
        handler_->AddLine(lsm.address, lsm.file, static_cast<uint32_t>(lsm.line), lsm.column,
                          lsm.discriminator, lsm.end_sequence);
        lsm.basic_block = false;
        lsm.discriminator = 0;
      }
    } while (!lsm.end_sequence);
  }
  after_header_ = unit_end;
  return true;
}

bool LineInfo::ProcessOneOpcode(const char* start, const char* end, LineStateMachine* lsm,
                                uint64_t* len, bool* add_row) {
  if (start >= end) return false;
  const uint8_t opcode = static_cast<uint8_t>(*start);
  const uint64_t min_insn = header_.min_insn_length;
  // Tested before the switch, because the unit's base decides what is special: with a base of 4,
  // byte 5 is a special opcode and not DW_LNS_set_column.
  if (opcode >= header_.opcode_base) {
    // With base 13, line base -5, line range 14 and opcode 75, adjusted is 62: the address moves
    // by 62 / 14 = 4 times min_insn and the line by -5 + 62 % 14 = 1.
    const unsigned adjusted = opcode - header_.opcode_base;
    lsm->address += min_insn * (adjusted / header_.line_range);
    // The line register wraps instead of overflowing.
    lsm->line = static_cast<int64_t>(static_cast<uint64_t>(lsm->line) +
                                     static_cast<uint64_t>(header_.line_base) +
                                     adjusted % header_.line_range);
    lsm->basic_block = true;
    *add_row = true;
    *len = 1;
    return true;
  }

  const char* pos = start + 1;
  uint64_t value;
  size_t n;
  switch (opcode) {
    case DW_LNS_copy:
      lsm->basic_block = false;
      *add_row = true;
      break;
    case DW_LNS_advance_pc:
      if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &value)) == 0) return false;
      pos += n;
      lsm->address += value * min_insn;
      break;
    case DW_LNS_advance_line: {
      int64_t delta;
      if ((n = ByteReader::ReadSignedLEB128(pos, end, &delta)) == 0) return false;
      pos += n;
      lsm->line =
          static_cast<int64_t>(static_cast<uint64_t>(lsm->line) + static_cast<uint64_t>(delta));
      break;
    }
    case DW_LNS_set_file:
      if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &value)) == 0) return false;
      pos += n;
      lsm->file = static_cast<uint32_t>(value);
      break;
    case DW_LNS_set_column:
      if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &value)) == 0) return false;
      pos += n;
      lsm->column = static_cast<uint32_t>(value);
      break;
    case DW_LNS_negate_stmt:
      // Tracked only as a register: AddLine does not take is_stmt, so rows are reported whatever
      // its value.
      lsm->is_stmt = !lsm->is_stmt;
      break;
    case DW_LNS_set_basic_block:
      lsm->basic_block = true;
      break;
    case DW_LNS_const_add_pc:
      // The address step of special opcode 255, with no line change and no row. With base 13 and
      // range 14 that is 242 / 14 = 17 times min_insn.
      lsm->address += min_insn * ((kMaxOpcode - header_.opcode_base) / header_.line_range);
      break;
    case DW_LNS_fixed_advance_pc:
      if (end - pos < kFixedAdvanceBytes) return false;
      // This operand is a plain 2-byte value in the image's byte order and, unlike the other
      // advances, is not multiplied by min_insn.
      lsm->address += reader_->ReadTwoBytes(pos);
      pos += kFixedAdvanceBytes;
      break;
    case DW_LNS_extended_op: {
      uint64_t extended_len;
      if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &extended_len)) == 0) return false;
      pos += n;
      // Compared before it is added to `pos`, so `next` cannot pass the program's end. For the
      // bytes 00 09 02 and an 8-byte address, `next` is start + 11 and `*len` becomes 11.
      if (extended_len > static_cast<uint64_t>(end - pos)) return false;
      // The opcode's extent is fixed by its length, whatever the sub-opcode reads.
      const char* const next = pos + extended_len;
      if (pos >= end) return false;
      const uint8_t sub_opcode = static_cast<uint8_t>(*pos++);
      switch (sub_opcode) {
        case DW_LNE_end_sequence:
          lsm->end_sequence = true;
          *add_row = true;
          break;
        case DW_LNE_set_address:
          if (static_cast<uint64_t>(end - pos) < reader_->AddressSize()) return false;
          lsm->address = reader_->ReadAddress(pos);
          break;
        case DW_LNE_define_file: {
          const void* nul = memchr(pos, 0, static_cast<size_t>(end - pos));
          if (nul == nullptr) return false;
          const std::string_view name(pos,
                                      static_cast<size_t>(static_cast<const char*>(nul) - pos));
          pos = static_cast<const char*>(nul) + 1;
          uint64_t dir_num, mod_time, length;
          if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &dir_num)) == 0) return false;
          pos += n;
          if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &mod_time)) == 0) return false;
          pos += n;
          if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &length)) == 0) return false;
          handler_->DefineFile(name, -1, static_cast<uint32_t>(dir_num), mod_time, length);
          break;
        }
        case DW_LNE_set_discriminator:
          if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &value)) == 0) return false;
          lsm->discriminator = static_cast<uint32_t>(value);
          break;
        default:
          break;
      }
      *len = static_cast<uint64_t>(next - start);
      return true;
    }
    // With a base of 13 this takes opcodes 10 to 12. Their lengths are 0, 0 and 1 in a standard
    // header, so only the last has an operand to skip. The index is in range because the opcode is
    // below the base.
    default:
      // An opcode below the base that this reader does not know: skip its operands.
      for (unsigned i = 0; i < header_.std_opcode_lengths[opcode]; ++i) {
        if ((n = ByteReader::ReadUnsignedLEB128(pos, end, &value)) == 0) return false;
        pos += n;
      }
      break;
  }
  *len = static_cast<uint64_t>(pos - start);
  return true;
}

}  // namespace dwarf2reader
