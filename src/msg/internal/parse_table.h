// The parse table of a message class: one contiguous, read-only, 8-byte-aligned block that the
// table-driven parser (TcParser) interprets. Layout, in bytes from the table's start:
//
//   0   TcParseTableBase header (48 bytes): offsets, skip map, counts, default instance, fallback
//   48  fast entries, 16 bytes each, a power of two from 1 to 32 (slot = tag bits 3.. & mask)
//       field-number lookup blocks for numbers above 32, ending with first number 0xFFFFFFFF
//       field entries, 12 bytes each, in field-number order
//       aux entries, 8 bytes each
//       names: length bytes (message name, then one per field entry) padded to 8, then the names
//
// Every producer (generated classes, the reflective builder, the test builder) must emit exactly
// this layout; TcParser never writes a table, so tables are shared by all threads without locks.
#ifndef MSG_INTERNAL_PARSE_TABLE_H_
#define MSG_INTERNAL_PARSE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace msg {

class Arena;
class MessageLite;

namespace internal {

// The description of a map field, held in its first aux entry.
struct MapAuxInfo {
  // Map type card of the key or value.
  static constexpr uint8_t kWireTypeMask = 7;
  static constexpr uint8_t kKindShift = 3;
  static constexpr uint8_t kKindMask = 7 << kKindShift;
  static constexpr uint8_t kKindBool = 0;
  static constexpr uint8_t kKind32 = 1;
  static constexpr uint8_t kKind64 = 2;
  static constexpr uint8_t kKindString = 3;
  static constexpr uint8_t kKindMessage = 4;
  static constexpr uint8_t kZigZagOrUtf8 = 1 << 6;
  static constexpr uint8_t kSigned = 1 << 7;
  static constexpr uint8_t MakeCard(uint8_t wire_type, uint8_t kind, uint8_t flags = 0) {
    return static_cast<uint8_t>(wire_type | kind << kKindShift | flags);
  }
  static constexpr uint8_t Kind(uint8_t card) { return (card & kKindMask) >> kKindShift; }
  static constexpr uint8_t WireTypeOf(uint8_t card) { return card & kWireTypeMask; }

  // Description bits.
  static constexpr uint64_t kSupported = uint64_t{1} << 16;
  static constexpr uint64_t kLite = uint64_t{1} << 17;
  static constexpr uint64_t kFailOnUtf8 = uint64_t{1} << 18;
  static constexpr uint64_t kValidatedEnum = uint64_t{1} << 20;
  static constexpr uint64_t Make(uint8_t key_card, uint8_t value_card, uint64_t flags,
                                 uint16_t value_offset, uint16_t node_size) {
    return uint64_t{key_card} | uint64_t{value_card} << 8 | flags | uint64_t{value_offset} << 32 |
           uint64_t{node_size} << 48;
  }

  uint64_t word;
  uint8_t key_card() const { return static_cast<uint8_t>(word); }
  uint8_t value_card() const { return static_cast<uint8_t>(word >> 8); }
  bool supported() const { return (word & kSupported) != 0; }
  bool lite() const { return (word & kLite) != 0; }
  bool fail_on_utf8() const { return (word & kFailOnUtf8) != 0; }
  bool validated_enum() const { return (word & kValidatedEnum) != 0; }
  uint16_t value_offset() const { return static_cast<uint16_t>(word >> 32); }
  uint16_t node_size() const { return static_cast<uint16_t>(word >> 48); }
};

class ParseContext;
struct TcParseTableBase;

// The one 64-bit word of field data a parse handler receives.
//   fast entries: bits 0-15 coded tag, 16-23 has-bit index (63: none), 24-31 aux index (or an
//                 enum's largest value / an inlined string's donation index), 48-63 offset
//   mini-parser handlers: bits 0-31 the decoded tag, 32-63 the field entry's offset in the table
//   fallbacks: bits 0-31 the decoded tag
struct TcFieldData {
  constexpr TcFieldData() = default;
  explicit constexpr TcFieldData(uint64_t bits) : data(bits) {}
  // A fast entry's word.
  static constexpr TcFieldData Fast(uint16_t coded_tag, uint8_t hasbit_idx, uint8_t aux_idx,
                                    uint16_t offset) {
    return TcFieldData(uint64_t{coded_tag} | uint64_t{hasbit_idx} << 16 |
                       uint64_t{aux_idx} << 24 | uint64_t{offset} << 48);
  }
  // A mini-parser handler's word.
  static constexpr TcFieldData Entry(uint32_t tag, uint32_t entry_offset) {
    return TcFieldData(uint64_t{tag} | uint64_t{entry_offset} << 32);
  }

