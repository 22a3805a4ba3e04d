// TcParser: the one interpreter that parses every message class from its parse table
// (parse_table.h). A class's _InternalParse hands its table to ParseLoop; each tag goes to a fast
// entry, to MiniParse (field lookup by number, then the handler for the field's kind), or to the
// table's fallback (unknown fields, extensions, the zero tag and end-group tags).
//
// Every handler has the signature of TailCallParseFunc and continues the parse by a tail call
// while the input stays below the context's limit end, or returns its position to ParseLoop.
// Has-bits of fast-entry fields are gathered in the `hasbits` argument and ORed into the
// message's has-bit word before control returns to the loop and on every failure.
//
// Stateless: tables are shared read-only by all threads; a message is parsed by one thread at a
// time. Failures are null positions; nothing here logs except the UTF-8 report and the error
// records of oneof members without a release rule. Allocation only for the fields being filled.
#ifndef MSG_INTERNAL_TC_PARSER_H_
#define MSG_INTERNAL_TC_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "msg/internal/fast_parser_list.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/parse_table.h"

// Builds that do not turn calls in tail position into jumps (the sanitizer builds at -O1) return
// to the loop instead of dispatching the next field, so a long run of fields cannot grow the
// stack.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MSG_TC_DISPATCH_BY_TAIL_CALL 1
#else
#define MSG_TC_DISPATCH_BY_TAIL_CALL 0
#endif

namespace core {
class Cord;
}  // namespace core

namespace msg {

class Arena;
class MessageLite;

namespace internal {

class ArenaStringPtr;
class LazyField;
class StringPieceField;
struct NodeBase;
class UntypedMapBase;

// The decoded value of the one- or two-byte tag (by the width of `TagType`) at `ptr`, as the fast
// parsers' tag checks use it.
template <typename TagType>
inline uint32_t DecodeFastTag(const char* ptr) {
  const uint32_t b0 = static_cast<uint8_t>(ptr[0]);
  if constexpr (sizeof(TagType) == 1) {
    return b0;
  } else {
    return (b0 & 0x7F) + uint32_t{static_cast<uint8_t>(ptr[1])} * 128;
  }
}

class TcParser {
 public:
  using FieldEntry = TcParseTableBase::FieldEntry;
  using FieldAux = TcParseTableBase::FieldAux;

  // The unknown-field operations a fallback returns when called with a null position.
  struct UnknownFieldOps {
    void (*write_varint)(MessageLite* msg, int number, int value);
    void (*write_length_delimited)(MessageLite* msg, int number, std::string_view bytes);
  };

  // Parses the body of `msg` from `ptr` with `table`; the position after it, or null.
  static const char* ParseLoop(MessageLite* msg, const char* ptr, ParseContext* ctx,
                               const TcParseTableBase* table);

