// The lexer of debugger expressions: cuts the text (bytes, at most 2048 of them) into the tokens
// of a Java expression subset for the expression parser.
//
// It only delimits and classifies: a token's text is its raw characters (quotes of character and
// string literals left out, escape sequences as written), but for an identifier's, which is the
// JVM's modified UTF-8 of the name (its non-ASCII letters given in UTF-8), as the JVM names
// classes, fields, methods and locals; every token is on line 1 at the column
// of its first character (tab stops every 8). White space and comments are skipped. "++" and
// "--", Java's increment and decrement, which the subset lacks, fail at their first character.
//
// Failures never throw: a recognition failure is stored in the exception cell the lexer is
// attached to (by the parser built on it) as a TokenStreamRecognitionException, and `nextToken`
// returns an empty reference.
//
// Not thread-safe: a lexer serves one compilation. The character sets are built at start-up and
// only read afterwards.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_LEXER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_LEXER_H_

#include <istream>
#include <string>
#include <string_view>

#include "llk/bit_set.h"
#include "llk/char_scanner.h"
#include "llk/exception_slot.h"
#include "llk/ref_count.h"
#include "llk/token.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer_token_types.h"

namespace zuraradi {
namespace zuvo {

class JavaExpressionLexer : public llk::CharScanner, public JavaExpressionLexerTokenTypes {
 public:
  // Over `in`, which must outlive the lexer.
  explicit JavaExpressionLexer(std::istream& in);
  // Over `text`, which must outlive the lexer; the same tokens as over a stream of it.
  explicit JavaExpressionLexer(std::string_view text);
  ~JavaExpressionLexer() override;

  // The next token; the end-of-file token (type 1, empty text) at the end and at every call
  // after it; an empty reference with an exception in the cell on failure.
  llk::RefCount<llk::Token> nextToken() override;
  bool getCaseSensitiveLiterals() const override;
  // The keyword type of `s` (null, true, false, instanceof), or t. A fixed table rather than the
  // scanner's per-instance map, which each lexer would have to build.
  using llk::CharScanner::testLiteralsTable;
  int testLiteralsTable(const std::string& s, int t) const override;

  // A rule operation.
  using Rule = void (JavaExpressionLexer::*)(bool createToken);

  // One operation per token kind and sub-rule. Each matches at the current position, adding to
  // the text; with createToken set (and unless the rule skips its input) it leaves its token in
  // `tokenObject`. Each returns at once when a match fails.
  void mWS(bool createToken);
  void mStringLiteral(bool createToken);
  void mCharacterLiteral(bool createToken);
  void mIdentifier(bool createToken);
  void mNumericLiteral(bool createToken);
  void mHexDigit(bool createToken);
  void mOctDigit(bool createToken);
  void mZeroToThree(bool createToken);
  void mStringCharacters(bool createToken);
  void mStringCharacter(bool createToken);
  void mEscapeSequence(bool createToken);
  void mOctalEscape(bool createToken);
  void mUnicodeEscape(bool createToken);
  void mCOMMENT(bool createToken);
  void mLINE_COMMENT(bool createToken);
  // Separators and operators.
  void mLPAREN(bool createToken);
  void mRPAREN(bool createToken);
  void mLBRACE(bool createToken);
  void mRBRACE(bool createToken);
  void mLBRACK(bool createToken);
  void mRBRACK(bool createToken);
  void mSEMI(bool createToken);
  void mCOMMA(bool createToken);
  void mASSIGN(bool createToken);
  void mCMP_GT(bool createToken);
  void mCMP_LT(bool createToken);
  void mBANG(bool createToken);
  void mTILDE(bool createToken);
  void mQUESTION(bool createToken);
  void mCOLON(bool createToken);
  void mEQUAL(bool createToken);
  void mCMP_LE(bool createToken);
  void mCMP_GE(bool createToken);
  void mNOTEQUAL(bool createToken);
  void mAND(bool createToken);
  void mOR(bool createToken);
  void mADD(bool createToken);
  void mSUB(bool createToken);
  void mMUL(bool createToken);
  void mDIV(bool createToken);
  void mBITAND(bool createToken);
  void mBITOR(bool createToken);
  void mCARET(bool createToken);
  void mMOD(bool createToken);
  void mSHIFT_LEFT(bool createToken);
  void mSHIFT_RIGHT_S(bool createToken);
  void mSHIFT_RIGHT_U(bool createToken);

  // Character sets (see the source for their members).
  static const llk::BitSet _tokenSet_0;
  static const llk::BitSet _tokenSet_1;
  static const llk::BitSet _tokenSet_2;
  static const llk::BitSet _tokenSet_3;
  static const llk::BitSet _tokenSet_4;
  static const llk::BitSet _tokenSet_5;
  static const llk::BitSet _tokenSet_6;
  static const llk::BitSet _tokenSet_7;
  static const llk::BitSet _tokenSet_8;

 private:
  // The rule for the text ahead, by the dispatch order of the language; null when none fits
  // (end of input included).
  Rule ChooseRule(int c);
  // Matches a fixed operator or separator text and makes its token.
  void MatchOperator(const char* text, int type, bool createToken);
  // Makes the token of a rule that began at `begin` in the text (unless createToken is false or
  // the rule skips) and leaves it, or an empty reference, in tokenObject.
  void FinishRule(int type, size_t begin, bool createToken);
  // Speculative match: true when `shape` matches here; consumes nothing and leaves no exception.
  template <class Shape>
  bool Guess(Shape shape);
  // Stores "unexpected char" for LA(1) at the current position.
  void NoViableAlt();
  // Matches `c` without keeping it in the text.
  void MatchDropped(int c);
  // The length in bytes of the character ahead when it is a non-ASCII one that may begin
  // (`start`) or continue an identifier; 0 otherwise, malformed UTF-8 included.
  int NonAsciiIdentifierLength(bool start);
};

namespace lexer_internal {

// Replaces a pending scanner failure with its token-stream form: a recognition exception with a
// TokenStreamRecognitionException, a character-stream I/O failure with a TokenStreamIOException,
// any other character-stream failure with a TokenStreamException; other kinds stay.
void TranslateScannerException(llk::ExceptionSlot& slot);

}  // namespace lexer_internal

}  // namespace zuvo
}  // namespace zuraradi

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_LEXER_H_
