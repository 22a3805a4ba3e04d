// The evaluator contract of the expression language. An expression text is compiled once, when its
// breakpoint is activated, into a tree of ExpressionEvaluator nodes; the tree is then evaluated at
// every hit of the breakpoint, on the thread that hit it.
//
// Life of a node: constructed by the expression tree, Compile called exactly once (a composite
// compiles its operands first, in operand order), then either discarded (Compile failed) or
// evaluated any number of times. Compile resolves everything that depends on the breakpoint
// location through the readers factory and keeps what it needs: no node keeps the factory itself.
// Evaluate is const and keeps no state between calls; nothing throws, every failure is a user
// message in the result.
//
// The first message of a compilation wins: the first failing node writes it into the one
// FormatMessageModel of the compilation, and a composite whose operand failed returns false
// without touching it.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_EXPRESSION_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_EXPRESSION_EVALUATOR_H_

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class InterpretedFrame;
class LiveFrames;
class MethodCaller;
class ReadersFactory;

// A value or the user message saying why there is none; never both. Moving hands on the value's
// JNI reference, so exactly one object releases it.
template <typename T>
class ErrorOr {
 public:
  ErrorOr(T value) : is_error_(false), value_(std::move(value)) {}  // NOLINT: implicit on purpose
  ErrorOr(FormatMessageModel error_message)                         // NOLINT: implicit on purpose
      : is_error_(true), error_message_(std::move(error_message)) {}

  ErrorOr(ErrorOr&& other) noexcept = default;
  ErrorOr& operator=(ErrorOr&& other) noexcept = default;
  ErrorOr(const ErrorOr&) = delete;
  ErrorOr& operator=(const ErrorOr&) = delete;

  bool is_error() const { return is_error_; }

  // The value; void for an error.
  const T& value() const { return value_; }
  // Why there is no value; empty when there is one.
  const FormatMessageModel& error_message() const { return error_message_; }

 private:
  bool is_error_;
  T value_{};  // void when is_error_
  FormatMessageModel error_message_;
};

// What one evaluation works on, filled by the caller and passed down the whole tree.
struct EvaluationContext {
  // The thread stopped at the breakpoint; locals are read from its stack.
  jthread thread = nullptr;
  // JVMTI depth of the frame whose locals and `this` are read; 0 is the breakpoint's own frame.
  jint frame_depth = 0;
  // Every Java method call of this evaluation goes through it. Not owned; must be set when the
  // tree calls a method.
  MethodCaller* method_caller = nullptr;
  // A walk of the thread's frames whose frame at frame_depth is the frame read: locals are taken
  // from it where it holds them. Not owned; null reads every local through JVMTI.
  const LiveFrames* live_frames = nullptr;
  // The frame at frame_depth read in place, while the JVM interprets it: primitive locals are
  // taken from it. Not owned; null (or a frame that was not located) reads them through JVMTI.
  const InterpretedFrame* interpreted_frame = nullptr;
};

class ExpressionEvaluator {
 public:
  virtual ~ExpressionEvaluator() = default;

  // Compiles the node (and its operands) for the breakpoint location that `readers_factory`
  // describes, fixing the static type. On failure returns false and, when the node has a message,
  // stores it in `error_message`; the tree is then discarded.
  virtual bool Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) = 0;

  // The type of every value Evaluate produces. Valid after a successful Compile, for the life of
  // the node.
  virtual const JSignature& GetStaticType() const = 0;

  // An object value known without evaluation (only literals have one); empty for every other node.
  virtual std::optional<jobject> GetStaticValue() const { return std::nullopt; }

  // Evaluates the compiled tree on the calling thread. The result's kind matches GetStaticType;
  // an object result owns its reference.
  virtual ErrorOr<JVariant> Evaluate(const EvaluationContext& context) const = 0;
};

// The result of compiling one expression text: either the evaluator tree or the message saying
// why there is none. `expression` is the text that was compiled (empty when the result comes
// straight from the expression tree).
struct CompiledExpression {
  CompiledExpression() = default;
  CompiledExpression(CompiledExpression&&) noexcept = default;
  CompiledExpression& operator=(CompiledExpression&&) noexcept = default;
  CompiledExpression(const CompiledExpression&) = delete;
  CompiledExpression& operator=(const CompiledExpression&) = delete;

  std::unique_ptr<ExpressionEvaluator> evaluator;
  FormatMessageModel error_message;
  std::string expression;
};

// "Internal error at $0:$1" with the source unit's name and the failure site's number: the message
// of a broken invariant of the system itself, which every evaluator reports the same way.
FormatMessageModel InternalErrorMessage(const char* unit, int site);

// User messages shared by several evaluators.
inline constexpr char TypeMismatch[] = "Type mismatch";
inline constexpr char IntegerDivisionOverflow[] = "Integer division overflow";
inline constexpr char DivisionByZero[] = "Division by zero";
inline constexpr char OutOfMemory[] = "Out of memory";
inline constexpr char NullPointerDereference[] = "Null pointer dereference";

// A message without parameters.
inline FormatMessageModel UserMessage(const char* format) { return FormatMessageModel{format, {}}; }

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_EXPRESSION_EVALUATOR_H_
