/*
 * Holds the extension values of a message as records keyed by field number, next to a process-wide
 * registry of declared extensions. Records sit in a sorted flat array until growth passes
 * kMaximumFlatCapacity, then in an ordered map. The typed setters and adders fix a record's type
 * and repeatedness when they create it; reads, clears and frees choose the union member from
 * those, so a number must be used with one type throughout. With a null arena the set owns its
 * heap storage and frees it in the destructor, otherwise the arena owns it. Lazy messages take
 * their prototype from the registry, so registration must come first.
 */
#include "msg/internal/extension_set.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/container/flat_hash_set.h"
#include "core/container/hash.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "msg/message_lite.h"

namespace msg {
namespace internal {

void ExtensionSet::LazyMessageExtension::UnusedKeyMethod() {}

namespace {

using WFL = WireFormatLite;

// The C++ representation of a field type decides which member of the record's union is live, so
// nearly every switch below goes through this conversion.
WFL::CppType CppTypeOf(FieldType type) {
  return WFL::FieldTypeToCppType(static_cast<WFL::FieldType>(type));
}
WFL::WireType WireTypeOf(FieldType type) {
  return WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(type));
}

// The registry: a hash set of records keyed by (extendee address, number).
struct InfoHash {
  // Hashes exactly the two fields that InfoEq compares. The extendee counts by address, not by
  // type name, so lookups must pass the same instance that was registered.
  size_t operator()(const ExtensionInfo& info) const {
    return core::Hash<std::pair<const void*, int>>()(
        std::pair<const void*, int>(info.message, info.number));
  }
};
struct InfoEq {
  bool operator()(const ExtensionInfo& a, const ExtensionInfo& b) const {
    return a.message == b.message && a.number == b.number;
  }
};
using Registry = core::flat_hash_set<ExtensionInfo, InfoHash, InfoEq>;

// Constant-initialised to null, so static initialisers in other translation units can register in
// any order. No lock guards the pointer or the set: registrations must not overlap with each other
// or with lookups.
Registry* global_registry = nullptr;

// Creates the registry on first use. A second registration of the same extendee and number ends
// the process, even when the two records are identical.
void Register(const ExtensionInfo& info) {
  if (global_registry == nullptr) global_registry = new Registry();
  if (!global_registry->insert(info).second) {
    LOG(FATAL) << "Multiple extension registrations for type \"" << info.message->GetTypeName()
               << "\", field number " << info.number << ".";
  }
}

// Returns null for an unknown pair. The result points at the element inside the set, so it should
// not be kept across a later Register, which may rehash and move elements.
const ExtensionInfo* FindRegisteredExtension(const MessageLite* extendee, int number) {
  if (global_registry == nullptr) return nullptr;
  // Only the two key fields need filling, because hashing and equality ignore the rest.
  ExtensionInfo key;
  key.message = extendee;
  key.number = number;
  auto it = global_registry->find(key);
  return it == global_registry->end() ? nullptr : &*it;
}

// Adapts a plain validity function to the (arg, number) callback form. `arg` must be the function
// pointer that RegisterEnumExtension stored, since it is cast straight back and called.
bool CallNoArgValidityFunc(const void* arg, int number) {
  return reinterpret_cast<EnumValidityFunc*>(const_cast<void*>(arg))(number);
}

}  // namespace

// Copies the record out, so the caller does not depend on the registry's element staying in place.
// On a miss `output` is left untouched.
bool GeneratedExtensionFinder::Find(int number, ExtensionInfo* output) {
  const ExtensionInfo* info = FindRegisteredExtension(extendee_, number);
  if (info == nullptr) return false;
  *output = *info;
  return true;
}

// Null covers two cases: the number is not registered, or it was registered without a verify
// function.
LazyEagerVerifyFnType FindExtensionLazyEagerVerifyFn(const MessageLite* extendee, int number) {
  const ExtensionInfo* info = FindRegisteredExtension(extendee, number);
  return info == nullptr ? nullptr : info->lazy_eager_verify_func;
}

void ExtensionSet::RegisterExtension(const MessageLite* extendee, int number, FieldType type,
                                     bool is_repeated, bool is_packed,
                                     LazyEagerVerifyFnType verify_func) {
  // Enums need a validity function and messages or groups need a prototype. Registering them here
  // would leave those out, so the process ends instead and the two dedicated functions below must
  // be used.
  CHECK_NE(type, WireFormatLite::TYPE_ENUM);
  CHECK_NE(type, WireFormatLite::TYPE_MESSAGE);
  CHECK_NE(type, WireFormatLite::TYPE_GROUP);
  ExtensionInfo info;
  info.message = extendee;
  info.number = number;
  info.type = type;
  info.is_repeated = is_repeated;
  info.is_packed = is_packed;
  info.lazy_eager_verify_func = verify_func;
  Register(info);
}

void ExtensionSet::RegisterEnumExtension(const MessageLite* extendee, int number, FieldType type,
                                         bool is_repeated, bool is_packed,
                                         EnumValidityFunc* is_valid) {
  CHECK_EQ(type, WireFormatLite::TYPE_ENUM);
  ExtensionInfo info;
  info.message = extendee;
  info.number = number;
  info.type = type;
  info.is_repeated = is_repeated;
  info.is_packed = is_packed;
  // The function pointer travels as the opaque argument, and CallNoArgValidityFunc turns it back
  // into a callable. The two assignments belong together: changing one without the other would
  // make the callback cast the wrong pointer.
  info.enum_validity_check.func = CallNoArgValidityFunc;
  info.enum_validity_check.arg = reinterpret_cast<const void*>(is_valid);
  Register(info);
}

void ExtensionSet::RegisterMessageExtension(const MessageLite* extendee, int number,
                                            FieldType type, bool is_repeated, bool is_packed,
                                            const MessageLite* prototype,
                                            LazyEagerVerifyFnType verify_func) {
  // Groups are registered like messages, since both need a prototype to create values from.
  CHECK(type == WireFormatLite::TYPE_MESSAGE || type == WireFormatLite::TYPE_GROUP);
  ExtensionInfo info;
  info.message = extendee;
  info.number = number;
  info.type = type;
  info.is_repeated = is_repeated;
  info.is_packed = is_packed;
  info.message_info = {prototype, nullptr};
  info.lazy_eager_verify_func = verify_func;
  Register(info);
}

// ----- storage -----

ExtensionSet::~ExtensionSet() {
  // With an arena, payloads, flat array and map all belong to it. Freeing them here would release
  // memory the heap never handed out.
  if (arena_ != nullptr) return;
  if (is_large()) {
    for (auto& entry : *map_.large) entry.second.Free();
    delete map_.large;
    return;
  }
  // The payloads go first, because their pointers live in the array released next. The array was
  // raw storage filled by memcpy and memset, so no KeyValue destructors are run on it.
  for (KeyValue* it = flat_begin(); it != flat_end(); ++it) it->second.Free();
  if (map_.flat != nullptr) {
    ::operator delete(map_.flat, sizeof(KeyValue) * flat_capacity_);
  }
}

const ExtensionSet::Extension* ExtensionSet::FindOrNull(int number) const {
  // An empty flat set may have no array at all. A set in map mode has flat_size_ at 0xFFFF, so it
  // passes this test even when its map is empty.
  if (flat_size_ == 0) return nullptr;
  if (is_large()) return FindOrNullInLargeMap(number);
  // Finds the first key not less than `number`, which is a hit only if it is equal. With keys 3, 5
  // and 9, looking for 7 lands on 9 and yields null.
  const KeyValue* it = std::lower_bound(
      flat_begin(), flat_end(), number,
      [](const KeyValue& kv, int key) { return kv.first < key; });
  if (it != flat_end() && it->first == number) return &it->second;
  return nullptr;
}

ExtensionSet::Extension* ExtensionSet::FindOrNull(int number) {
  // Reuses the const lookup. Casting const away is fine because this overload runs on a non-const
  // set.
  return const_cast<Extension*>(static_cast<const ExtensionSet*>(this)->FindOrNull(number));
}

const ExtensionSet::Extension* ExtensionSet::FindOrNullInLargeMap(int number) const {
  auto it = map_.large->lower_bound(number);
  if (it != map_.large->end() && it->first == number) return &it->second;
  return nullptr;
}

// Finds or creates the record for `number`; the bool is true when it was created. A new record is
// all zero bytes, so flags are false and the caller must still set its type and payload. The
// pointer is valid only until the next insertion or erasure, which can shift or reallocate the
// flat array.
std::pair<ExtensionSet::Extension*, bool> ExtensionSet::Insert(int number) {
  while (true) {
    if (is_large()) {
      Extension zeroed;
      std::memset(static_cast<void*>(&zeroed), 0, sizeof(zeroed));
      // For a number already present the map keeps its record and ignores the zeroed one, so an
      // existing payload is not lost.
      auto result = map_.large->insert({number, zeroed});
      return {&result.first->second, result.second};
    }
    KeyValue* it = std::lower_bound(flat_begin(), flat_end(), number,
                                    [](const KeyValue& kv, int key) { return kv.first < key; });
    if (it != flat_end() && it->first == number) return {&it->second, false};
    if (flat_size_ < flat_capacity_) {
      // Opens a gap at the sorted position; the ranges overlap, hence memmove. Adding 7 to keys 5
      // and 9 finds `it` at 9 and moves one record, giving 5, 7, 9. The capacity test above
      // guarantees room for the shifted tail.
      std::memmove(static_cast<void*>(it + 1), it,
                   sizeof(KeyValue) * static_cast<size_t>(flat_end() - it));
      ++flat_size_;
      // The slot still holds the bytes of the record just moved right. Without clearing it, two
      // records would share the same payload pointer.
      std::memset(static_cast<void*>(it), 0, sizeof(KeyValue));
      it->first = number;
      return {&it->second, true};
    }
    // Growing may move the array or switch to the map, so `it` is stale afterwards. The loop
    // starts over and looks up the position in whichever storage is now in use.
    GrowCapacity(static_cast<size_t>(flat_size_) + 1);
  }
}

// Makes room for at least `minimum` records, and does nothing if there is room already or the map
// is in use. Records move bit by bit, payload pointers included, so no payload is copied or freed.
// The set never returns from the map to the flat array here.
void ExtensionSet::GrowCapacity(size_t minimum) {
  if (is_large() || flat_capacity_ >= minimum) return;
  size_t new_capacity = flat_capacity_;
  do {
    // Capacities run 1, 4, 16, 64 and so on. Starting from 4 with a minimum of 6, a single pass
    // gives 16.
    new_capacity = new_capacity == 0 ? 1 : new_capacity * 4;
  } while (new_capacity < minimum);

  KeyValue* begin = flat_begin();
  KeyValue* end = flat_end();
  AllocatedData new_map;
  if (new_capacity > kMaximumFlatCapacity) {
    if (arena_ == nullptr) {
      new_map.large = new LargeMap();
    } else {
      // The map is placed in arena memory by hand, so its destructor has to be registered as a
      // cleanup; otherwise whatever the map allocates for itself would not be released.
      void* memory = arena_->AllocateAlignedWithCleanup(
          sizeof(LargeMap), alignof(LargeMap),
          [](void* object) { static_cast<LargeMap*>(object)->~LargeMap(); });
      new_map.large = new (memory) LargeMap();
    }
    for (KeyValue* it = begin; it != end; ++it) new_map.large->insert({it->first, it->second});
    // Replaces the record count while the map is in use. `begin` and `end` were taken before this
    // point because flat_end() depends on the old count.
    flat_size_ = 0xFFFF;
  } else {
    const size_t bytes = sizeof(KeyValue) * new_capacity;
    void* memory = arena_ == nullptr ? ::operator new(bytes) : arena_->AllocateForArray(bytes);
    new_map.flat = static_cast<KeyValue*>(memory);
    if (begin != nullptr) {
      std::memcpy(static_cast<void*>(new_map.flat), begin,
                  sizeof(KeyValue) * static_cast<size_t>(end - begin));
    }
  }
  // Must come before flat_capacity_ is updated, since the sized delete needs the size the old
  // array was allocated with. An arena keeps its old array until it is destroyed.
  if (arena_ == nullptr && map_.flat != nullptr) {
    ::operator delete(map_.flat, sizeof(KeyValue) * flat_capacity_);
  }
  // The cap stops the 16-bit conversion from wrapping: a capacity of 65536 would otherwise be
  // stored as 0.
  flat_capacity_ = static_cast<uint16_t>(std::min<size_t>(new_capacity, 0xFFFF));
  map_ = new_map;
}

// Drops the record without freeing its payload. The caller must already have taken over or deleted
// what it points to, as ReleaseMessage does.
void ExtensionSet::Erase(int number) {
  if (is_large()) {
    map_.large->erase(number);
    return;
  }
  KeyValue* it = std::lower_bound(flat_begin(), flat_end(), number,
                                  [](const KeyValue& kv, int key) { return kv.first < key; });
  if (it == flat_end() || it->first != number) return;
  // Closes the gap over the removed record. Erasing 5 from 3, 5, 9 moves 3 - 1 - 1 = 1 record;
  // erasing the last one moves none.
  std::memmove(static_cast<void*>(it), it + 1,
               sizeof(KeyValue) * static_cast<size_t>(flat_end() - it - 1));
  --flat_size_;
}

// Returns true when the record is new and zeroed, in which case the caller must set type,
// is_repeated and any payload pointer before anything else reads it.
bool ExtensionSet::MaybeNewExtension(int number, const FieldDescriptor* descriptor,
                                     Extension** result) {
  auto [extension, created] = Insert(number);
  *result = extension;
  // Written on every call, not just on creation, so passing null replaces a descriptor stored
  // earlier.
  extension->descriptor = descriptor;
  return created;
}

// ----- simple queries -----

bool ExtensionSet::Has(int number) const {
  const Extension* ext = FindOrNull(number);
  // Only is_cleared is tested. Extension::Clear does not set that flag on repeated records, so a
  // repeated extension it has emptied still counts as present here and in NumExtensions.
  return ext != nullptr && !ext->is_cleared;
}

bool ExtensionSet::HasLazy(int number) const {
  const Extension* ext = FindOrNull(number);
  return ext != nullptr && !ext->is_cleared && ext->is_lazy;
}

int ExtensionSet::NumExtensions() const {
  int count = 0;
  ForEach([&count](int, const Extension& ext) {
    if (!ext.is_cleared) ++count;
  });
  return count;
}

int ExtensionSet::ExtensionSize(int number) const {
  const Extension* ext = FindOrNull(number);
  // Valid only for repeated extensions: GetSize reads the union as a container pointer without
  // checking is_repeated.
  return ext == nullptr ? 0 : ext->GetSize();
}

FieldType ExtensionSet::ExtensionType(int number) const {
  const Extension* ext = FindOrNull(number);
  // Returns 0 for an absent number. A cleared record still reports its type.
  return ext == nullptr ? 0 : ext->type;
}

// The record stays in place with its payload allocated, ready for the next setter to reuse. An
// absent number is ignored.
void ExtensionSet::ClearExtension(int number) {
  if (Extension* ext = FindOrNull(number)) ext->Clear();
}

void ExtensionSet::Clear() {
  if (is_large()) {
    for (auto& entry : *map_.large) entry.second.Clear();
    return;
  }
  for (KeyValue* it = flat_begin(); it != flat_end(); ++it) it->second.Clear();
}

int ExtensionSet::Extension::GetSize() const {
  switch (CppTypeOf(type)) {
    case WFL::CPPTYPE_INT32:
      return repeated_int32_t_value->size();
    case WFL::CPPTYPE_INT64:
      return repeated_int64_t_value->size();
    case WFL::CPPTYPE_UINT32:
      return repeated_uint32_t_value->size();
    case WFL::CPPTYPE_UINT64:
      return repeated_uint64_t_value->size();
    case WFL::CPPTYPE_FLOAT:
      return repeated_float_value->size();
    case WFL::CPPTYPE_DOUBLE:
      return repeated_double_value->size();
    case WFL::CPPTYPE_BOOL:
      return repeated_bool_value->size();
    case WFL::CPPTYPE_ENUM:
      return repeated_enum_value->size();
    case WFL::CPPTYPE_STRING:
      return repeated_string_value->size();
    case WFL::CPPTYPE_MESSAGE:
      return repeated_message_value->size();
  }
  LOG(FATAL) << "Can't get here.";
  return 0;
}

void ExtensionSet::Extension::Clear() {
  // Repeated records are emptied and keep their container. An empty container already expresses
  // absence of values, so is_cleared is left alone.
  if (is_repeated) {
    switch (CppTypeOf(type)) {
      case WFL::CPPTYPE_INT32:
        repeated_int32_t_value->Clear();
        break;
      case WFL::CPPTYPE_INT64:
        repeated_int64_t_value->Clear();
        break;
      case WFL::CPPTYPE_UINT32:
        repeated_uint32_t_value->Clear();
        break;
      case WFL::CPPTYPE_UINT64:
        repeated_uint64_t_value->Clear();
        break;
      case WFL::CPPTYPE_FLOAT:
        repeated_float_value->Clear();
        break;
      case WFL::CPPTYPE_DOUBLE:
        repeated_double_value->Clear();
        break;
      case WFL::CPPTYPE_BOOL:
        repeated_bool_value->Clear();
        break;
      case WFL::CPPTYPE_ENUM:
        repeated_enum_value->Clear();
        break;
      case WFL::CPPTYPE_STRING:
        repeated_string_value->Clear();
        break;
      case WFL::CPPTYPE_MESSAGE:
        repeated_message_value->Clear();
        break;
    }
    return;
  }
  // A cleared singular value has been emptied already, so clearing twice costs nothing.
  if (is_cleared) return;
  switch (CppTypeOf(type)) {
    case WFL::CPPTYPE_STRING:
      string_value->clear();
      break;
    case WFL::CPPTYPE_MESSAGE:
      if (is_lazy) {
        lazymessage_value->Clear();
      } else {
        message_value->Clear();
      }
      break;
    // Scalars keep their old bits; getters check is_cleared before reading them.
    default:
      break;
  }
  is_cleared = 1;
}

// Deletes the payload but not the record itself. Call it only for heap-owned sets. It ignores
// is_cleared, because a cleared string or message still owns its allocation.
void ExtensionSet::Extension::Free() {
  if (is_repeated) {
    switch (CppTypeOf(type)) {
      case WFL::CPPTYPE_INT32:
        delete repeated_int32_t_value;
        break;
      case WFL::CPPTYPE_INT64:
        delete repeated_int64_t_value;
        break;
      case WFL::CPPTYPE_UINT32:
        delete repeated_uint32_t_value;
        break;
      case WFL::CPPTYPE_UINT64:
        delete repeated_uint64_t_value;
        break;
      case WFL::CPPTYPE_FLOAT:
        delete repeated_float_value;
        break;
      case WFL::CPPTYPE_DOUBLE:
        delete repeated_double_value;
        break;
      case WFL::CPPTYPE_BOOL:
        delete repeated_bool_value;
        break;
      case WFL::CPPTYPE_ENUM:
        delete repeated_enum_value;
        break;
      case WFL::CPPTYPE_STRING:
        delete repeated_string_value;
        break;
      case WFL::CPPTYPE_MESSAGE:
        delete repeated_message_value;
        break;
    }
    return;
  }
  // Scalars live inside the union, so only strings and messages have something to delete. is_lazy
  // tells which pointer type the union holds; deleting through the other one would be undefined.
  switch (CppTypeOf(type)) {
    case WFL::CPPTYPE_STRING:
      delete string_value;
      break;
    case WFL::CPPTYPE_MESSAGE:
      if (is_lazy) {
        delete lazymessage_value;
      } else {
        delete message_value;
      }
      break;
    default:
      break;
  }
}

// ----- typed accessors -----

namespace {

// Used where an absent extension has no default to fall back on, such as indexing a repeated one.
// The process ends here.
[[noreturn]] void DieAbsent() {
  LOG(FATAL) << "Check failed: extension != nullptr Index out-of-bounds (field is empty).";
  __builtin_unreachable();
}

}  // namespace

// Generates four accessors per scalar type. `Lower` is pasted into the union member names: Int32
// with int32_t gives int32_t_value and repeated_int32_t_value. Type, repeatedness and packing are
// recorded only on creation; later calls do not compare their arguments with the record, so a
// mismatched type would use the wrong union member. Set also revives a cleared record, while Get
// returns the default for an absent or cleared one.
#define MSG_EXTENSION_ACCESSORS_IMPL(Name, CppType, Lower)                                       \
  CppType ExtensionSet::Get##Name(int number, CppType default_value) const {                   \
    const Extension* ext = FindOrNull(number);                                                 \
    if (ext == nullptr || ext->is_cleared) return default_value;                               \
    return ext->Lower##_value;                                                                 \
  }                                                                                            \
  void ExtensionSet::Set##Name(int number, FieldType type, CppType value,                      \
                               const FieldDescriptor* descriptor) {                            \
    Extension* ext;                                                                            \
    if (MaybeNewExtension(number, descriptor, &ext)) {                                         \
      ext->type = type;                                                                        \
      ext->is_repeated = false;                                                                \
    }                                                                                          \
    ext->is_cleared = 0;                                                                       \
    ext->Lower##_value = value;                                                                \
  }                                                                                            \
  CppType ExtensionSet::GetRepeated##Name(int number, int index) const {                       \
    const Extension* ext = FindOrNull(number);                                                 \
    if (ext == nullptr) DieAbsent();                                                           \
    return ext->repeated_##Lower##_value->Get(index);                                          \
  }                                                                                            \
  void ExtensionSet::Add##Name(int number, FieldType type, bool packed, CppType value,         \
                               const FieldDescriptor* descriptor) {                            \
    Extension* ext;                                                                            \
    if (MaybeNewExtension(number, descriptor, &ext)) {                                         \
      ext->type = type;                                                                        \
      ext->is_repeated = true;                                                                 \
      ext->is_packed = packed;                                                                 \
      ext->repeated_##Lower##_value = Arena::Create<RepeatedField<CppType>>(arena_, arena_);   \
    }                                                                                          \
    ext->repeated_##Lower##_value->Add(value);                                                 \
  }

