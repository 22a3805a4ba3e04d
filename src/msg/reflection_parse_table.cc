// The parse table a reflection object builds for its type, from the descriptors and the
// reflection's schema: fast slots and field entries for what the table-driven parser handles
// alone, the reflection fallback for the rest (unknown fields, extensions, fields whose checks
// reflection must run). Message sets, types with weak fields and types too large for the table's
// 16-bit counts and offsets get the trivial table, through which reflection parses everything.
#include <algorithm>
#include <vector>

#include "core/base/internal/call_once.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "msg/descriptor.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/parse_table.h"
#include "msg/internal/tc_parser.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/tablegen/tail_call_table_info.h"
#include "msg/wire_format.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace {

// On the first request, under a once flag, a reflection object turns its descriptor and schema
// into a parse table, which it then keeps. CreateTcParseTable gathers facts about the fields, lets
// TailCallTableInfo choose slots and entries, joins these with the schema's offsets into a layout,
// and patches that layout before building the table from it. Two field orders are in play: the
// has-bit and inlined-string indices follow declaration order, while facts, placement and table
// entries follow field-number order. During a parse, control comes back through
// ReflectionParseFallback for a single field or ReflectionParseLoop for a whole message.
constexpr uint32_t kTableWireTypeMask = 7;
constexpr uint32_t kTableEndGroupWireType = 4;
// Offset-word flags: bit 0 an inlined string or eagerly verified lazy field, bit 31 split.
constexpr uint32_t kTableInlinedOrEagerBit = 1;
constexpr uint32_t kTableSplitBit = 0x80000000u;
// Marks a field that has no has-bit or no inlined-string index.
constexpr int kTableNoIndex = -1;

bool IsTableStringField(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_STRING ||
         field->type() == FieldDescriptor::TYPE_BYTES;
}

// What reflection asks of the generator for each field: no code generation, no direct tables,
// no weak pointers; lazy and split as the schema's offset words say.
class ReflectionOptionProvider final : public internal::TailCallTableInfo::OptionProvider {
 public:
  explicit ReflectionOptionProvider(const Reflection& reflection) : reflection_(reflection) {}

  internal::PerFieldOptions GetForField(const FieldDescriptor* field) const override {
    const internal::ReflectionSchema& schema = reflection_.schema();
    // The schema's offset words are indexed by declaration order and cover the type's own fields
    // only. An extension gets the word 0, so none of the flags below can be set for it.
    const uint32_t word = field->is_extension() ? 0 : schema.offsets[field->index()];
    internal::PerFieldOptions options;
    // Bit 0 has two meanings, so the field's type must be tested with it: on a message field it
    // says eagerly verified lazy, on a string or bytes field it says inlined.
    const bool eager = field->type() == FieldDescriptor::TYPE_MESSAGE && !field->is_extension() &&
                       (word & kTableInlinedOrEagerBit) != 0;
    if (eager) {
      // The schema's eager flag wins over the field's own lazy options, which are consulted only
      // when it is clear.
      options.lazy_opt = internal::field_layout::kTvEager;
    } else if (field->options().unverified_lazy() || field->options().lazy()) {
      options.lazy_opt = internal::field_layout::kTvLazy;
    }
    options.is_string_inlined = IsTableStringField(field) && (word & kTableInlinedOrEagerBit) != 0;
    // Bit 31 counts only in a schema that is split. For a string field with the word 0x80000011,
    // bit 0 makes it inlined, and bit 31 makes it split only if IsSplit() holds.
    options.should_split = schema.IsSplit() && (word & kTableSplitBit) != 0;
    return options;
  }

 private:
  const Reflection& reflection_;
};

