// Evaluators over Java objects in the test JVM: string and object equality, the failure of the
// in-place string read, and the JNI references of evaluation results.
#include <jni.h>

#include <memory>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/binary_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/conditional_operator_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/literal_evaluator.h"

namespace zuraradi::zuvo {
namespace {

using Op = BinaryJavaExpression::Type;
using testing::CompileAndEvaluate;
using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;
using testing::ScriptedOperand;

// The static type is passed apart from the object, so a test can present the same Java string as a
// String or as a plain Object.
const JSignature kStringType{JType::Object, "Ljava/lang/String;"};
const JSignature kObjectType{JType::Object, "Ljava/lang/Object;"};

// A leaf holding a global reference to `object`, typed as `type`.
std::unique_ptr<ExpressionEvaluator> ObjectLeaf(jobject object, JSignature type) {
  // NewRef adds a global reference owned by the leaf, and the caller keeps its own. This is the
  // one global root that the last test counts before any evaluation.
  return std::make_unique<LiteralEvaluator>(
      JVariant::NewRef(JVariant::ReferenceKind::Global, object), std::move(type));
}

// Builds and compiles a fresh evaluator for each call, so no state passes from one comparison to
// the next. The result is text with the type in it, such as "boolean true", so an error can't pass
// for a false comparison.
std::string Compare(Op op, jobject left, const JSignature& left_type, jobject right,
                    const JSignature& right_type) {
  BinaryExpressionEvaluator evaluator(op, ObjectLeaf(left, left_type),
                                      ObjectLeaf(right, right_type));
  return CompileAndEvaluate(&evaluator);
}

TEST_CASE("== compares String contents only when both static types are String (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  // The bytes c3 a9 encode one character in UTF-8, so this text has six bytes but five UTF-16
  // units. The hex escape ends at the l, which is not a hex digit.
  const JniLocalRef s = JniToJavaString("h\xc3\xa9llo");
  const JniLocalRef t = JniToJavaString("h\xc3\xa9llo");  // a distinct object, same characters
  // Same length as s and different only in the last character, so neither the lengths nor a shared
  // beginning can settle the comparison.
  const JniLocalRef other = JniToJavaString("h\xc3\xa9llp");
  // s is a prefix of this one: comparing only the first five characters would call them equal.
  const JniLocalRef longer = JniToJavaString("h\xc3\xa9llo!");
  const JniLocalRef empty1 = JniToJavaString("");
  const JniLocalRef empty2 = JniToJavaString("");
  // The table depends on this: if s and t were one object, identity alone would give true, and the
  // rows expecting false for a side typed Object would fail.
  REQUIRE_FALSE(jni()->IsSameObject(s.get(), t.get()));
  const JniLocalRef o1 = jniproxy::Object()->NewObject().Release();
  const JniLocalRef o2 = jniproxy::Object()->NewObject().Release();

  // Rows hold raw references borrowed from the locals above, which must outlive the table. The s
  // and t pair recurs with different static types, so only the declared type can change the
  // answer.
  const struct {
    const char* name;
    Op op;
    jobject left;
    JSignature left_type;
    jobject right;
    JSignature right_type;
    const char* expected;
  } kCases[] = {
      {"equal contents", Op::Eq, s.get(), kStringType, t.get(), kStringType, "boolean true"},
      {"equal contents, !=", Op::Ne, s.get(), kStringType, t.get(), kStringType,
       "boolean false"},
      {"left declared Object", Op::Eq, s.get(), kObjectType, t.get(), kStringType,
       "boolean false"},
      {"right of unknown class", Op::Eq, s.get(), kStringType, t.get(),
       JSignature{JType::Object, ""}, "boolean false"},
      {"identity through Object", Op::Eq, s.get(), kObjectType, s.get(), kStringType,
       "boolean true"},
      {"one character differs", Op::Eq, s.get(), kStringType, other.get(), kStringType,
       "boolean false"},
      {"one character differs, !=", Op::Ne, s.get(), kStringType, other.get(), kStringType,
       "boolean true"},
      {"lengths differ", Op::Eq, s.get(), kStringType, longer.get(), kStringType,
       "boolean false"},
      {"two empty strings", Op::Eq, empty1.get(), kStringType, empty2.get(), kStringType,
       "boolean true"},
      {"string and null string", Op::Eq, s.get(), kStringType, nullptr, kStringType,
       "boolean false"},
      {"null and string, !=", Op::Ne, nullptr, kStringType, s.get(), kStringType,
       "boolean true"},
      {"two null strings", Op::Eq, nullptr, kStringType, nullptr, kStringType, "boolean true"},
      {"string and the null literal", Op::Eq, s.get(), kStringType, nullptr,
       JSignature{JType::Object, ""}, "boolean false"},
      {"null literals", Op::Eq, nullptr, JSignature{JType::Object, ""}, nullptr,
       JSignature{JType::Object, ""}, "boolean true"},
      {"distinct objects", Op::Eq, o1.get(), kObjectType, o2.get(), kObjectType,
       "boolean false"},
      {"distinct objects, !=", Op::Ne, o1.get(), kObjectType, o2.get(), kObjectType,
       "boolean true"},
      {"same object", Op::Eq, o1.get(), kObjectType, o1.get(), kObjectType, "boolean true"},
  };
  // Failures are collected while the capture holds standard output, and reported after it.
  std::string failures;
  for (const auto& c : kCases) {
    const std::string result = Compare(c.op, c.left, c.left_type, c.right, c.right_type);
    if (result != c.expected) failures += std::string(c.name) + ": " + result + "\n";
  }
  const std::string jni_warnings = jvm_output.FinishJniWarnings();
  EXPECT_EQ(failures, "");
  EXPECT_EQ(jni_warnings, "");
}

// A JNI environment whose string functions forward to the thread's real one, except that the
// n-th GetStringCritical call fails (optionally with an OutOfMemoryError raised).
struct FailingCriticalEnv {
  // The table entries are plain function pointers and can't carry state, so it lives in static
  // members. Each function ignores the environment it is handed and calls this one, since calling
  // through the failing environment would lead back into the same function.
  static inline JNIEnv* real = nullptr;
  static inline int calls = 0;
  // Counted from 1. The counter is raised before the comparison, so 0 never matches and lets each
  // read through.
  static inline int fail_at = 0;
  static inline bool raise = false;
  // Arrays obtained and not yet released. A failed call leaves it alone, because a null result
  // must not be released.
  static inline int held = 0;

