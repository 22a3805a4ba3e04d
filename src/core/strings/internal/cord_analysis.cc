/*
 * Sums node and buffer sizes from the root down: a checksum node is charged and peeled off first,
 * then what lies below it is measured by kind, with B-trees and rings both charging their data
 * through one helper.
 */
#include "core/strings/internal/cord_analysis.h"

#include "core/strings/internal/cord_rep_btree.h"
#include "core/strings/internal/cord_rep_flat.h"

namespace core {
namespace cord_internal {
namespace {

constexpr size_t kSubstringSize = sizeof(CordRepSubstring);  // 32
constexpr size_t kCrcSize = sizeof(CordRepCrc);              // 32
// A fixed charge, because the real size of an external node varies with the type of its releaser.
constexpr size_t kExternalOverhead = 40;
constexpr size_t kBtreeSize = sizeof(CordRepBtree);          // 64

// A substring is charged on top of its whole child, however little it covers: 10 bytes of a flat
// allocated at 4096 count as 32 + 4096.
size_t DataEdgeUsage(const CordRep* rep) {
  size_t total = 0;
  if (rep->IsSubstring()) {
    total += kSubstringSize;
    rep = rep->substring()->child;
  }
  if (rep->IsFlat()) return total + rep->flat()->AllocatedSize();
  return total + rep->length + kExternalOverhead;
}

size_t BtreeUsage(const CordRepBtree* tree) {
  size_t total = kBtreeSize;
  for (const CordRep* edge : tree->Edges()) {
    // Edges are data only at height 0; higher up they are B-tree nodes, so the recursion goes as
    // deep as the tree's height.
    total += tree->height() == 0 ? DataEdgeUsage(edge) : BtreeUsage(edge->btree());
  }
  return total;
}

size_t RingUsage(const CordRepRing* ring) {
  size_t total = CordRepRing::AllocSize(ring->capacity);
  CordRep* const* children = ring->entry_child();
  ring->ForEachEntry([&](uint32_t i) { total += DataEdgeUsage(children[i]); });
  return total;
}

}  // namespace

size_t GetEstimatedMemoryUsage(const CordRep* rep) {
  size_t total = 0;
  if (rep->IsCrc()) {
    total += kCrcSize;
    rep = rep->crc()->child;
    if (rep == nullptr) return total;
  }
  if (IsDataEdge(rep)) return total + DataEdgeUsage(rep);
  if (rep->IsBtree()) return total + BtreeUsage(rep->btree());
  if (rep->IsRing()) return total + RingUsage(rep->ring());
  return total;
}

}  // namespace cord_internal
}  // namespace core
