// The tree walker of the expression language: turns the syntax tree that the parser builds into an
// expression tree of JavaExpression nodes. It refuses trees deeper than `kMaxTreeDepth` before any
// rule runs, so its own recursion stays bounded; every rule recovers from a node it does not
// expect (logging "Internal parser error: ..."), and the enclosing rules then see a missing operand
// and fail in turn. `error_message` says why a walk gave nothing: the first message set in the walk
// (a refused number literal) wins over the general "Invalid expression syntax".
//
// A walker serves one walk on one thread.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_COMPILER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_COMPILER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "llk/ast.h"
#include "llk/recognition_exceptions.h"
#include "llk/tree_parser.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer_token_types.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"

namespace zuraradi::zuvo {

using JavaExpressionCompilerTokenTypes = JavaExpressionLexerTokenTypes;

class JavaExpressionCompiler : public llk::TreeParser, public JavaExpressionCompilerTokenTypes {
 public:
  // Levels a syntax tree may have, its root included.
  static constexpr int kMaxTreeDepth = 25;

  JavaExpressionCompiler() = default;
  ~JavaExpressionCompiler() override = default;

  // The expression tree of `tree` (owned by the caller), or null with `error_message` set.
  JavaExpression* Walk(const llk::RefAST& tree);
  const FormatMessageModel& error_message() const { return error_message_; }

  // Whether `node` and its descendants span at most `max_depth` levels (`node` being the first).
  static bool VerifyMaxDepth(const llk::RefAST& node, int max_depth);
  // Takes `message` over unless a message is already set.
  void SetErrorMessage(FormatMessageModel message);

  // Null for any type outside 0 to 73.
  const char* getTokenName(int t) const override;
  int getNumTokens() const override;
  // Both log an error "Internal parser error: " and the text (the exception's message).
  void reportError(const llk::RecognitionException& e) override;
  void reportError(const std::string& s) override;

  // The rules. Each walks from `t` and leaves the position after what it consumed in `retTree`;
  // the expression results are owned by the caller and null on failure.
  JavaExpression* statement(llk::RefAST t);
  JavaExpression* expression(llk::RefAST t);
  BinaryJavaExpression::Type binary_expression_token(llk::RefAST t);
  UnaryJavaExpression::Type unary_expression_token(llk::RefAST t);
  std::string type_name(llk::RefAST t);
  JavaExpressionSelector* selector(llk::RefAST t);
  JavaExpressionSelector* dotSelector(llk::RefAST t);
  MethodArguments* arguments(llk::RefAST t);

 private:
  // The epilogue of a rule whose walk left a recognition error at `t`: reports and clears it and
  // moves past `t`. False when the pending exception is of another kind (left pending).
  bool Recover(llk::RefAST t);
  // A token type and the operator it stands for.
  template <typename Op>
  struct OperatorToken {
    int token;
    Op type;
  };
  // The operator of the node at `t` in `operators`, moving past it; `none` after reporting a node
  // that stands for none of them.
  template <typename Op, size_t N>
  Op MatchOperator(llk::RefAST t, const OperatorToken<Op> (&operators)[N], Op none) {
    if (!t) t = ASTNULL;
    const int token = t->getType();
    for (const OperatorToken<Op>& op : operators) {
      if (op.token != token) continue;
      match(t, token);
      retTree = t->getNextSibling();
      return op.type;
    }
    SetException(new llk::NoViableAltException(t));
    Recover(t);
    return none;
  }
  // The end of a rule that builds `result`: with an error pending, recovers at `t` and gives null;
  // otherwise the walk goes on at `t` and the rule gives what it built.
  template <typename T>
  T* FinishRule(llk::RefAST t, std::unique_ptr<T>& result) {
    if (ActiveException() != nullptr) {
      Recover(t);
      return nullptr;
    }
    retTree = t;
    return result.release();
  }
  // A literal node of the type and text of `t`, or null after reporting why not.
  JavaExpression* Literal(const llk::RefAST& t);

  FormatMessageModel error_message_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_COMPILER_H_
