// ExtensionSet: the values of the extension fields set on one message object, keyed by field
// number, and the process-wide registry of extensions from which parsers learn the type of an
// extension number met on the wire.
//
// Storage is a flat array of (number, Extension) sorted by number, with capacities 1, 4, 16, 64
// and 256; the 257th distinct number moves the set into a B-tree map for good. Cleared singular
// records stay in place and are reused. On an arena everything belongs to the arena; on the heap
// the set frees its records when destroyed.
//
// The set works with numbers, field types and prototypes; its descriptor-aware half
// (extension_set_heavy.cc) adds message extensions reached through descriptors and factories,
// extensions found in a descriptor pool, and the parsing of extension fields and message-set
// items into the UnknownFieldSet of messages with descriptors, where a message extension may be
// held lazily (lazy_message_extension.h).
//
// Registration runs during static initialisation, before concurrent use; lookups afterwards
// only read the registry. A set has the thread safety of its message: concurrent reads are
// safe, writes need external exclusion. Registration errors and reading an element of an
// absent repeated extension end the process.
#ifndef MSG_INTERNAL_EXTENSION_SET_H_
#define MSG_INTERNAL_EXTENSION_SET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/container/btree_map.h"
#include "msg/arena.h"
#include "msg/internal/metadata.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"

namespace msg {

class Descriptor;
class DescriptorPool;
class FieldDescriptor;
class Message;
class MessageFactory;
class MessageLite;

namespace internal {

using FieldType = uint8_t;
using EnumValidityFunc = bool(int number);
using EnumValidityFuncWithArg = bool(const void* arg, int number);
using LazyEagerVerifyFnType = const char* (*)(const char* ptr, ParseContext* ctx);

// One registered extension.
struct ExtensionInfo {
  struct EnumValidityCheck {
    EnumValidityFuncWithArg* func;
    const void* arg;
  };
  struct MessageInfo {
    const MessageLite* prototype;
    const void* unused;
  };

  ExtensionInfo() : enum_validity_check{nullptr, nullptr} {}

  const MessageLite* message = nullptr;  // the default instance of the extended type
  int number = 0;
  FieldType type = 0;
  bool is_repeated = false;
  bool is_packed = false;
  union {
    EnumValidityCheck enum_validity_check;
    MessageInfo message_info;
  };
  const FieldDescriptor* descriptor = nullptr;
  LazyEagerVerifyFnType lazy_eager_verify_func = nullptr;
};
static_assert(sizeof(ExtensionInfo) == 48);

// Looks up the registered extensions of one extended type.
class GeneratedExtensionFinder {
 public:
  explicit GeneratedExtensionFinder(const MessageLite* extendee) : extendee_(extendee) {}
  // Copies the record of `number` into *output; false when there is none.
  bool Find(int number, ExtensionInfo* output);

 private:
  const MessageLite* extendee_;
};

// Looks up the extensions of one type in a descriptor pool: what reflection-based parses and
// dynamic messages find, with prototypes from `factory`. Never carries a lazy verification
// function. A message extension whose prototype the factory cannot make ends the process.
class DescriptorPoolExtensionFinder {
 public:
  DescriptorPoolExtensionFinder(const DescriptorPool* pool, MessageFactory* factory,
                                const Descriptor* extendee)
      : pool_(pool), factory_(factory), containing_type_(extendee) {}
  bool Find(int number, ExtensionInfo* output);

 private:
  const DescriptorPool* pool_;
  MessageFactory* factory_;
  const Descriptor* containing_type_;
};

// The validity check of an enum extension found in a pool: `arg` is its EnumDescriptor.
bool ValidateEnumUsingDescriptor(const void* arg, int number);

// The registered lazy eager verification function of (extendee, number), or null.
LazyEagerVerifyFnType FindExtensionLazyEagerVerifyFn(const MessageLite* extendee, int number);

class ExtensionSet {
 public:
  // A singular message extension that may still be in serialised form; the reflection layer
  // implements it.
  class LazyMessageExtension {
   public:
    LazyMessageExtension() = default;
    LazyMessageExtension(const LazyMessageExtension&) = delete;
    LazyMessageExtension& operator=(const LazyMessageExtension&) = delete;
    virtual ~LazyMessageExtension() = default;

