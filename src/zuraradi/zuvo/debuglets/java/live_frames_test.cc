// The live walk of a stopped thread's frames against JVMTI: a JVMTI breakpoint of the test JVM
// stops testdata/capture's LiveTypes.inner, and every variable of that frame and of its caller is
// read both ways.
#include "zuraradi/zuvo/debuglets/java/live_frames.h"

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"

namespace zuraradi::zuvo {
namespace {

constexpr int kLiveTypesInnerLine = 24;  // LiveTypes.inner: String shown = ...
constexpr jint kLiveTypesSeed = 3;

using LiveHitFn = std::function<void(jthread thread)>;
const LiveHitFn* live_test_hit = nullptr;

void JNICALL LiveFramesTestOnBreakpoint(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID,
                                        jlocation) {
  set_thread_jni(env);
  if (live_test_hit != nullptr) (*live_test_hit)(thread);
}

jclass LiveTypesClass() {
  static jclass cls = [] {
    JNIEnv* env = testing::DebuggerTestEnv();
    JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_CAPTURE_CLASSES);
    JavaClass subject;
    REQUIRE(subject.LoadWithClassLoader(loader.get(), "com.vornel.zuvocap.LiveTypes"));
    return static_cast<jclass>(env->NewGlobalRef(subject.get()));
  }();
  return cls;
}

// Stops LiveTypes.inner at its marked line (called through outer with the seed and `held`) and
// runs `hit` there.
void StopInLiveTypes(jobject held, const LiveHitFn& hit) {
  REQUIRE(BindLiveFramesWithClassLoader(GetSystemClassLoader()));
  REQUIRE(IsLiveFramesBound());
  const jmethodID inner = jni()->GetStaticMethodID(
      LiveTypesClass(), "inner", "(ILjava/lang/Object;Ljava/lang/String;)Ljava/lang/String;");
  const jmethodID outer = jni()->GetStaticMethodID(LiveTypesClass(), "outer",
                                                   "(ILjava/lang/Object;)Ljava/lang/String;");
  REQUIRE(inner != nullptr);
  REQUIRE(outer != nullptr);
  jvmtiEventCallbacks callbacks{};
  callbacks.Breakpoint = LiveFramesTestOnBreakpoint;
  REQUIRE_EQ(jvmti()->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
  REQUIRE_EQ(jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr),
             JVMTI_ERROR_NONE);
  const jlocation location = testing::FirstLocationOfLine(inner, kLiveTypesInnerLine);
  REQUIRE_EQ(jvmti()->SetBreakpoint(inner, location), JVMTI_ERROR_NONE);
  bool stopped = false;
  const LiveHitFn run = [&](jthread thread) {
    stopped = true;
    hit(thread);
  };
  live_test_hit = &run;
  JniLocalRef result(
      jni()->CallStaticObjectMethod(LiveTypesClass(), outer, kLiveTypesSeed, held));
  live_test_hit = nullptr;
  jvmti()->ClearBreakpoint(inner, location);
  REQUIRE_FALSE(jni()->ExceptionCheck());
  REQUIRE(stopped);
}

// One variable as the test shows it: its type and value, a string's text, or whether it is the
// held object.
std::string ShowLiveValue(const JVariant& value, jobject held) {
  jobject object = nullptr;
  if (!value.get(&object) || object == nullptr) return value.ToString(false);
  if (jni()->IsSameObject(object, held)) return "<held>";
  return "\"" + JniToNativeString(object) + "\"";
}

// A global reference (the breakpoint's callback runs in a JNI frame of its own) to a new string.
class LiveHeldObject {
 public:
  LiveHeldObject() {
    testing::ScopedLocalFrame frame;
    object_ = jni()->NewGlobalRef(JniLocalRef(jni()->NewStringUTF("held")).get());
  }
  ~LiveHeldObject() { jni()->DeleteGlobalRef(object_); }
  LiveHeldObject(const LiveHeldObject&) = delete;
  LiveHeldObject& operator=(const LiveHeldObject&) = delete;
  jobject get() const { return object_; }

