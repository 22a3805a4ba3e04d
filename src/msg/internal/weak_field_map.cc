#include "msg/internal/weak_field_map.h"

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

Message** WeakFieldMap::MutableSlot(const FieldDescriptor* field) {
  if (map_ == nullptr) map_ = Arena::Create<Map>(arena_);
  return &(*map_)[field->number()];
}

void WeakFieldMap::UnsafeArenaSetAllocated(Message* message, const FieldDescriptor* field) {
  if (map_ == nullptr) map_ = Arena::Create<Map>(arena_);
  const auto it = map_->find(field->number());
  if (it != map_->end()) {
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
  map_ = nullptr;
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
  for (const auto& [number, message] : *map_) bytes += message->SpaceUsedLong() + kWeakEntryBytes;
  return bytes;
}

}  // namespace internal
}  // namespace msg