    virtual LazyMessageExtension* New(Arena* arena) const = 0;
    virtual const MessageLite& GetMessage(const MessageLite& prototype, Arena* arena) const = 0;
    virtual MessageLite* MutableMessage(const MessageLite& prototype, Arena* arena) = 0;
    virtual void SetAllocatedMessage(MessageLite* message, Arena* arena) = 0;
    virtual void UnsafeArenaSetAllocatedMessage(MessageLite* message, Arena* arena) = 0;
    virtual MessageLite* ReleaseMessage(const MessageLite& prototype, Arena* arena) = 0;
    virtual MessageLite* UnsafeArenaReleaseMessage(const MessageLite& prototype,
                                                   Arena* arena) = 0;
    virtual bool IsInitialized(const MessageLite* prototype, Arena* arena) const = 0;
    virtual bool IsEagerSerializeSafe(const MessageLite* prototype, Arena* arena) const = 0;
    virtual int ByteSize() const = 0;
    virtual size_t ByteSizeLong() const = 0;
    virtual size_t SpaceUsedLong() const = 0;
    virtual void MergeFrom(const MessageLite* prototype, const LazyMessageExtension& other,
                           Arena* arena) = 0;
    virtual void MergeFromMessage(const MessageLite& message, Arena* arena) = 0;
    virtual void Clear() = 0;
    virtual const char* _InternalParse(const MessageLite& prototype, Arena* arena,
                                       int verify_option, const char* ptr,
                                       ParseContext* ctx) = 0;
    virtual uint8_t* WriteMessageToArray(const MessageLite* prototype, int number,
                                         uint8_t* target,
                                         io::EpsCopyOutputStream* stream) const = 0;

   private:
    virtual void UnusedKeyMethod();
  };
  // The holder over a LazyField (lazy_message_extension.h).
  class LazyMessageExtensionImpl;

  // One extension's value and shape.
  struct Extension {
    union {
      int32_t int32_t_value;
      int64_t int64_t_value;
      uint32_t uint32_t_value;
      uint64_t uint64_t_value;
      float float_value;
      double double_value;
      bool bool_value;
      int enum_value;
      std::string* string_value;
      MessageLite* message_value;
      LazyMessageExtension* lazymessage_value;
      RepeatedField<int32_t>* repeated_int32_t_value;
      RepeatedField<int64_t>* repeated_int64_t_value;
      RepeatedField<uint32_t>* repeated_uint32_t_value;
      RepeatedField<uint64_t>* repeated_uint64_t_value;
      RepeatedField<float>* repeated_float_value;
      RepeatedField<double>* repeated_double_value;
      RepeatedField<bool>* repeated_bool_value;
      RepeatedField<int>* repeated_enum_value;
      RepeatedPtrField<std::string>* repeated_string_value;
      RepeatedPtrField<MessageLite>* repeated_message_value;
    };
    FieldType type;
    bool is_repeated;
    uint8_t is_cleared : 4;
    uint8_t is_lazy : 4;
    bool is_packed;
    mutable int cached_size;
    const FieldDescriptor* descriptor;

    // Empties a repeated container or clears a singular value (marking it cleared).
    void Clear();
    // Frees everything the record owns (heap sets only).
    void Free();
    // The element count of a repeated extension.
    int GetSize() const;
    // The exact encoded size; stores the payload size of a packed field in cached_size.
    size_t ByteSize(int number) const;
    size_t MessageSetItemByteSize(int number) const;
    // What the value holds beyond the record (message values are full messages).
    size_t SpaceUsedExcludingSelfLong() const;
    bool IsInitialized(const ExtensionSet* set, const MessageLite* extendee, int number,
                       Arena* arena) const;

