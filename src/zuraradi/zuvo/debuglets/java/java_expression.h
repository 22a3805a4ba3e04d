// Nodes of the expression tree that the tree walker builds from a parsed expression text. A node
// prints itself (for diagnostics), says whether it reads as a dotted type name, and builds its
// evaluator. Every node owns its operand nodes. The operator numbering of the binary and unary
// nodes is fixed: the binary evaluator groups the binary operators by range.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_H_

#include <jni.h>

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

namespace zuraradi::zuvo {

class JavaExpression {
 public:
  virtual ~JavaExpression() = default;

  // Writes the node: source-like text when `concise`, else a verbose text in which composite nodes
  // are parenthesised and literals carry type tags. A missing child prints as "<NULL>".
  virtual void Print(std::ostream* os, bool concise) = 0;
  // True, with `name` set, when the node reads as a dotted type name (an identifier, or member
  // selectors over one); otherwise `name` is left unchanged.
  virtual bool TryGetTypeName(std::string* name) const = 0;
  // The evaluator of the node; the first operand that yields none ends the call with its result.
  virtual CompiledExpression CreateEvaluator() = 0;
};

class ConditionalJavaExpression : public JavaExpression {
 public:
  ConditionalJavaExpression(JavaExpression* condition, JavaExpression* if_true,
                            JavaExpression* if_false);
  ConditionalJavaExpression(const ConditionalJavaExpression&) = delete;
  ConditionalJavaExpression& operator=(const ConditionalJavaExpression&) = delete;
  ~ConditionalJavaExpression() override;

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  JavaExpression* const condition_;
  JavaExpression* const if_true_;
  JavaExpression* const if_false_;
};

class BinaryJavaExpression : public JavaExpression {
 public:
  enum class Type : uint8_t {
    // arithmetic
    Add = 0,  // +
    Sub = 1,  // -
    Mul = 2,  // *
    Div = 3,  // /
    Mod = 4,  // %
    // conditional
    ConditionalAnd = 5,  // &&
    ConditionalOr = 6,   // ||
    Eq = 7,              // ==
    Ne = 8,              // !=
    Le = 9,              // <=
    Ge = 10,             // >=
    Lt = 11,             // <
    Gt = 12,             // >
    // bitwise
    BitwiseAnd = 13,  // &
    BitwiseOr = 14,   // |
    BitwiseXor = 15,  // ^
    // shift
    ShiftLeft = 16,    // <<
    ShiftRightS = 17,  // >>
    ShiftRightU = 18,  // >>>
  };

  BinaryJavaExpression(Type type, JavaExpression* left, JavaExpression* right);
  BinaryJavaExpression(const BinaryJavaExpression&) = delete;
  BinaryJavaExpression& operator=(const BinaryJavaExpression&) = delete;
  ~BinaryJavaExpression() override;

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  const Type type_;
  JavaExpression* const left_;
  JavaExpression* const right_;
};

class InstanceofBinaryJavaExpression : public JavaExpression {
 public:
  InstanceofBinaryJavaExpression(JavaExpression* source, std::string reference_type);
  InstanceofBinaryJavaExpression(const InstanceofBinaryJavaExpression&) = delete;
  InstanceofBinaryJavaExpression& operator=(const InstanceofBinaryJavaExpression&) = delete;
  ~InstanceofBinaryJavaExpression() override;

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  JavaExpression* const source_;
  const std::string reference_type_;
};

class UnaryJavaExpression : public JavaExpression {
 public:
  enum class Type : uint8_t {
    Plus = 0,               // +
    Minus = 1,              // -
    BitwiseComplement = 2,  // ~
    LogicalComplement = 3,  // !
  };

