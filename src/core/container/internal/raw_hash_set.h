// The open-addressing hash table behind core::flat_hash_set and core::flat_hash_map.
//
// Layout of a table of capacity c (c is 0 or 2^k - 1 and doubles as the index mask): one backing
// array holding
//   c control bytes | the sentinel | 15 cloned control bytes | padding | c slots
// The control byte of a slot says whether it is empty, a tombstone (deleted) or full; a full
// byte holds H2, the low 7 bits of the element's hash. The 15 clone bytes repeat control bytes
// 0..14, so that a 16-byte group load starting at any of the last real bytes reads the
// continuation from slot 0 without wrapping. For c < 15 the clones of slots c..14 do not exist
// and stay empty.
//
// Probing: a lookup starts at H1 & c and inspects one group (16 control bytes) per step,
// advancing by 16, 32, 48, ... bytes, and stops at the first group that holds an empty byte.
//
// Invariants:
//   - the sentinel sits at control[c]; clone byte c + 1 + i equals control[i] for i < min(c, 15);
//   - size + remaining_growth <= c - c/8 (the growth limit); for c >= 15 at least one control
//     byte is empty, so every probe sequence ends within the table;
//   - for c <= 7 (where the growth limit is c itself and a table can be completely full) one
//     group load at any offset covers every slot and the empty bytes past the clones; those
//     empties end lookups, and the search for a free slot ignores them (they belong to no slot),
//     so neither a lookup nor an insertion ever reads or writes past the array.
//
// Not thread-safe: one writer or many readers at a time. Iterators, pointers and references to
// elements are invalidated by any insertion that grows or rehashes the table; erasing an element
// invalidates only that element's iterators.
#ifndef CORE_CONTAINER_INTERNAL_RAW_HASH_SET_H_
#define CORE_CONTAINER_INTERNAL_RAW_HASH_SET_H_

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/base/attributes.h"
#include "core/container/internal/hashtablez_sampler.h"

namespace core {
namespace container_internal {

// ---- Control bytes. ----

enum class ctrl_t : int8_t {
  kEmpty = -128,   // 0b10000000
  kDeleted = -2,   // 0b11111110
  kSentinel = -1,  // 0b11111111
};
static_assert((static_cast<int8_t>(ctrl_t::kEmpty) & static_cast<int8_t>(ctrl_t::kDeleted) &
               static_cast<int8_t>(ctrl_t::kSentinel) & 0x80) != 0,
              "special control bytes must have the top bit set");

// The H2 half of a hash: what a full control byte holds.
using h2_t = uint8_t;

inline bool IsEmpty(ctrl_t c) { return c == ctrl_t::kEmpty; }
inline bool IsFull(ctrl_t c) { return static_cast<int8_t>(c) >= 0; }
inline bool IsDeleted(ctrl_t c) { return c == ctrl_t::kDeleted; }
inline bool IsEmptyOrDeleted(ctrl_t c) { return c < ctrl_t::kSentinel; }

// The control bytes of every table that has never allocated: a sentinel and 15 empties, so that
// lookups end at the first group. Never written.
alignas(16) extern const ctrl_t kEmptyGroup[16];
inline ctrl_t* EmptyGroup() { return const_cast<ctrl_t*>(kEmptyGroup); }

// The probe start; the address term makes the order differ between tables and allocations.
inline size_t H1(size_t hash, const ctrl_t* ctrl) {
  return (hash >> 7) ^ (reinterpret_cast<uintptr_t>(ctrl) >> 12);
}
inline h2_t H2(size_t hash) { return static_cast<h2_t>(hash & 0x7F); }

// Row h holds sixteen copies of the byte h, for every H2 value: one load gives a lookup the
// vector it compares control bytes with, where building it takes a multiply and two shuffles.
struct H2SplatTable {
  alignas(16) uint8_t rows[128][16];
};
extern const H2SplatTable kH2Splats;

// One bit per byte of a group; iterating yields the set bit indexes in ascending order.
class BitMask {
 public:
  explicit BitMask(uint32_t mask) : mask_(mask) {}

  explicit operator bool() const { return mask_ != 0; }
  uint32_t LowestBitSet() const { return static_cast<uint32_t>(__builtin_ctz(mask_)); }
  uint32_t HighestBitSet() const { return static_cast<uint32_t>(31 - __builtin_clz(mask_)); }
  // Bytes before the first set bit / after the last one, within the 16-byte group.
  uint32_t TrailingZeros() const { return LowestBitSet(); }
  uint32_t LeadingZeros() const { return 15 - HighestBitSet(); }
  uint32_t mask() const { return mask_; }

  BitMask& operator++() {
    mask_ &= mask_ - 1;
    return *this;
  }
  uint32_t operator*() const { return LowestBitSet(); }
  BitMask begin() const { return *this; }
  BitMask end() const { return BitMask(0); }
  friend bool operator!=(const BitMask& a, const BitMask& b) { return a.mask_ != b.mask_; }

 private:
  uint32_t mask_;
};

// Sixteen control bytes read with one unaligned load; every test is branch-free SSE2.
class Group {
 public:
  static constexpr size_t kWidth = 16;

