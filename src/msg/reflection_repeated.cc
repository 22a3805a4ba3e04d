// Reflection's untyped access to whole repeated containers (for typed views and the text and
// wire formats) and its map-field entry points.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "msg/internal/extension_set.h"
#include "msg/map_field.h"
#include "msg/reflection.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

// A failed check of reflection's raw accessors, in the check-failure form.
[[noreturn]] void ReportFailedRawCheck(const std::string& condition, const char* text) {
  // The line reported is that of this statement, whichever check failed, so the condition text is
  // what tells failures apart.
  LOG(FATAL).AtLocation("generated_message_reflection", __LINE__)
      << "Check failed: " << condition << " " << text;
  // The fatal log ends the process; this tells the compiler that control cannot leave a function
  // declared noreturn.
  __builtin_unreachable();
}

std::string PointerText(const void* pointer) {
  // A 64-bit address in the usual form takes 2 + 16 characters and a terminator, 19 in all, and
  // snprintf would cut anything longer to fit.
  char text[32];
  std::snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

}  // namespace

// Shared by the two raw accessors, which hand out untyped pointers: a caller's wrong cast can be
// caught only here, before an address is computed. The two bool parameters carry the differences
// between the accessors. A negative ctype or a null message_type means the caller makes no claim
// about it, and that check is skipped.
void Reflection::CheckRawRepeated(const FieldDescriptor* field, FieldDescriptor::CppType cpp_type,
                                  int ctype, const Descriptor* message_type, bool enum_as_int32,
                                  bool ctype_for_extensions, const char* quoted_method,
                                  const char* method) const {
  // A field of another type would be read at an offset that means nothing in this one.
  if (field->containing_type() != descriptor_) [[unlikely]] {
    internal::ReportReflectionUsageError(descriptor_, field, quoted_method,
                                         "Field does not match message type.");
  }
  if (!field->is_repeated()) [[unlikely]] {
    internal::ReportReflectionUsageError(descriptor_, field, quoted_method,
                                         "Field is singular; the method requires a repeated field.");
  }
  // With enum_as_int32 set, a request for int32 is accepted on an enum field, since repeated enums
  // are stored as ints. The reverse, asking for enum on an int32 field, still fails.
  if (field->cpp_type() != cpp_type &&
      !(enum_as_int32 && cpp_type == FieldDescriptor::CPPTYPE_INT32 &&
        field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM)) [[unlikely]] {
    internal::ReportReflectionUsageTypeError(descriptor_, field, method, cpp_type);
  }
  // An extension's ctype is compared only if ctype_for_extensions is set; an ordinary field's is
  // compared whenever the caller gives one.
  if (ctype >= 0 && (ctype_for_extensions || !field->is_extension()) &&
      static_cast<int>(field->options().ctype()) != ctype) [[unlikely]] {
    ReportFailedRawCheck(core::StrCat("field->options().ctype() == ctype (",
                                      static_cast<int>(field->options().ctype()), " vs. ", ctype,
                                      ")"),
                         "subtype mismatch");
  }
  // Descriptors are compared by address, so a type of the same name from another pool does not
  // match.
  if (message_type != nullptr && field->message_type() != message_type) [[unlikely]] {
    ReportFailedRawCheck(core::StrCat("field->message_type() == desc (",
                                      PointerText(field->message_type()), " vs. ",
                                      PointerText(message_type), ")"),
                         "wrong submessage type");
  }
}

// The result points to a container owned by the message or its extension set, and its real type
// depends on the field, so the caller must cast it to match the cpp_type it passed. An int32
// request is allowed for an enum field here.
void* Reflection::MutableRawRepeatedField(Message* message, const FieldDescriptor* field,
                                          FieldDescriptor::CppType cpp_type, int ctype,
                                          const Descriptor* message_type) const {
  CheckRawRepeated(field, cpp_type, ctype, message_type, /*enum_as_int32=*/true,
                   /*ctype_for_extensions=*/false, "\"MutableRawRepeatedField\"",
                   "MutableRawRepeatedField");
  if (field->is_extension()) {
    // The type, packedness and descriptor go along with the number so that the set can create the
    // container if the extension is absent.
    return MutableExtensionSet(message)->MutableRawRepeatedField(
        field->number(), static_cast<internal::FieldType>(field->type()), field->is_packed(),
        field);
  }
  if (field->is_map()) {
    // The entries become the current form of the map.
    return MutableRaw<internal::MapFieldBase>(message, field)->MutableRepeatedField();
  }
  // A repeated field cannot be a member of a oneof, so its storage can be addressed without
  // looking at a case word.
  return MutableRawNonOneof(message, field);
}

// Stricter than the mutable accessor in two ways: an enum field must be requested as enum, not
// int32, and a given ctype is compared for extensions too.
const void* Reflection::GetRawRepeatedField(const Message& message, const FieldDescriptor* field,
                                            FieldDescriptor::CppType cpp_type, int ctype,
                                            const Descriptor* message_type) const {
  CheckRawRepeated(field, cpp_type, ctype, message_type, /*enum_as_int32=*/false,
                   /*ctype_for_extensions=*/true, "\"GetRawRepeatedField\"",
                   "GetRawRepeatedField");
  if (field->is_extension()) {
    // An absent repeated extension is created empty, so that the caller gets a container.
    return const_cast<Reflection*>(this)
        ->MutableExtensionSet(const_cast<Message*>(&message))
        ->MutableRawRepeatedField(field->number(), static_cast<internal::FieldType>(field->type()),
                                  field->is_packed(), field);
  }
  if (field->is_map()) {
    // Map data is presented as its repeated entries, the same view the mutable accessor gives.
    return &GetRaw<internal::MapFieldBase>(message, field).GetRepeatedField();
  }
  return GetRawNonOneof(message, field);
}

