/*
 * Takes an expression's text through the parser, the tree walker and the evaluators, stopping at
 * the first stage that refuses it. Each early return pairs a null evaluator with a message for the
 * user and logs the details. The parser's tree feeds the walker, the walker's tree makes the
 * evaluator, and only the evaluator's Compile() looks at the readers of the evaluation point.
 */
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/log.h"
#include "llk/ast.h"
#include "llk/exception_slot.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_compiler.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_parser.h"

namespace zuraradi::zuvo {

namespace {

// The syntax tree's nested text for a log line; "null" without a tree.
std::string SyntaxTreeText(const llk::RefAST& tree) {
  return tree ? tree->toStringTree() : "null";
}

}  // namespace

CompiledExpression CompileExpression(const std::string& expression,
                                     ReadersFactory* readers_factory) {
  CompiledExpression result;
  result.expression = expression;
  // The limit is inclusive and counts bytes, not characters: 2048 bytes go on to the parser, 2049
  // are refused.
  if (expression.size() > kMaxExpressionLengthBytes) {
    LOG(WARNING) << "Expression can't be compiled because it is too long: " << expression.size();
    result.error_message = UserMessage(ExpressionTooLong);
    return result;
  }

  JavaExpressionLexer lexer(std::string_view{expression});
  JavaExpressionParser parser(lexer);
  // The node factory has to be in place before statement() runs, since parsing is what builds the
  // tree fetched by getAST() below.
  parser.initializeASTFactory(parser.factory);
  parser.setASTFactory(&parser.factory);
  parser.statement();
  // A text nested deeper than the walker accepts stops the parse before its tree is complete; it
  // gets the walker's refusal.
  if (parser.too_complex()) {
    LOG(WARNING) << "The parsed expression tree is too deep";
    result.error_message = UserMessage(ExpressionTreeTooDeep);
    return result;
  }
  // An exception still active after the parse is turned into an error text, so the single check of
  // the error list covers both kinds of failure.
  if (const llk::LLkException* pending = parser.ActiveException(); pending != nullptr) {
    parser.errors.push_back(pending->getMessage());
  }
  if (!parser.errors.empty()) {
    LOG(WARNING) << "Expression parsing failed\nInput: " << expression
                 << "\nParser error: " << parser.errors.front();
    // The user gets one general message whatever the parser said; its first error goes to the log
    // only.
    result.error_message = UserMessage(ExpressionParserError);
    return result;
  }

  const llk::RefAST syntax_tree = parser.getAST();
  JavaExpressionCompiler walker;
  const std::unique_ptr<JavaExpression> tree(walker.Walk(syntax_tree));
  if (tree == nullptr) {
    LOG(WARNING) << "Tree walking on parsed expression failed\nInput: " << expression
                 << "\nAST: " << SyntaxTreeText(syntax_tree);
    result.error_message = walker.error_message();
    return result;
  }

  CompiledExpression compiled = tree->CreateEvaluator();
  // CreateEvaluator() returns a fresh result that replaces `result`, so the text has to be stored
  // again.
  compiled.expression = expression;
  if (compiled.evaluator == nullptr) {
    LOG(WARNING) << "Expression not supported by the evaluator\nInput: " << expression
                 << "\nAST: " << SyntaxTreeText(syntax_tree);
    // A specific message from the evaluator's creation is kept; the general one only fills a gap,
    // so that a null evaluator never comes without a message.
    if (compiled.error_message.format.empty()) {
      compiled.error_message = UserMessage(GeneralExpressionError);
    }
    return compiled;
  }
  if (!compiled.evaluator->Compile(readers_factory, &compiled.error_message)) {
    LOG(WARNING) << "Expression could not be compiled\nInput: " << expression
                 << "\nAST: " << SyntaxTreeText(syntax_tree)
                 << "\nError message: " << compiled.error_message;
    // A tree that failed to compile is dropped, because callers tell success from failure by
    // whether there is an evaluator.
    compiled.evaluator = nullptr;
    if (compiled.error_message.format.empty()) {
      compiled.error_message = UserMessage(GeneralExpressionError);
    }
    return compiled;
  }
  if (VLOG_IS_ON(1)) {
    LOG(INFO) << "Expression compiled successfully\nInput: " << expression
              << "\nAST: " << SyntaxTreeText(syntax_tree);
  }
  return compiled;
}

}  // namespace zuraradi::zuvo
