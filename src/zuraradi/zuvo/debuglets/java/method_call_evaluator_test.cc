/*
 * Checks which method a call expression compiles to and what is then asked of the method caller.
 * The calls are not carried out: a recording caller notes the method, receiver and arguments and
 * gives back a preset answer, so the expected texts show the request rather than a Java result. A
 * probe supplies real frames whose locals and classes the expressions use. Table-driven cases
 * cover the choice of method, and hand-made operands that write to a log cover the order of
 * compilation and evaluation.
 */
#include "zuraradi/zuvo/debuglets/java/method_call_evaluator.h"

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"
#include "zuraradi/zuvo/debuglets/java/recording_method_caller.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {
namespace {

using testing::FrameProbe;
using testing::RecordingMethodCaller;
using testing::ShowJavaValue;

// Wraps a copy in the ErrorOr that ShowJavaValue takes, leaving the recorded value as it was.
std::string ShowRecordedValue(const JVariant& value) {
  return ShowJavaValue(ErrorOr<JVariant>(JVariant(value)));
}

// "java.lang.Math.max(II)I static on void with (int 3, int 9)"
std::string ShowRecordedCall(const RecordingMethodCaller::Call& call) {
  // The receiver is printed for static calls too. It reads "void" there and "object null" for a
  // null receiver, so the two cases cannot be confused in an expected text.
  std::string text = TypeNameFromSignature(call.method.class_signature) + "." + call.method.name +
                     call.method.signature + (call.method.is_static() ? " static" : " instance") +
                     " on " + ShowRecordedValue(call.source) + " with (";
  for (size_t i = 0; i < call.arguments.size(); ++i) {
    if (i > 0) text += ", ";
    text += ShowRecordedValue(call.arguments[i]);
  }
  return text + ")";
}

// An expression that does not compile has no " <- " part, and its expected text therefore also
// states that the caller was not asked for anything.
struct MethodCallCase {
  const char* expression;
  // The result as ShowCompiled writes it, then " <- " and each call the caller was asked for.
  const char* expected;
};

// Compiles and evaluates each expression at the probe of `method` with a recording caller that
// answers int 7.
void ExpectRecordedCalls(FrameProbe* probe, bool is_static, const char* method,
                         const std::vector<MethodCallCase>& cases) {
  // Results are collected inside the probe and compared after it has returned. If the body did not
  // run, the list is empty and the size check fails instead of the test passing without having
  // checked anything.
  std::vector<std::string> results;
  FrameProbe::Body body = [&](ReadersFactory* factory, const EvaluationContext& context) {
    for (const MethodCallCase& c : cases) {
      // A fresh caller for each expression keeps the calls of one case out of the text of the
      // next.
      RecordingMethodCaller caller;
      caller.AnswerWith(JVariant::Int(7));
      // The given context is const, so the caller is put into a copy.
      EvaluationContext with_caller = context;
      with_caller.method_caller = &caller;
      std::string text =
          testing::ShowCompiled(CompileExpression(c.expression, factory), with_caller);
      for (const RecordingMethodCaller::Call& call : caller.calls)
        text += " <- " + ShowRecordedCall(call);
      results.push_back(text);
    }
  };
  if (is_static) {
    probe->RunStatic(method, body);
  } else {
    probe->RunInstance(method, body);
  }
  // The sizes must agree before the loop below indexes both lists.
  REQUIRE_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string expression = cases[i].expression;
    CAPTURE(expression);
    EXPECT_EQ(results[i], cases[i].expected);
  }
}

