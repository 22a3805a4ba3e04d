// RepeatedField<T>: the contiguous array of a repeated scalar (bool, int32, uint32, int64, uint64,
// float, double) or core::Cord field, on the heap or on an arena.
//
// The array is preceded by a header holding the owning arena (null for a heap array), padded to
// the element size, so the arena is found in one place: the header when total size > 0, else
// the pointer word itself. Capacity grows so that header plus elements double in bytes: the
// smallest capacity is header / element size and each step is 2 * total + that number. Heap
// arrays absorb the slack of the size-returning allocation; arena arrays outgrown are handed back
// to the arena for reuse. Not thread-safe: a field belongs to its message.
#ifndef MSG_REPEATED_FIELD_H_
#define MSG_REPEATED_FIELD_H_

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/base/internal/size_returning_new.h"
#include "core/strings/cord.h"
#include "msg/arena.h"

namespace msg {

template <typename T>
class RepeatedField {
  static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, core::Cord>,
                "RepeatedField holds scalars and Cords");
  static constexpr bool kIsCord = std::is_same_v<T, core::Cord>;
  static_assert(!kIsCord || sizeof(T) == 16, "Cord elements are relocated as 16 bytes");

 public:
  static constexpr size_t kHeaderSize = sizeof(T) <= 8 ? 8 : 16;
  static constexpr int kMinCapacity = static_cast<int>(kHeaderSize / sizeof(T));
  static constexpr int kMaxDoubledTotal = static_cast<int>((INT_MAX - kHeaderSize) / 2);

  RepeatedField() = default;
  explicit RepeatedField(Arena* arena) : ptr_(arena) {}
  RepeatedField(const RepeatedField& other) {
    if (other.current_size_ == 0) return;
    Grow(0, other.current_size_);
    for (int i = 0; i < other.current_size_; ++i) new (elements() + i) T(other.Get(i));
    current_size_ = other.current_size_;
  }
  RepeatedField& operator=(const RepeatedField&) = delete;
  ~RepeatedField() {
    if (total_size_ == 0) return;
    if constexpr (kIsCord) {
      for (int i = 0; i < current_size_; ++i) elements()[i].~T();
    }
    if (header()->arena == nullptr) {
      ::operator delete(header(), kHeaderSize + size_t{static_cast<size_t>(total_size_)} * sizeof(T));
    }
  }

  int size() const { return current_size_; }
  bool empty() const { return current_size_ == 0; }
  int Capacity() const { return total_size_; }
  Arena* GetArena() const {
    return total_size_ > 0 ? header()->arena : static_cast<Arena*>(ptr_);
  }

  const T& Get(int i) const { return elements()[i]; }
  const T& operator[](int i) const { return elements()[i]; }
  T* Mutable(int i) { return elements() + i; }
  void Set(int i, const T& value) { elements()[i] = value; }
  T* begin() { return total_size_ > 0 ? elements() : nullptr; }
  T* end() { return begin() + current_size_; }
  const T* begin() const { return total_size_ > 0 ? elements() : nullptr; }
  const T* end() const { return begin() + current_size_; }

  void Add(T value) {
    if (CORE_PREDICT_FALSE(current_size_ == total_size_)) Grow(total_size_, total_size_ + 1);
    new (elements() + current_size_) T(std::move(value));
    ++current_size_;
  }

  void Reserve(int n) {
    if (total_size_ < n) Grow(current_size_, n);
  }

  // Destroys the last element.
  void RemoveLast() {
    --current_size_;
    if constexpr (kIsCord) elements()[current_size_].~T();
  }

  // Empties the field; the array stays.
  void Clear() {
    if constexpr (kIsCord) {
      for (int i = 0; i < current_size_; ++i) elements()[i].~T();
    }
    current_size_ = 0;
  }

  void SwapElements(int i, int j) {
    if (i == j) return;
    using std::swap;
    swap(elements()[i], elements()[j]);
  }

  // Exchanges the contents; each field keeps its arrays on its own arena.
  void Swap(RepeatedField* other) {
    if (other == this) return;
    if (GetArena() == other->GetArena()) {
      InternalSwap(other);
      return;
    }
    RepeatedField temp(other->GetArena());
    temp.AppendFrom(*this);
    Clear();
    AppendFrom(*other);
    other->InternalSwap(&temp);
  }

  // Bytes used beyond the field object itself.
  size_t SpaceUsedExcludingSelfLong() const {
    size_t bytes = size_t{static_cast<size_t>(current_size_)} * sizeof(T);
    if constexpr (kIsCord) {
      for (int i = 0; i < current_size_; ++i) bytes += Get(i).size();
    }
    return bytes;
  }

  // Makes capacity for at least `new_size` elements, keeping the first `current_size`.
  void Grow(int current_size, int new_size) { GrowNoAnnotate(current_size, new_size); }

 private:
  struct Header {
    Arena* arena;
  };

  T* elements() const { return static_cast<T*>(ptr_); }
  Header* header() const {
    return reinterpret_cast<Header*>(reinterpret_cast<char*>(ptr_) - kHeaderSize);
  }

  void AppendFrom(const RepeatedField& from) {
    Reserve(current_size_ + from.current_size_);
    for (int i = 0; i < from.current_size_; ++i) Add(from.Get(i));
  }

  void InternalSwap(RepeatedField* other) {
    std::swap(current_size_, other->current_size_);
    std::swap(total_size_, other->total_size_);
    std::swap(ptr_, other->ptr_);
  }

  static int NewCapacity(int total_size, int new_size) {
    if (new_size < kMinCapacity) return kMinCapacity;
    if (total_size > kMaxDoubledTotal) return INT_MAX;
    return std::max(2 * total_size + kMinCapacity, new_size);
  }

  CORE_ATTRIBUTE_NOINLINE void GrowNoAnnotate(int current_size, int new_size) {
    Arena* arena = GetArena();
    int capacity = NewCapacity(total_size_, new_size);
    size_t bytes = kHeaderSize + size_t{static_cast<size_t>(capacity)} * sizeof(T);
    void* block;
    if (arena != nullptr) {
      bytes = (bytes + kHeaderSize - 1) & ~(kHeaderSize - 1);
      block = arena->AllocateForArray(bytes);
    } else {
      const pcmalloc_sized_ptr_t sized = pcmalloc_size_returning_operator_new(bytes);
      block = sized.p;
      capacity = static_cast<int>(
          std::min<size_t>((sized.n - kHeaderSize) / sizeof(T), INT_MAX));
    }
    auto* new_header = static_cast<Header*>(block);
    new_header->arena = arena;
    T* new_elements = reinterpret_cast<T*>(static_cast<char*>(block) + kHeaderSize);
    if (total_size_ > 0) {
      // Scalars and Cords move by their bytes; the old copies are not destroyed.
      std::memcpy(static_cast<void*>(new_elements), static_cast<const void*>(elements()),
                  size_t{static_cast<size_t>(current_size)} * sizeof(T));
      const size_t old_bytes = kHeaderSize + size_t{static_cast<size_t>(total_size_)} * sizeof(T);
      if (arena == nullptr) {
        ::operator delete(header(), old_bytes);
      } else {
        arena->RecycleArrayBlock(header(), old_bytes);
      }
    }
    total_size_ = capacity;
    ptr_ = new_elements;
  }

  int current_size_ = 0;
  int total_size_ = 0;
  void* ptr_ = nullptr;  // the arena (or null) while total_size_ is 0, else the first element
};

}  // namespace msg

#endif  // MSG_REPEATED_FIELD_H_
