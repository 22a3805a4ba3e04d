// RepeatedPtrFieldBase: the pointer array behind repeated string, string-piece and message
// fields, and RepeatedPtrField of std::string, MessageLite and internal::StringPieceField, and of
// each generated message class (a typed face of the MessageLite one).
//
// Invariants: 0 <= current size <= allocated size <= total size. Elements [0, current size) are
// in use; [current size, allocated size) are cleared elements kept for reuse; every allocated
// element belongs to the field, or to its arena. The array (an 8-byte header holding the
// allocated size, then total size pointers) grows like a RepeatedField of 8-byte elements:
// capacity 1, then 2 * total + 1. On an arena nothing is freed one by one.
//
// A heap string or message field the parser fills may hold its elements in element blocks: one
// allocation for the strings (or the messages, of a class that allows it: MessageLite::
// InPlaceSize) of a run of elements parsed together, owned by the field and freed with it (at
// most kMaxBlocks of them). Its array then has one more pointer after the total size, the head
// of the block list, and its header's second word is nonzero: 2 when the array itself lies in a
// block's allocation (a field's first array, made with its first block), which frees it with the
// block, 1 otherwise. An element in a block is destroyed in place, never deleted; nothing hands
// one out as the caller's to delete, and an element appended later never displaces (and frees)
// one.
// Not thread-safe.
#ifndef MSG_REPEATED_PTR_FIELD_H_
#define MSG_REPEATED_PTR_FIELD_H_

#include <climits>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "msg/arena.h"

namespace msg {

class MessageLite;

namespace internal {

class StringPieceField;
class TcParser;

class RepeatedPtrFieldBase {
 public:
  static constexpr size_t kRepHeaderSize = 8;
  static constexpr int kMaxDoubledTotal = static_cast<int>((INT_MAX - kRepHeaderSize) / 2);

  constexpr RepeatedPtrFieldBase() = default;
  explicit RepeatedPtrFieldBase(Arena* arena) : arena_(arena) {}
  RepeatedPtrFieldBase(const RepeatedPtrFieldBase&) = delete;
  RepeatedPtrFieldBase& operator=(const RepeatedPtrFieldBase&) = delete;

  int size() const { return current_size_; }
  int Capacity() const { return total_size_; }
  int allocated_size() const { return rep_ == nullptr ? 0 : rep_->allocated_size; }
  Arena* GetArena() const { return arena_; }

  // Makes room for n more elements; the slot at the current size.
  void** InternalExtend(int n) { return InternalExtend(n, false); }
  // Grows once so that n elements fit.
  void Reserve(int n) {
    if (n > current_size_) InternalExtend(n - current_size_);
  }
  // Appends an allocated element; only when no cleared element is left for reuse.
  void* AddOutOfLineHelper(void* element);
  // Places `element` (owned as the container owns its elements) right after the live elements:
  // a cleared element in that slot moves to the end, or, when the array holds no free slot, is
  // freed with `delete_cleared` (heap containers; an arena keeps it).
  void UnsafeArenaAddAllocated(void* element, void (*delete_cleared)(void*));
  void SwapElements(int i, int j) { std::swap(rep_->elements[i], rep_->elements[j]); }
  // Exchanges the contents of two containers on the same arena (or both on the heap).
  void InternalSwap(RepeatedPtrFieldBase* other) {
    std::swap(current_size_, other->current_size_);
    std::swap(total_size_, other->total_size_);
    std::swap(rep_, other->rep_);
  }

  // Marks every element cleared (kept for reuse); the caller empties them.
  void ClearNonDestructive() { current_size_ = 0; }
  // Whether the element array exists, and each allocated element (cleared ones included), for
  // memory accounting.
  bool has_element_array() const { return rep_ != nullptr; }
  template <typename Fn>
  void ForEachAllocated(Fn fn) const {
    for (int i = 0; i < allocated_size(); ++i) fn(rep_->elements[i]);
  }

