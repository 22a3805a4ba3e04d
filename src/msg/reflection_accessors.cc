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

// Supplies the whole iterator interface from two methods that derived classes provide, Size and
// Get. An iterator is just a number, so copying returns the same value and DeleteIterator has
// nothing to free. For three elements the walk runs 0, 1, 2 and stops at 3, the value EndIterator
// takes from Size. Index 0 is normally a null pointer, so a null iterator means the first
// position, not a failure.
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
  // Both accessors must hand out and take std::string values, as the casts below assume. With mine
  // holding a, b and other holding c, held keeps a, b; mine is cleared and receives c; other is
  // cleared and receives a, b.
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

// Where a kind's container lives in the field's storage: the storage itself, or (for a map
// field) its repeated entries, which reads bring up to date from the map and writes make the
// newer view.
template <typename Container>
struct HeldContainer {
  // The cast is unchecked: data must come from a field whose storage really is this container
  // type, which depends on RepeatedFieldAccessor choosing the matching accessor.
  static const Container& Of(const void* data) { return *static_cast<const Container*>(data); }
  static Container* Of(void* data) { return static_cast<Container*>(data); }
};

// The constness of data picks the overload: Size, IsEmpty and Get read, while the methods that
// take a non-const Field count as a write even when they change nothing.
struct MapEntries {
  static const RepeatedPtrField<MessageLite>& Of(const void* data) {
    return static_cast<const internal::MapFieldBase*>(data)->GetRepeatedField();
  }
  static RepeatedPtrField<MessageLite>* Of(void* data) {
    return static_cast<internal::MapFieldBase*>(data)->MutableRepeatedField();
  }
};

// How two fields of different kinds swap: string kinds through their values; any other pair is
// a misuse.
enum class CrossKindSwap { kThroughValues, kRefused };

// The operations every kind performs alike on its container (`Storage::Of`).
template <typename Storage, CrossKindSwap kCrossSwap>
class ContainerAccessor : public RandomAccessAccessor {
 public:
  bool IsEmpty(const Field* data) const override { return Storage::Of(data).size() == 0; }
  int Size(const Field* data) const override { return Storage::Of(data).size(); }
  void Clear(Field* data) const override { Storage::Of(data)->Clear(); }
  void RemoveLast(Field* data) const override { Storage::Of(data)->RemoveLast(); }
  void SwapElements(Field* data, int index1, int index2) const override {
    Storage::Of(data)->SwapElements(index1, index2);
  }
  void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
            Field* other_data) const override {
    // The branch is fixed per kind at compile time. Comparing addresses tells the kinds apart
    // because AccessorSingleton makes one object per accessor type: two plain string fields share
    // an accessor and fall through to the container's Swap, while a string field and a Cord field
    // go through values.
    if constexpr (kCrossSwap == CrossKindSwap::kThroughValues) {
      if (other_mutator != this) {
        SwapStringsThroughValues(this, data, other_mutator, other_data);
        return;
      }
    } else {
      // The untyped other_data would otherwise be cast to the wrong container type, so the process
      // stops here, before either side is touched.
      CHECK(this == other_mutator);
    }
    Storage::Of(data)->Swap(Storage::Of(other_data));
  }

 protected:
  ~ContainerAccessor() = default;
};

// Elements are stored as T itself, so values cross the interface as pointers to T, and the scratch
// is not used. The Field and Value aliases are needed because the base depends on T, and plain
// lookup does not find names inherited from such a base.
template <typename T>
class PrimitiveAccessor final
    : public ContainerAccessor<HeldContainer<RepeatedField<T>>, CrossKindSwap::kRefused> {
  using Values = HeldContainer<RepeatedField<T>>;

 public:
  using Field = RepeatedFieldAccessor::Field;
  using Value = RepeatedFieldAccessor::Value;
  const Value* Get(const Field* data, int index, Value*) const override {
    return &Values::Of(data).Get(index);
  }
  void Set(Field* data, int index, const Value* value) const override {
    Values::Of(data)->Set(index, *static_cast<const T*>(value));
  }
  void Add(Field* data, const Value* value) const override {
    Values::Of(data)->Add(*static_cast<const T*>(value));
  }
};

using Cords = HeldContainer<RepeatedField<core::Cord>>;

class CordAccessor final : public ContainerAccessor<Cords, CrossKindSwap::kThroughValues> {
 public:
  // The scratch must point to a std::string. The result is that string, so it holds only until the
  // scratch is used again, and changing it leaves the stored Cord as it was.
  const Value* Get(const Field* data, int index, Value* scratch_space) const override {
    auto* scratch = static_cast<std::string*>(scratch_space);
    core::CopyCordToString(Cords::Of(data).Get(index), scratch);
    return scratch;
  }
  void Set(Field* data, int index, const Value* value) const override {
    *Cords::Of(data)->Mutable(index) = core::Cord(*static_cast<const std::string*>(value));
  }
  void Add(Field* data, const Value* value) const override {
    Cords::Of(data)->Add(core::Cord(*static_cast<const std::string*>(value)));
  }
};

