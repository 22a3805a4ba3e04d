// The demangler's entry point and its top level, names, special names and types. Template
// arguments and expressions are parsed in demangle_expression.cc; the shared machinery and the
// rules every routine keeps are in demangle_parser.h.
#include "core/debugging/internal/demangle.h"

#include <cstdint>
#include <limits>

#include "core/base/attributes.h"
#include "core/debugging/internal/demangle_parser.h"

namespace core {
namespace debugging_internal {
namespace demangle_parser {

bool IsFunctionCloneSuffix(const char* str) {
  int i = 0;
  while (str[i] != '\0') {
    bool parsed = false;
    // '.' followed by letters and '_', optionally by '.' and digits.
    if (str[i] == '.' && (IsAlpha(str[i + 1]) || str[i + 1] == '_')) {
      parsed = true;
      i += 2;
      while (IsAlpha(str[i]) || str[i] == '_') ++i;
    }
    // '.' followed by digits.
    if (str[i] == '.' && IsDigit(str[i + 1])) {
      parsed = true;
      i += 2;
      while (IsDigit(str[i])) ++i;
    }
    if (!parsed) return false;
  }
  return true;
}

// <mangled-name> ::= _Z <encoding>
bool ParseMangledName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  return ParseTwoCharToken(state, "_Z") && ParseEncoding(state);
}

// <encoding> ::= <(function) name> <bare-function-type>
//            ::= <(data) name>
//            ::= <special-name>
// The first two are merged so that the name is parsed once.
bool ParseEncoding(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (ParseName(state) && Optional(ParseBareFunctionType(state))) return true;
  return ParseSpecialName(state);
}

// <name> ::= <nested-name>
//        ::= <local-name>
//        ::= <substitution> <template-args>
//        ::= <unscoped-name> [<template-args>]
bool ParseName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const char c = RemainingInput(state)[0];
  const bool neither_nested_nor_local =
      c != 'N' && c != 'Z' && SkipFailedCalls(state, 2 * kFailedOneTokenSteps);
  if (!neither_nested_nor_local && (ParseNestedName(state) || ParseLocalName(state))) {
    return true;
  }

  const ParseState copy = state->parse_state;
  // "std<...>" is no name.
  const bool no_substitution = c != 'S' && SkipFailedCalls(state, kFailedSubstitutionSteps);
  if (!no_substitution && ParseSubstitution(state, /*accept_std=*/false) &&
      ParseTemplateArgs(state)) {
    return true;
  }
  state->parse_state = copy;

  // Only the first part can fail, and it restores the state itself.
  return ParseUnscopedName(state) && Optional(ParseTemplateArgs(state));
}

// <unscoped-name> ::= <unqualified-name>
//                 ::= St <unqualified-name>
bool ParseUnscopedName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (ParseUnqualifiedName(state)) return true;

  const ParseState copy = state->parse_state;
  if (ParseTwoCharToken(state, "St") && MaybeAppend(state, "std::") &&
      ParseUnqualifiedName(state)) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <ref-qualifier> ::= R | O
bool ParseRefQualifier(State* state) { return ParseCharClass(state, "OR"); }

// <nested-name> ::= N [<CV-qualifiers>] [<ref-qualifier>] <prefix> E
bool ParseNestedName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'N') && EnterNestedName(state) &&
      Optional(ParseCVQualifiers(state)) && Optional(ParseRefQualifier(state)) &&
      ParsePrefix(state) && LeaveNestedName(state, copy.nest_level) &&
      ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// One component of a prefix: <template-param>, <substitution> ("St" allowed), <unscoped-name>
// or M <unnamed-type-name>.
bool ParsePrefixComponent(State* state) {
  if (SkipDeadEnd(state, kFailedPrefixComponentSteps, /*operator_names=*/1)) return false;
  const char c = RemainingInput(state)[0];
  const bool neither_param_nor_substitution =
      c != 'T' && c != 'S' &&
      SkipFailedCalls(state, kFailedTemplateParamSteps + kFailedSubstitutionSteps);
  return (!neither_param_nor_substitution &&
          (ParseTemplateParam(state) || ParseSubstitution(state, /*accept_std=*/true))) ||
         ParseUnscopedName(state) ||
         (ParseOneCharToken(state, 'M') && ParseUnnamedTypeName(state));
}