  explicit Group(const ctrl_t* pos)
      : ctrl_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pos))) {}

  // Bytes equal to `hash`.
  BitMask Match(h2_t hash) const {
    const __m128i splat = _mm_load_si128(reinterpret_cast<const __m128i*>(kH2Splats.rows[hash]));
    return Mask(_mm_cmpeq_epi8(splat, ctrl_));
  }
  BitMask MaskEmpty() const {
    return Mask(_mm_cmpeq_epi8(_mm_set1_epi8(static_cast<char>(ctrl_t::kEmpty)), ctrl_));
  }
  // Full bytes: those with the top bit clear.
  BitMask MaskFull() const { return BitMask(static_cast<uint32_t>(_mm_movemask_epi8(ctrl_)) ^ 0xFFFF); }
  // Bytes less than the sentinel: empty or deleted.
  BitMask MaskEmptyOrDeleted() const {
    return Mask(_mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(ctrl_t::kSentinel)), ctrl_));
  }
  // The number of empty-or-deleted bytes at the start of the group.
  uint32_t CountLeadingEmptyOrDeleted() const {
    return static_cast<uint32_t>(__builtin_ctz(~MaskEmptyOrDeleted().mask()));
  }
  // Writes the group to `dst` with every special byte (empty, deleted, sentinel) turned empty
  // and every full byte turned deleted.
  void ConvertSpecialToEmptyAndFullToDeleted(ctrl_t* dst) const {
    __m128i special = _mm_cmpgt_epi8(_mm_setzero_si128(), ctrl_);
    __m128i res = _mm_or_si128(
        _mm_and_si128(special, _mm_set1_epi8(static_cast<char>(ctrl_t::kEmpty))),
        _mm_andnot_si128(special, _mm_set1_epi8(static_cast<char>(ctrl_t::kDeleted))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), res);
  }

 private:
  static BitMask Mask(__m128i v) { return BitMask(static_cast<uint32_t>(_mm_movemask_epi8(v))); }
  __m128i ctrl_;
};

// The probe sequence of one hash: offset(i) = (start + 16*(1 + 2 + ... + k)) & mask.
class ProbeSeq {
 public:
  ProbeSeq(size_t hash, size_t mask) : mask_(mask), offset_(hash & mask) {}
  size_t offset() const { return offset_; }
  size_t offset(size_t i) const { return (offset_ + i) & mask_; }
  void next() {
    index_ += Group::kWidth;
    offset_ = (offset_ + index_) & mask_;
  }
  // Bytes advanced from the first group (a multiple of 16).
  size_t index() const { return index_; }

 private:
  size_t mask_;
  size_t offset_;
  size_t index_ = 0;
};

// ---- Capacity arithmetic. ----

inline bool IsValidCapacity(size_t n) { return ((n + 1) & n) == 0 && n > 0; }
// The all-ones mask covering the highest set bit of n (5 gives 7, 8 gives 15); 1 for 0.
inline size_t NormalizeCapacity(size_t n) { return n ? ~size_t{0} >> __builtin_clzll(n) : 1; }
// How many elements a table of `capacity` may hold.
inline size_t CapacityToGrowth(size_t capacity) { return capacity - capacity / 8; }
// The least capacity (before normalisation) that holds `growth` elements.
inline size_t GrowthToLowerboundCapacity(size_t growth) {
  return growth == 0 ? 0 : growth + (growth - 1) / 7;
}
// Control bytes: capacity, the sentinel and the clones.
inline size_t NumControlBytes(size_t capacity) { return capacity + Group::kWidth; }
inline size_t SlotOffset(size_t capacity, size_t slot_align) {
  return (NumControlBytes(capacity) + slot_align - 1) & ~(slot_align - 1);
}
inline size_t AllocSize(size_t capacity, size_t slot_size, size_t slot_align) {
  return SlotOffset(capacity, slot_align) + capacity * slot_size;
}

// ---- The type-independent part of every table. ----

struct CommonFields {
  ctrl_t* control = EmptyGroup();
  void* slots = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  // Insertions into empty slots left before the table must grow or clean up.
  size_t remaining_growth = 0;
  HashtablezInfoHandle sample_info;
};

// One static record per table type: what the shared functions need to know of its slots.
struct PolicyFunctions {
  size_t slot_size;
  size_t (*hash_slot)(const CommonFields& table, const void* slot);
  // Moves the element in `src` to the uninitialised `dst`, leaving `src` uninitialised.
  void (*transfer)(CommonFields& table, void* dst, void* src);
  void (*dealloc)(CommonFields& table, const PolicyFunctions& policy, ctrl_t* control,
                  void* slots, size_t capacity);
};

inline ProbeSeq Probe(const CommonFields& common, size_t hash) {
  return ProbeSeq(H1(hash, common.control), common.capacity);
}

// Sets control byte i and its mirror: the clone byte for i < 15, else i itself again.
inline void SetCtrl(ctrl_t* control, size_t capacity, size_t i, ctrl_t h) {
  control[i] = h;
  control[((i - (Group::kWidth - 1)) & capacity) + (capacity & (Group::kWidth - 1))] = h;
}
inline void SetCtrl(CommonFields& common, size_t i, ctrl_t h) {
  SetCtrl(common.control, common.capacity, i, h);
}
inline void SetCtrl(CommonFields& common, size_t i, h2_t h) {
  SetCtrl(common, i, static_cast<ctrl_t>(h));
}

inline void ResetCtrl(CommonFields& common) {
  std::memset(common.control, static_cast<int8_t>(ctrl_t::kEmpty),
              NumControlBytes(common.capacity));
  common.control[common.capacity] = ctrl_t::kSentinel;
}
inline void ResetGrowthLeft(CommonFields& common) {
  common.remaining_growth = CapacityToGrowth(common.capacity) - common.size;
}

struct FindInfo {
  size_t offset;        // the slot found, or `capacity` when there is none
  size_t probe_length;  // bytes advanced from the first group
};

// The first empty or deleted slot on the probe sequence of `hash`. Returns offset == capacity
// when there is none, which happens only when every slot is full (a full table of capacity at
// most 7, or capacity 0); the caller must grow then.
inline FindInfo find_first_non_full(const CommonFields& common, size_t hash);
inline FindInfo find_first_non_full(const ctrl_t* control, size_t capacity, size_t hash);
CORE_ATTRIBUTE_NOINLINE FindInfo find_first_non_full_outofline(const CommonFields& common,
                                                               size_t hash);

// Rehashes in place, turning every tombstone into an empty byte. `tmp_space` holds one slot.
void DropDeletesWithoutResize(CommonFields& common, const PolicyFunctions& policy,
                              void* tmp_space);

