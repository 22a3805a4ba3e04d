// The reflection-based parser: tags resolved to fields through the descriptor, values stored
// through the reflection's setters and adders, everything the schema cannot hold kept as unknown
// fields, and message sets read item by item.
#include <cstring>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "core/strings/cord.h"
#include "msg/descriptor.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/internal/wire_format_verify.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/repeated_field.h"
#include "msg/unknown_field_set.h"
#include "msg/wire_format.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace internal {
namespace {

// The low three bits of a tag hold the wire type and the bits above them the field number. Tag
// 0x1A is 26, or 3 * 8 + 2: field 3, length-delimited.
constexpr uint32_t kParseWireVarint = 0;
constexpr uint32_t kParseWireFixed64 = 1;
constexpr uint32_t kParseWireLengthDelimited = 2;
constexpr uint32_t kParseWireStartGroup = 3;
constexpr uint32_t kParseWireEndGroup = 4;
constexpr uint32_t kParseWireFixed32 = 5;
constexpr uint32_t kParseWireTypeMask = 7;

// Message-set item bytes: the type id (field 2, varint) and the message (field 3, bytes).
constexpr uint8_t kItemTypeIdTag = 0x10;
constexpr uint8_t kItemMessageTag = 0x1A;
// Field 1 as a start group, 1 * 8 + 3. The group that wraps an item ends with tag 12, the same
// field number with wire type 4.
constexpr uint32_t kItemStartTag = 11;

// Gives the wire type of one value of the field, whether or not the field is declared packed. A
// packed run therefore never matches it for a numeric field, and _InternalParseAndMergeField
// relies on that mismatch to recognize runs. The varint types, bool and enum included, take the
// default branch.
uint32_t DeclaredWireType(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kParseWireFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kParseWireFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kParseWireLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kParseWireStartGroup;
    default:
      return kParseWireVarint;
  }
}

bool IsPackableFieldType(FieldDescriptor::Type type) {
  return type != FieldDescriptor::TYPE_STRING && type != FieldDescriptor::TYPE_GROUP &&
         type != FieldDescriptor::TYPE_MESSAGE && type != FieldDescriptor::TYPE_BYTES;
}

// The context holds the factory as an untyped const pointer, so the casts restore what was stored
// there. The result may be null, and ParseLazyBytes then takes its prototype from the reflection.
MessageFactory* ParseContextFactory(const ParseContext* ctx) {
  return static_cast<MessageFactory*>(const_cast<void*>(ctx->message_factory()));
}

const DescriptorPool* ParseContextPool(const ParseContext* ctx) {
  return static_cast<const DescriptorPool*>(ctx->descriptor_pool());
}

// The extension of `descriptor` with `number`: the context's pool when it has one, else the
// compiled-in registry.
const FieldDescriptor* FindExtensionForParse(const Descriptor* descriptor, const Reflection* reflection,
                                     int number, const ParseContext* ctx) {
  // When the context has a pool, its answer is final, null included: an extension that is compiled
  // in but absent from the pool is parsed as an unknown field.
  if (const DescriptorPool* pool = ParseContextPool(ctx); pool != nullptr) {
    return pool->FindExtensionByNumber(descriptor, number);
  }
  return reflection->FindKnownExtensionByNumber(number);
}

UnknownFieldSet* MutableUnknownOf(Message* message, const Reflection* reflection) {
  return reflection->MutableUnknownFields(message);
}

// Packed runs of one storage type through the context's packed parser.
template <typename T>
const char* ParsePackedInto(Message* message, const Reflection* reflection,
                            const FieldDescriptor* field,
                            const char* (*parser)(void*, const char*, ParseContext*),
                            const char* ptr, ParseContext* ctx) {
  // The parser receives the repeated field as a void pointer, so T must be exactly the element
  // type that parser appends; the compiler cannot check the pairing. int32, sint32 and sfixed32
  // share int32_t storage and differ only in the parser chosen.
  return parser(reflection->MutableRepeatedFieldInternal<T>(message, field), ptr, ctx);
}