// Enum is the one case whose C++ type and member name differ: values are plain ints kept in
// enum_value. No validity check happens in these accessors.
MSG_EXTENSION_ACCESSORS_IMPL(Int32, int32_t, int32_t)
MSG_EXTENSION_ACCESSORS_IMPL(Int64, int64_t, int64_t)
MSG_EXTENSION_ACCESSORS_IMPL(UInt32, uint32_t, uint32_t)
MSG_EXTENSION_ACCESSORS_IMPL(UInt64, uint64_t, uint64_t)
MSG_EXTENSION_ACCESSORS_IMPL(Float, float, float)
MSG_EXTENSION_ACCESSORS_IMPL(Double, double, double)
MSG_EXTENSION_ACCESSORS_IMPL(Bool, bool, bool)
MSG_EXTENSION_ACCESSORS_IMPL(Enum, int, enum)
#undef MSG_EXTENSION_ACCESSORS_IMPL

const std::string& ExtensionSet::GetString(int number, const std::string& default_value) const {
  const Extension* ext = FindOrNull(number);
  // The result refers either to the caller's default or to the stored string, so the default must
  // outlive the use of the result.
  if (ext == nullptr || ext->is_cleared) return default_value;
  return *ext->string_value;
}

std::string* ExtensionSet::MutableString(int number, FieldType type,
                                         const FieldDescriptor* descriptor) {
  Extension* ext;
  if (MaybeNewExtension(number, descriptor, &ext)) {
    ext->type = type;
    ext->is_repeated = false;
    ext->string_value = Arena::Create<std::string>(arena_);
  }
  // A cleared string was emptied by Clear, so reviving the record hands back an empty string with
  // its allocation reused.
  ext->is_cleared = 0;
  return ext->string_value;
}

