/*
 * Exercises the hash table through a harness that owns the nodes and hands them to the map. Tests
 * insert, find and erase through it, and CheckInvariants then reads the raw table and compares
 * buckets, chains and counters with what the keys demand. Bucket order depends on a seed drawn at
 * the first insertion, so tests that need collisions insert something first and then search for
 * keys that share a bucket under that seed. A randomized test runs the same operations on a
 * std::map and compares the two after each step.
 */
#include "msg/internal/untyped_map.h"

#include <x86intrin.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "msg/arena.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

// Places the value behind the key, as a map type would. The harness casts the table's NodeBase
// pointers back to this type, which holds because the nodes it inserts all come from Make.
template <typename Key>
struct TestNode : KeyNode<Key> {
  int value;
};

// The order a tree uses for integers, as unsigned 64-bit values: an unsigned int key made from -1
// counts as 4294967295 and sorts after 0.
template <typename Key>
uint64_t TreeOrder(const Key& key) {
  return static_cast<uint64_t>(key);
}

template <typename Key>
bool TreeLess(const Key& a, const Key& b) {
  if constexpr (std::is_same_v<Key, std::string>) {
    return std::string_view(a) < std::string_view(b);
  } else {
    return TreeOrder(a) < TreeOrder(b);
  }
}

// A map under test with the nodes it was given; nodes are owned here, never by the map.
template <typename Key>
class Harness {
 public:
  using Map = KeyMapBase<Key>;
  explicit Harness(Arena* arena = nullptr) : map(arena) {}

  TestNode<Key>* Make(const Key& key, int value) {
    // Each node is a separate heap object, so its address stays fixed while the vector grows; the
    // map keeps raw pointers to it.
    nodes_.push_back(std::make_unique<TestNode<Key>>());
    TestNode<Key>* node = nodes_.back().get();
    node->key = key;
    node->value = value;
    return node;
  }
  // Returns the displaced node, or null for a new key. A displaced node stays alive in nodes_, so
  // tests may still read its value.
  TestNode<Key>* Insert(const Key& key, int value) {
    return static_cast<TestNode<Key>*>(map.InsertOrReplaceNode(Make(key, value)));
  }
  TestNode<Key>* Find(const Key& key) const {
    return static_cast<TestNode<Key>*>(map.FindHelper(key).node);
  }
  // The key must be present. The bucket passed on is fresh, so this does not exercise stale hints.
  void Erase(const Key& key) {
    auto found = map.FindHelper(key);
    REQUIRE(found.node != nullptr);
    map.erase_no_destroy(found.bucket, found.node);
  }

  // The nodes of bucket b, walked from its first node.
  std::vector<NodeBase*> Bucket(size_t b) const {
    const TableEntryPtr entry = map.table()[b];
    std::vector<NodeBase*> nodes;
    NodeBase* node = nullptr;
    if (UntypedMapBase::TableEntryIsList(entry)) node = UntypedMapBase::TableEntryToNode(entry);
    if (UntypedMapBase::TableEntryIsTree(entry)) {
      auto* tree = static_cast<typename Map::Tree*>(UntypedMapBase::TableEntryToTree(entry));
      // Only the starting node comes from the tree; the walk then follows `next`. Comparing the
      // result with the tree's own iteration therefore tests the chain.
      if (!tree->empty()) node = tree->begin()->second;
    }
    for (; node != nullptr; node = node->next) nodes.push_back(node);
    return nodes;
  }