// The generator's facts of one field, read from its descriptor.
internal::TcFieldFacts FieldFactsOf(const FieldDescriptor* field,
                                    const internal::TailCallTableInfo::OptionProvider& provider,
                                    const std::vector<int>& has_bit_indices,
                                    const std::vector<int>& inlined_string_indices) {
  internal::TcFieldFacts t;
  t.name = field->name();
  t.number = field->number();
  t.type = static_cast<int>(field->type());
  t.repeated = field->is_repeated();
  t.packed = field->is_packed();
  t.in_real_oneof = field->real_containing_oneof() != nullptr;
  t.weak = field->options().weak();
  t.ctype = static_cast<int>(field->options().ctype());
  // The options must be filled in before the UTF-8 mode, which reads is_lite from them, and before
  // the inlined-string test at the end.
  t.options = provider.GetForField(field);
  t.utf8_mode = static_cast<internal::Utf8CheckMode>(
      internal::cpp::GetUtf8CheckMode(field, t.options.is_lite));
  if (field->type() == FieldDescriptor::TYPE_ENUM) {
    t.enum_open = internal::cpp::HasPreservingUnknownEnumSemantics(field);
    const EnumDescriptor* type = field->enum_type();
    // Numbers are listed in declaration order, and an alias repeats the number of the value it
    // shares.
    for (int i = 0; i < type->value_count(); ++i) t.enum_values.push_back(type->value(i)->number());
  }
  if (field->is_map()) {
    // A map field is a repeated field of a synthetic entry message, so its key and value types are
    // read from that entry's two fields.
    const Descriptor* entry = field->message_type();
    const FieldDescriptor* key = entry->map_key();
    const FieldDescriptor* value = entry->map_value();
    t.is_map = true;
    t.map_value_type = static_cast<int>(value->type());
    t.map_value_closed_enum = value->type() == FieldDescriptor::TYPE_ENUM &&
                              !internal::cpp::HasPreservingUnknownEnumSemantics(value);
    // Only the string type counts here, not bytes: map<string, bytes> sets this through its key,
    // while map<int32, bytes> leaves it false.
    t.map_has_string = key->type() == FieldDescriptor::TYPE_STRING ||
                       value->type() == FieldDescriptor::TYPE_STRING;
  }
  // Both index vectors are looked up by declaration index, whatever the order in which the caller
  // visits the fields.
  if (internal::cpp::HasHasbit(field)) t.hasbit_idx = has_bit_indices[field->index()];
  if (t.options.is_string_inlined) t.inlined_string_idx = inlined_string_indices[field->index()];
  return t;
}

// Keeps facts.fields parallel to ordered_fields, so position i names the same field in both. The
// layout step relies on this when it pairs facts with offsets.
internal::TcMessageFacts MessageFactsOf(const Descriptor* descriptor,
                                        const std::vector<const FieldDescriptor*>& ordered_fields,
                                        const internal::TailCallTableInfo::OptionProvider& provider,
                                        const std::vector<int>& has_bit_indices,
                                        const std::vector<int>& inlined_string_indices) {
  internal::TcMessageFacts facts;
  facts.full_name = descriptor->full_name();
  // A group's end tag carries the number of the group field, which the group's message type does
  // not know itself. The containing type's fields are searched for the group field whose body is
  // this type; if there is none, group_number keeps its default.
  if (const Descriptor* parent = descriptor->containing_type(); parent != nullptr) {
    for (int i = 0; i < parent->field_count(); ++i) {
      const FieldDescriptor* f = parent->field(i);
      if (f->type() == FieldDescriptor::TYPE_GROUP && f->message_type() == descriptor) {
        facts.group_number = f->number();
        break;
      }
    }
  }
  for (const FieldDescriptor* field : ordered_fields) {
    facts.fields.push_back(FieldFactsOf(field, provider, has_bit_indices, inlined_string_indices));
    facts.has_inlined_strings =
        facts.has_inlined_strings || facts.fields.back().options.is_string_inlined;
  }
  return facts;
}

// The trivial table: one fast slot, which hands the whole message to reflection.
struct TrivialParseTable {
  // The header comes first, so the struct's address is also the header's.
  internal::TcParseTableBase header;
  internal::TcParseTableBase::FastFieldEntry entry;
  uint16_t lookup_word;
  uint8_t name_byte;
};

}  // namespace

