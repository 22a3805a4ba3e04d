// One memory block per built file. A planning pass counts every object, string, option message and
// table the build will take; FinalizePlanning then allocates one block sized exactly for that plan
// and the builders take their pieces from it in any order. After a successful build every planned
// piece must have been taken (ExpectConsumed).
//
// The block starts with one int32 end offset per type (counted from the block's start), followed
// by the areas of the types in list order, the first starting 8-byte aligned after the header.
// The char area holds the descriptor objects and plain arrays (uninitialised: the builders set
// every member); strings start empty; the other types are constructed in place. The block belongs
// to the pool's tables, which free it when a failed build is rolled back or the pool goes.
//
// Used by one thread, under the pool's mutex. Every broken invariant ends the process.
#ifndef MSG_INTERNAL_FLAT_ALLOCATOR_H_
#define MSG_INTERNAL_FLAT_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/log/check.h"
#include "msg/descriptor.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace internal {

// The index of T in Ts..., or -1.
template <typename T, typename... Ts>
struct FlatTypeIndex;
template <typename T>
struct FlatTypeIndex<T> {
  static constexpr int value = -1;
};
template <typename T, typename First, typename... Rest>
struct FlatTypeIndex<T, First, Rest...> {
  static constexpr int value =
      std::is_same_v<T, First>
          ? 0
          : (FlatTypeIndex<T, Rest...>::value < 0 ? -1 : 1 + FlatTypeIndex<T, Rest...>::value);
};

// One value of type V per type of the list.
template <typename V, typename... Ts>
struct FlatTypeMap {
  V values[sizeof...(Ts)] = {};
  template <typename U>
  V& Get() {
    return values[FlatTypeIndex<U, Ts...>::value];
  }
  template <typename U>
  const V& Get() const {
    return values[FlatTypeIndex<U, Ts...>::value];
  }
};

// The block of one file: the header of end offsets, then the areas.
template <typename... Ts>
class FlatAllocationImpl : public FlatAllocation {
 public:
  static constexpr int kTypeCount = sizeof...(Ts);

  // Allocates the block for `counts` (bytes for char, objects for the rest) and constructs what
  // needs constructing.
  static FlatAllocationImpl* Create(const FlatTypeMap<int32_t, Ts...>& counts) {
    int32_t ends[kTypeCount];
    int32_t offset = static_cast<int32_t>(HeaderBytes());
    int i = 0;
    ((offset += counts.template Get<Ts>() * static_cast<int32_t>(ObjectSize<Ts>()),
      ends[i++] = offset),
     ...);
    void* memory = ::operator new(static_cast<size_t>(offset));
    auto* block = new (memory) FlatAllocationImpl();
    for (int t = 0; t < kTypeCount; ++t) block->ends_[t] = ends[t];
    (block->template ConstructArea<Ts>(), ...);
    return block;
  }

  // Destroys the constructed objects area by area (strings first), then frees the block.
  ~FlatAllocationImpl() override { (DestroyArea<Ts>(), ...); }
  static void operator delete(void* block) { ::operator delete(block); }

  template <typename U>
  U* Begin() {
    char* start = reinterpret_cast<char*>(this) + StartOffset(FlatTypeIndex<U, Ts...>::value);
    return reinterpret_cast<U*>(start);
  }
  template <typename U>
  U* End() {
    return reinterpret_cast<U*>(reinterpret_cast<char*>(this) +
                                ends_[FlatTypeIndex<U, Ts...>::value]);
  }
  template <typename U>
  bool Empty() {
    return Begin<U>() == End<U>();
  }

 private:
  FlatAllocationImpl() = default;

  static constexpr size_t HeaderBytes() { return (sizeof(FlatAllocationImpl) + 7) & ~size_t{7}; }
  template <typename U>
  static constexpr size_t ObjectSize() {
    return std::is_same_v<U, char> ? 1 : sizeof(U);
  }
  int32_t StartOffset(int index) const {
    return index == 0 ? static_cast<int32_t>(HeaderBytes()) : ends_[index - 1];
  }

  template <typename U>
  void ConstructArea() {
    if constexpr (!std::is_same_v<U, char>) {
      // The string area could be zero-filled; constructing is the same and portable.
      for (U* p = Begin<U>(); p != End<U>(); ++p) new (p) U();
    }
  }
  template <typename U>
  void DestroyArea() {
    if constexpr (!std::is_same_v<U, char>) {
      for (U* p = Begin<U>(); p != End<U>(); ++p) p->~U();
    }
  }

