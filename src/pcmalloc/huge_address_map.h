// A set of free runs of huge pages, kept as a treap ordered by address: a search tree whose nodes
// also carry random priorities in heap order, so that it stays balanced in expectation. Touching
// runs are always one node. Every node knows the longest run in its subtree, so a search can skip
// subtrees too short for a request, and the average time its huge pages became free, for the
// page-age reports.
//
// Nothing here locks; the owners call it with pageheap_lock held. Nodes come one at a time from a
// MetadataAllocator and are never given back, only recycled.
#ifndef PCMALLOC_HUGE_ADDRESS_MAP_H_
#define PCMALLOC_HUGE_ADDRESS_MAP_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/internal/clock.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/pages.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// Memory for the allocator's own records: uninitialised, never given back.
class MetadataAllocator {
 public:
  virtual ~MetadataAllocator() = default;
  [[nodiscard]] virtual void* operator()(size_t bytes) = 0;
};

class HugeAddressMap {
 public:
  class Node {
   public:
    HugeRange range() const { return range_; }
    HugeLength longest() const { return longest_; }
    // The cycle-clock time the run counts as free since.
    int64_t when() const { return free_since_; }

    Node* left() { return left_; }
    const Node* left() const { return left_; }
    Node* right() { return right_; }
    const Node* right() const { return right_; }

    // The node with the next higher address; null after the last.
    Node* next();
    const Node* next() const;

   private:
    friend class HugeAddressMap;

    Node(HugeRange r, int32_t prio, int64_t now);

    // longest_ from the node's own run and its children.
    void FixLongest();
    void Check(size_t* num_nodes, HugeLength* size) const;

    HugeRange range_;
    int32_t prio_;
    Node* left_;
    Node* right_;
    Node* parent_;
    HugeLength longest_;
    int64_t free_since_;
  };

  HugeAddressMap(MetadataAllocator& node_source, Clock clock);
  HugeAddressMap(const HugeAddressMap&) = delete;
  HugeAddressMap& operator=(const HugeAddressMap&) = delete;

  // Adds a free run, which must not overlap any run of the map; it joins touching neighbours.
  void Insert(HugeRange r);
  // Takes a node's run out of the map.
  void Remove(Node* n);

  // The lowest run; null when empty.
  Node* first();
  const Node* first() const;
  // The node holding p, else the one starting last below p, else null.
  Node* Predecessor(HugePage p);

  size_t nranges() const { return used_nodes_; }
  HugeLength total_mapped() const { return total_size_; }
  Node* root() { return root_; }
  const Node* root() const { return root_; }

  // Verifies every invariant of the tree and the counters; a violation ends the process.
  void Check();

  void Print(Printer* out) const;
  void PrintInPbtxt(PbtxtRegion* hpaa) const;

 private:
  Node* Get(HugeRange r);
  void Put(Node* n);
  // Joins r to `before` (which ends where r starts), `after` (which starts where r ends), or both.
  void Merge(Node* before, HugeRange r, Node* after);
  // longest_ of n and every ancestor.
  void FixLongest(Node* n);

  Node* root_ = nullptr;
  size_t used_nodes_ = 0;
  HugeLength total_size_;
  Node* freelist_ = nullptr;
  size_t freelist_size_ = 0;
  MetadataAllocator& node_source_;
  size_t total_nodes_ = 0;
  unsigned int rand_state_ = 0;
  Clock clock_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HUGE_ADDRESS_MAP_H_
