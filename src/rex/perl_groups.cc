// The Perl class escapes and the POSIX class names.

#include <cstring>

#include "rex/unicode_groups.h"

namespace rex {

namespace {

// In these tables both ends of a range are included, and ranges ascend without overlapping.
const URange16 code_digit[] = {{0x30, 0x39}};
const URange16 code_space[] = {{0x09, 0x0A}, {0x0C, 0x0D}, {0x20, 0x20}};  // no vertical tab
// The alnum ranges plus 0x5F, the underscore.
const URange16 code_word[] = {{0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A}};

const URange16 code_alnum[] = {{0x30, 0x39}, {0x41, 0x5A}, {0x61, 0x7A}};
const URange16 code_alpha[] = {{0x41, 0x5A}, {0x61, 0x7A}};
const URange16 code_ascii[] = {{0x00, 0x7F}};
const URange16 code_blank[] = {{0x09, 0x09}, {0x20, 0x20}};
const URange16 code_cntrl[] = {{0x00, 0x1F}, {0x7F, 0x7F}};
const URange16 code_graph[] = {{0x21, 0x7E}};
const URange16 code_lower[] = {{0x61, 0x7A}};
const URange16 code_print[] = {{0x20, 0x7E}};
// What code_graph holds once code_alnum is taken out: 94 - 62 = 32 characters, as 15 + 7 + 6 + 4.
const URange16 code_punct[] = {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}};
// One unbroken range from 0x09, so it includes the vertical tab 0x0B that code_space skips.
const URange16 code_posix_space[] = {{0x09, 0x0D}, {0x20, 0x20}};
const URange16 code_upper[] = {{0x41, 0x5A}};
const URange16 code_xdigit[] = {{0x30, 0x39}, {0x41, 0x46}, {0x61, 0x66}};

// Takes the array by reference so that N is deduced; a plain pointer would not compile.
template <size_t N>
constexpr int Count(const URange16 (&)[N]) {
  return static_cast<int>(N);
}

// A negated group shares the table of its positive twin and differs only in sign. The closing
// nullptr and 0 leave the second range table empty.
#define REX_GROUP(name, sign, ranges) {name, sign, ranges, Count(ranges), nullptr, 0}

}  // namespace

// Names include the backslash, because lookup compares the whole escape.
const UGroup perl_groups[] = {
    REX_GROUP("\\d", +1, code_digit), REX_GROUP("\\D", -1, code_digit),
    REX_GROUP("\\s", +1, code_space), REX_GROUP("\\S", -1, code_space),
    REX_GROUP("\\w", +1, code_word),  REX_GROUP("\\W", -1, code_word),
};
const int num_perl_groups = sizeof(perl_groups) / sizeof(perl_groups[0]);

// Names include the brackets and colons. [:digit:] and [:word:] reuse the tables of \d and \w, so
// editing one of those changes both spellings.
const UGroup posix_groups[] = {
    REX_GROUP("[:alnum:]", +1, code_alnum),   REX_GROUP("[:^alnum:]", -1, code_alnum),
    REX_GROUP("[:alpha:]", +1, code_alpha),   REX_GROUP("[:^alpha:]", -1, code_alpha),
    REX_GROUP("[:ascii:]", +1, code_ascii),   REX_GROUP("[:^ascii:]", -1, code_ascii),
    REX_GROUP("[:blank:]", +1, code_blank),   REX_GROUP("[:^blank:]", -1, code_blank),
    REX_GROUP("[:cntrl:]", +1, code_cntrl),   REX_GROUP("[:^cntrl:]", -1, code_cntrl),
    REX_GROUP("[:digit:]", +1, code_digit),   REX_GROUP("[:^digit:]", -1, code_digit),
    REX_GROUP("[:graph:]", +1, code_graph),   REX_GROUP("[:^graph:]", -1, code_graph),
    REX_GROUP("[:lower:]", +1, code_lower),   REX_GROUP("[:^lower:]", -1, code_lower),
    REX_GROUP("[:print:]", +1, code_print),   REX_GROUP("[:^print:]", -1, code_print),
    REX_GROUP("[:punct:]", +1, code_punct),   REX_GROUP("[:^punct:]", -1, code_punct),
    REX_GROUP("[:space:]", +1, code_posix_space), REX_GROUP("[:^space:]", -1, code_posix_space),
    REX_GROUP("[:upper:]", +1, code_upper),   REX_GROUP("[:^upper:]", -1, code_upper),
    REX_GROUP("[:word:]", +1, code_word),     REX_GROUP("[:^word:]", -1, code_word),
    REX_GROUP("[:xdigit:]", +1, code_xdigit), REX_GROUP("[:^xdigit:]", -1, code_xdigit),
};
const int num_posix_groups = sizeof(posix_groups) / sizeof(posix_groups[0]);

#undef REX_GROUP

// Compares whole names in table order. An unknown name such as [:foo:] gives null; otherwise the
// result points into the caller's table and is not to be freed.
const UGroup* LookupGroup(std::string_view name, const UGroup* groups, int ngroups) {
  for (int i = 0; i < ngroups; i++) {
    if (name == groups[i].name) return &groups[i];
  }
  return nullptr;
}

}  // namespace rex
