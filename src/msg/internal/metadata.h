// InternalMetadata: the one word of a message that names its arena and, once it has any, its
// unknown fields. The word is the arena pointer (null for the heap) or, with its low bit set,
// the address of a container holding the arena and the unknown fields: for lite messages a
// std::string of raw wire bytes. The container is made on the message's arena (which destroys
// it) or on the heap (Delete frees it). Messages with descriptors keep an UnknownFieldSet there
// instead, through the templated forms (TypedContainer<T>); one message uses one form only.
//
// Belongs to its message: not thread-safe for writing.
#ifndef MSG_INTERNAL_METADATA_H_
#define MSG_INTERNAL_METADATA_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "msg/arena.h"
#include "msg/internal/arena_string_ptr.h"

namespace msg {
namespace internal {

class InternalMetadata {
 public:
  struct Container {
    Arena* arena;
    std::string unknown_fields;
  };
  static_assert(sizeof(Container) == 8 + sizeof(std::string));

  constexpr InternalMetadata() : word_(0) {}
  explicit InternalMetadata(Arena* arena) : word_(reinterpret_cast<uintptr_t>(arena)) {}
  InternalMetadata(const InternalMetadata&) = delete;
  InternalMetadata& operator=(const InternalMetadata&) = delete;

  Arena* arena() const {
    return HasContainer() ? container()->arena : reinterpret_cast<Arena*>(word_);
  }
  bool have_unknown_fields() const { return HasContainer(); }
  const std::string& unknown_fields() const {
    return HasContainer() ? container()->unknown_fields : fixed_address_empty_string;
  }
  std::string* mutable_unknown_fields() {
    return HasContainer() ? &container()->unknown_fields : &MakeContainer()->unknown_fields;
  }

  // Empties the unknown fields (when there are any).
  void Clear() {
    if (HasContainer()) DoClear();
  }
  // Appends `other`'s unknown fields (when it has any).
  void MergeFrom(const InternalMetadata& other) {
    if (other.HasContainer()) DoMergeFrom(std::string_view(other.container()->unknown_fields));
  }
  // Frees a heap container; the message's destructor calls it.
  void Delete() {
    if (HasContainer() && container()->arena == nullptr) delete container();
  }
  void Swap(InternalMetadata* other) { std::swap(word_, other->word_); }

  // The slow paths: both make the container when there is none.
  void DoClear() { mutable_unknown_fields()->clear(); }
  void DoMergeFrom(std::string_view other) { mutable_unknown_fields()->append(other); }

  // The container of a message whose unknown fields are a T (an UnknownFieldSet).
  template <typename T>
  struct TypedContainer {
    Arena* arena;
    T unknown_fields;
  };

  // The unknown fields kept as a T; `empty` when there is no container.
  template <typename T>
  const T& unknown_fields(const T& empty) const {
    return HasContainer() ? typed_container<T>()->unknown_fields : empty;
  }
  template <typename T>
  T* mutable_unknown_fields() {
    return HasContainer() ? &typed_container<T>()->unknown_fields
                          : mutable_unknown_fields_slow<T>();
  }
  // Empties the T set, making the container when there is none.
  template <typename T>
  void DoClear() {
    T* unknown = mutable_unknown_fields<T>();
    if (!unknown->empty()) unknown->Clear();
  }
  // Appends copies of `other`'s records, making the container when there is none.
  template <typename T>
  void DoMergeFrom(const T& other) {
    mutable_unknown_fields<T>()->MergeFrom(other);
  }
  // Makes the container (on the message's arena, which destroys it, or on the heap).
  template <typename T>
  T* mutable_unknown_fields_slow() {
    Arena* owner = arena();
    auto* c = Arena::Create<TypedContainer<T>>(owner);
    c->arena = owner;
    word_ = reinterpret_cast<uintptr_t>(c) | kContainerBit;
    return &c->unknown_fields;
  }
  // For a message's destructor: frees a heap container and returns the message's arena (the
  // arena frees its own container, and the word becomes the arena again).
  template <typename T>
  Arena* DeleteOutOfLineHelper() {
    if (!HasContainer()) return reinterpret_cast<Arena*>(word_);
    auto* c = typed_container<T>();
    Arena* owner = c->arena;
    if (owner == nullptr) delete c;
    word_ = reinterpret_cast<uintptr_t>(owner);
    return owner;
  }

 private:
  static constexpr uintptr_t kContainerBit = 1;

  bool HasContainer() const { return (word_ & kContainerBit) != 0; }
  Container* container() const { return reinterpret_cast<Container*>(word_ & ~kContainerBit); }
  template <typename T>
  TypedContainer<T>* typed_container() const {
    return reinterpret_cast<TypedContainer<T>*>(word_ & ~kContainerBit);
  }
  Container* MakeContainer() {
    Arena* owner = arena();
    Container* c = Arena::Create<Container>(owner);
    c->arena = owner;
    word_ = reinterpret_cast<uintptr_t>(c) | kContainerBit;
    return c;
  }

  uintptr_t word_;
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_METADATA_H_
