/*
 * Runs the scrubbing reader over hand-made stacks of real method IDs from a live JVM and checks
 * which methods it nulls. A fake wrapped reader supplies the frames, a policy hides methods of one
 * class by name, and a JVMTI spy makes chosen look-ups fail. The first case walks a table of
 * stacks written as letters; the second covers a failed name look-up. Both also compare the log,
 * which pins how many look-ups failed.
 */
#include "zuraradi/zuvo/debuglets/java/data_visibility_scrubbed_eval_call_stack.h"

#include <jni.h>
#include <jvmti.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/capture_jvmti_spy.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_hiding_policy_testing.h"

namespace zuraradi::zuvo {
namespace {

// Yields the frames it was given.
class GivenFramesCallStack : public EvalCallStack {
 public:
  explicit GivenFramesCallStack(std::vector<JvmFrame> frames) : frames_(std::move(frames)) {}
  // Assigns rather than appends, so whatever the caller's vector held is gone.
  void Read(jthread, std::vector<JvmFrame>* frames) override { *frames = frames_; }
  const FrameInfo& ResolveCallFrameKey(int32_t) const override { return info_; }
  int32_t InjectFrame(const FrameInfo&) override { return -1; }

 private:
  const std::vector<JvmFrame> frames_;
  const FrameInfo info_;
};

// Loads the class on the first call and hands the same reference to both test cases. It is a
// global reference because a local one would end with the caller's local frame.
jclass ScrubbedSubjectClass() {
  static jclass locals = [] {
    JNIEnv* env = testing::DebuggerTestEnv();
    JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_CAPTURE_CLASSES);
    JavaClass subject;
    REQUIRE(subject.LoadWithClassLoader(loader.get(), "com.vornel.zuvocap.Locals"));
    return static_cast<jclass>(env->NewGlobalRef(subject.get()));
  }();
  return locals;
}

TEST_CASE("Scrubbing blanks the visible frames that hidden methods called (JVM)") {
  testing::ScopedLocalFrame frame;
  jclass locals = ScrubbedSubjectClass();
  JNIEnv* env = jni();
  // Methods by letter; the policy hides B and D. X's declaring class cannot be looked up; O's
  // class (java.lang.Object) has no rules.
  const std::map<char, jmethodID> methods = {
      {'A', env->GetMethodID(locals, "instanceMethod", "(JLjava/lang/String;)I")},
      {'B', env->GetStaticMethodID(locals, "staticMethod", "(DILjava/lang/Object;)J")},
      {'C', env->GetMethodID(locals, "abstractMethod", "(I)V")},
      {'D', env->GetMethodID(locals, "nativeMethod", "(I)I")},
      {'E', env->GetStaticMethodID(locals, "noArguments", "()V")},
      {'X', env->GetMethodID(locals, "<init>", "()V")},
      {'O', env->GetMethodID(env->FindClass("java/lang/Object"), "hashCode", "()I")},
  };
  // A null ID would count as visible in the reader and show as '_' in the result, so a failed
  // look-up has to stop the test here.
  for (const auto& [letter, method] : methods) REQUIRE(method != nullptr);
  testing::MethodHidingPolicy policy;
  policy.ruled_class = "Lcom/vornel/zuvocap/Locals;";
  policy.hidden = {"staticMethod", "nativeMethod"};

  struct Case {
    const char* stack;     // top frame first
    const char* scrubbed;  // '_' for a blanked frame
  };
  // In ACEB the scan meets B at index 3 first, then blanks indexes 2, 1 and 0. In OAB even O,
  // whose class has no rules, is blanked, since it runs on behalf of B. In DB both are hidden and
  // keep their methods.
  const Case cases[] = {
      {"ABCDE", "_B_DE"}, {"BACE", "BACE"},  // a hidden top frame alone changes nothing
      {"ACE", "ACE"},     {"ACEB", "___B"}, {"AXC", "_XC"},  // a failed look-up counts as hidden
      {"OAB", "__B"},     {"DB", "DB"},     {"", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.stack);
    std::vector<EvalCallStack::JvmFrame> given;
    for (const char* letter = c.stack; *letter != '\0'; ++letter) {
      const auto index = static_cast<int32_t>(given.size());
      // Locations and keys differ per frame, 10 and 100 for the first, 11 and 101 for the next, so
      // a moved or swapped frame fails the comparisons below.
      given.push_back({jvmtiFrameInfo{methods.at(*letter), 10 + index}, 100 + index});
    }
    // The fake gets a copy, so `given` stays an untouched record to compare with.
    DataVisibilityScrubbedEvalCallStack reader(std::make_unique<GivenFramesCallStack>(given),
                                               &policy);
    testing::CaptureJvmtiSpy spy;
    spy.failing_declaring_class = methods.at('X');
    ::testing::LogRecords log({"data_visibility_scrubbed_eval_call_stack.cc"});
    // Starts with one stale frame, so the empty stack passes only if the read clears it.
    std::vector<EvalCallStack::JvmFrame> frames{EvalCallStack::JvmFrame{}};
    reader.Read(nullptr, &frames);

    REQUIRE_EQ(frames.size(), given.size());
    std::string shown;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].frame_info_key, given[i].frame_info_key);
      EXPECT_EQ(frames[i].frame_info.location, given[i].frame_info.location);
      if (frames[i].frame_info.method == nullptr) {
        shown += '_';
      } else {
        EXPECT_EQ(frames[i].frame_info.method, given[i].frame_info.method);
        shown += c.stack[i];
      }
    }
    EXPECT_EQ(shown, c.scrubbed);
    // In AXC the scan stops at X and the second pass starts above it, so X is looked up once and
    // logs a single line.
    const bool looked_up_x = std::string(c.stack).find('X') != std::string::npos;
    const std::vector<std::string> expected_log =
        looked_up_x ? std::vector<std::string>{"E DataVisibilityScrubbedEvalCallStack failed to "
                                               "get declaring class."}
                    : std::vector<std::string>{};
    EXPECT(log.Take() == expected_log);
  }
}