 protected:
  friend class TcParser;  // reuses cleared elements and appends block elements

  struct Rep {
    int allocated_size;
    int has_blocks;  // heap arrays only (0, 1, or 2: lies in a block); else unused
    void* elements[1];  // total size entries (and the blocks' head when they exist)
  };

  // An element block of a heap field: its slots after the header, and after them the field's
  // array when the block was made with it; `bytes` is the allocation's size.
  struct ElementBlock {
    ElementBlock* next;
    size_t bytes;
    void* slots() { return this + 1; }
  };
  static constexpr int kMaxBlocks = 4;
  static constexpr int kArrayInBlock = 2;

  bool HasBlocks() const { return arena_ == nullptr && rep_ != nullptr && rep_->has_blocks != 0; }
  ElementBlock*& blocks() { return reinterpret_cast<ElementBlock*&>(rep_->elements[total_size_]); }
  // Heap fields: makes room for n more elements in an array that can own element blocks and
  // returns the n unconstructed slots, of `slot_bytes` each (a multiple of 8), of a new block,
  // or null when the field has kMaxBlocks blocks already (then only the room is made). A field
  // without an array gets one of exactly n elements in the block's allocation.
  void* ExtendWithBlock(int n, size_t slot_bytes);
  // Whether `element` lies in one of the field's blocks.
  bool InBlock(const void* element);
  // Destroys each allocated element of a field with blocks: in place when it lies in a block
  // (the newest block's range checked first, where a parsed field's elements usually lie), else
  // with `destroy_owned`; then frees the array and the blocks.
  template <typename T>
  void DestroyElementsAndBlocks(void (*destroy_owned)(T*)) {
    const ElementBlock* newest = blocks();
    const auto begin = reinterpret_cast<uintptr_t>(newest) + sizeof(ElementBlock);
    const auto end = newest == nullptr ? 0 : reinterpret_cast<uintptr_t>(newest) + newest->bytes;
    for (int i = 0; i < rep_->allocated_size; ++i) {
      T* e = static_cast<T*>(element(i));
      const auto at = reinterpret_cast<uintptr_t>(e);
      if ((at >= begin && at < end) || InBlock(e)) {
        e->~T();
      } else {
        destroy_owned(e);
      }
    }
    FreeRepAndBlocks();
  }
  // Frees the array and the blocks (their elements destroyed before).
  void FreeRepAndBlocks();
  // Before a heap element is placed after the live ones: a field whose array is full of live and
  // cleared elements grows, so that no cleared element (which may lie in a block) is freed.
  void MakeRoomBesideCleared() {
    if (HasBlocks() && rep_->allocated_size == total_size_ && current_size_ < total_size_) {
      InternalExtend(total_size_ + 1 - current_size_);
    }
  }

  void* element(int i) const { return rep_->elements[i]; }
  // The next cleared element, made current, or null when there is none.
  void* TakeCleared() {
    if (rep_ == nullptr || current_size_ == rep_->allocated_size) return nullptr;
    return rep_->elements[current_size_++];
  }
  // Frees the array of a heap field (its elements are the caller's), leaving it empty.
  void FreeRep();
  // InternalExtend, with room for the element blocks' head when `with_blocks` (a heap field's
  // array keeps the head once it has one).
  void** InternalExtend(int n, bool with_blocks);

  Arena* arena_ = nullptr;
  int current_size_ = 0;
  int total_size_ = 0;
  Rep* rep_ = nullptr;
};

}  // namespace internal

template <typename Element>
class RepeatedPtrField;

template <>
class RepeatedPtrField<std::string> : private internal::RepeatedPtrFieldBase {
 public:
  RepeatedPtrField() = default;
  explicit RepeatedPtrField(Arena* arena) : RepeatedPtrFieldBase(arena) {}
  ~RepeatedPtrField();