namespace internal {

// Descriptors are used only to collect the facts; the delegated constructor then works from those
// facts alone.
TailCallTableInfo::TailCallTableInfo(const Descriptor* descriptor,
                                     const std::vector<const FieldDescriptor*>& ordered_fields,
                                     const OptionProvider& option_provider,
                                     const std::vector<int>& has_bit_indices,
                                     const std::vector<int>& inlined_string_indices)
    : TailCallTableInfo(MessageFactsOf(descriptor, ordered_fields, option_provider,
                                       has_bit_indices, inlined_string_indices)) {}

// Takes one tag that the table did not handle, parses its field through reflection and returns the
// position after it, from which the table-driven loop can go on.
const char* ReflectionParseFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                    TcFieldData data, const TcParseTableBase* table,
                                    uint64_t hasbits) {
  // A null position asks for the unknown-field operations, which are those of every message
  // with descriptors.
  if (ptr == nullptr) return TcParser::GenericFallback(msg, ptr, ctx, data, table, hasbits);
  // Fast slots may have gathered has-bits that reflection must see.
  TcParser::SyncHasbits(msg, hasbits, table);
  const uint32_t tag = data.tag();
  // Either of these tags ends the message, so nothing is parsed and the tag is recorded for the
  // caller to check. For example, tag 12 is field 1 with wire type 4 (12 & 7 = 4), the end of
  // group 1.
  if (tag == 0 || (tag & kTableWireTypeMask) == kTableEndGroupWireType) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  // The downcast holds because this fallback is installed in tables built by a reflection object,
  // whose messages are full Messages.
  Message* message = static_cast<Message*>(msg);
  const Metadata metadata = message->GetMetadata();
  if (metadata.descriptor->options().message_set_wire_format()) {
    internal::WireFormat::MessageSetParser parser(message, metadata.descriptor,
                                                  metadata.reflection);
    return parser.ParseMessageSetField(tag, ptr, ctx);
  }
  // The upper bits of the tag are the field number: tag 16 gives 16 >> 3 = 2, with wire type 0.
  const FieldDescriptor* field = internal::WireFormat::FindFieldForNumber(
      metadata.descriptor, metadata.reflection, static_cast<int>(tag >> 3), ctx);
  return internal::WireFormat::_InternalParseAndMergeField(message, ptr, ctx, tag,
                                                           metadata.reflection, field);
}

// Parses the whole message from ptr in one call, so the field data, table and has-bits passed to
// it are not needed.
const char* ReflectionParseLoop(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                TcFieldData, const TcParseTableBase*, uint64_t) {
  return WireFormat::_InternalParse(static_cast<Message*>(msg), ptr, ctx);
}

ParseTable BuildTrivialParseTable(const Message* default_instance) {
  // The braces zero whatever is not assigned below, including the lookup word and the name byte.
  TrivialParseTable trivial{};
  trivial.header.default_instance = default_instance;
  trivial.entry.target = &ReflectionParseLoop;
  return ParseTable::FromBytes(&trivial, sizeof(trivial));
}

}  // namespace internal

// Defined here, where ParseTable is a complete type, because the unique_ptr that holds the table
// needs that to delete it.
Reflection::~Reflection() = default;