TEST_CASE("Unqualified calls take a method of this first, a static method second (JVM)") {
  FrameProbe probe;
  // The answer is int 7 even for describe(), whose signature returns a String: the evaluator
  // passes the caller's answer on without comparing it with the static type.
  ExpectRecordedCalls(
      &probe, false, "calls",
      {
          {"size()",
           "int 7 <- com.vornel.zuvoexpr.Frames.size()I instance on object "
           "com.vornel.zuvoexpr.Frames with ()"},
          // Once "this" has a size, the static size(int) is never consulted.
          {"size(1)", "compile error: The arguments do not match $0 parameters size"},
          {"this.size()",
           "int 7 <- com.vornel.zuvoexpr.Frames.size()I instance on object "
           "com.vornel.zuvoexpr.Frames with ()"},
          {"compute(count)",
           "int 7 <- com.vornel.zuvoexpr.Frames.compute(I)I static on void with (int 4)"},
          // The subclass's method hides the one it overrides.
          {"describe()",
           "int 7 <- com.vornel.zuvoexpr.Frames.describe()Ljava/lang/String; instance on object "
           "com.vornel.zuvoexpr.Frames with ()"},
          {"nosuch()",
           "compile error: The method $0 is undefined for the type $1 nosuch "
           "com.vornel.zuvoexpr.Frames"},
      });
  // The same names are tried in a static frame, where there is no "this". Here size(x) reaches the
  // static size(int), while size() now fails because that method wants one argument.
  ExpectRecordedCalls(
      &probe, true, "staticCalls",
      {
          {"compute(x)",
           "int 7 <- com.vornel.zuvoexpr.Frames.compute(I)I static on void with (int 2)"},
          {"size(x)", "int 7 <- com.vornel.zuvoexpr.Frames.size(I)I static on void with (int 2)"},
          {"size()", "compile error: The arguments do not match $0 parameters size"},
          {"nosuch()",
           "compile error: The method $0 is undefined for the type $1 nosuch "
           "com.vornel.zuvoexpr.Frames"},
          // An argument that does not compile is reported before any method is looked up.
          {"nosuch(ghost)", "compile error: Identifier $0 not found ghost"},
      });
}

TEST_CASE("Calls on values and on named classes choose one overload, without conversions (JVM)") {
  FrameProbe probe;
  // The mismatch message tells how many methods share the name: max and add have several and get
  // the wording about signatures, while size in the test above had a single candidate and got the
  // wording about parameters.
  ExpectRecordedCalls(
      &probe, true, "staticCalls",
      {
          {"Math.max(a, b)", "int 7 <- java.lang.Math.max(II)I static on void with (int 3, int 9)"},
          {"java.lang.Math.max(a, b)",
           "int 7 <- java.lang.Math.max(II)I static on void with (int 3, int 9)"},
          // No widening of the int to long.
          {"Math.max(a, wide)",
           "compile error: The arguments do not match any of the $0 signatures max"},
          {"map.get(key)",
           "int 7 <- java.util.Map.get(Ljava/lang/Object;)Ljava/lang/Object; instance on object "
           "java.util.HashMap with (string \"k\")"},
          {"map.get(null)",
           "int 7 <- java.util.Map.get(Ljava/lang/Object;)Ljava/lang/Object; instance on object "
           "java.util.HashMap with (object null)"},
          // No boxing of the int.
          {"list.add(5)", "compile error: The arguments do not match any of the $0 signatures add"},
          // append(String), append(CharSequence) and append(Object) all fit.
          {"sb.append(s)", "compile error: Ambiguous method $0 call append"},
          {"s.length()", "int 7 <- java.lang.String.length()I instance on string \"s\" with ()"},
          // A receiver that is null goes to the caller as it is.
          {"none.hashCode()",
           "int 7 <- java.lang.Object.hashCode()I instance on object null with ()"},
          // Static methods are no candidates of a call on a value.
          {"key.valueOf(a)",
           "compile error: The instance method $0 is undefined for the type $1 valueOf "
           "java.lang.String"},
          {"count.foo()", "compile error: Cannot invoke $0 on the primitive type $1 foo int"},
          {"ghost.foo()", "compile error: Identifier $0 not found ghost"},
          // A receiver that names no class: its own failure, not a method of the evaluation
          // point's class.
          {"ghost[0].foo()", "compile error: Identifier $0 not found ghost"},
          {"Helper.bar()",
           "compile error: The static method $0 is undefined for the type $1 bar Helper"},
          {"Helper.VALUE.foo()",
           "compile error: Cannot invoke $0 on the primitive type $1 foo int"},
      });
}