// Splits one packed run between the field and the unknown fields. With 99 undefined, the run 1,
// 99, 2 leaves 1 and 2 in the field and 99 as a separate varint in the unknown fields under the
// same number, so the position of 99 within the run is not kept.
const char* ParsePackedClosedEnum(Message* message, const Reflection* reflection,
                                  const FieldDescriptor* field, const char* ptr,
                                  ParseContext* ctx) {
  RepeatedField<int>* values = reflection->MutableRepeatedFieldInternal<int>(message, field);
  const EnumDescriptor* type = field->enum_type();
  const int number = field->number();
  return ctx->ReadPackedVarint(ptr, [&](uint64_t raw) {
    // Enum numbers are 32 bits wide, so the upper half of the varint is dropped before the lookup.
    const int32_t value = static_cast<int32_t>(raw);
    if (type->FindValueByNumber(value) != nullptr) {
      values->Add(value);
    } else {
      // Widening through int64_t keeps the sign: -1 is stored as 64 one bits, the form in which a
      // negative enum value is encoded on the wire, and not as 4294967295.
      MutableUnknownOf(message, reflection)
          ->AddVarint(number, static_cast<uint64_t>(int64_t{value}));
    }
  });
}

// Picks the element decoder from the declared type, since the wire says only that a
// length-delimited run follows. The caller must have ruled out strings, bytes, groups and messages
// with IsPackableFieldType; those types end in the fatal log.
const char* ParsePackedRun(Message* message, const Reflection* reflection,
                        const FieldDescriptor* field, const char* ptr, ParseContext* ctx) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32:
      return ParsePackedInto<int32_t>(message, reflection, field, PackedInt32Parser, ptr, ctx);
    case FieldDescriptor::TYPE_SINT32:
      return ParsePackedInto<int32_t>(message, reflection, field, PackedSInt32Parser, ptr, ctx);
    case FieldDescriptor::TYPE_SFIXED32:
      return ParsePackedInto<int32_t>(message, reflection, field, PackedSFixed32Parser, ptr, ctx);
    case FieldDescriptor::TYPE_INT64:
      return ParsePackedInto<int64_t>(message, reflection, field, PackedInt64Parser, ptr, ctx);
    case FieldDescriptor::TYPE_SINT64:
      return ParsePackedInto<int64_t>(message, reflection, field, PackedSInt64Parser, ptr, ctx);
    case FieldDescriptor::TYPE_SFIXED64:
      return ParsePackedInto<int64_t>(message, reflection, field, PackedSFixed64Parser, ptr, ctx);
    case FieldDescriptor::TYPE_UINT32:
      return ParsePackedInto<uint32_t>(message, reflection, field, PackedUInt32Parser, ptr, ctx);
    case FieldDescriptor::TYPE_FIXED32:
      return ParsePackedInto<uint32_t>(message, reflection, field, PackedFixed32Parser, ptr, ctx);
    case FieldDescriptor::TYPE_UINT64:
      return ParsePackedInto<uint64_t>(message, reflection, field, PackedUInt64Parser, ptr, ctx);
    case FieldDescriptor::TYPE_FIXED64:
      return ParsePackedInto<uint64_t>(message, reflection, field, PackedFixed64Parser, ptr, ctx);
    case FieldDescriptor::TYPE_FLOAT:
      return ParsePackedInto<float>(message, reflection, field, PackedFloatParser, ptr, ctx);
    case FieldDescriptor::TYPE_DOUBLE:
      return ParsePackedInto<double>(message, reflection, field, PackedDoubleParser, ptr, ctx);
    case FieldDescriptor::TYPE_BOOL:
      return ParsePackedInto<bool>(message, reflection, field, PackedBoolParser, ptr, ctx);
    case FieldDescriptor::TYPE_ENUM:
      // A closed enum needs each number looked up before it is stored. An open one keeps whatever
      // number arrives, so it can use the plain packed parser.
      if (field->legacy_enum_field_treated_as_closed()) {
        return ParsePackedClosedEnum(message, reflection, field, ptr, ctx);
      }
      return ParsePackedInto<int32_t>(message, reflection, field, PackedEnumParser, ptr, ctx);
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_BYTES:
      LOG(FATAL) << "Can't reach";
  }
  return nullptr;
}

