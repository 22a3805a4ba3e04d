// Named factory registry: implementations of a base type T announced under string names, looked
// up later by name without knowing their types.
//
// One registry per base type (created on first use, never freed). Lookups and name listings take
// no lock and may run while an entry is added: they see the bucket array that was current when
// they read it, and chains only ever grow at their heads. Additions are serialised by a lock.
// Entries are never removed; an entry's object is stored as a pointer the registry does not own.
#ifndef UTIL_REGISTRATION_REGISTERER_H_
#define UTIL_REGISTRATION_REGISTERER_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/synchronization/mutex.h"
#include "core/types/source_location.h"

namespace util_registration {
namespace internal {

class Registry {
 public:
  // One entry's value: the object, where it was registered, and whether a user took the object.
  struct ObjectAndMetadata {
    void* object = nullptr;
    core::SourceLocation location;
    std::atomic<bool> taken{false};
  };

  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // Adds `object` under `name`; false (and nothing changes) when the name is taken.
  bool Add(std::string_view name, void* object,
           core::SourceLocation location = core::SourceLocation::current());
  // The entry of `name`; a name that is not registered is fatal.
  ObjectAndMetadata* Lookup(std::string_view name) const;
  // All names in ascending byte order.
  std::vector<std::string> GetNames() const;

  size_t BucketCountForTesting() const;

 private:
  struct Entry {
    explicit Entry(std::string_view k) : key(k) {}
    std::string key;
    ObjectAndMetadata value;
  };
  struct Node;
  struct Buckets;

  class Map {
   public:
    // Null when absent: compare with end().
    ObjectAndMetadata* find(std::string_view name) const;
    ObjectAndMetadata* end() const { return nullptr; }
    const Registry* owner;
  };

  static const Entry& EntryOf(const Node* node);
  void GrowLocked();

  // Writers' bookkeeping, the published bucket array and everything else on lines of their own.
  alignas(64) core::Mutex writer_lock_;
  size_t size_ = 0;
  std::vector<Buckets*> retired_;  // earlier arrays: readers may still walk them
  alignas(64) std::atomic<Buckets*> buckets_;
  alignas(64) Map objects_{this};
};

// The registry of base type T.
template <typename T>
Registry* GetRegistry() {
  static Registry* r = new Registry;
  return r;
}

}  // namespace internal

template <typename T>
class Registerer {
 public:
  static std::vector<std::string> GetNames() { return internal::GetRegistry<T>()->GetNames(); }
  // The object registered under `name`; an unknown name is fatal.
  static T* Lookup(std::string_view name) {
    return static_cast<T*>(internal::GetRegistry<T>()->Lookup(name)->object);
  }
};

}  // namespace util_registration

#endif  // UTIL_REGISTRATION_REGISTERER_H_
