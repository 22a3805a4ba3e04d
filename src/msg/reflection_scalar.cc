// The 28 scalar accessors of reflection: get, set, get-repeated and add for int32, int64,
// uint32, uint64, float, double and bool, and the typed repeated containers behind them.
#include <cstdint>

#include "msg/internal/extension_set.h"
#include "msg/reflection.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

// The common checks, then the value type (resolving a lazily typed field first). Inlined into
// every accessor, whose cost is mostly these checks.
[[gnu::always_inline]] inline void CheckScalarAccess(const Reflection& reflection,
                                                     const FieldDescriptor* field,
                                                     const char* method,
                                                     internal::FieldLabelRule rule,
                                                     FieldDescriptor::CppType expected) {
  // CheckReflectionField runs first, so cpp_type() is read only once the field has gone through
  // the message and label checks. GetInt32 on a singular int64 field gets past the first call and
  // is reported by the comparison below it.
  internal::CheckReflectionField(reflection, field, method, rule);
  if (field->cpp_type() != expected) [[unlikely]] {
    internal::ReportReflectionUsageTypeError(reflection.descriptor(), field, method, expected);
  }
}

// The field's declared default, per value type.
template <typename T>
T DeclaredDefault(const FieldDescriptor* field);
// The primary template above has no body, so a value type without its own specialization cannot be
// used by accident. Each specialization forwards to the descriptor getter of its type, which lets
// the accessor macro write DeclaredDefault<T>(field) for all seven types.
template <>
int32_t DeclaredDefault<int32_t>(const FieldDescriptor* field) {
  return field->default_value_int32();
}
template <>
int64_t DeclaredDefault<int64_t>(const FieldDescriptor* field) {
  return field->default_value_int64();
}
template <>
uint32_t DeclaredDefault<uint32_t>(const FieldDescriptor* field) {
  return field->default_value_uint32();
}
template <>
uint64_t DeclaredDefault<uint64_t>(const FieldDescriptor* field) {
  return field->default_value_uint64();
}
template <>
float DeclaredDefault<float>(const FieldDescriptor* field) {
  return field->default_value_float();
}
template <>
double DeclaredDefault<double>(const FieldDescriptor* field) {
  return field->default_value_double();
}
template <>
bool DeclaredDefault<bool>(const FieldDescriptor* field) {
  return field->default_value_bool();
}

// The primary value doubles as the entry for int32_t, which has no specialization of its own. A
// new value type therefore needs a specialization here, or CheckScalarAccess would silently
// compare its fields with CPPTYPE_INT32.
template <typename T>
constexpr FieldDescriptor::CppType kCppTypeOf = FieldDescriptor::CPPTYPE_INT32;
template <>
constexpr FieldDescriptor::CppType kCppTypeOf<int64_t> = FieldDescriptor::CPPTYPE_INT64;
template <>
constexpr FieldDescriptor::CppType kCppTypeOf<uint32_t> = FieldDescriptor::CPPTYPE_UINT32;
template <>
constexpr FieldDescriptor::CppType kCppTypeOf<uint64_t> = FieldDescriptor::CPPTYPE_UINT64;
template <>
constexpr FieldDescriptor::CppType kCppTypeOf<float> = FieldDescriptor::CPPTYPE_FLOAT;
template <>
constexpr FieldDescriptor::CppType kCppTypeOf<double> = FieldDescriptor::CPPTYPE_DOUBLE;
template <>
constexpr FieldDescriptor::CppType kCppTypeOf<bool> = FieldDescriptor::CPPTYPE_BOOL;

// Null means the field has a slot of its own and, where the schema gives it one, a has-bit.
// Otherwise the slot is shared and the oneof's case word tells which member it holds.
const OneofDescriptor* RealOneofOf(const FieldDescriptor* field) {
  return field->real_containing_oneof();
}

// The extension set is given the declared type because T alone is ambiguous: int32, sint32 and
// sfixed32 are all int32_t here but differ on the wire. The cast relies on both enumerations using
// the same numbers.
internal::FieldType ExtensionFieldType(const FieldDescriptor* field) {
  return static_cast<internal::FieldType>(field->type());
}

