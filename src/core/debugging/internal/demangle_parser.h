// The machinery shared by the demangler's parse routines (demangle.cc: names, types and the
// top level; demangle_expression.cc: template arguments and expressions): the grammar's tables,
// the parse state, the step and depth accounting, the output rules, the token matchers and the
// small routines both halves use. Nothing here allocates, locks or calls a library routine.
//
// Every parse routine either accepts a prefix of the remaining input (advancing the input and
// output indexes) or fails and leaves the backtrackable state exactly as it found it.
//
// Output rules. Characters are written only while the output index + 1 is below the buffer's
// end, so that the terminator always fits; an append that does not fit moves the output index to
// end + 1, which marks overflow for the rest of the parse (until a backtrack restores an earlier
// index). After every append that did not overflow a terminator follows the output.
#ifndef CORE_DEBUGGING_INTERNAL_DEMANGLE_PARSER_H_
#define CORE_DEBUGGING_INTERNAL_DEMANGLE_PARSER_H_

#include <cstddef>
#include <cstdint>

#include "core/base/attributes.h"

namespace core {
namespace debugging_internal {
namespace demangle_parser {

struct AbbrevPair {
  const char* abbrev;
  const char* real_name;
  // Number of operands of an operator; 0 means that the code is no operator inside expressions.
  int arity;
};

// Operators, compared in this order.
inline constexpr AbbrevPair kOperatorList[] = {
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
inline constexpr AbbrevPair kBuiltinTypeList[] = {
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

inline constexpr BuiltinTypeIndex MakeBuiltinTypeIndex() {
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
inline constexpr BuiltinTypeIndex kBuiltinTypeIndex = MakeBuiltinTypeIndex();

// Every two-character code begins with 'D', and no one-character code is 'D'.
inline constexpr bool BuiltinCodesFitIndex() {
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
inline constexpr AbbrevPair kSubstitutionList[] = {
    {"St", "", 0},
    {"Sa", "std::allocator", 0},
    {"Sb", "std::basic_string", 0},
    {"Ss", "std::string", 0},
    {"Si", "std::istream", 0},
    {"So", "std::ostream", 0},
    {"Sd", "std::iostream", 0},
};

// The identifier the compiler gives an anonymous namespace, followed by a unique suffix.
inline constexpr char anon_prefix[] = "_GLOBAL__N_";
inline constexpr int anon_prefix_length = sizeof(anon_prefix) - 1;

// Bounds on the work of one call: hostile or pathological input fails instead of exhausting the
// stack or the time of a signal handler.
inline constexpr int kMaxRecursionDepth = 256;
inline constexpr int kMaxSteps = 1 << 17;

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

inline bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool StartsWith(const char* str, const char* prefix) {
  for (; *prefix != '\0'; ++str, ++prefix) {
    if (*str != *prefix) return false;
  }
  return true;
}

// Kept a loop: the compiler would otherwise call the C library's strlen.
#if defined(__clang__)
__attribute__((no_builtin("strlen"))) inline size_t StrLen(const char* str) {
#else
__attribute__((optimize("no-tree-loop-distribute-patterns"))) inline size_t StrLen(
    const char* str) {
#endif
  size_t n = 0;
  while (str[n] != '\0') ++n;
  return n;
}

// Whether `str` holds at least `n` characters before its terminator.
inline bool AtLeastNumCharsRemaining(const char* str, int n) {
  for (int i = 0; i < n; ++i) {
    if (str[i] == '\0') return false;
  }
  return true;
}

inline const char* RemainingInput(State* state) {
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
inline constexpr int kOperatorNameTokenSteps = 2;  // "cv", 'v'
inline constexpr int kFailedOperatorNameSteps = 1;  // the routine
inline constexpr int kFailedOneTokenSteps = 1 + 1;  // a routine that tries one token: 'N', 'L', ...
inline constexpr int kFailedNumberSteps = kFailedOneTokenSteps;  // 'n'
inline constexpr int kFailedSourceNameSteps = 1 + kFailedNumberSteps;
inline constexpr int kFailedCtorDtorNameSteps = 1 + /*'C', 'D'*/ 2;
inline constexpr int kFailedUnqualifiedNameSteps = 1 + kFailedOperatorNameSteps +
                                            kFailedCtorDtorNameSteps + kFailedSourceNameSteps +
                                            /*local source name: 'L'*/ kFailedOneTokenSteps +
                                            /*unnamed type: "Ut", "Ul"*/ 3;
inline constexpr int kFailedUnscopedNameSteps = 1 + kFailedUnqualifiedNameSteps + /*"St"*/ 1;
inline constexpr int kFailedTemplateParamSteps = 1 + /*"T_", 'T'*/ 2;
inline constexpr int kFailedSubstitutionSteps = 1 + /*"S_", 'S', 'S'*/ 3;
inline constexpr int kFailedNameSteps = 1 + /*nested: 'N', local: 'Z'*/ 2 * kFailedOneTokenSteps +
                                 kFailedSubstitutionSteps + kFailedUnscopedNameSteps;
inline constexpr int kFailedTypeSteps =
    1 + /*CV-qualifiers: 'r', 'V', 'K'*/ 4 + /*"OPRCG", "Dp", 'U'*/ 3 +
    /*built-in: every entry, 'u'*/ 1 + static_cast<int>(sizeof(kBuiltinTypeList) /
                                                      sizeof(kBuiltinTypeList[0])) + 1 +
    /*function type: "Do", "DO", "Dw", 'F'*/ 6 + /*class-enum*/ 1 + kFailedNameSteps +
    /*array: 'A', 'A'*/ 3 + /*pointer to member: 'M', decltype: 'D'*/ 2 * kFailedOneTokenSteps +
    kFailedSubstitutionSteps +
    /*template template param*/ 1 + kFailedTemplateParamSteps + kFailedSubstitutionSteps +
    kFailedTemplateParamSteps + /*"Dv"*/ 1;
// One component of a prefix: template param, substitution, unscoped name, 'M'.
inline constexpr int kFailedPrefixComponentSteps = kFailedTemplateParamSteps +
                                            kFailedSubstitutionSteps +
                                            kFailedUnscopedNameSteps + 1;
// How deep the attempts above reach below the routine that skips them.
inline constexpr int kDeadEndDepth = 7;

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

inline bool Overflowed(const State* state) {
  return state->parse_state.out_cur_idx > state->out_end_idx;
}

inline void Append(State* state, const char* str, size_t length) {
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

inline bool EndsWith(State* state, char c) {
  return state->parse_state.out_cur_idx > 0 &&
         state->parse_state.out_cur_idx < state->out_end_idx &&
         state->out[state->parse_state.out_cur_idx - 1] == c;
}

inline bool MaybeAppendWithLength(State* state, const char* str, size_t length) {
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

inline bool MaybeAppendString(State* state, const char* str) {
  return MaybeAppendWithLength(state, str, StrLen(str));
}

// A literal's length is known without counting.
template <size_t N>
inline bool MaybeAppend(State* state, const char (&str)[N]) {
  return MaybeAppendWithLength(state, str, N - 1);
}

// Appends a non-negative number in decimal.
inline bool MaybeAppendDecimal(State* state, int value) {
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

inline bool DisableAppend(State* state) {
  state->parse_state.append = false;
  return true;
}

inline bool RestoreAppend(State* state, bool prev_value) {
  state->parse_state.append = prev_value;
  return true;
}

inline bool EnterNestedName(State* state) {
  state->parse_state.nest_level = 0;
  return true;
}

inline bool LeaveNestedName(State* state, int prev_value) {
  state->parse_state.nest_level = prev_value;
  return true;
}

inline void MaybeAppendSeparator(State* state) {
  if (state->parse_state.nest_level >= 1) MaybeAppend(state, "::");
}

inline void MaybeIncreaseNestLevel(State* state) {
  if (state->parse_state.nest_level > -1) ++state->parse_state.nest_level;
}

// Takes back the separator that was appended for a component that did not follow. The output
// index returns to where it stood before the separator, so that a separator which overflowed the
// buffer cannot leave a stray ':' behind in a result reported as complete.
inline void MaybeCancelLastSeparator(State* state, int out_idx_before_separator) {
  if (state->parse_state.nest_level >= 1 && state->parse_state.append &&
      state->parse_state.out_cur_idx >= 2) {
    state->parse_state.out_cur_idx = out_idx_before_separator;
    if (out_idx_before_separator < state->out_end_idx) {
      state->out[out_idx_before_separator] = '\0';
    }
  }
}

inline bool IdentifierIsAnonymousNamespace(State* state, int length) {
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
inline bool ParseNumber(State* state, int* number_out);
bool ParseFloatNumber(State* state);
inline bool ParseSeqId(State* state);
bool ParseIdentifier(State* state, int length);
bool ParseOperatorName(State* state, int* arity);
bool ParseSpecialName(State* state);
bool ParseCallOffset(State* state);
bool ParseNVOffset(State* state);
bool ParseVOffset(State* state);
bool ParseCtorDtorName(State* state);
bool ParseDecltype(State* state);
bool ParseType(State* state);
inline bool ParseCVQualifiers(State* state);
bool ParseBuiltinType(State* state);
bool ParseFunctionType(State* state);
bool ParseBareFunctionType(State* state);
bool ParseClassEnumType(State* state);
bool ParseArrayType(State* state);
bool ParsePointerToMemberType(State* state);
inline bool ParseTemplateParam(State* state);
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
inline bool ParseSubstitution(State* state, bool accept_std);

// Combinators. Optional turns a failed optional part into success.
inline bool Optional(bool /*status*/) { return true; }

using ParseFunc = bool (*)(State*);

inline bool OneOrMore(ParseFunc parse_func, State* state) {
  if (!parse_func(state)) return false;
  while (parse_func(state)) {
  }
  return true;
}

inline bool ZeroOrMore(ParseFunc parse_func, State* state) {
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

inline bool ParseDigit(State* state, int* digit) {
  const char c = RemainingInput(state)[0];
  if (!IsDigit(c)) return false;
  if (digit != nullptr) *digit = c - '0';
  ++state->parse_state.mangled_idx;
  return true;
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

// <seq-id>: digits and capital letters.
inline bool ParseSeqId(State* state) {
  ComplexityGuard guard(state);
  if (guard.IsTooComplex()) return false;
  const char* const begin = RemainingInput(state);
  const char* p = begin;
  while (IsDigit(*p) || (*p >= 'A' && *p <= 'Z')) ++p;
  if (p == begin) return false;
  state->parse_state.mangled_idx += static_cast<int>(p - begin);
  return true;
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

}  // namespace demangle_parser
}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_DEMANGLE_PARSER_H_
