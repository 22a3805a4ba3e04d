// PreHashedStringView: a tag key as it travels through the tag library, its 64-bit
// util_hash::CityHash64 first, then its bytes. Keys are compared by their hash alone: two keys
// with equal hashes are the same key. The view does not own its bytes.
#ifndef STATS_NORVIK_UTIL_PREHASHED_STRING_VIEW_H_
#define STATS_NORVIK_UTIL_PREHASHED_STRING_VIEW_H_

#include <cstdint>
#include <ostream>
#include <string_view>

#include "core/hash/city.h"

namespace stats_norvik {
namespace util {

class PreHashedStringView {
 public:
  // The empty key.
  PreHashedStringView() : PreHashedStringView(std::string_view()) {}
  // Hashes `key`.
  explicit PreHashedStringView(std::string_view key)
      : hash_(util_hash::CityHash64(key.data(), key.size())),
        data_(key.data()),
        size_(key.size()) {}
  // Takes a hash computed before; `hash` must be the CityHash64 of `key`.
  constexpr PreHashedStringView(uint64_t hash, std::string_view key)
      : hash_(hash), data_(key.data()), size_(key.size()) {}

  uint64_t hash() const { return hash_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(data_, size_); }

  friend bool operator==(const PreHashedStringView& a, const PreHashedStringView& b) {
    return a.hash_ == b.hash_;
  }

 private:
  uint64_t hash_;
  const char* data_;
  size_t size_;
};

// "[0x", the hash as 16 lower-case hexadecimal digits, "]=" and the key.
std::ostream& operator<<(std::ostream& os, const PreHashedStringView& key);

}  // namespace util
}  // namespace stats_norvik

#endif  // STATS_NORVIK_UTIL_PREHASHED_STRING_VIEW_H_
