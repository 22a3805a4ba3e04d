// The repeated-field accessors behind Reflection::RepeatedFieldAccessor: one stateless object per
// storage kind (primitive values, Cords, strings, string pieces, messages).
#include <cstdint>
#include <string>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/repeated_field_accessor.h"
#include "msg/internal/string_piece_field.h"
#include "msg/map_field.h"
#include "msg/reflection.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

using internal::RepeatedFieldAccessor;

// Iterators are element indexes carried in the pointer's value.
void* IndexIterator(intptr_t index) { return reinterpret_cast<void*>(index); }
intptr_t IteratorIndex(const void* iterator) { return reinterpret_cast<intptr_t>(iterator); }

class RandomAccessAccessor : public RepeatedFieldAccessor {
 public:
  Iterator* BeginIterator(const Field*) const final { return IndexIterator(0); }
  Iterator* EndIterator(const Field* data) const final { return IndexIterator(Size(data)); }
  Iterator* CopyIterator(const Field*, const Iterator* iterator) const final {
    return const_cast<Iterator*>(iterator);
  }
  Iterator* AdvanceIterator(const Field*, Iterator* iterator) const final {
    return IndexIterator(IteratorIndex(iterator) + 1);
  }
  bool EqualsIterator(const Field*, const Iterator* a, const Iterator* b) const final {
    return a == b;
  }
  void DeleteIterator(const Field*, Iterator*) const final {}
  const Value* GetIteratorValue(const Field* data, const Iterator* iterator,
                                Value* scratch_space) const final {
    return Get(data, static_cast<int>(IteratorIndex(iterator)), scratch_space);
  }

 protected:
  ~RandomAccessAccessor() = default;
};

// Exchanges the elements of two string fields of different kinds through their values: each
// ends with the other's former elements in their former order.
void SwapStringsThroughValues(const RepeatedFieldAccessor* mine, void* my_data,
                              const RepeatedFieldAccessor* other, void* other_data) {
  std::vector<std::string> held;
  std::string scratch;
  for (int i = 0; i < mine->Size(my_data); ++i) {
    held.push_back(*static_cast<const std::string*>(mine->Get(my_data, i, &scratch)));
  }
  mine->Clear(my_data);
  for (int i = 0; i < other->Size(other_data); ++i) {
    const std::string value = *static_cast<const std::string*>(other->Get(other_data, i, &scratch));
    mine->Add(my_data, &value);
  }
  other->Clear(other_data);
  for (const std::string& value : held) other->Add(other_data, &value);
}