const std::string& ExtensionSet::GetRepeatedString(int number, int index) const {
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr) DieAbsent();
  return ext->repeated_string_value->Get(index);
}

std::string* ExtensionSet::AddString(int number, FieldType type,
                                     const FieldDescriptor* descriptor) {
  Extension* ext;
  if (MaybeNewExtension(number, descriptor, &ext)) {
    ext->type = type;
    ext->is_repeated = true;
    ext->is_packed = false;
    ext->repeated_string_value = Arena::Create<RepeatedPtrField<std::string>>(arena_, arena_);
  }
  return ext->repeated_string_value->Add();
}

const MessageLite& ExtensionSet::GetMessage(int number, const MessageLite& default_value) const {
  const Extension* ext = FindOrNull(number);
  // Unlike GetString, this does not test is_cleared: a cleared extension returns its own emptied
  // message instead of the caller's default.
  if (ext == nullptr) return default_value;
  // The lazy holder gets the default instance and the set's arena to produce the message, so even
  // this const getter goes through the holder.
  if (ext->is_lazy) return ext->lazymessage_value->GetMessage(default_value, arena_);
  return *ext->message_value;
}

// Finds or creates the message and marks it present. A record created here is always eager; an
// existing lazy one stays lazy and its holder supplies the mutable message.
MessageLite* ExtensionSet::MutableMessage(int number, FieldType type,
                                          const MessageLite& prototype,
                                          const FieldDescriptor* descriptor) {
  Extension* ext;
  if (MaybeNewExtension(number, descriptor, &ext)) {
    ext->type = type;
    ext->is_repeated = false;
    ext->is_lazy = 0;
    ext->message_value = prototype.New(arena_);
    ext->is_cleared = 0;
    return ext->message_value;
  }
  ext->is_cleared = 0;
  if (ext->is_lazy) return ext->lazymessage_value->MutableMessage(prototype, arena_);
  return ext->message_value;
}

