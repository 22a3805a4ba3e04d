// Map entries on the wire, and the key orders of deterministic map output.
//
// An entry is a length-delimited field with the map field's number whose payload is the key as
// field 1 and the value as field 2, both always written (a zero key or an empty value too); the
// payload length is key size + value size + 2. The writers here put an entry out straight from
// a MapKey and a value reference, without building an entry message.
//
// On a deterministic stream entries go out in ascending key order: signed keys as signed,
// unsigned as unsigned, false before true, strings byte-wise (unsigned) with a prefix first.
// DynamicMapSorter orders entry messages (a stable sort: equal keys keep their storage order).
//
// Stateless; the sorters read the message through its reflection, which must not change
// meanwhile.
#ifndef MSG_WIRE_FORMAT_MAP_H_
#define MSG_WIRE_FORMAT_MAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msg/map_key_value.h"

namespace msg {

class FieldDescriptor;
class Message;
class Reflection;

namespace io {
class EpsCopyOutputStream;
}  // namespace io

namespace internal {

// Copies of the keys of map field `field` (its map view current), in ascending key order.
class MapKeySorter {
 public:
  MapKeySorter() = delete;

  static std::vector<MapKey> SortKey(const Message& message, const Reflection* reflection,
                                     const FieldDescriptor* field);

  // Orders two keys of the same type.
  class MapKeyComparator {
   public:
    bool operator()(const MapKey& a, const MapKey& b) const;
  };
};

// Whether map field `field` of `message` is held in its map view now (else its entries are the
// current view).
bool MapViewIsCurrent(const Message& message, const Reflection* reflection,
                      const FieldDescriptor* field);
// Writes every entry of a map field whose map view is current, in key order on a deterministic
// stream, else in the map's own order with the keys read where the map holds them.
uint8_t* SerializeMapView(const FieldDescriptor* field, const Message& message,
                          const Reflection* reflection, uint8_t* target,
                          io::EpsCopyOutputStream* stream);
// The entries' bytes without the map field's tags, for a map whose map view is current; the
// keys are read where the map holds them, not copied.
size_t MapViewDataSize(const FieldDescriptor* field, const Message& message,
                       const Reflection* reflection);

// Writes `key` as field 1 of an entry whose key field is `key_field`.
uint8_t* SerializeMapKeyWithCachedSizes(const FieldDescriptor* key_field, const MapKey& key,
                                        uint8_t* target, io::EpsCopyOutputStream* stream);
// Writes one entry of map field `field`: its tag, the payload length, key and value. A message
// value is written with its cached size.
uint8_t* InternalSerializeMapEntry(const FieldDescriptor* field, const MapKey& key,
                                   const MapValueConstRef& value, uint8_t* target,
                                   io::EpsCopyOutputStream* stream);
// The key's bytes after its tag.
size_t MapKeyDataOnlyByteSize(const FieldDescriptor* key_field, const MapKey& key);
// The value's bytes after its tag; a message value's ByteSizeLong refreshes its cached size.
size_t MapValueRefDataOnlyByteSize(const FieldDescriptor* value_field,
                                   const MapValueConstRef& value);

}  // namespace internal

class DynamicMapSorter {
 public:
  DynamicMapSorter() = delete;

  // The entry messages of map field `field` (in its repeated form) in ascending key order.
  static std::vector<const Message*> Sort(const Message& message, int count,
                                          const Reflection* reflection,
                                          const FieldDescriptor* field);

  // Orders two entry messages by their keys.
  class MapEntryMessageComparator {
   public:
    explicit MapEntryMessageComparator(const FieldDescriptor* key_field) : field_(key_field) {}
    bool operator()(const Message* a, const Message* b) const;

   private:
    const FieldDescriptor* field_;
  };
};

}  // namespace msg

#endif  // MSG_WIRE_FORMAT_MAP_H_