// <prefix> ::= <prefix> <unqualified-name>
//          ::= <template-prefix> <template-args>
//          ::= <template-param>
//          ::= <substitution>
//          ::= # empty
// Parsed iteratively: components separated by "::", then optionally template arguments and
// another prefix.
bool ParsePrefix(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  bool has_something = false;
  while (true) {
    const int out_idx_before_separator = state->parse_state.out_cur_idx;
    MaybeAppendSeparator(state);
    if (ParsePrefixComponent(state)) {
      has_something = true;
      MaybeIncreaseNestLevel(state);
      continue;
    }
    MaybeCancelLastSeparator(state, out_idx_before_separator);
    if (has_something && ParseTemplateArgs(state)) return ParsePrefix(state);
    break;
  }
  return true;
}

// <abi-tags> ::= <abi-tag> [<abi-tags>]
// <abi-tag>  ::= B <source-name>
bool ParseAbiTag(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'B') && MaybeAppend(state, "[abi:") && ParseSourceName(state) &&
      MaybeAppend(state, "]")) {
    // A constructor or destructor repeats the entity's name, not its tag.
    state->parse_state.prev_name_idx = copy.prev_name_idx;
    state->parse_state.prev_name_length = copy.prev_name_length;
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <unqualified-name> ::= <operator-name> [<abi-tags>]
//                    ::= <ctor-dtor-name> [<abi-tags>]
//                    ::= <source-name> [<abi-tags>]
//                    ::= <local-source-name> [<abi-tags>]
//                    ::= <unnamed-type-name> [<abi-tags>]
bool ParseUnqualifiedName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  // A digit begins a source name and nothing before it.
  const char* const in = RemainingInput(state);
  const bool source_name_first =
      IsDigit(in[0]) &&
      SkipFailedCalls(state, kFailedOperatorNameSteps +
                                 (in[1] != '\0' ? kOperatorNameTokenSteps : 0) +
                                 kFailedCtorDtorNameSteps);
  if ((!source_name_first && (ParseOperatorName(state, nullptr) || ParseCtorDtorName(state))) ||
      ParseSourceName(state) || ParseLocalSourceName(state) || ParseUnnamedTypeName(state)) {
    return ZeroOrMore(ParseAbiTag, state);
  }
  return false;
}

// <source-name> ::= <positive length number> <identifier>
bool ParseSourceName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  int length = -1;
  if (ParseNumber(state, &length) && ParseIdentifier(state, length)) return true;
  state->parse_state = copy;
  return false;
}

// <local-source-name> ::= L <source-name> [<discriminator>]
bool ParseLocalSourceName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'L') && ParseSourceName(state) &&
      Optional(ParseDiscriminator(state))) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <unnamed-type-name> ::= Ut [<(nonnegative) number>] _
//                     ::= <closure-type-name>
// <closure-type-name> ::= Ul <lambda-sig> E [<(nonnegative) number>] _
// <lambda-sig>        ::= <(parameter) type>+
// The index printed is 1 without a number and number + 2 with one.
bool ParseUnnamedTypeName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  constexpr int kMaxWhich = std::numeric_limits<int>::max() - 2;
  const ParseState copy = state->parse_state;

  int which = -1;
  if (ParseTwoCharToken(state, "Ut") && Optional(ParseNumber(state, &which)) &&
      which >= -1 && which <= kMaxWhich && ParseOneCharToken(state, '_')) {
    MaybeAppend(state, "{unnamed type#");
    MaybeAppendDecimal(state, 2 + which);
    MaybeAppend(state, "}");
    return true;
  }
  state->parse_state = copy;

  which = -1;
  if (ParseTwoCharToken(state, "Ul") && DisableAppend(state) && OneOrMore(ParseType, state) &&
      RestoreAppend(state, copy.append) && ParseOneCharToken(state, 'E') &&
      Optional(ParseNumber(state, &which)) && which >= -1 && which <= kMaxWhich &&
      ParseOneCharToken(state, '_')) {
    MaybeAppend(state, "{lambda()#");
    MaybeAppendDecimal(state, 2 + which);
    MaybeAppend(state, "}");
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <identifier> ::= <unqualified source code identifier> (of the given length)
bool ParseIdentifier(State* state, int length) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (length < 0 || !AtLeastNumCharsRemaining(RemainingInput(state), length)) return false;
  if (IdentifierIsAnonymousNamespace(state, length)) {
    MaybeAppend(state, "(anonymous namespace)");
  } else {
    MaybeAppendWithLength(state, RemainingInput(state), static_cast<size_t>(length));
  }
  state->parse_state.mangled_idx += length;
  return true;
}