// Stores the pointer itself, with no copy and no arena check. The message must be on the set's
// arena, or on the heap when the set has none, because the destructor then deletes it.
void ExtensionSet::UnsafeArenaSetAllocatedMessage(int number, FieldType type,
                                                  const FieldDescriptor* descriptor,
                                                  MessageLite* message) {
  // Null means clear: the record and its old message remain allocated, but the extension no longer
  // counts as present.
  if (message == nullptr) {
    ClearExtension(number);
    return;
  }
  Extension* ext;
  if (MaybeNewExtension(number, descriptor, &ext)) {
    ext->type = type;
    ext->is_repeated = false;
    ext->is_lazy = 0;
    ext->message_value = message;
  } else if (ext->is_lazy) {
    ext->lazymessage_value->UnsafeArenaSetAllocatedMessage(message, arena_);
  } else {
    // The replaced message is deleted only when the set owns it; on an arena it is simply left
    // behind.
    if (arena_ == nullptr) delete ext->message_value;
    ext->message_value = message;
  }
  ext->is_cleared = 0;
}

// Hands the message to the caller and removes the record. Returns null when the number is absent.
MessageLite* ExtensionSet::ReleaseMessage(int number, const MessageLite& prototype) {
  Extension* ext = FindOrNull(number);
  if (ext == nullptr) return nullptr;
  MessageLite* released;
  if (ext->is_lazy) {
    released = ext->lazymessage_value->ReleaseMessage(prototype, arena_);
    // The message has left the holder, but the holder itself is still heap-owned, and Erase below
    // would drop the last pointer to it.
    if (arena_ == nullptr) delete ext->lazymessage_value;
  } else if (arena_ != nullptr) {
    // A message on an arena cannot be passed on for the caller to delete, so a heap copy is made.
    // The original stays with the arena.
    released = ext->message_value->New(nullptr);
    released->CheckTypeAndMergeFrom(*ext->message_value);
  } else {
    released = ext->message_value;
  }
  // Has to come after the payload is dealt with, since Erase frees nothing and `ext` is invalid
  // once it returns.
  Erase(number);
  return released;
}

