// Registration of generated files at start-up and the one-time assignment of their
// descriptors and reflection objects.
#include "msg/generated_message_reflection.h"

#include <atomic>
#include <string_view>

#include "core/log/check.h"
#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/internal/arena_string_ptr.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

// Cursors over one file's arrays while it is assigned; each message takes one metadata slot, one
// schema entry and one default instance, each enum one enum slot.
class AssignDescriptorsHelper {
 public:
  AssignDescriptorsHelper(MessageFactory* factory, const internal::DescriptorTable* table)
      : factory_(factory),
        metadata_(table->file_level_metadata),
        enums_(table->file_level_enum_descriptors),
        schemas_(table->schemas),
        default_instances_(table->default_instances),
        offsets_(table->offsets) {}

  void AssignMessageDescriptor(const Descriptor* descriptor) {
    for (int i = 0; i < descriptor->nested_type_count(); ++i) {
      AssignMessageDescriptor(descriptor->nested_type(i));
    }
    metadata_->descriptor = descriptor;
    metadata_->reflection = new Reflection(descriptor, MakeSchema(), nullptr, factory_);
    for (int i = 0; i < descriptor->enum_type_count(); ++i) {
      AssignEnumDescriptor(descriptor->enum_type(i));
    }
    ++schemas_;
    ++default_instances_;
    ++metadata_;
  }

  void AssignEnumDescriptor(const EnumDescriptor* descriptor) { *enums_++ = descriptor; }

 private:
  internal::ReflectionSchema MakeSchema() const {
    const uint32_t* words = offsets_ + schemas_->offsets_index;
    internal::ReflectionSchema schema;
    schema.default_instance = *default_instances_;
    schema.offsets = words + internal::kSpecialOffsetWords;
    schema.has_bit_indices = offsets_ + schemas_->has_bit_indices_index;
    schema.has_bits_offset = words[internal::kHasBitsOffsetWord];
    schema.metadata_offset = words[internal::kMetadataOffsetWord];
    schema.extensions_offset = words[internal::kExtensionsOffsetWord];
    schema.oneof_case_offset = words[internal::kOneofCaseOffsetWord];
    schema.object_size = schemas_->object_size;
    schema.weak_field_map_offset = static_cast<int32_t>(words[internal::kWeakFieldMapOffsetWord]);
    schema.inlined_string_indices = offsets_ + schemas_->inlined_string_indices_index;
    schema.inlined_string_donated_offset = words[internal::kInlinedStringDonatedOffsetWord];
    schema.split_offset = words[internal::kSplitOffsetWord];
    schema.sizeof_split = words[internal::kSizeofSplitWord];
    return schema;
  }

  MessageFactory* factory_;
  Metadata* metadata_;
  const EnumDescriptor** enums_;
  const internal::SchemaEntry* schemas_;
  const Message* const* default_instances_;
  const uint32_t* offsets_;
};

namespace internal {

namespace {

// Serialises registrations made while files are assigned, which may run on several threads.
core::Mutex& AssignDescriptorsMutex() {
  static core::Mutex* const mutex = new core::Mutex();
  return *mutex;
}

std::string_view FileNameOf(const DescriptorTable* table) {
  return table->filename != nullptr ? std::string_view(table->filename) : std::string_view();
}

// Registers the file's bytes and table, its imports first; once per table (set before recursing,
// so repeated imports and import cycles end here).
void AddDescriptors(const DescriptorTable* table) {
  if (table->is_initialized) return;
  table->is_initialized = true;
  if ((std::atomic_ref<int>(init_msg_defaults_state).load(std::memory_order_acquire) & 1) == 0) {
    InitMsgDefaultsSlow();
  }
  for (int i = 0; i < table->num_deps; ++i) {
    if (table->deps[i] != nullptr) AddDescriptors(table->deps[i]);
  }
  DescriptorPool::InternalAddGeneratedFile(table->descriptor, table->size);
  MessageFactory::InternalRegisterGeneratedFile(table);
}

void AssignDescriptorsImpl(const DescriptorTable* table, bool eager) {
  {
    core::MutexLock lock(&AssignDescriptorsMutex());
    AddDescriptors(table);
  }
  if (eager) {
    for (int i = 0; i < table->num_deps; ++i) {
      const DescriptorTable* dep = table->deps[i];
      if (dep != nullptr) core::call_once(*dep->once, AssignDescriptorsImpl, dep, true);
    }
  }
  // The descriptor schema has no runner; a file that imports it (for custom options) finds it
  // registered by the generated pool's public accessor.
  DescriptorPool::generated_pool();
  const FileDescriptor* file =
      DescriptorPool::internal_generated_pool()->FindFileByName(FileNameOf(table));
  CHECK(file != nullptr);
  AssignDescriptorsHelper helper(MessageFactory::generated_factory(), table);
  for (int i = 0; i < file->message_type_count(); ++i) {
    helper.AssignMessageDescriptor(file->message_type(i));
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    helper.AssignEnumDescriptor(file->enum_type(i));
  }
  if (file->options().cc_generic_services()) {
    for (int i = 0; i < file->service_count(); ++i) {
      table->file_level_service_descriptors[i] = file->service(i);
    }
  }
}

}  // namespace

AddDescriptorsRunner::AddDescriptorsRunner(const DescriptorTable* table) { AddDescriptors(table); }

Metadata AssignDescriptors(const DescriptorTable* (*table)(), core::once_flag* once,
                           const Metadata& metadata) {
  core::call_once(*once, [table] {
    const DescriptorTable* t = table();
    AssignDescriptorsImpl(t, t->is_eager);
  });
  return metadata;
}

void AssignDescriptors(const DescriptorTable* table, bool eager) {
  if (!eager) eager = table->is_eager;
  core::call_once(*table->once, AssignDescriptorsImpl, table, eager);
}

void RegisterFileLevelMetadata(const DescriptorTable* table) {
  AssignDescriptors(table);
  for (int i = 0; i < table->num_messages; ++i) {
    const Metadata& metadata = table->file_level_metadata[i];
    MessageFactory::InternalRegisterGeneratedMessage(
        metadata.descriptor, metadata.reflection->schema().default_instance);
  }
}

}  // namespace internal
}  // namespace msg