// Updates the control bytes and counts after the element at `it` has been destroyed.
void EraseMetaOnly(CommonFields& common, const ctrl_t* it, size_t slot_size);

// Empties a table whose elements are already destroyed; keeps the array when `reuse`.
void ClearBackingArray(CommonFields& common, const PolicyFunctions& policy, bool reuse);

// Fatal report of a probe that went around the whole table: an invariant is broken.
[[noreturn]] void ReportFullTable(size_t capacity);

inline FindInfo find_first_non_full(const CommonFields& common, size_t hash) {
  return find_first_non_full(common.control, common.capacity, hash);
}

// The same for the control bytes and capacity given apart: a caller that writes control bytes
// in a loop keeps the two in registers (control bytes may alias the fields of the table).
inline FindInfo find_first_non_full(const ctrl_t* control, size_t capacity, size_t hash) {
  ProbeSeq seq(H1(hash, control), capacity);
  const ctrl_t* const ctrl = control;
  if (capacity < Group::kWidth - 1) {
    // One group load covers the whole table: the bytes from the offset to the end, the
    // sentinel, the clones of every slot, then empty clone bytes of slots that do not exist.
    // Those trailing empties must not be taken for free slots: a full table of these sizes has
    // none (its growth limit is its capacity), and they would map onto the sentinel's index.
    const size_t offset = seq.offset();
    const uint32_t real_bytes = static_cast<uint32_t>(2 * capacity + 1 - offset);
    BitMask mask(Group(ctrl + offset).MaskEmptyOrDeleted().mask() &
                 ((uint32_t{1} << real_bytes) - 1));
    if (!mask) return {capacity, 0};
    return {seq.offset(mask.LowestBitSet()), 0};
  }
  // The probe's first byte alone settles most searches. A byte load also takes a byte that a
  // loop writing control bytes (a resize) has just stored straight from that store, where a
  // group load over it would wait until the store has reached the cache.
  if (IsEmptyOrDeleted(ctrl[seq.offset()])) return {seq.offset(), 0};
  while (true) {
    BitMask mask = Group(ctrl + seq.offset()).MaskEmptyOrDeleted();
    if (mask) return {seq.offset(mask.LowestBitSet()), seq.index()};
    seq.next();
    if (CORE_PREDICT_FALSE(seq.index() > capacity)) ReportFullTable(capacity);
  }
}

// Allocation of the backing array through the table's allocator, in units of the slot
// alignment.
template <size_t Alignment>
struct alignas(Alignment) AlignedUnit {};

template <size_t Alignment, typename Alloc>
void* AllocateBacking(Alloc* alloc, size_t bytes) {
  using Unit = AlignedUnit<Alignment>;
  using A = typename std::allocator_traits<Alloc>::template rebind_alloc<Unit>;
  A a(*alloc);
  return std::allocator_traits<A>::allocate(a, (bytes + sizeof(Unit) - 1) / sizeof(Unit));
}
template <size_t Alignment, typename Alloc>
void DeallocateBacking(Alloc* alloc, void* p, size_t bytes) {
  using Unit = AlignedUnit<Alignment>;
  using A = typename std::allocator_traits<Alloc>::template rebind_alloc<Unit>;
  A a(*alloc);
  std::allocator_traits<A>::deallocate(a, static_cast<Unit*>(p),
                                       (bytes + sizeof(Unit) - 1) / sizeof(Unit));
}

// Allocates the backing array for `common.capacity` and resets its control bytes. On a table's
// first allocation with the standard allocator this is where sampling is decided.
template <typename Alloc, size_t SizeOfSlot, size_t AlignOfSlot>
void InitializeSlots(CommonFields& common, Alloc alloc) {
  const bool first_allocation = common.slots == nullptr;
  char* mem = static_cast<char*>(AllocateBacking<AlignOfSlot>(
      &alloc, AllocSize(common.capacity, SizeOfSlot, AlignOfSlot)));
  common.control = reinterpret_cast<ctrl_t*>(mem);
  common.slots = mem + SlotOffset(common.capacity, AlignOfSlot);
  ResetCtrl(common);
  ResetGrowthLeft(common);
  if constexpr (std::is_same_v<Alloc, std::allocator<char>>) {
    if (first_allocation) {
      HashtablezInfoHandle sample = Sample(SizeOfSlot);
      common.sample_info.Unregister();
      common.sample_info = sample;
    }
  }
  common.sample_info.RecordStorageChanged(common.size, common.capacity);
}

// ---- Heterogeneous lookup. ----

template <typename T, typename = void>
struct IsTransparent : std::false_type {};
template <typename T>
struct IsTransparent<T, std::void_t<typename T::is_transparent>> : std::true_type {};

// Lookup functions take `key_arg<K>`: any K when hash and equality are both transparent, else
// the key type itself.
template <bool kTransparent>
struct KeyArg {
  template <typename K, typename KeyType>
  using type = KeyType;
};
template <>
struct KeyArg<true> {
  template <typename K, typename KeyType>
  using type = K;
};

// ---- How elements sit in the slots. ----
//
// A flat policy keeps each element in its slot (the default below), so an element moves when the
// table grows. A node policy declares `slot_type` (a pointer to a separately allocated element)
// and its own `element`, `construct` and `destroy` (see node_hash_map.h); its elements never move.
template <typename Policy, typename = void>
struct SlotOps {
  using slot_type = typename Policy::value_type;
  static constexpr bool kDestroyIsTrivial = std::is_trivially_destructible_v<slot_type>;

  static slot_type& element(slot_type* slot) { return *slot; }
  template <typename Alloc, typename... Args>
  static void construct(Alloc& alloc, slot_type* slot, Args&&... args) {
    std::allocator_traits<Alloc>::construct(alloc, slot, std::forward<Args>(args)...);
  }
  template <typename Alloc>
  static void destroy(Alloc& alloc, slot_type* slot) {
    std::allocator_traits<Alloc>::destroy(alloc, slot);
  }
};
template <typename Policy>
struct SlotOps<Policy, std::void_t<typename Policy::slot_type>> {
  using slot_type = typename Policy::slot_type;
  static constexpr bool kDestroyIsTrivial = false;

