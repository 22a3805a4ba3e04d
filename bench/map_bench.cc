// The message map's hash table (msg::internal::KeyMapBase) against std::unordered_map: inserting
// and finding int64 and string keys, the table's nodes on the heap and on an arena.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/harness.h"
#include "msg/arena.h"
#include "msg/internal/untyped_map.h"

namespace {

// Serves both as the number of keys main generates and as the operation count given to
// bench::Compare, so vectors passed to Run must have exactly this length.
constexpr int kKeys = 100000;

template <typename Key>
struct Node : msg::internal::KeyNode<Key> {
  int64_t value;
};

// With a null arena the node comes from the heap and the caller must delete it; otherwise the
// arena owns it.
template <typename Key>
Node<Key>* NewNode(msg::Arena* arena, const Key& key, int64_t value) {
  Node<Key>* node = msg::Arena::Create<Node<Key>>(arena);
  node->key = key;
  node->value = value;
  return node;
}

// Inserts every key into a fresh table (nodes from `arena` or the heap), then frees it all.
template <typename Key>
int64_t OursInsert(const std::vector<Key>& keys, bool on_arena) {
  std::unique_ptr<msg::Arena> arena(on_arena ? new msg::Arena : nullptr);
  int64_t sum = 0;
  std::vector<Node<Key>*> nodes;
  if (!on_arena) nodes.reserve(keys.size());
  {
    // The inner scope destroys the map before the heap nodes are deleted below, so its destructor
    // runs while they still exist.
    msg::internal::KeyMapBase<Key> map(arena.get());
    for (size_t i = 0; i < keys.size(); ++i) {
      Node<Key>* node = NewNode<Key>(arena.get(), keys[i], static_cast<int64_t>(i));
      if (!on_arena) nodes.push_back(node);
      sum += map.InsertOrReplaceNode(node) == nullptr;
    }
    // Folding the bucket count into the result makes it depend on the finished table, as
    // PeerInsert does too.
    sum += static_cast<int64_t>(map.num_buckets());
  }
  for (Node<Key>* node : nodes) delete node;
  return sum;
}

template <typename Key>
int64_t PeerInsert(const std::vector<Key>& keys) {
  std::unordered_map<Key, int64_t> map;
  int64_t sum = 0;
  for (size_t i = 0; i < keys.size(); ++i) sum += map.emplace(keys[i], i).second;
  return sum + static_cast<int64_t>(map.bucket_count());
}

template <typename Key>
void Run(const char* kind, const std::vector<Key>& keys) {
  for (bool on_arena : {false, true}) {
    const std::string where = on_arena ? " on an arena" : " on the heap";
    bench::Compare(std::string("insert ") + kind + where, "std::unordered_map", kKeys,
                   [&] { return OursInsert(keys, on_arena); }, [&] { return PeerInsert(keys); });

    msg::Arena arena;
    msg::Arena* a = on_arena ? &arena : nullptr;
    std::vector<std::unique_ptr<Node<Key>>> owned;
    // Declared after the arena and `owned`, so it is destroyed first, while its nodes are still
    // alive.
    msg::internal::KeyMapBase<Key> ours(a);
    std::unordered_map<Key, int64_t> peer;
    for (size_t i = 0; i < keys.size(); ++i) {
      Node<Key>* node = NewNode<Key>(a, keys[i], static_cast<int64_t>(i));
      if (a == nullptr) owned.emplace_back(node);
      ours.InsertOrReplaceNode(node);
      peer.emplace(keys[i], i);
    }
    bench::Compare(
        std::string("find ") + kind + where, "std::unordered_map", kKeys,
        [&] {
          int64_t sum = 0;
          for (const Key& key : keys) {
            // There is no null check because every key looked up was inserted above; the downcast
            // holds because only Node<Key> objects go in.
            sum += static_cast<Node<Key>*>(ours.FindHelper(key).node)->value;
          }
          return sum;
        },
        [&] {
          int64_t sum = 0;
          for (const Key& key : keys) sum += peer.find(key)->second;
          return sum;
        });
  }
}

}  // namespace

int main() {
  std::vector<unsigned long> int_keys;
  std::vector<std::string> string_keys;
  // Xorshift state: it must start non-zero, since zero would map to itself forever. The fixed seed
  // gives every run the same keys.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < kKeys; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    int_keys.push_back(x);
    // The remainder is at most 1000000006, ten digits, so a string key has at most 14 characters.
    string_keys.push_back("key-" + std::to_string(x % 1000000007));
  }
  Run("int64", int_keys);
  Run("string", string_keys);
  return 0;
}
