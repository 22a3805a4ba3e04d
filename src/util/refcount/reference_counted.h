// util::ReferenceCounted: the base of intrusively reference-counted objects. An object starts
// with one reference; the Unref that drops the last one deletes it through the virtual
// destructor. Ref and Unref are safe from any thread; the fast path of Unref relies on no other
// thread holding a reference when the count reads 1.
#ifndef UTIL_REFCOUNT_REFERENCE_COUNTED_H_
#define UTIL_REFCOUNT_REFERENCE_COUNTED_H_

#include <atomic>
#include <cstdint>

namespace util {

class ReferenceCounted {
 public:
  ReferenceCounted() = default;
  ReferenceCounted(const ReferenceCounted&) = delete;
  ReferenceCounted& operator=(const ReferenceCounted&) = delete;

  void Ref() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; true when that deleted the object.
  bool Unref() const;

 protected:
  virtual ~ReferenceCounted() = default;

 private:
  mutable std::atomic<int32_t> ref_count_{1};
};

}  // namespace util

#endif  // UTIL_REFCOUNT_REFERENCE_COUNTED_H_
