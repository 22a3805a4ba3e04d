#include "zuraradi/zuvo/debuglets/java/compile_expression.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "llk/exception_slot.h"
#include "zuraradi/zuvo/debuglets/java/binary_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer.h"
#include "zuraradi/zuvo/debuglets/java/literal_evaluator.h"

namespace zuraradi::zuvo {

namespace {

using Tokens = JavaExpressionLexerTokenTypes;

struct LexedToken {
  int type;
  std::string text;
};

// An argument or local variable of the evaluation point's frame.
class LocalVariableNameEvaluator : public ExpressionEvaluator {
 public:
  explicit LocalVariableNameEvaluator(std::string name) : name_(std::move(name)) {}

  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override {
    reader_ = readers_factory->CreateLocalVariableReader(name_, error_message);
    return reader_ != nullptr;
  }
  const JSignature& GetStaticType() const override { return reader_->GetStaticType(); }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override {
    return reader_->ReadValue(context);
  }

 private:
  const std::string name_;
  std::unique_ptr<LocalVariableReader> reader_;
};

// A static field of a named class.
class StaticFieldNameEvaluator : public ExpressionEvaluator {
 public:
  StaticFieldNameEvaluator(std::string class_name, std::string field_name)
      : class_name_(std::move(class_name)), field_name_(std::move(field_name)) {}

  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override {
    reader_ = readers_factory->CreateStaticFieldReader(class_name_, field_name_, error_message);
    return reader_ != nullptr;
  }
  const JSignature& GetStaticType() const override { return reader_->GetStaticType(); }
  ErrorOr<JVariant> Evaluate(const EvaluationContext&) const override {
    return reader_->ReadValue();
  }

 private:
  const std::string class_name_;
  const std::string field_name_;
  std::unique_ptr<StaticFieldReader> reader_;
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
    default:
      return std::nullopt;
  }
}

bool IsIdentifierToken(const LexedToken& token, const char* text) {
  return token.type == Tokens::Identifier && token.text == text;
}

// One operand starting at tokens[*pos]; null when the tokens there form none.
std::unique_ptr<ExpressionEvaluator> ParseOperand(const std::vector<LexedToken>& tokens,
                                                  size_t* pos) {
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
  bool negative = false;
  size_t at = *pos;
  if (tokens[at].type == Tokens::SUB) {
    negative = true;
    ++at;
  }
  if (tokens[at].type == Tokens::DEC_NUMERIC_LITERAL) {
    const std::string& digits = tokens[at].text;
    if (digits.size() > 10) return nullptr;
    int64_t value = std::strtoll(digits.c_str(), nullptr, 10);
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return nullptr;
    *pos = at + 1;
    return std::make_unique<LiteralEvaluator>(JVariant::Int(static_cast<jint>(value)),
                                              JSignature{JType::Int, ""});
  }
  if (negative || first.type != Tokens::Identifier) return nullptr;
  std::vector<std::string> names{first.text};
  ++*pos;
  while (tokens[*pos].type == Tokens::DOT && tokens[*pos + 1].type == Tokens::Identifier) {
    names.push_back(tokens[*pos + 1].text);
    *pos += 2;
  }
  if (tokens[*pos].type == Tokens::DOT) return nullptr;
  if (names.size() == 1) return std::make_unique<LocalVariableNameEvaluator>(names[0]);
  std::string class_name;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) class_name += '.';
    class_name += names[i];
  }
  return std::make_unique<StaticFieldNameEvaluator>(std::move(class_name), names.back());
}

// The evaluator tree of the whole token list, or null on a syntax error.
std::unique_ptr<ExpressionEvaluator> ParseExpression(const std::vector<LexedToken>& tokens) {
  size_t pos = 0;
  std::unique_ptr<ExpressionEvaluator> left = ParseOperand(tokens, &pos);
  if (left == nullptr) return nullptr;
  if (tokens[pos].type == Tokens::EOF_) return left;
  const std::optional<BinaryJavaExpression::Type> op = BinaryOperatorOfToken(tokens[pos].type);
  if (!op.has_value()) return nullptr;
  ++pos;
  std::unique_ptr<ExpressionEvaluator> right = ParseOperand(tokens, &pos);
  if (right == nullptr || tokens[pos].type != Tokens::EOF_) return nullptr;
  return std::make_unique<BinaryExpressionEvaluator>(*op, std::move(left), std::move(right));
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
