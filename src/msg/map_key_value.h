// Map keys and values of run-time type, for reflection over map fields: MapKey holds one key of
// any map key type, MapValueConstRef and MapValueRef point at one value of any map value type,
// and Map<MapKey, MapValueRef> is the table of a dynamic map field. Every typed access is checked
// against the run-time type; a wrong one is a programming error that ends the process with a
// record naming the method, the expected type and the actual type.
//
// Plain value types without locks: one thread at a time, or concurrent reads without change.
#ifndef MSG_MAP_KEY_VALUE_H_
#define MSG_MAP_KEY_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "msg/descriptor.h"
#include "msg/internal/untyped_map.h"
#include "msg/map.h"

namespace msg {

class Message;

class MapKey {
 public:
  using CppType = FieldDescriptor::CppType;

  MapKey() {}
  // Copies need an initialised source.
  MapKey(const MapKey& other) { CopyFrom(other); }
  MapKey& operator=(const MapKey& other) {
    CopyFrom(other);
    return *this;
  }
  ~MapKey() {
    if (type_ == FieldDescriptor::CPPTYPE_STRING) val_.string_value.~basic_string();
  }

  CppType type() const;

  int32_t GetInt32Value() const;
  int64_t GetInt64Value() const;
  uint32_t GetUInt32Value() const;
  uint64_t GetUInt64Value() const;
  bool GetBoolValue() const;
  const std::string& GetStringValue() const;

  void SetInt32Value(int32_t value);
  void SetInt64Value(int64_t value);
  void SetUInt32Value(uint32_t value);
  void SetUInt64Value(uint64_t value);
  void SetBoolValue(bool value);
  void SetStringValue(std::string value);

  // Changes the type; a string is destroyed when leaving the string type and starts empty when
  // entering it. The same type keeps the value.
  void SetType(CppType type);
  void CopyFrom(const MapKey& other);

  // Both need keys of the same type ("Unsupported: type mismatch" otherwise).
  bool operator==(const MapKey& other) const;
  bool operator<(const MapKey& other) const;

 private:
  friend struct std::hash<MapKey>;

  // Checks the type for `method`, which expects `expected`.
  void CheckType(CppType expected, const char* method) const;

  union KeyValue {
    KeyValue() {}
    ~KeyValue() {}
    std::string string_value;
    int64_t int64_value;
    int32_t int32_value;
    uint64_t uint64_value;
    uint32_t uint32_value;
    bool bool_value;
  } val_;
  int32_t type_ = 0;  // 0 until set
};

// A pointer to one map value with its type; never owns the value.
class MapValueConstRef {
 public:
  using CppType = FieldDescriptor::CppType;

  MapValueConstRef() = default;

  CppType type() const;

  int32_t GetInt32Value() const;
  int64_t GetInt64Value() const;
  uint32_t GetUInt32Value() const;
  uint64_t GetUInt64Value() const;
  float GetFloatValue() const;
  double GetDoubleValue() const;
  bool GetBoolValue() const;
  int GetEnumValue() const;
  const std::string& GetStringValue() const;
  const Message& GetMessageValue() const;

  // Used by the map fields and reflection, which point references at the values they hold.
  void SetType(CppType type) { type_ = type; }
  void SetValue(void* data) { data_ = data; }
  void CopyFrom(const MapValueConstRef& other) { *this = other; }

 protected:
  // Checks initialisation and type for `method`, which expects `expected`.
  void CheckType(CppType expected, const char* method) const;

  void* data_ = nullptr;
  int32_t type_ = 0;  // 0 until set
};

class MapValueRef final : public MapValueConstRef {
 public:
  MapValueRef() = default;

  void SetInt32Value(int32_t value);
  void SetInt64Value(int64_t value);
  void SetUInt32Value(uint32_t value);
  void SetUInt64Value(uint64_t value);
  void SetFloatValue(float value);
  void SetDoubleValue(double value);
  void SetBoolValue(bool value);
  void SetEnumValue(int value);
  void SetStringValue(const std::string& value);
  Message* MutableMessageValue();


  // Frees the storage by type (nothing for a null pointer or an unset type); the pointer stays.
  void DeleteData();
};

namespace internal {

// Bucket trees of MapKey tables: by reference to the node's key, in MapKey order.
struct MapKeyTreeLess {
  bool operator()(const std::reference_wrapper<const MapKey>& a,
                  const std::reference_wrapper<const MapKey>& b) const {
    return a.get() < b.get();
  }
};
template <>
struct TreeTraits<MapKey> {
  using TreeKey = std::reference_wrapper<const MapKey>;
  using Compare = MapKeyTreeLess;
  static TreeKey ToTreeKey(const MapKey& key) { return std::cref(key); }
};

extern template class KeyMapBase<MapKey>;

}  // namespace internal

// The table of a dynamic map field. Nodes hold a copy of their key and a value reference; the
// map never touches the values' storage.
template <>
class Map<MapKey, MapValueRef> : private internal::KeyMapBase<MapKey> {
  using Base = internal::KeyMapBase<MapKey>;

 public:
  explicit Map(Arena* arena = nullptr) : Base(arena) {}
  // A heap map with the entries of `other`, inserted in its iteration order.
  Map(const Map& other);
  Map& operator=(const Map& other);
  ~Map();

  using Base::arena;
  size_t size() const { return num_elements(); }
  bool empty() const { return size() == 0; }

  // The value reference of `key`, or null.
  const MapValueRef* Find(const MapKey& key) const;
  MapValueRef* FindMutable(const MapKey& key);
  // The value reference of `key`, inserted unset when absent.
  MapValueRef& operator[](const MapKey& key);
  // Whether `key` was present; it is not afterwards.
  bool erase(const MapKey& key);
  // Frees every node (on the heap) and empties the buckets.
  void clear();

  // Calls fn(key, value reference) for every entry, in the table's order.
  template <typename Fn>
  void ForEach(Fn fn) const {
    ForEachNode([&fn](Node* n) { fn(n->key, n->value); });
  }

  // Exchanges the entries; value references move with their keys.
  void swap(Map& other);

  // The hash table and the parts of its nodes, for the map field's iterators.
  const internal::KeyMapBase<MapKey>& table_base() const { return *this; }
  static const MapKey& NodeKeyOf(internal::NodeBase* n) { return static_cast<Node*>(n)->key; }
  static MapValueRef* NodeValueOf(internal::NodeBase* n) { return &static_cast<Node*>(n)->value; }

 private:
  struct Node : internal::KeyNode<MapKey> {
    MapValueRef value;
  };

  Node* NewNode(const MapKey& key);
  void DestroyNode(Node* node);
  void InsertFrom(const Map& other);

  // Calls fn(node) for every node; fn may not change the table.
  template <typename Fn>
  void ForEachNode(Fn fn) const {
    const internal::TableEntryPtr* entries = table();
    for (size_t b = index_of_first_non_null(); b < num_buckets(); ++b) {
      const internal::TableEntryPtr entry = entries[b];
      if (TableEntryIsEmpty(entry)) continue;
      internal::NodeBase* n =
          TableEntryIsList(entry)
              ? TableEntryToNode(entry)
              : static_cast<Base::Tree*>(TableEntryToTree(entry))->begin()->second;
      while (n != nullptr) {
        internal::NodeBase* next = n->next;
        fn(static_cast<Node*>(n));
        n = next;
      }
    }
  }
};

}  // namespace msg

template <>
struct std::hash<msg::MapKey> {
  size_t operator()(const msg::MapKey& key) const;
};

#endif  // MSG_MAP_KEY_VALUE_H_