  // Checks every table invariant; reports the first broken one.
  void CheckInvariants() const {
    // Maps reach the shared table through a const_cast pointer, so a stray write to it would show
    // up here.
    REQUIRE_EQ(kGlobalEmptyTable[0], TableEntryPtr{0});
    // A real table has at least 8 buckets, so a single bucket means nothing was ever inserted.
    if (map.num_buckets() == 1) {
      REQUIRE_EQ(map.table(), kGlobalEmptyTable);
      REQUIRE_EQ(map.num_elements(), size_t{0});
      REQUIRE_EQ(map.index_of_first_non_null(), size_t{1});
      return;
    }
    REQUIRE_NE(map.table(), kGlobalEmptyTable);
    REQUIRE(map.num_buckets() >= 8);
    // Buckets are chosen by masking with num_buckets() - 1, which can reach all of them only when
    // the count is a power of two.
    REQUIRE_EQ(map.num_buckets() & (map.num_buckets() - 1), size_t{0});
    size_t total = 0;
    size_t first = map.num_buckets();
    std::set<Key> keys;
    for (size_t b = 0; b < map.num_buckets(); ++b) {
      const TableEntryPtr entry = map.table()[b];
      if (entry == 0) continue;
      if (first == map.num_buckets()) first = b;
      const std::vector<NodeBase*> nodes = Bucket(b);
      for (NodeBase* node : nodes) {
        // A node in the wrong bucket would still be walked but could not be found by key. The set
        // insertion below fails if a key occurs twice anywhere in the table.
        REQUIRE_EQ(map.BucketNumber(Map::NodeKey(node)), b);
        REQUIRE(keys.insert(Map::NodeKey(node)).second);
      }
      if (UntypedMapBase::TableEntryIsList(entry)) {
        REQUIRE(nodes.size() >= 1);
        REQUIRE(nodes.size() <= 8);
      } else {
        auto* tree = static_cast<typename Map::Tree*>(UntypedMapBase::TableEntryToTree(entry));
        REQUIRE_EQ(tree->size(), nodes.size());
        REQUIRE(!nodes.empty());
        size_t i = 0;
        // Tree and chain must list the same nodes in the same, strictly ascending order.
        for (const auto& [tree_key, node] : *tree) {
          REQUIRE_EQ(node, nodes[i]);
          if (i > 0) REQUIRE(TreeLess(Map::NodeKey(nodes[i - 1]), Map::NodeKey(node)));
          ++i;
        }
      }
      total += nodes.size();
    }
    REQUIRE_EQ(total, map.num_elements());
    // If no entry was occupied, `first` is still num_buckets(), which is what an emptied table
    // must report.
    REQUIRE_EQ(map.index_of_first_non_null(), first);
  }

  Map map;

 private:
  // Declared after `map` and so destroyed before it; this works because the map's destructor reads
  // no nodes.
  std::vector<std::unique_ptr<TestNode<Key>>> nodes_;
};

TEST_CASE("Untyped map: the first insertion makes 8 buckets and draws the seed") {
  Harness<unsigned long> h;
  h.CheckInvariants();
  EXPECT_EQ(h.map.num_buckets(), size_t{1});
  EXPECT_EQ(h.map.table(), kGlobalEmptyTable);
  EXPECT(h.Find(7) == nullptr);

  const uint64_t before = __rdtsc();
  h.Insert(7, 1);
  const uint64_t after = __rdtsc();
  h.CheckInvariants();
  EXPECT_EQ(h.map.num_buckets(), size_t{8});
  EXPECT_EQ(h.map.index_of_first_non_null(), h.map.BucketNumber(7));
  // Taking the address part off the seed leaves the counter value, which must lie between the
  // readings made around the insertion. Unsigned arithmetic undoes any wrap-around in the sum.
  const uint64_t counter = h.map.seed() - (reinterpret_cast<uintptr_t>(&h.map) >> 4);
  EXPECT(counter >= before);
  EXPECT(counter <= after);
  REQUIRE(h.Find(7) != nullptr);
  EXPECT_EQ(h.Find(7)->value, 1);
}

// The cutoffs are 8 * 12 / 16 = 6 and 16 * 12 / 16 = 12. The new node is counted before it is
// linked, so the sixth and twelfth insertions already end in the doubled table.
TEST_CASE("Untyped map grows at three quarters: the 6th insertion into 8, the 12th into 16") {
  // Number of buckets after each insertion of a new key.
  constexpr size_t kBucketsAfter[] = {8, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 32, 32};
  Harness<unsigned int> h;
  for (unsigned i = 0; i < std::size(kBucketsAfter); ++i) {
    CAPTURE(i);
    h.Insert(i * 1000003u, static_cast<int>(i));
    h.CheckInvariants();
    EXPECT_EQ(h.map.num_buckets(), kBucketsAfter[i]);
  }
  for (unsigned i = 0; i < std::size(kBucketsAfter); ++i) {
    REQUIRE(h.Find(i * 1000003u) != nullptr);
    EXPECT_EQ(h.Find(i * 1000003u)->value, static_cast<int>(i));
  }
}

TEST_CASE("Untyped map with 16 buckets and 2 elements shrinks to 8 at the next new key") {
  Harness<unsigned long> h;
  for (unsigned long k = 1; k <= 6; ++k) h.Insert(k, 0);
  REQUIRE_EQ(h.map.num_buckets(), size_t{16});
  for (unsigned long k = 1; k <= 4; ++k) {
    h.Erase(k);
    h.CheckInvariants();
  }
  EXPECT_EQ(h.map.num_buckets(), size_t{16});  // erasing never shrinks
  h.Insert(5, 9);  // a present key: no resize
  EXPECT_EQ(h.map.num_buckets(), size_t{16});
  // Keys 5 and 6 remain, so the new size is 3, equal to the lower cutoff 16 * 12 / 64 = 3. The
  // estimate is 3 * 5 / 4 + 1 = 4, the shift ends at 2, and 16 >> 2 = 4 is raised to the minimum
  // of 8.
  h.Insert(100, 0);
  h.CheckInvariants();
  EXPECT_EQ(h.map.num_buckets(), size_t{8});
  EXPECT_EQ(h.map.num_elements(), size_t{3});
  EXPECT_EQ(h.Find(5)->value, 9);
}

