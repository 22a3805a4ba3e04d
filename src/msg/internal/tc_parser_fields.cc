// The mini parser's field handlers, by field kind, and the continuations the fast-path parsers
// call (long varints, heap strings, packed element actions).
#include <cstring>
#include <new>
#include <type_traits>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/inlined_string_field.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/string_piece_field.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/message_lite.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"
#include "util/utf8/internal/unilib.h"

namespace msg {
namespace internal {

namespace fl = field_layout;

namespace {

// Decodes one field's payload into a message, as described by a parse table entry. The Mp handlers
// look up the entry through the data word, branch on its cardinality, representation and transform
// bits, and check the tag's wire type, handing a mismatch to TableFallback or to the sibling for
// the packed or unpacked form. A singular field then has its presence or oneof case updated before
// its storage is resolved and written. Pending has bits travel along as an argument and are stored
// first where a handler recurses or leaves the dispatch chain. The later templates do the same
// work with types and transforms fixed at compile time, taking the field offset straight from the
// data word.
constexpr uint32_t kVarintType = 0;
constexpr uint32_t kFixed64Type = 1;
constexpr uint32_t kLengthDelimitedType = 2;
constexpr uint32_t kStartGroupType = 3;
constexpr uint32_t kFixed32Type = 5;
// Split-part aux entries.
constexpr size_t kSplitOffsetAux = 1;
constexpr size_t kSplitSizeAux = 2;
// Aux entry of the inlined-string donation words.
constexpr size_t kFieldsInlinedDonationAux = 0;

// The low three bits of a tag are the wire type and the rest is the field number: tag 26 gives
// type 2, field 3.
uint32_t WireType(uint32_t tag) { return tag & 7; }

// A tag: one or two bytes inline, longer ones through the fallback.
std::pair<const char*, uint32_t> DecodeTag(const char* ptr) {
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
  // signed, which would break the comparison and the sum below.
  const uint32_t b0 = static_cast<uint8_t>(ptr[0]);
  if (b0 < 0x80) return {ptr + 1, b0};
  const uint32_t b1 = static_cast<uint8_t>(ptr[1]);
  // b0 still carries its continuation bit, worth 128, and subtracting 1 from b1 cancels exactly
  // that after the shift. Bytes 0x82 0x01 give 130 + (0 << 7) = 130, which is field 16 with wire
  // type 2. If b1 also has its top bit set, this partial sum goes on to ReadTagFallback.
  const uint32_t res = b0 + ((b1 - 1) << 7);
  if (b1 < 0x80) return {ptr + 2, res};
  return ReadTagFallback(ptr, res);
}

// Checks a value against the field's aux entry, whose active member depends on xform: a start and
// length for kTvRange, otherwise a validator function. A caller must pass the xform that matches
// the aux entry, or the wrong member is read.
bool EnumIsValid(int32_t value, const TcParseTableBase::FieldAux& aux, uint16_t xform) {
  if (xform == fl::kTvRange) {
    // The range is half open: start -1 with length 3 accepts -1, 0 and 1 but not 2. The 64-bit
    // start keeps the sum from overflowing at the top of the int32 range.
    const int64_t start = aux.enum_range.start;
    return value >= start && value < start + aux.enum_range.length;
  }
  return aux.enum_validator(value);
}

}  // namespace

// -------------------------------------------------------------------------------------------
// Shared pieces

void* TcParser::MaybeGetSplitBase(MessageLite* msg, bool is_split,
                                  const TcParseTableBase* table) {
  // Without a split part the message itself is the base, so callers can add entry.offset to the
  // result in both cases.
  if (!is_split) return msg;
  const uint32_t split_offset = table->field_aux(kSplitOffsetAux)->offset;
  // This is a reference to the pointer stored inside the message, so the assignment further down
  // installs the new block in the message.
  void*& split = RefAt<void*>(msg, split_offset);
  const void* default_split =
      RefAt<void*>(const_cast<MessageLite*>(table->default_instance), split_offset);
  // The split part is copied on first write. While the pointer still equals the default
  // instance's, the block is shared and must not be written; once it differs, the message already
  // has its own block and further calls return it unchanged.
  if (split != default_split) return split;
  // The aux entry's offset member doubles as a plain byte count here.
  const size_t size = table->field_aux(kSplitSizeAux)->offset;
  Arena* arena = msg->GetArena();
  // Only the arena request is rounded up to a multiple of 8, so a size of 20 asks for 24 bytes.
  // The copy below still moves the exact size.
  void* copy = arena != nullptr ? arena->Allocate((size + 7) & ~size_t{7})
                                : ::operator new(size);
  // The new block starts as a byte image of the default one, so fields that are not being parsed
  // now keep their default values.
  std::memcpy(copy, default_split, size);
  split = copy;
  return copy;
}

// has_idx counts bits from the start of the message object, not from the start of its has-bit
// words. Index 10 sets bit 2 of byte 1, a mask of 4. The bit goes straight into the message,
// separately from the hasbits argument that handlers pass along.
void TcParser::SetHas(const FieldEntry& entry, MessageLite* msg) {
  const uint32_t index = static_cast<uint32_t>(entry.has_idx);
  RefAt<uint8_t>(msg, index / 8) |= static_cast<uint8_t>(1u << (index % 8));
}

// Finds the default instance from which a new child is made. The transform bits tell which aux
// member is active: a child parse table, a pointer to a default instance pointer, or the default
// instance itself.
const MessageLite* TcParser::SubMessagePrototype(const TcParseTableBase* table,
                                                 const FieldEntry& entry) {
  const FieldAux& aux = *table->field_aux(&entry);
  switch (entry.type_card & fl::kTvMask) {
    case fl::kTvTable:
      return aux.table->default_instance;
    case fl::kTvWeakPtr:
      return *aux.message_default_p;
    default:
      return aux.message_default;
  }
}

// -------------------------------------------------------------------------------------------
// Varints

template <bool kSplit>
const char* TcParser::MpVarint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                               TcFieldData data, const TcParseTableBase* table,
                               uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint16_t card = entry.type_card;
  // This test comes before the wire type check because a repeated field may also arrive packed,
  // with wire type 2, which the check below would send to the fallback.
  if ((card & fl::kFcMask) == fl::kFcRepeated) {
    return MpRepeatedVarint(msg, ptr, ctx, data, table, hasbits);
  }
  if (WireType(data.tag()) != kVarintType) {
    return TableFallback(msg, ptr, ctx, data, table, hasbits);
  }
  const auto [next, raw] = VarintParse64(ptr);
  if (next == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
  uint64_t value = raw;
  const uint16_t rep = card & fl::kRepMask;
  const uint16_t xform = card & fl::kTvMask;
  // The transform is applied before anything in the message changes. ZigZag maps the raw values 0,
  // 1, 2, 3 to 0, -1, 1, -2.
  if (rep == fl::kRep64Bits) {
    if (xform == fl::kTvZigZag) value = ZigZagDecode64(value);
  } else if (rep == fl::kRep32Bits) {
    if (xform & fl::kTvEnum) {
      // An unknown enum value leaves before ChangeOneof and SetHas, so this handler has neither
      // switched the oneof nor marked the field present. ptr still points at the value, not past
      // it, so the fallback can read it again. The cast keeps the low 32 bits, which turns a
      // ten-byte encoding of -1 back into -1.
      if (!EnumIsValid(static_cast<int32_t>(value), *table->field_aux(&entry), xform)) {
        return MpUnknownEnumFallback(msg, ptr, ctx, data, table, hasbits);
      }
    } else if (xform == fl::kTvZigZag) {
      value = ZigZagDecode32(static_cast<uint32_t>(value));
    }
  }

  // Oneof members record their case, optional fields set a has bit, and other singular fields do
  // neither. The shift drops the wire type and leaves the field number.
  if ((card & fl::kFcMask) == fl::kFcOneof) {
    ChangeOneof(table, entry, data.tag() >> 3, ctx, msg);
  } else if ((card & fl::kFcMask) == fl::kFcOptional) {
    SetHas(entry, msg);
  }
  // Resolved only now that a store is certain, since for a split field the call may allocate and
  // install a private block.
  void* base = MaybeGetSplitBase(msg, kSplit, table);
  if (rep == fl::kRep64Bits) {
    RefAt<uint64_t>(base, entry.offset) = value;
  } else if (rep == fl::kRep32Bits) {
    RefAt<uint32_t>(base, entry.offset) = static_cast<uint32_t>(value);
  } else {
    // Any nonzero varint counts as true, and the test uses all 64 bits: a raw value of 256 would
    // be lost if it were first cut down to a byte.
    RefAt<bool>(base, entry.offset) = value != 0;
  }
  return ToTagDispatch(msg, next, ctx, table, hasbits);
}

// Reads a run of elements that share one tag without going back through dispatch for each. Packed
// data goes to MpPackedVarint, which sends other wire types back here. The two cannot bounce
// forever, because each redirects only a wire type that the other one handles or passes to
// TableFallback.
const char* TcParser::MpRepeatedVarint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                       TcFieldData data, const TcParseTableBase* table,
                                       uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint32_t tag = data.tag();
  if (WireType(tag) == kLengthDelimitedType) {
    return MpPackedVarint(msg, ptr, ctx, data, table, hasbits);
  }
  if (WireType(tag) != kVarintType) return TableFallback(msg, ptr, ctx, data, table, hasbits);
  const uint16_t rep = entry.type_card & fl::kRepMask;
  const uint16_t xform = entry.type_card & fl::kTvMask;
  void* field = &RefAt<char>(msg, entry.offset);
  while (true) {
    const auto [next, raw] = VarintParse64(ptr);
    if (next == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
    if (rep == fl::kRep64Bits) {
      static_cast<RepeatedField<uint64_t>*>(field)->Add(xform == fl::kTvZigZag
                                                            ? ZigZagDecode64(raw)
                                                            : raw);
    } else if (rep == fl::kRep32Bits) {
      uint32_t value = static_cast<uint32_t>(raw);
      if (xform & fl::kTvEnum) {
        // Elements added earlier in the run stay in the field. Only the current value goes to the
        // fallback, with ptr at its first byte.
        if (!EnumIsValid(static_cast<int32_t>(value), *table->field_aux(&entry), xform)) {
          return MpUnknownEnumFallback(msg, ptr, ctx, data, table, hasbits);
        }
      } else if (xform == fl::kTvZigZag) {
        value = ZigZagDecode32(value);
      }
      static_cast<RepeatedField<uint32_t>*>(field)->Add(value);
    } else {
      static_cast<RepeatedField<bool>*>(field)->Add(raw != 0);
    }
    ptr = next;
    // The limit must be tested before the next tag is decoded, since the bytes from there on may
    // not belong to this message.
    if (ptr >= ctx->limit_end()) return ToParseLoop(msg, ptr, ctx, table, hasbits);
    const auto [after_tag, next_tag] = DecodeTag(ptr);
    if (after_tag == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
    // A different tag ends the run. ptr, not after_tag, is passed on, so that dispatch sees the
    // whole tag again.
    if (next_tag != tag) return ToTagDispatch(msg, ptr, ctx, table, hasbits);
    ptr = after_tag;
  }
}

// Appends the elements of one length-delimited block, each passed by ReadPackedVarint to a
// callback chosen once from the representation and transform. Choosing outside the callback spares
// every element the same branches.
const char* TcParser::MpPackedVarint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                     TcFieldData data, const TcParseTableBase* table,
                                     uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint32_t tag = data.tag();
  if (WireType(tag) != kLengthDelimitedType) {
    return MpRepeatedVarint(msg, ptr, ctx, data, table, hasbits);
  }
  // ReadPackedVarint's result is returned directly, with no later step that takes hasbits, so
  // pending bits must be stored in the message now or they would be lost.
  SyncHasbits(msg, hasbits, table);
  const uint16_t rep = entry.type_card & fl::kRepMask;
  const uint16_t xform = entry.type_card & fl::kTvMask;
  void* field = &RefAt<char>(msg, entry.offset);
  if (rep == fl::kRep64Bits) {
    auto* out = static_cast<RepeatedField<uint64_t>*>(field);
    if (xform == fl::kTvZigZag) {
      return ctx->ReadPackedVarint(ptr, [out](uint64_t v) { out->Add(ZigZagDecode64(v)); });
    }
    return ctx->ReadPackedVarint(ptr, [out](uint64_t v) { out->Add(v); });
  }
  if (rep == fl::kRep32Bits) {
    auto* out = static_cast<RepeatedField<uint32_t>*>(field);
    if (xform & fl::kTvEnum) {
      // The aux entry is copied so that the callback holds its own value instead of a pointer into
      // the table.
      const FieldAux aux = *table->field_aux(&entry);
      return ctx->ReadPackedVarint(ptr, [=](uint64_t v) {
        const int32_t value = static_cast<int32_t>(v);
        if (EnumIsValid(value, aux, xform)) {
          out->Add(static_cast<uint32_t>(value));
        } else {
          // An unknown value is recorded under the field's tag and the block goes on, so the valid
          // elements around it are still added in their order.
          AddUnknownEnum(msg, table, tag, value);
        }
      });
    }
    if (xform == fl::kTvZigZag) {
      return ctx->ReadPackedVarint(
          ptr, [out](uint64_t v) { out->Add(ZigZagDecode32(static_cast<uint32_t>(v))); });
    }
    return ctx->ReadPackedVarint(ptr, [out](uint64_t v) { out->Add(static_cast<uint32_t>(v)); });
  }
  auto* out = static_cast<RepeatedField<bool>*>(field);
  return ctx->ReadPackedVarint(ptr, [out](uint64_t v) { out->Add(v != 0); });
}

// -------------------------------------------------------------------------------------------
// Fixed

template <bool kSplit>
const char* TcParser::MpFixed(MessageLite* msg, const char* ptr, ParseContext* ctx,
                              TcFieldData data, const TcParseTableBase* table,
                              uint64_t hasbits) {
  // Handles 4-byte and 8-byte values alike by copying their bytes unchanged, so signedness or
  // floating point makes no difference here. The width comes from the representation bits and also
  // determines which wire type is accepted.
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint16_t card = entry.type_card;
  if ((card & fl::kFcMask) == fl::kFcRepeated) {
    return MpRepeatedFixed(msg, ptr, ctx, data, table, hasbits);
  }
  const bool is64 = (card & fl::kRepMask) == fl::kRep64Bits;
  if (WireType(data.tag()) != (is64 ? kFixed64Type : kFixed32Type)) {
    return TableFallback(msg, ptr, ctx, data, table, hasbits);
  }
  if ((card & fl::kFcMask) == fl::kFcOneof) {
    ChangeOneof(table, entry, data.tag() >> 3, ctx, msg);
  } else if ((card & fl::kFcMask) == fl::kFcOptional) {
    SetHas(entry, msg);
  }
  void* base = MaybeGetSplitBase(msg, kSplit, table);
  const size_t width = is64 ? 8 : 4;
  // memcpy is used because ptr can be at any alignment within the input.
  std::memcpy(&RefAt<char>(base, entry.offset), ptr, width);
  return ToTagDispatch(msg, ptr + width, ctx, table, hasbits);
}

// Mirrors MpRepeatedVarint for fixed-width elements, including the hand-over to the packed handler
// and the loop over equal tags. Each element moves ptr by the width that the wire type check has
// already matched to the field.
const char* TcParser::MpRepeatedFixed(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                      TcFieldData data, const TcParseTableBase* table,
                                      uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint32_t tag = data.tag();
  if (WireType(tag) == kLengthDelimitedType) {
    return MpPackedFixed(msg, ptr, ctx, data, table, hasbits);
  }
  const bool is64 = (entry.type_card & fl::kRepMask) == fl::kRep64Bits;
  if (WireType(tag) != (is64 ? kFixed64Type : kFixed32Type)) {
    return TableFallback(msg, ptr, ctx, data, table, hasbits);
  }
  void* field = &RefAt<char>(msg, entry.offset);
  while (true) {
    if (is64) {
      uint64_t value;
      std::memcpy(&value, ptr, sizeof(value));
      static_cast<RepeatedField<uint64_t>*>(field)->Add(value);
      ptr += sizeof(value);
    } else {
      uint32_t value;
      std::memcpy(&value, ptr, sizeof(value));
      static_cast<RepeatedField<uint32_t>*>(field)->Add(value);
      ptr += sizeof(value);
    }
    if (ptr >= ctx->limit_end()) return ToParseLoop(msg, ptr, ctx, table, hasbits);
    const auto [after_tag, next_tag] = DecodeTag(ptr);
    if (after_tag == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
    if (next_tag != tag) return ToTagDispatch(msg, ptr, ctx, table, hasbits);
    ptr = after_tag;
  }
}

const char* TcParser::MpPackedFixed(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                    TcFieldData data, const TcParseTableBase* table,
                                    uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  if (WireType(data.tag()) != kLengthDelimitedType) {
    return MpRepeatedFixed(msg, ptr, ctx, data, table, hasbits);
  }
  // The has bits are stored before reading because the null returns below bypass the helpers that
  // take hasbits. That is also why the final dispatch passes 0: nothing is pending any more.
  SyncHasbits(msg, hasbits, table);
  int size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  void* field = &RefAt<char>(msg, entry.offset);
  if ((entry.type_card & fl::kRepMask) == fl::kRep64Bits) {
    ptr = ctx->ReadPackedFixed(ptr, size, static_cast<RepeatedField<uint64_t>*>(field));
  } else {
    ptr = ctx->ReadPackedFixed(ptr, size, static_cast<RepeatedField<uint32_t>*>(field));
  }
  if (ptr == nullptr) return nullptr;
  return ToTagDispatch(msg, ptr, ctx, table, 0);
}

// -------------------------------------------------------------------------------------------
// Strings

template <bool kSplit>
const char* TcParser::MpString(MessageLite* msg, const char* ptr, ParseContext* ctx,
                               TcFieldData data, const TcParseTableBase* table,
                               uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint16_t card = entry.type_card;
  // Unlike the numeric handlers, the wire type is tested before the repeated case, since singular
  // and repeated strings are both length-delimited and have no packed form.
  if (WireType(data.tag()) != kLengthDelimitedType) {
    return TableFallback(msg, ptr, ctx, data, table, hasbits);
  }
  if ((card & fl::kFcMask) == fl::kFcRepeated) {
    return MpRepeatedString(msg, ptr, ctx, data, table, hasbits);
  }
  const uint16_t rep = card & fl::kRepMask;
  const uint16_t xform = card & fl::kTvMask;
  // True when the oneof has just switched to this member. Its slot then may hold leftovers of
  // another member and has to be set up before it is used.
  bool changed = false;
  if ((card & fl::kFcMask) == fl::kFcOptional) {
    SetHas(entry, msg);
  } else if ((card & fl::kFcMask) == fl::kFcOneof) {
    changed = ChangeOneof(table, entry, data.tag() >> 3, ctx, msg);
  }
  void* base = MaybeGetSplitBase(msg, kSplit, table);
  Arena* arena = msg->GetArena();
  std::string_view stored;
  bool valid = true;
  switch (rep) {
    case fl::kRepAString: {
      auto& field = RefAt<ArenaStringPtr>(base, entry.offset);
      // The read below works on an existing ArenaStringPtr, so a newly selected oneof slot must
      // first be put into its default state.
      if (changed) field.InitDefault();
      ptr = arena != nullptr ? ctx->ReadArenaString(ptr, &field, arena)
                             : ctx->ReadHeapString(ptr, &field);
      if (ptr == nullptr) break;
      stored = field.Get();
      break;
    }
    case fl::kRepIString: {
      auto& field = RefAt<InlinedStringField>(base, entry.offset);
      if (arena != nullptr) {
        // The donation words are located relative to msg, not base, so they are found in the
        // message proper even when the string itself lives in the split part. The field's own aux
        // entry supplies its bit number.
        const uint32_t words_offset = table->field_aux(kFieldsInlinedDonationAux)->offset;
        const int bit = static_cast<int>(table->field_aux(&entry)->index);
        ptr = ctx->ReadArenaString(ptr, &field, arena, &RefAt<uint32_t>(msg, words_offset),
                                   bit, msg);
      } else {
        ptr = InlineGreedyStringParser(field.UnsafeMutablePointer(), ptr, ctx);
      }
      if (ptr == nullptr) break;
      stored = field.Get();
      break;
    }
    case fl::kRepCord: {
      core::Cord* cord;
      // In a oneof the slot holds a pointer to a Cord, while elsewhere the Cord is embedded in
      // place. The pointer may be followed only if the member was already active; after a switch a
      // new Cord is created and stored first.
      if ((card & fl::kFcMask) == fl::kFcOneof) {
        if (changed) {
          cord = NewOneofCord(arena);
          RefAt<core::Cord*>(base, entry.offset) = cord;
        } else {
          cord = RefAt<core::Cord*>(base, entry.offset);
        }
      } else {
        cord = &RefAt<core::Cord>(base, entry.offset);
      }
      int size;
      ptr = ReadSize(ptr, &size);
      if (ptr == nullptr) break;
      ptr = ctx->ReadCord(ptr, size, cord);
      if (ptr == nullptr) break;
      // A cord is validated here because it is not exposed through the string_view that the other
      // representations hand to the common check below. The text has already been stored when the
      // check runs; a failure makes the parse fail but does not undo the store.
      if (xform == fl::kTvUtf8 && !UniLib::IsStructurallyValid(*cord)) {
        PrintUTF8ErrorLog(table->message_name(), table->field_name(table->entry_index(&entry)),
                          "parsing", false);
        valid = false;
      }
      break;
    }
    case fl::kRepSPiece: {
      StringPieceField* field;
      // The same split as for cords: a pointer in a oneof, created on a switch, and an embedded
      // object otherwise.
      if ((card & fl::kFcMask) == fl::kFcOneof) {
        if (changed) {
          field = NewOneofStringPiece(arena);
          RefAt<StringPieceField*>(base, entry.offset) = field;
        } else {
          field = RefAt<StringPieceField*>(base, entry.offset);
        }
      } else {
        field = &RefAt<StringPieceField>(base, entry.offset);
      }
      int size;
      ptr = ReadSize(ptr, &size);
      if (ptr == nullptr) break;
      ptr = ctx->ReadStringPiece(ptr, size, field);
      if (ptr == nullptr) break;
      stored = field->Get();
      break;
    }
    default:
      // A representation with no case above becomes a parse error instead of being read with a
      // guessed layout.
      ptr = nullptr;
  }
  if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
  if (rep != fl::kRepCord) valid = MpVerifyUtf8(stored, table, entry, xform);
  if (!valid) return Error(msg, ptr, ctx, data, table, hasbits);
  return ToParseLoop(msg, ptr, ctx, table, hasbits);
}

// Appends and fills exactly one element, with ptr just past the tag. It returns the position after
// the element, or null if the read, the UTF-8 check or the representation fails; a failed element
// may remain in the field.
const char* TcParser::ParseRepeatedStringOnce(const char* ptr, ParseContext* ctx,
                                              MessageLite* msg, const FieldEntry& entry,
                                              const TcParseTableBase* table, uint16_t rep) {
  const uint16_t xform = entry.type_card & fl::kTvMask;
  void* field = &RefAt<char>(msg, entry.offset);
  if (rep == fl::kRepCord) {
    auto* cords = static_cast<RepeatedField<core::Cord>*>(field);
    // The empty cord is appended first and then filled in place through Mutable, so the parsed
    // data needs no later move into the field.
    cords->Add(core::Cord());
    core::Cord* cord = cords->Mutable(cords->size() - 1);
    int size;
    ptr = ReadSize(ptr, &size);
    if (ptr == nullptr) return nullptr;
    ptr = ctx->ReadCord(ptr, size, cord);
    if (ptr == nullptr) return nullptr;
    if (xform == fl::kTvUtf8 && !UniLib::IsStructurallyValid(*cord)) {
      PrintUTF8ErrorLog(table->message_name(), table->field_name(table->entry_index(&entry)),
                        "parsing", false);
      return nullptr;
    }
    return ptr;
  }
  auto* base = static_cast<RepeatedPtrFieldBase*>(field);
  std::string_view stored;
  if (rep == fl::kRepSString) {
    // Elements left over from an earlier clear are reused first. TakeCleared has already made such
    // an element part of the field, so that path has no AddOutOfLineHelper call, while the two
    // paths that create a string need one.
    auto* s = static_cast<std::string*>(base->TakeCleared());
    Arena* arena = base->GetArena();
    if (s != nullptr) {
      ptr = InlineGreedyStringParser(s, ptr, ctx);
    } else if (arena != nullptr) {
      // On an arena, new strings are slots of the arena's string blocks: no separate
      // allocation and no cleanup record per string.
      s = new (arena->AllocateFromStringBlock()) std::string();
      base->AddOutOfLineHelper(s);
      ptr = InlineGreedyStringParser(s, ptr, ctx);
    } else {
      // On the heap a new string is built from the bytes (the field owns it even when the read
      // fails).
      ptr = ctx->ReadNewHeapString(ptr, &s);
      base->AddOutOfLineHelper(s);
    }
    if (ptr == nullptr) return nullptr;
    stored = *s;
  } else if (rep == fl::kRepSPiece) {
    auto* piece = static_cast<StringPieceField*>(base->TakeCleared());
    if (piece == nullptr) {
      // The first argument decides where the object is allocated and the second goes to its
      // constructor.
      piece = Arena::Create<StringPieceField>(base->GetArena(), base->GetArena());
      // Added before the read, so the field already holds the new element if the read fails.
      base->AddOutOfLineHelper(piece);
    }
    int size;
    ptr = ReadSize(ptr, &size);
    if (ptr == nullptr) return nullptr;
    ptr = ctx->ReadStringPiece(ptr, size, piece);
    if (ptr == nullptr) return nullptr;
    stored = piece->Get();
  } else {
    return nullptr;
  }
  return MpVerifyUtf8(stored, table, entry, xform) ? ptr : nullptr;
}

const char* TcParser::MpRepeatedString(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                       TcFieldData data, const TcParseTableBase* table,
                                       uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint32_t tag = data.tag();
  if (WireType(tag) != kLengthDelimitedType) {
    return TableFallback(msg, ptr, ctx, data, table, hasbits);
  }
  const uint16_t rep = entry.type_card & fl::kRepMask;
  while (true) {
    ptr = ParseRepeatedStringOnce(ptr, ctx, msg, entry, table, rep);
    if (ptr == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
    if (ptr >= ctx->limit_end()) return ToParseLoop(msg, ptr, ctx, table, hasbits);
    const auto [after_tag, next_tag] = DecodeTag(ptr);
    if (after_tag == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
    // The tag just decoded is dropped and ptr still points at it, so the parse loop reads it
    // again.
    if (next_tag != tag) return ToParseLoop(msg, ptr, ctx, table, hasbits);
    ptr = after_tag;
  }
}

// -------------------------------------------------------------------------------------------
// Messages

const char* TcParser::ParseMessageBody(MessageLite* sub, const char* ptr, ParseContext* ctx,
                                       const FieldEntry& entry, const TcParseTableBase* table,
                                       uint32_t tag) {
  const bool is_group = (entry.type_card & fl::kRepMask) == fl::kRepGroup;
  if ((entry.type_card & fl::kTvMask) != fl::kTvTable) {
    return is_group ? ctx->ParseGroup(sub, ptr, tag) : ctx->ParseMessage(sub, ptr);
  }
  const TcParseTableBase* inner = table->field_aux(&entry)->table;
  if (is_group) {
    // Fails once the nesting budget is used up. The group depth has not been touched yet, so there
    // is nothing to restore.
    if (!ctx->DecrementDepth()) return nullptr;
    ctx->IncrementGroupDepth();
    ptr = ParseLoop(sub, ptr, ctx, inner);
    // Both counters are restored before the result is examined, so they balance even when the
    // inner loop failed.
    ctx->IncrementDepth();
    ctx->DecrementGroupDepth();
    // Compares the end tag that stopped the loop with this group's start tag, so a group closed by
    // another field's end tag is rejected.
    if (!ctx->ConsumeEndGroup(tag)) return nullptr;
    return ptr;
  }
  ParseContext::LimitToken token;
  // Reads the length, narrows the limit to the child and uses up one nesting level in a single
  // step. The IncrementDepth and PopLimit calls below undo the last two.
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &token);
  if (ptr == nullptr) return nullptr;
  ptr = ParseLoop(sub, ptr, ctx, inner);
  ctx->IncrementDepth();
  if (!ctx->PopLimit(token)) return nullptr;
  return ptr;
}

template <bool kSplit>
const char* TcParser::MpMessage(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                TcFieldData data, const TcParseTableBase* table,
                                uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint16_t card = entry.type_card;
  const uint32_t tag = data.tag();
  // Repeated fields leave before the lazy check, so only singular and oneof fields reach
  // MpLazyMessage.
  if ((card & fl::kFcMask) == fl::kFcRepeated) {
    return MpRepeatedMessage(msg, ptr, ctx, data, table, hasbits);
  }
  const uint16_t rep = card & fl::kRepMask;
  if (rep == fl::kRepLazy) {
    if (WireType(tag) != kLengthDelimitedType) {
      return TableFallback(msg, ptr, ctx, data, table, hasbits);
    }
    return MpLazyMessage<kSplit>(msg, ptr, ctx, data, table, hasbits);
  }
  // Groups open with wire type 3 and messages carry a length with type 2. The entry's
  // representation decides which one is accepted.
  const uint32_t expected = rep == fl::kRepGroup ? kStartGroupType : kLengthDelimitedType;
  if ((rep != fl::kRepGroup && rep != fl::kRepMessage) || WireType(tag) != expected) {
    return TableFallback(msg, ptr, ctx, data, table, hasbits);
  }
  bool changed = false;
  if ((card & fl::kFcMask) == fl::kFcOneof) {
    changed = ChangeOneof(table, entry, tag >> 3, ctx, msg);
  } else if ((card & fl::kFcMask) == fl::kFcOptional) {
    SetHas(entry, msg);
  }
  // The child is parsed by a nested loop that knows nothing of this message's pending bits, so
  // they are stored in the message first.
  SyncHasbits(msg, hasbits, table);
  void* base = MaybeGetSplitBase(msg, kSplit, table);
  MessageLite*& field = RefAt<MessageLite*>(base, entry.offset);
  // After a oneof switch the slot can hold bytes of the previous member, so a non-null value
  // proves nothing and a new child is always created. Without a switch an existing child is kept,
  // and a second occurrence of the field merges into it.
  if (field == nullptr || changed) {
    field = SubMessagePrototype(table, entry)->New(msg->GetArena());
  }
  return ParseMessageBody(field, ptr, ctx, entry, table, tag);
}

const char* TcParser::MpRepeatedMessage(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                        TcFieldData data, const TcParseTableBase* table,
                                        uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint32_t tag = data.tag();
  const uint16_t rep = entry.type_card & fl::kRepMask;
  // Both halves must agree: a group with a length-delimited tag, or a message with a start-group
  // tag, goes to the fallback before an element is added.
  const bool fits = (rep == fl::kRepGroup && WireType(tag) == kStartGroupType) ||
                    (rep == fl::kRepMessage && WireType(tag) == kLengthDelimitedType);
  if (!fits) return TableFallback(msg, ptr, ctx, data, table, hasbits);
  SyncHasbits(msg, hasbits, table);
  auto& field = RefAt<RepeatedPtrFieldBase>(msg, entry.offset);
  auto* sub = static_cast<MessageLite*>(field.TakeCleared());
  // A cleared element is reused when there is one. Otherwise the child is allocated on the field's
  // own arena, or on the heap without one, and added before parsing so that the field owns it even
  // if the body is malformed.
  if (sub == nullptr) {
    sub = NewFromPrototypeHelper(SubMessagePrototype(table, entry), field.GetArena());
    field.AddOutOfLineHelper(sub);
  }
  return ParseMessageBody(sub, ptr, ctx, entry, table, tag);
}

template <bool kSplit>
const char* TcParser::MpLazyMessage(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                    TcFieldData data, const TcParseTableBase* table,
                                    uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint16_t card = entry.type_card;
  // Without an aux entry there is neither a prototype nor a verify function to use, so the generic
  // fallback takes the field before any state changes.
  if (entry.aux_idx == TcParseTableBase::kNoAux) {
    return MpFallback(msg, ptr, ctx, data, table, hasbits);
  }
  void* base = MaybeGetSplitBase(msg, kSplit, table);
  Arena* arena = msg->GetArena();
  LazyField* field;
  if ((card & fl::kFcMask) == fl::kFcOneof) {
    // A newly selected member gets a new LazyField, while an active one is reused. Outside a oneof
    // the LazyField is embedded in the message or its split part.
    if (ChangeOneof(table, entry, data.tag() >> 3, ctx, msg)) {
      field = NewOneofLazyField(arena);
      RefAt<LazyField*>(base, entry.offset) = field;
    } else {
      field = RefAt<LazyField*>(base, entry.offset);
    }
  } else {
    if ((card & fl::kFcMask) == fl::kFcOptional) SetHas(entry, msg);
    field = &RefAt<LazyField>(base, entry.offset);
  }
  const FieldAux* aux = table->field_aux(&entry);
  // The field uses two adjacent aux entries: the first holds the child's default instance, the
  // second its verify function. The function is set on the shared context, so both exits below
  // must reset it to null or it would stay in force for later fields.
  ctx->set_verify_function(aux[1].verify_func);
  ParseContext::LimitToken token;
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &token);
  if (ptr == nullptr) {
    ctx->set_verify_function(nullptr);
    return Error(msg, ptr, ctx, data, table, hasbits);
  }
  const int verify = (card & fl::kTvMask) == fl::kTvEager ? 1 : 2;
  ptr = field->_InternalParse(aux[0].message_default, arena, verify, ptr, ctx);
  // Depth and limit are restored even if the lazy parse returned null. The outcome is tested only
  // after the verify function has been cleared.
  ctx->IncrementDepth();
  const bool at_limit = ctx->PopLimit(token);
  ctx->set_verify_function(nullptr);
  if (!at_limit || ptr == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
  return ToTagDispatch(msg, ptr, ctx, table, hasbits);
}

// The template bodies exist only in this source file, so each kSplit value that other code links
// against needs an explicit instantiation. MpLazyMessage needs none of its own, being instantiated
// through MpMessage.
template const char* TcParser::MpVarint<false>(MessageLite*, const char*, ParseContext*,
                                               TcFieldData, const TcParseTableBase*, uint64_t);
template const char* TcParser::MpVarint<true>(MessageLite*, const char*, ParseContext*,
                                              TcFieldData, const TcParseTableBase*, uint64_t);
template const char* TcParser::MpFixed<false>(MessageLite*, const char*, ParseContext*,
                                              TcFieldData, const TcParseTableBase*, uint64_t);
template const char* TcParser::MpFixed<true>(MessageLite*, const char*, ParseContext*,
                                             TcFieldData, const TcParseTableBase*, uint64_t);
template const char* TcParser::MpString<false>(MessageLite*, const char*, ParseContext*,
                                               TcFieldData, const TcParseTableBase*, uint64_t);
template const char* TcParser::MpString<true>(MessageLite*, const char*, ParseContext*,
                                              TcFieldData, const TcParseTableBase*, uint64_t);
template const char* TcParser::MpMessage<false>(MessageLite*, const char*, ParseContext*,
                                                TcFieldData, const TcParseTableBase*, uint64_t);
template const char* TcParser::MpMessage<true>(MessageLite*, const char*, ParseContext*,
                                               TcFieldData, const TcParseTableBase*, uint64_t);

// -------------------------------------------------------------------------------------------
// Continuations of the fast-path parsers

template <typename FieldType, typename TagType, bool kZigZag>
const char* TcParser::SingularVarBigint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                        TcFieldData data, const TcParseTableBase* table,
                                        uint64_t hasbits) {
  // Finishes a singular varint whose tag has already been consumed: ptr is at the value. TagType
  // plays no part in the decoding and only distinguishes the instantiations. The presence bit is
  // not set here; whatever is in hasbits is passed on.
  static_assert(sizeof(TagType) == 1 || sizeof(TagType) == 2);
  const auto [next, raw] = VarintParse64(ptr);
  if (next == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
  FieldType& field = RefAt<FieldType>(msg, data.offset());
  if constexpr (std::is_same_v<FieldType, bool>) {
    // bool needs its own branch so that the result is visibly a test against zero, the same rule
    // that MpVarint applies.
    field = raw != 0;
  } else if constexpr (kZigZag && sizeof(FieldType) == 4) {
    field = static_cast<FieldType>(ZigZagDecode32(static_cast<uint32_t>(raw)));
  } else if constexpr (kZigZag) {
    field = static_cast<FieldType>(ZigZagDecode64(raw));
  } else {
    field = static_cast<FieldType>(raw);
  }
  return ToTagDispatch(msg, next, ctx, table, hasbits);
}

#define MSG_TC_BIGINT(FieldType, TagType, kZigZag)                                      \
  template const char* TcParser::SingularVarBigint<FieldType, TagType, kZigZag>(      \
      MessageLite*, const char*, ParseContext*, TcFieldData, const TcParseTableBase*, \
      uint64_t);
// Plain types are instantiated for two-byte tags only, and zigzag types for both tag widths. A new
// combination used elsewhere needs a line here, or it will not link.
MSG_TC_BIGINT(bool, uint16_t, false)
MSG_TC_BIGINT(uint32_t, uint16_t, false)
MSG_TC_BIGINT(uint64_t, uint16_t, false)
MSG_TC_BIGINT(int32_t, uint8_t, true)
MSG_TC_BIGINT(int32_t, uint16_t, true)
MSG_TC_BIGINT(int64_t, uint8_t, true)
MSG_TC_BIGINT(int64_t, uint16_t, true)
#undef MSG_TC_BIGINT

namespace {

// Packed handlers are entered with ptr still at the tag, unlike SingularVarBigint, so they step
// over its one or two bytes first.
template <typename TagType>
const char* SkipFastTag(const char* ptr) {
  return ptr + sizeof(TagType);
}

}  // namespace

// The compile-time counterpart of MpPackedVarint: the element type and zigzag flag are template
// arguments, so the callback contains a single conversion and no table entry is consulted. No
// pending has bits are passed in, and none are written.
template <typename TagType, typename FieldType, bool kZigZag>
const char* TcParser::PackedVarint(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                   TcFieldData data, const TcParseTableBase*) {
  auto* out = &RefAt<RepeatedField<FieldType>>(msg, data.offset());
  return ctx->ReadPackedVarint(SkipFastTag<TagType>(ptr), [out](uint64_t v) {
    if constexpr (std::is_same_v<FieldType, bool>) {
      out->Add(v != 0);
    } else if constexpr (kZigZag && sizeof(FieldType) == 4) {
      out->Add(static_cast<FieldType>(ZigZagDecode32(static_cast<uint32_t>(v))));
    } else if constexpr (kZigZag) {
      out->Add(static_cast<FieldType>(ZigZagDecode64(v)));
    } else {
      out->Add(static_cast<FieldType>(v));
    }
  });
}

template <typename TagType, uint16_t kXform>
const char* TcParser::PackedEnum(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                 TcFieldData data, const TcParseTableBase* table) {
  // EnumIsValid treats any transform other than kTvRange as a validator function, so a wrong
  // kXform would make it call through an aux member that is not one.
  static_assert(kXform == fl::kTvRange || kXform == fl::kTvEnum);
  auto* out = &RefAt<RepeatedField<int32_t>>(msg, data.offset());
  // The tag is read before it is skipped, because unknown values have to be recorded under it.
  const uint32_t tag = DecodeFastTag<TagType>(ptr);
  const FieldAux aux = *table->field_aux(data.aux_idx());
  return ctx->ReadPackedVarint(SkipFastTag<TagType>(ptr), [=](uint64_t v) {
    const int32_t value = static_cast<int32_t>(v);
    if (EnumIsValid(value, aux, kXform)) {
      out->Add(value);
    } else {
      AddUnknownEnum(msg, table, tag, value);
    }
  });
}

// Validates small enum ranges without an aux lookup: the lower bound is a template argument, and
// the aux index in the data word is itself the inclusive upper bound. With kMin 1 and an index of
// 5, values 1 to 5 are added, while 0 and 6 go to AddUnknownEnum.
template <typename TagType, uint8_t kMin>
const char* TcParser::PackedEnumSmallRange(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                           TcFieldData data, const TcParseTableBase* table) {
  auto* out = &RefAt<RepeatedField<int32_t>>(msg, data.offset());
  const uint32_t tag = DecodeFastTag<TagType>(ptr);
  const int32_t max = data.aux_idx();
  return ctx->ReadPackedVarint(SkipFastTag<TagType>(ptr), [=](uint64_t v) {
    const int32_t value = static_cast<int32_t>(v);
    if (value >= kMin && value <= max) {
      out->Add(value);
    } else {
      AddUnknownEnum(msg, table, tag, value);
    }
  });
}

// The arguments are variadic because the template argument lists contain commas.
#define MSG_TC_PACKED(Name, ...)                                                             \
  template const char* TcParser::Name<__VA_ARGS__>(MessageLite*, const char*, ParseContext*, \
                                                   TcFieldData, const TcParseTableBase*);
// Puts the tag type in front of the given arguments, which is why TagType has to stay the first
// template parameter of the packed handlers.
#define MSG_TC_PACKED_BOTH_TAGS(Name, ...) \
  MSG_TC_PACKED(Name, uint8_t, __VA_ARGS__) MSG_TC_PACKED(Name, uint16_t, __VA_ARGS__)
MSG_TC_PACKED_BOTH_TAGS(PackedVarint, bool, false)
MSG_TC_PACKED_BOTH_TAGS(PackedVarint, uint32_t, false)
MSG_TC_PACKED_BOTH_TAGS(PackedVarint, uint64_t, false)
MSG_TC_PACKED_BOTH_TAGS(PackedVarint, int32_t, true)
MSG_TC_PACKED_BOTH_TAGS(PackedVarint, int64_t, true)
MSG_TC_PACKED_BOTH_TAGS(PackedEnum, fl::kTvRange)
MSG_TC_PACKED_BOTH_TAGS(PackedEnum, fl::kTvEnum)
MSG_TC_PACKED_BOTH_TAGS(PackedEnumSmallRange, 0)
MSG_TC_PACKED_BOTH_TAGS(PackedEnumSmallRange, 1)
#undef MSG_TC_PACKED_BOTH_TAGS
#undef MSG_TC_PACKED

}  // namespace internal
}  // namespace msg
