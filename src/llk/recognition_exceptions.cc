/*
 * Builds the exceptions of scanners and parsers and words their messages. A constructor records
 * the position and the facts of the failure; for mismatches and missing alternatives the text is
 * put together when getMessage is called, and toString puts file, line and column in front of it.
 * Kinds are told apart by the address of a static member per class, so a cast needs no run-time
 * type information. A line of -1 means there is no position, as for failures on a tree.
 */
#include "llk/recognition_exceptions.h"

#include <cstdio>
#include <string>

#include "llk/char_scanner.h"

namespace llk {
namespace {

constexpr int kFirstPrintable = 32;
constexpr int kLastPrintable = 126;
// Found text of a mismatch, between the apostrophes of the message templates.
std::string Found(const std::string& found) { return ", found '" + found + "'"; }

}  // namespace

// Each class gets its own `s_typeId`, whose address is the identity; the value 0 plays no part.
// IsKindOf compares and then asks the base, so a CharStreamIOException asked about
// CharStreamException finds no match at its own level and a match one level up.
#define LLK_DEFINE_KIND(Class, Base)                  \
  const char Class::s_typeId = 0;                     \
  bool Class::IsKindOf(const void* kind) const {      \
    return kind == &s_typeId || Base::IsKindOf(kind); \
  }                                                   \
  Class* Class::DynamicCast(LLkException* e) { return KindCast<Class>(e); }

// The second argument must be the direct base. Naming a class higher up would skip a level, and
// casts to the skipped kind would fail.
LLK_DEFINE_KIND(RecognitionException, LLkException)
LLK_DEFINE_KIND(MismatchedTokenException, RecognitionException)
LLK_DEFINE_KIND(MismatchedCharException, RecognitionException)
LLK_DEFINE_KIND(NoViableAltException, RecognitionException)
LLK_DEFINE_KIND(NoViableAltForCharException, RecognitionException)
LLK_DEFINE_KIND(TokenStreamException, LLkException)
LLK_DEFINE_KIND(TokenStreamIOException, TokenStreamException)
LLK_DEFINE_KIND(TokenStreamRecognitionException, TokenStreamException)
LLK_DEFINE_KIND(CharStreamException, LLkException)
LLK_DEFINE_KIND(CharStreamIOException, CharStreamException)

#undef LLK_DEFINE_KIND

std::string charName(int c) {
  if (c == -1) return "EOF";
  // The C locale's printable range: under the locale the JVM sets from the environment the C
  // library would call bytes above 127 printable too.
  if (c >= kFirstPrintable && c <= kLastPrintable)
    return std::string{'\'', static_cast<char>(c), '\''};
  // Other values are shown with at least two hex digits: 10 gives 0x0A, 200 gives 0xC8. With a
  // 32-bit unsigned the longest text is ten characters and a terminator, so 16 bytes are enough.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(c));
  return buf;
}

std::string operator+(const std::string& s, int i) { return s + std::to_string(i); }

RecognitionException::RecognitionException(const std::string& text, const std::string& file, int ln,
                                           int col)
    : LLkException(text), filename(file), line(ln), column(col) {}

std::string RecognitionException::toString() const {
  // getMessage is virtual, so a derived class's wording follows the position without a toString of
  // its own.
  return getFileLineColumnString() + getMessage();
}

std::string RecognitionException::getFilename() const { return filename; }
int RecognitionException::getLine() const { return line; }
int RecognitionException::getColumn() const { return column; }

std::string RecognitionException::getFileLineColumnString() const {
  std::string s;
  if (!filename.empty()) s += filename + ":";
  if (line != -1) {
    if (filename.empty()) s += "line ";
    s += std::to_string(line);
    if (column != -1) s += ":" + std::to_string(column);
    s += ":";
  }
  return s + " ";
}

// `t` must not be null, as its position is read at once. The name table is consulted only when
// getMessage runs, so it has to stay valid as long as the message may be asked for.
MismatchedTokenException::MismatchedTokenException(const char* const* names, int nameCount,
                                                   const RefCount<Token>& t, int x, bool notFlag,
                                                   const std::string& file)
    : RecognitionException("Mismatched Token", file, t->getLine(), t->getColumn()),
      token(t),
      foundText(t->getText()),
      mismatchKind(notFlag ? kMismatchNotToken : kMismatchToken),
      expected(x),
      tokenNameTable(names),
      tokenNameCount(nameCount) {}

MismatchedTokenException::MismatchedTokenException(const char* const* names, int nameCount,
                                                   const RefCount<Token>& t, const BitSet& s,
                                                   bool notFlag, const std::string& file)
    : RecognitionException("Mismatched Token", file, t->getLine(), t->getColumn()),
      token(t),
      foundText(t->getText()),
      mismatchKind(notFlag ? kMismatchNotSet : kMismatchSet),
      expectedSet(s),
      tokenNameTable(names),
      tokenNameCount(nameCount) {}

MismatchedTokenException::MismatchedTokenException()
    : RecognitionException("Mismatched Token: expecting any AST node", "<AST>", -1, -1) {}

std::string MismatchedTokenException::tokenName(int t) const {
  if (t == kInvalidTokenType) return "<Set of tokens>";
  // Types outside the table are printed as numbers instead of being looked up: with 73 names, type
  // 73 gives "<73>".
  if (t < 0 || t >= tokenNameCount) return "<" + std::to_string(t) + ">";
  return tokenNameTable[t];
}

std::string MismatchedTokenException::getMessage() const {
  switch (mismatchKind) {
    case kMismatchToken:
      return "expecting " + tokenName(expected) + Found(foundText);
    case kMismatchNotToken:
      return "expecting anything but " + tokenName(expected) + "; got it anyway";
    case kMismatchRange:
      return "expecting token in range: " + tokenName(expected) + ".." + tokenName(upperBound) +
             Found(foundText);
    case kMismatchNotRange:
      return "expecting token NOT in range: " + tokenName(expected) + ".." + tokenName(upperBound) +
             Found(foundText);
    case kMismatchSet:
    case kMismatchNotSet: {
      std::string s =
          mismatchKind == kMismatchNotSet ? "expecting NOT one of (" : "expecting one of (";
      // A space precedes each name, the first too, as in "expecting one of ( EOF RPAREN COMMA),
      // found 'x'".
      for (unsigned member : expectedSet.toArray()) s += " " + tokenName(static_cast<int>(member));
      return s + ")" + Found(foundText);
    }
    default:
      return message;
  }
}

// `s` must not be null. The position is read from the scanner during construction, so the
// exception has to be made before the scanner moves on.
MismatchedCharException::MismatchedCharException(int c, int x, bool notFlag, const CharScanner* s)
    : RecognitionException("Mismatched char", s->getFilename(), s->getLine(), s->getColumn()),
      mismatchKind(notFlag ? kMismatchNotToken : kMismatchToken),
      found(c),
      expected(x),
      scanner(s) {}

// `expected` doubles as the lower bound of the range.
MismatchedCharException::MismatchedCharException(int c, int lower, int upper, bool notFlag,
                                                 const CharScanner* s)
    : RecognitionException("Mismatched char", s->getFilename(), s->getLine(), s->getColumn()),
      mismatchKind(notFlag ? kMismatchNotRange : kMismatchRange),
      found(c),
      expected(lower),
      upperBound(upper),
      scanner(s) {}

MismatchedCharException::MismatchedCharException(int c, const BitSet& set, bool notFlag,
                                                 const CharScanner* s)
    : RecognitionException("Mismatched char", s->getFilename(), s->getLine(), s->getColumn()),
      mismatchKind(notFlag ? kMismatchNotSet : kMismatchSet),
      found(c),
      expectedSet(set),
      scanner(s) {}

std::string MismatchedCharException::getMessage() const {
  // Opens with the apostrophe that closes the name before it: with 10 expected and -1 found, the
  // message is "expecting '0x0A', found 'EOF'".
  const std::string found_text = "', found '" + charName(found) + "'";
  switch (mismatchKind) {
    case kMismatchToken:
      return "expecting '" + charName(expected) + found_text;
    case kMismatchNotToken:
      return "expecting anything but '" + charName(expected) + "'; got it anyway";
    case kMismatchRange:
      return "expecting token in range: '" + charName(expected) + "'..'" + charName(upperBound) +
             found_text;
    case kMismatchNotRange:
      return "expecting token NOT in range: " + charName(expected) + "'..'" + charName(upperBound) +
             found_text;
    case kMismatchSet:
    case kMismatchNotSet: {
      std::string s =
          mismatchKind == kMismatchNotSet ? "expecting NOT one of (" : "expecting one of (";
      for (unsigned member : expectedSet.toArray()) {
        s += " '" + charName(static_cast<int>(member)) + "'";
      }
      return s + ")" + Found(charName(found));
    }
    default:
      return message;
  }
}

NoViableAltException::NoViableAltException(const RefCount<Token>& t, const std::string& file)
    : RecognitionException("NoViableAlt", file, t->getLine(), t->getColumn()), token(t) {}

NoViableAltException::NoViableAltException(const RefAST& a)
    : RecognitionException("NoViableAlt", "<AST>", -1, -1), node(a) {}

std::string NoViableAltException::getMessage() const {
  // The token decides first. An exception built from a tree node has no token, and a null node
  // there gives the last text, the end of a subtree.
  if (token) {
    if (token->getType() == kEofTokenType) return "unexpected end of file";
    if (token->getType() == kNullTreeLookahead) return "unexpected end of tree";
    return "unexpected token: " + token->getText();
  }
  if (node) return "unexpected AST node: " + node->toString();
  return "unexpected end of subtree";
}

NoViableAltForCharException::NoViableAltForCharException(int c, const std::string& file, int ln,
                                                         int col)
    : RecognitionException("NoViableAlt", file, ln, col), found(c) {}

std::string NoViableAltForCharException::getMessage() const {
  return "unexpected char: " + charName(found);
}

// The text of `r` is taken now, in the wording of its own class, and becomes this exception's
// message. File, line and column are asked of `recognition` later.
TokenStreamRecognitionException::TokenStreamRecognitionException(const RecognitionException& r)
    : TokenStreamException(r.getMessage()), recognition(r) {}

// Puts the wrapped exception's position in front, since this class is no RecognitionException and
// inherits none from there.
std::string TokenStreamRecognitionException::toString() const {
  return recognition.getFileLineColumnString() + getMessage();
}

std::string TokenStreamRecognitionException::getFilename() const {
  return recognition.getFilename();
}
int TokenStreamRecognitionException::getLine() const { return recognition.getLine(); }
int TokenStreamRecognitionException::getColumn() const { return recognition.getColumn(); }

}  // namespace llk
