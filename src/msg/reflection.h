// Reflection: reads and writes any field of a message through the field's descriptor, without
// knowing the message's class. One object per message type, made by descriptor assignment for
// generated types; it interprets the type's ReflectionSchema, which says where each field,
// has-bit, oneof case word and bookkeeping member lives inside objects of the type.
//
// Field storage is found by index: the field's position in its type gives its offset word (bit
// 31: the field lives in the split part; bit 0: an inlined string or eagerly verified lazy
// field) and its has-bit number; a member of a real oneof lives in the oneof's slot, whose word
// follows the field words. A split part starts shared with the default instance and becomes the
// message's own on its first write (reads never copy it).
//
// Misuse (a field of another type, the wrong label or the wrong value type, removing from an
// empty field, an index outside a repeated field) ends the process with a usage report.
// Reflection objects are shared and immutable but for a per-field note of the short write paths
// a field fits; reading a message through them is as safe as reading the message, and writes
// need the message exclusively.
#ifndef MSG_REFLECTION_H_
#define MSG_REFLECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/internal/call_once.h"
#include "core/strings/cord.h"

#include "msg/descriptor.h"
#include "msg/internal/parse_table.h"
#include "msg/message.h"
#include "msg/repeated_field.h"

namespace msg {

class DescriptorPool;
class MapIterator;
class MapKey;
class MapValueConstRef;
class MessageFactory;
class UnknownFieldSet;

namespace internal {

class ExtensionSet;
class InternalMetadata;
class LazyField;
class MapFieldBase;
class ParseTable;
class RepeatedFieldAccessor;
class SwapFieldHelper;
struct TcParseTableBase;
class WeakFieldMap;

// Where the members of one message type live; copied whole into its Reflection.
struct ReflectionSchema {
  static constexpr uint32_t kNoOffset = 0xFFFFFFFF;
  static constexpr uint32_t kSplitFlag = 0x80000000u;
  // An offset word without its split flag (bit 0 stays: a scalar's offset never has it set).
  static constexpr uint32_t kPlainOffsetMask = 0x7FFFFFFF;

  const Message* default_instance;
  const uint32_t* offsets;          // per field, then per real oneof
  const uint32_t* has_bit_indices;  // per field; kNoOffset for none
  uint32_t has_bits_offset;
  uint32_t metadata_offset;
  uint32_t extensions_offset;
  uint32_t oneof_case_offset;
  int32_t object_size;
  int32_t weak_field_map_offset;
  const uint32_t* inlined_string_indices;
  uint32_t inlined_string_donated_offset;
  uint32_t split_offset;
  uint32_t sizeof_split;

  // The byte offset of the field's storage (its oneof's slot for a real oneof member), from
  // the message or, for a split field, from the split part.
  uint32_t GetFieldOffset(const FieldDescriptor* field) const;
  // The field's has-bit number, or kNoOffset.
  uint32_t HasBitIndex(const FieldDescriptor* field) const {
    if (has_bits_offset == kNoOffset) return kNoOffset;
    return has_bit_indices[field->index()];
  }
  uint32_t GetOneofCaseOffset(const OneofDescriptor* oneof) const {
    return oneof_case_offset + static_cast<uint32_t>(oneof->index()) * sizeof(uint32_t);
  }
  bool HasHasbits() const { return has_bits_offset != kNoOffset; }
  bool HasExtensionSet() const { return extensions_offset != kNoOffset; }
  bool HasWeakFields() const { return weak_field_map_offset > 0; }
  bool IsSplit() const { return split_offset != kNoOffset; }
  bool IsSplit(const FieldDescriptor* field) const {
    return IsSplit() && (offsets[field->index()] & kSplitFlag) != 0;
  }
};

}  // namespace internal

class Reflection {
 public:
  // A null `pool` means the internal generated pool.
  Reflection(const Descriptor* descriptor, const internal::ReflectionSchema& schema,
             const DescriptorPool* pool, MessageFactory* factory);
  Reflection(const Reflection&) = delete;
  Reflection& operator=(const Reflection&) = delete;
  ~Reflection();

  const Descriptor* descriptor() const { return descriptor_; }
  const internal::ReflectionSchema& schema() const { return schema_; }
  MessageFactory* GetMessageFactory() const { return message_factory_; }

