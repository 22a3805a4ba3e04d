// Map fields in the table-driven parser: entries parsed straight into nodes of the field's hash
// table, node clean-up, and entries with rejected enum values kept as unknown data.
#include <cstring>
#include <new>
#include <string>

#include "msg/arena.h"
#include "msg/internal/arena_cleanup.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/string_layout.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/untyped_map.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "msg/map_field.h"
#include "msg/message_lite.h"
#include "util/utf8/utf8_range.h"

namespace msg {
namespace internal {

namespace {

using Info = MapAuxInfo;

constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kEndGroup = 4;
constexpr int kMapMaxTagBytes = 5;
// The link to the next node fills the first 8 bytes, and the key follows it. The value's offset
// depends on the key kind, so it comes from the field's description.
constexpr size_t kKeyOffset = 8;
// Where a map field with a repeated view keeps its map.
constexpr size_t kMapFieldMapOffset = sizeof(MapFieldBase);

char* At(NodeBase* node, size_t offset) { return reinterpret_cast<char*>(node) + offset; }

// Zero or empty storage of one key or value kind at `p`.
void InitStorage(char* p, uint8_t card) {
  // The parser writes only the parts an entry contains, so this starting state is what a missing
  // key or value ends up as: an entry with no bytes at all becomes key 0 or an empty string.
  switch (Info::Kind(card)) {
    case Info::kKind32:
      std::memset(p, 0, 4);
      break;
    case Info::kKind64:
      std::memset(p, 0, 8);
      break;
    case Info::kKindString:
      new (p) std::string();
      break;
    case Info::kKindMessage:
      break;  // built by the caller
    default:
      *p = 0;
  }
}

void FreeLongString(char* p) {
  auto* s = std::launder(reinterpret_cast<std::string*>(p));
  s->~basic_string();
}

// The kind must name the class the map was really built as, since the cast isn't checked. Signed
// and unsigned keys of one width share a class, so an int32 key of -2 is stored as 0xFFFFFFFE. The
// displaced node with an equal key, or null, goes back to the caller, who must clean it up.
NodeBase* InsertByKeyKind(UntypedMapBase& map, uint8_t key_card, NodeBase* node) {
  switch (Info::Kind(key_card)) {
    case Info::kKind32:
      return static_cast<KeyMapBase<unsigned int>&>(map).InsertOrReplaceNode(node);
    case Info::kKind64:
      return static_cast<KeyMapBase<unsigned long>&>(map).InsertOrReplaceNode(node);
    case Info::kKindString:
      return static_cast<KeyMapBase<std::string>&>(map).InsertOrReplaceNode(node);
    default:
      return static_cast<KeyMapBase<bool>&>(map).InsertOrReplaceNode(node);
  }
}

}  // namespace

// Ends a node that MpMap built, whether it was never inserted or has been displaced. The
// destructors run even if the map is on an arena, so a node with a string value must not come here
// then: the arena already destroys that string through its clean-up list.
void TcParser::DestroyMapNode(NodeBase* node, MapAuxInfo info, UntypedMapBase& map) {
  if (Info::Kind(info.key_card()) == Info::kKindString) FreeLongString(At(node, kKeyOffset));
  char* value = At(node, info.value_offset());
  switch (Info::Kind(info.value_card())) {
    case Info::kKindMessage:
      std::launder(reinterpret_cast<MessageLite*>(value))->~MessageLite();
      break;
    case Info::kKindString:
      FreeLongString(value);
      break;
    default:
      break;
  }
  if (map.arena() == nullptr) ::operator delete(node, info.node_size());
}

// Encodes the node again as key field 1 and value field 2 and adds it to the unknown fields under
// the map field's number. A key the entry left out is written too, with its default. The value is
// written as int32, as it is a rejected enum number.
void TcParser::WriteMapEntryAsUnknown(MessageLite* msg, const TcParseTableBase* table,
                                      uint32_t tag, NodeBase* node, MapAuxInfo info) {
  std::string serialized;
  {
    // The inner scope matters: the coded stream buffers its output and settles the string's final
    // length when destroyed, so `serialized` may be read only after both streams are gone.
    io::StringOutputStream string_output(&serialized);
    io::CodedOutputStream output(&string_output);
    using WFL = WireFormatLite;
    const uint8_t card = info.key_card();
    const char* key = At(node, kKeyOffset);
    const bool zigzag = (card & Info::kZigZagOrUtf8) != 0;
    const bool is_signed = (card & Info::kSigned) != 0;
    // The wire type alone doesn't settle a varint's form. A 32-bit key of -1 takes ten bytes as
    // int32, five as uint32 and one as sint32.
    switch (Info::WireTypeOf(card)) {
      case 0:
        if (Info::Kind(card) == Info::kKind64) {
          uint64_t v;
          std::memcpy(&v, key, 8);
          if (zigzag) {
            WFL::WriteSInt64(1, static_cast<int64_t>(v), &output);
          } else if (is_signed) {
            WFL::WriteInt64(1, static_cast<int64_t>(v), &output);
          } else {
            WFL::WriteUInt64(1, v, &output);
          }
        } else if (Info::Kind(card) == Info::kKind32) {
          uint32_t v;
          std::memcpy(&v, key, 4);
          if (zigzag) {
            WFL::WriteSInt32(1, static_cast<int32_t>(v), &output);
          } else if (is_signed) {
            WFL::WriteInt32(1, static_cast<int32_t>(v), &output);
          } else {
            WFL::WriteUInt32(1, v, &output);
          }
        } else {
          WFL::WriteBool(1, *key != 0, &output);
        }
        break;
      case 1: {
        uint64_t v;
        std::memcpy(&v, key, 8);
        WFL::WriteFixed64(1, v, &output);
        break;
      }
      case 5: {
        uint32_t v;
        std::memcpy(&v, key, 4);
        WFL::WriteFixed32(1, v, &output);
        break;
      }
      default:
        WFL::WriteString(1, *std::launder(reinterpret_cast<const std::string*>(key)), &output);
    }
    int32_t value;
    std::memcpy(&value, At(node, info.value_offset()), 4);
    WFL::WriteInt32(2, value, &output);
  }
  // The result is no parse position: called with a null message and pointer, the fallback hands
  // back the address of its unknown-field operations.
  const auto* ops = reinterpret_cast<const UnknownFieldOps*>(
      table->fallback(nullptr, nullptr, nullptr, TcFieldData(), nullptr, 0));
  ops->write_length_delimited(msg, static_cast<int>(tag >> 3), serialized);
}

// Fills an initialised node from one entry, up to the limit the caller pushed. Key and value may
// come in either order, be missing or repeat; a later scalar or string overwrites the earlier one,
// while message values merge. The node is neither inserted nor freed here, even on failure: MpMap
// does both.
const char* TcParser::ParseOneMapEntry(NodeBase* node, const char* ptr, ParseContext* ctx,
                                       const FieldAux* aux, const TcParseTableBase* table,
                                       const FieldEntry& entry, Arena* map_arena) {
  const MapAuxInfo info{aux[0].map_info};
  const uint8_t key_tag = static_cast<uint8_t>(1 << 3 | Info::WireTypeOf(info.key_card()));
  const uint8_t value_tag = static_cast<uint8_t>(2 << 3 | Info::WireTypeOf(info.value_card()));
  while (!ctx->Done(&ptr)) {
    uint32_t tag = static_cast<uint8_t>(*ptr);
    if (tag == key_tag || tag == value_tag) {
      ++ptr;
    } else {
      // A known tag in a longer form also comes this way: bytes 88 00 decode to 8, the tag of a
      // varint key.
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      if (tag != key_tag && tag != value_tag) {
        if (tag == 0 || (tag & 7) == kEndGroup) {
          // Neither tag may occur inside an entry. The position returned isn't null, so it is the
          // PopLimit check in MpMap that turns this into a failure.
          ctx->SetLastTag(tag);
          return ptr;
        }
        // Field 1 or 2 with an unexpected wire type lands here as well. The null argument provides
        // no place to keep the field, so it is dropped.
        ptr = UnknownFieldParse(tag, nullptr, ptr, ctx);
        if (ptr == nullptr) return nullptr;
        continue;
      }
    }
    const bool is_key = tag == key_tag;
    const uint8_t card = is_key ? info.key_card() : info.value_card();
    char* field = At(node, is_key ? kKeyOffset : info.value_offset());
    switch (Info::WireTypeOf(card)) {
      case 0: {
        uint64_t v;
        ptr = VarintParse(ptr, &v);
        if (ptr == nullptr) return nullptr;
        const bool zigzag = (card & Info::kZigZagOrUtf8) != 0;
        if (Info::Kind(card) == Info::kKind64) {
          // The low bit carries the sign: for 9, 9 >> 1 is 4 and the mask is all ones, which gives
          // -5.
          if (zigzag) v = (v >> 1) ^ (~(v & 1) + 1);
          std::memcpy(field, &v, 8);
        } else if (Info::Kind(card) == Info::kKind32) {
          uint32_t w = static_cast<uint32_t>(v);
          if (zigzag) w = (w >> 1) ^ (~(w & 1) + 1);
          std::memcpy(field, &w, 4);
        } else {
          *field = v != 0 ? 1 : 0;
        }
        break;
      }
      case 1:
        std::memcpy(field, ptr, 8);
        ptr += 8;
        break;
      case 5:
        std::memcpy(field, ptr, 4);
        ptr += 4;
        break;
      default: {
        if (Info::Kind(card) == Info::kKindString) {
          int32_t size;
          ptr = ReadSize(ptr, &size);
          if (ptr == nullptr) return nullptr;
          auto* s = std::launder(reinterpret_cast<std::string*>(field));
          const size_t length = static_cast<size_t>(size);
          // Only keys get an arena buffer. A string value on an arena has its destructor
          // registered, and that would try to free such a buffer as heap memory.
          if (map_arena != nullptr && is_key && s->capacity() < length) {
            // An arena key keeps its characters in the arena, so it never needs a destructor.
            const size_t bytes = (length & ~size_t{7}) + 8;
            // Rounding down to a multiple of 8 and adding 8 leaves room for the terminator at any
            // length: 100 gives 104 bytes and capacity 103, and 16 gives 24 and 23.
            auto* buffer = static_cast<char*>(map_arena->Allocate(bytes));
            string_layout::InstallBuffer(s, buffer, 0, bytes - 1);
          }
          ptr = ctx->ReadString(ptr, size, s);
          if (ptr == nullptr) return nullptr;
          // For strings this flag bit asks for UTF-8; for varints the same bit means zigzag. A bad
          // string fails the parse, but entries inserted earlier stay in the map.
          if ((card & Info::kZigZagOrUtf8) != 0 && info.fail_on_utf8() &&
              !utf8_range::IsStructurallyValid(*s)) {
            PrintUTF8ErrorLog(table->message_name(),
                              table->field_name(table->entry_index(&entry)), "parsing", false);
            return nullptr;
          }
        } else {
          ptr = ctx->ParseMessage(std::launder(reinterpret_cast<MessageLite*>(field)), ptr);
          if (ptr == nullptr) return nullptr;
        }
      }
    }
  }
  return ptr;
}

// Parses a run of entries of one map field, with `ptr` just after the first tag. Each entry gets a
// fresh node, which is then inserted, turned into unknown data or dropped. The loop goes on while
// the same tag follows, without a return to the dispatcher.
const char* TcParser::MpMap(MessageLite* msg, const char* ptr, ParseContext* ctx,
                            TcFieldData data, const TcParseTableBase* table, uint64_t hasbits) {
  const FieldEntry& entry = *table->entry_at(data.entry_offset());
  const uint32_t tag = data.tag();
  const FieldAux* aux = table->field_aux(entry.aux_idx);
  const MapAuxInfo info{aux[0].map_info};
  if (!info.supported() || (tag & 7) != kLengthDelimited) {
    return MpFallback(msg, ptr, ctx, data, table, hasbits);
  }
  UntypedMapBase* map_base;
  if (info.lite()) {
    map_base = &RefAt<UntypedMapBase>(msg, entry.offset);
  } else {
    // A map field with a repeated view: the entries may be newer than the map, and the map is
    // newer once the entries below are in.
    auto& field = RefAt<MapFieldBase>(msg, entry.offset);
    field.SyncMapWithRepeatedField();
    if (field.state() != MapFieldBase::kMapDirty) field.SetMapDirty();
    map_base = &RefAt<UntypedMapBase>(msg, entry.offset + kMapFieldMapOffset);
  }
  UntypedMapBase& map = *map_base;
  Arena* arena = map.arena();
  const uint8_t key_card = info.key_card();
  const uint8_t value_card = info.value_card();
  while (true) {
    NodeBase* node = static_cast<NodeBase*>(arena != nullptr
                                                ? arena->AllocateForArray(info.node_size())
                                                : ::operator new(info.node_size()));
    node->next = nullptr;
    InitStorage(At(node, kKeyOffset), key_card);
    char* value = At(node, info.value_offset());
    InitStorage(value, value_card);
    if (Info::Kind(value_card) == Info::kKindString && arena != nullptr) {
      // Registered before parsing, so the string is destroyed with the arena even if its node is
      // rejected, replaced or left by a failed entry.
      arena->AddCleanup(value, &cleanup::arena_destruct_object<std::string>);
    } else if (Info::Kind(value_card) == Info::kKindMessage) {
      aux[1].create_in_place(arena, value);
    }

    bool failed = true;
    int32_t size;
    ptr = ReadSize(ptr, &size);
    if (ptr != nullptr && ctx->DecrementDepth()) {
      const ParseContext::LimitToken token = ctx->PushLimit(ptr, size);
      ptr = ParseOneMapEntry(node, ptr, ctx, aux, table, entry, arena);
      ctx->IncrementDepth();
      const bool at_limit = ctx->PopLimit(token);
      failed = ptr == nullptr || !at_limit;
    } else if (ptr != nullptr) {
      // A refused DecrementDepth has still lowered the count, so it is raised again.
      ctx->IncrementDepth();
    }
    if (failed) {
      if (arena == nullptr) DestroyMapNode(node, info, map);
      return Error(msg, ptr, ctx, data, table, hasbits);
    }

    int32_t enum_value;
    std::memcpy(&enum_value, value, sizeof(enum_value));
    if (info.validated_enum() && !aux[1].enum_validator(enum_value)) {
      WriteMapEntryAsUnknown(msg, table, tag, node, info);
      if (arena == nullptr) DestroyMapNode(node, info, map);
    } else {
      // A node with an equal key is displaced whole, so the last entry wins and message values of
      // separate entries don't merge.
      NodeBase* replaced = InsertByKeyKind(map, key_card, node);
      if (replaced != nullptr && arena == nullptr) DestroyMapNode(replaced, info, map);
    }

    if (ptr >= ctx->limit_end()) return ToParseLoop(msg, ptr, ctx, table, hasbits);
    uint32_t next_tag;
    const char* next = ptr;
    int i = 0;
    next_tag = 0;
    for (;; ++i) {
      const uint32_t byte = static_cast<uint8_t>(next[i]);
      next_tag |= (byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
      if (i == kMapMaxTagBytes - 1) break;
    }
    // A fifth byte that still announces another can't end a valid tag. The complement never equals
    // `tag`, so the run stops and the dispatcher deals with the bytes.
    if (i == kMapMaxTagBytes - 1 && (static_cast<uint8_t>(next[i]) & 0x80) != 0) next_tag = ~tag;
    if (next_tag != tag) return ToTagDispatch(msg, ptr, ctx, table, hasbits);
    ptr = next + i + 1;
  }
}

}  // namespace internal
}  // namespace msg