const MessageLite& ExtensionSet::GetRepeatedMessage(int number, int index) const {
  const Extension* ext = FindOrNull(number);
  if (ext == nullptr) DieAbsent();
  return ext->repeated_message_value->Get(index);
}

MessageLite* ExtensionSet::AddMessage(int number, FieldType type, const MessageLite& prototype,
                                      const FieldDescriptor* descriptor) {
  Extension* ext;
  if (MaybeNewExtension(number, descriptor, &ext)) {
    ext->type = type;
    ext->is_repeated = true;
    ext->repeated_message_value = Arena::Create<RepeatedPtrField<MessageLite>>(arena_, arena_);
  }
  // MessageLite is a base type, so the container needs the prototype to know which concrete
  // message to create.
  return ext->repeated_message_value->Add(prototype);
}

// Applies to repeated extensions only; an absent number ends the process. The record stays even
// when its last element goes.
void ExtensionSet::RemoveLast(int number) {
  Extension* ext = FindOrNull(number);
  if (ext == nullptr) DieAbsent();
  switch (CppTypeOf(ext->type)) {
    case WFL::CPPTYPE_INT32:
      ext->repeated_int32_t_value->RemoveLast();
      break;
    case WFL::CPPTYPE_INT64:
      ext->repeated_int64_t_value->RemoveLast();
      break;
    case WFL::CPPTYPE_UINT32:
      ext->repeated_uint32_t_value->RemoveLast();
      break;
    case WFL::CPPTYPE_UINT64:
      ext->repeated_uint64_t_value->RemoveLast();
      break;
    case WFL::CPPTYPE_FLOAT:
      ext->repeated_float_value->RemoveLast();
      break;
    case WFL::CPPTYPE_DOUBLE:
      ext->repeated_double_value->RemoveLast();
      break;
    case WFL::CPPTYPE_BOOL:
      ext->repeated_bool_value->RemoveLast();
      break;
    case WFL::CPPTYPE_ENUM:
      ext->repeated_enum_value->RemoveLast();
      break;
    case WFL::CPPTYPE_STRING:
      ext->repeated_string_value->RemoveLast();
      break;
    case WFL::CPPTYPE_MESSAGE:
      ext->repeated_message_value->RemoveLast();
      break;
  }
}