  const UnknownFieldSet& GetUnknownFields(const Message& message) const;
  UnknownFieldSet* MutableUnknownFields(Message* message) const;
  const internal::InternalMetadata& GetInternalMetadata(const Message& message) const;
  internal::InternalMetadata* MutableInternalMetadata(Message* message) const;
  const internal::ExtensionSet& GetExtensionSet(const Message& message) const;
  internal::ExtensionSet* MutableExtensionSet(Message* message) const;
  // The weak-field map; only for types with weak fields.
  const internal::WeakFieldMap& GetWeakFieldMap(const Message& message) const;
  internal::WeakFieldMap* MutableWeakFieldMap(Message* message) const;

  // Exchanges the contents of two messages of this reflection's class (the same class, not only
  // the same descriptor, else the process ends). On one arena, or both on the heap, storage
  // changes owner in place; across arenas through a temporary copy on one of them.
  void Swap(Message* message1, Message* message2) const;
  // The in-place exchange of two messages on the same arena (or both on the heap).
  void InternalSwap(Message* lhs, Message* rhs) const;
  // The in-place exchange of one field that is neither weak nor in a real oneof.
  void UnsafeShallowSwapField(Message* lhs, Message* rhs, const FieldDescriptor* field) const;

  // Presence and size.
  bool HasField(const Message& message, const FieldDescriptor* field) const;
  int FieldSize(const Message& message, const FieldDescriptor* field) const;
  void ClearField(Message* message, const FieldDescriptor* field) const;
  void RemoveLast(Message* message, const FieldDescriptor* field) const;
  // The present fields (extensions included) in ascending number order; none for the default
  // instance.
  void ListFields(const Message& message, std::vector<const FieldDescriptor*>* output) const;
  size_t SpaceUsedLong(const Message& message) const;

  // Singular scalars.
  int32_t GetInt32(const Message& message, const FieldDescriptor* field) const;
  int64_t GetInt64(const Message& message, const FieldDescriptor* field) const;
  uint32_t GetUInt32(const Message& message, const FieldDescriptor* field) const;
  uint64_t GetUInt64(const Message& message, const FieldDescriptor* field) const;
  float GetFloat(const Message& message, const FieldDescriptor* field) const;
  double GetDouble(const Message& message, const FieldDescriptor* field) const;
  bool GetBool(const Message& message, const FieldDescriptor* field) const;
  void SetInt32(Message* message, const FieldDescriptor* field, int32_t value) const;
  void SetInt64(Message* message, const FieldDescriptor* field, int64_t value) const;
  void SetUInt32(Message* message, const FieldDescriptor* field, uint32_t value) const;
  void SetUInt64(Message* message, const FieldDescriptor* field, uint64_t value) const;
  void SetFloat(Message* message, const FieldDescriptor* field, float value) const;
  void SetDouble(Message* message, const FieldDescriptor* field, double value) const;
  void SetBool(Message* message, const FieldDescriptor* field, bool value) const;

  // Repeated scalars.
  int32_t GetRepeatedInt32(const Message& message, const FieldDescriptor* field, int index) const;
  int64_t GetRepeatedInt64(const Message& message, const FieldDescriptor* field, int index) const;
  uint32_t GetRepeatedUInt32(const Message& message, const FieldDescriptor* field, int index) const;
  uint64_t GetRepeatedUInt64(const Message& message, const FieldDescriptor* field, int index) const;
  float GetRepeatedFloat(const Message& message, const FieldDescriptor* field, int index) const;
  double GetRepeatedDouble(const Message& message, const FieldDescriptor* field, int index) const;
  bool GetRepeatedBool(const Message& message, const FieldDescriptor* field, int index) const;
  void AddInt32(Message* message, const FieldDescriptor* field, int32_t value) const;
  void AddInt64(Message* message, const FieldDescriptor* field, int64_t value) const;
  void AddUInt32(Message* message, const FieldDescriptor* field, uint32_t value) const;
  void AddUInt64(Message* message, const FieldDescriptor* field, uint64_t value) const;
  void AddFloat(Message* message, const FieldDescriptor* field, float value) const;
  void AddDouble(Message* message, const FieldDescriptor* field, double value) const;
  void AddBool(Message* message, const FieldDescriptor* field, bool value) const;

  // The RepeatedField of a scalar (or enum, as int32) field: split part prepared, an absent
  // repeated extension created empty.
  template <typename T>
  const RepeatedField<T>& GetRepeatedFieldInternal(const Message& message,
                                                   const FieldDescriptor* field) const;
  template <typename T>
  RepeatedField<T>* MutableRepeatedFieldInternal(Message* message,
                                                 const FieldDescriptor* field) const;

