// CompileExpression: turns the text of a condition, watched expression or log-point argument into
// a compiled evaluator tree for one evaluation point.
//
// The text runs through the whole pipeline: the length limit, the scanner and the parser, the tree
// walker with its depth limit, the evaluators built from the expression tree and their compilation
// against the evaluation point. Every failure is a message in the result (the user's words) and a
// warning in the log (the operator's details), never anything else; nothing survives a call.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_COMPILE_EXPRESSION_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_COMPILE_EXPRESSION_H_

#include <string>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

inline constexpr char ExpressionTooLong[] = "Expression is too long";
inline constexpr char ExpressionParserError[] = "Invalid expression syntax";
inline constexpr char GeneralExpressionError[] = "Error occurred while parsing expression";
inline constexpr char ExpressionTreeTooDeep[] = "Expression is too complex";

// The longest text compiled, in bytes.
inline constexpr size_t kMaxExpressionLengthBytes = 2048;

// Compiles `expression` against `readers_factory` (used only during the call). The result always
// carries the text; it has an evaluator and an empty message, or no evaluator and a message.
CompiledExpression CompileExpression(const std::string& expression,
                                     ReadersFactory* readers_factory);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_COMPILE_EXPRESSION_H_
