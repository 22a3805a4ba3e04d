// Lays out a parse table (msg/internal/parse_table.h) from a list of fields, and checks the
// invariants of any table. The one layout routine of every table producer: the schema compiler,
// the runtime's tables built from descriptors, and the hand-written test schema. The builder only
// arranges bytes; what goes into a table is decided by the generator (tail_call_table_info.h),
// whose field-number lookup the builder shares.
//
// Not thread-safe per builder; a built table is immutable.
#ifndef MSG_TABLEGEN_PARSE_TABLE_BUILDER_H_
#define MSG_TABLEGEN_PARSE_TABLE_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msg/internal/parse_table.h"
#include "msg/tablegen/tail_call_table_info.h"

namespace msg::internal {

struct TableField {
  uint32_t number;
  uint32_t offset;
  // Has-bit index from the message start, the oneof case word's offset, or the producer's
  // placeholder (-1, or 0 without a has-bit word).
  int32_t has_idx;
  uint16_t aux_idx;
  uint16_t type_card;
  std::string name;  // empty: no name
};

struct TableFastEntry {
  size_t slot;
  TailCallParseFunc target;
  TcFieldData data;
};

struct TableLayout {
  uint16_t has_bits_offset = 0;
  uint16_t extension_offset = 0;
  size_t fast_entry_count = 1;  // 1, 2, 4, 8, 16 or 32
  const MessageLite* default_instance = nullptr;
  TailCallParseFunc fallback = nullptr;
  // Slots not listed hold `empty_slot` with data 0.
  TailCallParseFunc empty_slot = nullptr;
  std::vector<TableFastEntry> fast;
  std::string message_name;
  std::vector<TableField> fields;  // any order
  std::vector<TcParseTableBase::FieldAux> aux;
};

// Where a message keeps what its table points into. Offsets are in bytes from the message start
// (a split field's from the start of the split part); 0 means the message has no such member.
struct MessagePlacement {
  std::vector<uint32_t> field_offsets;       // per field of the facts
  std::vector<uint32_t> oneof_case_offsets;  // per field: its oneof's case word, if a member
  uint32_t has_bits_offset = 0;
  uint32_t extension_offset = 0;
  uint32_t inlined_string_donated_offset = 0;
  uint32_t split_offset = 0;
  uint32_t split_sizeof = 0;
};

// The layout of the table that the generator decided. Fast targets come from `fast_parsers`
// (indexed by fast parser number; null: all targets null, for tables compared without
// pointers); aux entries that hold pointers are left 0 for the caller to fill. A field stored at
// offset 65536 or more gets no fast entry (the 16-bit offset of a fast word cannot say it): its
// slot stays empty and the field entry serves it. The has-bits and extension offsets must fit
// 16 bits.
TableLayout LayoutFromInfo(const TcMessageFacts& message, const TailCallTableInfo& info,
                           const MessagePlacement& placement,
                           const TailCallParseFunc* fast_parsers);

// An owned, 8-byte-aligned table.
class ParseTable {
 public:
  const TcParseTableBase* get() const {
    return reinterpret_cast<const TcParseTableBase*>(words_.data());
  }
  size_t size_bytes() const { return size_; }
  const char* bytes() const { return reinterpret_cast<const char*>(words_.data()); }
  // A table laid out by its producer: a copy of `size` bytes at `data`.
  static ParseTable FromBytes(const void* data, size_t size);

 private:
  friend ParseTable BuildParseTable(const TableLayout& layout);
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

ParseTable BuildParseTable(const TableLayout& layout);

// The invariants a table must meet, as a list of violations (empty: none). `mini_parse` is the
// handler of slots without a fast parser; `size` the table's byte count.
std::vector<std::string> CheckParseTable(const TcParseTableBase* table, size_t size,
                                         TailCallParseFunc mini_parse);

}  // namespace msg::internal

#endif  // MSG_TABLEGEN_PARSE_TABLE_BUILDER_H_
