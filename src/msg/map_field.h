// Map fields as reflection sees them. MapFieldBase is the storage base of every map field with a
// descriptor, generated or dynamic: next to the map it keeps, created on first need, a second view
// of the field as repeated entry messages, and a state that says which view holds the latest
// data. A stale view is rebuilt from the other when it is read, under the payload's mutex.
//
//   MapField<Entry, K, V>  the map field of generated classes: a msg::Map<K, V> whose entries
//                          convert to and from `Entry` messages through reflection;
//   DynamicMapField        a Map<MapKey, MapValueRef> whose values it allocates itself, with
//                          entries made from a prototype entry message.
//
// MapIterator walks a map field in the map's own order through the field's iterator operations;
// ForEachMapEntry walks it in the same order without copying the keys (MapKeyView).
//
// Threads: one writer at a time (the owning message's); readers may run together and may rebuild
// a stale view, which the payload's mutex and the state's double check serialise. Writers never
// run beside readers.
#ifndef MSG_MAP_FIELD_H_
#define MSG_MAP_FIELD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/synchronization/mutex.h"
#include "msg/arena.h"
#include "msg/internal/untyped_map.h"
#include "msg/map.h"
#include "msg/map_key_value.h"
#include "msg/message.h"
#include "msg/repeated_ptr_field.h"

namespace msg {

class FieldDescriptor;
class MapIterator;

namespace internal {

// A key where its map holds it, read with the getters of MapKey: a string key is seen in place,
// not copied; an integer or bool key is held by value. Valid while the map is unchanged. The
// getters do not check the type: the map field that made the view knows it, and its reader asks
// for the key field's type.
class MapKeyView {
 public:
  // A view of a key that a dynamic map holds.
  explicit MapKeyView(const MapKey& key);
  // A view of a typed map's key.
  template <typename K>
  static MapKeyView Of(const K& key) {
    MapKeyView view;
    if constexpr (std::is_same_v<K, std::string>) {
      view.string_ = &key;
    } else if constexpr (std::is_signed_v<K>) {
      view.bits_ = static_cast<uint64_t>(int64_t{key});
    } else {
      view.bits_ = uint64_t{key};
    }
    return view;
  }

  int32_t GetInt32Value() const { return static_cast<int32_t>(bits_); }
  int64_t GetInt64Value() const { return static_cast<int64_t>(bits_); }
  uint32_t GetUInt32Value() const { return static_cast<uint32_t>(bits_); }
  uint64_t GetUInt64Value() const { return bits_; }
  bool GetBoolValue() const { return bits_ != 0; }
  const std::string& GetStringValue() const { return *string_; }

 private:
  MapKeyView() = default;

  uint64_t bits_ = 0;
  const std::string* string_ = nullptr;
};

class MapFieldBase {
 public:
  // Receives one entry of a map walk: the key in place and a reference to the value.
  using MapEntryVisitor = void (*)(void* context, const MapKeyView& key,
                                   const MapValueConstRef& value);

  enum State : int32_t {
    kMapDirty = 0,       // the map is newer; also the state of a field without payload
    kRepeatedDirty = 1,  // the entries are newer
    kClean = 2,          // both views agree
  };

  explicit MapFieldBase(Arena* arena) : payload_(reinterpret_cast<uintptr_t>(arena)) {}
  MapFieldBase(const MapFieldBase&) = delete;
  MapFieldBase& operator=(const MapFieldBase&) = delete;