  // Strings and bytes. The reference getters return the caller's `scratch`, filled, only for
  // Cord and string-piece storage; other kinds return a reference into the message or the
  // field's default.
  std::string GetString(const Message& message, const FieldDescriptor* field) const;
  const std::string& GetStringReference(const Message& message, const FieldDescriptor* field,
                                        std::string* scratch) const;
  core::Cord GetCord(const Message& message, const FieldDescriptor* field) const;
  void SetString(Message* message, const FieldDescriptor* field, std::string value) const;
  void SetString(Message* message, const FieldDescriptor* field, const core::Cord& value) const;
  std::string GetRepeatedString(const Message& message, const FieldDescriptor* field,
                                int index) const;
  const std::string& GetRepeatedStringReference(const Message& message,
                                                const FieldDescriptor* field, int index,
                                                std::string* scratch) const;
  core::Cord GetRepeatedStringAsCord(const Message& message, const FieldDescriptor* field,
                                     int index) const;
  void AddString(Message* message, const FieldDescriptor* field, std::string value) const;
  void AddStringFromCord(Message* message, const FieldDescriptor* field,
                         const core::Cord& value) const;

  // Enums. A number that a closed enum does not declare is not stored: it goes to the unknown
  // fields as a varint, and the field keeps its value and presence. An open enum's undeclared
  // number is stored; GetEnum gives a value made for it (a shared one once the enum has made
  // many), so GetEnumValue is the one that always gives the number.
  const EnumValueDescriptor* GetEnum(const Message& message, const FieldDescriptor* field) const;
  int GetEnumValue(const Message& message, const FieldDescriptor* field) const;
  void SetEnum(Message* message, const FieldDescriptor* field,
               const EnumValueDescriptor* value) const;
  void SetEnumValue(Message* message, const FieldDescriptor* field, int value) const;
  const EnumValueDescriptor* GetRepeatedEnum(const Message& message, const FieldDescriptor* field,
                                             int index) const;
  int GetRepeatedEnumValue(const Message& message, const FieldDescriptor* field, int index) const;
  void AddEnum(Message* message, const FieldDescriptor* field,
               const EnumValueDescriptor* value) const;
  void AddEnumValue(Message* message, const FieldDescriptor* field, int value) const;

  // Sub-messages. A null `factory` means the reflection's own.
  const Message& GetMessage(const Message& message, const FieldDescriptor* field,
                            MessageFactory* factory = nullptr) const;
  Message* MutableMessage(Message* message, const FieldDescriptor* field,
                          MessageFactory* factory = nullptr) const;
  // Hands `sub_message` (or nothing, for null) to the field: owned as it is when it lives on
  // the message's arena (or both on the heap), handed to the arena when it is on the heap and
  // the message is not, copied when it lives on another arena.
  void SetAllocatedMessage(Message* message, Message* sub_message,
                           const FieldDescriptor* field) const;
  // As above without the ownership decision: the caller guarantees that the message may own
  // `sub_message` as it is.
  void UnsafeArenaSetAllocatedMessage(Message* message, Message* sub_message,
                                      const FieldDescriptor* field) const;
  // The field's sub-message, taken out of the field (null when it held none).
  Message* UnsafeArenaReleaseMessage(Message* message, const FieldDescriptor* field,
                                     MessageFactory* factory = nullptr) const;
  const Message& GetRepeatedMessage(const Message& message, const FieldDescriptor* field,
                                    int index) const;
  Message* AddMessage(Message* message, const FieldDescriptor* field,
                      MessageFactory* factory = nullptr) const;
  const internal::LazyField* GetLazyField(const Message& message,
                                          const FieldDescriptor* field) const;
  // The storage of a singular lazy field outside any real oneof, marked present; for the
  // wire-format reader, which appends the field's bytes to it.
  internal::LazyField* MutableLazyField(Message* message, const FieldDescriptor* field) const;
  // Lazy fields whose bytes are checked only when parsed, and those checked while the outer
  // message is parsed; neither is ever an extension here.
  bool IsLazilyVerifiedLazyField(const FieldDescriptor* field) const;
  bool IsEagerlyVerifiedLazyField(const FieldDescriptor* field) const;
  // Whether the message's extension `field` is held as a lazy extension.
  bool IsLazyExtension(const Message& message, const FieldDescriptor* field) const;
  // The prototype of a message field's type.
  const Message* GetDefaultMessageInstance(const FieldDescriptor* field) const;