  using RepeatedPtrFieldBase::Capacity;
  using RepeatedPtrFieldBase::GetArena;
  using RepeatedPtrFieldBase::Reserve;
  using RepeatedPtrFieldBase::size;
  using RepeatedPtrFieldBase::has_element_array;
  using RepeatedPtrFieldBase::ForEachAllocated;

  const std::string& Get(int i) const { return *static_cast<std::string*>(element(i)); }
  std::string* Mutable(int i) { return static_cast<std::string*>(element(i)); }

  using RepeatedPtrFieldBase::SwapElements;

  // A new element: the next cleared string when there is one, else a new empty string.
  std::string* Add();
  void Add(std::string value) { *Add() = std::move(value); }
  // Appends a heap string, which the container owns (its arena deletes it, when it has one).
  void AddAllocated(std::string* value);
  // Exchanges the elements of two containers; across arenas they are copied.
  void Swap(RepeatedPtrField* other);

  // Empties every element and keeps them for reuse.
  void Clear();
  // Empties the last element and keeps it for reuse; the field must not be empty.
  void RemoveLast() { Mutable(--current_size_)->clear(); }

  bool empty() const { return size() == 0; }

  // Reads the strings in index order.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    const_iterator(const RepeatedPtrField* field, int index) : field_(field), index_(index) {}

    reference operator*() const { return field_->Get(index_); }
    pointer operator->() const { return &field_->Get(index_); }
    reference operator[](difference_type n) const {
      return field_->Get(index_ + static_cast<int>(n));
    }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) { return const_iterator(field_, index_++); }
    const_iterator& operator--() { return --index_, *this; }
    const_iterator operator--(int) { return const_iterator(field_, index_--); }
    const_iterator& operator+=(difference_type n) { return index_ += static_cast<int>(n), *this; }
    const_iterator& operator-=(difference_type n) { return index_ -= static_cast<int>(n), *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.index_ - b.index_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    const RepeatedPtrField* field_ = nullptr;
    int index_ = 0;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
};

// Repeated messages of one type, held as MessageLite pointers; new elements come from a
// prototype's New on the field's arena.
template <>
class RepeatedPtrField<MessageLite> : private internal::RepeatedPtrFieldBase {
 public:
  RepeatedPtrField() = default;
  explicit RepeatedPtrField(Arena* arena) : RepeatedPtrFieldBase(arena) {}
  ~RepeatedPtrField();

  using RepeatedPtrFieldBase::Capacity;
  using RepeatedPtrFieldBase::GetArena;
  using RepeatedPtrFieldBase::Reserve;
  using RepeatedPtrFieldBase::size;
  using RepeatedPtrFieldBase::has_element_array;
  using RepeatedPtrFieldBase::ForEachAllocated;

  const MessageLite& Get(int i) const { return *static_cast<MessageLite*>(element(i)); }
  MessageLite* Mutable(int i) { return static_cast<MessageLite*>(element(i)); }

  // The next cleared element made current, or null when none is kept.
  MessageLite* AddFromCleared() { return static_cast<MessageLite*>(TakeCleared()); }
  // A new element: a cleared one when kept, else `prototype`'s New on the field's arena.
  MessageLite* Add(const MessageLite& prototype);
  // Appends `message`, which belongs to the field's arena (or to the field on the heap).
  void AddAllocated(MessageLite* message);
  using RepeatedPtrFieldBase::SwapElements;
  // Exchanges the elements of two containers; across arenas they are copied.
  void Swap(RepeatedPtrField* other);

  // Clears every element and keeps them for reuse.
  void Clear();
  // Clears the last element and keeps it for reuse; the field must not be empty.
  void RemoveLast();
};

// Repeated messages of the generated class `Element`: RepeatedPtrField<MessageLite> itself (no
// member of its own, so parse tables, reflection and code written against the untyped container
// reach it as that), with typed elements, Add without a prototype (the class's default instance)
// and iteration in index order.
template <typename Element>
class RepeatedPtrField final : public RepeatedPtrField<MessageLite> {
  using Base = RepeatedPtrField<MessageLite>;

