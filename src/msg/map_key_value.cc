/*
 * Implements the checked accessors of dynamic map keys and values, and the table that joins them.
 * A key holds its value in a union tagged by type_; the setters and CopyFrom go through SetType
 * before writing, because it starts and ends the life of the string member. A value reference is
 * just a pointer and a tag set from outside, so copying entries shares the storage they point at.
 * The map makes and frees the nodes while its base does lookup and linking, and only a map without
 * an arena frees nodes itself. Uninitialised or mistyped access ends in the [[noreturn]] helpers.
 */
#include "msg/map_key_value.h"

#include <utility>
#include <vector>

#include "core/log/log.h"
#include "msg/internal/arena_cleanup.h"
#include "msg/message_lite.h"

namespace msg {
namespace {

constexpr const char kMapUsageError[] = "Wire-format map usage error:\n";

// The tag is a plain int, so both bounds are tested before it indexes the name table; -1 or
// MAX_CPPTYPE + 1 gives "unknown" instead of a read outside the array.
const char* MapCppTypeName(int type) {
  return type >= 0 && type <= FieldDescriptor::MAX_CPPTYPE ? FieldDescriptor::kCppTypeToName[type]
                                                           : "unknown";
}

[[noreturn]] void MapTypeMismatch(const char* method, int expected, int actual) {
  LOG(FATAL) << kMapUsageError << method << " type does not match\n"
             << "  Expected : " << MapCppTypeName(expected) << "\n"
             << "  Actual   : " << MapCppTypeName(actual);
  __builtin_unreachable();
}

// Callers depend on this not returning: case 0 in operator==, operator< and the hash has neither
// break nor return and would otherwise run into the next case.
[[noreturn]] void MapKeyNotInitialized() {
  LOG(FATAL) << kMapUsageError << "MapKey::type MapKey is not initialized. "
             << "Call set methods to initialize MapKey.";
  __builtin_unreachable();
}

[[noreturn]] void MapValueNotInitialized() {
  LOG(FATAL) << kMapUsageError << "MapValueConstRef::type MapValueConstRef is not initialized.";
  __builtin_unreachable();
}

[[noreturn]] void MapKeyUnsupported(const char* text) {
  LOG(FATAL) << text;
  __builtin_unreachable();
}

}  // namespace

// MapKey.

MapKey::CppType MapKey::type() const {
  if (type_ == 0) MapKeyNotInitialized();
  return static_cast<CppType>(type_);
}

// The unset test comes first, so a default key is reported as not initialised rather than as a
// mismatch with type 0.
void MapKey::CheckType(CppType expected, const char* method) const {
  if (type_ == 0) MapKeyNotInitialized();
  if (type_ != expected) MapTypeMismatch(method, expected, type_);
}

int32_t MapKey::GetInt32Value() const {
  CheckType(FieldDescriptor::CPPTYPE_INT32, "MapKey::GetInt32Value");
  return val_.int32_value;
}
int64_t MapKey::GetInt64Value() const {
  CheckType(FieldDescriptor::CPPTYPE_INT64, "MapKey::GetInt64Value");
  return val_.int64_value;
}
uint32_t MapKey::GetUInt32Value() const {
  CheckType(FieldDescriptor::CPPTYPE_UINT32, "MapKey::GetUInt32Value");
  return val_.uint32_value;
}
uint64_t MapKey::GetUInt64Value() const {
  CheckType(FieldDescriptor::CPPTYPE_UINT64, "MapKey::GetUInt64Value");
  return val_.uint64_value;
}
bool MapKey::GetBoolValue() const {
  CheckType(FieldDescriptor::CPPTYPE_BOOL, "MapKey::GetBoolValue");
  return val_.bool_value;
}
// The reference points into the key's union: it shows later string assignments and dangles once
// the key takes another type or is destroyed.
const std::string& MapKey::GetStringValue() const {
  CheckType(FieldDescriptor::CPPTYPE_STRING, "MapKey::GetStringValue");
  return val_.string_value;
}

// As in the other setters, SetType must run before the write: a string may still occupy the union,
// and overwriting its bytes would leak its buffer.
void MapKey::SetInt32Value(int32_t value) {
  SetType(FieldDescriptor::CPPTYPE_INT32);
  val_.int32_value = value;
}
void MapKey::SetInt64Value(int64_t value) {
  SetType(FieldDescriptor::CPPTYPE_INT64);
  val_.int64_value = value;
}
void MapKey::SetUInt32Value(uint32_t value) {
  SetType(FieldDescriptor::CPPTYPE_UINT32);
  val_.uint32_value = value;
}
void MapKey::SetUInt64Value(uint64_t value) {
  SetType(FieldDescriptor::CPPTYPE_UINT64);
  val_.uint64_value = value;
}
void MapKey::SetBoolValue(bool value) {
  SetType(FieldDescriptor::CPPTYPE_BOOL);
  val_.bool_value = value;
}
// The string is taken by value, so passing the key's own GetStringValue() works: the argument is
// already a separate copy. SetType comes first because the move needs a living string to assign
// to.
void MapKey::SetStringValue(std::string value) {
  SetType(FieldDescriptor::CPPTYPE_STRING);
  val_.string_value = std::move(value);
}

// Keeps the rule that string_value is alive exactly while type_ is CPPTYPE_STRING, which the
// destructor relies on. Going from string to int64 destroys the string but writes no number, so
// the caller must store one before reading. The old tag has to be tested before it is overwritten.
void MapKey::SetType(CppType type) {
  if (type_ == type) return;
  if (type_ == FieldDescriptor::CPPTYPE_STRING) val_.string_value.~basic_string();
  type_ = type;
  if (type_ == FieldDescriptor::CPPTYPE_STRING) new (&val_.string_value) std::string;
}

// An unset source ends the process in other.type(), before this key changes. Copying a key to
// itself leaves its value as it was, since SetType returns early for the same type.
void MapKey::CopyFrom(const MapKey& other) {
  SetType(other.type());
  switch (type_) {
    // Types of equal width share a case because copying the bits is enough: int32 -5 travels as
    // 4294967291 and reads back as -5.
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
      val_.uint32_value = other.val_.uint32_value;
      break;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
      val_.uint64_value = other.val_.uint64_value;
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      val_.bool_value = other.val_.bool_value;
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      if (this != &other) val_.string_value = other.val_.string_value;
      break;
    default:
      MapKeyUnsupported("Unsupported");
  }
}

// The types must match even where the bits do: int32 -1 against uint32 4294967295 is fatal, not
// unequal. Two unset keys pass the first test, since 0 equals 0, and end in case 0.
bool MapKey::operator==(const MapKey& other) const {
  if (type_ != other.type_) MapKeyUnsupported("Unsupported: type mismatch");
  switch (type_) {
    case 0:
      MapKeyNotInitialized();
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
      return val_.uint32_value == other.val_.uint32_value;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
      return val_.uint64_value == other.val_.uint64_value;
    case FieldDescriptor::CPPTYPE_BOOL:
      return val_.bool_value == other.val_.bool_value;
    case FieldDescriptor::CPPTYPE_STRING:
      return val_.string_value.size() == other.val_.string_value.size() &&
             val_.string_value.compare(other.val_.string_value) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
    case FieldDescriptor::CPPTYPE_MESSAGE:
      MapKeyUnsupported("Unsupported");
    default:
      MapKeyUnsupported("Can't get here.");
  }
}

// Signed and unsigned types need separate cases here, unlike in operator==: the same 64 bits are
// -1, before 1, as int64, but 18446744073709551615, after 1, as uint64. Bucket trees sort by this
// through MapKeyTreeLess, so it must stay a strict order that agrees with equality.
bool MapKey::operator<(const MapKey& other) const {
  if (type_ != other.type_) MapKeyUnsupported("Unsupported: type mismatch");
  switch (type_) {
    case 0:
      MapKeyNotInitialized();
    case FieldDescriptor::CPPTYPE_INT32:
      return val_.int32_value < other.val_.int32_value;
    case FieldDescriptor::CPPTYPE_INT64:
      return val_.int64_value < other.val_.int64_value;
    case FieldDescriptor::CPPTYPE_UINT32:
      return val_.uint32_value < other.val_.uint32_value;
    case FieldDescriptor::CPPTYPE_UINT64:
      return val_.uint64_value < other.val_.uint64_value;
    case FieldDescriptor::CPPTYPE_BOOL:
      return val_.bool_value < other.val_.bool_value;
    case FieldDescriptor::CPPTYPE_STRING:
      // std::string compares bytes as unsigned, a proper prefix first.
      return val_.string_value < other.val_.string_value;
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
    case FieldDescriptor::CPPTYPE_MESSAGE:
      MapKeyUnsupported("Unsupported");
    default:
      return false;
  }
}

// MapValueConstRef and MapValueRef.

MapValueConstRef::CppType MapValueConstRef::type() const {
  if (type_ == 0 || data_ == nullptr) MapValueNotInitialized();
  return static_cast<CppType>(type_);
}

// The getters and setters cast data_ right after this check. It compares tags only, so whoever
// calls SetType must name the type that data_ really points at.
void MapValueConstRef::CheckType(CppType expected, const char* method) const {
  if (type_ == 0 || data_ == nullptr) MapValueNotInitialized();
  if (type_ != expected) MapTypeMismatch(method, expected, type_);
}

// Makes a getter and a setter for one scalar type. Int32, INT32, int32_t gives GetInt32Value,
// checked against CPPTYPE_INT32 and reported as "MapValueConstRef::GetInt32Value". The setter
// writes through data_, so other references to the same storage see the new value.
#define MAP_VALUE_ACCESSORS(Name, CppName, Type)                                      \
  Type MapValueConstRef::Get##Name##Value() const {                                   \
    CheckType(FieldDescriptor::CPPTYPE_##CppName, "MapValueConstRef::Get" #Name "Value"); \
    return *static_cast<const Type*>(data_);                                          \
  }                                                                                   \
  void MapValueRef::Set##Name##Value(Type value) {                                    \
    CheckType(FieldDescriptor::CPPTYPE_##CppName, "MapValueRef::Set" #Name "Value");  \
    *static_cast<Type*>(data_) = value;                                               \
  }

MAP_VALUE_ACCESSORS(Int32, INT32, int32_t)
MAP_VALUE_ACCESSORS(Int64, INT64, int64_t)
MAP_VALUE_ACCESSORS(UInt32, UINT32, uint32_t)
MAP_VALUE_ACCESSORS(UInt64, UINT64, uint64_t)
MAP_VALUE_ACCESSORS(Float, FLOAT, float)
MAP_VALUE_ACCESSORS(Double, DOUBLE, double)
MAP_VALUE_ACCESSORS(Bool, BOOL, bool)
MAP_VALUE_ACCESSORS(Enum, ENUM, int)

#undef MAP_VALUE_ACCESSORS

const std::string& MapValueConstRef::GetStringValue() const {
  CheckType(FieldDescriptor::CPPTYPE_STRING, "MapValueConstRef::GetStringValue");
  return *static_cast<const std::string*>(data_);
}

const Message& MapValueConstRef::GetMessageValue() const {
  CheckType(FieldDescriptor::CPPTYPE_MESSAGE, "MapValueConstRef::GetMessageValue");
  return *static_cast<const Message*>(data_);
}

void MapValueRef::SetStringValue(const std::string& value) {
  CheckType(FieldDescriptor::CPPTYPE_STRING, "MapValueRef::SetStringValue");
  auto* target = static_cast<std::string*>(data_);
  // Assigning in place keeps the string object's address, so other references to it stay valid.
  // The test skips a value that came from this reference's own GetStringValue().
  if (target != &value) *target = value;
}

Message* MapValueRef::MutableMessageValue() {
  CheckType(FieldDescriptor::CPPTYPE_MESSAGE, "MapValueRef::MutableMessageValue");
  return static_cast<Message*>(data_);
}

// For callers that own the storage and made it with new; a value on an arena or inside another
// object must not be passed here. Since data_ keeps its old address, the reference needs a new
// pointer before it is used again.
void MapValueRef::DeleteData() {
  if (data_ == nullptr) return;
  switch (type_) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      delete static_cast<int32_t*>(data_);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      delete static_cast<int64_t*>(data_);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      delete static_cast<bool*>(data_);
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      delete static_cast<std::string*>(data_);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A message value is a MessageLite (its first and only base), deleted through the
      // virtual destructor.
      delete static_cast<MessageLite*>(data_);
      break;
    default:
      break;
  }
}

