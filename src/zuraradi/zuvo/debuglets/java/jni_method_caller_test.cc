// Direct calls through JNI of the fixture methods of testdata/classes/.../safecall/RetBase.java:
// one method per return type in each call family, so a wrong JNI function or family shows as a
// wrong value.
#include "zuraradi/zuvo/debuglets/java/jni_method_caller.h"

#include <jni.h>

#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::ScopedLocalFrame;

// Slash-separated, the form FindClass expects; JmcMethod adds the "L" and ";" that make it a type
// signature.
constexpr char kJmcBase[] = "com/vornel/zuvotest/safecall/RetBase";
constexpr char kJmcSub[] = "com/vornel/zuvotest/safecall/RetSub";

// Builds by hand the metadata Bind takes. The name, signature and static modifier steer the
// lookup, while the class signature matters just for the text of the "not found" log line.
ClassMetadataReader::Method JmcMethod(const char* name, const char* signature, bool is_static) {
  ClassMetadataReader::Method method;
  method.class_signature = JSignature{JType::Object, std::string("L") + kJmcBase + ";"};
  method.name = name;
  method.signature = signature;
  method.modifiers = is_static ? ClassMetadataReader::kStaticModifier : 0;
  return method;
}

// "<int>3", "null", a string's text in quotes, "throws <class signature>" or "error".
std::string JmcDescribe(const MethodCallResult& result) {
  // For a thrown exception the return value holds the exception object, so its class can be named.
  if (result.type() == MethodCallResult::Type::JavaException) {
    jobject exception = nullptr;
    result.return_value().get(&exception);
    return "throws " + GetObjectClassSignature(exception);
  }
  if (result.type() != MethodCallResult::Type::Success) return "error";
  if (result.return_value().type() != JType::Object) return result.return_value().ToString(false);
  // The family helpers attach a local reference, yet the finished result must hold a global one,
  // which does not depend on the local frame of the call.
  EXPECT(result.return_value().reference_kind() == JVariant::ReferenceKind::Global);
  jobject object = nullptr;
  result.return_value().get(&object);
  if (object == nullptr) return "null";
  // The fixture's object methods are declared to return Object, but the values expected from them
  // here are strings.
  return "\"" + JniToNativeString(object) + "\"";
}

// Reads the static counter on the base class; tests compare it before and after the calls because
// it carries over from one case to the next.
jint JmcSideEffects(jclass base) {
  return jni()->GetStaticIntField(base, jni()->GetStaticFieldID(base, "sideEffects", "I"));
}

TEST_CASE("Each return type is called through the static, non-virtual and virtual families (JVM)") {
  ScopedLocalFrame frame;
  jclass base = jni()->FindClass(kJmcBase);
  jclass sub = jni()->FindClass(kJmcSub);
  REQUIRE(base != nullptr);
  REQUIRE(sub != nullptr);
  // AllocObject creates the instance without running a constructor. It is a RetSub while the
  // callers bind to RetBase, so non-virtual and virtual calls can give different answers.
  jobject object = jni()->AllocObject(sub);
  REQUIRE(object != nullptr);

  // Expected results of one return type in the three families. Except for void and boolean, all
  // three values differ, so a mixed-up family is visible; void relies on the side-effect counter
  // instead.
  struct ReturnCase {
    const char* static_name;
    const char* name;
    char type;
    std::string static_value;
    std::string base_value;  // the non-virtual call of the base's method
    std::string sub_value;   // the virtual call, which runs the override
  };
  // Several static values need their type's full width: -300 does not fit a byte, 70000 does not
  // fit 16 bits, and 1099511627776 is 2 to the 40th, beyond 32 bits. A call through a narrower JNI
  // function would return something else.
  const std::vector<ReturnCase> cases = {
      {"sV", "v", 'V', "<void>", "<void>", "<void>"},
      {"sZ", "z", 'Z', "<boolean>true", "<boolean>false", "<boolean>true"},
      {"sB", "b", 'B', "<byte>-7", "<byte>1", "<byte>-1"},
      {"sC", "c", 'C', JVariant::Char('S').ToString(false), JVariant::Char('b').ToString(false),
       JVariant::Char('u').ToString(false)},
      {"sS", "s", 'S', "<short>-300", "<short>2", "<short>-2"},
      {"sI", "i", 'I', "<int>70000", "<int>3", "<int>-3"},
      {"sJ", "j", 'J', "<long>1099511627776", "<long>4", "<long>-4"},
      {"sF", "f", 'F', "<float>1.5", "<float>5.5", "<float>-5.5"},
      {"sD", "d", 'D', "<double>-2.25", "<double>6.5", "<double>-6.5"},
      {"sL", "l", 'L', "\"static\"", "\"base\"", "\"sub\""},
  };
  for (const ReturnCase& c : cases) {
    CAPTURE(std::string(c.name));
    // Type 'I' gives "()I", while 'L' must be spelled out as "()Ljava/lang/Object;".
    const std::string signature =
        std::string("()") +
        (c.type == 'L' ? std::string("Ljava/lang/Object;") : std::string(1, c.type));
    const jint effects_before = JmcSideEffects(base);

    JniMethodCaller on_class;
    REQUIRE(on_class.Bind(base, JmcMethod(c.static_name, signature.c_str(), true)));
    // A static method takes the static family whatever is asked for, and ignores the source.
    EXPECT_EQ(JmcDescribe(on_class.Call(true, object, {})), c.static_value);

    JniMethodCaller nonvirtual;
    REQUIRE(nonvirtual.Bind(base, JmcMethod(c.name, signature.c_str(), false)));
    // The object is a RetSub, but the base's own method runs: for "i" the answer is 3.
    EXPECT_EQ(JmcDescribe(nonvirtual.Call(true, object, {})), c.base_value);

    JniMethodCaller virtual_call;
    REQUIRE(virtual_call.Bind(base, JmcMethod(c.name, signature.c_str(), false)));
    // Same class, name and object as the call before; clearing the flag alone turns the 3 of "i"
    // into the override's -3.
    EXPECT_EQ(JmcDescribe(virtual_call.Call(false, object, {})), c.sub_value);

    // Only the void methods change anything: once each, by family.
    EXPECT_EQ(JmcSideEffects(base) - effects_before, c.type == 'V' ? 111 : 0);
  }
}

