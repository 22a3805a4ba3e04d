// The hash state behind core::Hash (see core/container/hash.h for the public contract).
//
// `MixingHashState` is one 64-bit word. It starts at a per-process seed (the address of
// `kSeed`, which moves with address-space layout randomisation) and absorbs values one after
// another:
//   - an integral value of at most 8 bytes (also enumerations, characters, booleans) is widened
//     by zero extension of its bit pattern and mixed as  state = Mix(state + v, kMul);
//   - a pointer is combined as its address, twice;
//   - strings and string views go through `combine_contiguous` over their bytes, then their
//     length;
//   - pairs, tuples and arrays combine their members in order; vectors their elements and size.
// A type joins by declaring, findable by argument-dependent lookup,
//   template <typename H> friend H CoreHashValue(H state, const T& value) {
//     return H::combine(std::move(state), value.a, value.b);
//   }
//
// Everything here is a pure function of its inputs and the seed: thread-safe, allocation-free.
#ifndef CORE_CONTAINER_INTERNAL_HASH_H_
#define CORE_CONTAINER_INTERNAL_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/container/internal/low_level_hash.h"

namespace core {
namespace hash_internal {

// Five 64-bit words: the first 320 bits of the fractional part of pi.
inline constexpr uint64_t kHashSalt[5] = {
    0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL,
    0x082EFA98EC4E6C89ULL, 0x452821E638D01377ULL,
};

class MixingHashState {
 public:
  static constexpr uint64_t kMul = 0x71b1a19b907d6e33ULL;
  // Byte ranges longer than this are hashed in chunks of this size.
  static constexpr size_t kPiecewiseChunkSize = 1024;

  MixingHashState(MixingHashState&&) = default;
  MixingHashState& operator=(MixingHashState&&) = default;

  // Absorbs `values` in order, each by its own rule.
  template <typename T, typename... Ts>
  static MixingHashState combine(MixingHashState state, const T& value, const Ts&... values);
  static MixingHashState combine(MixingHashState state) { return state; }

  // Absorbs `size` bytes at `first`. An empty range changes nothing.
  static MixingHashState combine_contiguous(MixingHashState state, const unsigned char* first,
                                            size_t size) {
    return MixingHashState(size > kPiecewiseChunkSize
                               ? CombineLargeContiguousImpl64(state.state_, first, size)
                               : CombineContiguousImpl(state.state_, first, size));
  }
  // Absorbs `size` objects at `data`: their bytes for integers, otherwise one by one.
  template <typename T>
  static MixingHashState combine_contiguous(MixingHashState state, const T* data, size_t size);

  // Absorbs one integral bit pattern widened to 64 bits.
  static MixingHashState CombineRaw(MixingHashState state, uint64_t v) {
    return MixingHashState(Mix(state.state_ + v, kMul));
  }

  // The hash value of `value`: the state after all its parts have been combined.
  template <typename T>
  static size_t hash(const T& value) {
    return static_cast<size_t>(combine(MixingHashState(Seed()), value).state_);
  }

  // The byte path for lengths up to 1024.
  static uint64_t CombineContiguousImpl(uint64_t state, const unsigned char* first, size_t len) {
    if (len > 16) return Mix(state + LowLevelHashImpl(first, len), kMul);
    if (len > 8) {
      uint64_t lo = Load64(first);
      uint64_t hi = Load64(first + len - 8);
      uint64_t s = state + kMul;
      return Mix(s ^ hi, ((lo << 11) | (lo >> 53)) + s);
    }
    if (len >= 4) {
      uint64_t v = Load32(first) | (static_cast<uint64_t>(Load32(first + len - 4)) << (8 * (len - 4)));
      return Mix(state + v, kMul);
    }
    if (len > 0) {
      uint64_t v = first[0] | (static_cast<uint64_t>(first[len / 2]) << (8 * (len / 2))) |
                   (static_cast<uint64_t>(first[len - 1]) << (8 * (len - 1)));
      return Mix(state + v, kMul);
    }
    return state;
  }
  // The byte path above 1024 bytes: whole chunks, then the tail by the short path.
  static uint64_t CombineLargeContiguousImpl64(uint64_t state, const unsigned char* first,
                                               size_t len);
  // LowLevelHash with the process seed and the salt.
  static uint64_t LowLevelHashImpl(const unsigned char* data, size_t len);

  // The per-process seed: the address of `kSeed`, not its contents.
  static uint64_t Seed() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&kSeed)); }

  uint64_t state() const { return state_; }

 private:
  explicit MixingHashState(uint64_t state) : state_(state) {}

  static const void* const kSeed;

  uint64_t state_;
};

// Whether T's values are hashed by their object bytes (integers and enumerations).
template <typename T>
inline constexpr bool kHashesAsBytes =
    (std::is_integral_v<T> || std::is_enum_v<T>)&&!std::is_same_v<T, bool> && sizeof(T) <= 8;

// ---- Rules for the fundamental and standard types. ----

