// Counted references to tokens and input states.
//
// A `RefCount<T>` holds a pointer to a shared record {object (owned), count}, or nothing. Copying
// counts the record up, destroying or overwriting counts it down; the last reference destroys the
// object and the record. `Make` builds the object inside its record's allocation (one allocation
// rather than two); the record's `release` then destroys both at once. A record whose count is all
// ones is permanent: it is never counted and never freed, so shared objects made once at start-up
// (the end-of-input token) can be handed out from any thread without a write.
//
// Not thread-safe otherwise: counts are plain integers, and counted objects belong to one
// compilation on one thread.
#ifndef LLK_REF_COUNT_H_
#define LLK_REF_COUNT_H_

#include <utility>

namespace llk {

template <class T>
class RefCount {
 public:
  static constexpr unsigned kPermanent = ~0u;

  struct Record {
    T* object;
    unsigned count;
    // Destroys the object and the record together; null when each was allocated on its own.
    void (*release)(Record*) = nullptr;
  };

  constexpr RefCount() = default;
  // Takes ownership of `object` in a new record with count 1; null gives an empty reference.
  explicit RefCount(T* object) : record(object != nullptr ? new Record{object, 1} : nullptr) {}
  // A new U (a T or a class derived from it) made from `args`, in one allocation with its record.
  template <class U, class... Args>
  static RefCount Make(Args&&... args) {
    RefCount made;
    made.record = new Joint<U>(std::forward<Args>(args)...);
    return made;
  }
  // A reference to a permanent record made elsewhere (usable in constant initialisation).
  struct FromRecord {};
  constexpr RefCount(FromRecord, Record* permanent) : record(permanent) {}

  RefCount(const RefCount& other) : record(other.record) { Up(); }
  RefCount(RefCount&& other) noexcept : record(std::exchange(other.record, nullptr)) {}
  RefCount& operator=(const RefCount& other) {
    if (record != other.record) {
      Down();
      record = other.record;
      Up();
    }
    return *this;
  }
  RefCount& operator=(RefCount&& other) noexcept {
    if (this != &other) {
      Down();
      record = std::exchange(other.record, nullptr);
    }
    return *this;
  }
  ~RefCount() { Down(); }

  explicit operator bool() const { return record != nullptr; }
  T* get() const { return record != nullptr ? record->object : nullptr; }
  T* operator->() const { return record->object; }
  T& operator*() const { return *record->object; }
  // The record's count (kPermanent for a permanent record), 0 for an empty reference.
  unsigned count() const { return record != nullptr ? record->count : 0; }

 private:
  void Up() {
    if (record != nullptr && record->count != kPermanent) ++record->count;
  }
  void Down() {
    if (record == nullptr || record->count == kPermanent) return;
    if (--record->count == 0) Destroy(record);
    record = nullptr;
  }
  // Out of line: where the compiler sees the delete beside a read through another reference to
  // the same record it warns of a use after free that the count rules out.
  [[gnu::noinline]] static void Destroy(Record* r) {
    if (r->release != nullptr) {
      r->release(r);
      return;
    }
    delete r->object;
    delete r;
  }

  // A record with its object beside it.
  template <class U>
  struct Joint : Record {
    template <class... Args>
    explicit Joint(Args&&... args)
        : Record{nullptr, 1, &Release}, value(std::forward<Args>(args)...) {
      this->object = &value;
    }
    static void Release(Record* r) { delete static_cast<Joint*>(r); }

    U value;
  };

  Record* record = nullptr;
};

}  // namespace llk

#endif  // LLK_REF_COUNT_H_
