// The descriptor-aware half of the extension set: listing present extensions for reflection,
// message extensions through descriptors and factories, finding extensions in a descriptor pool,
// parsing extension fields and message-set items for messages with descriptors, the lazy holder
// of message extensions and its two flags, and memory accounting.
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "core/log/check.h"
#include "msg/descriptor.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/extension_set_inl.h"
#include "msg/internal/helpers.h"
#include "msg/internal/lazy_message_extension.h"
#include "msg/internal/parse_table.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/varint_parse.h"
#include "msg/message.h"
#include "msg/unknown_field_set.h"

// ParseFieldMaybeLazily reads this flag when it makes a new record. Turning it off leaves existing
// records as they are, because a record keeps the form, message or lazy holder, that it was made
// with.
VORNEL_DEFINE_bool(eagerly_parse_message_sets, true,
                   "Set true to disable lazy parsing of linked-in types found in MessageSets. This "
                   "could hurt the performance and is meant to temporarily opt out until lazy "
                   "parsing issues are resolved. See the message runtime's lazy parsing FAQ.");
// Read in MaybeCreateLazyExtension on each call, so a change applies to later merges and does not
// convert records already made.
VORNEL_DEFINE_bool(lazy_fields_after_merge, false,
                   "When an extension is merged the destination of the merge is lazy whenever "
                   "possible. Unlike the eagerly_parse_message_sets flag above this does not "
                   "suffer from corrupt serialized data since source of the merge is a parsed "
                   "(verified) value.");

// Keeps this unit, and so its flags, in every program that links the message runtime (see the
// msg library's link options).
extern "C" {
// A const at namespace scope has internal linkage in C++. This extern declaration gives the symbol
// external linkage, so that link options can name it; without it the definition below would stay
// private to this unit.
extern const char VornelMsgExtensionFlagsLinked;
const char VornelMsgExtensionFlagsLinked = 0;
}

