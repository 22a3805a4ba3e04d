// Decides the contents of a message type's parse table (msg/internal/parse_table.h) before any
// memory layout is known: which fields get a fast slot and which fast parser serves each slot, the
// field entries with their type cards, the aux entries, the field-number lookup and the name data.
//
// The input is a plain record per field (TcFieldFacts) that every producer fills from what it
// knows: the schema compiler from its model, the runtime from its descriptors. Fields and aux
// entries refer to fields by their index in TcMessageFacts::fields, which is sorted by ascending
// number. Inputs are trusted: a broken invariant is a fatal check. The generator allocates; it is
// a pure function of its input and keeps no state.
#ifndef MSG_TABLEGEN_TAIL_CALL_TABLE_INFO_H_
#define MSG_TABLEGEN_TAIL_CALL_TABLE_INFO_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msg/internal/field_rules.h"

namespace msg {
class Descriptor;
class FieldDescriptor;
}  // namespace msg

namespace msg::internal {

// The fast parsers, numbered as in fast_parser_list.h: 0 is none, 1 FastV8S1 .. 110 FastEndG2.
inline constexpr int kTcParseFunctionCount = 111;
// The name of fast parser `function` ("FastV8S1"); empty for 0.
std::string_view TcParseFunctionName(int function);
// The qualifier that generated code puts before a fast parser's name.
inline constexpr std::string_view kTcParserQualifier = "::msg::internal::TcParser::";

// Per-field choices of the producer.
struct PerFieldOptions {
  uint16_t lazy_opt = 0;  // 0, field_layout::kTvEager or field_layout::kTvLazy
  bool is_string_inlined = false;
  bool is_implicitly_weak = false;
  bool use_direct_tcparser_table = false;
  bool is_lite = false;
  bool should_split = false;
  bool uses_codegen = false;
};

// What the generator needs to know of one field. Types use their wire numbers (1 double ..
// 18 sint64).
struct TcFieldFacts {
  std::string name;
  int number = 0;
  int type = 0;
  bool repeated = false;
  bool packed = false;
  bool in_real_oneof = false;  // a member of a oneof that is not a proto3 optional's own
  bool weak = false;
  int ctype = 0;               // 0 STRING, 1 CORD, 2 STRING_PIECE
  Utf8CheckMode utf8_mode = Utf8CheckMode::kNone;
  // Enums: whether unknown numbers are kept in the field, and the declared value numbers.
  bool enum_open = false;
  std::vector<int> enum_values;
  // Maps: the entry's value type, whether that value is a closed enum, and whether the key or
  // the value is a string.
  bool is_map = false;
  int map_value_type = 0;
  bool map_value_closed_enum = false;
  bool map_has_string = false;
  int hasbit_idx = -1;          // -1: no has-bit
  int inlined_string_idx = 0;   // for inlined strings
  PerFieldOptions options;
};

struct TcMessageFacts {
  std::string full_name;
  std::vector<TcFieldFacts> fields;  // ascending number
  // When the message is the body of a group field of its containing type: that field's number.
  int group_number = 0;
  // Whether the message has inlined strings (and so a donation-state aux entry).
  bool has_inlined_strings = false;
};

struct TailCallTableInfo {
  enum AuxType : int32_t {
    kAuxNothing = 0,
    kAuxInlinedStringDonatedOffset = 1,
    kAuxSplitOffset = 2,
    kAuxSplitSizeof = 3,
    kAuxSubMessage = 4,
    kAuxSubTable = 5,
    kAuxSubMessageWeak = 6,
    kAuxMessageVerifyFunc = 7,
    kAuxEnumRange = 8,
    kAuxEnumValidator = 9,
    kAuxNumericOffset = 10,
    kAuxMapAuxInfo = 11,
    kAuxCreateInArena = 12,
  };

  struct FastFieldInfo {
    std::string func_name;  // empty: an empty slot
    int function = 0;       // index of the fast parser, 0 for an empty slot
    int field = -1;         // index of the field; -1 for empty and end-of-group slots
    uint16_t coded_tag = 0;
    uint8_t hasbit_idx = 0;
    uint8_t aux_idx = 0;
    uint16_t nonfield_info = 0;  // the end-of-group slot's end tag
  };

  struct FieldEntryInfo {
    int field = -1;
    int32_t hasbit_idx = -1;
    int32_t inlined_string_idx = 0;
    uint16_t aux_idx = 0;
    uint16_t type_card = 0;
  };

  // `field` for the entries that name a field (map value types are reached through their map
  // field); `number` for kAuxNumericOffset; the range for kAuxEnumRange.
  struct AuxEntry {
    AuxType type = kAuxNothing;
    int field = -1;
    uint32_t number = 0;
    int16_t enum_first = 0;
    uint16_t enum_count = 0;
  };

  struct SkipEntry {
    uint16_t skipmap;  // bit k clear: number first_fnum + 16 * index + k exists
    uint16_t field_entry_offset;
  };
  struct SkipEntryBlock {
    uint32_t first_fnum;
    std::vector<SkipEntry> entries;
  };
  struct NumToEntryTable {
    uint32_t skipmap32 = 0xFFFFFFFF;
    std::vector<SkipEntryBlock> blocks;
  };

  // The producer's per-field choices for fields known through their descriptors.
  class OptionProvider {
   public:
    virtual ~OptionProvider() = default;
    virtual PerFieldOptions GetForField(const FieldDescriptor* field) const = 0;
  };

  explicit TailCallTableInfo(const TcMessageFacts& message);
  // The table of a message type known through its descriptor: `ordered_fields` are its fields
  // in ascending number order; `has_bit_indices` and `inlined_string_indices` are indexed by
  // field index (-1: none). The facts are read from the descriptors; defined with them, in the
  // message runtime (msg/reflection_parse_table.cc), which alone may call it.
  TailCallTableInfo(const Descriptor* descriptor,
                    const std::vector<const FieldDescriptor*>& ordered_fields,
                    const OptionProvider& option_provider,
                    const std::vector<int>& has_bit_indices,
                    const std::vector<int>& inlined_string_indices);

  std::vector<FastFieldInfo> fast_path_fields;  // 2^table_size_log2 slots
  std::vector<FieldEntryInfo> field_entries;    // one per field, in field order
  std::vector<AuxEntry> aux_entries;
  NumToEntryTable num_to_entry_table;
  std::vector<uint8_t> field_name_data;
  int table_size_log2 = 0;
};

// Whether the values form one contiguous run; then `first` and `count` describe it.
bool GetEnumValidationRange(const std::vector<int>& values, int16_t* first, uint16_t* count);

// The field-number lookup of fields numbered `sorted_numbers` (ascending): the skip map of 1 to 32
// and the blocks of 16-number groups above 32.
TailCallTableInfo::NumToEntryTable BuildNumToEntryTable(const std::vector<int>& sorted_numbers);

// The name area of a table whose message is `full_name` and whose field entries carry `names`
// (empty for a field without one): the length bytes padded to 8, the message name and the field
// names. Empty when no field has a name. Names past 255 bytes are shortened: a message name to
// its first and last 126 bytes around "...", a field name to its first 255 bytes.
std::vector<uint8_t> EncodeFieldNames(std::string_view full_name,
                                      const std::vector<std::string_view>& names);

// The coded tag of `tag`: the tag's one- or two-byte varint read as a little-endian integer.
constexpr uint32_t CodedTag(uint32_t tag) {
  return tag < 128 ? tag : tag + 128 + (tag & ~uint32_t{127});
}

}  // namespace msg::internal

#endif  // MSG_TABLEGEN_TAIL_CALL_TABLE_INFO_H_