TEST_CASE("A call's result is the caller's answer, its value or its message (JVM)") {
  FrameProbe probe;
  std::vector<std::string> results;
  size_t calls = 0;
  probe.RunStatic("staticCalls", [&](ReadersFactory* factory, const EvaluationContext& context) {
    CompiledExpression compiled = CompileExpression("Math.max(a, b)", factory);
    EXPECT(compiled.evaluator != nullptr);
    // The evaluator is used below, so the body leaves early when compilation failed, and the
    // comparison of results then fails as well.
    if (compiled.evaluator == nullptr) return;
    // The type comes from the return part of "(II)I" and is known before any call is made.
    EXPECT_EQ(compiled.evaluator->GetStaticType().type, JType::Int);
    RecordingMethodCaller caller;
    EvaluationContext with_caller = context;
    with_caller.method_caller = &caller;
    caller.AnswerWith(JVariant::Int(11));
    results.push_back(testing::ShowCompiled(compiled, with_caller));
    // The second answer replaces the first, and the same compiled expression is evaluated again.
    // This shows that an error from the caller comes back with its format and parameters
    // unchanged.
    caller.AnswerWith(FormatMessageModel{"Method $0 is not allowed", {"java.lang.Math.max"}});
    results.push_back(testing::ShowCompiled(compiled, with_caller));
    // This caller serves both evaluations, so its list grows to 2. The count is copied out because
    // the caller ends with the body.
    calls = caller.calls.size();
  });
  EXPECT(results ==
         std::vector<std::string>{"int 11", "error: Method $0 is not allowed java.lang.Math.max"});
  EXPECT_EQ(calls, 2u);
  // Without a caller in the context nothing is called.
  EXPECT(probe.EvaluateStatic("staticCalls", {"Math.max(a, b)"}) ==
         std::vector<std::string>{"error: Internal error at $0:$1 method_call_evaluator 392"});
}

// An operand of static type String that logs its compilation and evaluation under its name and
// evaluates to null or fails.
class CallOrderOperand : public ExpressionEvaluator {
 public:
  // The log is not owned and must outlive the operand.
  CallOrderOperand(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}

  CallOrderOperand& FailCompile() {
    fail_compile_ = true;
    return *this;
  }
  CallOrderOperand& FailEvaluation() {
    fail_evaluation_ = true;
    return *this;
  }

  bool Compile(ReadersFactory*, FormatMessageModel* error_message) override {
    // The entry is written before the outcome is decided, so a failing operand shows up in the log
    // too.
    log_->push_back("compile " + name_);
    if (!fail_compile_) return true;
    *error_message = FormatMessageModel{InvalidIdentifier, {name_}};
    return false;
  }
  const JSignature& GetStaticType() const override { return type_; }
  ErrorOr<JVariant> Evaluate(const EvaluationContext&) const override {
    log_->push_back("evaluate " + name_);
    if (fail_evaluation_) return FormatMessageModel{"failed $0", {name_}};
    // The value is null, yet overloads are chosen by the declared type String, since this class
    // reports no static value of its own.
    return JVariant::Null();
  }

 private:
  const std::string name_;
  std::vector<std::string>* const log_;
  const JSignature type_{JType::Object, "Ljava/lang/String;"};
  bool fail_compile_ = false;
  bool fail_evaluation_ = false;
};

