// A capped edit distance, used to suggest the closest known name for a misspelt one.
#ifndef CORE_STRINGS_INTERNAL_DAMERAU_LEVENSHTEIN_DISTANCE_H_
#define CORE_STRINGS_INTERNAL_DAMERAU_LEVENSHTEIN_DISTANCE_H_

#include <cstdint>

#include "core/strings/string_view.h"

namespace core {
namespace strings_internal {

// The optimal-string-alignment distance of s1 and s2 (insertions, deletions, substitutions and
// transpositions of adjacent characters each cost 1; no substring is edited twice), or
// min(cutoff, 100) + 1 when it is larger. Texts over 100 characters always give that cap. Uses a
// fixed table on the stack; allocates nothing.
uint8_t CappedDamerauLevenshteinDistance(string_view s1, string_view s2, uint8_t cutoff);

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_DAMERAU_LEVENSHTEIN_DISTANCE_H_
