// Character classes in the parser: bracketed classes, the Perl and POSIX groups, Unicode
// property groups (answered by ICU, loaded on first use), the newline rules and the
// capture-name class.

#include <string>
#include <string_view>
#include <vector>

#include "rex/char_class.h"
#include "rex/internal/parse_state.h"
#include "rex/internal/unicode_property.h"
#include "rex/regexp.h"
#include "rex/unicode_casefold.h"
#include "rex/unicode_groups.h"

namespace rex {

using parse_internal::AddUGroup;
using parse_internal::kParseError;
using parse_internal::kParseNothing;
using parse_internal::kParseOk;
using parse_internal::ParseStatus;
using parse_internal::StringViewToRune;

namespace {

// Builds the rune sets for bracketed classes and group escapes, and checks capture names.
// ParseCharClass offers each item to the POSIX, Unicode and Perl parsers before it reads a single
// rune or range; a parser that does not apply consumes nothing, so the next can try. Groups go
// through AddUGroup and written ranges through AddRangeFlags, and both honour case folding and the
// newline rule. CutsNewline holds that rule: newline is left out unless kParseClassNewline is set
// and kParseNeverNewline is not. A negated bracket is complemented last, after its items are
// collected.
bool CutsNewline(Regexp::ParseFlags flags) {
  return (flags & Regexp::kParseClassNewline) == 0 || (flags & Regexp::kParseNeverNewline) != 0;
}

// At "[:": a POSIX class name ending in ":]". Not applicable when no ":]" follows.
ParseStatus MaybeParseCCName(std::string_view* s, Regexp::ParseFlags parse_flags,
                             CharClassBuilder* cc, RegexpStatus* status) {
  if (s->size() < 2 || (*s)[0] != '[' || (*s)[1] != ':') return kParseNothing;
  const size_t close = s->find(":]", 2);
  // Without a closing ":]" the bracket is ordinary text, so [[:a] is a class of three runes: an
  // opening bracket, a colon and a.
  if (close == std::string_view::npos) return kParseNothing;
  // The lookup key keeps its delimiters, as in [:alpha:], and also serves as the error text.
  const std::string_view name = s->substr(0, close + 2);
  const UGroup* g = LookupGroup(name, posix_groups, num_posix_groups);
  if (g == nullptr) {
    status->set_code(kStatusBadCharRange);
    status->set_error_arg(name);
    return kParseError;
  }
  s->remove_prefix(name.size());
  AddUGroup(cc, g, g->sign, parse_flags);
  return kParseOk;
}

}  // namespace

void CharClassBuilder::AddRangeFlags(Rune lo, Rune hi, Regexp::ParseFlags parse_flags) {
  // Splits the range around the newline: 0 to 20 is added as 0 to 9 and 11 to 20. Neither part
  // contains the newline, so the recursion goes one level deep.
  if (CutsNewline(parse_flags) && lo <= '\n' && '\n' <= hi) {
    if (lo < '\n') AddRangeFlags(lo, '\n' - 1, parse_flags);
    if (hi > '\n') AddRangeFlags('\n' + 1, hi, parse_flags);
    return;
  }
  if ((parse_flags & Regexp::kParseFoldCase) != 0) {
    AddFoldedRange(this, lo, hi, 0);
  } else {
    AddRange(lo, hi);
  }
}

namespace parse_internal {

void AddUGroup(CharClassBuilder* cc, const UGroup* g, int sign, Regexp::ParseFlags parse_flags) {
  if (sign == +1) {
    for (int i = 0; i < g->nr16; i++) cc->AddRangeFlags(g->r16[i].lo, g->r16[i].hi, parse_flags);
    for (int i = 0; i < g->nr32; i++) cc->AddRangeFlags(g->r32[i].lo, g->r32[i].hi, parse_flags);
    return;
  }

  if ((parse_flags & Regexp::kParseFoldCase) != 0) {
    // The complement must leave out everything case-equivalent to the group too: fold the group
    // first, then negate. Newline goes in before the negation when it is to be cut.
    CharClassBuilder ccb1;
    AddUGroup(&ccb1, g, +1, parse_flags);
    if (CutsNewline(parse_flags)) ccb1.AddRange('\n', '\n');
    ccb1.Negate();
    cc->AddCharClass(&ccb1);
    return;
  }

  // Adds the gaps between the ranges, which requires both tables to be in ascending order, with
  // the 32-bit ranges above the 16-bit ones. For the digits 0x30 to 0x39 it adds 0 to 0x2F and
  // then 0x3A to Runemax. A group that ends at Runemax leaves next one past it, and no last gap is
  // added.
  Rune next = 0;
  for (int i = 0; i < g->nr16; i++) {
    if (next < g->r16[i].lo) cc->AddRangeFlags(next, g->r16[i].lo - 1, parse_flags);
    next = g->r16[i].hi + 1;
  }
  for (int i = 0; i < g->nr32; i++) {
    if (next < g->r32[i].lo) cc->AddRangeFlags(next, g->r32[i].lo - 1, parse_flags);
    next = g->r32[i].hi + 1;
  }
  if (next <= Runemax) cc->AddRangeFlags(next, Runemax, parse_flags);
}

// A null result leaves *s untouched, so the caller can read the same text as another kind of
// escape.
const UGroup* MaybeParsePerlCharClass(std::string_view* s, Regexp::ParseFlags parse_flags) {
  if ((parse_flags & Regexp::kParsePerlClasses) == 0) return nullptr;
  if (s->size() < 2 || (*s)[0] != '\\') return nullptr;
  const UGroup* g = LookupGroup(s->substr(0, 2), perl_groups, num_perl_groups);
  if (g == nullptr) return nullptr;
  s->remove_prefix(2);
  return g;
}

// kParseNothing is returned only before anything is consumed. Once \p or \P has been seen with
// Unicode groups enabled, the outcome is kParseOk or kParseError.
ParseStatus ParseUnicodeGroup(std::string_view* s, Regexp::ParseFlags parse_flags,
                              CharClassBuilder* cc, RegexpStatus* status) {
  if ((parse_flags & Regexp::kParseUnicodeGroups) == 0) return kParseNothing;
  if (s->size() < 2 || (*s)[0] != '\\') return kParseNothing;
  if ((*s)[1] != 'p' && (*s)[1] != 'P') return kParseNothing;

  int sign = (*s)[1] == 'P' ? -1 : +1;
  std::string_view seq = *s;  // \p{Han} or \pL
  s->remove_prefix(2);
  if (s->empty()) {
    // Nothing names a group: the escape itself is the bad part, not the encoding.
    status->set_code(kStatusBadCharRange);
    status->set_error_arg(seq);
    return kParseError;
  }

  std::string_view name;
  Rune c;
  const char* name_start = s->data();
  if (StringViewToRune(&c, s, status) < 0) return kParseError;
  if (c != '{') {
    // Without a brace the name is the one rune just read, so \pL asks for the same group as \p{L}.
    name = std::string_view(name_start, s->data() - name_start);
  } else {
    const size_t end = s->find('}');
    if (end == std::string_view::npos) {
      if (!parse_internal::IsValidUTF8(seq, status)) return kParseError;
      status->set_code(kStatusBadCharRange);
      status->set_error_arg(seq);
      return kParseError;
    }
    name = s->substr(0, end);
    s->remove_prefix(end + 1);
    if (!parse_internal::IsValidUTF8(name, status)) return kParseError;
  }
  // Cuts the text down to the escape itself, so a failed lookup does not quote the rest of the
  // pattern.
  seq = seq.substr(0, s->data() - seq.data());

  // Two negations cancel: \P{^Han} starts with a sign of -1 and ends with +1.
  if (!name.empty() && name[0] == '^') {
    sign = -sign;
    name.remove_prefix(1);
  }

  std::vector<URange32> ranges;
  if (internal::UnicodePropertyRanges(name, &ranges) != internal::PropertyLookup::kFound) {
    status->set_code(kStatusBadCharRange);
    status->set_error_arg(seq);
    return kParseError;
  }
  const int n = static_cast<int>(ranges.size());
  // A temporary group lets AddUGroup apply the sign and the flags. It points into the vector,
  // which must stay alive and unchanged until that call returns, and a negative sign needs the
  // ranges in ascending order.
  const UGroup g = {"", +1, nullptr, 0, ranges.data(), n};
  AddUGroup(cc, &g, sign, parse_flags);
  return kParseOk;
}

bool IsValidCaptureName(std::string_view name) {
  if (name.empty()) return false;

  // Built on the first call and kept from then on. It is the union of the groups in
  // unicode_groups, so a change to that table also changes which capture names are valid. Newline
  // stays out because kParseNoFlags cuts it.
  static const CharClass* const kCaptureNameClass = [] {
    CharClassBuilder ccb;
    for (int i = 0; i < num_unicode_groups; i++) {
      AddUGroup(&ccb, &unicode_groups[i], +1, Regexp::kParseNoFlags);
    }
    return ccb.GetCharClass();
  }();

  Rune r;
  while (!name.empty()) {
    if (StringViewToRune(&r, &name, nullptr) < 0) return false;
    if (!kCaptureNameClass->Contains(r)) return false;
  }
  return true;
}

}  // namespace parse_internal

bool Regexp::ParseState::ParseCCCharacter(std::string_view* s, Rune* rp,
                                          std::string_view whole_class, RegexpStatus* status) {
  if (s->empty()) {
    status->set_code(kStatusMissingBracket);
    status->set_error_arg(whole_class);
    return false;
  }
  if ((*s)[0] == '\\') return parse_internal::ParseEscape(s, rp, status, rune_max_);
  return StringViewToRune(rp, s, status) >= 0;
}

bool Regexp::ParseState::ParseCCRange(std::string_view* s, RuneRange* rr,
                                      std::string_view whole_class, RegexpStatus* status) {
  const std::string_view os = *s;
  if (!ParseCCCharacter(s, &rr->lo, whole_class, status)) return false;
  // [a-] is a and -.
  if (s->size() >= 2 && (*s)[0] == '-' && (*s)[1] != ']') {
    s->remove_prefix(1);
    if (!ParseCCCharacter(s, &rr->hi, whole_class, status)) return false;
    if (rr->hi < rr->lo) {
      status->set_code(kStatusBadCharRange);
      // os still marks the start of the range, so [z-a] is reported as z-a.
      status->set_error_arg(os.substr(0, s->data() - os.data()));
      return false;
    }
  } else {
    rr->hi = rr->lo;
  }
  return true;
}

bool Regexp::ParseState::ParseCharClass(std::string_view* s, Regexp** out_re,
                                        RegexpStatus* status) {
  const std::string_view whole_class = *s;
  if (s->empty() || (*s)[0] != '[') {
    status->set_code(kStatusInternalError);
    status->set_error_arg(std::string_view());
    return false;
  }

  bool negated = false;
  // The fold flag is dropped from the node because AddRangeFlags and AddUGroup put the case
  // variants into the set itself.
  Regexp* re = new Regexp(kRegexpCharClass, flags_ & ~kParseFoldCase);
  re->ccb_ = new CharClassBuilder;
  s->remove_prefix(1);  // '['
  if (!s->empty() && (*s)[0] == '^') {
    s->remove_prefix(1);
    negated = true;
    // Newline goes in now so that the negation takes it out.
    if (CutsNewline(flags_)) re->ccb_->AddRange('\n', '\n');
  }

  bool first = true;  // "]" and "-" are ordinary as the first item
  while (!s->empty() && ((*s)[0] != ']' || first)) {
    // Outside Perl syntax a hyphen may stand first, last or inside a range. In [a-b-c] the range
    // a-b has already been read when the second hyphen turns up, and the error quotes -c.
    if ((*s)[0] == '-' && !first && (flags_ & kParsePerlExtensions) == 0 &&
        (s->size() == 1 || (*s)[1] != ']')) {
      if (s->size() == 1) break;  // the class is not closed
      std::string_view t = s->substr(1);
      Rune r;
      const int n = StringViewToRune(&r, &t, status);
      if (n < 0) {
        re->Decref();
        return false;
      }
      status->set_code(kStatusBadCharRange);
      status->set_error_arg(s->substr(0, 1 + n));
      re->Decref();
      return false;
    }
    first = false;

    if (s->size() > 2 && (*s)[0] == '[' && (*s)[1] == ':') {
      const ParseStatus st = MaybeParseCCName(s, flags_, re->ccb_, status);
      if (st == kParseOk) continue;
      if (st == kParseError) {
        re->Decref();
        return false;
      }
    }

    if (s->size() > 2 && (*s)[0] == '\\' && ((*s)[1] == 'p' || (*s)[1] == 'P')) {
      const ParseStatus st = parse_internal::ParseUnicodeGroup(s, flags_, re->ccb_, status);
      if (st == kParseOk) continue;
      if (st == kParseError) {
        re->Decref();
        return false;
      }
    }

    const UGroup* g = parse_internal::MaybeParsePerlCharClass(s, flags_);
    if (g != nullptr) {
      AddUGroup(re->ccb_, g, g->sign, flags_);
      continue;
    }

    RuneRange rr;
    if (!ParseCCRange(s, &rr, whole_class, status)) {
      re->Decref();
      return false;
    }
    // A range written out keeps newline unless newline is never to match.
    re->ccb_->AddRangeFlags(rr.lo, rr.hi, flags_ | kParseClassNewline);
  }

  // The loop can also stop at a hyphen that ends the text, so a non-empty rest does not prove that
  // the bracket was closed.
  if (s->empty() || (*s)[0] != ']') {
    status->set_code(kStatusMissingBracket);
    status->set_error_arg(whole_class);
    re->Decref();
    return false;
  }
  s->remove_prefix(1);  // ']'

  // Has to wait until the items are all in, as it complements the whole set. PushRegexp later
  // trims the result to rune_max_, so no limit is applied here.
  if (negated) re->ccb_->Negate();
  *out_re = re;
  return true;
}

}  // namespace rex