// Reads the whole value into a local and validates it before touching the message, so a short read
// or invalid UTF-8 fails the parse with the field unchanged. A repeated field gains an element; a
// singular one is overwritten, so its last occurrence wins.
const char* ParseStringField(Message* message, const Reflection* reflection,
                        const FieldDescriptor* field, const char* ptr, ParseContext* ctx) {
  int32_t size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  // Bytes fields are never validated, whatever their options say; a string field is validated only
  // when its descriptor asks for it.
  const bool validate =
      field->type() == FieldDescriptor::TYPE_STRING && field->requires_utf8_validation();
  if (field->options().ctype() == FieldOptions_CORD) {
    core::Cord value;
    ptr = ctx->ReadCord(ptr, size, &value);
    if (ptr == nullptr) return nullptr;
    if (validate && !WireFormatLite::VerifyUtf8Cord(value, WireFormatLite::PARSE,
                                                    field->full_name().c_str())) {
      return nullptr;
    }
    if (field->is_repeated()) {
      reflection->AddStringFromCord(message, field, value);
    } else {
      reflection->SetString(message, field, value);
    }
    return ptr;
  }
  std::string value;
  ptr = ctx->ReadString(ptr, size, &value);
  if (ptr == nullptr) return nullptr;
  if (validate && !WireFormatLite::VerifyUtf8String(value.data(), static_cast<int>(value.size()),
                                                    WireFormatLite::PARSE,
                                                    field->full_name().c_str())) {
    return nullptr;
  }
  if (field->is_repeated()) {
    reflection->AddString(message, field, std::move(value));
  } else {
    reflection->SetString(message, field, std::move(value));
  }
  return ptr;
}

// Whether map field `field`'s values are of a closed enum type.
bool MapValueIsClosedEnum(const FieldDescriptor* field) {
  const FieldDescriptor* value_field = field->message_type()->map_value();
  return value_field->type() == FieldDescriptor::TYPE_ENUM &&
         !cpp::HasPreservingUnknownEnumSemantics(value_field);
}

// An entry of a map with closed-enum values. The entry's bytes are kept until it is parsed: when
// its value is a number the enum does not define (the entry's parse then holds it as an unknown
// field, or as an undefined value), the entry leaves the map and its bytes go whole to the
// unknown fields of `message` under the map field's number.
const char* ParseClosedEnumMapEntry(Message* message, const Reflection* reflection,
                                    const FieldDescriptor* field, const char* ptr,
                                    ParseContext* ctx) {
  int32_t size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  std::string payload;
  ptr = ctx->ReadString(ptr, size, &payload);
  // The nested context below is built with one level less than this one has, so a context with no
  // depth left must stop here. Otherwise entries could nest past the recursion limit.
  if (ptr == nullptr || ctx->depth() <= 0) return nullptr;
  // The entry joins the repeated form of the map before its value is known, which is why the
  // undefined case has to take it out again.
  Message* entry = reflection->AddMessage(message, field, ParseContextFactory(ctx));
  const char* p;
  // The entry is parsed from the copied bytes through a context of its own, so payload must stay
  // alive and unmodified until that parse ends. The new context needs the pool and factory handed
  // over, or extensions and message types would be resolved differently inside the entry.
  ParseContext nested(ctx->depth() - 1, false, &p, std::string_view(payload));
  nested.set_descriptor_pool(ctx->descriptor_pool());
  nested.set_message_factory(ctx->message_factory());
  p = entry->_InternalParse(p, &nested);
  // A parse that stops early, for example on a stray end-group tag, returns a non-null pointer but
  // has not reached the end of the payload, so both conditions are tested.
  if (p == nullptr || !nested.EndedAtLimit()) return nullptr;

  const FieldDescriptor* value_field = field->message_type()->map_value();
  const Reflection* entry_reflection = entry->GetReflection();
  // This test alone is not enough. When the entry's parser moved the undefined number to its
  // unknown fields, the value reads as the enum's default, which is defined; the loop below finds
  // that case by looking for the value's field number.
  bool undefined = value_field->enum_type()->FindValueByNumber(
                       entry_reflection->GetEnumValue(*entry, value_field)) == nullptr;
  const UnknownFieldSet& entry_unknown = entry_reflection->GetUnknownFields(*entry);
  for (int i = 0; i < entry_unknown.field_count() && !undefined; ++i) {
    undefined = entry_unknown.field(i).number() == value_field->number();
  }
  if (undefined) {
    *MutableUnknownOf(message, reflection)->AddLengthDelimited(field->number()) =
        std::move(payload);
    // The entry was appended last and nothing has been added to the field since, so removing the
    // last element removes exactly this one.
    reflection->RemoveLast(message, field);
  }
  return ptr;
}

