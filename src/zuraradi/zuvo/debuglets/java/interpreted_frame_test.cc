// The in-place read of an interpreted frame against JVMTI: a JVMTI breakpoint of the test JVM stops
// testdata/capture's LiveTypes.inner, and every primitive variable of that frame is read both ways.
#include "zuraradi/zuvo/debuglets/java/interpreted_frame.h"

#include <jni.h>
#include <jvmti.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_local_variable_reader.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"

namespace zuraradi::zuvo {
namespace {

constexpr int kFrameInnerLine = 24;  // LiveTypes.inner: String shown = ...
// StopInInner passes this to outer, and the last test expects to find it again in slot 0 of inner.
constexpr jint kFrameSeed = 3;

using FrameHitFn = std::function<void(jthread thread, jmethodID method, jlocation location)>;
// Points at the closure of the StopInInner call in progress and is null otherwise. It has to be a
// global because a JVMTI event callback is a bare function pointer without user data.
const FrameHitFn* frame_test_hit = nullptr;

// Runs on the thread that reached the breakpoint, while that thread is still stopped inside the
// method, so the hit can inspect its frame. A breakpoint event with no hit installed does nothing
// more.
void JNICALL InterpretedFrameTestOnBreakpoint(jvmtiEnv*, JNIEnv* env, jthread thread,
                                              jmethodID method, jlocation location) {
  set_thread_jni(env);
  if (frame_test_hit != nullptr) (*frame_test_hit)(thread, method, location);
}

// Stops LiveTypes.inner at its marked line (called through outer with the seed) and runs `hit`
// there with the breakpoint's method and location.
void StopInInner(const FrameHitFn& hit) {
  testing::ScopedLocalFrame frame;
  JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_CAPTURE_CLASSES);
  JavaClass subject;
  REQUIRE(subject.LoadWithClassLoader(loader.get(), "com.vornel.zuvocap.LiveTypes"));
  const auto cls = static_cast<jclass>(subject.get());
  const jmethodID inner = jni()->GetStaticMethodID(
      cls, "inner", "(ILjava/lang/Object;Ljava/lang/String;)Ljava/lang/String;");
  const jmethodID outer =
      jni()->GetStaticMethodID(cls, "outer", "(ILjava/lang/Object;)Ljava/lang/String;");
  REQUIRE(inner != nullptr);
  REQUIRE(outer != nullptr);
  jvmtiEventCallbacks callbacks{};
  callbacks.Breakpoint = InterpretedFrameTestOnBreakpoint;
  // The callback table goes in before the event is enabled, and the event before the breakpoint is
  // set, so the first hit already has a handler.
  REQUIRE_EQ(jvmti()->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
  REQUIRE_EQ(jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr),
             JVMTI_ERROR_NONE);
  const jlocation location = testing::FirstLocationOfLine(inner, kFrameInnerLine);
  REQUIRE_EQ(jvmti()->SetBreakpoint(inner, location), JVMTI_ERROR_NONE);
  bool stopped = false;
  // The wrapper records that the breakpoint was reached at all: checks inside a hit that never ran
  // would otherwise go unnoticed.
  const FrameHitFn run = [&](jthread thread, jmethodID method, jlocation at) {
    stopped = true;
    hit(thread, method, at);
  };
  frame_test_hit = &run;
  JniLocalRef held(jni()->NewStringUTF("held"));
  // The breakpoint fires during this call and on this same thread, so the hit can write to its
  // caller's locals by reference and is finished when the call returns.
  JniLocalRef result(jni()->CallStaticObjectMethod(cls, outer, kFrameSeed, held.get()));
  // The pointer is cleared before run goes out of scope, and the breakpoint before the checks
  // below, which may leave the function early.
  frame_test_hit = nullptr;
  jvmti()->ClearBreakpoint(inner, location);
  REQUIRE_FALSE(jni()->ExceptionCheck());
  REQUIRE(stopped);
}

std::string ShowVariables(const std::map<std::string, std::string>& variables) {
  std::string text;
  for (const auto& [name, value] : variables) text += name + "=" + value + "\n";
  return text;
}

TEST_CASE("An interpreted frame reads every primitive variable as JVMTI does (JVM)") {
  std::map<std::string, std::string> through_jvmti;
  std::map<std::string, std::string> in_place;
  std::map<std::string, std::string> through_reader;
  MethodLocals method_locals(nullptr);
  StopInInner([&](jthread thread, jmethodID method, jlocation location) {
    InterpretedFrame frame;
    REQUIRE(frame.Locate(thread, method, location));
    for (const auto& reader : method_locals.GetLocalVariables(method)->locals) {
      // A slot may serve different variables at different locations; one that is out of scope here
      // has no value to compare.
      if (!reader->IsDefinedAtLocation(location)) continue;
      const auto& jvm_reader = static_cast<const JvmLocalVariableReader&>(*reader);
      const JType type = reader->GetStaticType().type;
      JVariant by_frame;
      const bool read = frame.Read(jvm_reader.slot(), type, &by_frame);
      CAPTURE(reader->GetName());
      if (type == JType::Object) {
        // The frame refuses object slots, so these variables are left out of all three maps.
        EXPECT_FALSE(read);
        continue;
      }
      REQUIRE(read);
      in_place[reader->GetName()] = by_frame.ToString(false);
      JVariant by_jvmti;
      FormatMessageModel error;
      // This context carries no interpreted frame, so the value comes by the JVMTI route and
      // serves as the reference.
      REQUIRE(reader->ReadValue(EvaluationContext{thread, 0, nullptr}, &by_jvmti, &error));
      through_jvmti[reader->GetName()] = by_jvmti.ToString(false);
      // A reader given the frame takes the value from it.
      EvaluationContext context{thread, 0, nullptr};
      context.interpreted_frame = &frame;
      JVariant by_reader;
      REQUIRE(reader->ReadValue(context, &by_reader, &error));
      through_reader[reader->GetName()] = by_reader.ToString(false);
    }
  });
  // seed, flag, small, letter, medium, count, wide, fraction, precise.
  EXPECT_EQ(through_jvmti.size(), 9u);
  // The size check above matters for these comparisons, since empty maps would compare equal as
  // well.
  EXPECT_EQ(ShowVariables(in_place), ShowVariables(through_jvmti));
  EXPECT_EQ(ShowVariables(through_reader), ShowVariables(through_jvmti));
}

TEST_CASE("An interpreted frame is not located for another place or thread (JVM)") {
  StopInInner([&](jthread thread, jmethodID method, jlocation location) {
    // This is a real method ID, so its case fails because the stopped frame runs another method
    // and not because the ID is invalid.
    JniLocalRef other_method_class(jni()->FindClass("java/lang/Object"));
    const jmethodID other_method =
        jni()->GetMethodID(static_cast<jclass>(other_method_class.get()), "hashCode", "()I");
    REQUIRE(other_method != nullptr);
    JniLocalRef other_thread_class(jni()->FindClass("java/lang/Thread"));
    const jmethodID make_thread =
        jni()->GetMethodID(static_cast<jclass>(other_thread_class.get()), "<init>", "()V");
    // Constructed but never started, so it is a valid Thread object without any Java frame.
    JniLocalRef other_thread(
        jni()->NewObject(static_cast<jclass>(other_thread_class.get()), make_thread));
    REQUIRE(other_thread != nullptr);
    struct Case {
      const char* what;
      jthread thread;
      jmethodID method;
      jlocation location;
    };
    const Case cases[] = {
        {"the next location", thread, method, location + 1},
        {"the previous location", thread, method, location - 1},
        {"another method", thread, other_method, location},
        {"a thread that is not running", static_cast<jthread>(other_thread.get()), method,
         location},
        {"no thread", nullptr, method, location},
    };
    for (const Case& c : cases) {
      CAPTURE(c.what);
      InterpretedFrame frame;
      EXPECT_FALSE(frame.Locate(c.thread, c.method, c.location));
      // The -1 shows whether a failed Read leaves its result alone: slot 0 really holds 3, so a
      // read that went through would change it.
      JVariant value = JVariant::Int(-1);
      EXPECT_FALSE(frame.Read(0, JType::Int, &value));
      EXPECT_EQ(value.ToString(false), JVariant::Int(-1).ToString(false));
    }
    // Located once more at the right place, it reads again.
    InterpretedFrame frame;
    EXPECT(frame.Locate(thread, method, location));
    JVariant seed;
    // inner is static, so no receiver takes up a slot and slot 0 is its first parameter, the int
    // seed.
    EXPECT(frame.Read(0, JType::Int, &seed));
    EXPECT_EQ(seed.ToString(false), JVariant::Int(kFrameSeed).ToString(false));
  });
}

}  // namespace
}  // namespace zuraradi::zuvo