TEST_CASE("Untyped map: replacing a key returns the old node, keeps the count, never resizes") {
  Harness<std::string> h;
  const std::vector<std::string> keys = {"a", "bb", "a string longer than fifteen", "", "dd"};
  for (size_t i = 0; i < keys.size(); ++i) h.Insert(keys[i], static_cast<int>(i));
  // Five elements are one short of the cutoff of 6, so a replacement counted as a new key would
  // grow the table.
  REQUIRE_EQ(h.map.num_buckets(), size_t{8});
  for (size_t i = 0; i < keys.size(); ++i) {
    CAPTURE(keys[i]);
    // Looked up before the insertion, because afterwards the key leads to the new node.
    TestNode<std::string>* old_node = h.Find(keys[i]);
    TestNode<std::string>* replaced = h.Insert(keys[i], 100 + static_cast<int>(i));
    h.CheckInvariants();
    EXPECT_EQ(replaced, old_node);
    EXPECT_EQ(replaced->value, static_cast<int>(i));
    EXPECT_EQ(h.map.num_elements(), keys.size());
    EXPECT_EQ(h.map.num_buckets(), size_t{8});  // a new key here would have grown the table
    EXPECT_EQ(h.Find(keys[i])->value, 100 + static_cast<int>(i));
  }
}

// Absent keys that all fall into bucket `target` (by default one that is empty now), under the
// map's current seed.
template <typename Key, typename Candidate>
std::vector<Key> CollidingKeys(const Harness<Key>& h, size_t count, Candidate candidate,
                               size_t target = SIZE_MAX) {
  // num_buckets() is no valid index and so marks a target not chosen yet; the loop below stops at
  // the first empty bucket. If no bucket is empty, the REQUIRE fails.
  if (target == SIZE_MAX) target = h.map.num_buckets();
  for (size_t b = 0; b < h.map.num_buckets() && target == h.map.num_buckets(); ++b) {
    if (h.map.table()[b] == 0) target = b;
  }
  REQUIRE(target < h.map.num_buckets());
  std::vector<Key> keys;
  // `candidate` must give distinct keys for distinct `i`: keys already in the map are skipped, but
  // repeats within the result are not.
  for (uint64_t i = 0; keys.size() < count; ++i) {
    Key key = candidate(i);
    if (h.map.BucketNumber(key) == target && h.Find(key) == nullptr) keys.push_back(key);
  }
  return keys;
}

// Fills a map to 32 buckets and 12 elements, so that nine more keys fit without a resize.
template <typename Key, typename Candidate>
void CheckNineCollidingKeysMakeAnOrderedTree(Arena* arena, Candidate candidate) {
  Harness<Key> h(arena);
  // The twelfth new key grows the table to 32 buckets, whose cutoff is 24. Nine more keys make 21
  // and a tenth makes 22, so the mask under which the colliding keys were chosen stays in force.
  for (uint64_t i = 0; i < 12; ++i) h.Insert(candidate(i * 7919 + 3), 0);
  REQUIRE_EQ(h.map.num_buckets(), size_t{32});
  const std::vector<Key> keys = CollidingKeys(h, 9, candidate);
  const size_t b = h.map.BucketNumber(keys[0]);
  for (size_t i = 0; i < keys.size(); ++i) {
    h.Insert(keys[i], static_cast<int>(i));
    h.CheckInvariants();
    // Eight nodes still fit in a list; the ninth insertion converts the bucket.
    EXPECT_EQ(UntypedMapBase::TableEntryIsTree(h.map.table()[b]), i == 8);
  }
  REQUIRE_EQ(h.map.num_buckets(), size_t{32});
  std::vector<Key> walked;
  for (NodeBase* node : h.Bucket(b)) walked.push_back(KeyMapBase<Key>::NodeKey(node));
  std::vector<Key> expected = keys;
  std::sort(expected.begin(), expected.end(), TreeLess<Key>);
  EXPECT_EQ(walked, expected);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(h.Find(keys[i])->value, static_cast<int>(i));

  // A tenth key joins the tree in order; replacing a tree key keeps the chain.
  std::vector<Key> all = keys;
  // The nine earlier keys are in the map and therefore skipped, so this key is new.
  all.push_back(CollidingKeys(h, 1, candidate, b)[0]);
  h.Insert(all.back(), 9);
  h.CheckInvariants();
  EXPECT_EQ(h.Bucket(b).size(), size_t{10});
  h.Insert(keys[4], 44);
  h.CheckInvariants();
  EXPECT_EQ(h.Find(keys[4])->value, 44);

  // Erasing every node of the tree empties the bucket; the first non-empty index stays exact.
  for (const Key& key : all) {
    // Goes in insertion order, not key order, so nodes need not leave the chain from its front.
    h.Erase(key);
    h.CheckInvariants();
  }
  // The entry must be 0 and not a tagged pointer to an empty tree, since lookups and the
  // first-index scan recognise an empty bucket by 0.
  EXPECT_EQ(h.map.table()[b], TableEntryPtr{0});
}

