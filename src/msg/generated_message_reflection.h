// The road between generated code and the descriptor pool: each generated file's constant
// DescriptorTable, its registration at start-up (AddDescriptorsRunner) and the one-time
// assignment that builds the file in the generated pool and writes a (descriptor, reflection)
// pair per message, and the enum and service descriptors, back into the file's arrays.
//
// Arrays of one file, in assignment order: metadata, schema entries and default instances in
// post-order over the message tree (nested types before the type holding them, top-level types
// in declaration order); enums with each message's own enums right after that message, the
// file's top-level enums last.
//
// Offset words of one message, from its SchemaEntry's offsets_index: eight special words
// (has-bits, metadata, extension set, oneof cases, weak-field map, donation state, split
// pointer, split size; -1 for an absent has-bits, extension set or split part), then one word per
// field (bit 0 inlined string or eagerly verified lazy field, bit 31 split part), then one word
// per real oneof (its shared slot).
//
// Assignment runs at most once per file under the file's once-flag, on any thread; readers of
// the arrays must pass through AssignDescriptors first.
#ifndef MSG_GENERATED_MESSAGE_REFLECTION_H_
#define MSG_GENERATED_MESSAGE_REFLECTION_H_

#include <cstdint>

#include "core/base/internal/call_once.h"
#include "msg/message.h"
#include "msg/reflection.h"

namespace msg {

class EnumDescriptor;
class ServiceDescriptor;

namespace internal {

// Where one message's words start in the file's offsets, and the size of its class.
struct SchemaEntry {
  int32_t offsets_index;
  int32_t has_bit_indices_index;
  int32_t inlined_string_indices_index;
  int32_t object_size;
};

// The special offset words at the head of each message's run.
enum SpecialOffsetWord : int {
  kHasBitsOffsetWord = 0,
  kMetadataOffsetWord = 1,
  kExtensionsOffsetWord = 2,
  kOneofCaseOffsetWord = 3,
  kWeakFieldMapOffsetWord = 4,
  kInlinedStringDonatedOffsetWord = 5,
  kSplitOffsetWord = 6,
  kSizeofSplitWord = 7,
  kSpecialOffsetWords = 8,
};

// One per generated file, constant-initialised; is_initialized changes at start-up.
struct DescriptorTable {
  mutable bool is_initialized;
  bool is_eager;
  int32_t size;
  const char* descriptor;
  const char* filename;
  core::once_flag* once;
  const DescriptorTable* const* deps;
  int32_t num_deps;
  int32_t num_messages;
  const SchemaEntry* schemas;
  const Message* const* default_instances;
  const uint32_t* offsets;
  Metadata* file_level_metadata;
  const EnumDescriptor** file_level_enum_descriptors;
  const ServiceDescriptor** file_level_service_descriptors;
};

// Registers `table` (its imports first) from a generated file's static initialiser.
struct AddDescriptorsRunner {
  explicit AddDescriptorsRunner(const DescriptorTable* table);
};

// Generated GetMetadata: assigns the file once and returns a copy of `metadata`, the message's
// own entry of the file's metadata array.
Metadata AssignDescriptors(const DescriptorTable* (*table)(), core::once_flag* once,
                           const Metadata& metadata);
// Generated enum-descriptor accessors: assigns the file once (its imports too when `eager` or
// the table's is_eager).
void AssignDescriptors(const DescriptorTable* table, bool eager = false);

// Assigns the file once, then registers each message with the generated factory. The caller
// holds the generated factory's registration mutex.
void RegisterFileLevelMetadata(const DescriptorTable* table);

}  // namespace internal
}  // namespace msg

#endif  // MSG_GENERATED_MESSAGE_REFLECTION_H_
