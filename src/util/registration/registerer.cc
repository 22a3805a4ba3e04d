/*
 * Keeps names in a chained hash table that readers walk without a lock while one writer at a time
 * adds to it. Add fills a node completely before publishing it at a chain head; past the load
 * limit, GrowLocked first builds an array of twice the size and swaps it in. The writer's release
 * stores pair with the readers' acquire loads, so a reader that reaches a node sees it finished.
 * Replaced arrays stay allocated until the registry is destroyed.
 */
#include "util/registration/registerer.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "core/container/hash.h"
#include "core/log/check.h"

namespace util_registration {
namespace internal {

constexpr size_t kInitialBucketCount = 4;
// The array doubles when entries would exceed this many per bucket on average.
constexpr size_t kMaxLoadPerBucket = 2;

// An inline node owns its entry, while a copy made by growth only points at one. An entry
// therefore keeps its address, and its single taken flag, whichever array a reader came through.
struct Registry::Node {
  std::atomic<Node*> next{nullptr};
  bool entry_inline;
  const Entry* entry = nullptr;      // when not inline
  std::optional<Entry> own_entry;    // when inline
};

struct Registry::Buckets {
  explicit Buckets(size_t max_size)
      : mask(max_size - 1), heads(new std::atomic<Node*>[max_size]) {
    CHECK(max_size >= 1u);
    // A power of two shares no bit with its predecessor, so hash & mask can reach every bucket: 4
    // & 3 is 0, while 6 & 5 is 4 and fails.
    CHECK(((max_size - 1) & max_size) == 0u);
    for (size_t i = 0; i < max_size; ++i) heads[i].store(nullptr, std::memory_order_relaxed);
  }
  ~Buckets() {
    for (size_t i = 0; i <= mask; ++i) {
      Node* node = heads[i].load(std::memory_order_relaxed);
      while (node != nullptr) {
        Node* next = node->next.load(std::memory_order_relaxed);
        delete node;
        node = next;
      }
    }
  }
  size_t count() const { return mask + 1; }

  size_t mask;
  std::unique_ptr<std::atomic<Node*>[]> heads;
};

namespace {
size_t HashName(std::string_view name) { return core::Hash<std::string_view>{}(name); }
}  // namespace

const Registry::Entry& Registry::EntryOf(const Node* node) {
  return node->entry_inline ? *node->own_entry : *node->entry;
}

Registry::Registry() : buckets_(new Buckets(kInitialBucketCount)) {}

Registry::~Registry() {
  // Arrays made by growth hold nodes that point at entries owned by the older arrays' nodes;
  // deleting every array frees each entry once.
  delete buckets_.load(std::memory_order_relaxed);
  for (Buckets* b : retired_) delete b;
}

size_t Registry::BucketCountForTesting() const {
  return buckets_.load(std::memory_order_acquire)->count();
}

Registry::ObjectAndMetadata* Registry::Map::find(std::string_view name) const {
  // Loaded once per search, because mask and heads have to come from the same array.
  const Buckets* buckets = owner->buckets_.load(std::memory_order_acquire);
  const Node* node = buckets->heads[HashName(name) & buckets->mask].load(std::memory_order_acquire);
  for (; node != nullptr; node = node->next.load(std::memory_order_acquire)) {
    const Entry& entry = EntryOf(node);
    if (entry.key == name) return const_cast<ObjectAndMetadata*>(&entry.value);
  }
  return nullptr;
}

bool Registry::Add(std::string_view name, void* object, core::SourceLocation location) {
  core::MutexLock lock(&writer_lock_);
  // Done under the lock, so that two writers cannot both miss the name and add it twice.
  if (objects_.find(name) != objects_.end()) return false;
  // With 4 buckets the limit is 8 entries, so the ninth one doubles the array before it goes in.
  if (size_ + 1 > kMaxLoadPerBucket * buckets_.load(std::memory_order_relaxed)->count()) {
    GrowLocked();
  }
  // Read after the growth step, which may have replaced the array.
  Buckets* buckets = buckets_.load(std::memory_order_relaxed);
  auto* node = new Node;
  node->entry_inline = true;
  node->own_entry.emplace(name);
  node->own_entry->value.object = object;
  node->own_entry->value.location = location;
  std::atomic<Node*>& head = buckets->heads[HashName(name) & buckets->mask];
  node->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  head.store(node, std::memory_order_release);
  ++size_;
  return true;
}

void Registry::GrowLocked() {
  Buckets* old_buckets = buckets_.load(std::memory_order_relaxed);
  auto* grown = new Buckets(old_buckets->count() * 2);
  for (size_t i = 0; i < old_buckets->count(); ++i) {
    for (const Node* node = old_buckets->heads[i].load(std::memory_order_relaxed); node != nullptr;
         node = node->next.load(std::memory_order_relaxed)) {
      const Entry& entry = EntryOf(node);
      // Nodes are copied, not relinked, because readers may still be following the old chains.
      auto* copy = new Node;
      copy->entry_inline = false;
      // EntryOf has already resolved a copy to the owning node's entry, so repeated growth adds no
      // further indirection.
      copy->entry = &entry;
      std::atomic<Node*>& head = grown->heads[HashName(entry.key) & grown->mask];
      copy->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
      // Relaxed is enough, as no reader can reach the new array before the release store below.
      head.store(copy, std::memory_order_relaxed);
    }
  }
  buckets_.store(grown, std::memory_order_release);
  retired_.push_back(old_buckets);
}

Registry::ObjectAndMetadata* Registry::Lookup(std::string_view name) const {
  ObjectAndMetadata* item = objects_.find(name);
  CHECK(item != objects_.end())
      << ": Object \"" << name << "\" hasn't been "
      << "defined; maybe you forgot to link the library containing this class, "
      << "or BUILD rule of the library is missing \"alwayslink = 1\"? "
      << "This could also occur as the result of the job being killed "
      << "by Tesk (especially if the error was sporadic).";
  return item;
}

// An entry added during the walk may or may not be listed.
std::vector<std::string> Registry::GetNames() const {
  std::vector<std::string> names;
  const Buckets* buckets = buckets_.load(std::memory_order_acquire);
  for (size_t i = 0; i < buckets->count(); ++i) {
    for (const Node* node = buckets->heads[i].load(std::memory_order_acquire); node != nullptr;
         node = node->next.load(std::memory_order_acquire)) {
      names.push_back(EntryOf(node).key);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace internal
}  // namespace util_registration
