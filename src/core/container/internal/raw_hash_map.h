// The map form of the open-addressing table: raw_hash_set plus the mapped-value operations
// (try_emplace, insert_or_assign, operator[], at). See raw_hash_set.h for the table itself.
#ifndef CORE_CONTAINER_INTERNAL_RAW_HASH_MAP_H_
#define CORE_CONTAINER_INTERNAL_RAW_HASH_MAP_H_

#include <tuple>
#include <type_traits>
#include <utility>

#include "core/base/attributes.h"
#include "core/container/internal/raw_hash_set.h"

namespace core {
namespace container_internal {

template <typename Policy, typename Hash, typename Eq, typename Alloc>
class raw_hash_map : public raw_hash_set<Policy, Hash, Eq, Alloc> {
  using Base = raw_hash_set<Policy, Hash, Eq, Alloc>;
  template <typename K>
  using key_arg = typename Base::template key_arg<K>;

 public:
  using key_type = typename Policy::key_type;
  using mapped_type = typename Policy::mapped_type;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;

  using Base::Base;
  raw_hash_map() = default;

  // Inserts (key, mapped built from args) when `key` is absent; otherwise changes nothing and
  // leaves `args` untouched.
  template <typename K = key_type, typename... Args>
  std::pair<iterator, bool> try_emplace(const key_arg<K>& key, Args&&... args) {
    return try_emplace_impl(key, std::forward<Args>(args)...);
  }
  template <typename K = key_type, typename... Args,
            typename = std::enable_if_t<!std::is_lvalue_reference_v<key_arg<K>>>>
  std::pair<iterator, bool> try_emplace(key_arg<K>&& key, Args&&... args) {
    return try_emplace_impl(std::move(key), std::forward<Args>(args)...);
  }
  template <typename K = key_type, typename... Args>
  iterator try_emplace(const_iterator, const key_arg<K>& key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...).first;
  }

  template <typename K = key_type, typename V>
  std::pair<iterator, bool> insert_or_assign(const key_arg<K>& key, V&& value) {
    auto res = try_emplace_impl(key, std::forward<V>(value));
    if (!res.second) res.first->second = std::forward<V>(value);
    return res;
  }

  template <typename K = key_type>
  mapped_type& operator[](const key_arg<K>& key) {
    return try_emplace_impl(key).first->second;
  }
  // With a transparent hash `key_arg<K>&&` would also bind lvalues (and move from them): the
  // condition keeps this overload to real rvalues.
  template <typename K = key_type,
            typename = std::enable_if_t<!std::is_lvalue_reference_v<key_arg<K>>>>
  mapped_type& operator[](key_arg<K>&& key) {
    return try_emplace_impl(std::move(key)).first->second;
  }

  // The value of `key`, which must be present: a missing key ends the process.
  template <typename K = key_type>
  mapped_type& at(const key_arg<K>& key) {
    iterator it = this->template find<K>(key);
    if (CORE_PREDICT_FALSE(it == this->end())) ReportMissingKey();
    return it->second;
  }
  template <typename K = key_type>
  const mapped_type& at(const key_arg<K>& key) const {
    return const_cast<raw_hash_map*>(this)->template at<K>(key);
  }

 private:
  [[noreturn]] static void ReportMissingKey();

  template <typename K, typename... Args>
  std::pair<iterator, bool> try_emplace_impl(K&& key, Args&&... args) {
    size_t hash = this->hash_ref()(key);
    return this->find_or_emplace(key, hash, std::piecewise_construct,
                                 std::forward_as_tuple(std::forward<K>(key)),
                                 std::forward_as_tuple(std::forward<Args>(args)...));
  }
};

[[noreturn]] void ReportMissingMapKey();

template <typename Policy, typename Hash, typename Eq, typename Alloc>
void raw_hash_map<Policy, Hash, Eq, Alloc>::ReportMissingKey() {
  ReportMissingMapKey();
}

}  // namespace container_internal
}  // namespace core

#endif  // CORE_CONTAINER_INTERNAL_RAW_HASH_MAP_H_
