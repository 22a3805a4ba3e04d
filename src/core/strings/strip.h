// Removing a known prefix or suffix from a text: in place on a view (Consume*) or as a new view
// (Strip*). Views only; nothing allocates.
#ifndef CORE_STRINGS_STRIP_H_
#define CORE_STRINGS_STRIP_H_

#include "core/strings/match.h"
#include "core/strings/string_view.h"

namespace core {

// Drops the prefix from *text and returns true when *text starts with it; else leaves it.
inline bool ConsumePrefix(string_view* text, string_view prefix) {
  if (!StartsWith(*text, prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}
// Drops the suffix from *text and returns true when *text ends with it; else leaves it.
inline bool ConsumeSuffix(string_view* text, string_view suffix) {
  if (!EndsWith(*text, suffix)) return false;
  text->remove_suffix(suffix.size());
  return true;
}
// The text without the prefix (suffix) when it has it, else the text unchanged.
inline string_view StripPrefix(string_view text, string_view prefix) {
  ConsumePrefix(&text, prefix);
  return text;
}
inline string_view StripSuffix(string_view text, string_view suffix) {
  ConsumeSuffix(&text, suffix);
  return text;
}

}  // namespace core

#endif  // CORE_STRINGS_STRIP_H_