template <typename H, typename T>
std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, H> CoreHashValue(H state, T value) {
  if constexpr (std::is_enum_v<T>) {
    return CoreHashValue(std::move(state), static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (sizeof(T) > 8) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    state = H::CombineRaw(std::move(state), static_cast<uint64_t>(u));
    return H::CombineRaw(std::move(state), static_cast<uint64_t>(u >> 64));
  } else if constexpr (std::is_same_v<T, bool>) {
    return H::CombineRaw(std::move(state), value ? 1 : 0);
  } else {
    using U = std::make_unsigned_t<T>;
    return H::CombineRaw(std::move(state), static_cast<uint64_t>(static_cast<U>(value)));
  }
}

// Floating point: +0 and -0 compare equal, so they hash alike; otherwise the bit pattern.
template <typename H, typename T>
std::enable_if_t<std::is_same_v<T, float> || std::is_same_v<T, double>, H> CoreHashValue(
    H state, T value) {
  if (value == 0) value = 0;
  if constexpr (sizeof(T) == 4) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return H::CombineRaw(std::move(state), bits);
  } else {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return H::CombineRaw(std::move(state), bits);
  }
}

template <typename H, typename T>
H CoreHashValue(H state, T* ptr) {
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
  state = H::CombineRaw(std::move(state), v);
  return H::CombineRaw(std::move(state), v);
}

template <typename H>
H CoreHashValue(H state, std::nullptr_t) {
  return CoreHashValue(std::move(state), static_cast<const void*>(nullptr));
}

template <typename H, typename T, typename D>
H CoreHashValue(H state, const std::unique_ptr<T, D>& ptr) {
  return CoreHashValue(std::move(state), ptr.get());
}

template <typename H, typename T>
H CoreHashValue(H state, const std::shared_ptr<T>& ptr) {
  return CoreHashValue(std::move(state), ptr.get());
}

template <typename H, typename Traits>
H CoreHashValue(H state, std::basic_string_view<char, Traits> str) {
  state = H::combine_contiguous(std::move(state), reinterpret_cast<const unsigned char*>(str.data()),
                                str.size());
  return H::CombineRaw(std::move(state), static_cast<uint64_t>(str.size()));
}

template <typename H, typename Traits, typename Alloc>
H CoreHashValue(H state, const std::basic_string<char, Traits, Alloc>& str) {
  return CoreHashValue(std::move(state), std::basic_string_view<char, Traits>(str));
}

template <typename H, typename T1, typename T2>
H CoreHashValue(H state, const std::pair<T1, T2>& p) {
  return H::combine(std::move(state), p.first, p.second);
}

template <typename H, typename... Ts>
H CoreHashValue(H state, const std::tuple<Ts...>& t) {
  return std::apply(
      [&](const auto&... members) { return H::combine(std::move(state), members...); }, t);
}

template <typename H, typename T, size_t N>
H CoreHashValue(H state, const std::array<T, N>& a) {
  return H::combine_contiguous(std::move(state), a.data(), a.size());
}

template <typename H, typename T, typename Alloc>
H CoreHashValue(H state, const std::vector<T, Alloc>& v) {
  if constexpr (std::is_same_v<T, bool>) {
    for (bool b : v) state = H::combine(std::move(state), b);
  } else {
    state = H::combine_contiguous(std::move(state), v.data(), v.size());
  }
  return H::CombineRaw(std::move(state), static_cast<uint64_t>(v.size()));
}

// Finds the rule for T: the ones above by ordinary lookup, a type's own by ADL.
template <typename H, typename T>
struct HashOne {
  static H Apply(H state, const T& value) { return CoreHashValue(std::move(state), value); }
};

template <typename T, typename... Ts>
MixingHashState MixingHashState::combine(MixingHashState state, const T& value,
                                         const Ts&... values) {
  state = HashOne<MixingHashState, T>::Apply(std::move(state), value);
  if constexpr (sizeof...(Ts) == 0) {
    return state;
  } else {
    return combine(std::move(state), values...);
  }
}

template <typename T>
MixingHashState MixingHashState::combine_contiguous(MixingHashState state, const T* data,
                                                    size_t size) {
  if constexpr (kHashesAsBytes<T>) {
    return combine_contiguous(std::move(state), reinterpret_cast<const unsigned char*>(data),
                              size * sizeof(T));
  } else {
    for (size_t i = 0; i < size; ++i) state = combine(std::move(state), data[i]);
    return state;
  }
}

// Whether core::Hash<T> has a rule for T.
template <typename T, typename = void>
struct IsHashable : std::false_type {};
template <typename T>
struct IsHashable<T, std::void_t<decltype(HashOne<MixingHashState, T>::Apply(
                         std::declval<MixingHashState>(), std::declval<const T&>()))>>
    : std::true_type {};

}  // namespace hash_internal
}  // namespace core

#endif  // CORE_CONTAINER_INTERNAL_HASH_H_