TEST_CASE("Untyped map: nine colliding keys make a tree walked in ascending key order") {
  // Declared outside the loop, so it outlives the harnesses that use it. Its trees are destroyed
  // only after the nodes are gone.
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    CAPTURE(a != nullptr);
    // Negative 32-bit keys order by their unsigned patterns.
    CheckNineCollidingKeysMakeAnOrderedTree<unsigned int>(a, [](uint64_t i) {
      // Even `i` give -1, -2, -3 and odd `i` give 0, 1, 2. So i = 0 becomes 4294967295 and must
      // sort after i = 1, which becomes 0.
      return static_cast<unsigned int>(i % 2 == 0 ? -static_cast<int>(i / 2) - 1
                                                  : static_cast<int>(i / 2));
    });
    CheckNineCollidingKeysMakeAnOrderedTree<unsigned long>(
        a, [](uint64_t i) { return i % 2 == 0 ? ~i : i * 0x100000001ull; });
    // Proper prefixes order first.
    CheckNineCollidingKeysMakeAnOrderedTree<std::string>(a, [](uint64_t i) {
      // For i = 7 this is kk7zzzzzzz. The number in the middle keeps the keys distinct.
      return std::string(i % 5, 'k') + std::to_string(i) + std::string(i % 23, 'z');
    });
  }
}

TEST_CASE("Untyped map: erasing moves the first non-empty index only when its bucket empties") {
  Harness<unsigned long> h;
  for (unsigned long k = 0; k < 5; ++k) h.Insert(k * 977, 0);
  while (h.map.num_elements() > 0) {
    const size_t first = h.map.index_of_first_non_null();
    const std::vector<NodeBase*> nodes = h.Bucket(first);
    // Takes the last node of the chain, so a bucket with several nodes stays occupied and the
    // index must not move; it moves only when a sole node goes.
    h.map.erase_no_destroy(first, nodes.back());
    h.CheckInvariants();
    if (nodes.size() > 1) EXPECT_EQ(h.map.index_of_first_non_null(), first);
  }
  EXPECT_EQ(h.map.index_of_first_non_null(), h.map.num_buckets());
  EXPECT_EQ(h.map.num_buckets(), size_t{8});
}

TEST_CASE("Untyped map: a bucket hint taken before a resize still erases the right node") {
  Harness<std::string> h;
  for (int i = 0; i < 5; ++i) h.Insert("key" + std::to_string(i), i);
  std::vector<UntypedMapBase::NodeAndBucket> hints;
  for (int i = 0; i < 5; ++i) hints.push_back(h.map.FindHelper("key" + std::to_string(i)));
  for (int i = 5; i < 40; ++i) h.Insert("key" + std::to_string(i), i);
  // Forty elements pass the cutoffs 6, 12 and 24 but not 48, so the table doubled three times,
  // from 8 to 64.
  REQUIRE_EQ(h.map.num_buckets(), size_t{64});
  for (int i = 0; i < 5; ++i) {
    // The hint dates from the 8-bucket table and may name the wrong bucket now, in which case the
    // erasure looks the node up by key. The node pointer is still good because resizing relinks
    // nodes in place.
    h.map.erase_no_destroy(hints[i].bucket, hints[i].node);
    h.CheckInvariants();
    EXPECT(h.Find("key" + std::to_string(i)) == nullptr);
  }
  for (int i = 5; i < 40; ++i) EXPECT_EQ(h.Find("key" + std::to_string(i))->value, i);
}