  static typename Policy::value_type& element(slot_type* slot) { return Policy::element(slot); }
  template <typename Alloc, typename... Args>
  static void construct(Alloc& alloc, slot_type* slot, Args&&... args) {
    Policy::construct(alloc, slot, std::forward<Args>(args)...);
  }
  template <typename Alloc>
  static void destroy(Alloc& alloc, slot_type* slot) {
    Policy::destroy(alloc, slot);
  }
};

// ---- The table template. ----
//
// Policy provides: key_type, value_type; `static const key_type& key(const value_type&)`;
// `static void transfer(SlotAlloc&, slot_type* dst, slot_type* src)` (move, then destroy the
// source); `kDecomposable<Args...>` with `KeyOfArgs(args...)`, telling when emplace can find
// the key among its arguments without building the element; `ValuesEqual(a, b)` for
// operator== (the non-key part); and, for a node policy, what SlotOps above names. See
// flat_hash_set.h, flat_hash_map.h and node_hash_map.h for the policies.
template <typename Policy, typename Hash, typename Eq, typename Alloc>
class raw_hash_set {
  using AllocTraits = std::allocator_traits<Alloc>;

 public:
  using key_type = typename Policy::key_type;
  using value_type = typename Policy::value_type;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using hasher = Hash;
  using key_equal = Eq;
  using allocator_type = Alloc;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;

 protected:
  using Slots = SlotOps<Policy>;
  using slot_type = typename Slots::slot_type;
  using SlotAlloc = typename AllocTraits::template rebind_alloc<slot_type>;
  using SlotAllocTraits = std::allocator_traits<SlotAlloc>;
  using CharAlloc = typename AllocTraits::template rebind_alloc<char>;

  static constexpr bool kTransparent = IsTransparent<Hash>::value && IsTransparent<Eq>::value;
  template <typename K>
  using key_arg = typename KeyArg<kTransparent>::template type<K, key_type>;

 public:
  class const_iterator;

  class iterator {
    friend class raw_hash_set;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename raw_hash_set::value_type;
    using reference = std::conditional_t<std::is_same_v<key_type, value_type>, const value_type&,
                                         value_type&>;
    using pointer = std::remove_reference_t<reference>*;
    using difference_type = ptrdiff_t;

    iterator() = default;

    reference operator*() const { return Slots::element(slot_); }
    pointer operator->() const { return &Slots::element(slot_); }
    iterator& operator++() {
      ++ctrl_;
      ++slot_;
      SkipEmptyOrDeleted();
      return *this;
    }
    iterator operator++(int) {
      iterator tmp = *this;
      ++*this;
      return tmp;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.ctrl_ == b.ctrl_; }
    friend bool operator!=(const iterator& a, const iterator& b) { return a.ctrl_ != b.ctrl_; }

   private:
    iterator(ctrl_t* ctrl, slot_type* slot) : ctrl_(ctrl), slot_(slot) {}
    // Moves forward to the next full slot; becomes end() at the sentinel.
    void SkipEmptyOrDeleted() {
      while (IsEmptyOrDeleted(*ctrl_)) {
        uint32_t shift = Group(ctrl_).CountLeadingEmptyOrDeleted();
        ctrl_ += shift;
        slot_ += shift;
      }
      if (*ctrl_ == ctrl_t::kSentinel) ctrl_ = nullptr;
    }

    ctrl_t* ctrl_ = nullptr;  // null for end()
    slot_type* slot_ = nullptr;
  };

  class const_iterator {
    friend class raw_hash_set;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename raw_hash_set::value_type;
    using reference = const value_type&;
    using pointer = const value_type*;
    using difference_type = ptrdiff_t;

    const_iterator() = default;
    const_iterator(iterator it) : inner_(it) {}  // NOLINT: implicit like the standard's

    reference operator*() const { return *inner_; }
    pointer operator->() const { return inner_.operator->(); }
    const_iterator& operator++() {
      ++inner_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator tmp = *this;
      ++inner_;
      return tmp;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.inner_ == b.inner_;
    }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) {
      return a.inner_ != b.inner_;
    }