// Whether `field` is a lazy field of the message's own whose occurrences are held as bytes, as
// the table-driven parser holds them: singular, outside any real oneof.
bool HeldAsLazyBytes(const FieldDescriptor* field) {
  return !field->is_repeated() && !field->is_extension() &&
         field->type() == FieldDescriptor::TYPE_MESSAGE &&
         field->real_containing_oneof() == nullptr &&
         (field->options().lazy() || field->options().unverified_lazy());
}

// One occurrence of a lazy field: its bytes are appended to what the field holds. A `lazy`
// field's bytes must be well-formed wire data (checked as they arrive); an `unverified_lazy`
// field's are checked only when parsed.
const char* ParseLazyBytes(Message* message, const Reflection* reflection,
                           const FieldDescriptor* field, const char* ptr, ParseContext* ctx) {
  MessageFactory* factory = ParseContextFactory(ctx);
  // The prototype fixes the concrete type the held bytes will become. With a factory in the
  // context it must come from there, so that a lazy field gets a message of the same family as an
  // eagerly parsed one.
  const Message* prototype = factory != nullptr ? factory->GetPrototype(field->message_type())
                                                : reflection->GetDefaultMessageInstance(field);
  internal::LazyField* lazy = reflection->MutableLazyField(message, field);
  ParseContext::LimitToken token;
  // This pushes the field's length as a limit and takes one level of depth. Both must be undone
  // below even when the parse of the bytes fails, which is why the null check on ptr waits until
  // the end.
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &token);
  if (ptr == nullptr) return nullptr;
  const bool verified = !field->options().unverified_lazy();
  // The verify function belongs to the shared context, so it is set just for this field and
  // cleared right after; left in place it would still apply to the fields that follow.
  if (verified) ctx->set_verify_function(&internal::VerifySimple);
  ptr = lazy->_InternalParse(prototype, message->GetArena(), verified ? 1 : 2, ptr, ctx);
  ctx->set_verify_function(nullptr);
  ctx->IncrementDepth();
  // The limit is popped whatever the outcome, and the result tells whether the bytes ended exactly
  // at the field's length. Stopping short of it fails the parse.
  const bool at_limit = ctx->PopLimit(token);
  return at_limit ? ptr : nullptr;
}

// The order of the cases matters: lazy fields and maps with closed-enum values must be caught
// before the general path creates or fetches a submessage. On that path a repeated field gets a
// new element, while a singular field is merged into the message it already holds.
const char* ParseSubMessage(Message* message, const Reflection* reflection,
                            const FieldDescriptor* field, uint32_t tag, const char* ptr,
                            ParseContext* ctx) {
  if (HeldAsLazyBytes(field)) return ParseLazyBytes(message, reflection, field, ptr, ctx);
  if (field->is_map() && MapValueIsClosedEnum(field)) {
    return ParseClosedEnumMapEntry(message, reflection, field, ptr, ctx);
  }
  MessageFactory* factory = ParseContextFactory(ctx);
  Message* sub = field->is_repeated() ? reflection->AddMessage(message, field, factory)
                                      : reflection->MutableMessage(message, field, factory);
  // A group has no length. It runs until an end tag with its own field number, so its parser needs
  // the start tag to match against; a message reads its length first.
  if (field->type() == FieldDescriptor::TYPE_GROUP) return ctx->ParseGroup(sub, ptr, tag);
  return ctx->ParseMessage(sub, ptr);
}