// <operator-name> ::= nw, and other two letters cases
//                 ::= cv <type>  # (cast)
//                 ::= v  <digit> <source-name> # vendor extended operator
bool ParseOperatorName(State* state, int* arity) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (!AtLeastNumCharsRemaining(RemainingInput(state), 2)) return false;
  const ParseState copy = state->parse_state;

  // A conversion's type is printed as a name of its own, not as a continuation of ours.
  if (ParseTwoCharToken(state, "cv") && MaybeAppend(state, "operator ") &&
      EnterNestedName(state) && ParseType(state) && LeaveNestedName(state, copy.nest_level)) {
    if (arity != nullptr) *arity = 1;
    return true;
  }
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'v') && ParseDigit(state, arity) && ParseSourceName(state)) {
    return true;
  }
  state->parse_state = copy;

  const char* const in = RemainingInput(state);
  if (!(IsLower(in[0]) && IsAlpha(in[1]))) return false;
  for (const AbbrevPair& op : kOperatorList) {
    if (in[0] == op.abbrev[0] && in[1] == op.abbrev[1]) {
      if (arity != nullptr) *arity = op.arity;
      MaybeAppend(state, "operator");
      if (IsLower(op.real_name[0])) MaybeAppend(state, " ");  // "operator new"
      MaybeAppendString(state, op.real_name);
      state->parse_state.mangled_idx += 2;
      return true;
    }
  }
  return false;
}

// <special-name> ::= TV <type> | TT <type> | TI <type> | TS <type> | TH <type>
//                ::= Tc <call-offset> <call-offset> <(base) encoding>
//                ::= GV <(object) name>
//                ::= T <call-offset> <(base) encoding>
//                ::= TC <type> <number> _ <type>    # construction vtable
//                ::= TF <type> | TJ <type>
//                ::= GR <name>                      # reference temporary
//                ::= GA <encoding>                  # transactional clone
//                ::= Th <call-offset> <encoding> | Tv <call-offset> <encoding>
// Special names add no text of their own.
bool ParseSpecialName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;

  if (ParseOneCharToken(state, 'T') && ParseCharClass(state, "VTISH") && ParseType(state)) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "Tc") && ParseCallOffset(state) && ParseCallOffset(state) &&
      ParseEncoding(state)) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "GV") && ParseName(state)) return true;
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'T') && ParseCallOffset(state) && ParseEncoding(state)) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "TC") && ParseType(state) && ParseNumber(state, nullptr) &&
      ParseOneCharToken(state, '_') && DisableAppend(state) && ParseType(state)) {
    RestoreAppend(state, copy.append);
    return true;
  }
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'T') && ParseCharClass(state, "FJ") && ParseType(state)) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "GR") && ParseName(state)) return true;
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "GA") && ParseEncoding(state)) return true;
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'T') && ParseCharClass(state, "hv") && ParseCallOffset(state) &&
      ParseEncoding(state)) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <call-offset> ::= h <nv-offset> _
//               ::= v <v-offset> _
bool ParseCallOffset(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'h') && ParseNVOffset(state) && ParseOneCharToken(state, '_')) {
    return true;
  }
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'v') && ParseVOffset(state) && ParseOneCharToken(state, '_')) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <nv-offset> ::= <(offset) number>
bool ParseNVOffset(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  return ParseNumber(state, nullptr);
}

// <v-offset> ::= <(offset) number> _ <(virtual offset) number>
bool ParseVOffset(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseNumber(state, nullptr) && ParseOneCharToken(state, '_') &&
      ParseNumber(state, nullptr)) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// Appends the last identifier again, as the name of a constructor or destructor.
void AppendPreviousName(State* state) {
  // The name is copied from our own output, behind the current end, so the ranges never overlap.
  const char* const prev_name = state->out + state->parse_state.prev_name_idx;
  MaybeAppendWithLength(state, prev_name, state->parse_state.prev_name_length);
}