// Runs once per reflection object, from GetTcParseTable. Each return goes through
// StoreTcParseTable, so the trivial table and the full one are owned in the same way.
const internal::TcParseTableBase* Reflection::CreateTcParseTable() const {
  using internal::TailCallTableInfo;
  if (descriptor_->options().message_set_wire_format()) {
    return StoreTcParseTable(internal::BuildTrivialParseTable(schema_.default_instance));
  }
  const int field_count = descriptor_->field_count();
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < field_count; ++i) {
    if (descriptor_->field(i)->options().weak()) {
      return StoreTcParseTable(internal::BuildTrivialParseTable(schema_.default_instance));
    }
    fields.push_back(descriptor_->field(i));
  }
  // Indexed by field->index(), so sorting the fields later does not disturb these vectors.
  std::vector<int> has_bit_indices(static_cast<size_t>(field_count), kTableNoIndex);
  std::vector<int> inlined_string_indices(static_cast<size_t>(field_count), kTableNoIndex);
  for (const FieldDescriptor* field : fields) {
    const size_t i = static_cast<size_t>(field->index());
    if (schema_.HasHasbits()) has_bit_indices[i] = static_cast<int>(schema_.HasBitIndex(field));
    // The schema's inlined-string indices are read only for fields whose offset word flags them as
    // inlined.
    if (IsTableStringField(field) && (schema_.offsets[i] & kTableInlinedOrEagerBit) != 0) {
      inlined_string_indices[i] = static_cast<int>(schema_.inlined_string_indices[i]);
    }
  }
  // From here on, position in this vector is the field's identity: entry.field and aux.field index
  // into it. If a = 5 is declared before b = 2, the sorted order is b, a, yet has_bit_indices[0]
  // still belongs to a.
  std::sort(fields.begin(), fields.end(), [](const FieldDescriptor* a, const FieldDescriptor* b) {
    return a->number() < b->number();
  });
  const ReflectionOptionProvider provider(*this);
  // The info object below derives its own facts from the same arguments; this copy is for
  // LayoutFromInfo, and the two must agree.
  const internal::TcMessageFacts facts =
      MessageFactsOf(descriptor_, fields, provider, has_bit_indices, inlined_string_indices);
  TailCallTableInfo info(descriptor_, fields, provider, has_bit_indices, inlined_string_indices);
  // The fast table has a power-of-two number of slots: a log2 of 3 requires exactly 8 entries,
  // empty ones included.
  CHECK(info.fast_path_fields.size() == size_t{1} << info.table_size_log2)
      << "fast_entries_count == 1 << table_info.table_size_log2";
  // A table counts and indexes its field and auxiliary entries in 16 bits: a type with more of
  // either (65,536 fields, or some 16,400 oneofs) is parsed by reflection alone.
  if (info.field_entries.size() > UINT16_MAX || info.aux_entries.size() > UINT16_MAX) {
    return StoreTcParseTable(internal::BuildTrivialParseTable(schema_.default_instance));
  }

  internal::MessagePlacement placement;
  // An offset of 0 stands for a part the type does not have, and it also passes the 16-bit limit
  // check below.
  placement.has_bits_offset = schema_.HasHasbits() ? schema_.has_bits_offset : 0;
  placement.extension_offset = schema_.HasExtensionSet() ? schema_.extensions_offset : 0;
  placement.inlined_string_donated_offset = schema_.inlined_string_donated_offset;
  placement.split_offset = schema_.split_offset;
  placement.split_sizeof = schema_.sizeof_split;
  // Both vectors are filled in number order, parallel to facts.fields, with 0 as the case offset
  // of a field outside any real oneof.
  for (const FieldDescriptor* field : fields) {
    placement.field_offsets.push_back(schema_.GetFieldOffset(field));
    const OneofDescriptor* oneof = field->real_containing_oneof();
    placement.oneof_case_offsets.push_back(oneof != nullptr ? schema_.GetOneofCaseOffset(oneof)
                                                            : 0);
  }
  // Fields stored at 65536 bytes or more get no fast slot (a fast word's offset has 16 bits);
  // the table holds the has-bits' and the extension set's offsets in 16 bits, so a type that
  // stores them further on is parsed by reflection alone.
  if (placement.has_bits_offset > UINT16_MAX || placement.extension_offset > UINT16_MAX) {
    return StoreTcParseTable(internal::BuildTrivialParseTable(schema_.default_instance));
  }
  std::vector<internal::TailCallParseFunc> fast_parsers(internal::kTcParseFunctionCount);
  // Parser indices start at 1, and entry 0 stays null.
  for (size_t i = 1; i < fast_parsers.size(); ++i) {
    fast_parsers[i] = internal::TcParser::FastParser(i);
  }
  internal::TableLayout layout =
      internal::LayoutFromInfo(facts, info, placement, fast_parsers.data());
  // The layout knows nothing yet of reflection. These three pointers tie it to this type, to the
  // reflection fallback, and to MiniParse for tags that have no fast slot.
  layout.default_instance = schema_.default_instance;
  layout.fallback = &internal::ReflectionParseFallback;
  layout.empty_slot = &internal::TcParser::MiniParse;

  // Enum parsers that call a validator function cannot be served: reflection has no such
  // function. Their slots stay empty and their values go through the fallback.
  std::erase_if(layout.fast, [&](const internal::TableFastEntry& e) {
    const TailCallTableInfo::FastFieldInfo& slot = info.fast_path_fields[e.slot];
    return slot.func_name.find("TcParser::FastEv") != std::string::npos;
  });
  // Remembers which validator entries were cleared along with their field, so that the auxiliary
  // loop can reject one that was not.
  std::vector<bool> aux_reset(info.aux_entries.size(), false);
  // layout.fields runs parallel to info.field_entries, so entry i of one is patched from entry i
  // of the other.
  for (size_t i = 0; i < info.field_entries.size(); ++i) {
    const TailCallTableInfo::FieldEntryInfo& entry = info.field_entries[i];
    const FieldDescriptor* field = fields[static_cast<size_t>(entry.field)];
    CHECK(!field->options().weak()) << "!field->options().weak()";
    internal::TableField& out = layout.fields[i];
    // The bounds test must precede the lookup, since an enum field without an auxiliary entry may
    // carry an index beyond the vector.
    const bool validated_enum =
        field->type() == FieldDescriptor::TYPE_ENUM && entry.aux_idx < info.aux_entries.size() &&
        info.aux_entries[entry.aux_idx].type == TailCallTableInfo::kAuxEnumValidator;
    if (validated_enum) {
      // A zeroed entry describes no field kind the table can parse, which sends the field to the
      // fallback.
      out.offset = 0;
      out.has_idx = 0;
      out.aux_idx = 0;
      out.type_card = 0;
      layout.aux[entry.aux_idx].word = 0;
      aux_reset[entry.aux_idx] = true;
      continue;
    }
    // The meaning of has_idx depends on the field. In a real oneof it is the byte offset of the
    // case word; otherwise it is a bit position counted from the start of the message. With
    // has-bits at byte 16 and has-bit 3 it is 8 * 16 + 3 = 131, which leads back to byte 16, bit
    // 3.
    if (const OneofDescriptor* oneof = field->real_containing_oneof(); oneof != nullptr) {
      out.has_idx = static_cast<int32_t>(schema_.GetOneofCaseOffset(oneof));
    } else if (schema_.HasHasbits()) {
      out.has_idx = static_cast<int32_t>(8 * schema_.has_bits_offset) + entry.hasbit_idx;
    } else {
      out.has_idx = 0;
    }
  }
  for (size_t i = 0; i < info.aux_entries.size(); ++i) {
    const TailCallTableInfo::AuxEntry& aux = info.aux_entries[i];
    switch (aux.type) {
      case TailCallTableInfo::kAuxSubMessage:
        // The parser needs the submessage's default instance to create or parse a child.
        layout.aux[i].message_default =
            GetDefaultMessageInstance(fields[static_cast<size_t>(aux.field)]);
        break;
      case TailCallTableInfo::kAuxMapAuxInfo:
        // A zero description makes the map parser hand the field to the fallback.
        layout.aux[i].map_info = 0;
        break;
      case TailCallTableInfo::kAuxEnumValidator:
        // A validator entry is acceptable only if the field loop has already cleared it, so this
        // loop must run second.
        if (!aux_reset[i]) LOG(FATAL) << "Not supported.";
        break;
      // These kinds depend on generated code, direct tables or weak pointers, which the option
      // provider does not ask for, so meeting one ends the process.
      case TailCallTableInfo::kAuxSubTable:
      case TailCallTableInfo::kAuxSubMessageWeak:
      case TailCallTableInfo::kAuxMessageVerifyFunc:
      case TailCallTableInfo::kAuxCreateInArena:
        LOG(FATAL) << "Not supported";
        break;
      // Other kinds keep what LayoutFromInfo wrote.
      default:
        break;
    }
  }
  // All patches must be in the layout by now, because the table is built from it here.
  return StoreTcParseTable(internal::BuildParseTable(layout));
}