// Returns the container as an untyped pointer, creating an empty one if needed. The caller must
// cast it to the container matching `type`: RepeatedField of the scalar, with int for enums, or
// RepeatedPtrField for strings and messages. An existing record is returned without comparing its
// type.
void* ExtensionSet::MutableRawRepeatedField(int number, FieldType type, bool packed,
                                            const FieldDescriptor* descriptor) {
  Extension* ext;
  if (MaybeNewExtension(number, descriptor, &ext)) {
    ext->type = type;
    ext->is_repeated = true;
    ext->is_packed = packed;
    switch (CppTypeOf(type)) {
      case WFL::CPPTYPE_INT32:
        ext->repeated_int32_t_value = Arena::Create<RepeatedField<int32_t>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_INT64:
        ext->repeated_int64_t_value = Arena::Create<RepeatedField<int64_t>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_UINT32:
        ext->repeated_uint32_t_value = Arena::Create<RepeatedField<uint32_t>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_UINT64:
        ext->repeated_uint64_t_value = Arena::Create<RepeatedField<uint64_t>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_FLOAT:
        ext->repeated_float_value = Arena::Create<RepeatedField<float>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_DOUBLE:
        ext->repeated_double_value = Arena::Create<RepeatedField<double>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_BOOL:
        ext->repeated_bool_value = Arena::Create<RepeatedField<bool>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_ENUM:
        ext->repeated_enum_value = Arena::Create<RepeatedField<int>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_STRING:
        ext->repeated_string_value =
            Arena::Create<RepeatedPtrField<std::string>>(arena_, arena_);
        break;
      case WFL::CPPTYPE_MESSAGE:
        ext->repeated_message_value =
            Arena::Create<RepeatedPtrField<MessageLite>>(arena_, arena_);
        break;
    }
  }
  return ext->repeated_int32_t_value;  // every container pointer shares the word
}

