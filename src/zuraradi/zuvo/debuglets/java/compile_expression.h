// CompileExpression: turns the text of a condition, watched expression or log-point argument into
// a compiled evaluator tree for one evaluation point.
//
// The language understood so far (a least form until the full grammar arrives): an operand, or two
// operands joined by one of == != < <= > >= + -. An operand is a unary operand, optionally followed
// by "instanceof" and a dotted type name. A unary operand is a cast "(T) operand" (T a dotted type
// name; the operand must not start with a sign, so '(int) -x' is no cast), a negation "-operand",
// or a primary followed by any number of member selectors (.name), method calls (.name(arguments))
// and index selectors ([expression]). A primary is a decimal int or long literal or a
// floating-point literal (optionally negative), true, false, null, a string literal, a
// parenthesised expression, a call name(arguments) of a method of "this" or of the evaluation
// point's class, or a name (a local, a field of "this" or a static field; a dotted chain reads as
// fields or as a static field of a named class, and before a call also as a class name). Every
// failure is a message in the result, never anything else.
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
