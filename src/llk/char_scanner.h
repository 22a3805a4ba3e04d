// The base of generated lexers: character lookahead, match operations that report into the
// exception cell, the text of the token being built, columns and tab stops, token objects and the
// table of literal texts.
//
// Characters are ints: a byte 0..255, or -1 at end of input. A failing match stores a
// MismatchedCharException (at the offending character's position) with `SetException`, consumes
// nothing and returns; callers test `ActiveException` after every call that can fail.
//
// While the guess level is above 0 (speculative matching: mark, raise the level, match, rewind,
// lower it) consumed characters leave `text`, the column and the line alone.
//
// Not thread-safe: a scanner, its state and its buffer belong to one compilation on one thread.
#ifndef LLK_CHAR_SCANNER_H_
#define LLK_CHAR_SCANNER_H_

#include <map>
#include <string>

#include "llk/bit_set.h"
#include "llk/exception_slot.h"
#include "llk/input_buffer.h"
#include "llk/lexer_input_state.h"
#include "llk/recognition_exceptions.h"
#include "llk/ref_count.h"
#include "llk/token.h"
#include "llk/token_stream.h"

namespace llk {

class CharScanner;

// Orders the literals of a scanner: byte strings when its literals are case-sensitive, else as
// the C library's strcasecmp.
class CharScannerLiteralsLess {
 public:
  explicit CharScannerLiteralsLess(const CharScanner* s) : scanner(s) {}
  bool operator()(const std::string& a, const std::string& b) const;

 private:
  const CharScanner* scanner;
};

class CharScanner : public TokenStream {
 public:
  using TokenFactory = RefCount<Token> (*)();

  // Over `buffer`, which a new input state owns and destroys.
  CharScanner(InputBuffer* buffer, bool caseSensitive);
  ~CharScanner() override;

  RefCount<Token> nextToken() override = 0;

  // The i-th character ahead (i >= 1), folded to lower case when not case-sensitive.
  virtual int LA(int i);
  // Adds to the text while keepText is set.
  virtual void append(char c);
  virtual void append(const std::string& s);
  virtual void commit();
  // Adds LA(1) to the text and advances the column (to the next tab stop for a tab) unless
  // guessing, then consumes it.
  virtual void consume();
  // Consumes until LA(1) is c (or a member of the set), or end of input.
  virtual void consumeUntil(int c);
  virtual void consumeUntil(const BitSet& set);
  virtual int mark();
  virtual void rewind(int pos);
  virtual void match(int c);
  virtual void match(const BitSet& set);
  // Byte by byte; the bytes before the first difference stay consumed.
  virtual void match(const std::string& s);
  virtual void matchNot(int c);
  // lo <= LA(1) <= hi as signed ints, so end of input never matches.
  virtual void matchRange(int lo, int hi);
  virtual bool getCaseSensitive() const;
  virtual void setCaseSensitive(bool t);
  virtual bool getCaseSensitiveLiterals() const = 0;
  virtual int getLine() const;
  virtual void setLine(int l);
  virtual int getColumn() const;
  virtual void setColumn(int c);
  virtual const std::string& getFilename() const;
  virtual void setFilename(const std::string& f);
  virtual bool getCommitToPath() const;
  virtual void setCommitToPath(bool commit);
  virtual const std::string& getText() const;
  virtual void setText(const std::string& s);
  // Empties the text; the next token starts at the current position.
  virtual void resetText();
  virtual RefCount<Token> getTokenObject() const;
  virtual void newline();
  // The column moves to the next tab stop.
  virtual void tab();
  // Diagnostics on standard error; the expression pipeline never calls them.
  virtual void reportError(const RecognitionException& e);
  virtual void reportError(const std::string& s);
  virtual void reportWarning(const std::string& s);
  virtual InputBuffer& getInputBuffer();
  virtual RefCount<LexerInputState> getInputState() const;
  virtual void setInputState(const RefCount<LexerInputState>& state);
  virtual void setTokenObjectFactory(TokenFactory factory);
  // The literal type of the current text (or of s), or t when it is no literal.
  virtual int testLiteralsTable(int t) const;
  virtual int testLiteralsTable(const std::string& s, int t) const;
  virtual int toLower(int c) const;
  // Called just before the end-of-file token is made; does nothing here.
  virtual void uponEOF();
  // Trace output on standard output; no generated rule of the system calls them.
  virtual void traceIndent();
  virtual void traceIn(const char* rname);
  virtual void traceOut(const char* rname);
  // A new token of type t starting where the current token began.
  virtual RefCount<Token> makeToken(int t);

 protected:
  std::string text;
  bool keepText = true;
  TokenFactory tokenObjectFactory = &CommonToken::factory;
  bool caseSensitive;
  std::map<std::string, int, CharScannerLiteralsLess> literals;
  RefCount<Token> tokenObject;
  RefCount<LexerInputState> inputState;

 private:
  bool commitToPath = false;
  int tabSize = 8;
  int traceLevel = 0;
};

}  // namespace llk

#endif  // LLK_CHAR_SCANNER_H_
