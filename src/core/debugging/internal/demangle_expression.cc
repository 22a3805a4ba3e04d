// The demangler's template arguments and expressions, with the decltype and literal forms they
// contain. See demangle_parser.h for the rules every routine keeps.
#include <cstdint>

#include "core/debugging/internal/demangle_parser.h"

namespace core {
namespace debugging_internal {
namespace demangle_parser {

// Lowercase hexadecimal digits, as in the value of a floating-point literal.
bool ParseFloatNumber(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const char* const begin = RemainingInput(state);
  const char* p = begin;
  while (IsDigit(*p) || (*p >= 'a' && *p <= 'f')) ++p;
  if (p == begin) return false;
  state->parse_state.mangled_idx += static_cast<int>(p - begin);
  return true;
}

// <decltype> ::= Dt <expression> E  # decltype of an id-expression or class member access
//            ::= DT <expression> E  # decltype of an expression
bool ParseDecltype(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'D') && ParseCharClass(state, "tT") && ParseExpression(state) &&
      ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <template-args> ::= I <template-arg>+ E
// The arguments are not printed, only "<>".
bool ParseTemplateArgs(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  DisableAppend(state);
  if (ParseOneCharToken(state, 'I') && OneOrMore(ParseTemplateArg, state) &&
      ParseOneCharToken(state, 'E')) {
    RestoreAppend(state, copy.append);
    MaybeAppend(state, "<>");
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <template-arg> ::= <type>
//                ::= <expr-primary>
//                ::= J <template-arg>* E  # argument pack
//                ::= X <expression> E
bool ParseTemplateArg(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'J') && ZeroOrMore(ParseTemplateArg, state) &&
      ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;

  // A type and a literal can both begin with "L <source-name>": the type as a local source name
  // with template arguments, the literal as "L <type> <value> E". Parsing the two apart would
  // parse the shared type twice at every level, which is exponential in nesting, so the common
  // prefix is parsed once:
  //   L <source-name> [<discriminator>] [<template-args>] [<expr-cast-value>]
  const bool not_local_source_name = RemainingInput(state)[0] != 'L' &&
                                    SkipFailedCalls(state, kFailedOneTokenSteps);
  if (!not_local_source_name && ParseLocalSourceName(state) &&
      Optional(ParseTemplateArgs(state))) {
    copy = state->parse_state;
    if (ParseExprCastValue(state)) return true;
    state->parse_state = copy;
    return true;
  }

  // No other reading begins that way, so both can be tried.
  if (ParseType(state) || ParseExprPrimary(state)) return true;
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'X') && ParseExpression(state) && ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <unresolved-type> ::= <template-param> [<template-args>]
//                   ::= <decltype>
//                   ::= <substitution>
bool ParseUnresolvedType(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseTemplateParam(state) && Optional(ParseTemplateArgs(state))) return true;
  state->parse_state = copy;

  return ParseDecltype(state) || ParseSubstitution(state, /*accept_std=*/false);
}

// <simple-id> ::= <source-name> [<template-args>]
bool ParseSimpleId(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  // Only the first part can fail, and it restores the state itself.
  return ParseSourceName(state) && Optional(ParseTemplateArgs(state));
}

// <base-unresolved-name> ::= <source-name> [<template-args>]
//                        ::= on <operator-name> [<template-args>]
//                        ::= dn <destructor-name>
// <destructor-name>      ::= <unresolved-type> | <simple-id>
bool ParseBaseUnresolvedName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (ParseSimpleId(state)) return true;

  const ParseState copy = state->parse_state;
  if (ParseTwoCharToken(state, "on") && ParseOperatorName(state, nullptr) &&
      Optional(ParseTemplateArgs(state))) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "dn") &&
      (ParseUnresolvedType(state) || ParseSimpleId(state))) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <unresolved-name> ::= [gs] <base-unresolved-name>
//                   ::= sr <unresolved-type> <base-unresolved-name>
//                   ::= srN <unresolved-type> <unresolved-qualifier-level>+ E
//                         <base-unresolved-name>
//                   ::= [gs] sr <unresolved-qualifier-level>+ E <base-unresolved-name>
// <unresolved-qualifier-level> ::= <simple-id>
bool ParseUnresolvedName(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (Optional(ParseTwoCharToken(state, "gs")) && ParseBaseUnresolvedName(state)) return true;
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "sr") && ParseUnresolvedType(state) &&
      ParseBaseUnresolvedName(state)) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "sr") && ParseOneCharToken(state, 'N') &&
      ParseUnresolvedType(state) && OneOrMore(ParseSimpleId, state) &&
      ParseOneCharToken(state, 'E') && ParseBaseUnresolvedName(state)) {
    return true;
  }
  state->parse_state = copy;

  if (Optional(ParseTwoCharToken(state, "gs")) && ParseTwoCharToken(state, "sr") &&
      OneOrMore(ParseSimpleId, state) && ParseOneCharToken(state, 'E') &&
      ParseBaseUnresolvedName(state)) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <expression> ::= <template-param>
