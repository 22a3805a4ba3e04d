/*
 * Holds the cord settings and the out-of-line work on nodes: reading a data edge, building an
 * empty ring, and teardown. A node whose last reference is gone is dispatched on its tag to the
 * routine that frees that kind, which first lets go of any children.
 */
#include "core/strings/internal/cord_internal.h"

#include "core/strings/internal/cord_rep_btree.h"
#include "core/strings/internal/cord_rep_flat.h"

namespace core {
namespace cord_internal {

std::atomic<bool> cord_ring_buffer_enabled(false);
std::atomic<bool> shallow_subcords_enabled(false);
std::atomic<bool> cord_steals_from_rvalue_strings(false);
std::atomic<int> copy_sharing_threshold(512);

void InitializeCordRepExternal(std::string_view data, CordRepExternal* rep) {
  rep->length = data.size();
  rep->tag = EXTERNAL;
  rep->base = data.data();
}

std::string_view EdgeData(const CordRep* edge) {
  size_t offset = 0;
  // Taken before `edge` moves to the child, whose own length spans its whole buffer and not just
  // the substring's range.
  const size_t length = edge->length;
  if (edge->IsSubstring()) {
    offset = edge->substring()->start;
    edge = edge->substring()->child;
  }
  const char* base = edge->IsFlat() ? edge->flat()->Data() : edge->external()->base;
  return std::string_view(base + offset, length);
}

void CordRep::Destroy(CordRep* rep) {
  // A loop, not recursion, down chains of substrings.
  while (true) {
    switch (rep->tag) {
      case SUBSTRING: {
        // Must be read before the delete frees the node that holds it.
        CordRep* child = rep->substring()->child;
        delete rep->substring();
        if (child->refcount.IsOne() || !child->refcount.Decrement()) {
          rep = child;
          continue;
        }
        return;
      }
      case CRC:
        CordRepCrc::Destroy(rep->crc());
        return;
      case BTREE:
        CordRepBtree::Destroy(rep->btree());
        return;
      case RING:
        CordRepRing::Destroy(rep->ring());
        return;
      case EXTERNAL:
        CordRepExternal::Delete(rep);
        return;
      // A flat's tag varies with its allocated size, so flats have no single case label and land
      // here.
      default:
        CordRepFlat::Delete(rep);
        return;
    }
  }
}

void CordRepCrc::Destroy(CordRepCrc* node) {
  if (node->child != nullptr) CordRep::Unref(node->child);
  delete node;
}

// Only the CordRep header is constructed; the slots stay uninitialised. Since head == tail means a
// full ring, the caller must fill slots and set tail before the ring is walked or destroyed. A
// capacity of 4 allocates 40 + 20 * 4 = 120 bytes.
CordRepRing* CordRepRing::New(uint32_t capacity) {
  void* block = ::operator new(AllocSize(capacity));
  auto* ring = static_cast<CordRepRing*>(static_cast<CordRep*>(new (block) CordRep()));
  ring->tag = RING;
  ring->head = 0;
  ring->tail = 0;
  ring->capacity = capacity;
  ring->begin_pos = 0;
  return ring;
}

void UnrefEntries(const CordRepRing* ring, uint32_t head, uint32_t tail) {
  CordRep* const* children = ring->entry_child();
  uint32_t i = head;
  // Testing at the bottom lets head == tail release every slot. With capacity 4, head 3 and tail
  // 1, it visits slots 3 and 0.
  do {
    CordRep* child = children[i];
    if (child->refcount.IsOne() || !child->refcount.Decrement()) {
      // Any tag below FLAT is taken to be external, so a ring may hold no other kind of child
      // here.
      if (child->tag >= FLAT) {
        CordRepFlat::Delete(child);
      } else {
        CordRepExternal::Delete(child);
      }
    }
    if (++i == ring->capacity) i = 0;
  } while (i != tail);
}

void CordRepRing::Destroy(CordRepRing* ring) {
  UnrefEntries(ring, ring->head, ring->tail);
  ::operator delete(ring, AllocSize(ring->capacity));
}

}  // namespace cord_internal
}  // namespace core
