// Test helpers for evaluator trees: literal leaves, a scripted operand that counts its uses, and
// texts of results that compare exactly (every bit of a float or double shows).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_EVALUATOR_TESTING_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_EVALUATOR_TESTING_H_

#include <jni.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/literal_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo::testing {

// A literal leaf of the value's own kind (an object with an empty signature for null).
inline std::unique_ptr<ExpressionEvaluator> Literal(JVariant value) {
  const JSignature type{value.type(), std::string()};
  return std::make_unique<LiteralEvaluator>(std::move(value), type);
}

// An operand whose static type, compile outcome and evaluation result are given, and which counts
// how often it was compiled and evaluated.
class ScriptedOperand : public ExpressionEvaluator {
 public:
  struct Uses {
    int compiled = 0;
    int evaluated = 0;
  };

  ScriptedOperand(JSignature static_type, JVariant value, Uses* uses)
      : static_type_(std::move(static_type)), value_(std::move(value)), uses_(uses) {}

  // Evaluation fails with `evaluation_error` (when its format is not empty).
  ScriptedOperand& FailEvaluation(const char* evaluation_error) {
    evaluation_error_ = evaluation_error;
    return *this;
  }
  // Compile fails with `compile_error`.
  ScriptedOperand& FailCompile(const char* compile_error) {
    compile_error_ = compile_error;
    return *this;
  }

  bool Compile(ReadersFactory*, FormatMessageModel* error_message) override {
    ++uses_->compiled;
    if (compile_error_.empty()) return true;
    *error_message = FormatMessageModel{compile_error_, {}};
    return false;
  }
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext&) const override {
    ++uses_->evaluated;
    if (!evaluation_error_.empty()) return FormatMessageModel{evaluation_error_, {}};
    return JVariant(value_);
  }

 private:
  const JSignature static_type_;
  const JVariant value_;
  Uses* const uses_;
  std::string compile_error_;
  std::string evaluation_error_;
};

// "int 42", "double -0", "float NaN", "boolean true", "object null", "void": the kind and the exact value.
inline std::string ShowValue(const JVariant& value) {
  char text[64];
  switch (value.type()) {
    case JType::Void:
      return "void";
    case JType::Boolean: {
      jboolean v = 0;
      value.get(&v);
      return v == 0 ? "boolean false" : v == 1 ? "boolean true" : "boolean " + std::to_string(v);
    }
    case JType::Byte: {
      jbyte v = 0;
      value.get(&v);
      return "byte " + std::to_string(v);
    }
    case JType::Char: {
      jchar v = 0;
      value.get(&v);
      return "char " + std::to_string(v);
    }
    case JType::Short: {
      jshort v = 0;
      value.get(&v);
      return "short " + std::to_string(v);
    }
    case JType::Int: {
      jint v = 0;
      value.get(&v);
      return "int " + std::to_string(v);
    }
    case JType::Long: {
      jlong v = 0;
      value.get(&v);
      return "long " + std::to_string(v);
    }
    case JType::Float: {
      jfloat v = 0;
      value.get(&v);
      if (std::isnan(v)) return "float NaN";
      std::snprintf(text, sizeof(text), "float %.9g", static_cast<double>(v));
      return text;
    }
    case JType::Double: {
      jdouble v = 0;
      value.get(&v);
      if (std::isnan(v)) return "double NaN";
      std::snprintf(text, sizeof(text), "double %.17g", v);
      return text;
    }
    case JType::Object:
      return value.has_non_null_object() ? "object" : "object null";
  }
  return "?";
}

// "error: <format>[ <parameters>]" or the value as ShowValue writes it.
inline std::string Show(const ErrorOr<JVariant>& result) {
  if (!result.is_error()) return ShowValue(result.value());
  std::string text = "error: " + result.error_message().format;
  for (const std::string& parameter : result.error_message().parameters) text += " " + parameter;
  return text;
}

// Compiles `evaluator` without a readers factory; "" on success, else "compile error: <format>".
inline std::string CompileForTest(ExpressionEvaluator* evaluator) {
  FormatMessageModel error;
  if (evaluator->Compile(nullptr, &error)) return "";
  return "compile error: " + error.format;
}

// Compiles and, on success, evaluates once with an empty context.
inline std::string CompileAndEvaluate(ExpressionEvaluator* evaluator) {
  const std::string compiled = CompileForTest(evaluator);
  if (!compiled.empty()) return compiled;
  return Show(evaluator->Evaluate(EvaluationContext{}));
}

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_EVALUATOR_TESTING_H_