// Map<MapKey, MapValueRef>.

Map<MapKey, MapValueRef>::Map(const Map& other) : Base(nullptr) { InsertFrom(other); }

// Without the self test, clear() would empty the source before it is copied. This map keeps its
// own arena, and the new nodes are made there.
Map<MapKey, MapValueRef>& Map<MapKey, MapValueRef>::operator=(const Map& other) {
  if (this == &other) return *this;
  clear();
  InsertFrom(other);
  return *this;
}

// Arena nodes are left to the arena, which also runs the key cleanup added in NewNode. On the
// heap, a node may be destroyed during the walk because ForEachNode reads its next pointer
// beforehand.
Map<MapKey, MapValueRef>::~Map() {
  if (arena() == nullptr) ForEachNode([this](Node* n) { DestroyNode(n); });
}

Map<MapKey, MapValueRef>::Node* Map<MapKey, MapValueRef>::NewNode(const MapKey& key) {
  Arena* const arena = this->arena();
  void* memory = arena != nullptr ? arena->AllocateForArray(sizeof(Node))
                                  : ::operator new(sizeof(Node));
  Node* node = new (memory) Node;
  node->next = nullptr;
  node->key.CopyFrom(key);
  if (arena != nullptr) {
    // A long string key has a heap buffer that releasing the arena's memory would not free, so its
    // destructor is registered. The value reference owns nothing and needs no cleanup.
    arena->AddCleanup(&node->key, &internal::cleanup::arena_destruct_object<MapKey>);
  }
  return node;
}

