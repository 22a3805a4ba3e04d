// StrReplaceAll: simultaneous replacement of several substrings.
//
// At each position the earliest occurrence of any old text is replaced; of occurrences at the
// same position the longest old text wins. Which of two pairs with the same old text applies
// is not specified.
// Replaced text is never rescanned, so {{"a", "b"}, {"b", "a"}} swaps letters. Empty old texts
// are ignored.
#ifndef CORE_STRINGS_STR_REPLACE_H_
#define CORE_STRINGS_STR_REPLACE_H_

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/strings/string_view.h"

namespace core {
namespace strings_internal {

// One (old, replacement) pair whose old text still occurs at or after the current position.
struct ViableSubstitution {
  string_view old;
  string_view replacement;
  size_t offset;  // of the next occurrence of old

  ViableSubstitution(string_view old_str, string_view replacement_str, size_t offset_val)
      : old(old_str), replacement(replacement_str), offset(offset_val) {}

  // True when this one is applied before y: it occurs earlier, or at the same offset with a
  // longer old text.
  bool OccursBefore(const ViableSubstitution& y) const {
    if (offset != y.offset) return offset < y.offset;
    return old.size() > y.old.size();
  }
};

// Moves the last element toward the front past every element that is applied before it, so
// that the vector stays ordered with the next substitution to apply at the back.
void SinkLastSubstitution(std::vector<ViableSubstitution>* subs);

// The viable substitutions of the pairs on s, ordered with the one to apply first at the back.
template <typename StrToStrMapping>
std::vector<ViableSubstitution> FindSubstitutions(string_view s,
                                                  const StrToStrMapping& replacements) {
  std::vector<ViableSubstitution> subs;
  subs.reserve(replacements.size());
  for (const auto& rep : replacements) {
    const string_view old(rep.first);
    if (old.empty()) continue;
    const size_t pos = s.find(old);
    if (pos == string_view::npos) continue;
    subs.emplace_back(old, string_view(rep.second), pos);
    SinkLastSubstitution(&subs);
  }
  return subs;
}

// Appends s with the substitutions applied to *result; returns the number of replacements.
int ApplySubstitutions(string_view s, std::vector<ViableSubstitution>* subs, std::string* result);

}  // namespace strings_internal

// Replaces in *target every occurrence of each pair's first text by its second; returns the
// number of replacements.
int StrReplaceAll(std::initializer_list<std::pair<string_view, string_view>> replacements,
                  std::string* target);

// The same for any container of pairs whose members convert to string_view.
template <typename StrToStrMapping>
int StrReplaceAll(const StrToStrMapping& replacements, std::string* target) {
  std::vector<strings_internal::ViableSubstitution> subs =
      strings_internal::FindSubstitutions(*target, replacements);
  if (subs.empty()) return 0;
  std::string result;
  result.reserve(target->size());
  const int count = strings_internal::ApplySubstitutions(*target, &subs, &result);
  target->swap(result);
  return count;
}

}  // namespace core

#endif  // CORE_STRINGS_STR_REPLACE_H_