  // The map of the concrete field (its type is the subclass's), brought up to date; the map is
  // the newer view afterwards.
  virtual void* MutableMap() = 0;
  virtual bool ContainsMapKey(const MapKey& key) const = 0;
  // Inserts `key` when absent (true then); `value` points at the key's value afterwards.
  virtual bool InsertOrLookupMapValue(const MapKey& key, MapValueRef* value) = 0;
  virtual bool LookupMapValue(const MapKey& key, MapValueConstRef* value) const = 0;
  virtual bool DeleteMapValue(const MapKey& key) = 0;
  virtual bool EqualIterator(const MapIterator& a, const MapIterator& b) const = 0;
  virtual void MapBegin(MapIterator* map_iter) const = 0;
  virtual void MapEnd(MapIterator* map_iter) const = 0;
  // `other` is a field of the same concrete type.
  virtual void MergeFrom(const MapFieldBase& other) = 0;
  // Exchanges contents and states; across arenas the entries are copied. The base swaps the
  // repeated views, the subclasses their maps too.
  virtual void Swap(MapFieldBase* other);
  // Exchanges the payload words (and the maps); both fields live on the same arena.
  virtual void UnsafeShallowSwap(MapFieldBase* other);
  virtual int size() const = 0;
  virtual void Clear() = 0;
  virtual size_t SpaceUsedExcludingSelfNoLock() const;
  // Rebuild one view from the other; the caller holds the payload's mutex.
  virtual void SyncRepeatedFieldWithMapNoLock() const = 0;
  virtual void SyncMapWithRepeatedFieldNoLock() const = 0;
  virtual void InitializeIterator(MapIterator* map_iter) const = 0;
  virtual void DeleteIterator(MapIterator* map_iter) const = 0;
  virtual void CopyIterator(MapIterator* this_iter, const MapIterator& that_iter) const = 0;
  virtual void IncreaseIterator(MapIterator* map_iter) const = 0;
  // Calls `visit` for every entry, in the order in which MapBegin to MapEnd walks the map, after
  // bringing the map up to date. Unlike a MapIterator it copies no key; `visit` must not change
  // the field.
  virtual void VisitMapEntries(MapEntryVisitor visit, void* context) const = 0;
  // The same with a callable fn(const MapKeyView&, const MapValueConstRef&).
  template <typename Fn>
  void ForEachMapEntry(Fn&& fn) const {
    using Callable = std::remove_reference_t<Fn>;
    VisitMapEntries(
        [](void* context, const MapKeyView& key, const MapValueConstRef& value) {
          (*static_cast<Callable*>(context))(key, value);
        },
        const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // The entries, brought up to date from the map first when the map is newer.
  const RepeatedPtrField<MessageLite>& GetRepeatedField() const;
  // The same for modification; afterwards the entries are the newer view.
  RepeatedPtrField<MessageLite>* MutableRepeatedField();
  // Rebuilds the map when the entries are newer.
  void SyncMapWithRepeatedField() const;
  // The map is the newer view (creates the payload).
  void SetMapDirty();

  bool IsMapValid() const;
  bool IsRepeatedFieldValid() const;
  // 0 without payload; otherwise the subclass's accounting under the payload's mutex.
  size_t SpaceUsedExcludingSelfLong() const;
  // Exchanges the payload words; both fields live on the same arena.
  void InternalSwap(MapFieldBase* other);

  Arena* arena() const;
  // The state, kMapDirty without payload.
  State state() const;

 protected:
  struct ReflectionPayload {
    explicit ReflectionPayload(Arena* arena) : repeated_field(arena) {}
    RepeatedPtrField<MessageLite> repeated_field;
    core::Mutex mutex;
    std::atomic<State> state{kMapDirty};
  };

  // A heap field frees its payload and the entries in it; an arena field leaves both to the arena.
  ~MapFieldBase();

  ReflectionPayload* maybe_payload() const {
    const uintptr_t word = payload_.load(std::memory_order_acquire);
    return (word & kHasPayload) != 0 ? reinterpret_cast<ReflectionPayload*>(word & ~kFlagBits)
                                     : nullptr;
  }
  ReflectionPayload& payload() const {
    ReflectionPayload* p = maybe_payload();
    return p != nullptr ? *p : PayloadSlow();
  }
  // Creates the payload when missing; concurrent callers agree on one.
  ReflectionPayload& PayloadSlow() const;

  // Empties the entries, keeping their messages for reuse.
  void ClearRepeatedEntries() const;

 private:
  // The arena while there is no payload (low bit 0), then the payload's address with bit 0 set,
  // and bit 1 when the payload lives on an arena (whose clean-up, not the field, destroys it).
  static constexpr uintptr_t kHasPayload = 1;
  static constexpr uintptr_t kPayloadOnArena = 2;
  static constexpr uintptr_t kFlagBits = 3;
  mutable std::atomic<uintptr_t> payload_;
};

// The position of a map iterator over a map: the current node (null at the end), the map's table
// and the node's bucket.
struct MapIteratorRecord {
  NodeBase* node;
  const UntypedMapBase* map;
  size_t bucket;
};

// The first node at or after bucket `b` of `table`, with its bucket; null (and bucket 0) past the
// last one.
template <typename Key>
NodeBase* FirstMapNodeFrom(const KeyMapBase<Key>& table, size_t b, size_t* bucket) {
  for (; b < table.num_buckets(); ++b) {
    const TableEntryPtr entry = table.table()[b];
    if (UntypedMapBase::TableEntryIsEmpty(entry)) continue;
    *bucket = b;
    if (UntypedMapBase::TableEntryIsList(entry)) return UntypedMapBase::TableEntryToNode(entry);
    return static_cast<typename KeyMapBase<Key>::Tree*>(UntypedMapBase::TableEntryToTree(entry))
        ->begin()
        ->second;
  }
  *bucket = 0;
  return nullptr;
}

// The iterator operations over a typed map; the subclass fills the iterator's key and value.
template <typename Key, typename T>
class TypeDefinedMapFieldBase : public MapFieldBase {
 public:
  explicit TypeDefinedMapFieldBase(Arena* arena) : MapFieldBase(arena), map_(arena) {}

  bool EqualIterator(const MapIterator& a, const MapIterator& b) const override;
  void MapBegin(MapIterator* map_iter) const override;
  void MapEnd(MapIterator* map_iter) const override;
  void InitializeIterator(MapIterator* map_iter) const override;
  void DeleteIterator(MapIterator* map_iter) const override;
  void CopyIterator(MapIterator* this_iter, const MapIterator& that_iter) const override;
  void IncreaseIterator(MapIterator* map_iter) const override;

  // The map, brought up to date from the entries first.
  virtual const Map<Key, T>& GetMap() const {
    SyncMapWithRepeatedField();
    return map_;
  }
  // The map for modification (through the virtual MutableMap): the map becomes the newer view.
  Map<Key, T>* MutableTypedMap() { return static_cast<Map<Key, T>*>(MutableMap()); }
  // Copies the current node's key and value pointer into the iterator (nothing at the end).
  virtual void SetMapIteratorValue(MapIterator* map_iter) const = 0;

  // Where the map lies inside the field, which the parser fills in place.
  static constexpr size_t kMapOffset = sizeof(MapFieldBase);

 protected:
  ~TypeDefinedMapFieldBase() = default;

  static MapIteratorRecord& Record(const MapIterator& map_iter);

  mutable Map<Key, T> map_;
};

// Conversions between entry messages and map keys and values, through the entry's reflection.
// Keys of a type a map key cannot have end the process with "Can't get here.".
void SetMapEntryKey(Message* entry, const MapKey& key);
void GetMapEntryKey(const Message& entry, MapKey* key);
void SetMapEntryValue(Message* entry, const MapValueConstRef& value);
// Copies the entry's value into the storage `value` points at (of the value's type).
void GetMapEntryValue(const Message& entry, MapValueRef* value);
// The cpp types of an entry type's key and value fields.
FieldDescriptor::CppType MapEntryKeyType(const Message& entry);
FieldDescriptor::CppType MapEntryValueType(const Message& entry);

template <typename K>
void ToMapKey(const K& k, MapKey* key) {
  if constexpr (std::is_same_v<K, std::string>) {
    key->SetStringValue(k);
  } else if constexpr (std::is_same_v<K, bool>) {
    key->SetBoolValue(k);
  } else if constexpr (std::is_same_v<K, int32_t>) {
    key->SetInt32Value(k);
  } else if constexpr (std::is_same_v<K, uint32_t>) {
    key->SetUInt32Value(k);
  } else if constexpr (std::is_same_v<K, int64_t>) {
    key->SetInt64Value(k);
  } else {
    static_assert(std::is_same_v<K, uint64_t>);
    key->SetUInt64Value(k);
  }
}

template <typename K>
K FromMapKey(const MapKey& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key.GetStringValue();
  } else if constexpr (std::is_same_v<K, bool>) {
    return key.GetBoolValue();
  } else if constexpr (std::is_same_v<K, int32_t>) {
    return key.GetInt32Value();
  } else if constexpr (std::is_same_v<K, uint32_t>) {
    return key.GetUInt32Value();
  } else if constexpr (std::is_same_v<K, int64_t>) {
    return key.GetInt64Value();
  } else {
    return key.GetUInt64Value();
  }
}

// The map field of a generated class whose entry type is `Entry`: a Map<K, V> (enums held as
// int), the repeated view made of `Entry` messages.
template <typename Entry, typename K, typename V>
class MapField final : public TypeDefinedMapFieldBase<K, V> {
  using Base = TypeDefinedMapFieldBase<K, V>;