// ----- merging, swapping, initialisation -----

void ExtensionSet::MergeFrom(const MessageLite* extendee, const ExtensionSet& other) {
  // Sizes the flat array once for the union of both sets, instead of growing it in the middle of
  // the merge. With 1, 2, 3, 4 here and 4, 5, 6 in `other`, the union is 6 and capacity goes from
  // 4 to 16 in one step. Cleared records are left out of the count, as cleared singular values
  // create nothing here.
  if (is_flat()) {
    size_t union_size = static_cast<size_t>(flat_size_);
    other.ForEach([this, &union_size](int number, const Extension& ext) {
      if (!ext.is_cleared && FindOrNull(number) == nullptr) ++union_size;
    });
    GrowCapacity(union_size);
  }
  other.ForEach([this, extendee, &other](int number, const Extension& ext) {
    // The source's arena goes along because reading a lazy message in `other` may have to build it
    // there, not on this set's arena.
    InternalExtensionMergeFrom(extendee, number, ext, other.arena_);
  });
}

void ExtensionSet::InternalExtensionMergeFrom(const MessageLite* extendee, int number,
                                              const Extension& other_extension,
                                              Arena* other_arena) {
  // Repeated values are appended to those already here. An empty source container still creates a
  // record, since the insertion comes before any look at its size.
  if (other_extension.is_repeated) {
    auto [ext, created] = Insert(number);
    if (created) {
      ext->type = other_extension.type;
      ext->is_packed = other_extension.is_packed;
      ext->is_repeated = true;
      ext->descriptor = other_extension.descriptor;
      ext->repeated_int32_t_value = nullptr;  // the container is made below
    }
    switch (CppTypeOf(other_extension.type)) {
// Creates the container if the record is new, taking its type from the union member through
// decltype. Reserving the combined size first avoids repeated growth: 3 elements here and 5 in the
// source reserve 8.
#define MSG_MERGE_REPEATED(CPP, Lower)                                                  \
  case WFL::CPPTYPE_##CPP:                                                             \
    if (ext->repeated_##Lower##_value == nullptr) {                                    \
      ext->repeated_##Lower##_value =                                                  \
          Arena::Create<std::remove_pointer_t<decltype(ext->repeated_##Lower##_value)>>( \
              arena_, arena_);                                                         \
    }                                                                                  \
    ext->repeated_##Lower##_value->Reserve(ext->repeated_##Lower##_value->size() +     \
                                           other_extension.repeated_##Lower##_value->size()); \
    for (auto v : *other_extension.repeated_##Lower##_value) ext->repeated_##Lower##_value->Add(v); \
    break;
      MSG_MERGE_REPEATED(INT32, int32_t)
      MSG_MERGE_REPEATED(INT64, int64_t)
      MSG_MERGE_REPEATED(UINT32, uint32_t)
      MSG_MERGE_REPEATED(UINT64, uint64_t)
      MSG_MERGE_REPEATED(FLOAT, float)
      MSG_MERGE_REPEATED(DOUBLE, double)
      MSG_MERGE_REPEATED(BOOL, bool)
      MSG_MERGE_REPEATED(ENUM, enum)
#undef MSG_MERGE_REPEATED
      case WFL::CPPTYPE_STRING: {
        if (ext->repeated_string_value == nullptr) {
          ext->repeated_string_value =
              Arena::Create<RepeatedPtrField<std::string>>(arena_, arena_);
        }
        const RepeatedPtrField<std::string>& from = *other_extension.repeated_string_value;
        for (int i = 0; i < from.size(); ++i) *ext->repeated_string_value->Add() = from.Get(i);
        break;
      }
      case WFL::CPPTYPE_MESSAGE: {
        if (ext->repeated_message_value == nullptr) {
          ext->repeated_message_value =
              Arena::Create<RepeatedPtrField<MessageLite>>(arena_, arena_);
        }
        const RepeatedPtrField<MessageLite>& from = *other_extension.repeated_message_value;
        for (int i = 0; i < from.size(); ++i) {
          // The source element serves as the prototype, so the new element has the same concrete
          // type, and the merge then fills it.
          MessageLite* target = ext->repeated_message_value->Add(from.Get(i));
          target->CheckTypeAndMergeFrom(from.Get(i));
        }
        break;
      }
    }
    return;
  }
  // A cleared source value neither creates a record nor disturbs the value already here.
  if (other_extension.is_cleared) return;
  const FieldDescriptor* descriptor = other_extension.descriptor;
  // Scalars and strings overwrite the target through the ordinary setters. Singular messages are
  // merged into what is there.
  switch (CppTypeOf(other_extension.type)) {
    case WFL::CPPTYPE_INT32:
      SetInt32(number, other_extension.type, other_extension.int32_t_value, descriptor);
      break;
    case WFL::CPPTYPE_INT64:
      SetInt64(number, other_extension.type, other_extension.int64_t_value, descriptor);
      break;
    case WFL::CPPTYPE_UINT32:
      SetUInt32(number, other_extension.type, other_extension.uint32_t_value, descriptor);
      break;
    case WFL::CPPTYPE_UINT64:
      SetUInt64(number, other_extension.type, other_extension.uint64_t_value, descriptor);
      break;
    case WFL::CPPTYPE_FLOAT:
      SetFloat(number, other_extension.type, other_extension.float_value, descriptor);
      break;
    case WFL::CPPTYPE_DOUBLE:
      SetDouble(number, other_extension.type, other_extension.double_value, descriptor);
      break;
    case WFL::CPPTYPE_BOOL:
      SetBool(number, other_extension.type, other_extension.bool_value, descriptor);
      break;
    case WFL::CPPTYPE_ENUM:
      SetEnum(number, other_extension.type, other_extension.enum_value, descriptor);
      break;
    case WFL::CPPTYPE_STRING:
      *MutableString(number, other_extension.type, descriptor) = *other_extension.string_value;
      break;
    case WFL::CPPTYPE_MESSAGE: {
      // Uses Insert directly instead of MutableMessage, because a new record must choose between
      // lazy and eager storage, which MutableMessage would settle as eager.
      auto [ext, created] = Insert(number);
      ext->descriptor = descriptor;
      if (created) {
        ext->type = other_extension.type;
        ext->is_packed = other_extension.is_packed;
        ext->is_repeated = false;
        if (other_extension.is_lazy) {
          // A lazy source stays lazy in the copy. The new holder is made on this set's arena, then
          // filled with the help of the registered prototype.
          ext->is_lazy = 1;
          ext->lazymessage_value = other_extension.lazymessage_value->New(arena_);
          ext->lazymessage_value->MergeFrom(GetPrototypeForLazyMessage(extendee, number),
                                            *other_extension.lazymessage_value, arena_);
        } else if (LazyMessageExtension* lazy = MaybeCreateLazyExtension(arena_)) {
          ext->is_lazy = 1;
          ext->lazymessage_value = lazy;
          lazy->MergeFromMessage(*other_extension.message_value, arena_);
        } else {
          // Reached when no lazy holder was provided, so the message is copied eagerly onto this
          // set's arena.
          ext->is_lazy = 0;
          ext->message_value = other_extension.message_value->New(arena_);
          ext->message_value->CheckTypeAndMergeFrom(*other_extension.message_value);
        }
      } else if (other_extension.is_lazy) {
        if (ext->is_lazy) {
          ext->lazymessage_value->MergeFrom(GetPrototypeForLazyMessage(extendee, number),
                                            *other_extension.lazymessage_value, arena_);
        } else {
          // An eager target needs a real message to merge from. The target's own message acts as
          // the prototype for reading the lazy source, and anything built goes on the source's
          // arena.
          ext->message_value->CheckTypeAndMergeFrom(
              other_extension.lazymessage_value->GetMessage(*ext->message_value, other_arena));
        }
      } else if (ext->is_lazy) {
        // A lazy target must first yield a mutable message; the eager source doubles as its
        // prototype.
        ext->lazymessage_value->MutableMessage(*other_extension.message_value, arena_)
            ->CheckTypeAndMergeFrom(*other_extension.message_value);
      } else {
        ext->message_value->CheckTypeAndMergeFrom(*other_extension.message_value);
      }
      // Covers both new records and ones cleared earlier. Clear had already emptied the latter, so
      // merging into them leaves just the source's content.
      ext->is_cleared = 0;
      break;
    }
  }
}

// Exchanges pointers and counters only; no payload is copied. The arena is swapped along with the
// storage, so each side still frees or leaves alone exactly what it should. Two sets on different
// arenas therefore also trade arenas.
void ExtensionSet::InternalSwap(ExtensionSet* other) {
  std::swap(arena_, other->arena_);
  std::swap(flat_capacity_, other->flat_capacity_);
  std::swap(flat_size_, other->flat_size_);
  std::swap(map_, other->map_);
}

// Looks the prototype up in the registry by extendee address. Null means the number is
// unregistered or its type is not length-delimited on the wire, so callers must cope with a null
// prototype.
const MessageLite* ExtensionSet::GetPrototypeForLazyMessage(const MessageLite* extendee,
                                                            int number) {
  const ExtensionInfo* info = FindRegisteredExtension(extendee, number);
  if (info == nullptr) return nullptr;
  const WFL::WireType wire = WireTypeOf(info->type);
  if (wire != WFL::WIRETYPE_LENGTH_DELIMITED) return nullptr;
  return info->message_info.prototype;
}

bool ExtensionSet::Extension::IsInitialized(const ExtensionSet* set, const MessageLite* extendee,
                                            int number, Arena* arena) const {
  (void)set;
  // Only messages can be incomplete; every other type passes at once.
  if (CppTypeOf(type) != WFL::CPPTYPE_MESSAGE) return true;
  if (is_repeated) {
    for (int i = 0; i < repeated_message_value->size(); ++i) {
      if (!repeated_message_value->Get(i).IsInitialized()) return false;
    }
    return true;
  }
  // A cleared message counts as absent, so its emptied content is not checked for missing required
  // fields.
  if (is_cleared) return true;
  if (is_lazy) {
    // The holder receives the prototype and arena because it may need them to answer from its
    // unparsed state.
    return lazymessage_value->IsInitialized(
        ExtensionSet::GetPrototypeForLazyMessage(extendee, number), arena);
  }
  return message_value->IsInitialized();
}

bool ExtensionSet::IsInitialized(const MessageLite* extendee) const {
  bool initialized = true;
  ForEach([&](int number, const Extension& ext) {
    // The loop has no early exit, so the flag skips the costly check on the remaining records once
    // one has failed.
    if (initialized && !ext.IsInitialized(this, extendee, number, arena_)) initialized = false;
  });
  return initialized;
}

}  // namespace internal
}  // namespace msg