   private:
    iterator inner_;
  };

  // ---- Construction. ----

  raw_hash_set() = default;
  explicit raw_hash_set(size_t bucket_count, const hasher& hash = hasher(),
                        const key_equal& eq = key_equal(),
                        const allocator_type& alloc = allocator_type())
      : fields_(hash, eq, alloc) {
    if (bucket_count > 0) {
      fields_.capacity = NormalizeCapacity(bucket_count);
      InitializeSlots<CharAlloc, sizeof(slot_type), alignof(slot_type)>(fields_,
                                                                        CharAlloc(alloc_ref()));
    }
  }
  raw_hash_set(size_t bucket_count, const allocator_type& alloc)
      : raw_hash_set(bucket_count, hasher(), key_equal(), alloc) {}
  raw_hash_set(size_t bucket_count, const hasher& hash, const allocator_type& alloc)
      : raw_hash_set(bucket_count, hash, key_equal(), alloc) {}
  explicit raw_hash_set(const allocator_type& alloc) : raw_hash_set(0, hasher(), key_equal(), alloc) {}

  template <typename InputIter>
  raw_hash_set(InputIter first, InputIter last, size_t bucket_count = 0,
               const hasher& hash = hasher(), const key_equal& eq = key_equal(),
               const allocator_type& alloc = allocator_type())
      : raw_hash_set(bucket_count, hash, eq, alloc) {
    insert(first, last);
  }
  raw_hash_set(std::initializer_list<value_type> init, size_t bucket_count = 0,
               const hasher& hash = hasher(), const key_equal& eq = key_equal(),
               const allocator_type& alloc = allocator_type())
      : raw_hash_set(init.begin(), init.end(), bucket_count, hash, eq, alloc) {}

  raw_hash_set(const raw_hash_set& that)
      : raw_hash_set(that, AllocTraits::select_on_container_copy_construction(that.alloc_ref())) {}
  raw_hash_set(const raw_hash_set& that, const allocator_type& alloc)
      : raw_hash_set(0, that.hash_ref(), that.eq_ref(), alloc) {
    reserve(that.size());
    // The elements are distinct: place each without a lookup.
    for (const value_type& v : that) {
      size_t hash = hash_ref()(Policy::key(v));
      FindInfo target = find_first_non_full(fields_, hash);
      SetCtrl(fields_, target.offset, H2(hash));
      Slots::construct(slot_alloc(), slot_array() + target.offset, v);
      ++fields_.size;
      --fields_.remaining_growth;
      fields_.sample_info.RecordInsert(hash, target.probe_length);
    }
  }
  raw_hash_set(raw_hash_set&& that) noexcept
      : fields_(std::move(that.fields_)) {
    static_cast<CommonFields&>(that.fields_) = CommonFields();
  }
  raw_hash_set& operator=(const raw_hash_set& that) {
    if (this != &that) {
      raw_hash_set tmp(that, AllocTraits::propagate_on_container_copy_assignment::value
                                 ? that.alloc_ref()
                                 : alloc_ref());
      swap(tmp);
    }
    return *this;
  }
  raw_hash_set& operator=(raw_hash_set&& that) noexcept {
    if (this != &that) {
      raw_hash_set tmp(std::move(that));
      swap(tmp);
    }
    return *this;
  }
  ~raw_hash_set() { destroy_slots(); }

  // ---- Iteration and size. ----

  iterator begin() {
    if (empty()) return end();
    iterator it(fields_.control, slot_array());
    it.SkipEmptyOrDeleted();
    return it;
  }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_cast<raw_hash_set*>(this)->begin(); }
  const_iterator end() const { return iterator(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  bool empty() const { return fields_.size == 0; }
  size_t size() const { return fields_.size; }
  size_t capacity() const { return fields_.capacity; }
  size_t bucket_count() const { return fields_.capacity; }
  size_t max_size() const { return (std::numeric_limits<size_t>::max)(); }

  // Destroys every element. A small array is kept for reuse; a large one is freed.
  void clear() {
    if (fields_.capacity == 0) return;
    destroy_elements();
    ClearBackingArray(fields_, kPolicyFunctions, fields_.capacity < kClearReuseCapacity);
  }

  // ---- Insertion. ----

  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value); }
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(std::move(value)); }
  iterator insert(const_iterator, const value_type& value) { return insert(value).first; }
  iterator insert(const_iterator, value_type&& value) { return insert(std::move(value)).first; }
  template <typename InputIter>
  void insert(InputIter first, InputIter last) {
    for (; first != last; ++first) emplace(*first);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

  // Inserts an element built from `args` unless one with the same key is present, in which
  // case nothing changes. Returns the element with that key and whether it was inserted.
  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    if constexpr (Policy::template kDecomposable<Args...>) {
      const auto& key = Policy::KeyOfArgs(args...);
      return find_or_emplace(key, hash_ref()(key), std::forward<Args>(args)...);
    } else {
      // Build the element first to learn its key.
      alignas(slot_type) unsigned char raw[sizeof(slot_type)];
      slot_type* tmp = reinterpret_cast<slot_type*>(raw);
      Slots::construct(slot_alloc(), tmp, std::forward<Args>(args)...);
      const key_type& key = Policy::key(Slots::element(tmp));
      size_t hash = hash_ref()(key);
      iterator it = find(key, hash);
      if (it != end()) {
        Slots::destroy(slot_alloc(), tmp);
        return {it, false};
      }
      size_t i = prepare_insert(hash);
      Policy::transfer(slot_alloc(), slot_array() + i, tmp);
      return {iterator_at(i), true};
    }
  }
  template <typename... Args>
  iterator emplace_hint(const_iterator, Args&&... args) {
    return emplace(std::forward<Args>(args)...).first;
  }

  // ---- Lookup. ----

  template <typename K = key_type>
  iterator find(const key_arg<K>& key, size_t hash) {
    ProbeSeq seq = Probe(fields_, hash);
    slot_type* slots = slot_array();
    // Most keys sit near the start of their first group: in a large table, start fetching their
    // slots while the control bytes are still on their way.
    __builtin_prefetch(slots + seq.offset());
    while (true) {
      Group g(fields_.control + seq.offset());
      // A miss usually sees no candidate at all (a full byte matches a foreign H2 one time in
      // 128): that path falls straight through to the empty test, and the candidates' loop
      // sits out of line.
      const BitMask candidates = g.Match(H2(hash));
      if (CORE_PREDICT_FALSE(static_cast<bool>(candidates))) {
        for (uint32_t i : candidates) {
          size_t index = seq.offset(i);
          if (CORE_PREDICT_TRUE(eq_ref()(key, Policy::key(Slots::element(slots + index))))) {
            return iterator_at(index);
          }
        }
      }
      if (CORE_PREDICT_TRUE(g.MaskEmpty())) return end();
      seq.next();
      if (CORE_PREDICT_FALSE(seq.index() > fields_.capacity)) ReportFullTable(fields_.capacity);
    }
  }
  template <typename K = key_type>
  iterator find(const key_arg<K>& key) {
    return this->template find<K>(key, hash_ref()(key));
  }
  template <typename K = key_type>
  const_iterator find(const key_arg<K>& key) const {
    return const_cast<raw_hash_set*>(this)->template find<K>(key);
  }
  template <typename K = key_type>
  bool contains(const key_arg<K>& key) const {
    return this->template find<K>(key) != end();
  }
  template <typename K = key_type>
  size_t count(const key_arg<K>& key) const {
    return contains<K>(key) ? 1 : 0;
  }
  template <typename K = key_type>
  std::pair<iterator, iterator> equal_range(const key_arg<K>& key) {
    iterator it = this->template find<K>(key);
    if (it == end()) return {it, it};
    iterator next = it;
    return {it, ++next};
  }

  // ---- Erasure. ----

  // Erases the element at `it`. Returns nothing: finding the next element costs a scan that
  // most callers do not want; `erase(it++)` is safe because erasing moves no other element.
  void erase(const_iterator cit) { erase(cit.inner_); }
  void erase(iterator it) {
    Slots::destroy(slot_alloc(), it.slot_);
    EraseMetaOnly(fields_, it.ctrl_, sizeof(slot_type));
  }
  iterator erase(const_iterator first, const_iterator last) {
    while (first != last) erase(first++);
    return last.inner_;
  }
  // Erases the element with `key`, if any; returns the number erased (0 or 1).
  template <typename K = key_type>
  size_t erase(const key_arg<K>& key) {
    iterator it = this->template find<K>(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }

  // ---- Capacity. ----

  // Makes room for `count` elements in total without further growth.
  void reserve(size_t count) {
    if (count > size() + fields_.remaining_growth) {
      resize(NormalizeCapacity(GrowthToLowerboundCapacity(count)));
      fields_.sample_info.RecordReservation(count);
    }
  }
  // Sets the capacity to at least `n` and enough for the elements; 0 shrinks to fit.
  void rehash(size_t n) {
    if (n == 0 && fields_.capacity == 0) return;
    if (n == 0 && fields_.size == 0) {
      ClearBackingArray(fields_, kPolicyFunctions, /*reuse=*/false);
      return;
    }
    size_t m = NormalizeCapacity(n | GrowthToLowerboundCapacity(size()));
    if (n == 0 || m > fields_.capacity) resize(m);
  }

  void swap(raw_hash_set& that) noexcept {
    using std::swap;
    swap(static_cast<CommonFields&>(fields_), static_cast<CommonFields&>(that.fields_));
    swap(fields_.hash, that.fields_.hash);
    swap(fields_.eq, that.fields_.eq);
    if constexpr (AllocTraits::propagate_on_container_swap::value) {
      swap(fields_.alloc, that.fields_.alloc);
    }
  }
  friend void swap(raw_hash_set& a, raw_hash_set& b) noexcept { a.swap(b); }

  hasher hash_function() const { return hash_ref(); }
  key_equal key_eq() const { return eq_ref(); }
  allocator_type get_allocator() const { return alloc_ref(); }

  friend bool operator==(const raw_hash_set& a, const raw_hash_set& b) {
    if (a.size() != b.size()) return false;
    const raw_hash_set* outer = &a;
    const raw_hash_set* inner = &b;
    if (outer->capacity() > inner->capacity()) std::swap(outer, inner);
    for (const value_type& elem : *outer) {
      auto it = inner->find(Policy::key(elem));
      if (it == inner->end() || !Policy::ValuesEqual(*it, elem)) return false;
    }
    return true;
  }
  friend bool operator!=(const raw_hash_set& a, const raw_hash_set& b) { return !(a == b); }

  // The type-independent state, for tests and the sampler.
  const CommonFields& common() const { return fields_; }

 protected:
  // Tables at least this large free their array on clear().
  static constexpr size_t kClearReuseCapacity = 128;

  // Finds the element with `key`, whose hash is `hash`, or inserts one built from `args` (which
  // build an element with that key). The lookup and the claim of the free slot share the groups
  // loaded; most insertions of a new key end in the probe's first group (no candidate, an empty
  // byte, the free slot at its first empty or deleted byte), and that path runs straight through.
  //
  // Control bytes are stored through a byte type, which may alias any object, so a field of the
  // table read after such a store is read again from memory. The fields are read into locals
  // before the first store instead: those stores cannot reach them (control bytes live in the
  // backing array), and the counts are written from values read before it too.
  //
  // Always inlined: GCC's size estimate keeps it out of line in some callers' loops, and the call
  // then puts the key and the result through memory.
  template <typename K, typename... Args>
  CORE_ATTRIBUTE_ALWAYS_INLINE std::pair<iterator, bool> find_or_emplace(const K& key,
                                                                         size_t hash,
                                                                         Args&&... args) {
    ctrl_t* const ctrl = fields_.control;
    slot_type* const slots = slot_array();
    const size_t capacity = fields_.capacity;
    ProbeSeq seq(H1(hash, ctrl), capacity);
    // The new element usually lands at or just after the probe's first slot: fetch that slot's
    // line while the control bytes load, so that the element's store does not wait for it.
    __builtin_prefetch(slots + seq.offset());
    const Group g(ctrl + seq.offset());
    const BitMask candidates = g.Match(H2(hash));
    if (CORE_PREDICT_FALSE(static_cast<bool>(candidates))) {
      for (uint32_t i : candidates) {
        const size_t index = seq.offset(i);
        if (CORE_PREDICT_TRUE(eq_ref()(key, Policy::key(Slots::element(slots + index))))) {
          return {iterator(ctrl + index, slots + index), false};
        }
      }
    }
    const BitMask empty = g.MaskEmpty();
    size_t target;
    bool growth_due;  // no growth left, and the free slot is not a tombstone
    if (CORE_PREDICT_TRUE(static_cast<bool>(empty))) {
      // In a table smaller than a group the load also sees empty bytes past the clones that
      // belong to no slot. The first empty-or-deleted byte is one of them only when every slot
      // is full; such a table has no growth left, takes the growth path below for an "empty"
      // slot, and searches again once grown.
      const uint32_t bit = g.MaskEmptyOrDeleted().LowestBitSet();
      target = seq.offset(bit);
      const size_t was_empty = (empty.mask() >> bit) & 1;  // else a tombstone
      size_t growth_after;
      growth_due = __builtin_sub_overflow(fields_.remaining_growth, was_empty, &growth_after);
      if (CORE_PREDICT_TRUE(!growth_due)) {
        claim_slot(ctrl, capacity, target, hash, /*probe_length=*/0, growth_after);
      }
    } else {
      // The rest goes out of line and answers in registers.
      const FindInfo rest = find_or_claim_past_full_group<PassedKey<K>>(
          key, hash, seq.offset(), g.MaskEmptyOrDeleted());
      if (rest.probe_length == kFoundInLaterGroup) {
        return {iterator(ctrl + rest.offset, slots + rest.offset), false};
      }
      growth_due = rest.probe_length == kGrowthDue;
      target = rest.offset;
    }
    if (CORE_PREDICT_FALSE(growth_due)) {
      return {grow_and_emplace(hash, std::forward<Args>(args)...), true};
    }
    Slots::construct(slot_alloc(), slots + target, std::forward<Args>(args)...);
    return {iterator(ctrl + target, slots + target), true};
  }

  // How find_or_emplace hands its key to the out-of-line rest of the lookup: a small key that
  // copies trivially goes by value, in registers, so that the caller's key need not be kept in
  // memory for a call that most insertions never make.
  template <typename K>
  using PassedKey =
      std::conditional_t<std::is_trivially_copyable_v<K> && !std::is_array_v<K> &&
                             sizeof(K) <= 2 * sizeof(void*),
                         K, const K&>;

  // The probe lengths with which find_or_claim_past_full_group says that it found the key at
  // the offset it gives, or that the table must grow first.
  static constexpr size_t kFoundInLaterGroup = ~size_t{0};
  static constexpr size_t kGrowthDue = ~size_t{1};

  // The rest of find_or_emplace after a first group, at `start`, without an empty byte: the
  // lookup goes on, with the first group's empty-or-deleted bytes `first_free`. Finds the key's
  // slot (probe length kFoundInLaterGroup), or claims the free slot for it and gives its
  // offset, or finds that the table must grow (kGrowthDue).
  template <typename PassedK>
  CORE_ATTRIBUTE_NOINLINE FindInfo find_or_claim_past_full_group(PassedK key, size_t hash,
                                                                 size_t start,
                                                                 BitMask first_free) {
    ctrl_t* const ctrl = fields_.control;
    slot_type* const slots = slot_array();
    const size_t capacity = fields_.capacity;
    ProbeSeq seq(start, capacity);
    bool free_found = static_cast<bool>(first_free);
    FindInfo free_slot = {free_found ? seq.offset(first_free.LowestBitSet()) : 0, 0};
    while (true) {
      seq.next();
      if (CORE_PREDICT_FALSE(seq.index() > capacity)) ReportFullTable(capacity);
      const Group g(ctrl + seq.offset());
      for (uint32_t i : g.Match(H2(hash))) {
        size_t index = seq.offset(i);
        if (CORE_PREDICT_TRUE(eq_ref()(key, Policy::key(Slots::element(slots + index))))) {
          return {index, kFoundInLaterGroup};
        }
      }
      if (!free_found) {
        // The first group of the probe with an empty or deleted byte holds the free slot.
        if (BitMask free = g.MaskEmptyOrDeleted()) {
          free_slot = {seq.offset(free.LowestBitSet()), seq.index()};
          free_found = true;
        }
      }
      if (CORE_PREDICT_TRUE(g.MaskEmpty())) break;
    }
    const size_t was_empty = IsEmpty(ctrl[free_slot.offset]) ? 1 : 0;
    const size_t growth = fields_.remaining_growth;
    if (CORE_PREDICT_FALSE(growth < was_empty)) return {0, kGrowthDue};
    claim_slot(ctrl, capacity, free_slot.offset, hash, free_slot.probe_length, growth - was_empty);
    return {free_slot.offset, free_slot.probe_length};
  }

  // Takes slot `i` of the array `ctrl` of `capacity` for a new element with `hash`, found at
  // `probe_length`: the counts (remaining_growth becomes `growth_after`: one less when the slot
  // was empty, the same when it was a tombstone), the control byte and its mirror, the sample.
  // The caller constructs the element.
  void claim_slot(ctrl_t* ctrl, size_t capacity, size_t i, size_t hash, size_t probe_length,
                  size_t growth_after) {
    // Read before the control-byte stores, for the reason find_or_emplace gives.
    HashtablezInfoHandle sample = fields_.sample_info;
    fields_.remaining_growth = growth_after;
    ++fields_.size;
    SetCtrl(ctrl, capacity, i, static_cast<ctrl_t>(H2(hash)));
    sample.RecordInsert(hash, probe_length);
  }

  // claim_slot for the free slot `target` that find_first_non_full gave, with growth left for it.
  void claim_slot_found(size_t hash, FindInfo target) {
    ctrl_t* const ctrl = fields_.control;
    claim_slot(ctrl, fields_.capacity, target.offset, hash, target.probe_length,
               fields_.remaining_growth - (IsEmpty(ctrl[target.offset]) ? 1 : 0));
  }

  // Claims a slot for a new element with `hash` (known to be absent), growing or cleaning up
  // the table first when no room is left. The caller constructs the element.
  size_t prepare_insert(size_t hash) {
    FindInfo target = find_first_non_full(fields_, hash);
    // That search finds no slot (offset == capacity) only in a full table, which has no growth
    // left: the growth path checks what it finds then.
    if (CORE_PREDICT_FALSE(fields_.remaining_growth == 0 &&
                           !IsDeleted(fields_.control[target.offset]))) {
      target = grow_and_find_first_non_full(hash);
    }
    claim_slot_found(hash, target);
    return target.offset;
  }

  iterator iterator_at(size_t i) {
    ctrl_t* const ctrl = fields_.control + i;
    // A slot's control byte never sits at address 0: a caller's test of the result against
    // end() (a null control pointer) folds away.
    if (ctrl == nullptr) __builtin_unreachable();
    return iterator(ctrl, slot_array() + i);
  }
  slot_type* slot_array() const { return static_cast<slot_type*>(fields_.slots); }

  const hasher& hash_ref() const { return fields_.hash; }
  const key_equal& eq_ref() const { return fields_.eq; }
  allocator_type alloc_ref() const { return allocator_type(fields_.alloc); }
  SlotAlloc& slot_alloc() { return fields_.alloc; }

 private:
  // The growth path of find_or_emplace. Growth reallocates, and `args` may refer to elements of
  // this table: the element is built before the old array can go away.
  template <typename... Args>
  iterator grow_and_emplace(size_t hash, Args&&... args) {
    alignas(slot_type) unsigned char raw[sizeof(slot_type)];
    slot_type* tmp = reinterpret_cast<slot_type*>(raw);
    Slots::construct(slot_alloc(), tmp, std::forward<Args>(args)...);
    return grow_and_insert_transferring(hash, tmp);
  }
  // Grows, claims the new element's slot and moves the element built in `tmp` there.
  CORE_ATTRIBUTE_NOINLINE iterator grow_and_insert_transferring(size_t hash, slot_type* tmp) {
    const FindInfo target = grow_and_find_first_non_full(hash);
    claim_slot_found(hash, target);
    Policy::transfer(slot_alloc(), slot_array() + target.offset, tmp);
    return iterator_at(target.offset);
  }

  // The slow part of an insertion, kept out of line so that the common one stays small.
  CORE_ATTRIBUTE_NOINLINE FindInfo grow_and_find_first_non_full(size_t hash) {
    rehash_and_grow_if_necessary();
    const FindInfo target = find_first_non_full(fields_, hash);
    if (CORE_PREDICT_FALSE(target.offset >= fields_.capacity)) ReportFullTable(fields_.capacity);
    return target;
  }

  // Grows, or cleans tombstones in place when the table is at most about 78% full.
  void rehash_and_grow_if_necessary() {
    const size_t cap = fields_.capacity;
    if (cap == 0) {
      resize(1);
    } else if (cap > Group::kWidth && fields_.size * 32 <= cap * 25) {
      alignas(slot_type) unsigned char tmp[sizeof(slot_type)];
      DropDeletesWithoutResize(fields_, kPolicyFunctions, tmp);
    } else {
      resize(cap * 2 + 1);
    }
  }

  void resize(size_t new_capacity) {
    ctrl_t* old_ctrl = fields_.control;
    slot_type* old_slots = slot_array();
    const size_t old_capacity = fields_.capacity;
    fields_.capacity = new_capacity;
    InitializeSlots<CharAlloc, sizeof(slot_type), alignof(slot_type)>(fields_,
                                                                      CharAlloc(alloc_ref()));
    size_t total_probe_length = 0;
    slot_type* new_slots = slot_array();
    ctrl_t* const new_ctrl = fields_.control;
    // The full slots in ascending order, a group of control bytes at a time.
    for (size_t base = 0; base < old_capacity; base += Group::kWidth) {
      uint32_t full = Group(old_ctrl + base).MaskFull().mask();
      if (old_capacity - base < Group::kWidth) {
        full &= (uint32_t{1} << (old_capacity - base)) - 1;  // not the sentinel or the clones
      }
      for (uint32_t bit : BitMask(full)) {
        const size_t i = base + bit;
        size_t hash = hash_ref()(Policy::key(Slots::element(old_slots + i)));
        FindInfo target = find_first_non_full(new_ctrl, new_capacity, hash);
        total_probe_length += target.probe_length;
        SetCtrl(new_ctrl, new_capacity, target.offset, static_cast<ctrl_t>(H2(hash)));
        Policy::transfer(slot_alloc(), new_slots + target.offset, old_slots + i);
      }
    }
    if (old_capacity != 0) {
      Dealloc(fields_, kPolicyFunctions, old_ctrl, old_slots, old_capacity);
    }
    fields_.sample_info.RecordRehash(total_probe_length);
  }

  void destroy_elements() {
    if constexpr (!Slots::kDestroyIsTrivial) {
      for (size_t i = 0; i != fields_.capacity; ++i) {
        if (IsFull(fields_.control[i])) Slots::destroy(slot_alloc(), slot_array() + i);
      }
    }
  }
  void destroy_slots() {
    if (fields_.capacity == 0) return;
    destroy_elements();
    Dealloc(fields_, kPolicyFunctions, fields_.control, fields_.slots, fields_.capacity);
    fields_.sample_info.Unregister();
  }

  // ---- The shared functions' view of this type. ----

  struct Fields : CommonFields {
    Fields() = default;
    Fields(const hasher& h, const key_equal& e, const allocator_type& a)
        : hash(h), eq(e), alloc(a) {}
    [[no_unique_address]] hasher hash;
    [[no_unique_address]] key_equal eq;
    [[no_unique_address]] SlotAlloc alloc;
  };

  static size_t HashSlot(const CommonFields& common, const void* slot) {
    const Fields& f = static_cast<const Fields&>(common);
    return f.hash(Policy::key(Slots::element(static_cast<slot_type*>(const_cast<void*>(slot)))));
  }
  static void TransferSlot(CommonFields& common, void* dst, void* src) {
    Policy::transfer(static_cast<Fields&>(common).alloc, static_cast<slot_type*>(dst), static_cast<slot_type*>(src));
  }
  static void Dealloc(CommonFields& common, const PolicyFunctions&, ctrl_t* control, void*,
                      size_t capacity) {
    CharAlloc a(static_cast<Fields&>(common).alloc);
    DeallocateBacking<alignof(slot_type)>(&a, control,
                                          AllocSize(capacity, sizeof(slot_type), alignof(slot_type)));
  }
  static constexpr PolicyFunctions kPolicyFunctions = {sizeof(slot_type), &HashSlot,
                                                        &TransferSlot, &Dealloc};

  Fields fields_;
};

}  // namespace container_internal
}  // namespace core

#endif  // CORE_CONTAINER_INTERNAL_RAW_HASH_SET_H_