 public:
  MapField() : MapField(nullptr) {}
  explicit MapField(Arena* arena) : Base(arena) {}
  ~MapField() = default;

  void* MutableMap() override {
    this->SyncMapWithRepeatedField();
    this->SetMapDirty();
    return &this->map_;
  }
  bool ContainsMapKey(const MapKey& key) const override {
    return this->GetMap().Find(FromMapKey<K>(key)) != nullptr;
  }
  bool InsertOrLookupMapValue(const MapKey& key, MapValueRef* value) override {
    Map<K, V>& map = *this->MutableTypedMap();
    const K k = FromMapKey<K>(key);
    const bool inserted = map.Find(k) == nullptr;
    value->SetType(MapEntryValueType(Entry::default_instance()));
    value->SetValue(&map[k]);
    return inserted;
  }
  bool LookupMapValue(const MapKey& key, MapValueConstRef* value) const override {
    const V* found = this->GetMap().Find(FromMapKey<K>(key));
    if (found == nullptr) return false;
    value->SetType(MapEntryValueType(Entry::default_instance()));
    value->SetValue(const_cast<V*>(found));
    return true;
  }
  bool DeleteMapValue(const MapKey& key) override {
    this->SyncMapWithRepeatedField();
    const K k = FromMapKey<K>(key);
    if (this->map_.Find(k) == nullptr) return false;
    this->SetMapDirty();
    this->map_.erase(k);
    return true;
  }
  void MergeFrom(const MapFieldBase& other) override {
    const Map<K, V>& from = static_cast<const MapField&>(other).GetMap();
    this->MutableTypedMap()->MergeFrom(from);
  }
  void Swap(MapFieldBase* other) override {
    auto* that = static_cast<MapField*>(other);
    MapFieldBase::Swap(other);
    this->map_.swap(that->map_);
  }
  void UnsafeShallowSwap(MapFieldBase* other) override {
    auto* that = static_cast<MapField*>(other);
    this->InternalSwap(other);
    this->map_.swap(that->map_);
  }
  int size() const override { return static_cast<int>(this->GetMap().size()); }
  // Empties both views; a field that never had a payload gets none.
  void Clear() override {
    this->map_.clear();
    if (this->maybe_payload() == nullptr) return;
    this->ClearRepeatedEntries();
    this->SetMapDirty();
  }
  size_t SpaceUsedExcludingSelfNoLock() const override {
    size_t total =
        MapFieldBase::SpaceUsedExcludingSelfNoLock() + this->map_.SpaceUsedExcludingSelf();
    if constexpr (std::is_base_of_v<Message, V>) {
      this->map_.ForEach(
          [&total](const K&, const V& v) { total += v.SpaceUsedLong() - sizeof(V); });
    }
    return total;
  }
  void SyncRepeatedFieldWithMapNoLock() const override {
    this->ClearRepeatedEntries();
    RepeatedPtrField<MessageLite>& entries = this->payload().repeated_field;
    const Message& prototype = Entry::default_instance();
    MapValueRef ref;
    ref.SetType(MapEntryValueType(prototype));
    MapKey key;
    this->map_.ForEach([&](const K& k, const V& v) {
      auto* entry = static_cast<Message*>(prototype.New(entries.GetArena()));
      entries.AddAllocated(entry);
      ToMapKey(k, &key);
      SetMapEntryKey(entry, key);
      ref.SetValue(const_cast<V*>(&v));
      SetMapEntryValue(entry, ref);
    });
  }
  void SyncMapWithRepeatedFieldNoLock() const override {
    this->map_.clear();
    const RepeatedPtrField<MessageLite>& entries = this->payload().repeated_field;
    const FieldDescriptor::CppType value_type = MapEntryValueType(Entry::default_instance());
    MapKey key;
    for (int i = 0; i < entries.size(); ++i) {
      const auto& entry = static_cast<const Message&>(entries.Get(i));
      GetMapEntryKey(entry, &key);
      V& slot = this->map_[FromMapKey<K>(key)];
      MapValueRef ref;
      ref.SetType(value_type);
      ref.SetValue(&slot);
      GetMapEntryValue(entry, &ref);
    }
  }
  void SetMapIteratorValue(MapIterator* map_iter) const override;
  void VisitMapEntries(MapFieldBase::MapEntryVisitor visit, void* context) const override {
    MapValueConstRef ref;
    ref.SetType(MapEntryValueType(Entry::default_instance()));
    this->GetMap().ForEach([&](const K& k, const V& v) {
      ref.SetValue(const_cast<V*>(&v));
      visit(context, MapKeyView::Of(k), ref);
    });
  }
};

// The map field of dynamic messages. Values live in storage the field allocates (on its arena, or
// on the heap, where the field frees each before its entry goes).
class DynamicMapField final : public TypeDefinedMapFieldBase<MapKey, MapValueRef> {
 public:
  explicit DynamicMapField(const Message* default_entry);
  DynamicMapField(const Message* default_entry, Arena* arena);
  ~DynamicMapField();