// Decodes 64 bits first and narrows them to the declared type afterwards, so an oversized value
// wraps instead of failing: for a uint32 field 4294967301 becomes 5. A negative int32 arrives as a
// ten-byte varint, and its low 32 bits give the value back.
const char* ParseVarintValue(Message* message, const Reflection* reflection,
                             const FieldDescriptor* field, const char* ptr) {
  uint64_t raw;
  ptr = VarintParse(ptr, &raw);
  if (ptr == nullptr) return nullptr;
  const bool repeated = field->is_repeated();
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32: {
      const int32_t v = static_cast<int32_t>(raw);
      repeated ? reflection->AddInt32(message, field, v) : reflection->SetInt32(message, field, v);
      break;
    }
    case FieldDescriptor::TYPE_SINT32: {
      // Zigzag maps small magnitudes of either sign to small varints: 1 decodes to -1, 2 to 1 and
      // 3 to -2. The raw value is cut to 32 bits before decoding, not after.
      const int32_t v = static_cast<int32_t>(ZigZagDecode32(static_cast<uint32_t>(raw)));
      repeated ? reflection->AddInt32(message, field, v) : reflection->SetInt32(message, field, v);
      break;
    }
    case FieldDescriptor::TYPE_INT64: {
      const int64_t v = static_cast<int64_t>(raw);
      repeated ? reflection->AddInt64(message, field, v) : reflection->SetInt64(message, field, v);
      break;
    }
    case FieldDescriptor::TYPE_SINT64: {
      const int64_t v = static_cast<int64_t>(ZigZagDecode64(raw));
      repeated ? reflection->AddInt64(message, field, v) : reflection->SetInt64(message, field, v);
      break;
    }
    case FieldDescriptor::TYPE_UINT32: {
      const uint32_t v = static_cast<uint32_t>(raw);
      repeated ? reflection->AddUInt32(message, field, v)
               : reflection->SetUInt32(message, field, v);
      break;
    }
    case FieldDescriptor::TYPE_UINT64:
      repeated ? reflection->AddUInt64(message, field, raw)
               : reflection->SetUInt64(message, field, raw);
      break;
    case FieldDescriptor::TYPE_BOOL:
      // The comparison uses all 64 bits, so any nonzero varint is true, even one whose low 32 bits
      // are zero.
      repeated ? reflection->AddBool(message, field, raw != 0)
               : reflection->SetBool(message, field, raw != 0);
      break;
    case FieldDescriptor::TYPE_ENUM: {
      // The number is not checked against the enum here; an undefined one is handed to the
      // reflection like any other.
      const int v = static_cast<int32_t>(raw);
      repeated ? reflection->AddEnumValue(message, field, v)
               : reflection->SetEnumValue(message, field, v);
      break;
    }
    default:
      LOG(FATAL) << "Can't reach";
  }
  return ptr;
}

// Copies with memcpy because a value may start at any address on the wire. The caller must
// guarantee that four or eight bytes, depending on the type, are readable at ptr. The returned
// pointer lies just past the value.
const char* ParseFixedValue(Message* message, const Reflection* reflection,
                            const FieldDescriptor* field, const char* ptr) {
  const bool repeated = field->is_repeated();
  switch (field->type()) {
    case FieldDescriptor::TYPE_FIXED32: {
      uint32_t v;
      std::memcpy(&v, ptr, sizeof(v));
      repeated ? reflection->AddUInt32(message, field, v)
               : reflection->SetUInt32(message, field, v);
      return ptr + sizeof(v);
    }
    case FieldDescriptor::TYPE_SFIXED32: {
      int32_t v;
      std::memcpy(&v, ptr, sizeof(v));
      repeated ? reflection->AddInt32(message, field, v) : reflection->SetInt32(message, field, v);
      return ptr + sizeof(v);
    }
    case FieldDescriptor::TYPE_FLOAT: {
      float v;
      std::memcpy(&v, ptr, sizeof(v));
      repeated ? reflection->AddFloat(message, field, v) : reflection->SetFloat(message, field, v);
      return ptr + sizeof(v);
    }
    case FieldDescriptor::TYPE_FIXED64: {
      uint64_t v;
      std::memcpy(&v, ptr, sizeof(v));
      repeated ? reflection->AddUInt64(message, field, v)
               : reflection->SetUInt64(message, field, v);
      return ptr + sizeof(v);
    }
    case FieldDescriptor::TYPE_SFIXED64: {
      int64_t v;
      std::memcpy(&v, ptr, sizeof(v));
      repeated ? reflection->AddInt64(message, field, v) : reflection->SetInt64(message, field, v);
      return ptr + sizeof(v);
    }
    case FieldDescriptor::TYPE_DOUBLE: {
      double v;
      std::memcpy(&v, ptr, sizeof(v));
      repeated ? reflection->AddDouble(message, field, v)
               : reflection->SetDouble(message, field, v);
      return ptr + sizeof(v);
    }
    default:
      LOG(FATAL) << "Can't reach";
  }
  return nullptr;
}

}  // namespace

