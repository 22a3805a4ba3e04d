// The representation of core::Cord: the 16-byte in-object state (InlineData) and the
// reference-counted nodes that trees of cord data are built from.
//
// Every node starts with the CordRep header: a 64-bit length, a 32-bit reference-count word and
// an 8-bit tag naming its kind; flat nodes keep their bytes directly behind the tag (byte 13),
// B-tree nodes keep height, begin and end there. Nodes are shared between cords and threads:
// count changes are atomic, a node whose count tests as one belongs to one cord and may be
// changed in place, a shared node is never changed. Destruction needs no lock.
#ifndef CORE_STRINGS_INTERNAL_CORD_INTERNAL_H_
#define CORE_STRINGS_INTERNAL_CORD_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/crc/internal/crc_cord_state.h"

namespace core {
namespace cord_internal {

// Settings of the cord flags; see the flag definitions for their meaning.
extern std::atomic<bool> cord_ring_buffer_enabled;   // read by no operation
extern std::atomic<bool> shallow_subcords_enabled;   // read by no operation
extern std::atomic<bool> cord_steals_from_rvalue_strings;
extern std::atomic<int> copy_sharing_threshold;

// The reference-count word: bit 0 marks an immortal node, bit 1 is reserved, the count lives in
// bits 2 to 31 in steps of 4. A new node holds one reference.
class RefcountAndFlags {
 public:
  static constexpr int32_t kImmortalFlag = 1;
  static constexpr int32_t kReservedFlag = 2;
  static constexpr int32_t kRefIncrement = 4;

  constexpr RefcountAndFlags() : count_(kRefIncrement) {}
  struct Immortal {};
  constexpr explicit RefcountAndFlags(Immortal) : count_(kRefIncrement | kImmortalFlag) {}

  void Increment() { count_.fetch_add(kRefIncrement, std::memory_order_relaxed); }

  // Drops one reference; false when it was the last one.
  bool Decrement() {
    int32_t before = count_.fetch_sub(kRefIncrement, std::memory_order_acq_rel);
    return (before & ~kReservedFlag) != kRefIncrement;
  }

  // True when the caller holds the only reference; never for an immortal node.
  bool IsOne() const {
    return (count_.load(std::memory_order_acquire) & ~kReservedFlag) == kRefIncrement;
  }
  bool IsImmortal() const { return (count_.load(std::memory_order_relaxed) & kImmortalFlag) != 0; }