TEST_CASE("Arguments, null results, exceptions and binding failures of direct calls (JVM)") {
  ScopedLocalFrame frame;
  jclass base = jni()->FindClass(kJmcBase);
  REQUIRE(base != nullptr);
  jobject object = jni()->AllocObject(base);
  jobject text = jni()->NewStringUTF("x");

  JniMethodCaller sum;
  REQUIRE(sum.Bind(base, JmcMethod("sum", "(IJDLjava/lang/Object;)I", false)));
  // Mixes int, long, double and reference so that each must arrive in its own jvalue slot. The
  // expected 1321 fits 1 + 20 + 300, with 300.9 cut to 300, plus 1000 for a non-null object.
  EXPECT_EQ(JmcDescribe(sum.Call(false, object,
                                 {JVariant::Int(1), JVariant::Long(20), JVariant::Double(300.9),
                                  JVariant::BorrowedRef(text)})),
            "<int>1321");
  // The low 32 bits of 2 to the 33rd are zero, so the long vanishes from an int result; with zero
  // and null adding nothing, -1 remains.
  EXPECT_EQ(JmcDescribe(sum.Call(false, object,
                                 {JVariant::Int(-1), JVariant::Long(1L << 33), JVariant::Double(0),
                                  JVariant::Null()})),
            "<int>-1");

  JniMethodCaller nothing;
  REQUIRE(nothing.Bind(base, JmcMethod("nothing", "()Ljava/lang/Object;", false)));
  // A null object is a successful result of object type, distinct from void and from an error.
  const MethodCallResult null_result = nothing.Call(false, object, {});
  EXPECT(null_result.type() == MethodCallResult::Type::Success);
  EXPECT(null_result.return_value().type() == JType::Object);
  EXPECT(!null_result.return_value().has_non_null_object());

  JniMethodCaller fails;
  REQUIRE(fails.Bind(base, JmcMethod("fails", "()I", false)));
  EXPECT_EQ(JmcDescribe(fails.Call(false, object, {})), "throws Ljava/lang/IllegalStateException;");
  // The exception now lives in the result alone. Were it still pending, the JNI calls that follow
  // would not be allowed.
  EXPECT(!jni()->ExceptionCheck());

  ::testing::LogRecords log({"jni_method_caller.cc"});
  struct BindCase {
    const char* name;
    const char* signature;
    bool is_static;
    std::string logged;
  };
  // In order: a name the class lacks, an instance method asked for as static, a static one asked
  // for as instance, and an unclosed parameter list on a method that does exist.
  const std::vector<BindCase> bind_cases = {
      {"missing", "()I", false,
       "E Method missing not found, class: Lcom/vornel/zuvotest/safecall/RetBase;, signature: ()I"},
      {"i", "()I", true,
       "E Method i not found, class: Lcom/vornel/zuvotest/safecall/RetBase;, signature: ()I"},
      {"sI", "()I", false,
       "E Method sI not found, class: Lcom/vornel/zuvotest/safecall/RetBase;, signature: ()I"},
      {"i", "(I", false, "E Failed to parse method signature"},
  };
  for (const BindCase& c : bind_cases) {
    CAPTURE(std::string(c.name) + c.signature);
    JniMethodCaller caller;
    EXPECT(!caller.Bind(base, JmcMethod(c.name, c.signature, c.is_static)));
    // A failed JNI method lookup raises NoSuchMethodError, so this proves that it does not leak
    // out of Bind.
    EXPECT(!jni()->ExceptionCheck());
    // Exactly one line for each failure, taken inside the loop so that a case sees just its own
    // output.
    EXPECT(log.Take() == std::vector<std::string>{c.logged});
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