// Declared fields come first, and the extension lookup runs only for numbers inside a declared
// extension range. A null result is not an error: the caller stores the field as unknown.
const FieldDescriptor* WireFormat::FindFieldForNumber(const Descriptor* descriptor,
                                                      const Reflection* reflection, int number,
                                                      const ParseContext* ctx) {
  if (const FieldDescriptor* field = descriptor->FindFieldByNumber(number); field != nullptr) {
    return field;
  }
  if (descriptor->FindExtensionRangeContainingNumber(number) == nullptr) return nullptr;
  return FindExtensionForParse(descriptor, reflection, number, ctx);
}

// Records a missing required field as a flag on the context and does not fail the parse, leaving
// that decision to whoever reads the flag. One missing field settles it, so the scan stops there.
// Only fields declared in this message are examined, not its extensions.
void WireFormat::CheckRequiredFields(const Message& message, const Descriptor* descriptor,
                                     const Reflection* reflection, ParseContext* ctx) {
  if (!ctx->check_required()) return;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_required() && !reflection->HasField(message, field)) {
      ctx->set_missing_required();
      return;
    }
  }
}

const char* WireFormat::_InternalParse(Message* message, const char* ptr, ParseContext* ctx) {
  const Descriptor* descriptor = message->GetDescriptor();
  const Reflection* reflection = message->GetReflection();
  // Message sets wrap their extensions in item groups, which the loop below does not understand,
  // so the whole message goes to the other parser.
  if (descriptor->options().message_set_wire_format()) {
    MessageSetParser parser(message, descriptor, reflection);
    return parser.ParseMessageSet(ptr, ctx);
  }
  // Done takes the address of ptr because it may move it, for instance when the input continues in
  // another buffer. No pointer derived from the old value may be kept across this call.
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // Either tag ends the message without an error here. It is recorded so that the caller can
    // judge it: a group expects the end tag of its own number, while a length-delimited message
    // must end at its limit.
    if (tag == 0 || (tag & kParseWireTypeMask) == kParseWireEndGroup) {
      ctx->SetLastTag(tag);
      break;
    }
    const FieldDescriptor* field =
        FindFieldForNumber(descriptor, reflection, static_cast<int>(tag >> 3), ctx);
    ptr = _InternalParseAndMergeField(message, ptr, ctx, tag, reflection, field);
    if (ptr == nullptr) return nullptr;
  }
  CheckRequiredFields(*message, descriptor, reflection, ctx);
  return ptr;
}