  int32_t Get() const { return count_.load(std::memory_order_relaxed); }
  void SetRawForTesting(int32_t raw) { count_.store(raw, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> count_;
};

enum CordRepKind : uint8_t {
  UNUSED_0 = 0,
  SUBSTRING = 1,
  CRC = 2,
  BTREE = 3,
  RING = 4,
  EXTERNAL = 5,
  FLAT = 6,  // 6 to 248: flat, the tag also encodes the allocated size
  MAX_FLAT_TAG = 248,
};

struct CordRepSubstring;
struct CordRepExternal;
struct CordRepCrc;
struct CordRepFlat;
struct CordRepRing;
class CordRepBtree;

struct CordRep {
  CordRep() = default;
  constexpr CordRep(RefcountAndFlags::Immortal immortal, size_t l)
      : length(l), refcount(immortal), tag(EXTERNAL), storage{} {}

  size_t length = 0;
  RefcountAndFlags refcount;
  uint8_t tag = 0;
  uint8_t storage[3] = {};

  bool IsSubstring() const { return tag == SUBSTRING; }
  bool IsCrc() const { return tag == CRC; }
  bool IsBtree() const { return tag == BTREE; }
  bool IsRing() const { return tag == RING; }
  bool IsExternal() const { return tag == EXTERNAL; }
  bool IsFlat() const { return tag >= FLAT; }

  inline CordRepSubstring* substring();
  inline const CordRepSubstring* substring() const;
  inline CordRepExternal* external();
  inline const CordRepExternal* external() const;
  inline CordRepCrc* crc();
  inline const CordRepCrc* crc() const;
  inline CordRepFlat* flat();
  inline const CordRepFlat* flat() const;
  inline CordRepRing* ring();
  inline const CordRepRing* ring() const;
  inline CordRepBtree* btree();
  inline const CordRepBtree* btree() const;

  // Destroys a node whose last reference is gone, and every child that thereby loses its last.
  static void Destroy(CordRep* rep);

  static CordRep* Ref(CordRep* rep) {
    rep->refcount.Increment();
    return rep;
  }
  // The plain release: one atomic decrement; destroys on the last reference.
  static void Unref(CordRep* rep) {
    if (rep != nullptr && !rep->refcount.Decrement()) Destroy(rep);
  }
  // The release of a node's children during its destruction: skips the atomic write when this
  // thread holds the only reference.
  static void UnrefFast(CordRep* rep) {
    if (rep->refcount.IsOne() || !rep->refcount.Decrement()) Destroy(rep);
  }
};
static_assert(offsetof(CordRep, tag) == 12);
static_assert(sizeof(CordRep) == 16);

// A range of a flat or external child.
struct CordRepSubstring : public CordRep {
  size_t start;
  CordRep* child;

  // A new substring node over [pos, pos + n) of child, adopting the caller's reference on it.
  static CordRepSubstring* Create(CordRep* child, size_t pos, size_t n) {
    auto* rep = new CordRepSubstring;
    rep->length = n;
    rep->tag = SUBSTRING;
    rep->start = pos;
    rep->child = child;
    return rep;
  }
  // [pos, pos + n) of rep with new references: rep itself for the whole range, a substring
  // collapsed onto rep's child when rep is a substring, else a new substring. n must be > 0.
  static CordRep* Substring(CordRep* rep, size_t pos, size_t n) {
    if (n == rep->length) return CordRep::Ref(rep);
    if (rep->IsSubstring()) {
      pos += rep->substring()->start;
      rep = rep->substring()->child;
    }
    return Create(CordRep::Ref(rep), pos, n);
  }
};
static_assert(sizeof(CordRepSubstring) == 32);

// Memory owned elsewhere; the releaser is called when the last reference goes.
using ExternalReleaserInvoker = void (*)(CordRepExternal*);

struct CordRepExternal : public CordRep {
  CordRepExternal() = default;
  explicit constexpr CordRepExternal(std::string_view str)
      : CordRep(RefcountAndFlags::Immortal{}, str.size()),
        base(str.data()),
        releaser_invoker(nullptr) {}

  const char* base = nullptr;
  ExternalReleaserInvoker releaser_invoker = nullptr;

  static void Delete(CordRep* rep) { rep->external()->releaser_invoker(rep->external()); }
};

// An external node carrying its releaser object; the invoker runs the release action, destroys
// the releaser and frees the node with its exact size.
template <typename Releaser>
struct CordRepExternalImpl : public CordRepExternal {
  template <typename T>
  explicit CordRepExternalImpl(T&& r) : releaser(std::forward<T>(r)) {
    releaser_invoker = &Release;
  }

  static void Release(CordRepExternal* rep) {
    auto* self = static_cast<CordRepExternalImpl*>(rep);
    self->releaser(std::string_view(self->base, self->length));
    delete self;
  }

  Releaser releaser;
};

// Completes an external node the caller has constructed with count one and its invoker.
void InitializeCordRepExternal(std::string_view data, CordRepExternal* rep);

// A checksum record over a child tree (which may be null).
struct CordRepCrc : public CordRep {
  CordRep* child;
  crc_internal::CrcCordState crc_cord_state;

  static void Destroy(CordRepCrc* node);
};
static_assert(sizeof(CordRepCrc) == 32);

// A circular buffer of flat or external children. No operation makes one; they are still
// released and measured.
struct CordRepRing : public CordRep {
  uint32_t head;
  uint32_t tail;
  uint32_t capacity;
  uint64_t begin_pos;
  // Followed by capacity end positions (64-bit), capacity child pointers and capacity data
  // offsets (32-bit).

  static constexpr size_t kHeaderSize = 40;
  static constexpr size_t kEntrySize = 20;
  static size_t AllocSize(uint32_t capacity) { return kHeaderSize + kEntrySize * capacity; }

  uint64_t* entry_end_pos() { return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(this) + kHeaderSize); }
  CordRep** entry_child() { return reinterpret_cast<CordRep**>(entry_end_pos() + capacity); }
  uint32_t* entry_data_offset() { return reinterpret_cast<uint32_t*>(entry_child() + capacity); }
  const uint64_t* entry_end_pos() const { return const_cast<CordRepRing*>(this)->entry_end_pos(); }
  CordRep* const* entry_child() const { return const_cast<CordRepRing*>(this)->entry_child(); }

  // Calls f(index) for each used slot from head up to (not including) tail, wrapping at the
  // capacity; head == tail visits every slot.
  template <typename F>
  void ForEachEntry(F f) const {
    uint32_t i = head;
    do {
      f(i);
      if (++i == capacity) i = 0;
    } while (i != tail);
  }

  // A ring of the given capacity with no entries in use yet (head = tail = 0); its allocation
  // is AllocSize(capacity) bytes.
  static CordRepRing* New(uint32_t capacity);
  static void Destroy(CordRepRing* ring);
};
static_assert(sizeof(CordRepRing) == CordRepRing::kHeaderSize);

// A data edge is a flat, an external node, or a substring of one of those.
inline bool IsDataEdge(const CordRep* edge) {
  if (edge->tag >= EXTERNAL) return true;
  return edge->tag == SUBSTRING && edge->substring()->child->tag >= EXTERNAL;
}

// The bytes of a data edge.
std::string_view EdgeData(const CordRep* edge);

// Releases the children of a ring from head to tail.
void UnrefEntries(const CordRepRing* ring, uint32_t head, uint32_t tail);

// The 16-byte state of a cord. Inline form (byte 0 bit 0 clear): byte 0 is the length times two
// (0 to 15 bytes), bytes 1 to 15 hold the data, zero behind it. Tree form (bit 0 set): word 0 is
// 1, or the address of the cord's sampling record plus 1; word 1 is the root, never null.
class InlineData {
 public:
  static constexpr size_t kMaxInline = 15;

