// Message's reflection-based defaults and the generated message factory.
#include "msg/message.h"

#include <string_view>

#include "core/container/flat_hash_map.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "msg/internal/lock_free_hash_table.h"
#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/generated_message_reflection.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/tc_parser.h"
#include "msg/reflection.h"
#include "msg/reflection_ops.h"
#include "msg/wire_format.h"

namespace msg {

namespace {

// What FindInitializationErrors reports when its walk finds nothing although IsInitialized says
// the message is not initialized.
constexpr char kUnfoundInitializationError[] =
    "Failed to find error, but the message is not initialized.  The message probably contains a "
    "proto1 message that contains a 'weak' submessage that contains a missing required field "
    "somewhere.  Try calling FindInitializationError() instead if you have a proto1 object.";
// sizeof counts the closing NUL, hence the minus 1. An edit that changes the length of the text
// stops the build until this number is changed too.
static_assert(sizeof(kUnfoundInitializationError) - 1 == 265);

}  // namespace

std::string Message::GetTypeName() const { return GetMetadata().descriptor->full_name(); }

void Message::Clear() { internal::ReflectionOps::Clear(this); }

bool Message::IsInitialized() const { return internal::ReflectionOps::IsInitialized(*this); }

// Appends to `errors`, which may already hold entries, so new ones are detected by comparing with
// the size on entry. The fallback text keeps an uninitialised message from being reported without
// any error.
void Message::FindInitializationErrors(std::vector<std::string>* errors) const {
  const size_t before = errors->size();
  internal::ReflectionOps::FindInitializationErrors(*this, "", errors);
  if (errors->size() == before && !IsInitialized()) {
    errors->push_back(kUnfoundInitializationError);
  }
}

std::string Message::InitializationErrorString() const {
  std::vector<std::string> errors;
  FindInitializationErrors(&errors);
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    // The separator goes before each entry but the first: "a" and "b.c" give "a, b.c", and no
    // errors give an empty string.
    if (i > 0) joined += ", ";
    joined += errors[i];
  }
  return joined;
}

void Message::CheckTypeAndMergeFrom(const MessageLite& other) {
  MergeFrom(static_cast<const Message&>(other));
}

void Message::MergeFrom(const Message& from) {
  const ClassData* data = GetClassData();
  // Sharing one class data object means both messages can use its direct merge function. The null
  // test is needed because two classes without class data would also compare equal; those go
  // through reflection.
  if (data != nullptr && data == from.GetClassData()) {
    data->merge_to_from(*this, from);
    return;
  }
  internal::ReflectionOps::Merge(from, this);
}

// A self-copy returns at once, since a copy that clears its target would empty its own source. The
// descriptors are compared only on the reflection path, because equal class data has already
// settled the type on the other.
void Message::CopyFrom(const Message& from) {
  if (&from == this) return;
  const ClassData* data = GetClassData();
  if (data != nullptr && data == from.GetClassData()) {
    data->copy_to_from(*this, from);
    return;
  }
  const Descriptor* descriptor = GetDescriptor();
  CHECK_EQ(from.GetDescriptor(), descriptor)
      << ": Tried to copy from a message with a different type. to: " << descriptor->full_name()
      << ", from: " << from.GetDescriptor()->full_name();
  internal::ReflectionOps::Copy(from, this);
}

// `to` must have class data, which the default GetClassData() does not supply. `from` must be a
// different message, because Clear() runs before it is read.
void Message::CopyWithSourceCheck(Message& to, const Message& from) {
  to.Clear();
  to.GetClassData()->merge_to_from(to, from);
}

// Returning null sends MergeFrom and CopyFrom to reflection; a class overrides this to offer its
// direct functions.
const Message::ClassData* Message::GetClassData() const { return nullptr; }

size_t Message::ByteSizeLong() const {
  const size_t size = internal::WireFormat::ByteSize(*this);
  SetCachedSize(static_cast<int>(size));
  return size;
}

// The default ByteSizeLong() calls this, so a class has to override at least one of the two;
// otherwise computing its size ends the process.
void Message::SetCachedSize(int /*size*/) const {
  LOG(FATAL) << "Message class \"" << GetDescriptor()->full_name()
             << "\" implements neither SetCachedSize() nor ByteSize().  "
                "Must implement one or the other.";
}

uint8_t* Message::_InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const {
  return internal::WireFormat::_InternalSerialize(*this, ptr, stream);
}

const char* Message::_InternalParse(const char* ptr, internal::ParseContext* ctx) {
  const Metadata metadata = GetMetadata();
  ptr = internal::TcParser::ParseLoop(this, ptr, ctx, metadata.reflection->GetTcParseTable());
  // A null ptr means that parsing failed, so required fields are no longer of interest. The loop
  // tests only fields declared directly in this message, and a missing one is noted in ctx without
  // failing the parse.
  if (ptr != nullptr && ctx->check_required() &&
      internal::HasRequiredFields(metadata.descriptor)) {
    for (int i = 0; i < metadata.descriptor->field_count(); ++i) {
      const FieldDescriptor* field = metadata.descriptor->field(i);
      if (field->is_required() && !metadata.reflection->HasField(*this, field)) {
        ctx->set_missing_required();
      }
    }
  }
  return ptr;
}