// The tag is 64 bits wide because a message-set type id may use all 32 bits, which gives a 35-bit
// tag. Narrowing it for ParseSubMessage loses nothing that matters, since only groups use the tag
// there and message-set items arrive with the length-delimited wire type.
const char* WireFormat::_InternalParseAndMergeField(Message* message, const char* ptr,
                                                    ParseContext* ctx, uint64_t tag,
                                                    const Reflection* reflection,
                                                    const FieldDescriptor* field) {
  if (field == nullptr) {
    return UnknownFieldParse(tag, MutableUnknownOf(message, reflection), ptr, ctx);
  }
  const uint32_t wire_type = static_cast<uint32_t>(tag) & kParseWireTypeMask;
  if (wire_type != DeclaredWireType(field)) {
    // A repeated numeric field accepts both encodings, however it was declared. For a repeated
    // int32 with number 4, tag 0x20 carries one value and tag 0x22 a packed run. Any other
    // mismatch, such as a varint for a string field, is kept as an unknown field and is not an
    // error.
    if (field->is_repeated() && IsPackableFieldType(field->type()) &&
        wire_type == kParseWireLengthDelimited) {
      return ParsePackedRun(message, reflection, field, ptr, ctx);
    }
    return UnknownFieldParse(tag, MutableUnknownOf(message, reflection), ptr, ctx);
  }
  switch (field->type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return ParseStringField(message, reflection, field, ptr, ctx);
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE:
      return ParseSubMessage(message, reflection, field, static_cast<uint32_t>(tag), ptr, ctx);
    default:
      break;
  }
  // The wire type equals the declared one by now, and strings, messages and groups have returned,
  // so whatever is not a varint is a fixed-width value.
  if (wire_type == kParseWireVarint) return ParseVarintValue(message, reflection, field, ptr);
  return ParseFixedValue(message, reflection, field, ptr);
}

// ---- Message sets. ----

const FieldDescriptor* WireFormat::MessageSetParser::FindItemExtension(
    int type_id, const ParseContext* ctx) const {
  return FindExtensionForParse(descriptor_, reflection_, type_id, ctx);
}

const char* WireFormat::MessageSetParser::ParseMessageSet(const char* ptr, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == 0 || (tag & kParseWireTypeMask) == kParseWireEndGroup) {
      ctx->SetLastTag(tag);
      break;
    }
    ptr = ParseMessageSetField(tag, ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  // Reached after an end tag as well as at the end of the input, but not after a failure, since
  // those return from inside the loop.
  WireFormat::CheckRequiredFields(*msg_, descriptor_, reflection_, ctx);
  return ptr;
}

const char* WireFormat::MessageSetParser::ParseMessageSetField(uint32_t tag, const char* ptr,
                                                               ParseContext* ctx) {
  if (tag == kItemStartTag) {
    // Each item costs one level of depth and one of group depth. Both are given back before the
    // result is examined, so the counters stay balanced when an item fails to parse.
    if (!ctx->DecrementDepth()) return nullptr;
    ctx->IncrementGroupDepth();
    ptr = _InternalParse(ptr, ctx);
    ctx->DecrementGroupDepth();
    ctx->IncrementDepth();
    // The item's parser also returns a non-null pointer when the input ends or a foreign end tag
    // appears; matching the end tag against the start tag turns both into failures.
    if (ptr == nullptr || !ctx->ConsumeEndGroup(kItemStartTag)) return nullptr;
    return ptr;
  }
  const int number = static_cast<int>(tag >> 3);
  const FieldDescriptor* field = nullptr;
  // Anything outside an item group is treated as an ordinary field, so an extension written
  // directly under its own number is accepted too.
  if (descriptor_->FindExtensionRangeContainingNumber(number) != nullptr) {
    field = FindItemExtension(number, ctx);
  }
  return WireFormat::_InternalParseAndMergeField(msg_, ptr, ctx, tag, reflection_, field);
}

// Handles an item whose message came before its type id, once the id is known. If the id names no
// extension, or one that is not a message, the bytes are kept as an unknown field under that id,
// and this counts as success.
bool WireFormat::MessageSetParser::ParseBufferedPayload(int type_id, const std::string& payload,
                                                        ParseContext* ctx) {
  const FieldDescriptor* field = FindItemExtension(type_id, ctx);
  if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    *reflection_->MutableUnknownFields(msg_)->AddLengthDelimited(type_id) = payload;
    return true;
  }
  MessageFactory* factory = ParseContextFactory(ctx);
  Message* sub = field->is_repeated() ? reflection_->AddMessage(msg_, field, factory)
                                      : reflection_->MutableMessage(msg_, field, factory);
  const char* p;
  ParseContext nested(ctx->depth(), false, &p, std::string_view(payload));
  nested.set_descriptor_pool(ctx->descriptor_pool());
  nested.set_message_factory(ctx->message_factory());
  p = sub->_InternalParse(p, &nested);
  return p != nullptr && nested.EndedAtLimit();
}