// <ctor-dtor-name> ::= C1 | C2 | C3 | C4
//                  ::= CI1 <type> | CI2 <type>   # inheriting constructor
//                  ::= D0 | D1 | D2 | D4
bool ParseCtorDtorName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'C')) {
    if (ParseCharClass(state, "1234")) {
      AppendPreviousName(state);
      return true;
    }
    // An inheriting constructor is still named after its own class; the base class's type that
    // follows is parsed without printing.
    if (ParseOneCharToken(state, 'I') && ParseCharClass(state, "12")) {
      AppendPreviousName(state);
      const bool append = state->parse_state.append;
      if (DisableAppend(state) && ParseClassEnumType(state) && RestoreAppend(state, append)) {
        return true;
      }
    }
  }
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'D') && ParseCharClass(state, "0124")) {
    MaybeAppend(state, "~");
    AppendPreviousName(state);
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <type> ::= <CV-qualifiers> <type>
//        ::= P <type> | R <type> | O <type> | C <type> | G <type>
//        ::= Dp <type>                   # pack expansion
//        ::= U <source-name> <type>      # vendor extended type qualifier
//        ::= <builtin-type>
//        ::= <function-type>
//        ::= <class-enum-type>           # also <unscoped-template-name> <template-args>
//        ::= <array-type>
//        ::= <pointer-to-member-type>
//        ::= <decltype>
//        ::= <substitution>
//        ::= <template-template-param> <template-args>
//        ::= <template-param>
//        ::= Dv <number> _               # vector type
bool ParseType(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (SkipDeadEnd(state, kFailedTypeSteps - 1, /*operator_names=*/1)) return false;
  const ParseState copy = state->parse_state;

  // Qualifiers overlap with operator names ("rM" is "%="), and the tag characters with other
  // names ("C3" is a constructor); reading either in two ways makes backtracking exponential,
  // so once they are consumed there is no other reading.
  if (ParseCVQualifiers(state)) {
    const bool result = ParseType(state);
    if (!result) state->parse_state = copy;
    return result;
  }
  if (ParseCharClass(state, "OPRCG")) {
    const bool result = ParseType(state);
    if (!result) state->parse_state = copy;
    return result;
  }

  if (ParseTwoCharToken(state, "Dp") && ParseType(state)) return true;
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'U') && ParseSourceName(state) && ParseType(state)) return true;
  state->parse_state = copy;

  if (ParseBuiltinType(state) || ParseFunctionType(state) || ParseClassEnumType(state) ||
      ParseArrayType(state) || ParsePointerToMemberType(state) || ParseDecltype(state) ||
      // "std" alone is no type.
      ParseSubstitution(state, /*accept_std=*/false)) {
    return true;
  }

  if (ParseTemplateTemplateParam(state) && ParseTemplateArgs(state)) return true;
  state->parse_state = copy;

  // Less greedy than the template-template-param form above.
  if (ParseTemplateParam(state)) return true;

  if (ParseTwoCharToken(state, "Dv") && ParseNumber(state, nullptr) &&
      ParseOneCharToken(state, '_')) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <builtin-type> ::= v, etc.  # single-character builtin types
//                ::= u <source-name>
//                ::= Dd, etc.  # two-character builtin types
bool ParseBuiltinType(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  // Each table entry is one token attempt and counts one step, as a call of ParseOneCharToken or
  // ParseTwoCharToken would; the matching entry is looked up by the input's first characters
  // because this runs for every type.
  constexpr int kNumBuiltinTypes = sizeof(kBuiltinTypeList) / sizeof(kBuiltinTypeList[0]);
  const char* const in = RemainingInput(state);
  int match = -1;
  const unsigned char c0 = static_cast<unsigned char>(in[0]);
  if (c0 < 128) {
    match = kBuiltinTypeIndex.one_char[c0];
    if (match < 0 && c0 == 'D') {
      const unsigned char c1 = static_cast<unsigned char>(in[1]);
      if (c1 < 128) match = kBuiltinTypeIndex.after_d[c1];
    }
  }
  if (match < 0) {
    state->steps += kNumBuiltinTypes;
  } else {
    state->steps += match + 1;
    // The matching attempt runs one level deeper than this routine.
    const bool too_complex = state->recursion_depth + 1 > kMaxRecursionDepth ||
                             state->steps > kMaxSteps;
    if (!too_complex) {
      const AbbrevPair& type = kBuiltinTypeList[match];
      state->parse_state.mangled_idx += type.abbrev[1] == '\0' ? 1 : 2;
      MaybeAppendString(state, type.real_name);
      return true;
    }
    // This attempt and all later ones fail.
    state->steps += kNumBuiltinTypes - (match + 1);
  }

  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'u') && ParseSourceName(state)) return true;
  state->parse_state = copy;
  return false;
}