  UnaryJavaExpression(Type type, JavaExpression* operand);
  UnaryJavaExpression(const UnaryJavaExpression&) = delete;
  UnaryJavaExpression& operator=(const UnaryJavaExpression&) = delete;
  ~UnaryJavaExpression() override;

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  const Type type_;
  JavaExpression* const operand_;
};

// The message of a number literal that the walker refuses; $0 is the literal's text.
inline constexpr char BadNumericLiteral[] = "Invalid numeric literal $0";

// The units of a literal's text between its quotes, escapes resolved: \b \t \n \f \r \" \' \\,
// octal escapes as the lexer delimits them (three digits only when the first is 0-3), and \uXXXX.
// Well-formed UTF-8 becomes UTF-16 units; any other byte is one unit of its value. A backslash
// before anything else stays a backslash.
std::vector<jchar> UnescapeJavaString(const std::string& text);

// An integer literal: an int, or a long with the L suffix.
class JavaIntLiteral : public JavaExpression {
 public:
  // Reads the whole token text (prefix and suffix included) in `base` (16, 8 or 10); false, with a
  // warning in the log, when it overflows, has trailing characters or an int does not fit.
  bool ParseString(const std::string& text, int base);

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  bool is_long_ = false;
  int64_t value_ = 0;
};

// A floating-point literal: a double, or a float with the F suffix.
class JavaFloatLiteral : public JavaExpression {
 public:
  // Reads the whole token text; a value beyond the range becomes an infinity. False on trailing
  // characters.
  bool ParseString(const std::string& text);

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  bool is_double_ = true;
  double value_ = 0;
};

class JavaCharLiteral : public JavaExpression {
 public:
  // Reads the text between the apostrophes; true only when it unescapes to exactly one unit.
  bool ParseString(const std::string& text);

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  jchar value_ = 0;
};

class JavaStringLiteral : public JavaExpression {
 public:
  // Reads the text between the quotes; always succeeds.
  bool ParseString(const std::string& text);

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  std::vector<jchar> value_;
};

class JavaBooleanLiteral : public JavaExpression {
 public:
  explicit JavaBooleanLiteral(jboolean value) : value_(value) {}

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  const jboolean value_;
};

class JavaNullLiteral : public JavaExpression {
 public:
  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;
};

class JavaIdentifier : public JavaExpression {
 public:
  explicit JavaIdentifier(std::string identifier) : identifier_(std::move(identifier)) {}

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string* name) const override;
  CompiledExpression CreateEvaluator() override;

 private:
  const std::string identifier_;
};

class TypeCastJavaExpression : public JavaExpression {
 public:
  // `type`: the dotted name of the target type.
  TypeCastJavaExpression(std::string type, JavaExpression* source);
  TypeCastJavaExpression(const TypeCastJavaExpression&) = delete;
  TypeCastJavaExpression& operator=(const TypeCastJavaExpression&) = delete;
  ~TypeCastJavaExpression() override;

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  const std::string type_;
  JavaExpression* const source_;
};

// A postfix construct (index, member, method call) applied to a source that the walker attaches
// once the enclosing construct is complete.
class JavaExpressionSelector : public JavaExpression {
 public:
  JavaExpressionSelector() = default;
  JavaExpressionSelector(const JavaExpressionSelector&) = delete;
  JavaExpressionSelector& operator=(const JavaExpressionSelector&) = delete;
  ~JavaExpressionSelector() override;

  // Takes ownership of `source`; replaces (and deletes) any source set before.
  void set_source(JavaExpression* source);

 protected:
  JavaExpression* source_ = nullptr;
};

class JavaExpressionIndexSelector : public JavaExpressionSelector {
 public:
  explicit JavaExpressionIndexSelector(JavaExpression* index) : index_(index) {}
  ~JavaExpressionIndexSelector() override;

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  JavaExpression* const index_;
};

class JavaExpressionMemberSelector : public JavaExpressionSelector {
 public:
  explicit JavaExpressionMemberSelector(std::string member) : member_(std::move(member)) {}

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string* name) const override;
  CompiledExpression CreateEvaluator() override;

 private:
  const std::string member_;
};

// The arguments of a method call, first to last.
class MethodArguments {
 public:
  MethodArguments() = default;
  // Puts `first` in front of the elements of `rest` (taken over; `rest` is destroyed), so that the
  // walker builds the list from the last argument to the first. `rest` may be null.
  MethodArguments(JavaExpression* first, MethodArguments* rest);

  std::list<std::unique_ptr<JavaExpression>> expressions;
};

// A call of `method` on the source's value or class, or, without a source, of a method of the
// current object or class.
class MethodCallExpression : public JavaExpressionSelector {
 public:
  MethodCallExpression(std::string method, MethodArguments* arguments);
  ~MethodCallExpression() override;

  void Print(std::ostream* os, bool concise) override;
  bool TryGetTypeName(std::string*) const override { return false; }
  CompiledExpression CreateEvaluator() override;

 private:
  const std::string method_;
  MethodArguments* const arguments_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_H_