  static jsize JNICALL GetStringLength(JNIEnv*, jstring s) { return real->GetStringLength(s); }
  static const jchar* JNICALL GetStringCritical(JNIEnv*, jstring s, jboolean* is_copy) {
    // With fail_at 2, the first call makes calls 1 and held 1, and the second makes calls 2 and
    // returns null. The evaluator must then still release the first array to bring held back to 0.
    if (++calls == fail_at) {
      // JNI forbids other JNI calls while a critical string is held. The one row that raises fails
      // the first read, when nothing is held yet; raising on the second would break that rule.
      if (raise) real->ThrowNew(real->FindClass("java/lang/OutOfMemoryError"), "test");
      return nullptr;
    }
    ++held;
    return real->GetStringCritical(s, is_copy);
  }
  static void JNICALL ReleaseStringCritical(JNIEnv*, jstring s, const jchar* chars) {
    --held;
    real->ReleaseStringCritical(s, chars);
  }
  static jboolean JNICALL ExceptionCheck(JNIEnv*) { return real->ExceptionCheck(); }
  static void JNICALL ExceptionClear(JNIEnv*) { real->ExceptionClear(); }
};

TEST_CASE("String == reports a failed in-place read as out of memory, not as unequal (JVM)") {
  JNIEnv* const env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  const JniLocalRef s = JniToJavaString("same text");
  const JniLocalRef t = JniToJavaString("same text");

  // Works on a copy, so the thread's real function table stays unchanged. Entries not replaced
  // below still point to the JVM's own functions, which would be handed an environment the JVM did
  // not create, so evaluation should need only these five.
  JNINativeInterface_ table = *env->functions;
  table.GetStringLength = FailingCriticalEnv::GetStringLength;
  table.GetStringCritical = FailingCriticalEnv::GetStringCritical;
  table.ReleaseStringCritical = FailingCriticalEnv::ReleaseStringCritical;
  table.ExceptionCheck = FailingCriticalEnv::ExceptionCheck;
  table.ExceptionClear = FailingCriticalEnv::ExceptionClear;
  JNIEnv failing_env;
  failing_env.functions = &table;
  FailingCriticalEnv::real = env;

  // The texts are equal, so a failed read mistaken for a difference would show as false for == and
  // true for !=. Both operators are therefore tried.
  const struct {
    int fail_at;
    bool raise;
    Op op;
    const char* expected;
  } kCases[] = {
      {0, false, Op::Eq, "boolean true"},  // nothing fails
      {1, false, Op::Eq, "error: Out of memory"},
      {1, true, Op::Ne, "error: Out of memory"},
      {2, false, Op::Eq, "error: Out of memory"},
      {2, false, Op::Ne, "error: Out of memory"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.fail_at);
    CAPTURE(c.raise);
    // The counters are shared by all rows. Without this reset the count would already be past 1
    // after the first row, and a fail_at of 1 would never be reached.
    FailingCriticalEnv::calls = 0;
    FailingCriticalEnv::fail_at = c.fail_at;
    FailingCriticalEnv::raise = c.raise;
    FailingCriticalEnv::held = 0;
    ScriptedOperand::Uses uses;
    // Borrowed references: the operands' values make no JNI call of their own.
    BinaryExpressionEvaluator evaluator(
        c.op,
        std::make_unique<ScriptedOperand>(kStringType, JVariant::BorrowedRef(s.get()), &uses),
        std::make_unique<ScriptedOperand>(kStringType, JVariant::BorrowedRef(t.get()), &uses));
    REQUIRE_EQ(testing::CompileForTest(&evaluator), "");
    // Compilation has already run with the real environment, so only the evaluation sees the
    // failing one. The real one is put back before any check runs and before the local table goes
    // out of scope.
    set_thread_jni(&failing_env);
    const std::string result = testing::Show(evaluator.Evaluate(EvaluationContext{}));
    set_thread_jni(env);
    EXPECT_EQ(result, std::string(c.expected));
    EXPECT_EQ(FailingCriticalEnv::held, 0);  // every array obtained was given back
    EXPECT_FALSE(env->ExceptionCheck());     // and no exception is left pending
  }
}

TEST_CASE("One compiled tree evaluated twice gives independent object values (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  const JniLocalRef s = JniToJavaString("first");
  const JniLocalRef t = JniToJavaString("second");
  const auto roots = [](jobject object) {
    const testing::JniRootCounts counts = testing::CountJniRoots(object);
    return std::pair(counts.global, counts.local);
  };
  // 'true ? s : t' over two leaves that each hold a global reference.
  ConditionalOperatorEvaluator evaluator(testing::Literal(JVariant::Boolean(1)),
                                         ObjectLeaf(s.get(), kStringType),
                                         ObjectLeaf(t.get(), kStringType));
  REQUIRE_EQ(testing::CompileForTest(&evaluator), "");
  EXPECT_EQ(evaluator.GetStaticType().object_signature, "Ljava/lang/String;");
  testing::JvmOutputCapture jvm_output;
  const auto before = roots(s.get());

  // Held by pointer so that the first result can be destroyed at a chosen point while the second
  // is still alive.
  auto first = std::make_unique<ErrorOr<JVariant>>(evaluator.Evaluate(EvaluationContext{}));
  const ErrorOr<JVariant> second = evaluator.Evaluate(EvaluationContext{});
  jobject first_ref = nullptr;
  jobject second_ref = nullptr;
  // The order matters: value() is read only after both results are known not to be errors. On
  // failure the references may stay null, which the later steps tolerate until the check reports
  // it.
  const bool both_objects = !first->is_error() && !second.is_error() &&
                            first->value().get(&first_ref) && second.value().get(&second_ref);
  const auto while_both_held = roots(s.get());

  // Moving hands the reference on without a new one.
  ErrorOr<JVariant> moved = std::move(*first);
  // Destroys the moved-from result. The count must stay at 3, which shows that it no longer owns
  // the reference it handed on.
  first.reset();
  const auto after_move = roots(s.get());
  { const ErrorOr<JVariant> gone = std::move(moved); }
  const auto after_release = roots(s.get());
  const bool second_still_s = jni()->IsSameObject(second_ref, s.get());
  // "first" has five characters and "second" six, so the length also tells which branch was taken.
  const jsize second_length =
      second_ref == nullptr ? -1 : jni()->GetStringLength(static_cast<jstring>(second_ref));
  const auto other_branch = roots(t.get());
  // The capture holds standard output, where failures are reported: it ends first.
  const std::string jni_warnings = jvm_output.FinishJniWarnings();

  // One global reference from the leaf and one local from s.
  EXPECT(before == std::pair(1, 1));
  REQUIRE(both_objects);
  // Both refer to the same string, but each result owns its own reference, so releasing one can't
  // invalidate the other.
  EXPECT_NE(first_ref, second_ref);
  // The leaf, the first result and the second result each hold one global reference; releasing the
  // first later brings this down to 2.
  EXPECT(while_both_held == std::pair(3, 1));
  EXPECT(after_move == std::pair(3, 1));
  EXPECT(after_release == std::pair(2, 1));
  EXPECT(second_still_s);
  EXPECT_EQ(second_length, 5);
  // The branch not chosen keeps just its leaf's global reference and the local t.
  EXPECT(other_branch == std::pair(1, 1));
  EXPECT_EQ(jni_warnings, "");
}

}  // namespace
}  // namespace zuraradi::zuvo
