// CompileExpression: turns the text of a condition, watched expression or log-point argument into
// a compiled evaluator tree for one evaluation point.
//
// The language understood so far: an operand, or two operands joined by one of == != < <= > >= +.
// An operand is a decimal int literal (optionally negative), true, false, null, the name of an
// argument or local variable defined at the evaluation point, or pkg.Type.field, a static field of
// a loaded class. Every failure is a message in the result, never anything else.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_COMPILE_EXPRESSION_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_COMPILE_EXPRESSION_H_

#include <string>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

inline constexpr char ExpressionTooLong[] = "Expression is too long";
inline constexpr char ExpressionParserError[] = "Invalid expression syntax";
inline constexpr char GeneralExpressionError[] = "Error occurred while parsing expression";

// The longest text compiled, in bytes.
inline constexpr size_t kMaxExpressionLengthBytes = 2048;

// Compiles `expression` against `readers_factory` (used only during the call). The result always
// carries the text; it has an evaluator and an empty message, or no evaluator and a message.
CompiledExpression CompileExpression(const std::string& expression,
                                     ReadersFactory* readers_factory);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_COMPILE_EXPRESSION_H_
