/*
 * Keeps sub-messages by field number in a map that is created on the first write, so the readers
 * have to accept a null map_. arena_ decides ownership: when it is null, replaced and cleared
 * sub-messages are deleted here, otherwise their pointers are only dropped. SwapField creates both
 * maps before it calls MoveEntry, which uses them without a null check.
 */
#include "msg/internal/weak_field_map.h"

#include <utility>

#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/message.h"

namespace msg {
namespace internal {

namespace {

// Memory counted per entry of the map, beside its sub-message.
constexpr size_t kWeakEntryBytes = 24;

}  // namespace

const Message* WeakFieldMap::Get(const FieldDescriptor* field) const {
  if (map_ == nullptr) return nullptr;
  const auto it = map_->find(field->number());
  return it == map_->end() ? nullptr : it->second;
}

WeakFieldMap::Map* WeakFieldMap::MutableMap() {
  if (map_ == nullptr) map_ = Arena::Create<Map>(arena_);
  return map_;
}

// operator[] adds a null entry for an absent number. Get still returns null for it, so Has stays
// false until the caller fills the slot.
Message** WeakFieldMap::MutableSlot(const FieldDescriptor* field) {
  return &(*MutableMap())[field->number()];
}

void WeakFieldMap::UnsafeArenaSetAllocated(Message* message, const FieldDescriptor* field) {
  MutableMap();
  const auto it = map_->find(field->number());
  if (it != map_->end()) {
    // Setting the pointer that is already stored must not delete it, or the entry would dangle.
    if (arena_ == nullptr && it->second != message) delete it->second;
    if (message == nullptr) {
      map_->erase(it);
    } else {
      it->second = message;
    }
    return;
  }
  if (message != nullptr) map_->insert({field->number(), message});
}

Message* WeakFieldMap::Release(const FieldDescriptor* field) {
  if (map_ == nullptr) return nullptr;
  const auto it = map_->find(field->number());
  if (it == map_->end()) return nullptr;
  // The pointer is read before erase invalidates the iterator.
  Message* released = it->second;
  map_->erase(it);
  return released;
}

void WeakFieldMap::ClearAll() {
  if (map_ == nullptr) return;
  if (arena_ == nullptr) {
    for (const auto& [number, message] : *map_) delete message;
    delete map_;
  }
  // On an arena this is all the clearing there is; the next write creates a fresh map.
  map_ = nullptr;
}

// `from` must hold `number` and `to` must lack it: the result of find is used unchecked, and
// insert would not replace an existing entry.
void WeakFieldMap::MoveEntry(WeakFieldMap* from, WeakFieldMap* to, int number) {
  const auto it = from->map_->find(number);
  Message* moving = it->second;
  from->map_->erase(it);
  if (from->arena_ == to->arena_) {
    to->map_->insert({number, moving});
    return;
  }
  auto* copy = static_cast<Message*>(moving->New(to->arena_));
  copy->CheckTypeAndMergeFrom(*moving);
  to->map_->insert({number, copy});
  // The losing map still owns a heap sub-message; nothing else would free it.
  if (from->arena_ == nullptr) delete moving;
}

void WeakFieldMap::SwapField(WeakFieldMap* other, const FieldDescriptor* field) {
  const int number = field->number();
  Map* mine = MutableMap();
  Map* theirs = other->MutableMap();
  const auto my_entry = mine->find(number);
  const auto their_entry = theirs->find(number);
  const bool here = my_entry != mine->end();
  const bool there = their_entry != theirs->end();
  if (!here && !there) return;
  if (!here) {
    MoveEntry(other, this, number);
    return;
  }
  if (!there) {
    MoveEntry(this, other, number);
    return;
  }
  // Two null arenas also compare equal, so heap maps trade pointers here too.
  if (arena_ == other->arena_) {
    std::swap(my_entry->second, their_entry->second);
    return;
  }
  // Different arenas: each side keeps its object and takes the other's contents.
  Message* a = my_entry->second;
  Message* b = their_entry->second;
  // The temporary lives on the heap, so it can be deleted at the end whatever the two arenas are.
  // Clear comes before each merge because merging adds to what the object already holds.
  auto* held = static_cast<Message*>(a->New(nullptr));
  held->CheckTypeAndMergeFrom(*a);
  a->Clear();
  a->CheckTypeAndMergeFrom(*b);
  b->Clear();
  b->CheckTypeAndMergeFrom(*held);
  delete held;
}

void WeakFieldMap::AppendFieldsToList(const Descriptor* descriptor,
                                      std::vector<const FieldDescriptor*>* fields) const {
  if (map_ == nullptr) return;
  for (const auto& [number, message] : *map_) {
    fields->push_back(descriptor->FindFieldByNumber(number));
  }
}

size_t WeakFieldMap::SpaceUsedLong() const {
  if (map_ == nullptr) return 0;
  size_t bytes = 0;
  // Two sub-messages of 40 bytes each report 2 * (40 + 24) = 128; the Map object itself is not
  // counted.
  for (const auto& [number, message] : *map_) bytes += message->SpaceUsedLong() + kWeakEntryBytes;
  return bytes;
}

}  // namespace internal
}  // namespace msg