TEST_CASE("Untyped map on an arena leaves old tables in place and frees nothing") {
  Arena arena;
  Harness<unsigned int> h(&arena);
  for (unsigned k = 0; k < 5; ++k) h.Insert(k, 0);
  const TableEntryPtr* old_table = h.map.table();
  const std::vector<TableEntryPtr> old_entries(old_table, old_table + 8);
  h.Insert(5, 0);
  REQUIRE_EQ(h.map.num_buckets(), size_t{16});
  // Resize only reads the old table, and DeallocateTable does nothing on an arena, so the eight
  // old entries can still be read and compared.
  EXPECT(std::equal(old_entries.begin(), old_entries.end(), old_table));
  // Trees created, emptied and redistributed on the arena; a stray release of arena memory to
  // the global allocator would end the process here or when the arena dies.
  for (int round = 0; round < 3; ++round) {
    // With k = 0 the key equals `round`, which is still present from the insertions above and is
    // replaced; the other keys are new.
    for (unsigned k = 0; k < 200; ++k) h.Insert(k * 64 + round, 0);
    const std::vector<unsigned> keys =
        CollidingKeys(h, 12, [](uint64_t i) { return static_cast<unsigned>(i + 1000000); });
    // Twelve keys in one bucket exceed the list limit of 8, so each round builds a tree, and the
    // erasures below empty it again.
    for (unsigned k : keys) h.Insert(k, 0);
    h.CheckInvariants();
    for (unsigned k : keys) h.Erase(k);
    for (unsigned k = 0; k < 200; ++k) h.Erase(k * 64 + round);
    h.CheckInvariants();
  }
}

// Random inserts, replacements and erasures, with keys from a small pool holding many
// collisions, against std::map.
template <typename Key, typename MakeKey>
void CheckAgainstStdMap(Arena* arena, MakeKey make_key) {
  Harness<Key> h(arena);
  // This key stays in the map and the model throughout: CollidingKeys skips keys that are present,
  // so it never enters the pool.
  h.Insert(make_key(0), 0);  // draws the seed
  // These keys share one of 8 buckets. Growing to 16 adds one bit to the mask, so they then spread
  // over at most two buckets and crowding persists.
  std::vector<Key> pool = CollidingKeys(h, 30, make_key);
  for (uint64_t i = 0; i < 60; ++i) pool.push_back(make_key(i + 5000));
  std::map<Key, int> model = {{make_key(0), 0}};
  // The fixed seed repeats the sequence of operations, while the map's own seed still varies the
  // bucket layout between runs.
  std::mt19937 random(12345);
  for (int step = 0; step < 4000; ++step) {
    const Key& key = pool[random() % pool.size()];
    const bool present = model.count(key) != 0;
    // An absent key is inserted; a present one is erased or replaced, depending on one more random
    // draw.
    if (present && random() % 2 == 0) {
      h.Erase(key);
      model.erase(key);
    } else {
      TestNode<Key>* replaced = h.Insert(key, step);
      EXPECT_EQ(replaced != nullptr, present);
      if (present) EXPECT_EQ(replaced->value, model[key]);
      model[key] = step;
    }
    h.CheckInvariants();
    REQUIRE_EQ(h.map.num_elements(), model.size());
    // Going through the whole pool also confirms that erased and not yet inserted keys are
    // reported absent.
    for (const Key& k : pool) {
      TestNode<Key>* node = h.Find(k);
      auto it = model.find(k);
      REQUIRE_EQ(node != nullptr, it != model.end());
      if (node != nullptr) REQUIRE_EQ(node->value, it->second);
    }
  }
}

TEST_CASE("Untyped map agrees with std::map over random operations with colliding keys") {
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    CAPTURE(a != nullptr);
    CheckAgainstStdMap<unsigned int>(a, [](uint64_t i) { return static_cast<unsigned>(i * 31); });
    CheckAgainstStdMap<unsigned long>(a, [](uint64_t i) { return i << 40 | i; });
    CheckAgainstStdMap<std::string>(a, [](uint64_t i) { return "k" + std::to_string(i); });
  }
}

// Two keys stay below the growth cutoff of 6 and the list limit of 8, so the table keeps 8 buckets
// and no tree appears.
TEST_CASE("Untyped map with bool keys holds at most two nodes") {
  Harness<bool> h;
  h.Insert(true, 1);
  h.Insert(false, 2);
  EXPECT_EQ(h.Insert(true, 3)->value, 1);
  h.CheckInvariants();
  EXPECT_EQ(h.map.num_elements(), size_t{2});
  EXPECT_EQ(h.Find(true)->value, 3);
  EXPECT_EQ(h.Find(false)->value, 2);
  h.Erase(false);
  h.CheckInvariants();
  EXPECT(h.Find(false) == nullptr);
}

}  // namespace
}  // namespace internal
}  // namespace msg