  // Handler convention (TailCallParseFunc) from here on unless said otherwise.
  static const char* MiniParse(MessageLite* msg, const char* ptr, ParseContext* ctx,
                               TcFieldData data, const TcParseTableBase* table, uint64_t hasbits);
  static const char* MpFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                TcFieldData data, const TcParseTableBase* table,
                                uint64_t hasbits);
  static const char* Error(MessageLite* msg, const char* ptr, ParseContext* ctx,
                           TcFieldData data, const TcParseTableBase* table, uint64_t hasbits);
  // The fallback of lite messages: unknown fields into the unknown-field string, extensions into
  // the extension set; with a null `ptr` the address of its UnknownFieldOps.
  static const char* GenericFallbackLite(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                         TcFieldData data, const TcParseTableBase* table,
                                         uint64_t hasbits);
  // The fallback of messages with descriptors: the same, with the unknown fields kept as an
  // UnknownFieldSet.
  static const char* GenericFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                     TcFieldData data, const TcParseTableBase* table,
                                     uint64_t hasbits);
  // The fallback of generated message-set classes (internal/extension_set_heavy.cc): items
  // (group 1) through ExtensionSet::ParseMessageSetItem, every other field through the
  // extension set's ParseField; tag 0 and end-group tags end the message. With a null `ptr`
  // GenericFallback's UnknownFieldOps.
  static const char* MessageSetFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                        TcFieldData data, const TcParseTableBase* table,
                                        uint64_t hasbits);

  // The field entry of `field_number`, or null when the table has none.
  static const FieldEntry* FindFieldEntry(const TcParseTableBase* table, uint32_t field_number);

  // Unknown fields of lite messages, appended to the unknown-field string.
  static void WriteVarintToUnknown(MessageLite* msg, int number, int value);
  static void WriteLengthDelimitedToUnknown(MessageLite* msg, int number,
                                            std::string_view bytes);
  // Unknown fields of messages with descriptors, added to their UnknownFieldSet.
  static void AddVarintToUnknownSet(MessageLite* msg, int number, int value);
  static void AddLengthDelimitedToUnknownSet(MessageLite* msg, int number,
                                             std::string_view bytes);

  // Unknown enum values, oneof switching and UTF-8 reports.
  static void AddUnknownEnum(MessageLite* msg, const TcParseTableBase* table, uint32_t tag,
                             int32_t value);
  static const char* FastUnknownEnumFallback(MessageLite* msg, const char* ptr,
                                             ParseContext* ctx, TcFieldData data,
                                             const TcParseTableBase* table, uint64_t hasbits);
  static const char* MpUnknownEnumFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                           TcFieldData data, const TcParseTableBase* table,
                                           uint64_t hasbits);
  static void ReportFastUtf8Error(uint32_t tag, const TcParseTableBase* table);
  // Records `field_number` as the member set in the oneof of `entry`, releasing the member set
  // before; true when the caller must initialise the member's storage.
  static bool ChangeOneof(const TcParseTableBase* table, const FieldEntry& entry,
                          uint32_t field_number, ParseContext* ctx, MessageLite* msg);
  // With the strict UTF-8 transform, checks `bytes` and reports invalid text.
  static bool MpVerifyUtf8(std::string_view bytes, const TcParseTableBase* table,
                           const FieldEntry& entry, uint16_t xform_val);

  // Mini-parser handlers, by field kind (kSplit: the field lives in the split part).
  template <bool kSplit>
  static const char* MpVarint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                              TcFieldData data, const TcParseTableBase* table, uint64_t hasbits);
  static const char* MpRepeatedVarint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                      TcFieldData data, const TcParseTableBase* table,
                                      uint64_t hasbits);
  static const char* MpPackedVarint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                    TcFieldData data, const TcParseTableBase* table,
                                    uint64_t hasbits);
  template <bool kSplit>
  static const char* MpFixed(MessageLite* msg, const char* ptr, ParseContext* ctx,
                             TcFieldData data, const TcParseTableBase* table, uint64_t hasbits);
  static const char* MpRepeatedFixed(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                     TcFieldData data, const TcParseTableBase* table,
                                     uint64_t hasbits);
  static const char* MpPackedFixed(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                   TcFieldData data, const TcParseTableBase* table,
                                   uint64_t hasbits);
  template <bool kSplit>
  static const char* MpString(MessageLite* msg, const char* ptr, ParseContext* ctx,
                              TcFieldData data, const TcParseTableBase* table, uint64_t hasbits);
  static const char* MpRepeatedString(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                      TcFieldData data, const TcParseTableBase* table,
                                      uint64_t hasbits);
  template <bool kSplit>
  static const char* MpMessage(MessageLite* msg, const char* ptr, ParseContext* ctx,
                               TcFieldData data, const TcParseTableBase* table, uint64_t hasbits);
  static const char* MpRepeatedMessage(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                       TcFieldData data, const TcParseTableBase* table,
                                       uint64_t hasbits);
  template <bool kSplit>
  static const char* MpLazyMessage(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                   TcFieldData data, const TcParseTableBase* table,
                                   uint64_t hasbits);
  // Map fields: each entry is parsed straight into a node of the map's hash table. Only maps
  // whose description has the supported and lite bits are parsed here; any other goes to the
  // fallback.
  static const char* MpMap(MessageLite* msg, const char* ptr, ParseContext* ctx,
                           TcFieldData data, const TcParseTableBase* table, uint64_t hasbits);
  // Parses one entry (the context's limit pushed at its end) into `node`; the position at the
  // limit, or null. `aux` points at the map description.
  static const char* ParseOneMapEntry(NodeBase* node, const char* ptr, ParseContext* ctx,
                                      const FieldAux* aux, const TcParseTableBase* table,
                                      const FieldEntry& entry, Arena* map_arena);
  // Destroys a node the map does not hold; the map has no arena.
  static void DestroyMapNode(NodeBase* node, MapAuxInfo info, UntypedMapBase& map);
  // Keeps a parsed entry (its value an enum the validation rejected) as one unknown entry of the
  // map field whose tag is `tag`.
  static void WriteMapEntryAsUnknown(MessageLite* msg, const TcParseTableBase* table,
                                     uint32_t tag, NodeBase* node, MapAuxInfo info);

  // Continuations for the fast-path parsers.
  // `ptr` is at a varint whose first byte has bit 7 set; stores it at data's offset.
  template <typename FieldType, typename TagType, bool kZigZag>
  static const char* SingularVarBigint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                       TcFieldData data, const TcParseTableBase* table,
                                       uint64_t hasbits);
  // Packed element actions: `ptr` is at the field's one- or two-byte tag (TagType uint8_t or
  // uint16_t); the run is appended to the RepeatedField at data's offset.
  template <typename TagType, typename FieldType, bool kZigZag>
  static const char* PackedVarint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                  TcFieldData data, const TcParseTableBase* table);
  // Enums checked by the aux entry at data's aux index: kXform kTvRange or kTvEnum.
  template <typename TagType, uint16_t kXform>
  static const char* PackedEnum(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                TcFieldData data, const TcParseTableBase* table);
  // Enums valid from kMin to the largest value held in data's aux byte.
  template <typename TagType, uint8_t kMin>
  static const char* PackedEnumSmallRange(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                          TcFieldData data, const TcParseTableBase* table);

  // The fast-path parsers (tc_parser_fast.cc), reached through fast entries only.
