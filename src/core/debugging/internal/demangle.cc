// The demangler: one parse routine per grammar production, each of which either accepts a prefix
// of the remaining input (advancing the input and output indexes) or fails and leaves the
// backtrackable state exactly as it found it.
//
// Output rules. Characters are written only while the output index + 1 is below the buffer's
// end, so that the terminator always fits; an append that does not fit moves the output index to
// end + 1, which marks overflow for the rest of the parse (until a backtrack restores an earlier
// index). After every append that did not overflow a terminator follows the output.
#include "core/debugging/internal/demangle.h"

#include <cstdint>
#include <limits>

#include "core/base/attributes.h"

namespace core {
namespace debugging_internal {
namespace {

struct AbbrevPair {
  const char* abbrev;
  const char* real_name;
  // Number of operands of an operator; 0 means that the code is no operator inside expressions.
  int arity;
};

// Operators, compared in this order.
constexpr AbbrevPair kOperatorList[] = {
    {"nw", "new", 0},   {"na", "new[]", 0}, {"dl", "delete", 1}, {"da", "delete[]", 1},
    {"ps", "+", 1},     {"ng", "-", 1},     {"ad", "&", 1},      {"de", "*", 1},
    {"co", "~", 1},     {"pl", "+", 2},     {"mi", "-", 2},      {"ml", "*", 2},
    {"dv", "/", 2},     {"rm", "%", 2},     {"an", "&", 2},      {"or", "|", 2},
    {"eo", "^", 2},     {"aS", "=", 2},     {"pL", "+=", 2},     {"mI", "-=", 2},
    {"mL", "*=", 2},    {"dV", "/=", 2},    {"rM", "%=", 2},     {"aN", "&=", 2},
    {"oR", "|=", 2},    {"eO", "^=", 2},    {"ls", "<<", 2},     {"rs", ">>", 2},
    {"lS", "<<=", 2},   {"rS", ">>=", 2},   {"eq", "==", 2},     {"ne", "!=", 2},
    {"lt", "<", 2},     {"gt", ">", 2},     {"le", "<=", 2},     {"ge", ">=", 2},
    {"nt", "!", 1},     {"aa", "&&", 2},    {"oo", "||", 2},     {"pp", "++", 1},
    {"mm", "--", 1},    {"cm", ",", 2},     {"pm", "->*", 2},    {"pt", "->", 0},
    {"cl", "()", 0},    {"ix", "[]", 2},    {"qu", "?", 3},      {"st", "sizeof", 0},
    {"sz", "sizeof", 1},
};

// Built-in types, looked up in this order (one- and two-character codes).
constexpr AbbrevPair kBuiltinTypeList[] = {
    {"v", "void", 0},
    {"w", "wchar_t", 0},
    {"b", "bool", 0},
    {"c", "char", 0},
    {"a", "signed char", 0},
    {"h", "unsigned char", 0},
    {"s", "short", 0},
    {"t", "unsigned short", 0},
    {"i", "int", 0},
    {"j", "unsigned int", 0},
    {"l", "long", 0},
    {"m", "unsigned long", 0},
    {"x", "long long", 0},
    {"y", "unsigned long long", 0},
    {"n", "__int128", 0},
    {"o", "unsigned __int128", 0},
    {"f", "float", 0},
    {"d", "double", 0},
    {"e", "long double", 0},
    {"g", "__float128", 0},
    {"z", "ellipsis", 0},
    {"De", "decimal128", 0},
    {"Dd", "decimal64", 0},
    {"Dc", "decltype(auto)", 0},
    {"Da", "auto", 0},
    {"Dn", "std::nullptr_t", 0},
    {"Df", "decimal32", 0},
    {"Di", "char32_t", 0},
    {"Du", "char8_t", 0},
    {"Ds", "char16_t", 0},
    {"Dh", "float16", 0},
};

// The built-in type table indexed by the code's characters: the index of the first entry whose
// code is the character itself, and of the first entry whose code is 'D' followed by the
// character; -1 where there is none.
struct BuiltinTypeIndex {
  int8_t one_char[128];
  int8_t after_d[128];
};

constexpr BuiltinTypeIndex MakeBuiltinTypeIndex() {
  BuiltinTypeIndex index{};
  for (int c = 0; c < 128; ++c) index.one_char[c] = index.after_d[c] = -1;
  constexpr int kCount = sizeof(kBuiltinTypeList) / sizeof(kBuiltinTypeList[0]);
  for (int i = kCount - 1; i >= 0; --i) {
    const char* code = kBuiltinTypeList[i].abbrev;
    if (code[1] == '\0') {
      index.one_char[static_cast<int>(code[0])] = static_cast<int8_t>(i);
    } else {
      index.after_d[static_cast<int>(code[1])] = static_cast<int8_t>(i);
    }
  }
  return index;
}
constexpr BuiltinTypeIndex kBuiltinTypeIndex = MakeBuiltinTypeIndex();

// Every two-character code begins with 'D', and no one-character code is 'D'.
constexpr bool BuiltinCodesFitIndex() {
  for (const AbbrevPair& type : kBuiltinTypeList) {
    if (type.abbrev[0] == 'D' ? type.abbrev[1] == '\0' || type.abbrev[2] != '\0'
                              : type.abbrev[1] != '\0') {
      return false;
    }
  }
  return true;
}
static_assert(BuiltinCodesFitIndex(), "built-in type codes must be c or Dc");

// Standard substitutions; "St" alone is accepted only where a caller allows it.
constexpr AbbrevPair kSubstitutionList[] = {
    {"St", "", 0},
    {"Sa", "std::allocator", 0},
    {"Sb", "std::basic_string", 0},
    {"Ss", "std::string", 0},
    {"Si", "std::istream", 0},
    {"So", "std::ostream", 0},
    {"Sd", "std::iostream", 0},
};

// The identifier the compiler gives an anonymous namespace, followed by a unique suffix.
constexpr char anon_prefix[] = "_GLOBAL__N_";
constexpr int anon_prefix_length = sizeof(anon_prefix) - 1;

// Bounds on the work of one call: hostile or pathological input fails instead of exhausting the
// stack or the time of a signal handler.
constexpr int kMaxRecursionDepth = 256;
constexpr int kMaxSteps = 1 << 17;

// The part of the state that alternatives save before they try and restore when they fail.
struct ParseState {
  int mangled_idx;        // input index
  int out_cur_idx;        // output index; end + 1 after an overflow
  int prev_name_idx;      // where the last identifier began in the output
  unsigned int prev_name_length : 16;
  signed int nest_level : 15;  // -1 outside a nested name
  unsigned int append : 1;     // whether output is written at all
};

struct State {
  const char* mangled_begin;
  char* out;
  int out_end_idx;
  int recursion_depth;
  int steps;  // never decreases, so abandoned alternatives still count
  ParseState parse_state;
};

// Counts one step and one level of depth for the lifetime of a parse routine's frame.
class ComplexityGuard {
 public:
  explicit ComplexityGuard(State* state) : state_(state) {
    ++state_->recursion_depth;
    ++state_->steps;
  }
  ~ComplexityGuard() { --state_->recursion_depth; }
  ComplexityGuard(const ComplexityGuard&) = delete;
  ComplexityGuard& operator=(const ComplexityGuard&) = delete;