  // Oneofs (a synthetic oneof answers for its one field).
  bool HasOneof(const Message& message, const OneofDescriptor* oneof) const;
  void ClearOneof(Message* message, const OneofDescriptor* oneof) const;
  const FieldDescriptor* GetOneofFieldDescriptor(const Message& message,
                                                 const OneofDescriptor* oneof) const;

  // The extension of this type with `number`; null when the type has no extension ranges.
  const FieldDescriptor* FindKnownExtensionByNumber(int number) const;

  // Untyped repeated storage. `ctype` negative and `message_type` null accept any. The mutable
  // form accepts an int32 request for an enum field; the read-only form does not.
  void* MutableRawRepeatedField(Message* message, const FieldDescriptor* field,
                                FieldDescriptor::CppType cpp_type, int ctype,
                                const Descriptor* message_type) const;
  const void* GetRawRepeatedField(const Message& message, const FieldDescriptor* field,
                                  FieldDescriptor::CppType cpp_type, int ctype,
                                  const Descriptor* message_type) const;
  // The accessor of a repeated field's container (a process-wide object); ends the process for
  // a singular field.
  const internal::RepeatedFieldAccessor* RepeatedFieldAccessor(const FieldDescriptor* field) const;
  // The container behind the typed repeated-field views.
  void* RepeatedFieldData(Message* message, const FieldDescriptor* field,
                          FieldDescriptor::CppType cpp_type,
                          const Descriptor* message_type) const;

  // The table-driven parse table of this type, built on first use (once, whichever thread
  // asks first) and kept for the reflection's lifetime.
  const internal::TcParseTableBase* GetTcParseTable() const;

  // Map fields. Each ends the process unless `field` is a map field. The map and its repeated
  // view of entry messages (FieldSize, GetRepeatedMessage, AddMessage, the raw repeated
  // accessors) are kept in step by the map field.
  bool LookupMapValue(const Message& message, const FieldDescriptor* field, const MapKey& key,
                      MapValueConstRef* value) const;
  MapIterator MapBegin(Message* message, const FieldDescriptor* field) const;
  MapIterator MapEnd(Message* message, const FieldDescriptor* field) const;
  const internal::MapFieldBase* GetMapData(const Message& message,
                                           const FieldDescriptor* field) const;
  internal::MapFieldBase* MutableMapData(Message* message, const FieldDescriptor* field) const;

 private:
  friend class internal::SwapFieldHelper;

  // Exchanges the members and case words of a real oneof in place.
  template <bool kUnsafeShallow>
  void SwapOneofField(Message* lhs, Message* rhs, const OneofDescriptor* oneof) const;
  // Presence of a singular field outside a real oneof.
  bool HasBit(const Message& message, const FieldDescriptor* field) const;
  void SetBit(Message* message, const FieldDescriptor* field) const;
  void ClearBit(Message* message, const FieldDescriptor* field) const;
  uint32_t GetOneofCase(const Message& message, const OneofDescriptor* oneof) const;
  uint32_t* MutableOneofCase(Message* message, const OneofDescriptor* oneof) const;
  bool HasOneofField(const Message& message, const FieldDescriptor* field) const;
  // Empties a real oneof: frees its member's heap storage and zeroes the case word.
  void ClearRealOneof(Message* message, const OneofDescriptor* oneof) const;
  // Marks the field present (its has-bit, or its oneof's case word without clearing the
  // oneof) and returns its writable storage.
  void* MutableField(Message* message, const FieldDescriptor* field) const;
  // The field's donation bit (inlined strings), as (word, mask).
  uint32_t* DonationWord(Message* message, const FieldDescriptor* field, uint32_t* mask) const;
  // Whether `field` is one of this type's own fields (not an extension) that fits the short
  // write path `bit`; sets `*index` to its index when it is one of them.
  bool FitsFastPath(const FieldDescriptor* field, uint8_t bit, int* index) const {
    if (field->containing_type() != descriptor_ || field->is_extension()) return false;
    *index = FieldIndex(field);
    return (fast_paths_[*index].load(std::memory_order_relaxed) & bit) != 0;
  }
  void NoteFastPath(const FieldDescriptor* field, uint8_t bit) const {
    fast_paths_[FieldIndex(field)].fetch_or(bit, std::memory_order_relaxed);
  }
  // SetString past its common case; `value` may be moved from.
  void SetStringSlow(Message* message, const FieldDescriptor* field, std::string& value) const;
  // AddMessage past its common case.
  Message* AddMessageSlow(Message* message, const FieldDescriptor* field,
                          MessageFactory* factory) const;
  // The closed-enum rule: true (and the number recorded in the unknown fields) when `value`
  // may not be stored in `field`.
  bool DivertUnknownEnumValue(Message* message, const FieldDescriptor* field, int value) const;
  void StoreEnumValue(Message* message, const FieldDescriptor* field, int value) const;
  void AppendEnumValue(Message* message, const FieldDescriptor* field, int value) const;
  bool IsLazyField(const FieldDescriptor* field) const;
  internal::LazyField* MutableLazyOneofSlot(Message* message, const FieldDescriptor* field) const;
  // The repeated-field checks shared by the raw accessors.
  void CheckRawRepeated(const FieldDescriptor* field, FieldDescriptor::CppType cpp_type,
                        int ctype, const Descriptor* message_type, bool enum_as_int32,
                        bool ctype_for_extensions, const char* quoted_method,
                        const char* method) const;
  void CheckMapField(const FieldDescriptor* field, const char* quoted_method) const;
  void ClearSingular(Message* message, const FieldDescriptor* field) const;
  void ClearRepeated(Message* message, const FieldDescriptor* field) const;
  size_t FieldSpaceUsed(const Message& message, const FieldDescriptor* field) const;