// <exception-spec> ::= Do                # non-throwing
//                  ::= DO <expression> E # computed (instantiation-dependent) noexcept
//                  ::= Dw <type>+ E      # dynamic exception specification
bool ParseExceptionSpec(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (ParseTwoCharToken(state, "Do")) return true;

  const ParseState copy = state->parse_state;
  if (ParseTwoCharToken(state, "DO") && ParseExpression(state) &&
      ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "Dw") && OneOrMore(ParseType, state) &&
      ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <function-type> ::= [<exception-spec>] F [Y] <bare-function-type> [O] E
bool ParseFunctionType(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (Optional(ParseExceptionSpec(state)) && ParseOneCharToken(state, 'F') &&
      Optional(ParseOneCharToken(state, 'Y')) && ParseBareFunctionType(state) &&
      Optional(ParseOneCharToken(state, 'O')) && ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <bare-function-type> ::= <(signature) type>+
// The parameter types are not printed, only "()".
bool ParseBareFunctionType(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  DisableAppend(state);
  if (OneOrMore(ParseType, state)) {
    RestoreAppend(state, copy.append);
    MaybeAppend(state, "()");
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <class-enum-type> ::= <name>
bool ParseClassEnumType(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  return ParseName(state);
}

// <array-type> ::= A <(positive dimension) number> _ <(element) type>
//              ::= A [<(dimension) expression>] _ <(element) type>
bool ParseArrayType(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'A') && ParseNumber(state, nullptr) &&
      ParseOneCharToken(state, '_') && ParseType(state)) {
    return true;
  }
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'A') && Optional(ParseExpression(state)) &&
      ParseOneCharToken(state, '_') && ParseType(state)) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <pointer-to-member-type> ::= M <(class) type> <(member) type>
bool ParsePointerToMemberType(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'M') && ParseType(state) && ParseType(state)) return true;
  state->parse_state = copy;
  return false;
}

// <template-template-param> ::= <template-param>
//                           ::= <substitution>
bool ParseTemplateTemplateParam(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  return ParseTemplateParam(state) || ParseSubstitution(state, /*accept_std=*/false);
}

// <local-name> ::= Z <(function) encoding> E <local-name-suffix>
bool ParseLocalName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'Z') && ParseEncoding(state) && ParseOneCharToken(state, 'E') &&
      ParseLocalNameSuffix(state)) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <local-name-suffix> ::= <(entity) name> [<discriminator>]
//                     ::= s [<discriminator>]   # string literal
bool ParseLocalNameSuffix(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (MaybeAppend(state, "::") && ParseName(state) && Optional(ParseDiscriminator(state))) {
    return true;
  }
  // Cut off the "::" and whatever the failed name wrote behind it.
  state->parse_state = copy;
  if (state->parse_state.append && state->parse_state.out_cur_idx < state->out_end_idx) {
    state->out[state->parse_state.out_cur_idx] = '\0';
  }

  if (ParseOneCharToken(state, 's') && Optional(ParseDiscriminator(state))) return true;
  state->parse_state = copy;
  return false;
}

// <discriminator> ::= _ <(non-negative) number>
bool ParseDiscriminator(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, '_') && ParseNumber(state, nullptr)) return true;
  state->parse_state = copy;
  return false;
}

// The whole input: a mangled name, then optionally a clone suffix (dropped) or a symbol version
// beginning with '@' (kept as it is).
bool ParseTopLevelMangledName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (!ParseMangledName(state)) return false;
  const char* const rest = RemainingInput(state);
  if (rest[0] == '\0') return true;
  if (IsFunctionCloneSuffix(rest)) return true;
  if (rest[0] == '@') {
    MaybeAppendString(state, rest);
    return true;
  }
  return false;
}

void InitState(State* state, const char* mangled, char* out, size_t out_size) {
  state->mangled_begin = mangled;
  state->out = out;
  state->out_end_idx = out_size > static_cast<size_t>(std::numeric_limits<int>::max())
                           ? std::numeric_limits<int>::max()
                           : static_cast<int>(out_size);
  state->recursion_depth = 0;
  state->steps = 0;
  state->parse_state.mangled_idx = 0;
  state->parse_state.out_cur_idx = 0;
  state->parse_state.prev_name_idx = 0;
  state->parse_state.prev_name_length = 0;
  state->parse_state.nest_level = -1;
  state->parse_state.append = true;
}

}  // namespace demangle_parser

bool Demangle(const char* mangled, char* out, size_t out_size) {
  demangle_parser::State state;
  demangle_parser::InitState(&state, mangled, out, out_size);
  if (!demangle_parser::ParseTopLevelMangledName(&state)) return false;
  const int length = state.parse_state.out_cur_idx;
  if (length <= 0 || length >= state.out_end_idx) return false;
  // A backtracked alternative may have written text behind the accepted output.
  out[length] = '\0';
  return true;
}

}  // namespace debugging_internal
}  // namespace core