// Serves typed repeated views with its own sequence of checks, in which a wrong type or a singular
// field is reported as a failed check. Unlike MutableRawRepeatedField, it does not turn a map into
// repeated entries, so the caller must know which kind of container it receives.
void* Reflection::RepeatedFieldData(Message* message, const FieldDescriptor* field,
                                    FieldDescriptor::CppType cpp_type,
                                    const Descriptor* message_type) const {
  if (!field->is_repeated()) ReportFailedRawCheck("field->is_repeated()", "");
  // An enum field may be viewed as enum or as int32; any other difference in type is fatal.
  if (field->cpp_type() != cpp_type &&
      !(field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM &&
        cpp_type == FieldDescriptor::CPPTYPE_INT32)) {
    ReportFailedRawCheck(
        "field->cpp_type() == cpp_type || (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM "
        "&& cpp_type == FieldDescriptor::CPPTYPE_INT32)",
        "The type parameter T in RepeatedFieldRef<T> API doesn't match "
        "the actual field type (for enums T should be the generated enum "
        "type or int32_t).");
  }
  // A null message_type skips this comparison, as it must for elements that are not messages.
  if (message_type != nullptr && message_type != field->message_type()) {
    ReportFailedRawCheck(core::StrCat("message_type == field->message_type() (",
                                      PointerText(message_type), " vs. ",
                                      PointerText(field->message_type()), ")"),
                         "");
  }
  // A field of another type would be reached at an offset that means nothing in this one.
  if (field->containing_type() != descriptor_) {
    internal::ReportReflectionUsageError(descriptor_, field, "RepeatedFieldData",
                                         "Field does not match message type.");
  }
  // Extensions live in the extension set, not at a schema offset, so they must branch off before
  // the raw access below.
  if (field->is_extension()) {
    return MutableExtensionSet(message)->MutableRawRepeatedField(
        field->number(), static_cast<internal::FieldType>(field->type()), field->is_packed(),
        field);
  }
  // A map field yields its map field.
  return MutableRawNonOneof(message, field);
}

// ---- Map fields. ----

void Reflection::CheckMapField(const FieldDescriptor* field, const char* quoted_method) const {
  // The callers go on to treat the storage as a MapFieldBase, which is valid only for a map field,
  // so this check has to come before the access.
  if (!field->is_map()) {
    internal::ReportReflectionUsageError(descriptor_, field, quoted_method,
                                         "Field is not a map field.");
  }
  // A field of another type would be read at an offset that means nothing in this one.
  if (field->containing_type() != descriptor_) [[unlikely]] {
    internal::ReportReflectionUsageError(descriptor_, field, quoted_method,
                                         "Field does not match message type.");
  }
}

bool Reflection::LookupMapValue(const Message& message, const FieldDescriptor* field,
                                const MapKey& key, MapValueConstRef* value) const {
  CheckMapField(field, "\"LookupMapValue\"");
  // The reference must know the value's type before the lookup fills it in. The type comes from
  // the entry message: for map<string, int32> it is int32.
  value->SetType(field->message_type()->map_value()->cpp_type());
  return GetRaw<internal::MapFieldBase>(message, field).LookupMapValue(key, value);
}

MapIterator Reflection::MapBegin(Message* message, const FieldDescriptor* field) const {
  CheckMapField(field, "\"MapBegin\"");
  // The iterator is first bound to the message and field, and then the map field places it at the
  // first element. For an empty map, that position equals MapEnd.
  MapIterator iter(message, field);
  GetRaw<internal::MapFieldBase>(*message, field).MapBegin(&iter);
  return iter;
}

MapIterator Reflection::MapEnd(Message* message, const FieldDescriptor* field) const {
  CheckMapField(field, "\"MapEnd\"");
  // Built the same way as in MapBegin, so the two can be compared to end a loop.
  MapIterator iter(message, field);
  GetRaw<internal::MapFieldBase>(*message, field).MapEnd(&iter);
  return iter;
}

const internal::MapFieldBase* Reflection::GetMapData(const Message& message,
                                                     const FieldDescriptor* field) const {
  CheckMapField(field, "\"GetMapData\"");
  // The pointer leads into the message, which keeps ownership, so it must not be used after the
  // message is gone.
  return &GetRaw<internal::MapFieldBase>(message, field);
}

internal::MapFieldBase* Reflection::MutableMapData(Message* message,
                                                   const FieldDescriptor* field) const {
  CheckMapField(field, "\"GetMapData\"");
  // Gives write access to the map field inside the message; as with GetMapData, the message
  // remains its owner.
  return MutableRaw<internal::MapFieldBase>(message, field);
}

}  // namespace msg