#define MSG_TC_DECLARE_FAST(name)                                                       \
  static const char* name(MessageLite* msg, const char* ptr, ParseContext* ctx,          \
                          TcFieldData data, const TcParseTableBase* table, uint64_t hasbits);
  MSG_TC_FAST_PARSERS(MSG_TC_DECLARE_FAST)
#undef MSG_TC_DECLARE_FAST
  // The number of fast-path parsers, and the one numbered `index` (1 to kFastParserCount) in
  // the parse-function enumeration; null for 0 and out-of-range numbers.
  static constexpr size_t kFastParserCount = 110;
  static TailCallParseFunc FastParser(size_t index);

  // Writes the low 32 bits of `hasbits` into the message's has-bit word, when it has one.
  static void SyncHasbits(MessageLite* msg, uint64_t hasbits, const TcParseTableBase* table) {
    if (table->has_bits_offset != 0) {
      RefAt<uint32_t>(msg, table->has_bits_offset) |= static_cast<uint32_t>(hasbits);
    }
  }

  template <typename T>
  static T& RefAt(void* base, size_t offset) {
    return *reinterpret_cast<T*>(static_cast<char*>(base) + offset);
  }

  static const TailCallParseFunc kMiniParseTable[16];

 private:
  // The template bodies the fast-path parsers share (tc_parser_fast.cc).
  struct FastBodies;

  // Continues with the next tag through the fast entries while below the limit end; otherwise
  // writes the has-bits back and returns `ptr` to the loop.
  [[gnu::always_inline]] static const char* ToTagDispatch(MessageLite* msg, const char* ptr,
                                                         ParseContext* ctx,
                                                         const TcParseTableBase* table,
                                                         uint64_t hasbits) {
    if (MSG_TC_DISPATCH_BY_TAIL_CALL && ptr < ctx->limit_end()) {
      return TagDispatch(msg, ptr, ctx, table, hasbits);
    }
    return ToParseLoop(msg, ptr, ctx, table, hasbits);
  }
  static const char* ToParseLoop(MessageLite* msg, const char* ptr, ParseContext*,
                                 const TcParseTableBase* table, uint64_t hasbits) {
    SyncHasbits(msg, hasbits, table);
    return ptr;
  }
  // Calls the fast entry that the two bytes at `ptr` select.
  [[gnu::always_inline]] static const char* TagDispatch(MessageLite* msg, const char* ptr,
                                                       ParseContext* ctx,
                                                       const TcParseTableBase* table,
                                                       uint64_t hasbits) {
    uint16_t v;
    std::memcpy(&v, ptr, sizeof(v));
    const TcParseTableBase::FastFieldEntry* entry =
        table->fast_entry(static_cast<size_t>(v & table->fast_idx_mask) >> 3);
    return entry->target(msg, ptr, ctx, TcFieldData(entry->bits.data ^ v), table, hasbits);
  }
  static const char* TableFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                   TcFieldData data, const TcParseTableBase* table,
                                   uint64_t hasbits) {
    return table->fallback(msg, ptr, ctx, data, table, hasbits);
  }

  // The storage base of a field: the message, or its split part (copied from the default
  // instance's on the first write).
  static void* MaybeGetSplitBase(MessageLite* msg, bool is_split, const TcParseTableBase* table);
  static void SetHas(const FieldEntry& entry, MessageLite* msg);
  static const MessageLite* SubMessagePrototype(const TcParseTableBase* table,
                                                const FieldEntry& entry);
  static const char* ParseRepeatedStringOnce(const char* ptr, ParseContext* ctx,
                                             MessageLite* msg, const FieldEntry& entry,
                                             const TcParseTableBase* table, uint16_t rep);
  static const char* ParseMessageBody(MessageLite* sub, const char* ptr, ParseContext* ctx,
                                      const FieldEntry& entry, const TcParseTableBase* table,
                                      uint32_t tag);
};

// Destroys a heap Cord made for a oneof member and frees its 16 bytes (an arena cleanup).
template <typename T>
void arena_delete_object(void* object);

// A heap Cord for a oneof member; on an arena, the arena deletes it with arena_delete_object.
core::Cord* NewOneofCord(Arena* arena);

// A lazy field for a oneof member, in the arena (which destroys it) or on the heap. A heap one
// is destroyed with DeleteOneofLazyField, which deletes the message it holds too.
LazyField* NewOneofLazyField(Arena* arena);
void DeleteOneofLazyField(LazyField* field);

// An empty string-piece field for a oneof member, in the arena (whose memory its copies use and
// which never destroys it) or on the heap. A heap one is destroyed with
// DeleteOneofStringPiece.
StringPieceField* NewOneofStringPiece(Arena* arena);
void DeleteOneofStringPiece(StringPieceField* field);

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_TC_PARSER_H_