  // An index into the container, read as the element there.
  template <typename Value, typename Container>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<Value>;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(Container* field, int index) : field_(field), index_(index) {}
    // A const iterator from a mutable one.
    template <typename V, typename C,
              typename = std::enable_if_t<std::is_convertible_v<C*, Container*>>>
    Iterator(const Iterator<V, C>& other) : field_(other.field_), index_(other.index_) {}

    reference operator*() const { return (*field_)[index_]; }
    pointer operator->() const { return &(*field_)[index_]; }
    reference operator[](difference_type n) const {
      return (*field_)[index_ + static_cast<int>(n)];
    }
    Iterator& operator++() { return ++index_, *this; }
    Iterator operator++(int) { return Iterator(field_, index_++); }
    Iterator& operator--() { return --index_, *this; }
    Iterator operator--(int) { return Iterator(field_, index_--); }
    Iterator& operator+=(difference_type n) { return index_ += static_cast<int>(n), *this; }
    Iterator& operator-=(difference_type n) { return index_ -= static_cast<int>(n), *this; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return a.index_ - b.index_;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

   private:
    template <typename V, typename C>
    friend class Iterator;
    Container* field_ = nullptr;
    int index_ = 0;
  };

 public:
  using value_type = Element;
  using iterator = Iterator<Element, RepeatedPtrField>;
  using const_iterator = Iterator<const Element, const RepeatedPtrField>;

  RepeatedPtrField() = default;
  explicit RepeatedPtrField(Arena* arena) : Base(arena) {}

  const Element& Get(int i) const { return static_cast<const Element&>(Base::Get(i)); }
  Element* Mutable(int i) { return static_cast<Element*>(Base::Mutable(i)); }
  const Element& operator[](int i) const { return Get(i); }
  Element& operator[](int i) { return *Mutable(i); }

  // A new element: a cleared one when kept, else a new one on the field's arena.
  Element* Add() { return static_cast<Element*>(Base::Add(Element::default_instance())); }
  using Base::Add;
  // Appends `message`, which belongs to the field's arena (or to the field on the heap).
  void AddAllocated(Element* message) { Base::AddAllocated(message); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
};

// Repeated string-piece fields: each element a StringPieceField owned by the field (on its arena
// when it has one), as the parser makes them.
template <>
class RepeatedPtrField<internal::StringPieceField> : private internal::RepeatedPtrFieldBase {
 public:
  RepeatedPtrField() = default;
  explicit RepeatedPtrField(Arena* arena) : RepeatedPtrFieldBase(arena) {}
  ~RepeatedPtrField();

  using RepeatedPtrFieldBase::Capacity;
  using RepeatedPtrFieldBase::GetArena;
  using RepeatedPtrFieldBase::size;
  using RepeatedPtrFieldBase::has_element_array;
  using RepeatedPtrFieldBase::ForEachAllocated;

  const internal::StringPieceField& Get(int i) const {
    return *static_cast<internal::StringPieceField*>(element(i));
  }
  internal::StringPieceField* Mutable(int i) {
    return static_cast<internal::StringPieceField*>(element(i));
  }
  // A new empty element: a cleared one when kept, else a new one on the field's arena.
  internal::StringPieceField* Add();
  // Appends a heap element, which the container owns (its arena deletes it, when it has one).
  void AddAllocated(internal::StringPieceField* value);
  using RepeatedPtrFieldBase::SwapElements;
  // Exchanges the elements of two containers; across arenas they are copied.
  void Swap(RepeatedPtrField* other);

  // Empties every element and keeps them for reuse; heap elements free their buffers.
  void Clear();
  // Clears the last element as StringPieceField::Clear does and keeps it for reuse; the field
  // must not be empty.
  void RemoveLast();
};

}  // namespace msg

#endif  // MSG_REPEATED_PTR_FIELD_H_
