// Matching helpers over string views: case-insensitive equality, prefix and suffix tests,
// containment and the longest common prefix or suffix of two texts.
//
// Comparisons are byte-wise; "ignoring case" folds ASCII letters only. Nothing allocates.
#ifndef CORE_STRINGS_MATCH_H_
#define CORE_STRINGS_MATCH_H_

#include "core/strings/string_view.h"

namespace core {

// True when the texts have the same length and are equal ignoring ASCII case.
bool EqualsIgnoreCase(string_view a, string_view b);

inline bool StartsWith(string_view text, string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
inline bool EndsWith(string_view text, string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool StartsWithIgnoreCase(string_view text, string_view prefix);
bool EndsWithIgnoreCase(string_view text, string_view suffix);

inline bool StrContains(string_view haystack, string_view needle) {
  return haystack.find(needle) != string_view::npos;
}
inline bool StrContains(string_view haystack, char needle) {
  return haystack.find(needle) != string_view::npos;
}

// The longest common prefix (suffix) of a and b, as a view into a.
string_view FindLongestCommonPrefix(string_view a, string_view b);
string_view FindLongestCommonSuffix(string_view a, string_view b);

// The prefix and suffix searches are also reachable as strings::FindLongestCommon*.
namespace strings {
using ::core::FindLongestCommonPrefix;
using ::core::FindLongestCommonSuffix;
}  // namespace strings

}  // namespace core

#endif  // CORE_STRINGS_MATCH_H_