// `total` is the size counted so far. The unknown fields are added before caching, so the cached
// and returned sizes agree: 40 with 5 unknown bytes caches and returns 45.
size_t Message::ComputeUnknownFieldsSize(size_t total, internal::CachedSize* cached_size) const {
  total += internal::WireFormat::ComputeUnknownFieldsSize(unknown_fields());
  cached_size->Set(static_cast<int>(total));
  return total;
}

size_t Message::MaybeComputeUnknownFieldsSize(size_t total,
                                              internal::CachedSize* cached_size) const {
  if (_internal_metadata_.have_unknown_fields()) {
    return ComputeUnknownFieldsSize(total, cached_size);
  }
  cached_size->Set(static_cast<int>(total));
  return total;
}

size_t Message::SpaceUsedLong() const { return GetReflection()->SpaceUsedLong(*this); }

namespace {

std::string_view TableFileName(const internal::DescriptorTable* table) {
  // Building a string_view from a null character pointer is undefined, so a table without a name
  // gets a default view.
  return table->filename != nullptr ? std::string_view(table->filename) : std::string_view();
}

// The prototypes of the compiled-in message types. Files are recorded during static
// initialisation (and only read afterwards); a file's types are registered on the first request
// for any of them, under the registration mutex. Lookups of registered types take no lock.
class alignas(64) GeneratedMessageFactory final : public MessageFactory {
 public:
  static GeneratedMessageFactory* singleton() {
    // The factory is never deleted, so it can still be used while static objects are being
    // destroyed. The local static is built once, on first use, even with several threads.
    static GeneratedMessageFactory* const factory = new GeneratedMessageFactory();
    return factory;
  }

  void RegisterFile(const internal::DescriptorTable* table) {
    // The map keeps a view of the name and not a copy, so the table and its filename must stay
    // valid for the rest of the process.
    const auto [it, inserted] = files_.emplace(TableFileName(table), table);
    if (!inserted) LOG(FATAL) << "File is already registered: " << TableFileName(table);
  }

  void RegisterType(const Descriptor* type, const Message* prototype) {
    // Callers must already hold the mutex, as GetPrototype() does around
    // RegisterFileLevelMetadata(); taking it here would deadlock. It keeps writers to types_
    // apart, while FindType() reads without it.
    registration_mutex_.AssertHeld();
    if (!types_.TryEmplaceInternal(type, prototype).second) {
      LOG(ERROR) << "Type is already registered: " << type->full_name();
    }
  }

  const Message* GetPrototype(const Descriptor* type) override {
    if (const Message* found = FindType(type); found != nullptr) return found;
    // Types from other pools get null without a log entry. From here on the type claims to be
    // compiled in, so a failure to find it is logged.
    if (type->file()->pool() != DescriptorPool::generated_pool()) return nullptr;
    const auto file = files_.find(std::string_view(type->file()->name()));
    if (file == files_.end()) {
      LOG(ERROR) << "File appears to be in generated pool but wasn't registered: "
                 << type->file()->name();
      return nullptr;
    }
    core::MutexLock lock(&registration_mutex_);
    // Another thread may have registered the file between the first lookup and the lock, so this
    // second lookup avoids registering it twice.
    if (const Message* found = FindType(type); found != nullptr) return found;
    internal::RegisterFileLevelMetadata(file->second);
    // Whether registering the file brought in this type is learnt only by looking it up again.
    if (const Message* found = FindType(type); found != nullptr) return found;
    LOG(ERROR) << "Type appears to be in generated pool but wasn't "
               << "registered: " << type->full_name();
    return nullptr;
  }

 private:
  const Message* FindType(const Descriptor* type) const {
    const auto* entry = types_.find(type);
    return entry != nullptr ? entry->value : nullptr;
  }

  core::flat_hash_map<std::string_view, const internal::DescriptorTable*> files_;
  core::Mutex registration_mutex_;
  internal::LockFreeHashTable<internal::LockFreeHashMapPolicy<const Descriptor*, const Message*>>
      types_;
};

}  // namespace

MessageFactory* MessageFactory::generated_factory() { return GeneratedMessageFactory::singleton(); }

void MessageFactory::InternalRegisterGeneratedFile(const internal::DescriptorTable* table) {
  GeneratedMessageFactory::singleton()->RegisterFile(table);
}

void MessageFactory::InternalRegisterGeneratedMessage(const Descriptor* type,
                                                      const Message* prototype) {
  // Takes no lock itself, so it may be called only while GetPrototype() is registering a file.
  GeneratedMessageFactory::singleton()->RegisterType(type, prototype);
}

}  // namespace msg