// Index checks of the get-repeated accessors: an index outside the field would read past its
// elements.
void CheckRepeatedIndex(const Reflection& reflection, const FieldDescriptor* field,
                        const char* method, int index, int size) {
  // One unsigned comparison covers both ends of the range. An index of -1 becomes 4294967295 and
  // fails like an index equal to the size; with size 0 every index fails.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(size)) {
    internal::ReportReflectionUsageError(reflection.descriptor(), field, method,
                                         "Index is outside the repeated field.");
  }
}

}  // namespace

// Inlined into each setter: the common case, a field outside any oneof, is a store and a has-bit.
template <typename T>
[[gnu::always_inline]] inline void Reflection::SetField(Message* message,
                                                       const FieldDescriptor* field,
                                                       T value) const {
  // This index addresses both the offset table and has_bit_indices, so the store and the has-bit
  // below belong to the same field.
  const int index = FieldIndex(field);
  const OneofDescriptor* oneof = RealOneofOf(field);
  // A oneof member must first evict the member that shares its slot. It returns before the has-bit
  // code because its presence is recorded in the case word.
  if (oneof != nullptr) [[unlikely]] {
    SetOneofField<T>(message, field, oneof, value);
    return;
  }
  *static_cast<T*>(MutableScalarRaw(message, index, nullptr)) = value;
  // Presence can be untracked at two levels: the schema may have no has-bits at all, or this one
  // field may have no bit. The value is stored in both cases and only the marking is skipped.
  if (schema_.HasHasbits()) {
    const uint32_t bit = schema_.has_bit_indices[index];
    if (bit != internal::ReflectionSchema::kNoOffset) {
      // The bits are packed into 32-bit words. Bit 37, for example, is in word 37 / 32 = 1 under
      // the mask 1 << 5, and the OR leaves the other fields' bits in that word as they were.
      reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(message) +
                                  schema_.has_bits_offset)[bit / 32] |= 1u << (bit % 32);
    }
  }
}

// Stores a oneof member in three steps: evict the old member, write the value, then record the
// field number as the case. Get compares that number with the case before it reads the slot, so
// the two must stay in step.
template <typename T>
void Reflection::SetOneofField(Message* message, const FieldDescriptor* field,
                               const OneofDescriptor* oneof, T value) const {
  // The slot still holds the old member here, so clearing has to come before the store; done
  // afterwards it could wipe or misread the new value. When this field is already the active
  // member its scalar is simply overwritten.
  if (!HasOneofField(*message, field)) ClearRealOneof(message, oneof);
  *static_cast<T*>(MutableScalarRaw(message, FieldIndex(field), oneof)) = value;
  *MutableOneofCase(message, oneof) = static_cast<uint32_t>(field->number());
}

// No has-bit is touched, as a repeated field's presence is its element count. The cast is valid
// only when the container really holds T, which the Add accessors establish with CheckScalarAccess
// before they call this.
template <typename T>
[[gnu::always_inline]] inline void Reflection::AddField(Message* message,
                                                       const FieldDescriptor* field,
                                                       T value) const {
  static_cast<RepeatedField<T>*>(MutableScalarRaw(message, FieldIndex(field), nullptr))->Add(value);
}

// The raw container is untyped, so kCppTypeOf<T> is passed along to state which element type the
// cast here expects. The template body is in this file; the explicit instantiations at the end of
// the macro make it linkable for callers elsewhere.
template <typename T>
RepeatedField<T>* Reflection::MutableRepeatedFieldInternal(Message* message,
                                                           const FieldDescriptor* field) const {
  return static_cast<RepeatedField<T>*>(
      MutableRawRepeatedField(message, field, kCppTypeOf<T>, -1, nullptr));
}

