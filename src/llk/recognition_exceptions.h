// The exceptions the recognisers store in the exception cell, and the texts they produce.
//
// Texts are computed on request from the fields the constructor recorded. `toString` of a
// recognition exception is its position prefix ("file:line:column: ", parts left out when
// unknown) followed by `getMessage`.
//
// Kinds: RecognitionException (MismatchedTokenException, MismatchedCharException,
// NoViableAltException, NoViableAltForCharException); TokenStreamException
// (TokenStreamIOException, TokenStreamRecognitionException); CharStreamException
// (CharStreamIOException), which the character source never raises. The scanner wraps its
// recognition failures as TokenStreamRecognitionException, which is not a RecognitionException, so
// no parser rule reports or clears it.
#ifndef LLK_RECOGNITION_EXCEPTIONS_H_
#define LLK_RECOGNITION_EXCEPTIONS_H_

#include <string>

#include "llk/ast.h"
#include "llk/bit_set.h"
#include "llk/exception_slot.h"
#include "llk/ref_count.h"
#include "llk/token.h"

namespace llk {

class CharScanner;

// What a mismatch expected.
enum MismatchKind {
  kMismatchNone = 0,
  kMismatchToken = 1,     // one value
  kMismatchNotToken = 2,  // anything but one value
  kMismatchRange = 3,
  kMismatchNotRange = 4,
  kMismatchSet = 5,
  kMismatchNotSet = 6,
};

// -1 "EOF"; 32 to 126 the character between apostrophes (whatever the process's locale); any other
// value "0x" and upper-case hex digits, at least two.
std::string charName(int c);

// s followed by i in decimal.
std::string operator+(const std::string& s, int i);

class RecognitionException : public LLkException {
 public:
  RecognitionException(const std::string& text, const std::string& file, int ln, int col);

  // The position prefix followed by getMessage.
  std::string toString() const override;
  bool IsKindOf(const void* kind) const override;
  virtual std::string getFilename() const;
  virtual int getLine() const;
  virtual int getColumn() const;
  // "file:" when there is a file name; "line " (without a file name), the line, ":column" when
  // known and ":" when the line is known; always a final blank.
  virtual std::string getFileLineColumnString() const;

  static RecognitionException* DynamicCast(LLkException* e);
  static const char s_typeId;

 protected:
  std::string filename;
  int line;
  int column;
};

class MismatchedTokenException : public RecognitionException {
 public:
  // Found `token`, expected type x (or anything but x).
  MismatchedTokenException(const char* const* names, int nameCount, const RefCount<Token>& token,
                           int x, bool notFlag, const std::string& file);
  // Found `token`, expected a member of s (or a non-member).
  MismatchedTokenException(const char* const* names, int nameCount, const RefCount<Token>& token,
                           const BitSet& s, bool notFlag, const std::string& file);
  // The tree walker's "expecting any AST node".
  MismatchedTokenException();

  std::string getMessage() const override;
  bool IsKindOf(const void* kind) const override;

  static MismatchedTokenException* DynamicCast(LLkException* e);
  static const char s_typeId;

 private:
  std::string tokenName(int t) const;

  RefCount<Token> token;
  RefAST node;
  std::string foundText;
  int mismatchKind = kMismatchNone;
  int expected = 0;
  int upperBound = 0;
  BitSet expectedSet;
  const char* const* tokenNameTable = nullptr;
  int tokenNameCount = 0;
};

class MismatchedCharException : public RecognitionException {
 public:
  // Found c, expected x (or anything but x); the position is the scanner's.
  MismatchedCharException(int c, int x, bool notFlag, const CharScanner* scanner);
  // Found c, expected lower..upper (or outside it).
  MismatchedCharException(int c, int lower, int upper, bool notFlag, const CharScanner* scanner);
  // Found c, expected a member of s (or a non-member).
  MismatchedCharException(int c, const BitSet& s, bool notFlag, const CharScanner* scanner);

  std::string getMessage() const override;
  bool IsKindOf(const void* kind) const override;
  int getFound() const { return found; }
  int getMismatchKind() const { return mismatchKind; }

  static MismatchedCharException* DynamicCast(LLkException* e);
  static const char s_typeId;

 private:
  int mismatchKind;
  int found;
  int expected = 0;
  int upperBound = 0;
  BitSet expectedSet;
  [[maybe_unused]] const CharScanner* scanner;  // recorded, not read
};

class NoViableAltException : public RecognitionException {
 public:
  NoViableAltException(const RefCount<Token>& t, const std::string& file);
  explicit NoViableAltException(const RefAST& a);

  std::string getMessage() const override;
  bool IsKindOf(const void* kind) const override;

  static NoViableAltException* DynamicCast(LLkException* e);
  static const char s_typeId;

 private:
  RefCount<Token> token;
  RefAST node;
};

class NoViableAltForCharException : public RecognitionException {
 public:
  NoViableAltForCharException(int c, const std::string& file, int ln, int col);

  // "unexpected char: " and the character's name.
  std::string getMessage() const override;
  bool IsKindOf(const void* kind) const override;

  static NoViableAltForCharException* DynamicCast(LLkException* e);
  static const char s_typeId;

 private:
  int found;
};

class TokenStreamException : public LLkException {
 public:
  explicit TokenStreamException(const std::string& text) : LLkException(text) {}
  bool IsKindOf(const void* kind) const override;

  static TokenStreamException* DynamicCast(LLkException* e);
  static const char s_typeId;
};

class TokenStreamIOException : public TokenStreamException {
 public:
  explicit TokenStreamIOException(const std::string& text) : TokenStreamException(text) {}
  bool IsKindOf(const void* kind) const override;

  static TokenStreamIOException* DynamicCast(LLkException* e);
  static const char s_typeId;
};

// A scanner's recognition failure on its way to the caller: r's message, and a copy of r's
// position for toString.
class TokenStreamRecognitionException : public TokenStreamException {
 public:
  explicit TokenStreamRecognitionException(const RecognitionException& r);

  std::string toString() const override;
  bool IsKindOf(const void* kind) const override;
  virtual std::string getFilename() const;
  virtual int getLine() const;
  virtual int getColumn() const;

  static TokenStreamRecognitionException* DynamicCast(LLkException* e);
  static const char s_typeId;

 private:
  RecognitionException recognition;
};

class CharStreamException : public LLkException {
 public:
  explicit CharStreamException(const std::string& text) : LLkException(text) {}
  bool IsKindOf(const void* kind) const override;

  static CharStreamException* DynamicCast(LLkException* e);
  static const char s_typeId;
};

class CharStreamIOException : public CharStreamException {
 public:
  explicit CharStreamIOException(const std::string& text) : CharStreamException(text) {}
  bool IsKindOf(const void* kind) const override;

  static CharStreamIOException* DynamicCast(LLkException* e);
  static const char s_typeId;
};

}  // namespace llk

#endif  // LLK_RECOGNITION_EXCEPTIONS_H_
