// core::Hash: the hash function of every hash container of the system and of any caller that
// hashes a value.
//
// Hash values are meaningful only inside the process that computed them: the state starts at
// a per-process seed (an address, so it changes with address-space layout randomisation). Do
// not store them, send them elsewhere or depend on their order; use the fingerprints or CRC32C
// for values that must stay the same across processes.
//
// Supported: integers, enumerations, booleans, characters, float and double, pointers (and
// smart pointers, by address), std::string and std::string_view (equal text hashes equally in
// both), std::pair, std::tuple, std::array, std::vector, and any type that declares
//   template <typename H> friend H CoreHashValue(H state, const T& value) {
//     return H::combine(std::move(state), value.member1, value.member2);
//   }
// `H::combine_contiguous(std::move(state), data, count)` absorbs an array of values.
//
// Thread-safe; allocates nothing.
#ifndef CORE_CONTAINER_HASH_H_
#define CORE_CONTAINER_HASH_H_

#include <cstddef>

#include "core/container/internal/hash.h"

namespace core {

template <typename T>
struct Hash {
  size_t operator()(const T& value) const {
    return hash_internal::MixingHashState::hash(value);
  }
};

// The state type handed to CoreHashValue.
using HashState = hash_internal::MixingHashState;

}  // namespace core

#endif  // CORE_CONTAINER_HASH_H_
