// The allocator's units and memory tags.
//
// Memory is counted in allocator pages of 8 KiB (Length, PageId) and hardware huge pages of
// 2 MiB (HugeLength, HugePage, HugeRange). Each kind of memory (MemoryTag) lives in its own part of
// the address space, named by address bits 42 and 43, so the kind of any allocator address is
// known from the address alone. Plain values: copy freely, no locking.
#ifndef PCMALLOC_PAGES_H_
#define PCMALLOC_PAGES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pcmalloc {
namespace pcmalloc_internal {

inline constexpr size_t kPageShift = 13;
inline constexpr size_t kPageSize = size_t{1} << kPageShift;
inline constexpr size_t kHugePageShift = 21;
inline constexpr size_t kHugePageSize = size_t{1} << kHugePageShift;
inline constexpr size_t kPagesPerHugePage = size_t{1} << (kHugePageShift - kPageShift);
// Spans shorter than this many pages are small.
inline constexpr size_t kMaxPages = 128;
inline constexpr size_t kAddressBits = 48;
inline constexpr size_t kTagShift = 42;
inline constexpr uintptr_t kTagMask = uintptr_t{3} << kTagShift;

// A number of allocator pages.
class Length {
 public:
  constexpr Length() : n_(0) {}
  constexpr explicit Length(uintptr_t n) : n_(n) {}

  constexpr uintptr_t raw_num() const { return n_; }
  constexpr uintptr_t in_bytes() const { return n_ << kPageShift; }
  constexpr double in_mib() const { return static_cast<double>(n_) / (1 << (20 - kPageShift)); }

  constexpr Length& operator+=(Length other) { n_ += other.n_; return *this; }
  constexpr Length& operator-=(Length other) { n_ -= other.n_; return *this; }
  constexpr Length& operator*=(uintptr_t k) { n_ *= k; return *this; }
  constexpr Length& operator/=(uintptr_t k) { n_ /= k; return *this; }
  constexpr Length& operator++() { ++n_; return *this; }
  constexpr Length& operator--() { --n_; return *this; }

  friend constexpr Length operator+(Length a, Length b) { return Length(a.n_ + b.n_); }
  friend constexpr Length operator-(Length a, Length b) { return Length(a.n_ - b.n_); }
  friend constexpr Length operator*(Length a, uintptr_t k) { return Length(a.n_ * k); }
  friend constexpr Length operator*(uintptr_t k, Length a) { return Length(a.n_ * k); }
  friend constexpr Length operator/(Length a, uintptr_t k) { return Length(a.n_ / k); }
  friend constexpr uintptr_t operator/(Length a, Length b) { return a.n_ / b.n_; }
  friend constexpr Length operator%(Length a, Length b) { return Length(a.n_ % b.n_); }
  friend constexpr auto operator<=>(Length a, Length b) = default;

 private:
  uintptr_t n_;
};

// Pages holding `bytes`, rounded up / down.
inline constexpr Length BytesToLengthCeil(size_t bytes) {
  return Length((bytes + kPageSize - 1) >> kPageShift);
}
inline constexpr Length BytesToLengthFloor(size_t bytes) { return Length(bytes >> kPageShift); }

// The largest meaningful length: the pages of the whole 64-bit byte range.
inline constexpr Length kMaxValidPages = Length((~uintptr_t{0}) >> kPageShift);

// An allocator page number: an address shifted right by kPageShift.
class PageId {
 public:
  constexpr PageId() : pn_(0) {}
  constexpr explicit PageId(uintptr_t pn) : pn_(pn) {}

  void* start_addr() const { return reinterpret_cast<void*>(pn_ << kPageShift); }
  constexpr uintptr_t start_uintptr() const { return pn_ << kPageShift; }
  constexpr uintptr_t index() const { return pn_; }

  constexpr PageId& operator+=(Length len) { pn_ += len.raw_num(); return *this; }
  constexpr PageId& operator-=(Length len) { pn_ -= len.raw_num(); return *this; }
  constexpr PageId& operator++() { ++pn_; return *this; }

  friend constexpr PageId operator+(PageId p, Length len) { return PageId(p.pn_ + len.raw_num()); }
  friend constexpr PageId operator+(Length len, PageId p) { return p + len; }
  friend constexpr PageId operator-(PageId p, Length len) { return PageId(p.pn_ - len.raw_num()); }
  friend constexpr Length operator-(PageId a, PageId b) { return Length(a.pn_ - b.pn_); }
  friend constexpr auto operator<=>(PageId a, PageId b) = default;

 private:
  uintptr_t pn_;
};

inline PageId PageIdContaining(const void* p) {
  return PageId(reinterpret_cast<uintptr_t>(p) >> kPageShift);
}

// A number of huge pages.
class HugeLength {
 public:
  constexpr HugeLength() : n_(0) {}
  constexpr explicit HugeLength(uintptr_t n) : n_(n) {}