    uint8_t* InternalSerializeFieldWithCachedSizesToArray(const MessageLite* extendee,
                                                          const ExtensionSet* set, int number,
                                                          uint8_t* target,
                                                          io::EpsCopyOutputStream* stream) const;
    uint8_t* InternalSerializeMessageSetItemWithCachedSizesToArray(
        const MessageLite* extendee, const ExtensionSet* set, int number, uint8_t* target,
        io::EpsCopyOutputStream* stream) const;
  };
  static_assert(sizeof(Extension) == 24);

  struct KeyValue {
    int first;
    Extension second;
  };
  static_assert(sizeof(KeyValue) == 32);

  using LargeMap = core::btree_map<int, Extension>;

  constexpr ExtensionSet() : ExtensionSet(nullptr) {}
  explicit constexpr ExtensionSet(Arena* arena)
      : arena_(arena), flat_capacity_(0), flat_size_(0), map_{nullptr} {}
  ExtensionSet(const ExtensionSet&) = delete;
  ExtensionSet& operator=(const ExtensionSet&) = delete;
  ~ExtensionSet();

  // Registration by generated code during static initialisation. Fatal on a duplicate
  // (extendee, number) and on a type that belongs to another call.
  static void RegisterExtension(const MessageLite* extendee, int number, FieldType type,
                                bool is_repeated, bool is_packed,
                                LazyEagerVerifyFnType verify_func = nullptr);
  static void RegisterEnumExtension(const MessageLite* extendee, int number, FieldType type,
                                    bool is_repeated, bool is_packed, EnumValidityFunc* is_valid);
  static void RegisterMessageExtension(const MessageLite* extendee, int number, FieldType type,
                                       bool is_repeated, bool is_packed,
                                       const MessageLite* prototype,
                                       LazyEagerVerifyFnType verify_func = nullptr);

  Arena* GetArena() const { return arena_; }
  uint16_t flat_capacity() const { return flat_capacity_; }
  bool is_large() const { return flat_size_ > kMaximumFlatCapacity; }

  bool Has(int number) const;
  bool HasLazy(int number) const;
  int NumExtensions() const;
  int ExtensionSize(int number) const;
  FieldType ExtensionType(int number) const;
  void ClearExtension(int number);
  void Clear();
  void RemoveLast(int number);
  void* MutableRawRepeatedField(int number, FieldType type, bool packed,
                                const FieldDescriptor* descriptor);
  // Ascending numbers of all records, cleared ones included (for callers that walk the set).
  template <typename Fn>
  void ForEach(Fn fn) const;

  // Appends the present extensions in number order: a record's descriptor, or else what `pool`
  // knows of `extendee`'s extension of that number; a record neither describes is skipped.
  void AppendToList(const Descriptor* extendee, const DescriptorPool* pool,
                    std::vector<const FieldDescriptor*>* output) const;
  // The memory the records and their values hold, the set object itself excluded.
  size_t SpaceUsedExcludingSelfLong() const;

#define MSG_EXTENSION_ACCESSORS(Name, CppType)                                                 \
  CppType Get##Name(int number, CppType default_value) const;                                  \
  void Set##Name(int number, FieldType type, CppType value, const FieldDescriptor* descriptor);  \
  CppType GetRepeated##Name(int number, int index) const;                                      \
  void Add##Name(int number, FieldType type, bool packed, CppType value,                       \
                 const FieldDescriptor* descriptor);
  MSG_EXTENSION_ACCESSORS(Int32, int32_t)
  MSG_EXTENSION_ACCESSORS(Int64, int64_t)
  MSG_EXTENSION_ACCESSORS(UInt32, uint32_t)
  MSG_EXTENSION_ACCESSORS(UInt64, uint64_t)
  MSG_EXTENSION_ACCESSORS(Float, float)
  MSG_EXTENSION_ACCESSORS(Double, double)
  MSG_EXTENSION_ACCESSORS(Bool, bool)
  MSG_EXTENSION_ACCESSORS(Enum, int)
#undef MSG_EXTENSION_ACCESSORS

  const std::string& GetString(int number, const std::string& default_value) const;
  std::string* MutableString(int number, FieldType type, const FieldDescriptor* descriptor);
  const std::string& GetRepeatedString(int number, int index) const;
  std::string* AddString(int number, FieldType type, const FieldDescriptor* descriptor);