void Map<MapKey, MapValueRef>::DestroyNode(Node* node) {
  node->~Node();
  ::operator delete(node);
}

// Copies the keys but only the type and pointer of each value, so both maps then refer to the same
// storage. `other` must be a different map, because inserting would change the table under the
// walk.
void Map<MapKey, MapValueRef>::InsertFrom(const Map& other) {
  other.ForEachNode([this](Node* source) {
    Node* node = NewNode(source->key);
    node->value.CopyFrom(source->value);
    InsertOrReplaceNode(node);
  });
}

const MapValueRef* Map<MapKey, MapValueRef>::Find(const MapKey& key) const {
  internal::NodeBase* node = FindHelper(key).node;
  return node == nullptr ? nullptr : &static_cast<Node*>(node)->value;
}

MapValueRef* Map<MapKey, MapValueRef>::FindMutable(const MapKey& key) {
  internal::NodeBase* node = FindHelper(key).node;
  return node == nullptr ? nullptr : &static_cast<Node*>(node)->value;
}

MapValueRef& Map<MapKey, MapValueRef>::operator[](const MapKey& key) {
  internal::NodeBase* node = FindHelper(key).node;
  // The new entry has type 0 and a null pointer, so the caller must call SetType and SetValue
  // before any typed access.
  if (node == nullptr) {
    node = NewNode(key);
    InsertOrReplaceNode(node);
  }
  return static_cast<Node*>(node)->value;
}