  void* MutableMap() override;
  bool ContainsMapKey(const MapKey& key) const override;
  bool InsertOrLookupMapValue(const MapKey& key, MapValueRef* value) override;
  bool LookupMapValue(const MapKey& key, MapValueConstRef* value) const override;
  bool DeleteMapValue(const MapKey& key) override;
  void MergeFrom(const MapFieldBase& other) override;
  void Swap(MapFieldBase* other) override;
  void UnsafeShallowSwap(MapFieldBase* other) override;
  int size() const override;
  void Clear() override;
  size_t SpaceUsedExcludingSelfNoLock() const override;
  void SyncRepeatedFieldWithMapNoLock() const override;
  void SyncMapWithRepeatedFieldNoLock() const override;
  void SetMapIteratorValue(MapIterator* map_iter) const override;
  void VisitMapEntries(MapEntryVisitor visit, void* context) const override;

 private:
  // Points `value` at new zero storage of the value field's type.
  void AllocateMapValue(MapValueRef* value) const;
  // Frees every value (heap fields only).
  void FreeValues() const;
  // Sets every key of `from` here to a copy of its value there, in storage of this field.
  void MergeValues(const Map<MapKey, MapValueRef>& from);
  // The map becomes a copy of `from`, values included.
  void AssignValues(const Map<MapKey, MapValueRef>& from);

