// The key under which two enum values' names count as the same: the schema compiler and the
// descriptor builder both refuse an enum whose values' keys collide, and must agree on the key.
// Header-only, so that the compiler, which is built before the message runtime, needs no library
// of it.

#ifndef MSG_INTERNAL_ENUM_VALUE_NAME_KEY_H_
#define MSG_INTERNAL_ENUM_VALUE_NAME_KEY_H_

#include <string>
#include <string_view>

namespace msg {
namespace internal {

// A value name with the enum's prefix (lower case, without underscores) stripped when something
// is left, as a key that ignores case and underscores: "FOO_BAR" and "foo_bar" both give "FooBar".
inline std::string EnumValueNameKey(std::string_view prefix, std::string_view name) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  const auto upper = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  size_t i = 0;
  size_t matched = 0;
  while (i < name.size() && matched < prefix.size()) {
    if (name[i] == '_') {
      ++i;
      continue;
    }
    if (lower(name[i]) != prefix[matched]) break;
    ++i;
    ++matched;
  }
  std::string_view stripped = name;
  if (matched == prefix.size()) {
    while (i < name.size() && name[i] == '_') ++i;
    if (i < name.size()) stripped = name.substr(i);
  }
  std::string key;
  bool upper_next = true;
  for (const char c : stripped) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    key.push_back(upper_next ? upper(c) : lower(c));
    upper_next = false;
  }
  return key;
}

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_ENUM_VALUE_NAME_KEY_H_