//              ::= <expr-primary>
//              ::= cl <expression>+ E                      # call
//              ::= cp <simple-id> <expression>* E          # unqualified call
//              ::= fp [<CV-qualifiers>] [<number>] _       # function parameter
//              ::= fL <number> p [<CV-qualifiers>] [<number>] _
//              ::= cv <type> _ <expression>* E | cv <type> <expression>
//              ::= <operator-name> <expression>{arity}     # arity 1 to 3
//              ::= st <type>
//              ::= dt <expression> <type> | pt <expression> <type>
//              ::= ds <expression> <expression>
//              ::= sp <expression>                         # pack expansion
//              ::= <unresolved-name>
bool ParseExpression(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (ParseTemplateParam(state) || ParseExprPrimary(state)) return true;

  const ParseState copy = state->parse_state;

  if (ParseTwoCharToken(state, "cl") && OneOrMore(ParseExpression, state) &&
      ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "cp") && ParseSimpleId(state) &&
      ZeroOrMore(ParseExpression, state) && ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "fp") && Optional(ParseCVQualifiers(state)) &&
      Optional(ParseNumber(state, nullptr)) && ParseOneCharToken(state, '_')) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "fL") && Optional(ParseNumber(state, nullptr)) &&
      ParseOneCharToken(state, 'p') && Optional(ParseCVQualifiers(state)) &&
      Optional(ParseNumber(state, nullptr)) && ParseOneCharToken(state, '_')) {
    return true;
  }
  state->parse_state = copy;

  // The conversions share their type, which is parsed once. After "cv" no operator reading is
  // tried, since the operator-name form of "cv" is a conversion operator.
  if (ParseTwoCharToken(state, "cv")) {
    if (ParseType(state)) {
      const ParseState after_type = state->parse_state;
      if (ParseOneCharToken(state, '_') && ZeroOrMore(ParseExpression, state) &&
          ParseOneCharToken(state, 'E')) {
        return true;
      }
      state->parse_state = after_type;
      if (ParseExpression(state)) return true;
    }
  } else {
    // Unary, binary and ternary operators, without parsing any operand twice.
    int arity = -1;
    if (ParseOperatorName(state, &arity) && arity > 0 && arity <= 3 &&
        (arity < 3 || ParseExpression(state)) && (arity < 2 || ParseExpression(state)) &&
        ParseExpression(state)) {
      return true;
    }
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "st") && ParseType(state)) return true;
  state->parse_state = copy;

  if ((ParseTwoCharToken(state, "dt") || ParseTwoCharToken(state, "pt")) &&
      ParseExpression(state) && ParseType(state)) {
    return true;
  }
  state->parse_state = copy;

  // Pointer-to-member access; not an operator name anywhere else.
  if (ParseTwoCharToken(state, "ds") && ParseExpression(state) && ParseExpression(state)) {
    return true;
  }
  state->parse_state = copy;

  if (ParseTwoCharToken(state, "sp") && ParseExpression(state)) return true;
  state->parse_state = copy;

  return ParseUnresolvedName(state);
}

// <expr-primary> ::= L <type> <(value) number> E
//                ::= L <type> <(value) float> E
//                ::= L <mangled-name> E
//                ::= LZ <encoding> E
bool ParseExprPrimary(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;

  // After "LZ" there is no other reading: trying one would parse the encoding twice.
  if (ParseTwoCharToken(state, "LZ")) {
    if (ParseEncoding(state) && ParseOneCharToken(state, 'E')) return true;
    state->parse_state = copy;
    return false;
  }

  if (ParseOneCharToken(state, 'L') && ParseType(state) && ParseExprCastValue(state)) {
    return true;
  }
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'L') && ParseMangledName(state) &&
      ParseOneCharToken(state, 'E')) {
    return true;
  }
  state->parse_state = copy;
  return false;
}

// <expr-cast-value> ::= <number> E | <float> E
// A number may be the start of a float ("7fffE"), so each reading backtracks on its own.
bool ParseExprCastValue(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  if (ParseNumber(state, nullptr) && ParseOneCharToken(state, 'E')) return true;
  state->parse_state = copy;

  if (ParseFloatNumber(state) && ParseOneCharToken(state, 'E')) return true;
  state->parse_state = copy;
  return false;
}

}  // namespace demangle_parser
}  // namespace debugging_internal
}  // namespace core