// The reflection object owns the table. The returned pointer stays valid until the object is
// destroyed or another table is stored.
const internal::TcParseTableBase* Reflection::StoreTcParseTable(internal::ParseTable table) const {
  tc_table_storage_ = std::make_unique<internal::ParseTable>(std::move(table));
  return tc_table_storage_->get();
}

const internal::TcParseTableBase* Reflection::GetTcParseTable() const {
  // Threads that arrive during the build wait for it to finish, and then all read the same
  // pointer. Later calls only read it.
  core::call_once(tc_table_once_, [this] { tc_table_ = CreateTcParseTable(); });
  return tc_table_;
}

bool Reflection::IsLazilyVerifiedLazyField(const FieldDescriptor* field) const {
  return field->options().unverified_lazy();
}

// A lazy message field that does not ask for unverified parsing counts as eagerly verified. Groups
// and extensions never do.
bool Reflection::IsEagerlyVerifiedLazyField(const FieldDescriptor* field) const {
  return !field->is_extension() && field->type() == FieldDescriptor::TYPE_MESSAGE &&
         !IsLazilyVerifiedLazyField(field) && IsLazyField(field);
}

// HasExtensionSet is tested before the set is fetched, because a type without one has no offset to
// read it from.
bool Reflection::IsLazyExtension(const Message& message, const FieldDescriptor* field) const {
  return field->is_extension() && schema_.HasExtensionSet() &&
         GetExtensionSet(message).HasLazy(field->number());
}

}  // namespace msg