  bool IsTooComplex() const {
    return state_->recursion_depth > kMaxRecursionDepth || state_->steps > kMaxSteps;
  }

 private:
  State* state_;
};

// --- Character helpers (no library calls) ---

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

bool StartsWith(const char* str, const char* prefix) {
  for (; *prefix != '\0'; ++str, ++prefix) {
    if (*str != *prefix) return false;
  }
  return true;
}

// Kept a loop: the compiler would otherwise call the C library's strlen.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) size_t StrLen(const char* str) {
  size_t n = 0;
  while (str[n] != '\0') ++n;
  return n;
}

// Whether `str` holds at least `n` characters before its terminator.
bool AtLeastNumCharsRemaining(const char* str, int n) {
  for (int i = 0; i < n; ++i) {
    if (str[i] == '\0') return false;
  }
  return true;
}

const char* RemainingInput(State* state) {
  return &state->mangled_begin[state->parse_state.mangled_idx];
}

// --- Dead ends ---
//
// Most failed alternatives fail on their first character: a list of types or template
// arguments ends with an attempt to read one more at its 'E', a nested name with an attempt to
// read one more component. Such an attempt runs dozens of routines that each count a step and
// accept nothing. Where the first character begins none of the alternatives, the routines below
// count those steps without the calls, as long as the recursion depth leaves room for every
// attempt (nearer the depth limit some attempts would be refused early and count fewer steps, so
// the calls are made). The step limit is then reached exactly where the calls would reach it.

// Characters that begin no type and no component of a name.
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool BeginsNothing(char c) {
  constexpr uint64_t kBelow64 = uint64_t{1} << '\0' | uint64_t{1} << '.';
  constexpr uint64_t kFrom64 = uint64_t{1} << ('@' - 64) | uint64_t{1} << ('E' - 64) |
                               uint64_t{1} << ('I' - 64) | uint64_t{1} << ('J' - 64) |
                               uint64_t{1} << ('X' - 64) | uint64_t{1} << ('_' - 64);
  const unsigned u = static_cast<unsigned char>(c);
  return u < 64 ? (kBelow64 >> u) & 1 : u < 128 && ((kFrom64 >> (u - 64)) & 1);
}

// Steps of failed attempts at such a character, when fewer than two characters remain (the
// operator-name attempt then stops before its tokens); each operator-name attempt counts
// kOperatorNameTokenSteps more otherwise. The sums follow the order of the attempts.
constexpr int kOperatorNameTokenSteps = 2;  // "cv", 'v'
constexpr int kFailedOperatorNameSteps = 1;  // the routine
constexpr int kFailedOneTokenSteps = 1 + 1;  // a routine that tries one token: 'N', 'L', ...
constexpr int kFailedNumberSteps = kFailedOneTokenSteps;  // 'n'
constexpr int kFailedSourceNameSteps = 1 + kFailedNumberSteps;
constexpr int kFailedCtorDtorNameSteps = 1 + /*'C', 'D'*/ 2;
constexpr int kFailedUnqualifiedNameSteps = 1 + kFailedOperatorNameSteps +
                                            kFailedCtorDtorNameSteps + kFailedSourceNameSteps +
                                            /*local source name: 'L'*/ kFailedOneTokenSteps +
                                            /*unnamed type: "Ut", "Ul"*/ 3;
constexpr int kFailedUnscopedNameSteps = 1 + kFailedUnqualifiedNameSteps + /*"St"*/ 1;
constexpr int kFailedTemplateParamSteps = 1 + /*"T_", 'T'*/ 2;
constexpr int kFailedSubstitutionSteps = 1 + /*"S_", 'S', 'S'*/ 3;
constexpr int kFailedNameSteps = 1 + /*nested: 'N', local: 'Z'*/ 2 * kFailedOneTokenSteps +
                                 kFailedSubstitutionSteps + kFailedUnscopedNameSteps;
constexpr int kFailedTypeSteps =
    1 + /*CV-qualifiers: 'r', 'V', 'K'*/ 4 + /*"OPRCG", "Dp", 'U'*/ 3 +
    /*built-in: every entry, 'u'*/ 1 + static_cast<int>(sizeof(kBuiltinTypeList) /
                                                      sizeof(kBuiltinTypeList[0])) + 1 +
    /*function type: "Do", "DO", "Dw", 'F'*/ 6 + /*class-enum*/ 1 + kFailedNameSteps +
    /*array: 'A', 'A'*/ 3 + /*pointer to member: 'M', decltype: 'D'*/ 2 * kFailedOneTokenSteps +
    kFailedSubstitutionSteps +
    /*template template param*/ 1 + kFailedTemplateParamSteps + kFailedSubstitutionSteps +
    kFailedTemplateParamSteps + /*"Dv"*/ 1;
// One component of a prefix: template param, substitution, unscoped name, 'M'.
constexpr int kFailedPrefixComponentSteps = kFailedTemplateParamSteps +
                                            kFailedSubstitutionSteps +
                                            kFailedUnscopedNameSteps + 1;
// How deep the attempts above reach below the routine that skips them.
constexpr int kDeadEndDepth = 7;

// Counts `steps` for attempts of routines called from the current one that would fail on their
// own token attempts, without making them. Returns false, counting nothing, when the depth
// could refuse those routines before their tokens (the calls must be made then).
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool SkipFailedCalls(State* state, int steps) {
  if (state->recursion_depth + 2 > kMaxRecursionDepth) return false;
  state->steps += steps;
  return true;
}

// Counts the steps of the failed attempts that `steps` describes (with `operator_names`
// operator-name attempts among them) and returns true, when the input begins with a character
// that begins nothing and the depth leaves room. Returns false, counting nothing, otherwise.
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool SkipDeadEnd(State* state, int steps,
                                                    int operator_names) {
  const char* const in = RemainingInput(state);
  if (!BeginsNothing(in[0]) ||
      state->recursion_depth + kDeadEndDepth > kMaxRecursionDepth) {
    return false;
  }
  if (in[0] != '\0' && in[1] != '\0') steps += operator_names * kOperatorNameTokenSteps;
  state->steps += steps;
  return true;
}

// --- Output ---

bool Overflowed(const State* state) {
  return state->parse_state.out_cur_idx > state->out_end_idx;
}

void Append(State* state, const char* str, size_t length) {
  const int idx = state->parse_state.out_cur_idx;
  // Characters that fit before the byte kept for the terminator (none once overflowed).
  const int room = state->out_end_idx - 1 - idx;
  const size_t fitting =
      room <= 0 ? 0 : length < static_cast<size_t>(room) ? length : static_cast<size_t>(room);
  char* const out = state->out + idx;
  // Eight bytes at a time, never reading past the text.
  size_t i = 0;
  for (; i + 8 <= fitting; i += 8) __builtin_memcpy(out + i, str + i, 8);
  for (; i < fitting; ++i) out[i] = str[i];
  if (fitting < length) {
    state->parse_state.out_cur_idx = state->out_end_idx + 1;
    return;
  }
  state->parse_state.out_cur_idx = idx + static_cast<int>(length);
  if (state->parse_state.out_cur_idx < state->out_end_idx) {
    state->out[state->parse_state.out_cur_idx] = '\0';
  }
}

bool EndsWith(State* state, char c) {
  return state->parse_state.out_cur_idx > 0 &&
         state->parse_state.out_cur_idx < state->out_end_idx &&
         state->out[state->parse_state.out_cur_idx - 1] == c;
}

bool MaybeAppendWithLength(State* state, const char* str, size_t length) {
  if (!state->parse_state.append || length == 0) return true;
  // Keep two openings apart: "<<" would read as a shift.
  if (str[0] == '<' && EndsWith(state, '<')) Append(state, " ", 1);
  // Remember the last identifier for constructors and destructors.
  if (state->parse_state.out_cur_idx < state->out_end_idx && (IsAlpha(str[0]) || str[0] == '_')) {
    state->parse_state.prev_name_idx = state->parse_state.out_cur_idx;
    state->parse_state.prev_name_length = static_cast<unsigned int>(length);
  }
  Append(state, str, length);
  return true;
}

bool MaybeAppendString(State* state, const char* str) {
  return MaybeAppendWithLength(state, str, StrLen(str));
}

// A literal's length is known without counting.
template <size_t N>
bool MaybeAppend(State* state, const char (&str)[N]) {
  return MaybeAppendWithLength(state, str, N - 1);
}

// Appends a non-negative number in decimal.
bool MaybeAppendDecimal(State* state, int value) {
  constexpr int kMaxDigits = 20;
  if (!state->parse_state.append || value < 0) return true;
  char buf[kMaxDigits];
  char* p = &buf[kMaxDigits];
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (p > buf && value != 0);
  return MaybeAppendWithLength(state, p, static_cast<size_t>(&buf[kMaxDigits] - p));
}

bool DisableAppend(State* state) {
  state->parse_state.append = false;
  return true;
}

bool RestoreAppend(State* state, bool prev_value) {
  state->parse_state.append = prev_value;
  return true;
}

bool EnterNestedName(State* state) {
  state->parse_state.nest_level = 0;
  return true;
}

bool LeaveNestedName(State* state, int prev_value) {
  state->parse_state.nest_level = prev_value;
  return true;
}

void MaybeAppendSeparator(State* state) {
  if (state->parse_state.nest_level >= 1) MaybeAppend(state, "::");
}

void MaybeIncreaseNestLevel(State* state) {
  if (state->parse_state.nest_level > -1) ++state->parse_state.nest_level;
}

// Takes back the separator that was appended for a component that did not follow. The output
// index returns to where it stood before the separator, so that a separator which overflowed the
// buffer cannot leave a stray ':' behind in a result reported as complete.
void MaybeCancelLastSeparator(State* state, int out_idx_before_separator) {
  if (state->parse_state.nest_level >= 1 && state->parse_state.append &&
      state->parse_state.out_cur_idx >= 2) {
    state->parse_state.out_cur_idx = out_idx_before_separator;
    if (out_idx_before_separator < state->out_end_idx) {
      state->out[out_idx_before_separator] = '\0';
    }
  }
}

bool IdentifierIsAnonymousNamespace(State* state, int length) {
  return length > anon_prefix_length && StartsWith(RemainingInput(state), anon_prefix);
}

// --- Parse routines ---

bool ParseMangledName(State* state);
bool ParseEncoding(State* state);
bool ParseName(State* state);
bool ParseUnscopedName(State* state);
bool ParseNestedName(State* state);
bool ParsePrefix(State* state);
bool ParsePrefixComponent(State* state);
bool ParseUnqualifiedName(State* state);
bool ParseSourceName(State* state);
bool ParseLocalSourceName(State* state);
bool ParseUnnamedTypeName(State* state);
bool ParseNumber(State* state, int* number_out);
bool ParseFloatNumber(State* state);
bool ParseSeqId(State* state);
bool ParseIdentifier(State* state, int length);
bool ParseOperatorName(State* state, int* arity);
bool ParseSpecialName(State* state);
bool ParseCallOffset(State* state);
bool ParseNVOffset(State* state);
bool ParseVOffset(State* state);
bool ParseCtorDtorName(State* state);
bool ParseDecltype(State* state);
bool ParseType(State* state);
bool ParseCVQualifiers(State* state);
bool ParseBuiltinType(State* state);
bool ParseFunctionType(State* state);
bool ParseBareFunctionType(State* state);
bool ParseClassEnumType(State* state);
bool ParseArrayType(State* state);
bool ParsePointerToMemberType(State* state);
bool ParseTemplateParam(State* state);
bool ParseTemplateTemplateParam(State* state);
bool ParseTemplateArgs(State* state);
bool ParseTemplateArg(State* state);
bool ParseBaseUnresolvedName(State* state);
bool ParseExpression(State* state);
bool ParseExprPrimary(State* state);
bool ParseExprCastValue(State* state);
bool ParseLocalName(State* state);
bool ParseLocalNameSuffix(State* state);
bool ParseDiscriminator(State* state);
bool ParseSubstitution(State* state, bool accept_std);

// Combinators. Optional turns a failed optional part into success.
bool Optional(bool /*status*/) { return true; }

using ParseFunc = bool (*)(State*);

bool OneOrMore(ParseFunc parse_func, State* state) {
  if (!parse_func(state)) return false;
  while (parse_func(state)) {
  }
  return true;
}

bool ZeroOrMore(ParseFunc parse_func, State* state) {
  while (parse_func(state)) {
  }
  return true;
}

// A token attempt counts one step, like any parse routine, and is refused for complexity one
// level below its caller; a mismatch fails whatever the limits say, so it is tested first.
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool TokenTooComplex(State* state) {
  return ++state->steps > kMaxSteps || state->recursion_depth + 1 > kMaxRecursionDepth;
}

inline CORE_ATTRIBUTE_ALWAYS_INLINE bool ParseOneCharToken(State* state, char one_char_token) {
  if (RemainingInput(state)[0] != one_char_token) {
    ++state->steps;
    return false;
  }
  if (TokenTooComplex(state)) return false;
  ++state->parse_state.mangled_idx;
  return true;
}

inline CORE_ATTRIBUTE_ALWAYS_INLINE bool ParseTwoCharToken(State* state, const char* two_char_token) {
  const char* const in = RemainingInput(state);
  if (in[0] != two_char_token[0] || in[1] != two_char_token[1]) {
    ++state->steps;
    return false;
  }
  if (TokenTooComplex(state)) return false;
  state->parse_state.mangled_idx += 2;
  return true;
}

// Accepts one character of `char_class`; never the input's terminator.
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool ParseCharClass(State* state, const char* char_class) {
  const char c = RemainingInput(state)[0];
  const char* p = char_class;
  if (c != '\0') {
    while (*p != '\0' && *p != c) ++p;
  }
  if (c == '\0' || *p == '\0') {
    ++state->steps;
    return false;
  }
  if (TokenTooComplex(state)) return false;
  ++state->parse_state.mangled_idx;
  return true;
}

bool ParseDigit(State* state, int* digit) {
  const char c = RemainingInput(state)[0];
  if (!IsDigit(c)) return false;
  if (digit != nullptr) *digit = c - '0';
  ++state->parse_state.mangled_idx;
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

// <number> ::= [n] <non-negative decimal integer>
// Accumulated as unsigned 32 bits and negated for 'n'.
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool ParseNumber(State* state, int* number_out) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const ParseState copy = state->parse_state;
  const bool negative = ParseOneCharToken(state, 'n');
  const char* const begin = RemainingInput(state);
  const char* p = begin;
  uint32_t number = 0;
  for (; IsDigit(*p); ++p) number = number * 10 + static_cast<uint32_t>(*p - '0');
  if (p == begin) {
    state->parse_state = copy;
    return false;
  }
  if (negative) number = ~number + 1;
  state->parse_state.mangled_idx += static_cast<int>(p - begin);
  if (number_out != nullptr) *number_out = static_cast<int>(number);
  return true;
}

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

// <seq-id>: digits and capital letters.
bool ParseSeqId(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const char* const begin = RemainingInput(state);
  const char* p = begin;
  while (IsDigit(*p) || (*p >= 'A' && *p <= 'Z')) ++p;
  if (p == begin) return false;
  state->parse_state.mangled_idx += static_cast<int>(p - begin);
  return true;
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

// <CV-qualifiers> ::= [r] [V] [K]
// True when at least one qualifier was seen.
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool ParseCVQualifiers(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  int num_cv_qualifiers = 0;
  num_cv_qualifiers += ParseOneCharToken(state, 'r');
  num_cv_qualifiers += ParseOneCharToken(state, 'V');
  num_cv_qualifiers += ParseOneCharToken(state, 'K');
  return num_cv_qualifiers > 0;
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

// <template-param> ::= T_
//                  ::= T <parameter-2 non-negative number> _
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool ParseTemplateParam(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (ParseTwoCharToken(state, "T_")) {
    MaybeAppend(state, "?");
    return true;
  }

  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'T') && ParseNumber(state, nullptr) &&
      ParseOneCharToken(state, '_')) {
    MaybeAppend(state, "?");
    return true;
  }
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

// <substitution> ::= S_
//                ::= S <seq-id> _
//                ::= St, etc.
// Back-references print "?". "St" alone ("std") is accepted only where `accept_std` allows it,
// since elsewhere it would reopen exponential backtracking.
inline CORE_ATTRIBUTE_ALWAYS_INLINE bool ParseSubstitution(State* state, bool accept_std) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  if (ParseTwoCharToken(state, "S_")) {
    MaybeAppend(state, "?");
    return true;
  }

  const ParseState copy = state->parse_state;
  if (ParseOneCharToken(state, 'S') && ParseSeqId(state) && ParseOneCharToken(state, '_')) {
    MaybeAppend(state, "?");
    return true;
  }
  state->parse_state = copy;

  if (ParseOneCharToken(state, 'S')) {
    const char c = RemainingInput(state)[0];
    for (const AbbrevPair& sub : kSubstitutionList) {
      if (c != sub.abbrev[1] || (sub.abbrev[1] == 't' && !accept_std)) continue;
      const int out_idx = state->parse_state.out_cur_idx;
      MaybeAppendString(state, sub.abbrev[1] == 't' ? "std" : sub.real_name);
      // A constructor or destructor of a standard class repeats "allocator", not
      // "std::allocator".
      constexpr int kStdPrefixLength = sizeof("std::") - 1;
      if (sub.real_name[0] != '\0' && !Overflowed(state) &&
          state->parse_state.prev_name_idx == out_idx &&
          state->parse_state.prev_name_length > kStdPrefixLength) {
        state->parse_state.prev_name_idx += kStdPrefixLength;
        state->parse_state.prev_name_length -= kStdPrefixLength;
      }
      ++state->parse_state.mangled_idx;
      return true;
    }
  }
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

}  // namespace

bool Demangle(const char* mangled, char* out, size_t out_size) {
  State state;
  InitState(&state, mangled, out, out_size);
  if (!ParseTopLevelMangledName(&state)) return false;
  const int length = state.parse_state.out_cur_idx;
  if (length <= 0 || length >= state.out_end_idx) return false;
  // A backtracked alternative may have written text behind the accepted output.
  out[length] = '\0';
  return true;
}

}  // namespace debugging_internal
}  // namespace core