// Accepts the two halves of an item in either order. Bytes 10 05 1A 02 08 01 give type id 5 first,
// so the message is parsed straight from the stream. With 1A 02 08 01 first, the two payload bytes
// are held until 10 05 arrives. An item that ends with only one half stores nothing.
const char* WireFormat::MessageSetParser::_InternalParse(const char* ptr, ParseContext* ctx) {
  enum class State { kStart, kTypeKnown, kPayloadHeld, kDone };
  State state = State::kStart;
  int type_id = 0;
  std::string payload;
  while (!ctx->Done(&ptr)) {
    // The byte is only peeked at: both item tags fit in one byte, and any other field must still
    // have its full tag for ReadTag.
    const uint8_t first = static_cast<uint8_t>(*ptr);
    if (first == kItemTypeIdTag) {
      uint64_t raw;
      ptr = VarintParse(ptr + 1, &raw);
      if (ptr == nullptr) return nullptr;
      // No field has number 0: an item naming it fails whichever comes first, its type id or
      // its message. Type ids past the largest int32 are kept, as unknown items, with the same
      // 32 bits.
      if (state == State::kStart) {
        if (static_cast<uint32_t>(raw) == 0) return nullptr;
        // An id of 0x80000000 or more turns negative here but keeps its bits, and the casts to
        // uint32_t recover it later. A further type id, once one has been taken, is read past and
        // ignored.
        type_id = static_cast<int>(static_cast<uint32_t>(raw));
        state = State::kTypeKnown;
      } else if (state == State::kPayloadHeld) {
        if (static_cast<uint32_t>(raw) == 0) return nullptr;
        type_id = static_cast<int>(static_cast<uint32_t>(raw));
        if (!ParseBufferedPayload(type_id, payload, ctx)) return nullptr;
        state = State::kDone;
      }
      continue;
    }
    if (first == kItemMessageTag) {
      ++ptr;
      if (state == State::kTypeKnown) {
        const FieldDescriptor* field = nullptr;
        // A type id that turned negative lies in no extension range, so its field stays null and
        // the message is stored as unknown.
        if (descriptor_->FindExtensionRangeContainingNumber(type_id) != nullptr) {
          field = FindItemExtension(type_id, ctx);
        }
        // The cast to uint32_t must come before the widening, or a negative type id would spread
        // its sign over the upper bits. Type id 0xFFFFFFFF gives tag 0x7FFFFFFFA. With ptr already
        // past the message tag, the length that follows reads as that of a field with this tag.
        const uint64_t tag =
            (static_cast<uint64_t>(static_cast<uint32_t>(type_id)) << 3) | kParseWireLengthDelimited;
        ptr = WireFormat::_InternalParseAndMergeField(msg_, ptr, ctx, tag, reflection_, field);
        if (ptr == nullptr) return nullptr;
        state = State::kDone;
        continue;
      }
      int32_t size;
      ptr = ReadSize(ptr, &size);
      if (ptr == nullptr) return nullptr;
      // Only the first message of an item counts. A later one, whether the first is still held or
      // already parsed, is skipped by its length.
      if (state == State::kStart) {
        ptr = ctx->ReadString(ptr, size, &payload);
        state = State::kPayloadHeld;
      } else {
        ptr = ctx->Skip(ptr, size);
      }
      if (ptr == nullptr) return nullptr;
      continue;
    }
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == 0 || (tag & kParseWireTypeMask) == kParseWireEndGroup) {
      // The end tag is left for ParseMessageSetField, which checks that it closes the item's
      // group.
      ctx->SetLastTag(tag);
      return ptr;
    }
    // Other fields inside an item are parsed only to get past them: with a null string there is
    // nowhere to keep their bytes. The cast selects the string overload, because a bare nullptr
    // would fit the UnknownFieldSet one as well.
    ptr = UnknownFieldParse(tag, static_cast<std::string*>(nullptr), ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

}  // namespace internal
}  // namespace msg
