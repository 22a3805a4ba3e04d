// The parser of the expression language: reads the expression scanner's tokens
// and builds the syntax tree that the tree walker turns into an expression
// tree. Syntax errors are collected in `errors` (the parse resynchronises and
// goes on); an exception still pending after `statement` (a scanner failure) is
// the caller's to read.
//
// Two limits keep hostile texts cheap: the outcome of the cast guess is
// remembered per token position, with where a cast's trial ended, so stacked
// '(a)' prefixes are tried once each and a trial steps over the casts already
// tried inside it, and the nesting of the constructs that add a tree level (parentheses,
// argument lists and each further argument, indexes, '?:', unary operators,
// casts) stops past
// `kMaxNesting`, setting `too_complex` (which no guess clears), so the parse
// never recurses deeper than a text the walker would accept.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_PARSER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_PARSER_H_

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "llk/ast_factory.h"
#include "llk/bit_set.h"
#include "llk/parser.h"
#include "llk/token_stream.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer_token_types.h"

namespace zuraradi::zuvo {

using JavaExpressionParserTokenTypes = JavaExpressionLexerTokenTypes;

// The names of the token types 0 to 72, indexed by type; entry 73 is null.
const char *const *JavaExpressionTokenNames();

class JavaExpressionParser : public llk::LLkParser, public JavaExpressionParserTokenTypes {
 public:
  static constexpr int kMaxNesting = 25;

  explicit JavaExpressionParser(llk::TokenStream &stream);

  void initializeASTFactory(llk::ASTFactory &f);
  const char *const *getTokenNames() const override;
  int getNumTokens() const override;
  const char *getTokenName(int t) const override;
  void reportError(const llk::RecognitionException &e) override;
  void reportError(const std::string &s) override;
  void consume() override;
  // Lookahead; a scanner failure met while guessing is remembered (see GuessCast).
  int LA(int i) override;
  llk::RefCount<llk::Token> LT(int i) override;

  // The rules; each leaves its tree in `returnTree`.
  void statement();
  void expression();
  void conditionalExpression();
  void conditionalOrExpression();
  void conditionalAndExpression();
  void inclusiveOrExpression();
  void exclusiveOrExpression();
  void andExpression();
  void equalityExpression();
  void instanceofExpression();
  void relationalExpression();
  void classOrInterfaceType();
  void shiftExpression();
  void additiveExpression();
  void multiplicativeExpression();
  void unaryExpression();
  void unaryExpressionNotPlusMinus();
  void castExpression();
  void primary();
  void selector();
  void arguments();
  void expressionList();
  void literal();

  llk::RefAST getAST() const { return returnTree; }
  bool too_complex() const { return too_complex_; }

  std::list<std::string> errors;
  llk::ASTFactory factory;

 private:
  class Nesting;

  bool Failed() const { return ActiveException() != nullptr; }
  bool Building() const { return inputState->guessLevel == 0; }
  // Stores a no-viable-alternative exception at LT(1).
  void NoViableAlternative();
  // The epilogue of a rule: reports and recovers from a recognition error at
  // guess level 0.
  void Recover(const llk::BitSet &recovery);
  // The new node of type `type` and text `text` becomes the parent of all built
  // so far.
  void Wrap(llk::ASTPair *pair, int type, const char *text);
  // Links the last finished rule's tree as the next child at guess level 0.
  void AddRuleTree(llk::ASTPair *pair);
  // Gives LT(1) a node (as the next child or, with `root`, as the new root),
  // then matches it.
  void MatchWithNode(llk::ASTPair *pair, int type, bool root);
  // A binary rule: `operand`, then a loop over the operators in `operators`.
  void BinaryLevel(void (JavaExpressionParser::*operand)(), const llk::BitSet &operators,
                   const llk::BitSet &recovery);
  // Whether a cast expression starts at LT(1), tried once per token position.
  // A scanner failure met during the trial stays pending afterwards (the text
  // is refused), although the trial itself may have replaced it.
  bool GuessCast();
  // While guessing, steps over a cast at LT(1) that an earlier trial at the
  // same position and nesting parsed to its end, and says whether it did. The
  // rules read nothing but the tokens and the nesting, so a second trial would
  // end at the same token; stepping over keeps stacked casts linear.
  bool SkipGuessedCast();
  // Notes a scanner failure pending while guessing.
  void NoteGuessScannerFailure();

  int position_ = 0;  // tokens consumed so far
  int nesting_ = 0;
  bool too_complex_ = false;
  bool guess_scanner_failed_ = false;
  std::string guess_scanner_message_;
  // The outcome of a cast guess; for a cast, where its trial ended and the
  // nesting it started at.
  struct CastGuess {
    bool known = false;
    bool cast = false;
    int end = 0;
    int nesting = 0;
  };
  // The guess made at a token position, if any.
  const CastGuess *KnownGuess(int position) const {
    const auto at = static_cast<size_t>(position);
    return at < cast_guesses_.size() && cast_guesses_[at].known ? &cast_guesses_[at] : nullptr;
  }
  // Indexed by token position.
  std::vector<CastGuess> cast_guesses_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_PARSER_H_