  template <typename CodedTag>
  CodedTag coded_tag() const { return static_cast<CodedTag>(data); }
  uint8_t hasbit_idx() const { return static_cast<uint8_t>(data >> 16); }
  uint8_t aux_idx() const { return static_cast<uint8_t>(data >> 24); }
  uint16_t offset() const { return static_cast<uint16_t>(data >> 48); }
  uint32_t tag() const { return static_cast<uint32_t>(data); }
  uint32_t entry_offset() const { return static_cast<uint32_t>(data >> 32); }

  uint64_t data = 0;
};

// The signature shared by every parse handler. `ptr` is at the tag for fast-path parsers and
// MiniParse, just after it for mini-parser handlers and fallbacks. Returns the position after
// what was consumed, or null when the parse failed.
using TailCallParseFunc = const char* (*)(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                          TcFieldData data, const TcParseTableBase* table,
                                          uint64_t hasbits);

// The type card of a field entry (16 bits).
namespace field_layout {

// Bits 0-2: the field kind.
inline constexpr uint16_t kFkShift = 0;
inline constexpr uint16_t kFkMask = 7 << kFkShift;
inline constexpr uint16_t kFkNone = 0;
inline constexpr uint16_t kFkVarint = 1;
inline constexpr uint16_t kFkPackedVarint = 2;
inline constexpr uint16_t kFkFixed = 3;
inline constexpr uint16_t kFkPackedFixed = 4;
inline constexpr uint16_t kFkString = 5;
inline constexpr uint16_t kFkMessage = 6;
inline constexpr uint16_t kFkMap = 7;

// Bit 3: the field lives in the message's split part.
inline constexpr uint16_t kSplitMask = 1 << 3;
inline constexpr uint16_t kSplitTrue = kSplitMask;

// Bits 4-5: cardinality.
inline constexpr uint16_t kFcMask = 3 << 4;
inline constexpr uint16_t kFcSingular = 0 << 4;
inline constexpr uint16_t kFcOptional = 1 << 4;
inline constexpr uint16_t kFcRepeated = 2 << 4;
inline constexpr uint16_t kFcOneof = 3 << 4;

// Bits 6-8: representation.
inline constexpr uint16_t kRepShift = 6;
inline constexpr uint16_t kRepMask = 7 << kRepShift;
inline constexpr uint16_t kRep8Bits = 0 << kRepShift;
inline constexpr uint16_t kRep32Bits = 2 << kRepShift;
inline constexpr uint16_t kRep64Bits = 3 << kRepShift;
inline constexpr uint16_t kRepAString = 0 << kRepShift;
inline constexpr uint16_t kRepIString = 1 << kRepShift;
inline constexpr uint16_t kRepCord = 2 << kRepShift;
inline constexpr uint16_t kRepSPiece = 3 << kRepShift;
inline constexpr uint16_t kRepSString = 4 << kRepShift;
inline constexpr uint16_t kRepMessage = 0 << kRepShift;
inline constexpr uint16_t kRepGroup = 1 << kRepShift;
inline constexpr uint16_t kRepLazy = 2 << kRepShift;

// Bits 9-10: transform and validation.
inline constexpr uint16_t kTvShift = 9;
inline constexpr uint16_t kTvMask = 3 << kTvShift;
inline constexpr uint16_t kTvZigZag = 1 << kTvShift;
inline constexpr uint16_t kTvEnum = 2 << kTvShift;
inline constexpr uint16_t kTvRange = 3 << kTvShift;
inline constexpr uint16_t kTvUtf8Debug = 1 << kTvShift;
inline constexpr uint16_t kTvUtf8 = 2 << kTvShift;
inline constexpr uint16_t kTvDefault = 1 << kTvShift;
inline constexpr uint16_t kTvTable = 2 << kTvShift;
inline constexpr uint16_t kTvWeakPtr = 3 << kTvShift;
inline constexpr uint16_t kTvEager = 1 << kTvShift;
inline constexpr uint16_t kTvLazy = 2 << kTvShift;

// Bits 11-12: format (not read by the parser).
inline constexpr uint16_t kFmtShift = 11;
inline constexpr uint16_t kFmtMask = 3 << kFmtShift;
inline constexpr uint16_t kFmtBool = 0 << kFmtShift;
inline constexpr uint16_t kFmtUnsigned = 1 << kFmtShift;
inline constexpr uint16_t kFmtSigned = 2 << kFmtShift;
inline constexpr uint16_t kFmtEnum = 3 << kFmtShift;
inline constexpr uint16_t kFmtFloating = 3 << kFmtShift;
inline constexpr uint16_t kFmtUtf8 = 1 << kFmtShift;
inline constexpr uint16_t kFmtMessage = 0;

// The index into the mini parser's dispatch table: kind plus split bit.
inline constexpr uint16_t kMiniParseIndexMask = kFkMask | kSplitMask;

}  // namespace field_layout

struct TcParseTableBase {
  // The field number of the lookup table's terminator.
  static constexpr uint32_t kLookupEnd = 0xFFFFFFFF;
  // A fast entry's has-bit index meaning "no has-bit".
  static constexpr uint8_t kNoHasbit = 63;
  // A field entry's aux index meaning "no aux entry".
  static constexpr uint16_t kNoAux = 0xFFFF;

