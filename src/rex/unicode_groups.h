// Named groups of runes: the Perl class escapes (\d \s \w and their complements), the POSIX
// class names ([:alpha:] and the rest, each with a negated twin), and the Unicode general
// categories used by the capture-name class.
//
// Ranges are ascending and disjoint, 16-bit ones first. All tables are constant data.
#ifndef REX_UNICODE_GROUPS_H_
#define REX_UNICODE_GROUPS_H_

#include <cstdint>
#include <string_view>

#include "util/utf8/rune.h"

namespace rex {

struct URange16 {
  uint16_t lo;
  uint16_t hi;
};

struct URange32 {
  Rune lo;
  Rune hi;
};

struct UGroup {
  const char* name;
  int sign;  // +1 for the group, -1 for its complement
  const URange16* r16;
  int nr16;
  const URange32* r32;
  int nr32;
};

// Looked up by the two characters of the escape ("\d").
extern const UGroup perl_groups[];
extern const int num_perl_groups;
// Looked up by the whole bracketed name ("[:alpha:]", "[:^alpha:]").
extern const UGroup posix_groups[];
extern const int num_posix_groups;
// The general categories Lu, Ll, Lt, Lm, Lo, Nl, Mn, Mc, Nd and Pc of Unicode 15.0, generated
// (src/rex/gen/).
extern const UGroup unicode_groups[];
extern const int num_unicode_groups;

// The group of that name in the table, or null.
const UGroup* LookupGroup(std::string_view name, const UGroup* groups, int ngroups);

}  // namespace rex

#endif  // REX_UNICODE_GROUPS_H_