TEST_CASE("A method whose name cannot be read counts as hidden (JVM)") {
  testing::ScopedLocalFrame frame;
  jclass locals = ScrubbedSubjectClass();
  JNIEnv* env = jni();
  // The top frame's class has no rules, so it is visible without its name being read.
  jmethodID top = env->GetMethodID(env->FindClass("java/lang/Object"), "hashCode", "()I");
  jmethodID outer = env->GetStaticMethodID(locals, "noArguments", "()V");
  // `hidden` is not filled in here, so it is the failed name look-up that makes the outer method
  // count as hidden.
  testing::MethodHidingPolicy policy;
  policy.ruled_class = "Lcom/vornel/zuvocap/Locals;";
  DataVisibilityScrubbedEvalCallStack reader(
      std::make_unique<GivenFramesCallStack>(std::vector<EvalCallStack::JvmFrame>{
          {jvmtiFrameInfo{top, 1}, 0}, {jvmtiFrameInfo{outer, 2}, 1}}),
      &policy);
  testing::CaptureJvmtiSpy spy;
  spy.method_name_error = JVMTI_ERROR_WRONG_PHASE;
  ::testing::LogRecords log({"data_visibility_scrubbed_eval_call_stack.cc"});
  std::vector<EvalCallStack::JvmFrame> frames;
  reader.Read(nullptr, &frames);
  REQUIRE_EQ(frames.size(), 2u);
  // The outer frame counts as hidden and keeps its method; the top one is visible but was called
  // by it, so it is blanked.
  EXPECT_EQ(frames[0].frame_info.method, nullptr);
  EXPECT_EQ(frames[1].frame_info.method, outer);
  // JVMTI_ERROR_WRONG_PHASE has the value 112. The single line shows that just one frame got as
  // far as the name look-up.
  EXPECT(log.Take() == std::vector<std::string>{"E GetMethodName failed, error: 112"});
}

}  // namespace
}  // namespace zuraradi::zuvo
