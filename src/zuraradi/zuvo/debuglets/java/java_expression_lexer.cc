/*
 * Cuts the text of an expression into tokens for the parser. For each token nextToken looks at the
 * characters ahead, has a rule method chosen and runs it; the rule consumes characters into the
 * shared `text` buffer and finishes by putting a token made from its part of the buffer into
 * `tokenObject`. White space and comments finish without a token, and the loop goes on. Errors
 * travel as a pending exception that the rules check between steps; nextToken converts it to a
 * token stream exception and returns the null token.
 */
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "llk/input_buffer.h"
#include "llk/recognition_exceptions.h"
#include "rex/unicode_groups.h"
#include "util/utf8/rune.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi {
namespace zuvo {
namespace {

// Tables of the character sets: value i is bit i % 32 of word i / 32; only the low 32 bits of a
// word count.
// hex digits: '0'..'9', 'A'..'F', 'a'..'f'
constexpr uint64_t _tokenSet_0_data_[] = {0x00000000, 0x03FF0000, 0x0000007E, 0x0000007E,
                                          0x00000000, 0x00000000, 0x00000000, 0x00000000,
                                          0x00000000, 0x00000000};
// entry of the fractional form: '.', '0'..'9'
constexpr uint64_t _tokenSet_1_data_[] = {0x00000000, 0x03FF4000, 0x00000000, 0x00000000,
                                          0x00000000, 0x00000000, 0x00000000, 0x00000000,
                                          0x00000000, 0x00000000};
// entry of the suffix form: '0'..'9', 'D', 'F', 'd', 'f'
constexpr uint64_t _tokenSet_2_data_[] = {0x00000000, 0x03FF0000, 0x00000050, 0x00000050,
                                          0x00000000, 0x00000000, 0x00000000, 0x00000000,
                                          0x00000000, 0x00000000};
// single characters of a character literal: 3..255 but the single quote and the
// backslash
constexpr uint64_t _tokenSet_3_data_[] = {
    0xFFFFFFF8, 0xFFFFFF7F, 0xEFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000};
// simple escapes: double quote, single quote, backslash, 'b', 'f', 'n', 'r', 't'
constexpr uint64_t _tokenSet_4_data_[] = {0x00000000, 0x00000084, 0x10000000, 0x00144044,
                                          0x00000000, 0x00000000, 0x00000000, 0x00000000,
                                          0x00000000, 0x00000000};
// string characters, escapes included: 3..255 but the double quote
constexpr uint64_t _tokenSet_5_data_[] = {
    0xFFFFFFF8, 0xFFFFFFFB, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000};
// plain string characters: 3..255 but the double quote and the backslash
constexpr uint64_t _tokenSet_6_data_[] = {
    0xFFFFFFF8, 0xFFFFFFFB, 0xEFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000};
// block comment body: 3..255 but '*'
constexpr uint64_t _tokenSet_7_data_[] = {
    0xFFFFFFF8, 0xFFFFFBFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000};
// line comment body: 3..255 but line feed and carriage return
constexpr uint64_t _tokenSet_8_data_[] = {
    0xFFFFDBF8, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
    0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000};

// The bit sets receive a bare pointer and one of these counts, so a count has to equal the length
// of the table it goes with: 10 words of 32 bits here, 16 below.
constexpr unsigned kShortSetWords = 10;  // 320 characters
constexpr unsigned kLongSetWords = 16;   // 512 characters

// The type of rules that skip their input (white space, comments): they make no token.
constexpr int kSkip = -1;
// Equal to kSkip in value but of another kind: this one is compared with characters ahead, kSkip
// with token types.
constexpr int kEof = -1;
// The lexer's vocabulary: 0, 1 and 2 belong to no token.
constexpr int kFirstVocabularyChar = 3;
// The lexer works on bytes, so a character outside ASCII arrives as several values between 0x80
// and 0xFF.
constexpr int kLastVocabularyChar = 255;

// The end of the input, -1, is outside the vocabulary as well, so this also tells whether a
// character is there at all.
bool InVocabulary(int c) { return c >= kFirstVocabularyChar && c <= kLastVocabularyChar; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsOctalDigit(int c) { return c >= '0' && c <= '7'; }
bool IsFloatSuffix(int c) { return c == 'D' || c == 'F' || c == 'd' || c == 'f'; }
// ASCII only; the start of any other letter is recognised by NonAsciiIdentifierLength, which has
// to look at several bytes.
bool IsIdentifierStart(int c) {
  return c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsIdentifierPart(int c) { return IsIdentifierStart(c) || IsDigit(c); }

// The Unicode general categories of the non-ASCII characters that begin a Java identifier
// (letters, letter numbers, connector punctuation) and of those that may only continue one
// (combining marks, digits), as Character.isJavaIdentifierStart and isJavaIdentifierPart have
// them. Java also takes currency signs and format characters, which these tables lack.
constexpr std::string_view kIdentifierStartCategories[] = {"Lu", "Ll", "Lt", "Lm",
                                                           "Lo", "Nl", "Pc"};
// Consulted only after the first character, and in addition to the categories above: a combining
// mark may continue a name but not begin it.
constexpr std::string_view kIdentifierPartCategories[] = {"Mn", "Mc", "Nd"};

// Needs ranges that are sorted and do not overlap. The search finds the first range that does not
// end below `rune`, which then contains it only if it also begins at or before it. With 10-20 and
// 30-40, the value 25 stops at 30-40 and fails on 30 <= 25. An empty table gives false.
template <class Range>
bool InRanges(Rune rune, const Range* ranges, int count) {
  const Range* end = ranges + count;
  const Range* r = std::lower_bound(ranges, end, rune,
                                    [](const Range& range, Rune x) { return range.hi < x; });
  return r != end && r->lo <= rune;
}

template <size_t N>
bool InCategories(Rune rune, const std::string_view (&names)[N]) {
  for (std::string_view name : names) {
    const rex::UGroup* g = rex::LookupGroup(name, rex::unicode_groups, rex::num_unicode_groups);
    // A category that the tables lack adds no characters; the remaining names are still tried.
    if (g == nullptr) continue;
    // Each group keeps its ranges up to 0xFFFF in one table and the higher ones in another, so the
    // size of the rune decides which single table has to be searched.
    if (rune <= 0xFFFF ? InRanges(rune, g->r16, g->nr16) : InRanges(rune, g->r32, g->nr32)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The tables are compile-time constants, so they are ready when these objects are constructed,
// whatever the order of initialisation.
const llk::BitSet JavaExpressionLexer::_tokenSet_0(_tokenSet_0_data_, kShortSetWords);
const llk::BitSet JavaExpressionLexer::_tokenSet_1(_tokenSet_1_data_, kShortSetWords);
const llk::BitSet JavaExpressionLexer::_tokenSet_2(_tokenSet_2_data_, kShortSetWords);
const llk::BitSet JavaExpressionLexer::_tokenSet_3(_tokenSet_3_data_, kLongSetWords);
const llk::BitSet JavaExpressionLexer::_tokenSet_4(_tokenSet_4_data_, kShortSetWords);
const llk::BitSet JavaExpressionLexer::_tokenSet_5(_tokenSet_5_data_, kLongSetWords);
const llk::BitSet JavaExpressionLexer::_tokenSet_6(_tokenSet_6_data_, kLongSetWords);
const llk::BitSet JavaExpressionLexer::_tokenSet_7(_tokenSet_7_data_, kLongSetWords);
const llk::BitSet JavaExpressionLexer::_tokenSet_8(_tokenSet_8_data_, kLongSetWords);

namespace lexer_internal {

// Replaces a pending scanner exception by the token stream exception that matches it. The I/O kind
// is tested before the plain stream kind so that it keeps a type of its own. The new exception is
// built from the old one before it takes its place, and an exception of another kind, or none, is
// left as it is.
void TranslateScannerException(llk::ExceptionSlot& slot) {
  llk::LLkException* e = slot.ActiveException();
  if (const auto* r = llk::RecognitionException::DynamicCast(e)) {
    slot.SetException(new llk::TokenStreamRecognitionException(*r));
  } else if (llk::CharStreamIOException::DynamicCast(e) != nullptr) {
    slot.SetException(new llk::TokenStreamIOException(e->getMessage()));
  } else if (llk::CharStreamException::DynamicCast(e) != nullptr) {
    slot.SetException(new llk::TokenStreamException(e->getMessage()));
  }
}

}  // namespace lexer_internal

// The buffer takes its characters from `in`, so the stream has to stay alive for as long as the
// lexer is used.
JavaExpressionLexer::JavaExpressionLexer(std::istream& in)
    : llk::CharScanner(new llk::CharBuffer(in), true) {}

JavaExpressionLexer::JavaExpressionLexer(std::string_view text)
    : llk::CharScanner(new llk::TextBuffer(text), true) {}

JavaExpressionLexer::~JavaExpressionLexer() = default;

bool JavaExpressionLexer::getCaseSensitiveLiterals() const { return true; }

namespace {

struct Keyword {
  const char* text;
  int type;
};
// Words that the identifier rule reads but that get a type of their own. Type names such as "int"
// are not among them and stay identifiers.
constexpr Keyword kKeywords[] = {
    {"null", JavaExpressionLexerTokenTypes::LITERAL_null},
    {"true", JavaExpressionLexerTokenTypes::LITERAL_true},
    {"false", JavaExpressionLexerTokenTypes::LITERAL_false},
    {"instanceof", JavaExpressionLexerTokenTypes::LITERAL_instanceof},
};

}  // namespace

// Compares the whole text exactly: "null" gives LITERAL_null, while "Null" and "nullable" give
// back the type `t` that was passed in.
int JavaExpressionLexer::testLiteralsTable(const std::string& s, int t) const {
  for (const Keyword& keyword : kKeywords) {
    if (s == keyword.text) return keyword.type;
  }
  return t;
}

namespace {

using Rule = JavaExpressionLexer::Rule;

// Separators and operators chosen by their first character alone.
struct SingleCharRule {
  char c;
  Rule rule;
};
// None of these characters begins a longer entry in the table of prefixes below, so one character
// is enough to decide. A doubled plus or minus has been turned away before this table is read.
constexpr SingleCharRule kSingleCharRules[] = {
    {'%', &JavaExpressionLexer::mMOD},    {'(', &JavaExpressionLexer::mLPAREN},
    {')', &JavaExpressionLexer::mRPAREN}, {'*', &JavaExpressionLexer::mMUL},
    {'+', &JavaExpressionLexer::mADD},    {',', &JavaExpressionLexer::mCOMMA},
    {'-', &JavaExpressionLexer::mSUB},    {':', &JavaExpressionLexer::mCOLON},
    {';', &JavaExpressionLexer::mSEMI},   {'?', &JavaExpressionLexer::mQUESTION},
    {'[', &JavaExpressionLexer::mLBRACK}, {']', &JavaExpressionLexer::mRBRACK},
    {'^', &JavaExpressionLexer::mCARET},  {'{', &JavaExpressionLexer::mLBRACE},
    {'}', &JavaExpressionLexer::mRBRACE}, {'~', &JavaExpressionLexer::mTILDE},
};

// The remaining characters: the first rule whose prefix is ahead wins, so the longest operator
// comes first.
struct OrderedTest {
  const char* prefix;
  Rule rule;
};
// For ">>=" the entry ">>>" fails on the third character and ">=" on the second, so ">>" is chosen
// and "=" is left for the next token. The comment openers have to stay ahead of "/" for the same
// reason.
constexpr OrderedTest kOrderedTests[] = {
    {">>>", &JavaExpressionLexer::mSHIFT_RIGHT_U},
    {"==", &JavaExpressionLexer::mEQUAL},
    {"<=", &JavaExpressionLexer::mCMP_LE},
    {">=", &JavaExpressionLexer::mCMP_GE},
    {"!=", &JavaExpressionLexer::mNOTEQUAL},
    {"&&", &JavaExpressionLexer::mAND},
    {"||", &JavaExpressionLexer::mOR},
    {"<<", &JavaExpressionLexer::mSHIFT_LEFT},
    {">>", &JavaExpressionLexer::mSHIFT_RIGHT_S},
    {"/*", &JavaExpressionLexer::mCOMMENT},
    {"//", &JavaExpressionLexer::mLINE_COMMENT},
    {"=", &JavaExpressionLexer::mASSIGN},
    {">", &JavaExpressionLexer::mCMP_GT},
    {"<", &JavaExpressionLexer::mCMP_LT},
    {"!", &JavaExpressionLexer::mBANG},
    {"/", &JavaExpressionLexer::mDIV},
    {"&", &JavaExpressionLexer::mBITAND},
    {"|", &JavaExpressionLexer::mBITOR},
};

}  // namespace

// Only looks ahead and consumes nothing. Null means that no rule begins here, which is also the
// answer at the end of the input, so the caller has to tell the two apart.
JavaExpressionLexer::Rule JavaExpressionLexer::ChooseRule(int c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return &JavaExpressionLexer::mWS;
  if (c == '"') return &JavaExpressionLexer::mStringLiteral;
  if (c == '\'') return &JavaExpressionLexer::mCharacterLiteral;
  // A byte above ASCII leads to the identifier rule only if the complete sequence it begins
  // decodes to a letter; otherwise the character falls through every test below and is refused.
  if (IsIdentifierStart(c) || NonAsciiIdentifierLength(true) > 0) {
    return &JavaExpressionLexer::mIdentifier;
  }
  // A dot goes to the number rule too, because ".5" and the dot of "a.b" begin alike; that rule
  // looks further and gives the second one the type DOT.
  if (c == '.' || IsDigit(c)) return &JavaExpressionLexer::mNumericLiteral;
  // Java reads "++" and "--" as one increment or decrement, which the language has not: refused
  // rather than read as two signs, which made "--i" -(-i), i where Java gives i - 1.
  if ((c == '+' || c == '-') && LA(2) == c) return nullptr;
  for (const SingleCharRule& r : kSingleCharRules) {
    if (r.c == c) return r.rule;
  }
  for (const OrderedTest& t : kOrderedTests) {
    // LA counts from 1, hence i + 1. The comparison ends at the first difference, and the end of
    // the input, -1, differs from every prefix character, so a cut-off operator does not match.
    int i = 0;
    while (t.prefix[i] != '\0' && LA(i + 1) == static_cast<unsigned char>(t.prefix[i])) ++i;
    if (t.prefix[i] == '\0') return t.rule;
  }
  return nullptr;
}

llk::RefCount<llk::Token> JavaExpressionLexer::nextToken() {
  for (;;) {
    // Drops what the previous token, a skipped comment or a failed rule left in the buffer, so the
    // rule called next starts at position 0.
    resetText();
    const int c = LA(1);
    if (const Rule rule = ChooseRule(c)) {
      (this->*rule)(true);
    } else if (c == kEof) {
      uponEOF();
      tokenObject = makeToken(EOF_);
    } else {
      NoViableAlt();
    }
    // Tested before `tokenObject`, because a rule that fails returns without reaching FinishRule
    // and the token of an earlier call may still be stored there.
    if (ActiveException() != nullptr) {
      lexer_internal::TranslateScannerException(*this);
      return llk::nullToken;
    }
    if (!tokenObject) continue;  // skipped white space or a comment
    // Only identifiers are looked up, so the string literal "null" keeps its type although its
    // text, stored without the quotes, equals the keyword.
    if (tokenObject->getType() == Identifier) {
      tokenObject->setType(testLiteralsTable(tokenObject->getType()));
    }
    return tokenObject;
  }
}

// `begin` is the length the buffer had when the rule started, so the token gets only what this
// rule and the rules it called have added. Inner rules are called with `createToken` false and set
// `tokenObject` to null; the outer rule finishes after them and stores the real token.
void JavaExpressionLexer::FinishRule(int type, size_t begin, bool createToken) {
  llk::RefCount<llk::Token> token;
  if (createToken && type != kSkip) {
    token = makeToken(type);
    token->setText(text.substr(begin));
  }
  tokenObject = token;
}

// Runs `shape` as a trial and tells whether it matched. The error and the input position are reset
// in either case, so the caller has to consume the characters again. It must not be entered with
// an exception pending: that would count as a failed trial and be cleared. The buffer is not
// restored here, so keeping trial characters out of it rests on the raised guess level.
template <class Shape>
bool JavaExpressionLexer::Guess(Shape shape) {
  const int m = mark();
  ++inputState->guessLevel;
  shape();
  const bool matched = ActiveException() == nullptr;
  ClearException();
  rewind(m);
  --inputState->guessLevel;
  return matched;
}

// The error carries the character now ahead and its position, so a rule calls this before
// consuming the character it refuses.
void JavaExpressionLexer::NoViableAlt() {
  SetException(new llk::NoViableAltForCharException(LA(1), getFilename(), getLine(), getColumn()));
}

// Consumes a character without keeping it. The quotes of a literal go through here, so the source
// "ab" with its quotes becomes a token whose text is just ab. After a failed match the buffer is
// not cut.
void JavaExpressionLexer::MatchDropped(int c) {
  const size_t kept = text.size();
  match(c);
  if (ActiveException() == nullptr) text.erase(kept);
}

// The common body of the operator and separator rules. A mismatch leaves the exception pending and
// stores no token.
void JavaExpressionLexer::MatchOperator(const char* op, int type, bool createToken) {
  const size_t begin = text.size();
  match(std::string(op));
  if (ActiveException() != nullptr) return;
  FinishRule(type, begin, createToken);
}

void JavaExpressionLexer::mWS(bool createToken) {
  const size_t begin = text.size();
  int count = 0;
  for (int c = LA(1); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = LA(1)) {
    match(c);
    ++count;
  }
  // An empty match is an error, so a call that succeeds has consumed at least one character.
  if (count == 0) {
    NoViableAlt();
    return;
  }
  FinishRule(kSkip, begin, createToken);
}

void JavaExpressionLexer::mCOMMENT(bool createToken) {
  const size_t begin = text.size();
  match(std::string("/*"));
  if (ActiveException() != nullptr) return;
  for (;;) {
    const int c = LA(1);
    if (c == '*' && LA(2) != '/' && InVocabulary(LA(2)) && InVocabulary(LA(3))) {
      match('*');
    } else if (_tokenSet_7.member(static_cast<unsigned>(c))) {
      match(_tokenSet_7);
    } else {
      break;
    }
  }
  // An unclosed comment fails here, since the loop above simply stops at the end of the input.
  match(std::string("*/"));
  if (ActiveException() != nullptr) return;
  FinishRule(kSkip, begin, createToken);
}

// Stops before the line break, which is then skipped as white space. Reaching the end of the input
// also completes the comment, as no line break is required.
void JavaExpressionLexer::mLINE_COMMENT(bool createToken) {
  const size_t begin = text.size();
  match(std::string("//"));
  if (ActiveException() != nullptr) return;
  while (_tokenSet_8.member(static_cast<unsigned>(LA(1)))) match(_tokenSet_8);
  FinishRule(kSkip, begin, createToken);
}

// The number of bytes of the character ahead if it may stand in an identifier, at its start or,
// with `start` false, after it; otherwise 0. Nothing is consumed. The bytes C3 A9 decode to
// U+00E9, a lower-case letter, and give 2.
int JavaExpressionLexer::NonAsciiIdentifierLength(bool start) {
  // ASCII is left to the callers' own tests, and the end of the input, -1, also returns here.
  if (LA(1) < Runeself) return 0;
  char bytes[UTFmax];
  int count = 0;
  // May pick up bytes of the following characters as well; the decoder uses only the first
  // sequence.
  while (count < UTFmax && LA(count + 1) != kEof) {
    bytes[count] = static_cast<char>(LA(count + 1));
    ++count;
  }
  // Has to come before decoding: chartorune is not told how many bytes are there, so a sequence
  // cut off by the end of the input must not reach it.
  if (fullrune(bytes, count) == 0) return 0;
  Rune rune;
  // Malformed bytes decode to U+FFFD, a symbol that is in none of the categories, and so give 0.
  const int length = chartorune(&rune, bytes);
  if (InCategories(rune, kIdentifierStartCategories) ||
      (!start && InCategories(rune, kIdentifierPartCategories))) {
    return length;
  }
  return 0;
}

// Takes characters for as long as they fit. `first` stays true until one has been consumed, which
// both applies the stricter test to the first character and shows afterwards whether there was
// any.
void JavaExpressionLexer::mIdentifier(bool createToken) {
  const size_t begin = text.size();
  bool first = true;
  for (;;) {
    const int c = LA(1);
    if (first ? IsIdentifierStart(c) : IsIdentifierPart(c)) {
      match(c);
    } else if (int length = NonAsciiIdentifierLength(first); length > 0) {
      // The length was fixed before the first byte is consumed, as the same look-ahead in the
      // middle of a sequence would no longer decode.
      for (; length > 0; --length) match(LA(1));
    } else {
      break;
    }
    first = false;
  }
  if (first) {
    NoViableAlt();
    return;
  }
  FinishRule(Identifier, begin, createToken);
  // JNI expects names in modified UTF-8, where a character above U+FFFF takes two encoded
  // surrogates, six bytes in place of four. Only the token's text is converted, and there is no
  // token when the caller asked for none.
  if (tokenObject) tokenObject->setText(Utf8ToModifiedUtf8(tokenObject->getText()));
}

// Two characters of look-ahead choose between the forms, and a trial run confirms the floating
// ones, since any number of digits may come before the dot or the suffix. The plain decimal form
// is tried last because its digits could also begin the others.
void JavaExpressionLexer::mNumericLiteral(bool createToken) {
  const size_t begin = text.size();
  const int c1 = LA(1);
  const int c2 = LA(2);
  int type;
  const auto digits = [this] {
    while (IsDigit(LA(1))) matchRange('0', '9');
  };
  const auto long_suffix = [this] {
    // The suffix stays in the token's text, where the later conversion finds it: "10l" becomes a
    // long.
    if (LA(1) == 'L' || LA(1) == 'l') match(LA(1));
  };
  // A digit is required after the dot, so "1.5" and ".5" fit while "1." does not.
  const auto fraction_shape = [&] {
    digits();
    match('.');
    if (ActiveException() == nullptr) matchRange('0', '9');
  };
  // Digits followed directly by a floating suffix, such as "10f". Without the letter the trial
  // fails and the number is read as a decimal integer.
  const auto suffix_shape = [&] {
    matchRange('0', '9');
    digits();
    if (ActiveException() != nullptr) return;
    if (IsFloatSuffix(LA(1))) {
      match(LA(1));
    } else {
      NoViableAlt();
    }
  };
  if (c1 == '0' && c2 == 'x') {
    match(std::string("0x"));
    if (ActiveException() != nullptr) return;
    int count = 0;
    // The letters D and F are digits here and not suffixes: "0x1F" is consumed whole, as 31. An L
    // is no hex digit, so it ends the loop and is left for the long suffix.
    while (_tokenSet_0.member(static_cast<unsigned>(LA(1)))) {
      mHexDigit(false);
      if (ActiveException() != nullptr) return;
      ++count;
    }
    if (count == 0) {
      NoViableAlt();
      return;
    }
    long_suffix();
    type = HEX_NUMERIC_LITERAL;
  } else if (c1 == '0' && IsOctalDigit(c2)) {
    match('0');
    while (IsOctalDigit(LA(1))) matchRange('0', '7');
    long_suffix();
    type = OCT_NUMERIC_LITERAL;
  } else if (_tokenSet_1.member(static_cast<unsigned>(c1)) &&
             _tokenSet_1.member(static_cast<unsigned>(c2)) && Guess(fraction_shape)) {
    // The trial was rewound, so the same characters are consumed again, this time for the token.
    // In ".5" no digit comes before the dot and this call takes nothing.
    digits();
    match('.');
    if (ActiveException() != nullptr) return;
    matchRange('0', '9');
    if (ActiveException() != nullptr) return;
    digits();
    if (IsFloatSuffix(LA(1))) match(LA(1));
    type = FP_NUMERIC_LITERAL;
  } else if (IsDigit(c1) && _tokenSet_2.member(static_cast<unsigned>(c2)) && Guess(suffix_shape)) {
    digits();
    match(LA(1));  // the suffix letter the guess saw
    type = FP_NUMERIC_LITERAL;
  } else if (c1 == '.') {
    // Reached when no digit follows the dot, as in "a.b"; with a digit the fractional form has
    // already taken it.
    match('.');
    type = DOT;
  } else if (IsDigit(c1)) {
    digits();
    long_suffix();
    type = DEC_NUMERIC_LITERAL;
  } else {
    NoViableAlt();
    return;
  }
  if (ActiveException() != nullptr) return;
  FinishRule(type, begin, createToken);
}

// Called by the number and Unicode escape rules with `createToken` false: the digit is added to
// the buffer as part of the caller's text.
void JavaExpressionLexer::mHexDigit(bool createToken) {
  const size_t begin = text.size();
  const int c = LA(1);
  if (IsDigit(c)) {
    matchRange('0', '9');
  } else if (c >= 'A' && c <= 'F') {
    matchRange('A', 'F');
  } else if (c >= 'a' && c <= 'f') {
    matchRange('a', 'f');
  } else {
    NoViableAlt();
    return;
  }
  FinishRule(HexDigit, begin, createToken);
}

void JavaExpressionLexer::mOctDigit(bool createToken) {
  const size_t begin = text.size();
  matchRange('0', '7');
  if (ActiveException() != nullptr) return;
  FinishRule(OctDigit, begin, createToken);
}

void JavaExpressionLexer::mZeroToThree(bool createToken) {
  const size_t begin = text.size();
  matchRange('0', '3');
  if (ActiveException() != nullptr) return;
  FinishRule(ZeroToThree, begin, createToken);
}

// The token's text has no quotes, but an escape stays as it was written: a line feed escape is
// kept as a backslash and an n, and decoding it is left to the users of the token.
void JavaExpressionLexer::mCharacterLiteral(bool createToken) {
  const size_t begin = text.size();
  // The character after the opening quote chooses the form.
  const int c2 = LA(2);
  // Decided before anything is consumed. The set leaves out the single quote, so an empty literal
  // is refused here.
  const bool single = _tokenSet_3.member(static_cast<unsigned>(c2));
  if (!single && c2 != '\\') {
    NoViableAlt();
    return;
  }
  MatchDropped('\'');
  if (ActiveException() != nullptr) return;
  if (single) {
    // A character outside ASCII is one UTF-8 sequence, its lead byte and its continuation bytes.
    const int lead = LA(1);
    match(_tokenSet_3);
    // The lead byte tells how many bytes follow: C3 gives one, E2 two, F0 three. Each has to lie
    // in 0x80 to 0xBF, or the literal fails.
    const int continuations = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    for (int i = 0; i < continuations && ActiveException() == nullptr; ++i) {
      matchRange(0x80, 0xBF);
    }
  } else {
    mEscapeSequence(false);
  }
  if (ActiveException() != nullptr) return;
  // A second character, as in 'ab', fails here because the closing quote is required.
  MatchDropped('\'');
  if (ActiveException() != nullptr) return;
  FinishRule(CharacterLiteral, begin, createToken);
}

void JavaExpressionLexer::mStringLiteral(bool createToken) {
  const size_t begin = text.size();
  MatchDropped('"');
  if (ActiveException() != nullptr) return;
  // The set contains the backslash, so a string may begin with an escape. An empty string skips
  // this branch and goes straight to its closing quote, while a text that ends after the opening
  // quote is refused.
  if (_tokenSet_5.member(static_cast<unsigned>(LA(1)))) {
    mStringCharacters(false);
    if (ActiveException() != nullptr) return;
  } else if (LA(1) != '"') {
    NoViableAlt();
    return;
  }
  MatchDropped('"');
  if (ActiveException() != nullptr) return;
  FinishRule(StringLiteral, begin, createToken);
}

void JavaExpressionLexer::mStringCharacters(bool createToken) {
  const size_t begin = text.size();
  do {
    // An escaped quote is consumed together with its backslash in a single call, so the loop
    // condition only ever sees a quote that closes the string.
    mStringCharacter(false);
    if (ActiveException() != nullptr) return;
  } while (_tokenSet_5.member(static_cast<unsigned>(LA(1))));
  FinishRule(StringCharacters, begin, createToken);
}

void JavaExpressionLexer::mStringCharacter(bool createToken) {
  const size_t begin = text.size();
  const int c = LA(1);
  if (_tokenSet_6.member(static_cast<unsigned>(c))) {
    match(_tokenSet_6);
  } else if (c == '\\') {
    mEscapeSequence(false);
  } else {
    NoViableAlt();
    return;
  }
  if (ActiveException() != nullptr) return;
  FinishRule(StringCharacter, begin, createToken);
}

// The character after the backslash selects the form, and the backslash itself is consumed by the
// branch chosen. The text is kept as written and not decoded.
void JavaExpressionLexer::mEscapeSequence(bool createToken) {
  const size_t begin = text.size();
  const int c2 = LA(2);
  if (_tokenSet_4.member(static_cast<unsigned>(c2))) {
    match('\\');
    if (ActiveException() != nullptr) return;
    match(_tokenSet_4);
  } else if (IsOctalDigit(c2)) {
    mOctalEscape(false);
  } else if (c2 == 'u') {
    mUnicodeEscape(false);
  } else {
    NoViableAlt();  // on the backslash
    return;
  }
  if (ActiveException() != nullptr) return;
  FinishRule(EscapeSequence, begin, createToken);
}

void JavaExpressionLexer::mOctalEscape(bool createToken) {
  const size_t begin = text.size();
  match('\\');
  if (ActiveException() != nullptr) return;
  // The longest form: three digits when the first is 0..3, else two, else one.
  const int c1 = LA(1);
  const int c2 = LA(2);
  int digits;
  // A first digit of at most 3 keeps three digits within one byte: 377 is 3 * 64 + 7 * 8 + 7 =
  // 255. So 101 is read whole, as 65, while of 477 only 47 belongs to the escape and the last 7 is
  // an ordinary character.
  if (c1 >= '0' && c1 <= '3' && IsOctalDigit(c2) && IsOctalDigit(LA(3))) {
    mZeroToThree(false);
    // The first digit has been consumed already, so two of the three remain for the loop.
    digits = 2;
  } else if (IsOctalDigit(c1) && IsOctalDigit(c2)) {
    digits = 2;
  } else if (IsOctalDigit(c1)) {
    digits = 1;
  } else {
    NoViableAlt();
    return;
  }
  for (int i = 0; i < digits && ActiveException() == nullptr; ++i) mOctDigit(false);
  if (ActiveException() != nullptr) return;
  FinishRule(OctalEscape, begin, createToken);
}

// Takes exactly four hex digits; a fifth would be the next character of the literal.
void JavaExpressionLexer::mUnicodeEscape(bool createToken) {
  const size_t begin = text.size();
  constexpr int kUnicodeEscapeDigits = 4;
  match('\\');
  if (ActiveException() != nullptr) return;
  match('u');
  for (int i = 0; i < kUnicodeEscapeDigits; ++i) {
    // Checked at the start of each turn, so it covers the match of the 'u' as well as the digit
    // before.
    if (ActiveException() != nullptr) return;
    mHexDigit(false);
  }
  if (ActiveException() != nullptr) return;
  FinishRule(UnicodeEscape, begin, createToken);
}

// The rules from here on differ only in spelling and type. ChooseRule has already seen the
// characters they match, so called from nextToken they consume just those.
void JavaExpressionLexer::mLPAREN(bool createToken) { MatchOperator("(", LPAREN, createToken); }
void JavaExpressionLexer::mRPAREN(bool createToken) { MatchOperator(")", RPAREN, createToken); }
void JavaExpressionLexer::mLBRACE(bool createToken) { MatchOperator("{", LBRACE, createToken); }
void JavaExpressionLexer::mRBRACE(bool createToken) { MatchOperator("}", RBRACE, createToken); }
void JavaExpressionLexer::mLBRACK(bool createToken) { MatchOperator("[", LBRACK, createToken); }
void JavaExpressionLexer::mRBRACK(bool createToken) { MatchOperator("]", RBRACK, createToken); }
void JavaExpressionLexer::mSEMI(bool createToken) { MatchOperator(";", SEMI, createToken); }
void JavaExpressionLexer::mCOMMA(bool createToken) { MatchOperator(",", COMMA, createToken); }
// Chosen only when no second equals sign follows, because "==" is tested earlier.
void JavaExpressionLexer::mASSIGN(bool createToken) { MatchOperator("=", ASSIGN, createToken); }
void JavaExpressionLexer::mCMP_GT(bool createToken) { MatchOperator(">", CMP_GT, createToken); }
void JavaExpressionLexer::mCMP_LT(bool createToken) { MatchOperator("<", CMP_LT, createToken); }
void JavaExpressionLexer::mBANG(bool createToken) { MatchOperator("!", BANG, createToken); }
void JavaExpressionLexer::mTILDE(bool createToken) { MatchOperator("~", TILDE, createToken); }
void JavaExpressionLexer::mQUESTION(bool createToken) { MatchOperator("?", QUESTION, createToken); }
void JavaExpressionLexer::mCOLON(bool createToken) { MatchOperator(":", COLON, createToken); }
void JavaExpressionLexer::mEQUAL(bool createToken) { MatchOperator("==", EQUAL, createToken); }
void JavaExpressionLexer::mCMP_LE(bool createToken) { MatchOperator("<=", CMP_LE, createToken); }
void JavaExpressionLexer::mCMP_GE(bool createToken) { MatchOperator(">=", CMP_GE, createToken); }
void JavaExpressionLexer::mNOTEQUAL(bool createToken) {
  MatchOperator("!=", NOTEQUAL, createToken);
}
void JavaExpressionLexer::mAND(bool createToken) { MatchOperator("&&", AND, createToken); }
void JavaExpressionLexer::mOR(bool createToken) { MatchOperator("||", OR, createToken); }
// Gets a single plus only: a directly doubled one is refused by ChooseRule, so a sum with a signed
// operand needs a space, as in "a + +b". The same holds for mSUB.
void JavaExpressionLexer::mADD(bool createToken) { MatchOperator("+", ADD, createToken); }
void JavaExpressionLexer::mSUB(bool createToken) { MatchOperator("-", SUB, createToken); }
void JavaExpressionLexer::mMUL(bool createToken) { MatchOperator("*", MUL, createToken); }
// Chosen only after both comment openers have been ruled out.
void JavaExpressionLexer::mDIV(bool createToken) { MatchOperator("/", DIV, createToken); }
void JavaExpressionLexer::mBITAND(bool createToken) { MatchOperator("&", BITAND, createToken); }
void JavaExpressionLexer::mBITOR(bool createToken) { MatchOperator("|", BITOR, createToken); }
void JavaExpressionLexer::mCARET(bool createToken) { MatchOperator("^", CARET, createToken); }
void JavaExpressionLexer::mMOD(bool createToken) { MatchOperator("%", MOD, createToken); }
void JavaExpressionLexer::mSHIFT_LEFT(bool createToken) {
  MatchOperator("<<", SHIFT_LEFT, createToken);
}
// Chosen when the third character is not another '>', as ">>>" is tested first.
void JavaExpressionLexer::mSHIFT_RIGHT_S(bool createToken) {
  MatchOperator(">>", SHIFT_RIGHT_S, createToken);
}
void JavaExpressionLexer::mSHIFT_RIGHT_U(bool createToken) {
  MatchOperator(">>>", SHIFT_RIGHT_U, createToken);
}

}  // namespace zuvo
}  // namespace zuraradi