 private:
  jobject object_ = nullptr;
};

// The variables as "key=value" lines, for a readable failure.
std::string ShowLiveVariables(const std::map<std::string, std::string>& variables) {
  std::string text;
  for (const auto& [key, value] : variables) text += key + "=" + value + "\n";
  return text;
}

TEST_CASE("A live walk reads every type as JVMTI does, in the breakpoint's frame and below (JVM)") {
  testing::ScopedLocalFrame frame;
  const LiveHeldObject held;
  const double pi = 3.141592653589793;
  // Every variable of inner and outer at the marked line, for seed 3, as the Java code makes it.
  const std::map<std::string, std::string> expected = {
      {"0:seed", JVariant::Int(kLiveTypesSeed).ToString(false)},
      {"0:held", "<held>"},
      {"0:text", "\"outer3\""},
      {"0:flag", JVariant::Boolean(JNI_TRUE).ToString(false)},
      {"0:small", JVariant::Byte(static_cast<jbyte>(-41 * 3)).ToString(false)},
      {"0:letter", JVariant::Char(static_cast<jchar>('a' + 3)).ToString(false)},
      {"0:medium", JVariant::Short(-3000).ToString(false)},
      {"0:count", JVariant::Int(300000).ToString(false)},
      {"0:wide",
       JVariant::Long(static_cast<jlong>(UINT64_C(0x123456789abcdef0) * 3)).ToString(false)},
      {"0:fraction", JVariant::Float(-3.75f).ToString(false)},
      {"0:precise", JVariant::Double(pi * 3).ToString(false)},
      {"0:nothing", "null"},
      {"1:seed", JVariant::Int(kLiveTypesSeed).ToString(false)},
      {"1:held", "<held>"},
      {"1:wideOuter", JVariant::Long(-27000000000LL).ToString(false)},
      {"1:ratio", JVariant::Double(0.75).ToString(false)},
      {"1:half", JVariant::Float(1.5f).ToString(false)},
      {"1:name", "\"outer3\""},
  };
  std::map<std::string, std::string> through_jvmti;
  std::map<std::string, std::string> through_walk;
  MethodLocals method_locals(nullptr);
  StopInLiveTypes(held.get(), [&](jthread thread) {
    const std::unique_ptr<LiveFrames> live = LiveFrames::Walk(2);
    REQUIRE(live != nullptr);
    REQUIRE_EQ(live->size(), 2);
    for (jint depth = 0; depth < 2; ++depth) {
      jmethodID method = nullptr;
      jlocation location = -1;
      REQUIRE_EQ(jvmti()->GetFrameLocation(thread, depth, &method, &location), JVMTI_ERROR_NONE);
      EXPECT(live->IsFrameOf(depth, method, location));
      EXPECT_FALSE(live->IsFrameOf(depth, method, location + 1));
      for (const auto& reader : method_locals.GetLocalVariables(method)->locals) {
        if (!reader->IsDefinedAtLocation(location)) continue;
        const std::string key = std::to_string(depth) + ":" + reader->GetName();
        JVariant by_jvmti;
        FormatMessageModel error;
        REQUIRE(reader->ReadValue(EvaluationContext{thread, depth, nullptr}, &by_jvmti, &error));
        through_jvmti[key] = ShowLiveValue(by_jvmti, held.get());
        JVariant by_walk;
        if (reader->ReadLiveValue(*live, depth, &by_walk)) {
          through_walk[key] = ShowLiveValue(by_walk, held.get());
        }
      }
    }
    // The frames differ from the breakpoint's below them: the walk's method ids do not line up.
    jmethodID inner = nullptr;
    jlocation at = -1;
    REQUIRE_EQ(jvmti()->GetFrameLocation(thread, 0, &inner, &at), JVMTI_ERROR_NONE);
    EXPECT_FALSE(live->IsFrameOf(1, inner, at));
  });
  EXPECT_EQ(ShowLiveVariables(through_jvmti), ShowLiveVariables(expected));
  EXPECT_EQ(ShowLiveVariables(through_walk), ShowLiveVariables(expected));
}

TEST_CASE("A live walk refuses a pending exception and leaves it pending (JVM)") {
  testing::ScopedLocalFrame frame;
  const LiveHeldObject held;
  StopInLiveTypes(held.get(), [&](jthread) {
    jclass error = jni()->FindClass("java/lang/IllegalStateException");
    REQUIRE(error != nullptr);
    REQUIRE_EQ(jni()->ThrowNew(error, "pending"), 0);
    EXPECT(LiveFrames::Walk(1) == nullptr);
    EXPECT(jni()->ExceptionCheck());
    jni()->ExceptionClear();
    EXPECT(LiveFrames::Walk(1) != nullptr);
  });
}

}  // namespace
}  // namespace zuraradi::zuvo