  const Message* default_entry_;
};

}  // namespace internal

// A reflection iterator over a map field, in the map's order; it mirrors the current entry in its
// key and value reference. Made by Reflection::MapBegin and MapEnd.
class MapIterator {
 public:
  // Positioned nowhere until the map field places it.
  MapIterator(Message* message, const FieldDescriptor* field);
  MapIterator(const MapIterator& other);
  MapIterator& operator=(const MapIterator& other);
  ~MapIterator() { map_->DeleteIterator(this); }

  bool operator==(const MapIterator& other) const { return map_->EqualIterator(*this, other); }
  bool operator!=(const MapIterator& other) const { return !(*this == other); }
  MapIterator& operator++() {
    map_->IncreaseIterator(this);
    return *this;
  }

  const MapKey& GetKey() const { return key_; }
  const MapValueRef& GetValueRef() const { return value_; }
  // The value for modification; the map becomes the newer view.
  MapValueRef* MutableValueRef() {
    map_->SetMapDirty();
    return &value_;
  }

 private:
  template <typename Key, typename T>
  friend class internal::TypeDefinedMapFieldBase;
  template <typename Entry, typename K, typename V>
  friend class internal::MapField;
  friend class internal::DynamicMapField;

  void* iter_ = nullptr;  // the map field's iterator record
  internal::MapFieldBase* map_;
  MapKey key_;
  MapValueRef value_;
};

namespace internal {

template <typename Key, typename T>
MapIteratorRecord& TypeDefinedMapFieldBase<Key, T>::Record(const MapIterator& map_iter) {
  return *static_cast<MapIteratorRecord*>(map_iter.iter_);
}

template <typename Key, typename T>
bool TypeDefinedMapFieldBase<Key, T>::EqualIterator(const MapIterator& a,
                                                    const MapIterator& b) const {
  return Record(a).node == Record(b).node;
}

template <typename Key, typename T>
void TypeDefinedMapFieldBase<Key, T>::MapBegin(MapIterator* map_iter) const {
  const auto& table = GetMap().table_base();
  MapIteratorRecord& r = Record(*map_iter);
  r.map = &table;
  r.node = FirstMapNodeFrom(table, table.index_of_first_non_null(), &r.bucket);
  SetMapIteratorValue(map_iter);
}

template <typename Key, typename T>
void TypeDefinedMapFieldBase<Key, T>::MapEnd(MapIterator* map_iter) const {
  const auto& table = GetMap().table_base();
  Record(*map_iter) = MapIteratorRecord{nullptr, &table, 0};
}

template <typename Key, typename T>
void TypeDefinedMapFieldBase<Key, T>::InitializeIterator(MapIterator* map_iter) const {
  map_iter->iter_ = new MapIteratorRecord{nullptr, nullptr, 0};
}

template <typename Key, typename T>
void TypeDefinedMapFieldBase<Key, T>::DeleteIterator(MapIterator* map_iter) const {
  delete static_cast<MapIteratorRecord*>(map_iter->iter_);
  map_iter->iter_ = nullptr;
}

template <typename Key, typename T>
void TypeDefinedMapFieldBase<Key, T>::CopyIterator(MapIterator* this_iter,
                                                   const MapIterator& that_iter) const {
  Record(*this_iter) = Record(that_iter);
  this_iter->key_.SetType(that_iter.key_.type());
  this_iter->value_.CopyFrom(that_iter.value_);
  SetMapIteratorValue(this_iter);
}

template <typename Key, typename T>
void TypeDefinedMapFieldBase<Key, T>::IncreaseIterator(MapIterator* map_iter) const {
  MapIteratorRecord& r = Record(*map_iter);
  if (r.node == nullptr) return;
  if (r.node->next != nullptr) {
    r.node = r.node->next;
  } else {
    r.node = FirstMapNodeFrom(map_.table_base(), r.bucket + 1, &r.bucket);
  }
  SetMapIteratorValue(map_iter);
}

template <typename Entry, typename K, typename V>
void MapField<Entry, K, V>::SetMapIteratorValue(MapIterator* map_iter) const {
  NodeBase* node = this->Record(*map_iter).node;
  if (node == nullptr) return;
  ToMapKey(Map<K, V>::NodeKeyOf(node), &map_iter->key_);
  map_iter->value_.SetValue(Map<K, V>::NodeValueOf(node));
}

}  // namespace internal
}  // namespace msg

#endif  // MSG_MAP_FIELD_H_