  constexpr uintptr_t raw_num() const { return n_; }
  constexpr uintptr_t in_bytes() const { return n_ << kHugePageShift; }
  constexpr double in_mib() const { return static_cast<double>(n_) * (kHugePageSize >> 20); }
  constexpr Length in_pages() const { return Length(n_ * kPagesPerHugePage); }

  constexpr HugeLength& operator+=(HugeLength other) { n_ += other.n_; return *this; }
  constexpr HugeLength& operator-=(HugeLength other) { n_ -= other.n_; return *this; }
  constexpr HugeLength& operator++() { ++n_; return *this; }
  constexpr HugeLength& operator--() { --n_; return *this; }

  friend constexpr HugeLength operator+(HugeLength a, HugeLength b) {
    return HugeLength(a.n_ + b.n_);
  }
  friend constexpr HugeLength operator-(HugeLength a, HugeLength b) {
    return HugeLength(a.n_ - b.n_);
  }
  friend constexpr HugeLength operator*(HugeLength a, uintptr_t k) { return HugeLength(a.n_ * k); }
  friend constexpr HugeLength operator/(HugeLength a, uintptr_t k) { return HugeLength(a.n_ / k); }
  friend constexpr uintptr_t operator/(HugeLength a, HugeLength b) { return a.n_ / b.n_; }
  friend constexpr auto operator<=>(HugeLength a, HugeLength b) = default;

 private:
  uintptr_t n_;
};

inline constexpr HugeLength NHugePages(uintptr_t n) { return HugeLength(n); }

// A huge page number: an address shifted right by kHugePageShift.
class HugePage {
 public:
  constexpr HugePage() : pn_(0) {}
  constexpr explicit HugePage(uintptr_t pn) : pn_(pn) {}

  void* start_addr() const { return reinterpret_cast<void*>(pn_ << kHugePageShift); }
  constexpr uintptr_t start_uintptr() const { return pn_ << kHugePageShift; }
  constexpr PageId first_page() const { return PageId(pn_ << (kHugePageShift - kPageShift)); }
  constexpr uintptr_t index() const { return pn_; }

  friend constexpr HugePage operator+(HugePage p, HugeLength len) {
    return HugePage(p.pn_ + len.raw_num());
  }
  friend constexpr HugePage operator-(HugePage p, HugeLength len) {
    return HugePage(p.pn_ - len.raw_num());
  }
  friend constexpr HugeLength operator-(HugePage a, HugePage b) { return HugeLength(a.pn_ - b.pn_); }
  friend constexpr auto operator<=>(HugePage a, HugePage b) = default;

 private:
  uintptr_t pn_;
};

inline HugePage HugePageContaining(const void* p) {
  return HugePage(reinterpret_cast<uintptr_t>(p) >> kHugePageShift);
}
inline constexpr HugePage HugePageContaining(PageId p) {
  return HugePage(p.index() >> (kHugePageShift - kPageShift));
}

// A run of huge pages; empty when its length is 0.
class HugeRange {
 public:
  constexpr HugeRange() = default;
  constexpr HugeRange(HugePage first, HugeLength len) : first_(first), n_(len) {}

  constexpr HugePage start() const { return first_; }
  constexpr HugeLength len() const { return n_; }
  constexpr HugePage end() const { return first_ + n_; }
  constexpr bool valid() const { return n_ > HugeLength(0); }
  void* start_addr() const { return first_.start_addr(); }
  // One past the last byte.
  void* end_addr() const { return end().start_addr(); }
  constexpr size_t byte_len() const { return n_.in_bytes(); }

  constexpr bool contains(HugePage p) const { return first_ <= p && p < end(); }
  // Whether the two ranges share a huge page.
  constexpr bool intersects(HugeRange other) const {
    return first_ < other.end() && other.first_ < end();
  }
  // Whether `other` starts exactly where this range ends.
  constexpr bool precedes(HugeRange other) const { return end() == other.first_; }

  friend constexpr bool operator==(HugeRange a, HugeRange b) = default;

 private:
  HugePage first_;
  HugeLength n_;
};

// The kind of memory a span belongs to.
enum class MemoryTag : uint8_t {
  kSampled = 0x0,   // sampled allocations and guarded allocations
  kNormal = 0x1,    // ordinary allocations (the only normal partition here)
  kCold = 0x2,      // allocations their callers marked cold
  kNormalP1 = 0xff, // a second normal partition: never carried by memory in this system
};

// The tag that an address's bits 42 and 43 name.
inline MemoryTag GetMemoryTag(const void* ptr) {
  return static_cast<MemoryTag>((reinterpret_cast<uintptr_t>(ptr) & kTagMask) >> kTagShift);
}

// "SAMPLED", "NORMAL", "COLD" or "NORMAL_P1".
std::string_view MemoryTagToLabel(MemoryTag tag);

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

// Whether `ptr` carries the cold tag (a possibility only: foreign memory may carry the same bits).
extern "C" bool PCMalloc_Internal_PossiblyCold(const void* ptr);

#endif  // PCMALLOC_PAGES_H_
