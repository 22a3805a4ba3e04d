/*
 * Replaces several substrings while moving left to right through the text. ApplySubstitutions
 * takes the pending match at the back of the vector, copies the text before it and then its
 * replacement, searches for its next occurrence and either drops the entry or has
 * SinkLastSubstitution restore the order.
 */
#include "core/strings/str_replace.h"

namespace core {
namespace strings_internal {

void SinkLastSubstitution(std::vector<ViableSubstitution>* subs) {
  // The vector must not be empty, since size() - 1 would wrap around.
  for (size_t i = subs->size() - 1; i > 0 && (*subs)[i - 1].OccursBefore((*subs)[i]); --i) {
    std::swap((*subs)[i - 1], (*subs)[i]);
  }
}

int ApplySubstitutions(string_view s, std::vector<ViableSubstitution>* subs, std::string* result) {
  size_t pos = 0;
  int count = 0;
  while (!subs->empty()) {
    ViableSubstitution& sub = subs->back();
    // For abc with a and ab, ab is applied at 0 and pos becomes 2, so a at offset 0 fails this
    // test.
    if (sub.offset >= pos) {
      if (pos <= s.size()) result->append(s.data() + pos, sub.offset - pos);
      result->append(sub.replacement.data(), sub.replacement.size());
      pos = sub.offset + sub.old.size();
      ++count;
    }
    // An occurrence that overlapped a replaced one is skipped; look for the next from pos.
    sub.offset = s.find(sub.old, pos);
    if (sub.offset == string_view::npos) {
      subs->pop_back();
    } else {
      SinkLastSubstitution(subs);
    }
  }
  result->append(s.data() + pos, s.size() - pos);
  return count;
}

}  // namespace strings_internal

int StrReplaceAll(std::initializer_list<std::pair<string_view, string_view>> replacements,
                  std::string* target) {
  return StrReplaceAll<std::initializer_list<std::pair<string_view, string_view>>>(replacements,
                                                                                    target);
}

}  // namespace core