  const MessageLite& GetMessage(int number, const MessageLite& default_value) const;
  MessageLite* MutableMessage(int number, FieldType type, const MessageLite& prototype,
                              const FieldDescriptor* descriptor);
  void UnsafeArenaSetAllocatedMessage(int number, FieldType type,
                                      const FieldDescriptor* descriptor, MessageLite* message);
  MessageLite* ReleaseMessage(int number, const MessageLite& prototype);
  const MessageLite& GetRepeatedMessage(int number, int index) const;
  MessageLite* AddMessage(int number, FieldType type, const MessageLite& prototype,
                          const FieldDescriptor* descriptor);

  void MergeFrom(const MessageLite* extendee, const ExtensionSet& other);
  void InternalSwap(ExtensionSet* other);
  bool IsInitialized(const MessageLite* extendee) const;
  static const MessageLite* GetPrototypeForLazyMessage(const MessageLite* extendee, int number);

  // Makes room for at least `minimum` records: grows the flat array (1, 4, 16, 64, 256) or,
  // beyond 256, switches to the map.
  void GrowCapacity(size_t minimum);

  // Message extensions of messages with descriptors, their prototypes from `factory`. A new
  // record is an ordinary (not lazy) message of the factory's prototype.
  const Message& GetMessage(int number, const Descriptor* message_type,
                            MessageFactory* factory) const;
  Message* MutableMessage(const FieldDescriptor* descriptor, MessageFactory* factory);
  // Takes the message out and erases the record; null when there is none. On an arena the
  // message stays the arena's.
  Message* UnsafeArenaReleaseMessage(const FieldDescriptor* descriptor, MessageFactory* factory);
  // Reuses a cleared element kept beyond the size, else appends a new one made from the first
  // element or, in an empty container, from the factory's prototype.
  Message* AddMessage(const FieldDescriptor* descriptor, MessageFactory* factory);
  // The repeated record of the field, made with an empty message container when absent.
  Extension* MaybeNewRepeatedExtension(const FieldDescriptor* descriptor);

  // Parsing of one field in an extension range of `extendee`; unregistered numbers go to the
  // unknown fields of `metadata`.
  const char* ParseField(uint64_t tag, const char* ptr, const MessageLite* extendee,
                         InternalMetadata* metadata, ParseContext* ctx);
  // The same for messages with descriptors: extensions come from the context's pool when it
  // names one, else from the registry; what is not taken goes to the UnknownFieldSet.
  const char* ParseField(uint64_t tag, const char* ptr, const Message* extendee,
                         InternalMetadata* metadata, ParseContext* ctx);
  // As ParseField, except that a singular message extension met for the first time may be held
  // lazily: when eagerly_parse_message_sets is false and the extension carries a lazy
  // verification function.
  const char* ParseFieldMaybeLazily(uint64_t tag, const char* ptr, const Message* extendee,
                                    InternalMetadata* metadata, ParseContext* ctx);
  // The contents of one message-set item (type id 2, message 3), up to and including its
  // end-group tag, which is left as the context's last tag for the caller's check. A payload
  // read before its type id is held until the id comes; a type id without an extension keeps
  // the payload as an unknown length-delimited field of that number.
  const char* ParseMessageSetItem(const char* ptr, const Message* extendee,
                                  InternalMetadata* metadata, ParseContext* ctx);
  // Whether an extension of `number` is known to `finder` and takes `wire_type`: its own wire
  // type, or a packed run (length-delimited) of a repeated numeric extension.
  template <typename Finder>
  bool FindExtensionInfoFromFieldNumber(int wire_type, int number, Finder* finder,
                                        ExtensionInfo* info, bool* was_packed_on_wire) const;
  // Stores one value of an extension described by `info`; what the extension cannot hold goes
  // to `metadata`'s unknown fields of type `Unknown` (wire bytes or an UnknownFieldSet).
  template <typename Unknown>
  const char* ParseFieldWithExtensionInfo(int number, bool was_packed_on_wire,
                                          const ExtensionInfo& info, InternalMetadata* metadata,
                                          const char* ptr, ParseContext* ctx);