namespace msg {
namespace internal {

namespace {

using WFL = WireFormatLite;

// Message-set item tags: the group of field 1, the type id (2, varint), the message (3, bytes).
constexpr uint32_t kMessageSetItemStartTag = 11;
// A tag is the field number times 8 plus the wire type: 1*8+3 = 11 opens the item group, 2*8+0 =
// 16 is the type id and 3*8+2 = 26 is the message.
constexpr uint32_t kMessageSetTypeIdTag = 16;
constexpr uint32_t kMessageSetMessageTag = 26;
// The low three bits of a tag are the wire type and the rest is the field number: tag 802 splits
// into 802 & 7 = 2 and 802 >> 3 = 100.
constexpr uint32_t kHeavyWireTypeMask = 7;

// The lazy verify option of a holder's parse: verify the bytes when they are taken.
constexpr int kLazyVerifyBytes = 1;
// The lazy-field merge whose empty destination takes the message as bytes and stays lazy.
constexpr LazyField::MergeFromDestination kMergeKeepLazy = 1;

// Appends a base-128 varint, low seven bits first, with the high bit set on every byte but the
// last. For 300 the loop writes 44 | 0x80 = 0xAC, leaves 300 >> 7 = 2, and the last line writes
// 0x02. Zero skips the loop and becomes a single zero byte.
void AppendHeavyVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// The context carries the factory as an untyped const pointer, so both its type and its mutability
// are restored here. Whoever sets the factory on a context must therefore pass a MessageFactory.
MessageFactory* FactoryOfContext(const ParseContext* ctx) {
  return static_cast<MessageFactory*>(const_cast<void*>(ctx->message_factory()));
}

// Bytes of one record slot: the number and its Extension.
constexpr size_t kExtensionRecordBytes = sizeof(ExtensionSet::KeyValue);
// The header word of a repeated container's element array.
constexpr size_t kExtensionArrayHeaderBytes = 8;

// Counts the container object plus its element array, by capacity and not by size. An int32 field
// of capacity 4 costs sizeof(RepeatedField) + 4*4 + 8; with capacity 0 there is no array and so no
// header to add.
template <typename T>
size_t RepeatedScalarSpace(const RepeatedField<T>* field) {
  const int capacity = field->Capacity();
  return sizeof(RepeatedField<T>) +
         (capacity >= 1 ? static_cast<size_t>(capacity) * sizeof(T) + kExtensionArrayHeaderBytes
                        : 0);
}

}  // namespace

void ExtensionSet::AppendToList(const Descriptor* extendee, const DescriptorPool* pool,
                                std::vector<const FieldDescriptor*>* output) const {
  ForEach([&](int number, const Extension& ext) {
    // Cleared singular records stay in the set, so finding a record does not prove presence. A
    // singular value is judged by its cleared mark, a repeated one by its element count.
    const bool present = ext.is_repeated ? ext.GetSize() > 0 : !ext.is_cleared;
    if (!present) return;
    // The pool is used only for a present record without its own descriptor, so a caller must
    // supply one unless every present record carries a descriptor.
    const FieldDescriptor* field =
        ext.descriptor != nullptr ? ext.descriptor : pool->FindExtensionByNumber(extendee, number);
    // A record set by number alone that the pool does not know has nothing to list.
    if (field != nullptr) output->push_back(field);
  });
}

// Leaves out the record itself, which the set's own total already counts. Message values are cast
// to Message, so this may be called only on sets whose message extensions are full messages.
size_t ExtensionSet::Extension::SpaceUsedExcludingSelfLong() const {
  using WFL = WireFormatLite;
  const WFL::CppType cpp_type = WFL::FieldTypeToCppType(static_cast<WFL::FieldType>(type));
  if (!is_repeated) {
    switch (cpp_type) {
      case WFL::CPPTYPE_MESSAGE:
        // The union holds a holder pointer in a lazy record and a message pointer otherwise. The
        // flag has to be tested before either is read, or the pointer would be used as the wrong
        // type.
        if (is_lazy) return lazymessage_value->SpaceUsedLong();
        return static_cast<const Message*>(message_value)->SpaceUsedLong();
      case WFL::CPPTYPE_STRING:
        // The string object is allocated apart from the record, so its own size is added to what
        // it holds outside itself.
        return StringSpaceUsedExcludingSelfLong(*string_value) + sizeof(std::string);
      default:
        // A scalar sits in the record's union, so it takes no memory beyond the slot.
        return 0;
    }
  }
  switch (cpp_type) {
    case WFL::CPPTYPE_INT32:
    // Enums are stored as RepeatedField<int>, the same type as RepeatedField<int32_t> where
    // int32_t is int, so one union member serves both cases.
    case WFL::CPPTYPE_ENUM:
      return RepeatedScalarSpace(repeated_int32_t_value);
    case WFL::CPPTYPE_UINT32:
      return RepeatedScalarSpace(repeated_uint32_t_value);
    case WFL::CPPTYPE_FLOAT:
      return RepeatedScalarSpace(repeated_float_value);
    case WFL::CPPTYPE_INT64:
      return RepeatedScalarSpace(repeated_int64_t_value);
    case WFL::CPPTYPE_UINT64:
      return RepeatedScalarSpace(repeated_uint64_t_value);
    case WFL::CPPTYPE_DOUBLE:
      return RepeatedScalarSpace(repeated_double_value);
    case WFL::CPPTYPE_BOOL:
      return RepeatedScalarSpace(repeated_bool_value);
    case WFL::CPPTYPE_STRING: {
      const auto* strings = repeated_string_value;
      size_t bytes = static_cast<size_t>(strings->Capacity()) * sizeof(void*) +
                     sizeof(RepeatedPtrField<std::string>);
      if (!strings->has_element_array()) return bytes;
      bytes += kExtensionArrayHeaderBytes;
      strings->ForEachAllocated([&bytes](const void* element) {
        bytes += StringSpaceUsedExcludingSelfLong(*static_cast<const std::string*>(element)) +
                 sizeof(std::string);
      });
      return bytes;
    }
    case WFL::CPPTYPE_MESSAGE: {
      const auto* messages = repeated_message_value;
      size_t bytes = static_cast<size_t>(messages->Capacity()) * sizeof(void*) +
                     sizeof(RepeatedPtrField<MessageLite>);
      if (!messages->has_element_array()) return bytes;
      bytes += kExtensionArrayHeaderBytes;
      messages->ForEachAllocated([&bytes](const void* element) {
        bytes += static_cast<const Message*>(element)->SpaceUsedLong();
      });
      return bytes;
    }
  }
  return 0;
}

size_t ExtensionSet::SpaceUsedExcludingSelfLong() const {
  // A flat array is charged for its whole capacity, used or not: 5 records in an array of 16 cost
  // 16*32 = 512 bytes. In map form only the entries are counted, not the tree's node overhead.
  size_t total = (is_large() ? static_cast<size_t>(map_.large->size()) : flat_capacity_) *
                 kExtensionRecordBytes;
  ForEach([&total](int, const Extension& ext) { total += ext.SpaceUsedExcludingSelfLong(); });
  return total;
}

// ----- finding extensions in a pool -----

bool ValidateEnumUsingDescriptor(const void* arg, int number) {
  // The argument must be the EnumDescriptor that DescriptorPoolExtensionFinder::Find stored beside
  // this function; any other pointer would be misread by the cast. A number the enum does not
  // declare gives false.
  return static_cast<const EnumDescriptor*>(arg)->FindValueByNumber(number) != nullptr;
}

// Does not touch lazy_eager_verify_func, so the caller must pass a fresh record, where it is null.
// ParseFieldMaybeLazily therefore always makes an ordinary message for a new record whose
// extension came from a pool.
bool DescriptorPoolExtensionFinder::Find(int number, ExtensionInfo* output) {
  const FieldDescriptor* extension = pool_->FindExtensionByNumber(containing_type_, number);
  if (extension == nullptr) return false;
  output->type = static_cast<FieldType>(extension->type());
  output->is_repeated = extension->is_repeated();
  output->is_packed = extension->is_packed();
  output->descriptor = extension;
  // The prototype and the enum check share a union, so only the member matching the field's type
  // is filled in. Readers must look at the type before choosing one; for other types neither
  // carries a meaning.
  if (extension->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    output->message_info.prototype = factory_->GetPrototype(extension->message_type());
    // The parsing code dereferences the prototype without testing it, so a missing one has to stop
    // here, where the extension can still be named.
    CHECK(output->message_info.prototype != nullptr)
        << "Extension factory's GetPrototype() returned nullptr; extension: "
        << extension->full_name();
  } else if (extension->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    output->enum_validity_check.func = ValidateEnumUsingDescriptor;
    output->enum_validity_check.arg = extension->enum_type();
  }
  return true;
}

// ----- message extensions through descriptors -----

const Message& ExtensionSet::GetMessage(int number, const Descriptor* message_type,
                                        MessageFactory* factory) const {
  const Extension* ext = FindOrNull(number);
  // A cleared record still holds its old message object, but it must read as absent, so it gets
  // the prototype just as a missing record does.
  if (ext == nullptr || ext->is_cleared) return *factory->GetPrototype(message_type);
  if (ext->is_lazy) {
    // The holder may still have only serialised bytes; the prototype tells it which message type
    // they are to be read as.
    return static_cast<const Message&>(
        ext->lazymessage_value->GetMessage(*factory->GetPrototype(message_type), arena_));
  }
  return *static_cast<const Message*>(ext->message_value);
}

Message* ExtensionSet::MutableMessage(const FieldDescriptor* descriptor,
                                      MessageFactory* factory) {
  Extension* ext;
  // A new record arrives zeroed apart from its number, so its shape has to be filled in here,
  // value included, before anything else looks at it. An existing record keeps its shape, lazy or
  // not.
  if (MaybeNewExtension(descriptor->number(), descriptor, &ext)) {
    ext->type = static_cast<FieldType>(descriptor->type());
    ext->is_repeated = false;
    ext->is_packed = false;
    ext->is_lazy = 0;
    ext->message_value = factory->GetPrototype(descriptor->message_type())->New(arena_);
    ext->is_cleared = 0;
    return static_cast<Message*>(ext->message_value);
  }
  // The caller is about to write, so a cleared record becomes present again and its message object
  // is reused instead of allocated anew.
  ext->is_cleared = 0;
  if (ext->is_lazy) {
    return static_cast<Message*>(ext->lazymessage_value->MutableMessage(
        *factory->GetPrototype(descriptor->message_type()), arena_));
  }
  return static_cast<Message*>(ext->message_value);
}

Message* ExtensionSet::UnsafeArenaReleaseMessage(const FieldDescriptor* descriptor,
                                                 MessageFactory* factory) {
  Extension* ext = FindOrNull(descriptor->number());
  if (ext == nullptr) return nullptr;
  MessageLite* released;
  if (ext->is_lazy) {
    released = ext->lazymessage_value->UnsafeArenaReleaseMessage(
        *factory->GetPrototype(descriptor->message_type()), arena_);
    // The message must be taken out before this delete, because the holder's destructor deletes
    // whatever message it still has. On the heap nothing else would free the holder, since Erase
    // only removes the record; on an arena it belongs to the arena.
    if (arena_ == nullptr) delete ext->lazymessage_value;
  } else {
    released = ext->message_value;
  }
  // Erasing invalidates ext, which is why the message pointer was copied to a local first. On the
  // heap the caller now owns that message.
  Erase(descriptor->number());
  return static_cast<Message*>(released);
}

ExtensionSet::Extension* ExtensionSet::MaybeNewRepeatedExtension(
    const FieldDescriptor* descriptor) {
  Extension* ext;
  if (MaybeNewExtension(descriptor->number(), descriptor, &ext)) {
    ext->type = static_cast<FieldType>(descriptor->type());
    ext->is_repeated = true;
    // The first argument says where the container object goes, the second is passed to its
    // constructor so that its elements use the same arena. is_packed needs no assignment because a
    // new record is zeroed.
    ext->repeated_message_value = Arena::Create<RepeatedPtrField<MessageLite>>(arena_, arena_);
  }
  return ext;
}

Message* ExtensionSet::AddMessage(const FieldDescriptor* descriptor, MessageFactory* factory) {
  RepeatedPtrField<MessageLite>* elements =
      MaybeNewRepeatedExtension(descriptor)->repeated_message_value;
  if (MessageLite* cleared = elements->AddFromCleared(); cleared != nullptr) {
    return static_cast<Message*>(cleared);
  }
  // With elements present, the first one decides the type and the factory is not asked, so a call
  // with a different factory still adds an element of the type already in the container.
  const MessageLite* prototype = elements->size() > 0
                                     ? &elements->Get(0)
                                     : factory->GetPrototype(descriptor->message_type());
  CHECK(prototype != nullptr);
  return static_cast<Message*>(elements->Add(*prototype));
}

// ----- parsing for messages with descriptors -----

bool ExtensionSet::FindExtension(int wire_type, int number, const Message* extendee,
                                 const ParseContext* ctx, ExtensionInfo* info,
                                 bool* was_packed_on_wire) const {
  // A pool on the context replaces the registry and does not add to it: a number that generated
  // code registered but the pool lacks is treated as unknown.
  if (ctx->descriptor_pool() == nullptr) {
    GeneratedExtensionFinder finder(extendee);
    return FindExtensionInfoFromFieldNumber(wire_type, number, &finder, info, was_packed_on_wire);
  }
  DescriptorPoolExtensionFinder finder(static_cast<const DescriptorPool*>(ctx->descriptor_pool()),
                                       FactoryOfContext(ctx), extendee->GetDescriptor());
  return FindExtensionInfoFromFieldNumber(wire_type, number, &finder, info, was_packed_on_wire);
}

const char* ExtensionSet::ParseField(uint64_t tag, const char* ptr, const Message* extendee,
                                     InternalMetadata* metadata, ParseContext* ctx) {
  const int number = static_cast<int>(tag >> 3);
  bool was_packed_on_wire;
  ExtensionInfo info;
  // The lookup also fails when the number is known but the wire type does not fit, so such a field
  // is kept among the unknown fields and is not reported as an error.
  if (!FindExtension(static_cast<int>(tag & kHeavyWireTypeMask), number, extendee, ctx, &info,
                     &was_packed_on_wire)) {
    return UnknownFieldParse(tag, metadata->mutable_unknown_fields<UnknownFieldSet>(), ptr, ctx);
  }
  return ParseFieldWithExtensionInfo<UnknownFieldSet>(number, was_packed_on_wire, info, metadata,
                                                      ptr, ctx);
}

const char* ExtensionSet::ParseFieldMaybeLazily(uint64_t tag, const char* ptr,
                                                const Message* extendee,
                                                InternalMetadata* metadata, ParseContext* ctx) {
  const int number = static_cast<int>(tag >> 3);
  bool was_packed_on_wire;
  ExtensionInfo info;
  if (!FindExtension(static_cast<int>(tag & kHeavyWireTypeMask), number, extendee, ctx, &info,
                     &was_packed_on_wire)) {
    return UnknownFieldParse(tag, metadata->mutable_unknown_fields<UnknownFieldSet>(), ptr, ctx);
  }
  // A holder takes the bytes of one length-delimited message, so anything else, repeated messages
  // included, follows the same path as ParseField.
  if (info.type != WFL::TYPE_MESSAGE || info.is_repeated || was_packed_on_wire) {
    return ParseFieldWithExtensionInfo<UnknownFieldSet>(number, was_packed_on_wire, info,
                                                        metadata, ptr, ctx);
  }
  const MessageLite& prototype = *info.message_info.prototype;
  Extension* ext;
  if (MaybeNewExtension(number, info.descriptor, &ext)) {
    ext->type = WFL::TYPE_MESSAGE;
    ext->is_repeated = false;
    ext->is_packed = info.is_packed;
    // Laziness needs both the flag turned off and a verification function for the extension. This
    // choice is made once per record: a later occurrence of the field is parsed into whichever
    // form exists.
    if (FLAGS_eagerly_parse_message_sets || info.lazy_eager_verify_func == nullptr) {
      ext->is_lazy = 0;
      ext->message_value = prototype.New(arena_);
    } else {
      ext->is_lazy = 1;
      ext->lazymessage_value = LazyMessageExtensionImpl::Create(arena_);
    }
  }
  // Needed for a reused record as well as a new one; a record left marked cleared would read as
  // absent although it had just been parsed into.
  ext->is_cleared = 0;
  if (!ext->is_lazy) return ctx->ParseMessage(ext->message_value, ptr);

  // Bytes are verified as they are taken only inside a parse that verifies, and not while a
  // lazily held field is being parsed eagerly.
  const ParseContext::VerifyFunction verify =
      ctx->verify_function() != nullptr && ctx->lazy_mode() == 0 ? info.lazy_eager_verify_func
                                                                  : nullptr;
  ctx->set_verify_function(verify);
  ParseContext::LimitToken token;
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &token);
  if (ptr != nullptr) {
    ptr = ext->lazymessage_value->_InternalParse(prototype, arena_,
                                                 verify != nullptr ? kLazyVerifyBytes : 0, ptr,
                                                 ctx);
    // Gives back the nesting level taken with the limit, even if the holder's parse failed.
    // PopLimit then reports whether parsing stopped exactly at the end of the field's bytes; if
    // not, the field is malformed.
    ctx->IncrementDepth();
    if (!ctx->PopLimit(token)) ptr = nullptr;
  }
  ctx->set_verify_function(nullptr);
  return ptr;
}

// Works as a small state machine because the two fields may come in either order. Id first goes
// kEmpty, kTypeSeen, kDone and parses the payload straight from the input; payload first goes
// kEmpty, kPayloadSeen, kDone and parses from a copy. The first id and the first payload are the
// ones used.
const char* ExtensionSet::ParseMessageSetItem(const char* ptr, const Message* extendee,
                                              InternalMetadata* metadata, ParseContext* ctx) {
  enum class ItemState { kEmpty, kTypeSeen, kPayloadSeen, kDone };
  ItemState state = ItemState::kEmpty;
  uint32_t type_id = 0;
  std::string payload;
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    if (tag == kMessageSetMessageTag) {
      if (state == ItemState::kTypeSeen) {
        // Rebuilds the tag the extension would have as an ordinary field: type id 5 gives 5*8+2 =
        // 42. The shift is done in 64 bits because a type id of 2^29 or more would lose its top
        // bits in 32.
        const uint64_t field_tag =
            (uint64_t{type_id} << 3) | WFL::WIRETYPE_LENGTH_DELIMITED;
        ptr = ParseFieldMaybeLazily(field_tag, ptr, extendee, metadata, ctx);
        if (ptr == nullptr) return nullptr;
        state = ItemState::kDone;
        continue;
      }
      int32_t size;
      ptr = ReadSize(ptr, &size);
      if (ptr == nullptr) return nullptr;
      if (state == ItemState::kEmpty) {
        // Without the type id nobody can say what these bytes are, so they are copied and wait for
        // it.
        ptr = ctx->ReadString(ptr, size, &payload);
        state = ItemState::kPayloadSeen;
      } else {
        // Reached with a payload already held or the item finished: a further payload is stepped
        // over, not merged.
        ptr = ctx->Skip(ptr, size);
      }
      if (ptr == nullptr) return nullptr;
      continue;
    }
    if (tag == kMessageSetTypeIdTag) {
      uint64_t raw;
      ptr = VarintParse(ptr, &raw);
      if (ptr == nullptr) return nullptr;
      // No field has number 0: an item naming it fails in either order.
      if (state == ItemState::kEmpty) {
        // Only the low 32 bits of the varint are kept, so the zero test has to come after the
        // narrowing: a raw value of 2^32 is refused as well.
        type_id = static_cast<uint32_t>(raw);
        if (type_id == 0) return nullptr;
        state = ItemState::kTypeSeen;
      } else if (state == ItemState::kPayloadSeen) {
        type_id = static_cast<uint32_t>(raw);
        if (type_id == 0) return nullptr;
        if (!ParseHeldMessageSetPayload(type_id, payload, extendee, metadata, ctx)) {
          return nullptr;
        }
        state = ItemState::kDone;
      }
      // A type id that comes after another one has been read past by now and changes nothing.
      continue;
    }
    if (tag == 0 || (tag & kHeavyWireTypeMask) == WFL::WIRETYPE_END_GROUP) {
      // The closing tag is not judged here. It is recorded on the context so that the caller can
      // match it against the tag that opened the group.
      ctx->SetLastTag(tag);
      return ptr;
    }
    // Any other field inside the item is handled as if it stood directly in the extended message.
    ptr = ParseField(tag, ptr, extendee, metadata, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

bool ExtensionSet::ParseHeldMessageSetPayload(uint32_t type_id, const std::string& payload,
                                              const Message* extendee,
                                              InternalMetadata* metadata, ParseContext* ctx) {
  const int number = static_cast<int>(type_id);
  ExtensionInfo info;
  bool was_packed_on_wire;
  // An unknown number is not an error: the payload is kept whole and the parse goes on. The same
  // happens to a known extension that cannot take length-delimited data, such as a singular
  // integer.
  if (!FindExtension(WFL::WIRETYPE_LENGTH_DELIMITED, number, extendee, ctx, &info,
                     &was_packed_on_wire)) {
    *metadata->mutable_unknown_fields<UnknownFieldSet>()->AddLengthDelimited(number) = payload;
    return true;
  }
  if (info.type != WFL::TYPE_MESSAGE) {
    // A string or a packed run: read as the same bytes after the type id would have been, from
    // the payload behind its length prefix.
    std::string framed;
    // The field parser expects a length before the bytes, so it is put back: the payload 61 62 63
    // becomes 03 61 62 63.
    AppendHeavyVarint(payload.size(), &framed);
    framed += payload;
    const char* p;
    // The nested context reads from framed, which must outlive it. Starting from the outer
    // context's remaining depth keeps a held payload from resetting the nesting limit.
    ParseContext nested(ctx->depth(), false, &p, std::string_view(framed));
    p = ParseFieldWithExtensionInfo<UnknownFieldSet>(number, was_packed_on_wire, info, metadata,
                                                     p, &nested);
    // Success needs more than a non-null pointer: the value must also have used up the framed
    // bytes, ending exactly at their limit.
    return p != nullptr && nested.Done(&p) && nested.EndedAtLimit();
  }
  const MessageLite& prototype = *info.message_info.prototype;
  // Asks for the message object itself, so a held payload is parsed at once instead of being
  // stored as bytes. A singular extension that already has a value receives the payload into that
  // same message.
  MessageLite* value =
      info.is_repeated ? AddMessage(number, WFL::TYPE_MESSAGE, prototype, info.descriptor)
                       : MutableMessage(number, WFL::TYPE_MESSAGE, prototype, info.descriptor);
  const char* p;
  ParseContext nested(ctx->depth(), false, &p, std::string_view(payload));
  // A nested context does not inherit these settings. Without the pool and factory, extensions
  // inside the payload would be looked up in the registry while those outside it came from the
  // pool.
  nested.set_descriptor_pool(ctx->descriptor_pool());
  nested.set_message_factory(ctx->message_factory());
  if (ctx->lazy_mode() == 0) nested.set_verify_function(ctx->verify_function());
  p = value->_InternalParse(p, &nested);
  // A message can stop early without a null pointer, for instance on an end-group tag, so the end
  // of the payload is checked as well.
  return p != nullptr && nested.EndedAtLimit();
}

namespace {

// One message-set item read as a group through ParseContext::ParseGroup.
struct MessageSetItemReader {
  // ParseGroup calls _InternalParse on the object it is given. An item has no message object of
  // its own, so this adapter passes the call on to the set together with the extendee and metadata
  // it needs.
  const char* _InternalParse(const char* ptr, ParseContext* ctx) {
    return set->ParseMessageSetItem(ptr, extendee, metadata, ctx);
  }
  ExtensionSet* set;
  const Message* extendee;
  InternalMetadata* metadata;
};

}  // namespace

const char* TcParser::MessageSetFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                        TcFieldData data, const TcParseTableBase* table,
                                        uint64_t hasbits) {
  if (ptr == nullptr) return GenericFallback(msg, ptr, ctx, data, table, hasbits);
  // The has-bits gathered so far live in a local value and must be stored in the message before
  // any of the returns below leaves the table-driven loop.
  SyncHasbits(msg, hasbits, table);
  const uint32_t tag = data.tag();
  if (tag == 0 || (tag & kHeavyWireTypeMask) == WFL::WIRETYPE_END_GROUP) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  auto* set = &RefAt<ExtensionSet>(msg, table->extension_offset);
  // Extensions are registered against the default instance of the extended type, so that instance
  // is passed as the extendee, not the message being parsed.
  const auto* extendee = static_cast<const Message*>(table->default_instance);
  if (tag == kMessageSetItemStartTag) {
    MessageSetItemReader item{set, extendee, &msg->_internal_metadata_};
    // The group must close with the matching end tag, 1*8+4 = 12. Fields other than the item group
    // are still accepted and go to ParseField below.
    return ctx->ParseGroup(&item, ptr, kMessageSetItemStartTag);
  }
  return set->ParseField(tag, ptr, extendee, &msg->_internal_metadata_, ctx);
}

// ----- the lazy holder -----

ExtensionSet::LazyMessageExtensionImpl* ExtensionSet::LazyMessageExtensionImpl::Create(
    Arena* arena) {
  if (arena == nullptr) return new LazyMessageExtensionImpl();
  // The arena gets DestroyFieldOnArena as its cleanup and not the holder's destructor, which would
  // delete a message that the arena owns.
  void* memory = arena->AllocateAlignedWithCleanup(sizeof(LazyMessageExtensionImpl),
                                                   alignof(LazyMessageExtensionImpl),
                                                   &DestroyFieldOnArena);
  return new (memory) LazyMessageExtensionImpl();
}

// Runs the field's destructor alone, to release what the field keeps outside the arena, and leaves
// the message untouched.
void ExtensionSet::LazyMessageExtensionImpl::DestroyFieldOnArena(void* holder) {
  static_cast<LazyMessageExtensionImpl*>(holder)->field_.~LazyField();
}

// For heap holders, which own their message. Deleting null is harmless, so a holder that has no
// message, or whose message was released, needs no test.
ExtensionSet::LazyMessageExtensionImpl::~LazyMessageExtensionImpl() { delete field_.message(); }

ExtensionSet::LazyMessageExtension* ExtensionSet::LazyMessageExtensionImpl::New(
    Arena* arena) const {
  // Copies nothing from this holder: the result is empty, and the caller fills it by a merge or a
  // parse.
  return Create(arena);
}

const MessageLite& ExtensionSet::LazyMessageExtensionImpl::GetMessage(
    const MessageLite& prototype, Arena* arena) const {
  // The arena is handed over on each call. The set passes its own arena_ here and to Create, and
  // the two must agree, or a message could be made under the wrong owner.
  return field_.GetByPrototype(&prototype, arena);
}

MessageLite* ExtensionSet::LazyMessageExtensionImpl::MutableMessage(const MessageLite& prototype,
                                                                    Arena* arena) {
  return field_.MutableByPrototype(&prototype, arena);
}

void ExtensionSet::LazyMessageExtensionImpl::SetAllocatedMessage(MessageLite* message,
                                                                 Arena* arena) {
  field_.SetAllocated(message, arena);
}

void ExtensionSet::LazyMessageExtensionImpl::UnsafeArenaSetAllocatedMessage(MessageLite* message,
                                                                            Arena* arena) {
  field_.UnsafeArenaSetAllocated(message, arena);
}

MessageLite* ExtensionSet::LazyMessageExtensionImpl::ReleaseMessage(const MessageLite& prototype,
                                                                    Arena* arena) {
  return field_.ReleaseByPrototype(&prototype, arena);
}

MessageLite* ExtensionSet::LazyMessageExtensionImpl::UnsafeArenaReleaseMessage(
    const MessageLite& prototype, Arena* arena) {
  return field_.UnsafeArenaReleaseByPrototype(&prototype, arena);
}

bool ExtensionSet::LazyMessageExtensionImpl::IsInitialized(const MessageLite* prototype,
                                                           Arena* arena) const {
  return field_.IsInitialized(prototype, arena);
}

bool ExtensionSet::LazyMessageExtensionImpl::IsEagerSerializeSafe(const MessageLite* prototype,
                                                                  Arena* arena) const {
  return field_.IsEagerSerializeSafe(prototype, arena);
}

size_t ExtensionSet::LazyMessageExtensionImpl::ByteSizeLong() const {
  return field_.MessageByteSizeLong();
}

size_t ExtensionSet::LazyMessageExtensionImpl::SpaceUsedLong() const {
  // The field is a member of the holder, so sizeof already covers it; adding only what the field
  // holds outside itself avoids counting it twice.
  return field_.SpaceUsedExcludingSelfLong() + sizeof(LazyMessageExtensionImpl);
}

void ExtensionSet::LazyMessageExtensionImpl::MergeFrom(const MessageLite* prototype,
                                                       const LazyMessageExtension& other,
                                                       Arena* arena) {
  // The cast is unchecked, so the other holder must be of this class too, as those made by Create
  // are.
  field_.MergeFrom(prototype, static_cast<const LazyMessageExtensionImpl&>(other).field_, arena);
}

void ExtensionSet::LazyMessageExtensionImpl::MergeFromMessage(const MessageLite& message,
                                                              Arena* arena) {
  // A holder fresh from MaybeCreateLazyExtension is empty, so with this option it takes the
  // message as bytes and remains lazy after the merge.
  field_.MergeFromMessage(message, arena, kMergeKeepLazy);
}

void ExtensionSet::LazyMessageExtensionImpl::Clear() { field_.Clear(); }

const char* ExtensionSet::LazyMessageExtensionImpl::_InternalParse(const MessageLite& prototype,
                                                                   Arena* arena,
                                                                   int verify_option,
                                                                   const char* ptr,
                                                                   ParseContext* ctx) {
  // The length has already been read and its limit pushed by ParseFieldMaybeLazily, so ptr stands
  // at the first byte of the message and the field ends at the context's current limit.
  return field_._InternalParse(&prototype, arena, verify_option, ptr, ctx);
}

uint8_t* ExtensionSet::LazyMessageExtensionImpl::WriteMessageToArray(
    const MessageLite* prototype, int number, uint8_t* target,
    io::EpsCopyOutputStream* stream) const {
  return field_.InternalWrite(prototype, number, target, stream);
}

ExtensionSet::LazyMessageExtension* MaybeCreateLazyExtension(Arena* arena) {
  if (!FLAGS_lazy_fields_after_merge) return nullptr;
  return ExtensionSet::LazyMessageExtensionImpl::Create(arena);
}

}  // namespace internal
}  // namespace msg