using Strings = HeldContainer<RepeatedPtrField<std::string>>;

class StringAccessor final : public ContainerAccessor<Strings, CrossKindSwap::kThroughValues> {
 public:
  const Value* Get(const Field* data, int index, Value*) const override {
    return &Strings::Of(data).Get(index);
  }
  void Set(Field* data, int index, const Value* value) const override {
    std::string* element = Strings::Of(data)->Mutable(index);
    // A value obtained from Get may be this very element, and then there is nothing to copy.
    if (element != value) *element = *static_cast<const std::string*>(value);
  }
  void Add(Field* data, const Value* value) const override {
    // Copies the caller's string and gives the copy to the container, which owns it from then on;
    // the caller keeps its own.
    Strings::Of(data)->AddAllocated(new std::string(*static_cast<const std::string*>(value)));
  }
};

using Pieces = HeldContainer<RepeatedPtrField<internal::StringPieceField>>;

class StringPieceAccessor final
    : public ContainerAccessor<Pieces, CrossKindSwap::kThroughValues> {
 public:
  const Value* Get(const Field* data, int index, Value* scratch_space) const override {
    auto* scratch = static_cast<std::string*>(scratch_space);
    scratch->assign(Pieces::Of(data).Get(index).Get());
    return scratch;
  }
  void Set(Field* data, int index, const Value* value) const override {
    Pieces::Of(data)->Mutable(index)->CopyFrom(*static_cast<const std::string*>(value));
  }
  void Add(Field* data, const Value* value) const override {
    auto* element = new internal::StringPieceField();
    element->CopyFrom(*static_cast<const std::string*>(value));
    Pieces::Of(data)->AddAllocated(element);
  }
};

// Sub-messages, held in the field or, for a map field, as its entry messages.
template <typename Storage>
class MessageAccessor final : public ContainerAccessor<Storage, CrossKindSwap::kRefused> {
 public:
  using Field = RepeatedFieldAccessor::Field;
  using Value = RepeatedFieldAccessor::Value;
  const Value* Get(const Field* data, int index, Value*) const override {
    // Converted to Message before it becomes an untyped pointer, because Set and Add cast their
    // untyped values back to Message, not to MessageLite.
    return static_cast<const Message*>(&Storage::Of(data).Get(index));
  }
  void Set(Field* data, int index, const Value* value) const override {
    auto* element = static_cast<Message*>(Storage::Of(data)->Mutable(index));
    const auto* from = static_cast<const Message*>(value);
    // Without this return, setting an element to itself would clear the source before the merge.
    if (element == from) return;
    // A merge keeps what the source leaves unset and appends to repeated fields, so without Clear
    // old content would survive: an element with v set to 1 would still have it after being set
    // from an empty message.
    element->Clear();
    element->CheckTypeAndMergeFrom(*from);
  }
  void Add(Field* data, const Value* value) const override {
    const auto* from = static_cast<const Message*>(value);
    RepeatedPtrField<MessageLite>* elements = Storage::Of(data);
    // Made on the container's arena, so that the container owns it as it owns the others.
    MessageLite* element = from->New(elements->GetArena());
    // New gives an empty message of the source's own type, so the accessor need not know that
    // type; the merge then fills it.
    element->CheckTypeAndMergeFrom(*from);
    elements->AddAllocated(element);
  }
};

// A map field seen as its repeated entry messages.
using MapFieldAccessor = MessageAccessor<MapEntries>;

// One object per accessor type, made on first use and returned on each later call; Swap relies on
// this when it compares addresses.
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
      // The ctype option decides which container holds the strings, so it has to pick the accessor
      // too; a value outside these three leaves both switches and ends in the fatal log.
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
      // Has to come before the general message case: a map field's storage is a MapFieldBase,
      // which the plain accessor would cast to a RepeatedPtrField. The test of type() keeps out
      // groups, which share CPPTYPE_MESSAGE.
      if (field->type() == FieldDescriptor::TYPE_MESSAGE && field->is_map_message_type()) {
        return AccessorSingleton<MapFieldAccessor>();
      }
      // One accessor serves sub-messages of different types, since it handles the elements through
      // MessageLite and Message.
      return AccessorSingleton<MessageAccessor<HeldContainer<RepeatedPtrField<MessageLite>>>>();
  }
  LOG(FATAL) << "Should not reach here.";
  return nullptr;
}

}  // namespace msg