  // The field's storage: reads follow the split pointer, writes first give the message its own
  // split part.
  const void* GetRawNonOneof(const Message& message, const FieldDescriptor* field) const;
  template <typename T>
  const T& GetRaw(const Message& message, const FieldDescriptor* field) const {
    return *static_cast<const T*>(GetRawNonOneof(message, field));
  }
  void* MutableRawNonOneof(Message* message, const FieldDescriptor* field) const;
  template <typename T>
  T* MutableRaw(Message* message, const FieldDescriptor* field) const {
    return static_cast<T*>(MutableRawNonOneof(message, field));
  }
  void PrepareSplitMessageForWrite(Message* message) const;
  // The index of a field of this type that is not an extension, without a look at its type.
  int FieldIndex(const FieldDescriptor* field) const {
    return static_cast<int>(field - first_field_);
  }
  // The storage of a field that is neither a string nor a message, from the field's index and
  // its real oneof (null for none): one offset word, split-aware. The scalar accessors' path.
  const void* GetScalarRaw(const Message& message, int index, const OneofDescriptor* oneof) const;
  void* MutableScalarRaw(Message* message, int index, const OneofDescriptor* oneof) const;

  // Builds this type's parse table from its descriptors and schema: fast slots and field
  // entries for what the table-driven parser handles alone, the reflection fallback for the
  // rest. Message sets and types with weak fields get the trivial table.
  const internal::TcParseTableBase* CreateTcParseTable() const;
  // Keeps `table` for the reflection's lifetime; returns it.
  const internal::TcParseTableBase* StoreTcParseTable(internal::ParseTable table) const;

  template <typename T>
  void SetField(Message* message, const FieldDescriptor* field, T value) const;
  template <typename T>
  void SetOneofField(Message* message, const FieldDescriptor* field, const OneofDescriptor* oneof,
                     T value) const;
  template <typename T>
  void AddField(Message* message, const FieldDescriptor* field, T value) const;

