// WeakFieldMap: the storage of a message's weak fields, an ordered map from field number to the
// sub-message, held in the message as two words (the map, null until first needed, and the
// owning message's arena). With no arena the map owns its sub-messages and deletes them when they
// are replaced, removed or cleared; on an arena the arena owns them (and the map itself, whose
// destructor it runs). Entries are visited in ascending field number.
//
// Not thread-safe: it follows the owning message's rules.
#ifndef MSG_INTERNAL_WEAK_FIELD_MAP_H_
#define MSG_INTERNAL_WEAK_FIELD_MAP_H_

#include <cstddef>
#include <vector>

#include "core/container/btree_map.h"

namespace msg {

class Arena;
class Descriptor;
class FieldDescriptor;
class Message;

namespace internal {

class WeakFieldMap {
 public:
  explicit WeakFieldMap(Arena* arena = nullptr) : arena_(arena) {}
  WeakFieldMap(const WeakFieldMap&) = delete;
  WeakFieldMap& operator=(const WeakFieldMap&) = delete;
  ~WeakFieldMap() { ClearAll(); }

  Arena* arena() const { return arena_; }
  // The sub-message of `field`, or null.
  const Message* Get(const FieldDescriptor* field) const;
  bool Has(const FieldDescriptor* field) const { return Get(field) != nullptr; }
  // The entry of `field`, inserted null when absent (the map is created when needed).
  Message** MutableSlot(const FieldDescriptor* field);

  // Stores `message` under the field's number, deleting a replaced heap sub-message; null
  // removes the entry (deleting its heap sub-message). The caller guarantees that `message`
  // belongs to the map's owner.
  void UnsafeArenaSetAllocated(Message* message, const FieldDescriptor* field);
  // Takes the field's entry out of the map and returns its sub-message (null when absent); the
  // caller owns it.
  Message* Release(const FieldDescriptor* field);
  // Deletes every heap sub-message and the map; on an arena only drops the map.
  void ClearAll();
  // Exchanges the field's entries of the two maps. An entry moves as it is between maps of the
  // same arena; across arenas the receiving map gets a copy on its own arena, and the losing map
  // deletes its sub-message when it has no arena.
  void SwapField(WeakFieldMap* other, const FieldDescriptor* field);

  // Appends `descriptor`'s fields of the present entries, in ascending number.
  void AppendFieldsToList(const Descriptor* descriptor,
                          std::vector<const FieldDescriptor*>* fields) const;
  // The sub-messages' memory and the entries'.
  size_t SpaceUsedLong() const;

 private:
  using Map = core::btree_map<int, Message*>;

  Map* MutableMap();
  // Moves `from`'s entry at `number` into `to`, copying across arenas.
  static void MoveEntry(WeakFieldMap* from, WeakFieldMap* to, int number);

  Map* map_ = nullptr;
  Arena* arena_;
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_WEAK_FIELD_MAP_H_
