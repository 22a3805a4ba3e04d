// The default hash and equality of the hash containers. String keys (std::string and
// std::string_view) get a transparent pair, so that a table of either can be searched with the
// other, or with a const char*, without building a key.
#ifndef CORE_CONTAINER_INTERNAL_HASH_FUNCTION_DEFAULTS_H_
#define CORE_CONTAINER_INTERNAL_HASH_FUNCTION_DEFAULTS_H_

#include <functional>
#include <string>
#include <string_view>

#include "core/container/hash.h"

namespace core {
namespace container_internal {

// Hash of the bytes and the length; equal text hashes equally whatever its string type.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return core::Hash<std::string_view>{}(v); }
};

struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <typename T>
struct HashEq {
  using Hash = core::Hash<T>;
  using Eq = std::equal_to<T>;
};
template <>
struct HashEq<std::string> {
  using Hash = StringHash;
  using Eq = StringEq;
};
template <>
struct HashEq<std::string_view> {
  using Hash = StringHash;
  using Eq = StringEq;
};

template <typename T>
using hash_default_hash = typename HashEq<T>::Hash;
template <typename T>
using hash_default_eq = typename HashEq<T>::Eq;

}  // namespace container_internal
}  // namespace core

#endif  // CORE_CONTAINER_INTERNAL_HASH_FUNCTION_DEFAULTS_H_