TEST_CASE(
    "The receiver is evaluated first, then the arguments in order, up to the first error (JVM)") {
  struct OrderCase {
    const char* failing;  // the operand whose evaluation fails, or ""
    std::vector<std::string> log;
    const char* result;
    size_t calls;
  };
  // Compilation runs in a different order from evaluation: the arguments come first and the
  // receiver last, because the receiver step needs their types to match overloads.
  const std::vector<std::string> compiled = {"compile first", "compile second", "compile receiver"};
  // Each row makes one operand fail. With "first" failing, the log ends at "evaluate first", the
  // second argument is not touched, and the caller gets 0 calls.
  const OrderCase cases[] = {
      {"", {"evaluate receiver", "evaluate first", "evaluate second"}, "int 7", 1},
      {"receiver", {"evaluate receiver"}, "error: failed $0 receiver", 0},
      {"first", {"evaluate receiver", "evaluate first"}, "error: failed $0 first", 0},
      {"second",
       {"evaluate receiver", "evaluate first", "evaluate second"},
       "error: failed $0 second",
       0},
  };
  FrameProbe probe;
  // Counts the cases that ran to their end, so a probe that skips the body cannot pass unnoticed.
  size_t probed = 0;
  probe.RunStatic("staticCalls", [&](ReadersFactory* factory, const EvaluationContext& context) {
    for (const OrderCase& c : cases) {
      // Held as a std::string so that the comparison with the operand's name below compares text
      // and not pointers.
      const std::string failing = c.failing;
      CAPTURE(failing);
      std::vector<std::string> log;
      auto make = [&](const char* name) {
        auto operand = std::make_unique<CallOrderOperand>(name, &log);
        if (failing == name) operand->FailEvaluation();
        return operand;
      };
      std::vector<std::unique_ptr<ExpressionEvaluator>> arguments;
      arguments.push_back(make("first"));
      arguments.push_back(make("second"));
      // The class name is empty, which leaves the receiver's value as the only reading. Two String
      // arguments fit replaceAll(String, String).
      MethodCallEvaluator call("replaceAll", make("receiver"), "", std::move(arguments));
      FormatMessageModel error;
      EXPECT(call.Compile(factory, &error));
      EXPECT(log == compiled);
      EXPECT_EQ(call.method().signature,
                "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
      // Drops the compile entries, so the log compared below holds evaluation steps alone.
      log.clear();
      RecordingMethodCaller caller;
      caller.AnswerWith(JVariant::Int(7));
      EvaluationContext with_caller = context;
      with_caller.method_caller = &caller;
      EXPECT_EQ(testing::Show(call.Evaluate(with_caller)), c.result);
      EXPECT(log == c.log);
      EXPECT_EQ(caller.calls.size(), c.calls);
      ++probed;
    }
  });
  EXPECT_EQ(probed, std::size(cases));
}

TEST_CASE("A static call through a class name evaluates no receiver (JVM)") {
  FrameProbe probe;
  std::vector<std::string> log;
  std::string result;
  probe.RunStatic("staticCalls", [&](ReadersFactory* factory, const EvaluationContext& context) {
    auto receiver = std::make_unique<CallOrderOperand>("String", &log);
    // The failure makes Compile give up the instance reading and use the class name "String"
    // instead, as it would for a name that is no variable.
    receiver->FailCompile();
    std::vector<std::unique_ptr<ExpressionEvaluator>> arguments;
    arguments.push_back(std::make_unique<CallOrderOperand>("argument", &log));
    MethodCallEvaluator call("valueOf", std::move(receiver), "String", std::move(arguments));
    FormatMessageModel error;
    EXPECT(call.Compile(factory, &error));
    // The receiver's "not found" message must not leak out of a compilation that succeeded by the
    // other reading.
    EXPECT(error.format.empty());
    // No answer is set for this caller, and its default shows as the "void" at the start of the
    // expected text.
    RecordingMethodCaller caller;
    EvaluationContext with_caller = context;
    with_caller.method_caller = &caller;
    result = testing::Show(call.Evaluate(with_caller));
    for (const RecordingMethodCaller::Call& recorded : caller.calls)
      result += " <- " + ShowRecordedCall(recorded);
  });
  // "evaluate String" is absent although the operand is still held by the call, because the
  // selected method is static.
  EXPECT(log ==
         std::vector<std::string>{"compile argument", "compile String", "evaluate argument"});
  // valueOf(Object) is chosen because a String is assignable to Object; the overloads for
  // primitives and for char[] do not fit the argument's type.
  EXPECT_EQ(result,
            "void <- java.lang.String.valueOf(Ljava/lang/Object;)Ljava/lang/String; static on void "
            "with (object null)");
}

}  // namespace
}  // namespace zuraradi::zuvo