bool Map<MapKey, MapValueRef>::erase(const MapKey& key) {
  const auto found = FindHelper(key);
  if (found.node == nullptr) return false;
  // Unlinking comes first, while the node is still intact. On an arena the unlinked node then
  // stays allocated until the arena goes.
  erase_no_destroy(found.bucket, found.node);
  if (arena() == nullptr) DestroyNode(static_cast<Node*>(found.node));
  return true;
}

void Map<MapKey, MapValueRef>::clear() {
  std::vector<Node*> nodes;
  nodes.reserve(size());
  // The nodes are gathered first because ForEachNode does not allow its callback to change the
  // table.
  ForEachNode([&nodes](Node* n) { nodes.push_back(n); });
  for (Node* n : nodes) {
    erase_no_destroy(BucketNumber(n->key), n);
    if (arena() == nullptr) DestroyNode(n);
  }
}

void Map<MapKey, MapValueRef>::swap(Map& other) {
  if (this == &other) return;
  // With one shared arena, or both maps on the heap, no node has to move. The five fields describe
  // one table and must be exchanged together.
  if (arena() == other.arena()) {
    std::swap(num_elements_, other.num_elements_);
    std::swap(num_buckets_, other.num_buckets_);
    std::swap(seed_, other.seed_);
    std::swap(index_of_first_non_null_, other.index_of_first_non_null_);
    std::swap(table_, other.table_);
    return;
  }
  // Nodes cannot change hands here, as each map frees or keeps nodes according to its own arena.
  // The entries are copied instead: this map's into a heap copy, the other's into this map, then
  // the copy's into the other. Value pointers survive, but node addresses do not.
  Map copy(*this);
  *this = other;
  other = copy;
  // The copy's nodes and table go with it.
}

}  // namespace msg

// Equal keys must hash alike, as the table requires. An int32 is widened with its sign, so with a
// 64-bit size_t -1 gives 18446744073709551615, while uint32 4294967295 stays as it is.
size_t std::hash<msg::MapKey>::operator()(const msg::MapKey& key) const {
  using msg::FieldDescriptor;
  switch (key.type_) {
    case 0:
      msg::MapKeyNotInitialized();
    case FieldDescriptor::CPPTYPE_INT32:
      return static_cast<size_t>(static_cast<int64_t>(key.val_.int32_value));
    case FieldDescriptor::CPPTYPE_UINT32:
      return static_cast<size_t>(key.val_.uint32_value);
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
      return static_cast<size_t>(key.val_.uint64_value);
    case FieldDescriptor::CPPTYPE_BOOL:
      return key.val_.bool_value ? 1 : 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return std::hash<std::string>()(key.val_.string_value);
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
    case FieldDescriptor::CPPTYPE_MESSAGE:
      msg::MapKeyUnsupported("Unsupported");
    default:
      msg::MapKeyUnsupported("Can't get here.");
  }
}