  // Serialisation of the extensions numbered [start, end), in number order; sizes from the
  // last ByteSize.
  uint8_t* _InternalSerialize(const MessageLite* extendee, int start, int end, uint8_t* target,
                              io::EpsCopyOutputStream* stream) const {
    if (flat_size_ == 0) return target;
    return _InternalSerializeImpl(extendee, start, end, target, stream);
  }
  uint8_t* _InternalSerializeImpl(const MessageLite* extendee, int start, int end,
                                  uint8_t* target, io::EpsCopyOutputStream* stream) const;
  uint8_t* InternalSerializeMessageSetWithCachedSizesToArray(
      const MessageLite* extendee, uint8_t* target, io::EpsCopyOutputStream* stream) const;
  size_t ByteSize() const;
  size_t MessageSetByteSize() const;

  // Lookups, exposed for tests and the reflection layer.
  const Extension* FindOrNull(int number) const;
  Extension* FindOrNull(int number);
  // The record of `number`, and whether it was just made (zeroed apart from the number).
  std::pair<Extension*, bool> Insert(int number);
  // Whether the record was just made; *result receives it.
  bool MaybeNewExtension(int number, const FieldDescriptor* descriptor, Extension** result);
  // Removes the record of `number`; what it owns must be freed first.
  void Erase(int number);

 private:
  static constexpr uint16_t kMaximumFlatCapacity = 256;

  bool is_flat() const { return !is_large(); }
  KeyValue* flat_begin() { return map_.flat; }
  const KeyValue* flat_begin() const { return map_.flat; }
  KeyValue* flat_end() { return map_.flat + flat_size_; }
  const KeyValue* flat_end() const { return map_.flat + flat_size_; }
  const Extension* FindOrNullInLargeMap(int number) const;

  void InternalExtensionMergeFrom(const MessageLite* extendee, int number,
                                  const Extension& other_extension, Arena* other_arena);
  // Parses a message-set payload read before its type id into the extension of that id.
  bool ParseHeldMessageSetPayload(uint32_t type_id, const std::string& payload,
                                  const Message* extendee, InternalMetadata* metadata,
                                  ParseContext* ctx);
  // The extension of `number` as ParseField finds it for a message with descriptors.
  bool FindExtension(int wire_type, int number, const Message* extendee, const ParseContext* ctx,
                     ExtensionInfo* info, bool* was_packed_on_wire) const;

  Arena* arena_;
  uint16_t flat_capacity_;
  uint16_t flat_size_;  // 0xFFFF in map form
  union AllocatedData {
    KeyValue* flat;
    LargeMap* large;
  } map_;
};
static_assert(sizeof(ExtensionSet) == 24);

template <typename Fn>
void ExtensionSet::ForEach(Fn fn) const {
  if (is_large()) {
    for (const auto& entry : *map_.large) fn(entry.first, entry.second);
    return;
  }
  for (const KeyValue* it = flat_begin(); it != flat_end(); ++it) fn(it->first, it->second);
}

template <typename Finder>
bool ExtensionSet::FindExtensionInfoFromFieldNumber(int wire_type, int number, Finder* finder,
                                                    ExtensionInfo* info,
                                                    bool* was_packed_on_wire) const {
  if (!finder->Find(number, info)) return false;
  const WireFormatLite::WireType expected =
      WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(info->type));
  *was_packed_on_wire = false;
  if (wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED && info->is_repeated &&
      (expected == WireFormatLite::WIRETYPE_VARINT ||
       expected == WireFormatLite::WIRETYPE_FIXED64 ||
       expected == WireFormatLite::WIRETYPE_FIXED32)) {
    *was_packed_on_wire = true;
    return true;
  }
  return wire_type == expected;
}

// A new empty lazy holder (on `arena`, or on the heap) for a singular message extension merged
// from an ordinary message, when lazy_fields_after_merge is set; null otherwise, and the merged
// record is an ordinary message.
ExtensionSet::LazyMessageExtension* MaybeCreateLazyExtension(Arena* arena);

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_EXTENSION_SET_H_
