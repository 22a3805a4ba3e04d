// Message's reflection-based defaults and the generated message factory.
#include "msg/message.h"

#include <string_view>

#include "core/container/flat_hash_map.h"
#include "core/log/log.h"
#include "msg/internal/lock_free_hash_table.h"
#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/generated_message_reflection.h"
#include "msg/reflection.h"

namespace msg {

size_t Message::SpaceUsedLong() const { return GetReflection()->SpaceUsedLong(*this); }

namespace {

std::string_view TableFileName(const internal::DescriptorTable* table) {
  return table->filename != nullptr ? std::string_view(table->filename) : std::string_view();
}

// The prototypes of the compiled-in message types. Files are recorded during static
// initialisation (and only read afterwards); a file's types are registered on the first request
// for any of them, under the registration mutex. Lookups of registered types take no lock.
class alignas(64) GeneratedMessageFactory final : public MessageFactory {
 public:
  static GeneratedMessageFactory* singleton() {
    static GeneratedMessageFactory* const factory = new GeneratedMessageFactory();
    return factory;
  }

  void RegisterFile(const internal::DescriptorTable* table) {
    const auto [it, inserted] = files_.emplace(TableFileName(table), table);
    if (!inserted) LOG(FATAL) << "File is already registered: " << TableFileName(table);
  }

  void RegisterType(const Descriptor* type, const Message* prototype) {
    registration_mutex_.AssertHeld();
    if (!types_.TryEmplaceInternal(type, prototype).second) {
      LOG(ERROR) << "Type is already registered: " << type->full_name();
    }
  }

  const Message* GetPrototype(const Descriptor* type) override {
    if (const Message* found = FindType(type); found != nullptr) return found;
    if (type->file()->pool() != DescriptorPool::generated_pool()) return nullptr;
    const auto file = files_.find(std::string_view(type->file()->name()));
    if (file == files_.end()) {
      LOG(ERROR) << "File appears to be in generated pool but wasn't registered: "
                 << type->file()->name();
      return nullptr;
    }
    core::MutexLock lock(&registration_mutex_);
    if (const Message* found = FindType(type); found != nullptr) return found;
    internal::RegisterFileLevelMetadata(file->second);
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
  GeneratedMessageFactory::singleton()->RegisterType(type, prototype);
}

}  // namespace msg