  int32_t ends_[kTypeCount];
};

template <typename... Ts>
class FlatAllocatorImpl {
 public:
  using Allocation = FlatAllocationImpl<Ts...>;

  bool has_allocated() const { return pointers_.template Get<char>() != nullptr; }

  // Counts n objects of U (their bytes when U lives in the char area).
  template <typename U>
  void PlanArray(int n) {
    using TypeToUse = typename TypeToUseFor<U>::type;
    CHECK(!has_allocated());
    if constexpr (std::is_same_v<TypeToUse, char>) {
      total_.template Get<char>() += RoundUpTo8(static_cast<int32_t>(sizeof(U)) * n);
    } else {
      total_.template Get<TypeToUse>() += n;
    }
  }

  // Allocates the block in `tables`, which owns it from then on.
  template <typename TablesPtr>
  void FinalizePlanning(const TablesPtr& tables) {
    CHECK(!has_allocated());
    Allocation* block = Allocation::Create(total_);
    tables->AddFlatAllocation(std::unique_ptr<FlatAllocation>(block));
    (Init<Ts>(block), ...);
    CHECK(has_allocated());
  }

  // The next n objects of U, handed out in order.
  template <typename U>
  U* AllocateArray(int n) {
    using TypeToUse = typename TypeToUseFor<U>::type;
    CHECK(has_allocated());
    TypeToUse*& data = pointers_.template Get<TypeToUse>();
    int32_t& used_var = used_.template Get<TypeToUse>();
    const int32_t before = used_var;
    if constexpr (std::is_same_v<TypeToUse, char>) {
      used_var += RoundUpTo8(static_cast<int32_t>(sizeof(U)) * n);
    } else {
      used_var += n;
    }
    const int32_t used = used_var;
    CHECK(used <= total_.template Get<TypeToUse>());
    return reinterpret_cast<U*>(data + before);
  }

  // Consecutive strings set to the arguments in order; returns the first.
  template <typename... In>
  const std::string* AllocateStrings(In&&... in) {
    std::string* strings = AllocateArray<std::string>(sizeof...(in));
    std::string* out = strings;
    ((*out++ = std::forward<In>(in)), ...);
    return strings;
  }

  // Plans the name strings of one field: name, full name and the distinct derived names.
  void PlanFieldNames(std::string_view name, const std::string* opt_json_name);

  // Every planned piece was taken.
  void ExpectConsumed() const { (ExpectConsumedOf<Ts>(), ...); }

  // The planned and taken counts of U (tests).
  template <typename U>
  int32_t total() const {
    return total_.template Get<U>();
  }
  template <typename U>
  int32_t used() const {
    return used_.template Get<U>();
  }

 private:
  template <typename U, typename = void>
  struct TypeToUseFor {
    using type = std::conditional_t<FlatTypeIndex<U, Ts...>::value < 0, char, U>;
  };

  static int32_t RoundUpTo8(int32_t n) { return (n + 7) & ~7; }

  template <typename U>
  void Init(Allocation* block) {
    pointers_.template Get<U>() = block->template Empty<U>() ? nullptr : block->template Begin<U>();
  }
  template <typename U>
  void ExpectConsumedOf() const {
    CHECK(total_.template Get<U>() == used_.template Get<U>());
  }

  struct Pointers {
    std::tuple<Ts*...> values{};
    template <typename U>
    U*& Get() {
      return std::get<U*>(values);
    }
    template <typename U>
    U* const& Get() const {
      return std::get<U*>(values);
    }
  };

  Pointers pointers_;
  FlatTypeMap<int32_t, Ts...> total_;
  FlatTypeMap<int32_t, Ts...> used_;
};

extern template class FlatAllocatorImpl<char, std::string, SourceCodeInfo, FileDescriptorTables,
                                        MessageOptions, FieldOptions, EnumOptions,
                                        EnumValueOptions, ExtensionRangeOptions, OneofOptions,
                                        ServiceOptions, MethodOptions, FileOptions>;

}  // namespace internal

// Counts the pieces that building these schema elements will take; Proto is DescriptorProto,
// EnumDescriptorProto or FieldDescriptorProto (fields and extensions).
template <typename Proto>
void PlanAllocationSize(const RepeatedPtrField<MessageLite>& items, internal::FlatAllocator& alloc);

}  // namespace msg

#endif  // MSG_INTERNAL_FLAT_ALLOCATOR_H_
