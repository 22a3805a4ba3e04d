#include "zuraradi/zuvo/debuglets/java/compile_expression.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "llk/exception_slot.h"
#include "zuraradi/zuvo/debuglets/java/array_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/binary_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/field_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/identifier_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/instanceof_binary_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer.h"
#include "zuraradi/zuvo/debuglets/java/literal_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/method_call_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/string_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/type_cast_operator_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/unary_expression_evaluator.h"

namespace zuraradi::zuvo {

namespace {

using Tokens = JavaExpressionLexerTokenTypes;

struct LexedToken {
  int type;
  std::string text;
};

// Cuts `text` into tokens up to and including the end-of-file token; false on a lexer failure.
bool LexExpression(const std::string& text, std::vector<LexedToken>* tokens) {
  llk::LLkException* cell = nullptr;
  std::istringstream in(text);
  JavaExpressionLexer lexer(in);
  lexer.SetExceptionSlot(&cell);
  bool ok = true;
  while (true) {
    const llk::RefCount<llk::Token> token = lexer.nextToken();
    if (lexer.ActiveException() != nullptr || !token) {
      ok = false;
      break;
    }
    tokens->push_back({token->getType(), token->getText()});
    if (token->getType() == Tokens::EOF_) break;
  }
  lexer.ClearException();
  lexer.SetExceptionSlot(nullptr);
  return ok;
}

std::optional<BinaryJavaExpression::Type> BinaryOperatorOfToken(int type) {
  switch (type) {
    case Tokens::EQUAL:
      return BinaryJavaExpression::Type::Eq;
    case Tokens::NOTEQUAL:
      return BinaryJavaExpression::Type::Ne;
    case Tokens::CMP_LT:
      return BinaryJavaExpression::Type::Lt;
    case Tokens::CMP_LE:
      return BinaryJavaExpression::Type::Le;
    case Tokens::CMP_GT:
      return BinaryJavaExpression::Type::Gt;
    case Tokens::CMP_GE:
      return BinaryJavaExpression::Type::Ge;
    case Tokens::ADD:
      return BinaryJavaExpression::Type::Add;
    case Tokens::SUB:
      return BinaryJavaExpression::Type::Sub;
    default:
      return std::nullopt;
  }
}

bool IsIdentifierToken(const LexedToken& token, const char* text) {
  return token.type == Tokens::Identifier && token.text == text;
}

// A decimal integer literal, int or (with an L suffix) long, optionally negated; null when its
// value does not fit.
std::unique_ptr<ExpressionEvaluator> DecimalLiteral(std::string digits, bool negative) {
  bool is_long = false;
  if (!digits.empty() && (digits.back() == 'L' || digits.back() == 'l')) {
    is_long = true;
    digits.pop_back();
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return nullptr;
  const unsigned long long limit =
      is_long ? (negative ? 1ULL << 63 : (1ULL << 63) - 1) : (negative ? 1ULL << 31 : INT32_MAX);
  if (magnitude > limit) return nullptr;
  const int64_t value =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (is_long) {
    return std::make_unique<LiteralEvaluator>(JVariant::Long(value), JSignature{JType::Long, ""});
  }
  return std::make_unique<LiteralEvaluator>(JVariant::Int(static_cast<jint>(value)),
                                            JSignature{JType::Int, ""});
}

// A floating-point literal, double or (with an F suffix) float, optionally negated. As in Java a
// value beyond the range becomes an infinity.
std::unique_ptr<ExpressionEvaluator> FloatingPointLiteral(const std::string& text, bool negative) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (negative) value = -value;
  if (*end == 'F' || *end == 'f') {
    return std::make_unique<LiteralEvaluator>(JVariant::Float(static_cast<jfloat>(value)),
                                              JSignature{JType::Float, ""});
  }
  return std::make_unique<LiteralEvaluator>(JVariant::Double(value), JSignature{JType::Double, ""});
}

std::unique_ptr<ExpressionEvaluator> ParseExpressionAt(const std::vector<LexedToken>& tokens,
                                                       size_t* pos);
std::unique_ptr<ExpressionEvaluator> ParseUnaryOperand(const std::vector<LexedToken>& tokens,
                                                       size_t* pos);

// A parenthesised argument list starting at tokens[*pos] ("(" itself); false on a syntax error.
bool ParseCallArguments(const std::vector<LexedToken>& tokens, size_t* pos,
                        std::vector<std::unique_ptr<ExpressionEvaluator>>* arguments) {
  if (tokens[*pos].type != Tokens::LPAREN) return false;
  ++*pos;
  if (tokens[*pos].type == Tokens::RPAREN) {
    ++*pos;
    return true;
  }
  while (true) {
    std::unique_ptr<ExpressionEvaluator> argument = ParseExpressionAt(tokens, pos);
    if (argument == nullptr) return false;
    arguments->push_back(std::move(argument));
    if (tokens[*pos].type == Tokens::RPAREN) {
      ++*pos;
      return true;
    }
    if (tokens[*pos].type != Tokens::COMMA) return false;
    ++*pos;
  }
}

// A literal or a name at tokens[*pos]; `dotted_name` receives the name, which member selectors
// may extend into a dotted type name. Null when the tokens there form none.
std::unique_ptr<ExpressionEvaluator> ParsePrimary(const std::vector<LexedToken>& tokens,
                                                  size_t* pos,
                                                  std::optional<std::string>* dotted_name) {
  const LexedToken& first = tokens[*pos];
  if (first.type == Tokens::LITERAL_true || IsIdentifierToken(first, "true") ||
      first.type == Tokens::LITERAL_false || IsIdentifierToken(first, "false")) {
    ++*pos;
    const bool value = first.type == Tokens::LITERAL_true || first.text == "true";
    return std::make_unique<LiteralEvaluator>(JVariant::Boolean(value),
                                              JSignature{JType::Boolean, ""});
  }
  if (first.type == Tokens::LITERAL_null || IsIdentifierToken(first, "null")) {
    ++*pos;
    return std::make_unique<LiteralEvaluator>(JVariant::Null(), JSignature{JType::Object, ""});
  }
  if (first.type == Tokens::StringLiteral) {
    ++*pos;
    return std::make_unique<StringEvaluator>(UnescapeJavaString(first.text));
  }
  const bool negative = first.type == Tokens::SUB;
  const size_t at = *pos + (negative ? 1 : 0);
  if (tokens[at].type == Tokens::DEC_NUMERIC_LITERAL) {
    *pos = at + 1;
    return DecimalLiteral(tokens[at].text, negative);
  }
  if (tokens[at].type == Tokens::FP_NUMERIC_LITERAL) {
    *pos = at + 1;
    return FloatingPointLiteral(tokens[at].text, negative);
  }
  if (negative) return nullptr;
  if (first.type == Tokens::LPAREN) {
    ++*pos;
    std::unique_ptr<ExpressionEvaluator> inner = ParseExpressionAt(tokens, pos);
    if (inner == nullptr || tokens[*pos].type != Tokens::RPAREN) return nullptr;
    ++*pos;
    return inner;
  }
  if (first.type != Tokens::Identifier) return nullptr;
  ++*pos;
  if (tokens[*pos].type == Tokens::LPAREN) {
    // A call of a method of "this" or of the evaluation point's class.
    std::vector<std::unique_ptr<ExpressionEvaluator>> arguments;
    if (!ParseCallArguments(tokens, pos, &arguments)) return nullptr;
    return std::make_unique<MethodCallEvaluator>(first.text, nullptr, "", std::move(arguments));
  }
  *dotted_name = first.text;
  return std::make_unique<IdentifierEvaluator>(first.text);
}

// Whether a token can start the operand of a cast: a literal, a name or a parenthesis. A sign
// cannot, so '(int) -x' is no cast.
bool CanStartCastOperand(int type) {
  switch (type) {
    case Tokens::Identifier:
    case Tokens::LPAREN:
    case Tokens::DEC_NUMERIC_LITERAL:
    case Tokens::FP_NUMERIC_LITERAL:
    case Tokens::StringLiteral:
    case Tokens::LITERAL_null:
    case Tokens::LITERAL_true:
    case Tokens::LITERAL_false:
      return true;
    default:
      return false;
  }
}

// The dotted type name of a cast, "(" name { "." name } ")", at tokens[*pos] followed by a token
// that starts an operand; moves past the ")" and returns the name, or returns "" and moves nothing.
std::string ParseCastTypeName(const std::vector<LexedToken>& tokens, size_t* pos) {
  size_t at = *pos;
  if (tokens[at].type != Tokens::LPAREN || tokens[at + 1].type != Tokens::Identifier) return "";
  std::string type_name = tokens[at + 1].text;
  at += 2;
  while (tokens[at].type == Tokens::DOT && tokens[at + 1].type == Tokens::Identifier) {
    type_name += "." + tokens[at + 1].text;
    at += 2;
  }
  if (tokens[at].type != Tokens::RPAREN || !CanStartCastOperand(tokens[at + 1].type)) return "";
  *pos = at + 1;
  return type_name;
}

// A primary followed by any number of member (.name), method call (.name(arguments)) and index
// ([expression]) selectors.
std::unique_ptr<ExpressionEvaluator> ParseSelectorChain(const std::vector<LexedToken>& tokens,
                                                        size_t* pos) {
  std::optional<std::string> dotted_name;
  std::unique_ptr<ExpressionEvaluator> operand = ParsePrimary(tokens, pos, &dotted_name);
  while (operand != nullptr) {
    if (tokens[*pos].type == Tokens::DOT) {
      if (tokens[*pos + 1].type != Tokens::Identifier) return nullptr;
      const std::string& member = tokens[*pos + 1].text;
      *pos += 2;
      std::string possible_class_name = dotted_name.value_or("");
      if (tokens[*pos].type == Tokens::LPAREN) {
        std::vector<std::unique_ptr<ExpressionEvaluator>> arguments;
        if (!ParseCallArguments(tokens, pos, &arguments)) return nullptr;
        dotted_name.reset();
        operand = std::make_unique<MethodCallEvaluator>(
            member, std::move(operand), std::move(possible_class_name), std::move(arguments));
        continue;
      }
      std::string identifier_path = dotted_name.has_value() ? *dotted_name + "." + member : member;
      if (dotted_name.has_value()) dotted_name = identifier_path;
      operand = std::make_unique<FieldEvaluator>(std::move(operand), std::move(identifier_path),
                                                 std::move(possible_class_name), member);
    } else if (tokens[*pos].type == Tokens::LBRACK) {
      ++*pos;
      std::unique_ptr<ExpressionEvaluator> index = ParseExpressionAt(tokens, pos);
      if (index == nullptr || tokens[*pos].type != Tokens::RBRACK) return nullptr;
      ++*pos;
      dotted_name.reset();
      operand = std::make_unique<ArrayExpressionEvaluator>(std::move(operand), std::move(index));
    } else {
      break;
    }
  }
  return operand;
}

// A cast "(T) operand", a negation "-operand" (a negative numeric literal stays one literal) or a
// primary with its selectors.
std::unique_ptr<ExpressionEvaluator> ParseUnaryOperand(const std::vector<LexedToken>& tokens,
                                                       size_t* pos) {
  const std::string cast_type_name = ParseCastTypeName(tokens, pos);
  if (!cast_type_name.empty()) {
    std::unique_ptr<ExpressionEvaluator> operand = ParseUnaryOperand(tokens, pos);
    if (operand == nullptr) return nullptr;
    return std::make_unique<TypeCastOperatorEvaluator>(std::move(operand), cast_type_name);
  }
  const int next = tokens[*pos].type == Tokens::SUB ? tokens[*pos + 1].type : Tokens::EOF_;
  if (tokens[*pos].type == Tokens::SUB && next != Tokens::DEC_NUMERIC_LITERAL &&
      next != Tokens::FP_NUMERIC_LITERAL) {
    ++*pos;
    std::unique_ptr<ExpressionEvaluator> operand = ParseUnaryOperand(tokens, pos);
    if (operand == nullptr) return nullptr;
    return std::make_unique<UnaryExpressionEvaluator>(UnaryJavaExpression::Type::Minus,
                                                      std::move(operand));
  }
  return ParseSelectorChain(tokens, pos);
}

// A unary operand, optionally followed by "instanceof" and a dotted type name.
std::unique_ptr<ExpressionEvaluator> ParseOperand(const std::vector<LexedToken>& tokens,
                                                  size_t* pos) {
  std::unique_ptr<ExpressionEvaluator> operand = ParseUnaryOperand(tokens, pos);
  if (operand == nullptr || tokens[*pos].type != Tokens::LITERAL_instanceof) return operand;
  // instanceof and a dotted type name.
  ++*pos;
  if (tokens[*pos].type != Tokens::Identifier) return nullptr;
  std::string type_name = tokens[*pos].text;
  ++*pos;
  while (tokens[*pos].type == Tokens::DOT && tokens[*pos + 1].type == Tokens::Identifier) {
    type_name += "." + tokens[*pos + 1].text;
    *pos += 2;
  }
  return std::make_unique<InstanceofBinaryExpressionEvaluator>(std::move(operand), type_name);
}

// An operand, or two operands joined by one binary operator, starting at tokens[*pos].
std::unique_ptr<ExpressionEvaluator> ParseExpressionAt(const std::vector<LexedToken>& tokens,
                                                       size_t* pos) {
  std::unique_ptr<ExpressionEvaluator> left = ParseOperand(tokens, pos);
  if (left == nullptr) return nullptr;
  const std::optional<BinaryJavaExpression::Type> op = BinaryOperatorOfToken(tokens[*pos].type);
  if (!op.has_value()) return left;
  ++*pos;
  std::unique_ptr<ExpressionEvaluator> right = ParseOperand(tokens, pos);
  if (right == nullptr) return nullptr;
  return std::make_unique<BinaryExpressionEvaluator>(*op, std::move(left), std::move(right));
}

// The evaluator tree of the whole token list, or null on a syntax error.
std::unique_ptr<ExpressionEvaluator> ParseExpression(const std::vector<LexedToken>& tokens) {
  size_t pos = 0;
  std::unique_ptr<ExpressionEvaluator> expression = ParseExpressionAt(tokens, &pos);
  if (expression == nullptr || tokens[pos].type != Tokens::EOF_) return nullptr;
  return expression;
}

}  // namespace

CompiledExpression CompileExpression(const std::string& expression,
                                     ReadersFactory* readers_factory) {
  CompiledExpression result;
  result.expression = expression;
  if (expression.size() > kMaxExpressionLengthBytes) {
    LOG(WARNING) << "Expression can't be compiled because it is too long: " << expression.size();
    result.error_message = UserMessage(ExpressionTooLong);
    return result;
  }
  std::vector<LexedToken> tokens;
  std::unique_ptr<ExpressionEvaluator> evaluator;
  if (LexExpression(expression, &tokens)) evaluator = ParseExpression(tokens);
  if (evaluator == nullptr) {
    LOG(WARNING) << "Expression parsing failed\nInput: " << expression;
    result.error_message = UserMessage(ExpressionParserError);
    return result;
  }
  if (!evaluator->Compile(readers_factory, &result.error_message)) {
    LOG(WARNING) << "Expression could not be compiled\nInput: " << expression
                 << "\nError message: " << result.error_message;
    if (result.error_message.format.empty()) {
      result.error_message = UserMessage(GeneralExpressionError);
    }
    return result;
  }
  result.evaluator = std::move(evaluator);
  return result;
}

}  // namespace zuraradi::zuvo