  struct FastFieldEntry {
    TailCallParseFunc target;
    TcFieldData bits;
  };

  struct FieldEntry {
    uint32_t offset;
    int32_t has_idx;
    uint16_t aux_idx;
    uint16_t type_card;
  };

  // One 8-byte aux entry; which member is meant follows from the field's type card.
  union FieldAux {
    constexpr FieldAux() : word(0) {}
    const MessageLite* message_default;
    const TcParseTableBase* table;
    const MessageLite* const* message_default_p;
    bool (*enum_validator)(int32_t value);
    struct {
      int16_t start;
      uint16_t length;
    } enum_range;
    uint32_t offset;
    uint32_t index;
    const char* (*verify_func)(const char* ptr, ParseContext* ctx);
    // Map fields with message values: builds an empty value message at `place`, owned by
    // `arena` when there is one.
    void (*create_in_place)(Arena* arena, void* place);
    uint64_t map_info;
    uint64_t word;
  };

  uint16_t has_bits_offset;
  uint16_t extension_offset;
  uint32_t max_field_number;
  uint8_t fast_idx_mask;
  uint8_t reserved0;
  uint16_t lookup_table_offset;
  uint32_t skipmap32;
  uint32_t field_entries_offset;
  uint16_t num_field_entries;
  uint16_t num_aux_entries;
  uint32_t aux_offset;
  uint32_t reserved1;
  const MessageLite* default_instance;
  TailCallParseFunc fallback;

  const char* base() const { return reinterpret_cast<const char*>(this); }
  const FastFieldEntry* fast_entry(size_t i) const {
    return reinterpret_cast<const FastFieldEntry*>(base() + sizeof(TcParseTableBase)) + i;
  }
  size_t fast_entry_count() const { return size_t{fast_idx_mask} / 8 + 1; }
  const uint16_t* field_lookup_begin() const {
    return reinterpret_cast<const uint16_t*>(base() + lookup_table_offset);
  }
  const FieldEntry* field_entries_begin() const {
    return reinterpret_cast<const FieldEntry*>(base() + field_entries_offset);
  }
  const FieldAux* field_aux(size_t i) const {
    return reinterpret_cast<const FieldAux*>(base() + aux_offset) + i;
  }
  const FieldAux* field_aux(const FieldEntry* entry) const { return field_aux(entry->aux_idx); }
  uint32_t entry_offset(const FieldEntry* entry) const {
    return static_cast<uint32_t>(reinterpret_cast<const char*>(entry) - base());
  }
  const FieldEntry* entry_at(uint32_t offset) const {
    return reinterpret_cast<const FieldEntry*>(base() + offset);
  }
  size_t entry_index(const FieldEntry* entry) const {
    return static_cast<size_t>(entry - field_entries_begin());
  }
  // The start of the names area: the length bytes, then the names.
  const char* name_data() const {
    return reinterpret_cast<const char*>(field_aux(num_aux_entries));
  }
  // The message's full name (empty when the table carries no names).
  std::string_view message_name() const;
  // The name of field entry `index` (empty when it has none).
  std::string_view field_name(size_t index) const;
};
static_assert(sizeof(TcParseTableBase) == 48);
static_assert(sizeof(TcParseTableBase::FastFieldEntry) == 16);
static_assert(sizeof(TcParseTableBase::FieldEntry) == 12);
static_assert(sizeof(TcParseTableBase::FieldAux) == 8);

inline std::string_view TcParseTableBase::message_name() const {
  const auto* lengths = reinterpret_cast<const uint8_t*>(name_data());
  const size_t start = (size_t{1} + num_field_entries + 7) & ~size_t{7};
  return std::string_view(name_data() + start, lengths[0]);
}

inline std::string_view TcParseTableBase::field_name(size_t index) const {
  const auto* lengths = reinterpret_cast<const uint8_t*>(name_data());
  if (lengths[0] == 0) return {};
  size_t pos = (size_t{1} + num_field_entries + 7) & ~size_t{7};
  for (size_t i = 0; i <= index; ++i) pos += lengths[i];
  return std::string_view(name_data() + pos, lengths[index + 1]);
}

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_PARSE_TABLE_H_
