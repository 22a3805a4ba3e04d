// The parse loop, the mini parser's lookup and dispatch, the lite fallback and its unknown-field
// writers, unknown enum values, oneof switching and the UTF-8 report.
#include "msg/internal/tc_parser.h"

#include <cstring>
#include <new>

#include "core/log/log.h"
#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/string_piece_field.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/message.h"
#include "msg/message_lite.h"
#include "msg/unknown_field_set.h"
#include "pcmalloc/internal_new.h"
#include "util/utf8/utf8_range.h"

namespace msg {
namespace internal {

namespace {

constexpr uint32_t kWireTypeMask = 7;
constexpr uint32_t kEndGroupWireType = 4;
constexpr int kMaxTagBytes = 5;
// Separately allocated oneof members.
constexpr size_t kCordBytes = 16;
constexpr size_t kStringPieceBytes = 40;
constexpr size_t kLazyFieldBytes = 24;

static_assert(sizeof(core::Cord) == kCordBytes);
static_assert(sizeof(StringPieceField) == kStringPieceBytes);
static_assert(sizeof(LazyField) == kLazyFieldBytes);

const TcParser::UnknownFieldOps kLiteUnknownFieldOps = {
    &TcParser::WriteVarintToUnknown,
    &TcParser::WriteLengthDelimitedToUnknown,
};

const TcParser::UnknownFieldOps kUnknownFieldSetOps = {
    &TcParser::AddVarintToUnknownSet,
    &TcParser::AddLengthDelimitedToUnknownSet,
};

}  // namespace

// Runs the destructor unconditionally, so `object` must not be null; ChangeOneof also calls this
// directly for heap Cords.
template <typename T>
void arena_delete_object(void* object) {
  static_cast<T*>(object)->~T();
  PCMallocInternalDeleteArraySized(object, sizeof(T));
}
template void arena_delete_object<core::Cord>(void* object);

LazyField* NewOneofLazyField(Arena* arena) {
  // On an arena the field's Cord must still be destroyed with it, so the arena runs the
  // destructor.
  void* memory = arena != nullptr
                     ? arena->AllocateAlignedWithCleanup(kLazyFieldBytes, alignof(LazyField),
                                                         &cleanup::arena_destruct_object<LazyField>)
                     : PCMallocInternalNew(kLazyFieldBytes);
  return new (memory) LazyField();
}

void DeleteOneofLazyField(LazyField* field) {
  // A heap field leaves the message it holds to its owner, which is this member.
  MessageLite* held = field->message();
  field->~LazyField();
  PCMallocInternalDeleteArraySized(field, kLazyFieldBytes);
  delete held;
}

StringPieceField* NewOneofStringPiece(Arena* arena) {
  // The field remembers the arena and takes its buffers from it, so its destructor would have
  // nothing to free there and no cleanup is registered.
  void* memory = arena != nullptr ? arena->Allocate(kStringPieceBytes)
                                  : PCMallocInternalNew(kStringPieceBytes);
  return new (memory) StringPieceField(arena);
}

void DeleteOneofStringPiece(StringPieceField* field) {
  field->~StringPieceField();
  PCMallocInternalDeleteArraySized(field, kStringPieceBytes);
}

core::Cord* NewOneofCord(Arena* arena) {
  auto* cord = new (PCMallocInternalNew(sizeof(core::Cord))) core::Cord();
  if (arena != nullptr) arena->AddCleanup(cord, &arena_delete_object<core::Cord>);
  return cord;
}

// -------------------------------------------------------------------------------------------
// The loop and the dispatch

const char* TcParser::ParseLoop(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                const TcParseTableBase* table) {
  while (!ctx->Done(&ptr)) {
    // Each round can start with empty has-bits, because the handlers write theirs into the message
    // before they return here.
    ptr = TagDispatch(msg, ptr, ctx, table, 0);
    if (ptr == nullptr) return nullptr;
    // A zero or end-group tag, recorded by the fallback through SetLastTag, ends the message
    // before its limit.
    if (!ctx->EndedAtLimit()) return ptr;
  }
  return ptr;
}

const char* TcParser::Error(MessageLite* msg, const char*, ParseContext*, TcFieldData,
                            const TcParseTableBase* table, uint64_t hasbits) {
  SyncHasbits(msg, hasbits, table);
  return nullptr;
}

const char* TcParser::MpFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                 TcFieldData data, const TcParseTableBase* table,
                                 uint64_t hasbits) {
  return table->fallback(msg, ptr, ctx, data, table, hasbits);
}

// Computes an entry's index by counting instead of searching the entries. They are packed in
// field-number order, so the index is the distance from the start of a range minus the absent
// numbers in between. Numbers 1 to 32 use one 32-bit map, larger ones a list of blocks. Number 0
// wraps around in the subtraction and so takes the block path.
const TcParseTableBase::FieldEntry* TcParser::FindFieldEntry(const TcParseTableBase* table,
                                                             uint32_t field_number) {
  const FieldEntry* entries = table->field_entries_begin();
  const uint32_t adjusted = field_number - 1;
  if (adjusted < 32) {
    const uint32_t skip = table->skipmap32;
    // A set bit marks an absent number. With fields 1, 2 and 4 present, bit 2 is set; field 4 has
    // `adjusted` 3 and one absent number below it, which gives index 2.
    if ((skip >> adjusted) & 1) return nullptr;
    const uint32_t below = skip & ((uint32_t{1} << adjusted) - 1);
    return entries + (adjusted - static_cast<uint32_t>(__builtin_popcount(below)));
  }
  const uint16_t* block = table->field_lookup_begin();
  while (true) {
    // A block holds its first field number as two 16-bit halves, low half first, then the group
    // count, then two words per group: the map of absent numbers among 16 fields and the index of
    // the group's first entry.
    const uint32_t first = uint32_t{block[0]} | uint32_t{block[1]} << 16;
    // Blocks ascend, so a start above the number means that no block covers it. Nothing else stops
    // the walk after the last block, so the list must end with a start greater than any number
    // looked up.
    if (first > field_number) return nullptr;
    const uint32_t groups = block[2];
    const uint16_t* group_words = block + 3;
    const uint32_t delta = field_number - first;
    const uint32_t group = delta / 16;
    if (group < groups) {
      const uint32_t skip = group_words[2 * group];
      const uint32_t first_index = group_words[2 * group + 1];
      // In a block starting at 100, field 118 has delta 18, hence group 1 and bit 2. If 116 is
      // absent and 117 present, one bit is set below it and the entry is at `first_index` + 1.
      const uint32_t bit = delta % 16;
      if ((skip >> bit) & 1) return nullptr;
      const uint32_t below = skip & ((uint32_t{1} << bit) - 1);
      return entries + (first_index + bit - static_cast<uint32_t>(__builtin_popcount(below)));
    }
    block = group_words + 2 * groups;
  }
}

// Decodes the full tag itself and ignores the incoming field data. A handler receives the tag
// together with the entry's offset, the fallback the tag alone. Both are called with `ptr` already
// past the tag, at the field's value.
const char* TcParser::MiniParse(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                TcFieldData, const TcParseTableBase* table, uint64_t hasbits) {
  uint32_t tag = 0;
  int i = 0;
  for (;; ++i) {
    const uint32_t byte = static_cast<uint8_t>(ptr[i]);
    // Seven bits per byte, lowest group first: 0x92 0x01 gives 0x12 | 1 << 7 = 146, which is field
    // 18 with wire type 2.
    tag |= (byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
    // Five groups of seven bits already cover a 32-bit tag, so a continuation bit on the fifth
    // byte fails the parse before a sixth is read.
    if (i == kMaxTagBytes - 1) return Error(msg, ptr, ctx, TcFieldData(), table, hasbits);
  }
  // The fifth byte's bits beyond 32 are dropped with the shift above.
  ptr += i + 1;
  const FieldEntry* entry = FindFieldEntry(table, tag >> 3);
  if (entry == nullptr) return table->fallback(msg, ptr, ctx, TcFieldData(tag), table, hasbits);
  const TailCallParseFunc handler =
      kMiniParseTable[entry->type_card & field_layout::kMiniParseIndexMask];
  return handler(msg, ptr, ctx, TcFieldData::Entry(tag, table->entry_offset(entry)), table,
                 hasbits);
}

// Indexed by the masked type card without further checks, so the order must match the numbering
// used there. Adding 8 selects the split variant: 1 is MpVarint<false>, 9 is MpVarint<true>. Where
// a kind has no split variant the slot holds Error, as 10 does for packed varints. Slot 0 passes
// the field to the table's fallback.
const TailCallParseFunc TcParser::kMiniParseTable[16] = {
    &TcParser::MpFallback,     &TcParser::MpVarint<false>, &TcParser::MpPackedVarint,
    &TcParser::MpFixed<false>, &TcParser::MpPackedFixed,   &TcParser::MpString<false>,
    &TcParser::MpMessage<false>, &TcParser::MpMap,         &TcParser::Error,
    &TcParser::MpVarint<true>, &TcParser::Error,           &TcParser::MpFixed<true>,
    &TcParser::Error,          &TcParser::MpString<true>,  &TcParser::MpMessage<true>,
    &TcParser::Error,
};

// -------------------------------------------------------------------------------------------
// The lite fallback

const char* TcParser::GenericFallbackLite(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                          TcFieldData data, const TcParseTableBase* table,
                                          uint64_t hasbits) {
  // AddUnknownEnum calls with null pointers just to obtain the operations, so this test must come
  // before any use of `msg`, `ctx` or `table`.
  if (ptr == nullptr) return reinterpret_cast<const char*>(&kLiteUnknownFieldOps);
  // The returns below lead straight back to the loop and not through ToTagDispatch, so the pending
  // has-bits are stored here.
  SyncHasbits(msg, hasbits, table);
  const uint32_t tag = data.tag();
  if (tag == 0 || (tag & kWireTypeMask) == kEndGroupWireType) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  if (table->extension_offset != 0) {
    return RefAt<ExtensionSet>(msg, table->extension_offset)
        .ParseField(tag, ptr, table->default_instance, &msg->_internal_metadata_, ctx);
  }
  return UnknownFieldParse(tag, msg->_internal_metadata_.mutable_unknown_fields(), ptr, ctx);
}

// -------------------------------------------------------------------------------------------
// The fallback of messages with descriptors

const char* TcParser::GenericFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                      TcFieldData data, const TcParseTableBase* table,
                                      uint64_t hasbits) {
  // Answers the same query as the lite fallback, but with operations that fill an UnknownFieldSet.
  // The fallback named in a table thus decides how its messages keep unknown enum values.
  if (ptr == nullptr) return reinterpret_cast<const char*>(&kUnknownFieldSetOps);
  SyncHasbits(msg, hasbits, table);
  const uint32_t tag = data.tag();
  if (tag == 0 || (tag & kWireTypeMask) == kEndGroupWireType) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  if (table->extension_offset == 0) {
    return UnknownFieldParse(
        tag, msg->_internal_metadata_.mutable_unknown_fields<UnknownFieldSet>(), ptr, ctx);
  }
  return RefAt<ExtensionSet>(msg, table->extension_offset)
      .ParseField(tag, ptr, static_cast<const Message*>(table->default_instance),
                  &msg->_internal_metadata_, ctx);
}

// Going through int64_t extends the sign: -1 becomes 64 one bits, the ten-byte varint that the
// wire format uses for negative enum values.
void TcParser::AddVarintToUnknownSet(MessageLite* msg, int number, int value) {
  msg->_internal_metadata_.mutable_unknown_fields<UnknownFieldSet>()->AddVarint(
      number, static_cast<uint64_t>(int64_t{value}));
}

void TcParser::AddLengthDelimitedToUnknownSet(MessageLite* msg, int number,
                                              std::string_view bytes) {
  // The bytes are copied, so `bytes` may point into memory that does not outlive the call.
  msg->_internal_metadata_.mutable_unknown_fields<UnknownFieldSet>()
      ->AddLengthDelimited(number)
      ->assign(bytes.data(), bytes.size());
}

void TcParser::WriteVarintToUnknown(MessageLite* msg, int number, int value) {
  WriteVarint(static_cast<uint32_t>(number), static_cast<uint64_t>(int64_t{value}),
              msg->_internal_metadata_.mutable_unknown_fields());
}

void TcParser::WriteLengthDelimitedToUnknown(MessageLite* msg, int number,
                                             std::string_view bytes) {
  WriteLengthDelimited(static_cast<uint32_t>(number), bytes,
                       msg->_internal_metadata_.mutable_unknown_fields());
}

// -------------------------------------------------------------------------------------------
// Unknown enum values

void TcParser::AddUnknownEnum(MessageLite* msg, const TcParseTableBase* table, uint32_t tag,
                              int32_t value) {
  // A fallback can return just a `const char*`, so the address of its operations travels in that
  // type and is cast back here. A fallback used in a table whose enums can be rejected must
  // therefore answer a null `ptr` this way.
  const auto* ops = reinterpret_cast<const UnknownFieldOps*>(
      table->fallback(nullptr, nullptr, nullptr, TcFieldData(), nullptr, 0));
  ops->write_varint(msg, static_cast<int>(tag >> 3), value);
}

// Entered with `ptr` still at the tag, whereas MpUnknownEnumFallback expects it past the tag and
// the decoded tag in `data`. One- and two-byte tags are decoded inline, longer ones by
// ReadTagFallback.
const char* TcParser::FastUnknownEnumFallback(MessageLite* msg, const char* ptr,
                                              ParseContext* ctx, TcFieldData data,
                                              const TcParseTableBase* table, uint64_t hasbits) {
  const uint32_t b0 = static_cast<uint8_t>(ptr[0]);
  uint32_t tag;
  if (b0 < 0x80) {
    tag = b0;
    ptr += 1;
  } else if (static_cast<uint8_t>(ptr[1]) < 0x80) {
    tag = (b0 & 0x7F) + uint32_t{static_cast<uint8_t>(ptr[1])} * 128;
    ptr += 2;
  } else {
    auto [next, value] = ReadTagFallback(ptr, b0);
    if (next == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
    tag = value;
    ptr = next;
  }
  return MpUnknownEnumFallback(msg, ptr, ctx, TcFieldData(tag), table, hasbits);
}

const char* TcParser::MpUnknownEnumFallback(MessageLite* msg, const char* ptr,
                                            ParseContext* ctx, TcFieldData data,
                                            const TcParseTableBase* table, uint64_t hasbits) {
  auto [next, value] = VarintParse64(ptr);
  if (next == nullptr) return Error(msg, ptr, ctx, data, table, hasbits);
  // The varint is read in 64 bits and cut to its low 32, so a negative value sent in ten bytes
  // comes back unchanged. The has-bits pass on as they were: a rejected value does not mark the
  // field present.
  AddUnknownEnum(msg, table, data.tag(), static_cast<int32_t>(value));
  return ToTagDispatch(msg, next, ctx, table, hasbits);
}

// -------------------------------------------------------------------------------------------
// UTF-8 reports

void TcParser::ReportFastUtf8Error(uint32_t tag, const TcParseTableBase* table) {
  // The caller supplies just a tag, so the entry is looked up again to name the field; without one
  // the report has an empty field name.
  const FieldEntry* entry = FindFieldEntry(table, tag >> 3);
  const std::string_view field_name =
      entry == nullptr ? std::string_view() : table->field_name(table->entry_index(entry));
  PrintUTF8ErrorLog(table->message_name(), field_name, "parsing", false);
}

bool TcParser::MpVerifyUtf8(std::string_view bytes, const TcParseTableBase* table,
                            const FieldEntry& entry, uint16_t xform_val) {
  // Text with any other transform value is accepted unchecked, so false means invalid text under
  // the strict transform and nothing else.
  if (xform_val != field_layout::kTvUtf8) return true;
  if (utf8_range::IsStructurallyValid(bytes)) return true;
  PrintUTF8ErrorLog(table->message_name(), table->field_name(table->entry_index(&entry)),
                    "parsing", false);
  return false;
}

// -------------------------------------------------------------------------------------------
// Oneofs

bool TcParser::ChangeOneof(const TcParseTableBase* table, const FieldEntry& entry,
                           uint32_t field_number, ParseContext*, MessageLite* msg) {
  // For a oneof member `has_idx` is the byte offset of the oneof's case word, not the index of a
  // has-bit. The old number is saved before the overwrite because it leads to the member that must
  // be released.
  uint32_t& case_word = RefAt<uint32_t>(msg, static_cast<uint32_t>(entry.has_idx));
  const uint32_t old = case_word;
  case_word = field_number;
  if (old == 0) return true;
  // The same member is being set again, so its storage is kept and the caller must not initialise
  // it anew.
  if (old == field_number) return false;

  const FieldEntry* old_entry = FindFieldEntry(table, old);
  if (old_entry == nullptr) return true;
  Arena* arena = msg->GetArena();
  // Releasing a pointer member does not clear the slot. After a true result the caller must store
  // the new member before anything reads the slot.
  void* slot = &RefAt<char>(msg, old_entry->offset);
  const uint16_t card = old_entry->type_card;
  const uint16_t rep = card & field_layout::kRepMask;
  switch (card & field_layout::kFkMask) {
    case field_layout::kFkString:
      switch (rep) {
        case field_layout::kRepAString:
          static_cast<ArenaStringPtr*>(slot)->Destroy();
          break;
        case field_layout::kRepCord: {
          auto* cord = *static_cast<core::Cord**>(slot);
          // On an arena the cleanup added by NewOneofCord owns the Cord, and deleting it here
          // would destroy it twice.
          if (arena == nullptr && cord != nullptr) arena_delete_object<core::Cord>(cord);
          break;
        }
        case field_layout::kRepSPiece: {
          auto* piece = *static_cast<StringPieceField**>(slot);
          if (arena == nullptr && piece != nullptr) DeleteOneofStringPiece(piece);
          break;
        }
        default:
          LOG(ERROR) << "string rep not handled: " << (rep >> field_layout::kRepShift);
      }
      break;
    case field_layout::kFkMessage:
      switch (rep) {
        case field_layout::kRepMessage:
        case field_layout::kRepGroup: {
          MessageLite* sub = *static_cast<MessageLite**>(slot);
          if (arena == nullptr && sub != nullptr) delete sub;
          break;
        }
        case field_layout::kRepLazy: {
          auto* lazy = *static_cast<LazyField**>(slot);
          // Here too the arena case is left alone, since NewOneofLazyField registered the
          // destructor with the arena and it must run just once.
          if (arena == nullptr && lazy != nullptr) {
            DeleteOneofLazyField(lazy);
          }
          break;
        }
        default:
          LOG(ERROR) << "message rep not handled: " << (rep >> field_layout::kRepShift);
      }
      break;
    // Members of the remaining kinds get no release step; the caller simply overwrites the slot.
    default:
      break;
  }
  return true;
}

}  // namespace internal
}  // namespace msg
