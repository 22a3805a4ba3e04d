// MethodCallEvaluator: a Java method call in an expression: 'name.length()', 'Math.max(a, b)',
// 'size()' inside an instance method, 'compute(x)' for a static method of the same class.
//
// Compile settles who receives the call and which method it is:
//   - with an expression before the dot, its value, with the instance methods of its declared
//     class (static methods are never candidates there); when that expression does not compile,
//     the same text read as a class name, with the class's static methods;
//   - without one, an instance method of "this" first, then a static method of the evaluation
//     point's class.
// The overload choice is deliberately plain: a candidate fits when it has as many parameters as
// there are arguments and each argument has exactly the parameter's type, or is a reference
// assignable to it, or is the null literal. There is no widening, no boxing or unboxing and no
// variable-arity expansion, and a second fitting overload makes the call ambiguous.
//
// Evaluate computes the receiver (none for a static method), then the arguments left to right,
// stopping at the first error, and hands the call to the context's method caller, whose answer
// is the result. The receiver is not checked for null here: the caller decides. A context without
// a method caller gives an internal error and evaluates nothing.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALL_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALL_EVALUATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/local_variable_reader.h"

namespace zuraradi::zuvo {

// With the method name and the class name as written.
inline constexpr char StaticMethodNotFound[] = "The static method $0 is undefined for the type $1";
// With the method name and the evaluation point's class name.
inline constexpr char ImplicitMethodNotFound[] = "The method $0 is undefined for the type $1";
// With the method name.
inline constexpr char AmbiguousMethodCall[] = "Ambiguous method $0 call";
inline constexpr char MethodCallArgumentsMismatchSingleCandidate[] =
    "The arguments do not match $0 parameters";
inline constexpr char MethodCallArgumentsMismatchMultipleCandidates[] =
    "The arguments do not match any of the $0 signatures";
// With the method name and the type name of the receiver expression.
inline constexpr char InstanceMethodNotFound[] =
    "The instance method $0 is undefined for the type $1";
inline constexpr char MethodCallOnPrimitiveType[] = "Cannot invoke $0 on the primitive type $1";

class MethodCallEvaluator : public ExpressionEvaluator {
 public:
  // `instance_source` is the expression before the dot, or null for 'm(...)';
  // `possible_class_name` the text before the dot when it reads as a dotted type name, else "".
  MethodCallEvaluator(std::string method_name, std::unique_ptr<ExpressionEvaluator> instance_source,
                      std::string possible_class_name,
                      std::vector<std::unique_ptr<ExpressionEvaluator>> arguments);
  MethodCallEvaluator(const MethodCallEvaluator&) = delete;
  MethodCallEvaluator& operator=(const MethodCallEvaluator&) = delete;

  bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) override;
  // The selected method's return type (void for a void method).
  const JSignature& GetStaticType() const override { return static_type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const override;

  // The selected method; valid after a successful Compile.
  const ClassMetadataReader::Method& method() const { return method_; }

 private:
  // Each step sets `matched` when it settled the call: it found candidates (fitting or not) or a
  // definite error. `error` then holds the outcome (empty on success).
  void MatchInstanceSourceMethod(ReadersFactory* readers_factory, bool* matched,
                                 FormatMessageModel* error);
  void MatchExplicitStaticMethod(ReadersFactory* readers_factory, bool* matched,
                                 FormatMessageModel* error);
  // The overload choice among `candidates`; on a single fit `method_` and `static_type_` are set.
  void MatchMethods(ReadersFactory* readers_factory,
                    const std::vector<ClassMetadataReader::Method>& candidates, bool* matched,
                    FormatMessageModel* error);
  bool MatchMethod(ReadersFactory* readers_factory, const ClassMetadataReader::Method& candidate);
  bool MatchArgument(ReadersFactory* readers_factory, const JSignature& parameter,
                     const ExpressionEvaluator& argument);
  // The receiver: void for a static method, else the value of the expression before the dot or
  // of "this".
  ErrorOr<JVariant> EvaluateSourceObject(const EvaluationContext& context) const;

  const std::string method_name_;
  std::unique_ptr<ExpressionEvaluator> instance_source_;  // null for an unqualified call
  const std::string possible_class_name_;
  // "this", kept for an unqualified call inside an instance method.
  std::unique_ptr<LocalVariableReader> local_instance_reader_;
  std::vector<std::unique_ptr<ExpressionEvaluator>> arguments_;
  ClassMetadataReader::Method method_;
  JSignature static_type_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALL_EVALUATOR_H_
