/*
 * Keeps a map field usable both as a hash table and as a list of entry messages, converting one
 * into the other only when the stale side is asked for. A payload, made on first need, holds the
 * list, the state that says which side is current and the mutex that guards a conversion; without
 * a payload the map is current. DynamicMapField keeps each value in separately allocated storage
 * behind a MapValueRef and converts through the entry's reflection. Code that edits the map in
 * place must sync it from the list first and mark it dirty second, or edits made in the list are
 * lost.
 */
#include "msg/map_field.h"

#include <new>
#include <string>

#include "core/log/log.h"
#include "msg/descriptor.h"
#include "msg/reflection.h"

namespace msg {
namespace internal {

namespace {

// Reached by a key type that no map field can have: float, double, enum or message.
[[noreturn]] void MapKeyTypeUnreachable() {
  LOG(FATAL) << "Can't get here.";
  __builtin_unreachable();
}

const FieldDescriptor* EntryKeyField(const Message& entry) {
  return entry.GetDescriptor()->map_key();
}
const FieldDescriptor* EntryValueField(const Message& entry) {
  return entry.GetDescriptor()->map_value();
}

// `to` becomes a copy of `from`, a message of the same type.
void CopyMessageInto(Message* to, const Message& from) {
  // Without this test a copy onto itself would clear its own source.
  if (to == &from) return;
  to->Clear();
  to->CheckTypeAndMergeFrom(from);
}

}  // namespace

// ---- MapFieldBase ----

MapFieldBase::~MapFieldBase() {
  // An arena payload may be gone already: the arena's clean-ups run in their own order.
  const uintptr_t word = payload_.load(std::memory_order_acquire);
  // The flags sit in the word itself, so the payload need not be touched to see that an arena owns
  // it. A word without a payload is only an arena pointer, with nothing to free.
  if ((word & kHasPayload) == 0 || (word & kPayloadOnArena) != 0) return;
  // The repeated field deletes its entry messages with itself.
  delete maybe_payload();
}

// The word is the arena pointer itself until a payload takes its place; from then on the payload's
// repeated field answers. Null means the heap.
Arena* MapFieldBase::arena() const {
  const uintptr_t word = payload_.load(std::memory_order_acquire);
  if ((word & kHasPayload) == 0) return reinterpret_cast<Arena*>(word);
  return maybe_payload()->repeated_field.GetArena();
}

MapFieldBase::State MapFieldBase::state() const {
  ReflectionPayload* p = maybe_payload();
  return p == nullptr ? kMapDirty : p->state.load(std::memory_order_acquire);
}

// Several readers may get here at once. Each builds a payload, but the compare-and-swap lets only
// one install its own; for the others it fails and loads the winner's word, whose payload they
// return. The flag bits share the word with the pointer and are masked off before use.
MapFieldBase::ReflectionPayload& MapFieldBase::PayloadSlow() const {
  uintptr_t word = payload_.load(std::memory_order_acquire);
  if ((word & kHasPayload) != 0) return *maybe_payload();
  Arena* arena = reinterpret_cast<Arena*>(word);
  ReflectionPayload* made = Arena::Create<ReflectionPayload>(arena, arena);
  const uintptr_t installed = reinterpret_cast<uintptr_t>(made) | kHasPayload |
                              (arena != nullptr ? kPayloadOnArena : 0);
  if (payload_.compare_exchange_strong(word, installed, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    return *made;
  }
  // Another reader installed its payload first; an arena payload stays with the arena.
  if (arena == nullptr) delete made;
  return *reinterpret_cast<ReflectionPayload*>(word & ~kFlagBits);
}

void MapFieldBase::ClearRepeatedEntries() const {
  ReflectionPayload& p = payload();
  if (p.repeated_field.size() != 0) p.repeated_field.Clear();
}

// Builds the entries from the map if the map is the newer side. The state is read without the lock
// and again under it, so of several concurrent readers one converts and the rest find kClean. The
// release store pairs with the acquire loads: whoever sees kClean also sees the finished entries.
const RepeatedPtrField<MessageLite>& MapFieldBase::GetRepeatedField() const {
  ReflectionPayload* p = maybe_payload();
  if (p == nullptr || p->state.load(std::memory_order_acquire) == kMapDirty) {
    ReflectionPayload& made = payload();
    core::MutexLock lock(&made.mutex);
    if (made.state.load(std::memory_order_relaxed) == kMapDirty) {
      SyncRepeatedFieldWithMapNoLock();
      made.state.store(kClean, std::memory_order_release);
    }
    p = &made;
  }
  return p->repeated_field;
}

RepeatedPtrField<MessageLite>* MapFieldBase::MutableRepeatedField() {
  // Syncs before the state changes: once it says kRepeatedDirty the map counts as stale, and
  // entries found only there would be lost. The relaxed store publishes nothing, so the caller
  // must have the field to itself.
  auto& entries = const_cast<RepeatedPtrField<MessageLite>&>(GetRepeatedField());
  payload().state.store(kRepeatedDirty, std::memory_order_relaxed);
  return &entries;
}

// The mirror of GetRepeatedField: it acts only on kRepeatedDirty, with the same two looks at the
// state.
void MapFieldBase::SyncMapWithRepeatedField() const {
  ReflectionPayload* p = maybe_payload();
  if (p == nullptr || p->state.load(std::memory_order_acquire) != kRepeatedDirty) return;
  core::MutexLock lock(&p->mutex);
  if (p->state.load(std::memory_order_relaxed) == kRepeatedDirty) {
    SyncMapWithRepeatedFieldNoLock();
    p->state.store(kClean, std::memory_order_release);
  }
}

void MapFieldBase::SetMapDirty() { payload().state.store(kMapDirty, std::memory_order_relaxed); }

// In state kClean this and IsRepeatedFieldValid both hold; without a payload only this one does.
bool MapFieldBase::IsMapValid() const {
  ReflectionPayload* p = maybe_payload();
  return p == nullptr || p->state.load(std::memory_order_acquire) != kRepeatedDirty;
}

bool MapFieldBase::IsRepeatedFieldValid() const {
  ReflectionPayload* p = maybe_payload();
  return p != nullptr && p->state.load(std::memory_order_acquire) != kMapDirty;
}

size_t MapFieldBase::SpaceUsedExcludingSelfLong() const {
  ReflectionPayload* p = maybe_payload();
  if (p == nullptr) return 0;
  // Another reader may be converting, so the sizes are taken under the same mutex.
  core::MutexLock lock(&p->mutex);
  return SpaceUsedExcludingSelfNoLock();
}

// Exchanges the whole words, which carry the arena as well as the payload, so it suits fields of
// one arena.
void MapFieldBase::InternalSwap(MapFieldBase* other) {
  const uintptr_t mine = payload_.load(std::memory_order_relaxed);
  payload_.store(other->payload_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other->payload_.store(mine, std::memory_order_relaxed);
}

void MapFieldBase::Swap(MapFieldBase* other) {
  if (arena() == other->arena()) {
    InternalSwap(other);
    return;
  }
  // Across arenas the payloads stay where they are and only their lists and states change places.
  // A side without a payload gets one to receive the other's list and state; if neither has one,
  // both maps are current and nothing is exchanged here. The maps are left to the derived class.
  if (maybe_payload() == nullptr && other->maybe_payload() == nullptr) return;
  ReflectionPayload& mine = payload();
  ReflectionPayload& theirs = other->payload();
  mine.repeated_field.Swap(&theirs.repeated_field);
  const State state = mine.state.load(std::memory_order_relaxed);
  mine.state.store(theirs.state.load(std::memory_order_relaxed), std::memory_order_relaxed);
  theirs.state.store(state, std::memory_order_relaxed);
}

void MapFieldBase::UnsafeShallowSwap(MapFieldBase* other) { InternalSwap(other); }

size_t MapFieldBase::SpaceUsedExcludingSelfNoLock() const {
  ReflectionPayload* p = maybe_payload();
  if (p == nullptr) return 0;
  const RepeatedPtrField<MessageLite>& entries = p->repeated_field;
  size_t total = static_cast<size_t>(entries.Capacity()) * sizeof(void*);
  if (entries.has_element_array()) {
    total += RepeatedPtrFieldBase::kRepHeaderSize;
    entries.ForEachAllocated(
        [&total](void* e) { total += static_cast<const Message*>(e)->SpaceUsedLong(); });
  }
  return total;
}

// ---- Entry conversions ----

FieldDescriptor::CppType MapEntryKeyType(const Message& entry) {
  return EntryKeyField(entry)->cpp_type();
}

FieldDescriptor::CppType MapEntryValueType(const Message& entry) {
  return EntryValueField(entry)->cpp_type();
}

// The entry's descriptor picks the getter, so the key must already hold the type that the entry
// declares.
void SetMapEntryKey(Message* entry, const MapKey& key) {
  const Reflection* reflection = entry->GetReflection();
  const FieldDescriptor* field = EntryKeyField(*entry);
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      reflection->SetInt32(entry, field, key.GetInt32Value());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      reflection->SetInt64(entry, field, key.GetInt64Value());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      reflection->SetUInt32(entry, field, key.GetUInt32Value());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      reflection->SetUInt64(entry, field, key.GetUInt64Value());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      reflection->SetBool(entry, field, key.GetBoolValue());
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      reflection->SetString(entry, field, key.GetStringValue());
      break;
    default:
      MapKeyTypeUnreachable();
  }
}

void GetMapEntryKey(const Message& entry, MapKey* key) {
  const Reflection* reflection = entry.GetReflection();
  const FieldDescriptor* field = EntryKeyField(entry);
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      key->SetInt32Value(reflection->GetInt32(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      key->SetInt64Value(reflection->GetInt64(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      key->SetUInt32Value(reflection->GetUInt32(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      key->SetUInt64Value(reflection->GetUInt64(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      key->SetBoolValue(reflection->GetBool(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      key->SetStringValue(reflection->GetString(entry, field));
      break;
    default:
      MapKeyTypeUnreachable();
  }
}

// Here too the entry's type picks the getter. A message value replaces what the entry had, as
// CopyMessageInto clears it first.
void SetMapEntryValue(Message* entry, const MapValueConstRef& value) {
  const Reflection* reflection = entry->GetReflection();
  const FieldDescriptor* field = EntryValueField(*entry);
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      reflection->SetInt32(entry, field, value.GetInt32Value());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      reflection->SetInt64(entry, field, value.GetInt64Value());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      reflection->SetUInt32(entry, field, value.GetUInt32Value());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      reflection->SetUInt64(entry, field, value.GetUInt64Value());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      reflection->SetDouble(entry, field, value.GetDoubleValue());
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      reflection->SetFloat(entry, field, value.GetFloatValue());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      reflection->SetBool(entry, field, value.GetBoolValue());
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      reflection->SetEnumValue(entry, field, value.GetEnumValue());
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      reflection->SetString(entry, field, value.GetStringValue());
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      CopyMessageInto(reflection->MutableMessage(entry, field), value.GetMessageValue());
      break;
  }
}

// The value must already have storage of the field's type, as AllocateMapValue gives it: the
// message case writes into the message it holds.
void GetMapEntryValue(const Message& entry, MapValueRef* value) {
  const Reflection* reflection = entry.GetReflection();
  const FieldDescriptor* field = EntryValueField(entry);
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      value->SetInt32Value(reflection->GetInt32(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      value->SetInt64Value(reflection->GetInt64(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      value->SetUInt32Value(reflection->GetUInt32(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      value->SetUInt64Value(reflection->GetUInt64(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      value->SetDoubleValue(reflection->GetDouble(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      value->SetFloatValue(reflection->GetFloat(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      value->SetBoolValue(reflection->GetBool(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      value->SetEnumValue(reflection->GetEnumValue(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      value->SetStringValue(reflection->GetString(entry, field));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      CopyMessageInto(value->MutableMessageValue(), reflection->GetMessage(entry, field));
      break;
  }
}

// ---- DynamicMapField ----

DynamicMapField::DynamicMapField(const Message* default_entry)
    : DynamicMapField(default_entry, nullptr) {}

// The default entry is kept by pointer and not deleted here, so it must outlive the field. New
// entries and message values are made from it.
DynamicMapField::DynamicMapField(const Message* default_entry, Arena* arena)
    : TypeDefinedMapFieldBase<MapKey, MapValueRef>(arena), default_entry_(default_entry) {}

DynamicMapField::~DynamicMapField() { FreeValues(); }

// The map's nodes only refer to the values, so dropping the nodes alone would leak heap storage.
// Afterwards the references dangle: each caller clears or destroys the map next. Arena storage
// goes with the arena.
void DynamicMapField::FreeValues() const {
  if (map_.arena() != nullptr) return;
  map_.ForEach([](const MapKey&, const MapValueRef& value) {
    const_cast<MapValueRef&>(value).DeleteData();
  });
}

// Gives the slot fresh storage, zero, empty or a new message, of the type the entry declares. It
// does not free what the slot held, so whoever reuses a heap slot deletes its data first. A null
// arena means heap storage, the same test by which FreeValues decides what to delete.
void DynamicMapField::AllocateMapValue(MapValueRef* value) const {
  const FieldDescriptor* field = EntryValueField(*default_entry_);
  Arena* arena = map_.arena();
  value->SetType(field->cpp_type());
  void* data = nullptr;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM:
      data = Arena::Create<int32_t>(arena, 0);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      data = Arena::Create<uint32_t>(arena, 0u);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      data = Arena::Create<int64_t>(arena, 0);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      data = Arena::Create<uint64_t>(arena, 0u);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      data = Arena::Create<float>(arena, 0.0f);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      data = Arena::Create<double>(arena, 0.0);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      data = Arena::Create<bool>(arena, false);
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      data = Arena::Create<std::string>(arena);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The default entry supplies a message of the right type, so New works even for a type known
      // only at run time.
      const Message& prototype =
          default_entry_->GetReflection()->GetMessage(*default_entry_, field);
      data = prototype.New(arena);
      break;
    }
  }
  value->SetValue(data);
}

// The state is set before the caller writes. If the list is read in between, the state becomes
// kClean and later writes through the old pointer go unnoticed, so the map must be fetched again
// before further changes.
void* DynamicMapField::MutableMap() {
  SyncMapWithRepeatedField();
  SetMapDirty();
  return &map_;
}

bool DynamicMapField::ContainsMapKey(const MapKey& key) const {
  SyncMapWithRepeatedField();
  return map_.Find(key) != nullptr;
}

bool DynamicMapField::InsertOrLookupMapValue(const MapKey& key, MapValueRef* value) {
  SyncMapWithRepeatedField();
  // Marked even when the key is found, because the MapValueRef handed out has setters.
  SetMapDirty();
  MapValueRef* found = map_.FindMutable(key);
  const bool inserted = found == nullptr;
  if (inserted) {
    found = &map_[key];
    AllocateMapValue(found);
  }
  value->CopyFrom(*found);
  return inserted;
}

// A miss leaves value as it was. A lookup does not mark the map dirty, so an up-to-date list stays
// valid.
bool DynamicMapField::LookupMapValue(const MapKey& key, MapValueConstRef* value) const {
  SyncMapWithRepeatedField();
  const MapValueRef* found = map_.Find(key);
  if (found == nullptr) return false;
  value->CopyFrom(*found);
  return true;
}

bool DynamicMapField::DeleteMapValue(const MapKey& key) {
  SyncMapWithRepeatedField();
  MapValueRef* found = map_.FindMutable(key);
  if (found == nullptr) return false;
  SetMapDirty();
  // Comes before erase, which destroys the slot that refers to the storage.
  if (map_.arena() == nullptr) found->DeleteData();
  map_.erase(key);
  return true;
}

// Copies values into storage of this map, so the two maps may be on different arenas. A key
// already here is overwritten, and a message value is replaced, not merged field by field. Both
// maps must have the same value type. The state is not touched; that is up to the caller.
void DynamicMapField::MergeValues(const Map<MapKey, MapValueRef>& from) {
  from.ForEach([this](const MapKey& key, const MapValueRef& source) {
    MapValueRef* mine = map_.FindMutable(key);
    if (mine == nullptr) {
      mine = &map_[key];
      AllocateMapValue(mine);
    }
    switch (source.type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        mine->SetInt32Value(source.GetInt32Value());
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        mine->SetInt64Value(source.GetInt64Value());
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        mine->SetUInt32Value(source.GetUInt32Value());
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        mine->SetUInt64Value(source.GetUInt64Value());
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        mine->SetDoubleValue(source.GetDoubleValue());
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        mine->SetFloatValue(source.GetFloatValue());
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        mine->SetBoolValue(source.GetBoolValue());
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        mine->SetEnumValue(source.GetEnumValue());
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        mine->SetStringValue(source.GetStringValue());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        CopyMessageInto(mine->MutableMessageValue(), source.GetMessageValue());
        break;
    }
  });
}

void DynamicMapField::AssignValues(const Map<MapKey, MapValueRef>& from) {
  FreeValues();
  map_.clear();
  MergeValues(from);
}

void DynamicMapField::MergeFrom(const MapFieldBase& other) {
  SyncMapWithRepeatedField();
  SetMapDirty();
  MergeValues(static_cast<const DynamicMapField&>(other).map_);
}

void DynamicMapField::Swap(MapFieldBase* other) {
  auto* that = static_cast<DynamicMapField*>(other);
  // The lists and states move here, and neither map_.swap nor AssignValues touches them, so each
  // state arrives together with the list and map it describes.
  MapFieldBase::Swap(other);
  if (map_.arena() == that->map_.arena()) {
    map_.swap(that->map_);
    return;
  }
  // Across arenas the values are copied into storage of the field that receives them: moving
  // the references would leave a heap field owning storage of an arena, which it would free,
  // and an arena field pointing at heap storage that nobody frees.
  DynamicMapField held(default_entry_);
  // The held field is on the heap and frees its copies at the end of the scope. It is needed
  // because the next step overwrites this map's values.
  held.AssignValues(map_);
  AssignValues(that->map_);
  that->AssignValues(held.map_);
}

void DynamicMapField::UnsafeShallowSwap(MapFieldBase* other) { Swap(other); }

// Counts distinct keys: after list edits that leave keys 1, 1 and 2, the sync folds them and the
// size is 2.
int DynamicMapField::size() const {
  SyncMapWithRepeatedField();
  return static_cast<int>(map_.size());
}

// No sync comes first, as both sides are about to be emptied. The values go before the nodes that
// refer to them.
void DynamicMapField::Clear() {
  FreeValues();
  map_.clear();
  if (maybe_payload() != nullptr) ClearRepeatedEntries();
  SetMapDirty();
}

size_t DynamicMapField::SpaceUsedExcludingSelfNoLock() const {
  size_t total = MapFieldBase::SpaceUsedExcludingSelfNoLock() + sizeof(map_);
  // Reads map_ directly: size() may sync, which would lock the mutex that
  // SpaceUsedExcludingSelfLong already holds.
  const size_t n = map_.size();
  if (n == 0) return total;
  // The first entry's key and value types stand for all of them (unset ones end the process).
  FieldDescriptor::CppType key_type = FieldDescriptor::CPPTYPE_INT32, value_type = key_type;
  bool first = true;
  map_.ForEach([&](const MapKey& key, const MapValueRef& value) {
    if (!first) return;
    first = false;
    key_type = key.type();
    value_type = value.type();
  });
  total += n * (sizeof(MapKey) + sizeof(MapValueRef));
  // Three entries with string keys and bool values add 3 * (sizeof(MapKey) + sizeof(MapValueRef))
  // + 3 * sizeof(std::string) + 3. Strings count their objects, not heap text.
  if (key_type == FieldDescriptor::CPPTYPE_STRING) total += n * sizeof(std::string);
  switch (value_type) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      total += n * 4;
      break;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      total += n * 8;
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      total += n;
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      total += n * sizeof(std::string);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      map_.ForEach([&total](const MapKey&, const MapValueRef& value) {
        total += value.GetMessageValue().SpaceUsedLong();
      });
      break;
  }
  return total;
}

// Needs the payload's mutex held; GetRepeatedField sets the state afterwards. The list is rebuilt
// whole, in the map's iteration order, so an entry's earlier position means nothing after it.
void DynamicMapField::SyncRepeatedFieldWithMapNoLock() const {
  ClearRepeatedEntries();
  RepeatedPtrField<MessageLite>& entries = payload().repeated_field;
  map_.ForEach([&](const MapKey& key, const MapValueRef& value) {
    auto* entry = static_cast<Message*>(default_entry_->New(entries.GetArena()));
    entries.AddAllocated(entry);
    SetMapEntryKey(entry, key);
    SetMapEntryValue(entry, value);
  });
}

// Rebuilds the map from nothing, also with the mutex held. Entries (1, a), (2, b), (1, c) give 1 =
// c and 2 = b: the third finds the slot of the first and gets new storage, so message values under
// a repeated key are not merged.
void DynamicMapField::SyncMapWithRepeatedFieldNoLock() const {
  FreeValues();
  map_.clear();
  const RepeatedPtrField<MessageLite>& entries = payload().repeated_field;
  MapKey key;
  for (int i = 0; i < entries.size(); ++i) {
    const auto& entry = static_cast<const Message&>(entries.Get(i));
    GetMapEntryKey(entry, &key);
    MapValueRef* slot = map_.FindMutable(key);
    if (slot == nullptr) {
      slot = &map_[key];
    } else if (map_.arena() == nullptr) {
      // The entries repeat a key: the later one wins, the earlier value goes.
      slot->DeleteData();
    }
    AllocateMapValue(slot);
    GetMapEntryValue(entry, slot);
  }
}

void DynamicMapField::SetMapIteratorValue(MapIterator* map_iter) const {
  NodeBase* node = Record(*map_iter).node;
  // A null node has no entry to show, so key and value keep what they last held.
  if (node == nullptr) return;
  map_iter->key_.CopyFrom(Map<MapKey, MapValueRef>::NodeKeyOf(node));
  map_iter->value_.CopyFrom(*Map<MapKey, MapValueRef>::NodeValueOf(node));
}

// The key view may point into the map's own key, so visit must not keep it beyond the life of the
// entry.
void DynamicMapField::VisitMapEntries(MapEntryVisitor visit, void* context) const {
  GetMap().ForEach(
      [&](const MapKey& key, const MapValueRef& value) { visit(context, MapKeyView(key), value); });
}

// Borrows a string key by address, so the view must not outlive the key; numbers and bools are
// taken by value.
MapKeyView::MapKeyView(const MapKey& key) {
  switch (key.type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      string_ = &key.GetStringValue();
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      *this = Of(key.GetInt32Value());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      *this = Of(key.GetInt64Value());
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      *this = Of(key.GetUInt32Value());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      *this = Of(key.GetUInt64Value());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      bits_ = key.GetBoolValue() ? 1 : 0;
      break;
    default:  // no key of another type can be made
      break;
  }
}

}  // namespace internal

// ---- MapIterator ----

MapIterator::MapIterator(Message* message, const FieldDescriptor* field)
    : map_(message->GetReflection()->MutableMapData(message, field)) {
  const Descriptor* entry = field->message_type();
  // Set from the descriptor, so the types are known even when the map has no entry to take them
  // from.
  key_.SetType(entry->map_key()->cpp_type());
  value_.SetType(entry->map_value()->cpp_type());
  map_->InitializeIterator(this);
}

MapIterator::MapIterator(const MapIterator& other) : map_(other.map_) {
  map_->InitializeIterator(this);
  map_->CopyIterator(this, other);
}

MapIterator& MapIterator::operator=(const MapIterator& other) {
  if (this == &other) return *this;
  // The old map must delete the record before map_ changes. The self test above matters for this
  // step, which would otherwise destroy the position about to be copied.
  map_->DeleteIterator(this);
  map_ = other.map_;
  map_->InitializeIterator(this);
  map_->CopyIterator(this, other);
  return *this;
}

}  // namespace msg