  const Descriptor* const descriptor_;
  const FieldDescriptor* const first_field_;  // descriptor_->field(0)
  const internal::ReflectionSchema schema_;
  const DescriptorPool* const descriptor_pool_;
  MessageFactory* const message_factory_;
  int last_non_weak_field_index_;
  // Per field: the short write paths it fits (kFast* bits), learnt by its first write through
  // the full path. What they depend on (the field's type, label, options and offset word)
  // never changes once the type is known, so relaxed order suffices.
  static constexpr uint8_t kFastSetString = 1;
  static constexpr uint8_t kFastAddMessage = 2;
  const std::unique_ptr<std::atomic<uint8_t>[]> fast_paths_;
  mutable core::once_flag tc_table_once_;
  mutable const internal::TcParseTableBase* tc_table_ = nullptr;
  // The storage behind tc_table_.
  mutable std::unique_ptr<internal::ParseTable> tc_table_storage_;
};

namespace internal {
enum class FieldLabelRule { kAny, kSingular, kRepeated };

// The fallback of parse tables that leave fields to reflection (the tables reflection builds, and
// those of generated message-set classes): parses the field of the tag in `data` through the
// message's reflection (WireFormat); tag 0 and end-group tags end the loop. With a null `ptr` it
// returns the unknown-field operations of messages with descriptors.
const char* ReflectionParseFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                    TcFieldData data, const TcParseTableBase* table,
                                    uint64_t hasbits);

// The one fast slot of the trivial table: parses the whole rest of the message through
// reflection (WireFormat::_InternalParse).
const char* ReflectionParseLoop(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                TcFieldData data, const TcParseTableBase* table,
                                uint64_t hasbits);
// The trivial table of a type whose default instance is `default_instance`: a zero header but
// for the default instance, no fallback, one fast slot {ReflectionParseLoop, 0}, then one zero
// 16-bit word and one zero byte. Every tag reaches the one slot.
ParseTable BuildTrivialParseTable(const Message* default_instance);

// How a string field is stored: chosen by its ctype and, for plain strings, the inlined flag of
// its offset word. Extensions are always plain strings in the extension set.
enum class StringKind { kString, kInlined, kCord, kStringPiece };
StringKind StringKindOf(const ReflectionSchema& schema, const FieldDescriptor* field);

// Ends the process with the usage report of reflection `method` on `field` of `type`.
[[noreturn]] void ReportReflectionUsageError(const Descriptor* type, const FieldDescriptor* field,
                                             const char* method, const char* description);
[[noreturn]] void ReportReflectionUsageTypeError(const Descriptor* type,
                                                 const FieldDescriptor* field, const char* method,
                                                 FieldDescriptor::CppType expected);
// The report of a field whose label does not fit the method.
[[noreturn]] void ReportReflectionLabelError(const FieldDescriptor* field, const char* method,
                                             FieldLabelRule rule);

// The checks every field accessor starts with, in order: the field belongs to the reflection's
// type (an extension: extends it), then its label fits the method. Inline: every access pays
// them.
inline void CheckReflectionField(const Reflection& reflection, const FieldDescriptor* field,
                                 const char* method, FieldLabelRule rule) {
  if (field->containing_type() != reflection.descriptor()) [[unlikely]] {
    ReportReflectionUsageError(reflection.descriptor(), field, method,
                               "Field does not match message type.");
  }
  if (rule != FieldLabelRule::kAny &&
      field->is_repeated() != (rule == FieldLabelRule::kRepeated)) [[unlikely]] {
    ReportReflectionLabelError(field, method, rule);
  }
}
}  // namespace internal

inline const void* Reflection::GetScalarRaw(const Message& message, int index,
                                            const OneofDescriptor* oneof) const {
  const uint32_t word = schema_.offsets[index];
  const uint32_t slot =
      oneof != nullptr ? schema_.offsets[descriptor_->field_count() + oneof->index()] : word;
  const char* base = reinterpret_cast<const char*>(&message);
  if ((word & internal::ReflectionSchema::kSplitFlag) != 0 && schema_.IsSplit()) [[unlikely]] {
    base = *reinterpret_cast<const char* const*>(base + schema_.split_offset);
  }
  return base + (slot & internal::ReflectionSchema::kPlainOffsetMask);
}

inline void* Reflection::MutableScalarRaw(Message* message, int index,
                                          const OneofDescriptor* oneof) const {
  const uint32_t word = schema_.offsets[index];
  const uint32_t slot =
      oneof != nullptr ? schema_.offsets[descriptor_->field_count() + oneof->index()] : word;
  char* base = reinterpret_cast<char*>(message);
  if ((word & internal::ReflectionSchema::kSplitFlag) != 0 && schema_.IsSplit()) [[unlikely]] {
    PrepareSplitMessageForWrite(message);
    base = *reinterpret_cast<char**>(base + schema_.split_offset);
  }
  return base + (slot & internal::ReflectionSchema::kPlainOffsetMask);
}

template <typename T>
const RepeatedField<T>& Reflection::GetRepeatedFieldInternal(const Message& message,
                                                             const FieldDescriptor* field) const {
  return *MutableRepeatedFieldInternal<T>(const_cast<Message*>(&message), field);
}

}  // namespace msg

#endif  // MSG_REFLECTION_H_