// Defines four accessors for one value type. All check label and type first, then send extensions
// to the extension set by field number, since they have no entry in the offset table. Get has one
// more gate: in a oneof whose case is another field, the slot holds that member's bits, so the
// declared default is returned instead. With case 3, reading field 4 gives field 4's default.
// GetRepeated checks the index against the container's size before reading.
#define MSG_REFLECTION_SCALAR_ACCESSORS(Name, T)                                                   \
  T Reflection::Get##Name(const Message& message, const FieldDescriptor* field) const {            \
    CheckScalarAccess(*this, field, "Get" #Name, internal::FieldLabelRule::kSingular,              \
                      kCppTypeOf<T>);                                                              \
    if (field->is_extension()) {                                                                   \
      return GetExtensionSet(message).Get##Name(field->number(), DeclaredDefault<T>(field));       \
    }                                                                                              \
    const OneofDescriptor* oneof = RealOneofOf(field);                                             \
    if (oneof != nullptr &&                                                                        \
        GetOneofCase(message, oneof) != static_cast<uint32_t>(field->number())) {                  \
      return DeclaredDefault<T>(field);                                                            \
    }                                                                                              \
    return *static_cast<const T*>(GetScalarRaw(message, FieldIndex(field), oneof));                \
  }                                                                                                \
  void Reflection::Set##Name(Message* message, const FieldDescriptor* field, T value) const {      \
    CheckScalarAccess(*this, field, "Set" #Name, internal::FieldLabelRule::kSingular,              \
                      kCppTypeOf<T>);                                                              \
    if (field->is_extension()) {                                                                   \
      MutableExtensionSet(message)->Set##Name(field->number(), ExtensionFieldType(field), value,   \
                                              field);                                              \
      return;                                                                                      \
    }                                                                                              \
    SetField<T>(message, field, value);                                                            \
  }                                                                                                \
  T Reflection::GetRepeated##Name(const Message& message, const FieldDescriptor* field, int index) \
      const {                                                                                      \
    CheckScalarAccess(*this, field, "GetRepeated" #Name, internal::FieldLabelRule::kRepeated,      \
                      kCppTypeOf<T>);                                                              \
    if (field->is_extension()) {                                                                   \
      return GetExtensionSet(message).GetRepeated##Name(field->number(), index);                   \
    }                                                                                              \
    const auto& elements =                                                                         \
        *static_cast<const RepeatedField<T>*>(GetScalarRaw(message, FieldIndex(field), nullptr));  \
    CheckRepeatedIndex(*this, field, "GetRepeated" #Name, index, elements.size());                 \
    return elements.Get(index);                                                                    \
  }                                                                                                \
  void Reflection::Add##Name(Message* message, const FieldDescriptor* field, T value) const {      \
    CheckScalarAccess(*this, field, "Add" #Name, internal::FieldLabelRule::kRepeated,              \
                      kCppTypeOf<T>);                                                              \
    if (field->is_extension()) {                                                                   \
      MutableExtensionSet(message)->Add##Name(field->number(), ExtensionFieldType(field),          \
                                              field->options().packed(), value, field);            \
      return;                                                                                      \
    }                                                                                              \
    AddField<T>(message, field, value);                                                            \
  }                                                                                                \
  template RepeatedField<T>* Reflection::MutableRepeatedFieldInternal<T>(                          \
      Message * message, const FieldDescriptor* field) const;

// Name is pasted into the ExtensionSet method names as well as the Reflection ones, so both
// classes must spell it alike. T must have a DeclaredDefault specialization and the right
// kCppTypeOf entry.
MSG_REFLECTION_SCALAR_ACCESSORS(Int32, int32_t)
MSG_REFLECTION_SCALAR_ACCESSORS(Int64, int64_t)
MSG_REFLECTION_SCALAR_ACCESSORS(UInt32, uint32_t)
MSG_REFLECTION_SCALAR_ACCESSORS(UInt64, uint64_t)
MSG_REFLECTION_SCALAR_ACCESSORS(Float, float)
MSG_REFLECTION_SCALAR_ACCESSORS(Double, double)
MSG_REFLECTION_SCALAR_ACCESSORS(Bool, bool)

#undef MSG_REFLECTION_SCALAR_ACCESSORS

}  // namespace msg
