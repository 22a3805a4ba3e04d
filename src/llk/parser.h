// The base of generated token parsers: lookahead access, matching into the exception cell,
// resynchronisation, syntactic guesses, error reports and tracing.
//
// A parser owns the exception cell of its compilation. Its constructor attaches the whole chain to
// that cell: the parser, its input state, the token buffer and the token stream (the scanner).
// Its destructor first detaches the chain, destroying a pending exception, so a scanner that
// outlives the parser never touches the cell again.
//
// A failed match stores a MismatchedTokenException and consumes nothing. While an exception is
// pending the token buffer answers end of input (type 1), so `match(1)` succeeds and every other
// match replaces the pending exception.
//
// Syntactic guesses: m = mark(), guess level + 1; run the trial rule (while the level is above 0
// rules build no nodes and report nothing, so a failure stays pending); if an exception is
// pending, ClearException and the guess failed; either way rewind(m) and lower the level.
//
// Not thread-safe: a parser, its input state, token buffer and cell belong to one compilation.
#ifndef LLK_PARSER_H_
#define LLK_PARSER_H_

#include <string>

#include "llk/ast.h"
#include "llk/ast_factory.h"
#include "llk/bit_set.h"
#include "llk/exception_slot.h"
#include "llk/recognition_exceptions.h"
#include "llk/ref_count.h"
#include "llk/token.h"
#include "llk/token_buffer.h"

namespace llk {

// The parser's input and guess level, shareable between parsers.
class ParserInputState : public ExceptionSlot {
 public:
  // Over `buffer`, which the state destroys when `owns` is set.
  ParserInputState(TokenBuffer* buffer, bool owns) : input(buffer), ownsInput(owns) {}
  ~ParserInputState() override;

  // Attaches itself, then the token buffer (and through it the stream), to `cell`.
  void SetExceptionSlot(LLkException** cell) override;

  int guessLevel = 0;  // 0 = parsing for real
  std::string filename;
  TokenBuffer* input;
  bool ownsInput;
};

class Parser : public ExceptionSlot {
 public:
  // Over `buffer`, which a new input state owns; attaches the chain to the parser's own cell.
  explicit Parser(TokenBuffer* buffer);
  ~Parser() override;

  // Attaches itself, then its input state's chain, to `cell`.
  void SetExceptionSlot(LLkException** cell) override;

  virtual int LA(int i) = 0;
  virtual RefCount<Token> LT(int i) = 0;
  virtual void setASTNodeFactory(ASTFactory* factory);
  virtual void setASTFactory(ASTFactory* factory);
  virtual ASTFactory* getASTFactory();
  virtual const std::string& getFilename() const;
  virtual void setFilename(const std::string& f);
  virtual void setInputState(const RefCount<ParserInputState>& state);
  virtual RefCount<ParserInputState> getInputState() const;
  virtual void consume() = 0;
  // Consumes until LA(1) is t (or a member of the set) or end of input (1).
  virtual void consumeUntil(int t);
  virtual void consumeUntil(const BitSet& set);
  virtual void match(int t);
  virtual void matchNot(int t);
  virtual void match(const BitSet& set);
  virtual int mark();
  virtual void rewind(int pos);
  // Diagnostics on standard error; the system's own parsers override both reportError.
  virtual void reportError(const RecognitionException& e);
  virtual void reportError(const std::string& s);
  virtual void reportWarning(const std::string& s);
  virtual const char* getTokenName(int t) const = 0;
  virtual const char* const* getTokenNames() const = 0;
  virtual int getNumTokens() const = 0;
  // Trace output on standard output; generated parsers of the system never call them.
  virtual void traceIndent();
  virtual void traceIn(const char* rname);
  virtual void traceOut(const char* rname);

 protected:
  LLkException* exceptionCell = nullptr;
  RefCount<ParserInputState> inputState;
  RefAST returnTree;  // tree of the last rule that finished without a pending exception
  ASTFactory* nodeFactory = nullptr;
  int traceLevel = 0;

 private:
  void Mismatch(int t, bool notFlag);
};

// A parser with a fixed lookahead depth over a token buffer it makes.
class LLkParser : public Parser {
 public:
  // A new token buffer over `stream` (not owned), owned by the input state.
  LLkParser(TokenStream& stream, int k);

  int LA(int i) override;
  RefCount<Token> LT(int i) override;
  void consume() override;
  void traceIn(const char* rname) override;
  void traceOut(const char* rname) override;
  // The indentation, prefix and rule name, the guess mark and the text of each lookahead token.
  void trace(const char* prefix, const char* rname);

 protected:
  int lookaheadDepth;
};

}  // namespace llk

#endif  // LLK_PARSER_H_