  constexpr InlineData() : words_{0, 0} {}

  bool is_tree() const { return (words_[0] & 1) != 0; }
  size_t inline_size() const { return static_cast<uint8_t>(words_[0]) >> 1; }
  void set_inline_size(size_t size) {
    words_[0] = (words_[0] & ~uint64_t{0xFF}) | static_cast<uint64_t>(size << 1);
  }
  char* as_chars() { return reinterpret_cast<char*>(words_) + 1; }
  const char* as_chars() const { return reinterpret_cast<const char*>(words_) + 1; }

  CordRep* as_tree() const { return reinterpret_cast<CordRep*>(words_[1]); }
  // Installs a tree with sampling word 1 (not sampled).
  void make_tree(CordRep* rep) {
    words_[0] = 1;
    words_[1] = reinterpret_cast<uint64_t>(rep);
  }
  void set_tree(CordRep* rep) { words_[1] = reinterpret_cast<uint64_t>(rep); }

  bool is_profiled() const { return is_tree() && words_[0] != 1; }
  uint64_t sampling_word() const { return words_[0]; }
  void set_sampling_word(uint64_t word) { words_[0] = word; }

  size_t size() const { return is_tree() ? as_tree()->length : inline_size(); }

  void clear() { words_[0] = words_[1] = 0; }

 private:
  uint64_t words_[2];
};
static_assert(sizeof(InlineData) == 16);

}  // namespace cord_internal
}  // namespace core

#include "core/strings/internal/cord_rep_flat.h"

namespace core {
namespace cord_internal {

inline CordRepSubstring* CordRep::substring() { return static_cast<CordRepSubstring*>(this); }
inline const CordRepSubstring* CordRep::substring() const {
  return static_cast<const CordRepSubstring*>(this);
}
inline CordRepExternal* CordRep::external() { return static_cast<CordRepExternal*>(this); }
inline const CordRepExternal* CordRep::external() const {
  return static_cast<const CordRepExternal*>(this);
}
inline CordRepCrc* CordRep::crc() { return static_cast<CordRepCrc*>(this); }
inline const CordRepCrc* CordRep::crc() const { return static_cast<const CordRepCrc*>(this); }
inline CordRepFlat* CordRep::flat() { return static_cast<CordRepFlat*>(this); }
inline const CordRepFlat* CordRep::flat() const { return static_cast<const CordRepFlat*>(this); }
inline CordRepRing* CordRep::ring() { return static_cast<CordRepRing*>(this); }
inline const CordRepRing* CordRep::ring() const { return static_cast<const CordRepRing*>(this); }

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORD_INTERNAL_H_