template <typename T>
class PrimitiveAccessor final : public RandomAccessAccessor {
 public:
  bool IsEmpty(const Field* data) const override { return Of(data).empty(); }
  int Size(const Field* data) const override { return Of(data).size(); }
  const Value* Get(const Field* data, int index, Value*) const override {
    return &Of(data).Get(index);
  }
  void Clear(Field* data) const override { Of(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    Of(data)->Set(index, *static_cast<const T*>(value));
  }
  void Add(Field* data, const Value* value) const override {
    Of(data)->Add(*static_cast<const T*>(value));
  }
  void RemoveLast(Field* data) const override { Of(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    Of(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override {
    CHECK(this == other_mutator);
    Of(data)->Swap(Of(other_data));
  }

 private:
  static const RepeatedField<T>& Of(const Field* data) {
    return *static_cast<const RepeatedField<T>*>(data);
  }
  static RepeatedField<T>* Of(Field* data) { return static_cast<RepeatedField<T>*>(data); }
};

class CordAccessor final : public RandomAccessAccessor {
 public:
  bool IsEmpty(const Field* data) const override { return Of(data).empty(); }
  int Size(const Field* data) const override { return Of(data).size(); }
  const Value* Get(const Field* data, int index, Value* scratch_space) const override {
    auto* scratch = static_cast<std::string*>(scratch_space);
    core::CopyCordToString(Of(data).Get(index), scratch);
    return scratch;
  }
  void Clear(Field* data) const override { Of(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    *Of(data)->Mutable(index) = core::Cord(*static_cast<const std::string*>(value));
  }
  void Add(Field* data, const Value* value) const override {
    Of(data)->Add(core::Cord(*static_cast<const std::string*>(value)));
  }
  void RemoveLast(Field* data) const override { Of(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    Of(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override {
    if (other_mutator == this) {
      Of(data)->Swap(Of(other_data));
      return;
    }
    SwapStringsThroughValues(this, data, other_mutator, other_data);
  }

 private:
  static const RepeatedField<core::Cord>& Of(const Field* data) {
    return *static_cast<const RepeatedField<core::Cord>*>(data);
  }
  static RepeatedField<core::Cord>* Of(Field* data) {
    return static_cast<RepeatedField<core::Cord>*>(data);
  }
};

class StringAccessor final : public RandomAccessAccessor {
 public:
  bool IsEmpty(const Field* data) const override { return Of(data).size() == 0; }
  int Size(const Field* data) const override { return Of(data).size(); }
  const Value* Get(const Field* data, int index, Value*) const override {
    return &Of(data).Get(index);
  }
  void Clear(Field* data) const override { Of(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    std::string* element = Of(data)->Mutable(index);
    if (element != value) *element = *static_cast<const std::string*>(value);
  }
  void Add(Field* data, const Value* value) const override {
    Of(data)->AddAllocated(new std::string(*static_cast<const std::string*>(value)));
  }
  void RemoveLast(Field* data) const override { Of(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    Of(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override {
    if (other_mutator == this) {
      Of(data)->Swap(Of(other_data));
      return;
    }
    SwapStringsThroughValues(this, data, other_mutator, other_data);
  }

 private:
  static const RepeatedPtrField<std::string>& Of(const Field* data) {
    return *static_cast<const RepeatedPtrField<std::string>*>(data);
  }
  static RepeatedPtrField<std::string>* Of(Field* data) {
    return static_cast<RepeatedPtrField<std::string>*>(data);
  }
};

class StringPieceAccessor final : public RandomAccessAccessor {
 public:
  bool IsEmpty(const Field* data) const override { return Of(data).size() == 0; }
  int Size(const Field* data) const override { return Of(data).size(); }
  const Value* Get(const Field* data, int index, Value* scratch_space) const override {
    auto* scratch = static_cast<std::string*>(scratch_space);
    scratch->assign(Of(data).Get(index).Get());
    return scratch;
  }
  void Clear(Field* data) const override { Of(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    Of(data)->Mutable(index)->CopyFrom(*static_cast<const std::string*>(value));
  }
  void Add(Field* data, const Value* value) const override {
    auto* element = new internal::StringPieceField();
    element->CopyFrom(*static_cast<const std::string*>(value));
    Of(data)->AddAllocated(element);
  }
  void RemoveLast(Field* data) const override { Of(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    Of(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override {
    if (other_mutator == this) {
      Of(data)->Swap(Of(other_data));
      return;
    }
    SwapStringsThroughValues(this, data, other_mutator, other_data);
  }

 private:
  using Pieces = RepeatedPtrField<internal::StringPieceField>;
  static const Pieces& Of(const Field* data) { return *static_cast<const Pieces*>(data); }
  static Pieces* Of(Field* data) { return static_cast<Pieces*>(data); }
};

class MessageAccessor final : public RandomAccessAccessor {
 public:
  bool IsEmpty(const Field* data) const override { return Of(data).size() == 0; }
  int Size(const Field* data) const override { return Of(data).size(); }
  const Value* Get(const Field* data, int index, Value*) const override {
    return static_cast<const Message*>(&Of(data).Get(index));
  }
  void Clear(Field* data) const override { Of(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    auto* element = static_cast<Message*>(Of(data)->Mutable(index));
    const auto* from = static_cast<const Message*>(value);
    if (element == from) return;
    element->Clear();
    element->CheckTypeAndMergeFrom(*from);
  }
  void Add(Field* data, const Value* value) const override {
    const auto* from = static_cast<const Message*>(value);
    // Made on the container's arena, so that the container owns it as it owns the others.
    MessageLite* element = from->New(Of(data)->GetArena());
    element->CheckTypeAndMergeFrom(*from);
    Of(data)->AddAllocated(element);
  }
  void RemoveLast(Field* data) const override { Of(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    Of(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override {
    CHECK(this == other_mutator);
    Of(data)->Swap(Of(other_data));
  }

 private:
  static const RepeatedPtrField<MessageLite>& Of(const Field* data) {
    return *static_cast<const RepeatedPtrField<MessageLite>*>(data);
  }
  static RepeatedPtrField<MessageLite>* Of(Field* data) {
    return static_cast<RepeatedPtrField<MessageLite>*>(data);
  }
};

// A map field seen as its repeated entry messages: reads bring the entries up to date from the
// map, writes make them the newer view.
class MapFieldAccessor final : public RandomAccessAccessor {
 public:
  bool IsEmpty(const Field* data) const override { return Entries(data).size() == 0; }
  int Size(const Field* data) const override { return Entries(data).size(); }
  const Value* Get(const Field* data, int index, Value*) const override {
    return static_cast<const Message*>(&Entries(data).Get(index));
  }
  void Clear(Field* data) const override { Entries(data)->Clear(); }
  void Set(Field* data, int index, const Value* value) const override {
    auto* entry = static_cast<Message*>(Entries(data)->Mutable(index));
    const auto* from = static_cast<const Message*>(value);
    if (entry == from) return;
    entry->Clear();
    entry->CheckTypeAndMergeFrom(*from);
  }
  void Add(Field* data, const Value* value) const override {
    const auto* from = static_cast<const Message*>(value);
    RepeatedPtrField<MessageLite>* entries = Entries(data);
    MessageLite* entry = from->New(entries->GetArena());
    entry->CheckTypeAndMergeFrom(*from);
    entries->AddAllocated(entry);
  }
  void RemoveLast(Field* data) const override { Entries(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    Entries(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override {
    CHECK(this == other_mutator);
    Entries(data)->Swap(Entries(other_data));
  }

 private:
  static const RepeatedPtrField<MessageLite>& Entries(const Field* data) {
    return static_cast<const internal::MapFieldBase*>(data)->GetRepeatedField();
  }
  static RepeatedPtrField<MessageLite>* Entries(Field* data) {
    return static_cast<internal::MapFieldBase*>(data)->MutableRepeatedField();
  }
};

template <typename Accessor>
const RepeatedFieldAccessor* AccessorSingleton() {
  static const Accessor accessor;
  return &accessor;
}

}  // namespace

const internal::RepeatedFieldAccessor* Reflection::RepeatedFieldAccessor(
    const FieldDescriptor* field) const {
  CHECK(field->is_repeated());
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM:
      return AccessorSingleton<PrimitiveAccessor<int32_t>>();
    case FieldDescriptor::CPPTYPE_INT64:
      return AccessorSingleton<PrimitiveAccessor<int64_t>>();
    case FieldDescriptor::CPPTYPE_UINT32:
      return AccessorSingleton<PrimitiveAccessor<uint32_t>>();
    case FieldDescriptor::CPPTYPE_UINT64:
      return AccessorSingleton<PrimitiveAccessor<uint64_t>>();
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return AccessorSingleton<PrimitiveAccessor<double>>();
    case FieldDescriptor::CPPTYPE_FLOAT:
      return AccessorSingleton<PrimitiveAccessor<float>>();
    case FieldDescriptor::CPPTYPE_BOOL:
      return AccessorSingleton<PrimitiveAccessor<bool>>();
    case FieldDescriptor::CPPTYPE_STRING:
      switch (field->options().ctype()) {
        case FieldOptions_STRING:
          return AccessorSingleton<StringAccessor>();
        case FieldOptions_CORD:
          return AccessorSingleton<CordAccessor>();
        case FieldOptions_STRING_PIECE:
          return AccessorSingleton<StringPieceAccessor>();
        default:
          break;
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (field->type() == FieldDescriptor::TYPE_MESSAGE && field->is_map_message_type()) {
        return AccessorSingleton<MapFieldAccessor>();
      }
      return AccessorSingleton<MessageAccessor>();
  }
  LOG(FATAL) << "Should not reach here.";
  return nullptr;
}

}  // namespace msg
