// RepeatedFieldAccessor: type-erased access to one repeated field's container, for callers that
// know only the field's descriptor (Reflection::RepeatedFieldAccessor gives the accessor of a
// field; reflection gives its container). There is one stateless accessor per storage kind,
// created once per process and shared by all threads; the containers follow their message's
// rules (writes need the message exclusively).
//
// Values are untyped pointers to one value of the accessor's value type: T for primitive
// fields (int32 for enums), std::string for every string kind, Message for messages. Where no
// element can be handed out (Cords, string pieces), the value is written to the caller's scratch
// string and the returned pointer points there. Iterators are element indexes carried in a
// pointer. Indexes are not range-checked.
#ifndef MSG_INTERNAL_REPEATED_FIELD_ACCESSOR_H_
#define MSG_INTERNAL_REPEATED_FIELD_ACCESSOR_H_

namespace msg {
namespace internal {

class RepeatedFieldAccessor {
 public:
  using Field = void;
  using Value = void;
  using Iterator = void;

  virtual bool IsEmpty(const Field* data) const = 0;
  virtual int Size(const Field* data) const = 0;
  // The value at `index`: the element itself, or `scratch_space` filled with it.
  virtual const Value* Get(const Field* data, int index, Value* scratch_space) const = 0;
  virtual void Clear(Field* data) const = 0;
  virtual void Set(Field* data, int index, const Value* value) const = 0;
  virtual void Add(Field* data, const Value* value) const = 0;
  virtual void RemoveLast(Field* data) const = 0;
  virtual void SwapElements(Field* data, int index1, int index2) const = 0;
  // Exchanges the elements of two fields. String kinds may differ (the elements then move
  // through values); other accessors must be the same.
  virtual void Swap(Field* data, const RepeatedFieldAccessor* other_mutator,
                    Field* other_data) const = 0;
  virtual Iterator* BeginIterator(const Field* data) const = 0;
  virtual Iterator* EndIterator(const Field* data) const = 0;
  virtual Iterator* CopyIterator(const Field* data, const Iterator* iterator) const = 0;
  virtual Iterator* AdvanceIterator(const Field* data, Iterator* iterator) const = 0;
  virtual bool EqualsIterator(const Field* data, const Iterator* a, const Iterator* b) const = 0;
  virtual void DeleteIterator(const Field* data, Iterator* iterator) const = 0;
  virtual const Value* GetIteratorValue(const Field* data, const Iterator* iterator,
                                        Value* scratch_space) const = 0;

 protected:
  // Accessors live for the whole process and are never deleted through this interface.
  ~RepeatedFieldAccessor() = default;
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_REPEATED_FIELD_ACCESSOR_H_
