// The base of generated tree walkers: the walking position handed from rule to rule, the `match`
// primitives with which rules check node types, and default error reports and tracing.
//
// Like the scanner and the parser, a tree parser never throws: a failed match stores an exception
// in the tree parser's own exception cell (not shared with the scanner or the parser of the same
// compilation) and returns; the rule tests the cell after each match. Rules read a null position as
// `ASTNULL`, the end-of-children marker, on which every match fails.
//
// Not thread-safe: a tree parser belongs to one walk on one thread. `ASTNULL` is made during static
// initialisation, held in a permanent record and never written, so any thread may read it.
#ifndef LLK_TREE_PARSER_H_
#define LLK_TREE_PARSER_H_

#include <string>

#include "llk/ast.h"
#include "llk/ast_factory.h"
#include "llk/bit_set.h"
#include "llk/exception_slot.h"
#include "llk/recognition_exceptions.h"
#include "llk/ref_count.h"

namespace llk {

// The walker's input state, shareable between walkers.
class TreeParserInputState {
 public:
  TreeParserInputState() = default;
  TreeParserInputState(const TreeParserInputState&) = delete;
  TreeParserInputState& operator=(const TreeParserInputState&) = delete;
  virtual ~TreeParserInputState();

  int guessLevel = 0;  // 0 = walking for real
};

class TreeParser : public ExceptionSlot {
 public:
  // The one end-of-children node (type NULL_TREE_LOOKAHEAD), in a permanent record.
  static const RefAST ASTNULL;

  // Attaches itself to its own exception cell, with a fresh input state.
  TreeParser();
  // Detaches (destroying a pending exception) before anything else goes.
  ~TreeParser() override;

  // Fails, storing a MismatchedTokenException ("expecting any AST node"), unless `t` is a real node
  // (not null, not ASTNULL) whose type is a member of `set`. Consumes nothing either way.
  virtual void match(const RefAST& t, const BitSet& set);
  virtual void setASTFactory(ASTFactory* factory);
  virtual ASTFactory* getASTFactory() const;
  virtual const char* getTokenName(int t) const = 0;
  virtual int getNumTokens() const = 0;
  // Diagnostics on standard error; the system's walker overrides both reportError forms.
  virtual void reportError(const RecognitionException& e);
  virtual void reportError(const std::string& s);
  virtual void reportWarning(const std::string& s);
  // Trace output on standard output.
  virtual void traceIndent();
  virtual void traceIn(const char* rname, const RefAST& t);
  virtual void traceOut(const char* rname, const RefAST& t);
  // As the set form, for one type, or for any type but `type`.
  virtual void match(const RefAST& t, int type);
  virtual void matchNot(const RefAST& t, int type);

  RefCount<TreeParserInputState> getInputState() const { return inputState; }
  int getTraceLevel() const { return traceLevel; }

 protected:
  LLkException* exceptionCell = nullptr;
  RefAST retTree;  // the position after the last rule run
  ASTFactory* nodeFactory = nullptr;
  RefCount<TreeParserInputState> inputState;
  int traceLevel = 0;

 private:
  // A real node: neither null nor ASTNULL.
  static bool IsNode(const RefAST& t);
  void Mismatch();
  void TraceLine(const char* prefix, const char* rname, const RefAST& t);
};

}  // namespace llk

#endif  // LLK_TREE_PARSER_H_
