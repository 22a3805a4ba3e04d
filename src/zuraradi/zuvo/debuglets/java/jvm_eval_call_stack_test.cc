/*
 * Checks the reader against a live JVM: breakpoints stop Java test classes, the callback reads the
 * stack on the same thread, and the test examines the frames once the JNI call has returned.
 * Expected values come from Java's own stack trace, from line constants that must match
 * Chain.java, and from a spy that counts JVMTI calls or answers them. Other cases read from inside
 * a native method, feed line tables through the spy, or inject frames directly. Objects that a
 * callback uses are declared before the breakpoints, so that they outlive them.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/capture_jvmti_spy.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_scrubbed_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {
namespace {

constexpr int kChainDeepestLine = 14;  // Chain.down: seen = Thread.currentThread()...
constexpr int kTwiceFirstLine = 24;    // Chain.twice: int a = x + 1;
constexpr int kTwiceSecondLine = 25;   // Chain.twice: int b = a * 2;
constexpr int kCallProbeLine = 33;     // Chain.callProbe: probe();
// Passed to Chain.down, this gives a stack of 25 frames at the breakpoint, five more than the
// flag's default of 20, so that a default read is cut off.
constexpr jint kChainDepth = 25;

using CallStackHit = std::function<void(jthread thread)>;

// What the breakpoint callback runs on the hitting thread (the test's own: the tests call the
// subjects through JNI). It must not throw through the JVM's frames: it records, the test checks.
std::atomic<const CallStackHit*> call_stack_test_hit{nullptr};

void JNICALL CallStackTestOnBreakpoint(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID,
                                       jlocation) {
  // The reader releases local references through jni(), so the thread's environment has to be
  // stored before the hit runs.
  set_thread_jni(env);
  // The pointer is null when no CallStackBreakpoints object lives; an event is then ignored.
  if (const CallStackHit* hit = call_stack_test_hit.load()) (*hit)(thread);
}

// A hit that reads the call stack with `reader` and appends the top frame's key to `keys` (-1
// for an empty stack).
CallStackHit RecordTopFrameKey(JvmEvalCallStack* reader, std::vector<int32_t>* keys) {
  // Captures bare pointers: the reader and the vector must outlive the breakpoints that run this
  // hit.
  return [reader, keys](jthread thread) {
    std::vector<EvalCallStack::JvmFrame> frames;
    reader->Read(thread, &frames);
    // Index 0 is the innermost frame, the one stopped at the breakpoint.
    keys->push_back(frames.empty() ? -1 : frames[0].frame_info_key);
  };
}

// Breakpoints that run `hit` while the object lives. Other tests of the binary install callbacks
// of their own, so these are installed afresh every time.
class CallStackBreakpoints {
 public:
  // Just one such object may be alive at a time, because the callback finds its hit through a
  // single global pointer. DebuggerTestEnv comes first, since the calls below need the JVMTI
  // environment.
  explicit CallStackBreakpoints(CallStackHit hit) : hit_(std::move(hit)) {
    testing::DebuggerTestEnv();
    jvmtiEventCallbacks callbacks{};
    callbacks.Breakpoint = CallStackTestOnBreakpoint;
    // This replaces the environment's whole callback table. JVMTI copies the struct, so the local
    // variable may go out of scope.
    REQUIRE_EQ(jvmti()->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
    REQUIRE_EQ(jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr),
               JVMTI_ERROR_NONE);
    // Points into this object, which therefore can be neither copied nor moved.
    call_stack_test_hit = &hit_;
  }
  // Clears the breakpoints while the hit can still be run, and only then withdraws the pointer;
  // `hit_` itself is destroyed last.
  ~CallStackBreakpoints() {
    for (const auto& [method, location] : set_) jvmti()->ClearBreakpoint(method, location);
    call_stack_test_hit = nullptr;
  }
  CallStackBreakpoints(const CallStackBreakpoints&) = delete;
  CallStackBreakpoints& operator=(const CallStackBreakpoints&) = delete;

  void AtLocation(jmethodID method, jlocation location) {
    // JVMTI refuses a second breakpoint at the same place, so a duplicate ends the test. The pair
    // is recorded only after success, and the destructor clears exactly what was set.
    REQUIRE_EQ(jvmti()->SetBreakpoint(method, location), JVMTI_ERROR_NONE);
    set_.emplace_back(method, location);
  }
  // Needs a class with line information; for one without, use AtLocation with a bytecode index.
  void AtLine(jmethodID method, int line) {
    AtLocation(method, testing::FirstLocationOfLine(method, line));
  }

 private:
  const CallStackHit hit_;
  std::vector<std::pair<jmethodID, jlocation>> set_;
};

// The class `name` of the capture subjects (or of `directory`), loaded once per process.
jclass CallStackSubject(const char* directory, const char* name) {
  // Never freed, so that no destructor at process exit touches references into a JVM that may be
  // gone.
  static auto* loaded = new std::vector<std::pair<std::string, jclass>>();
  // The directory is part of the key because two directories may hold classes of the same name.
  const std::string key = std::string(directory) + "|" + name;
  for (const auto& [known, cls] : *loaded) {
    if (known == key) return cls;
  }
  JNIEnv* env = testing::DebuggerTestEnv();
  JniLocalRef loader = testing::DirectoryClassLoader(directory);
  JavaClass subject;
  REQUIRE(subject.LoadWithClassLoader(loader.get(), name));
  // The global reference keeps the class from being unloaded, so its method IDs stay valid for
  // later tests, and static fields such as Chain.seen belong to one and the same class.
  auto global = static_cast<jclass>(env->NewGlobalRef(subject.get()));
  loaded->emplace_back(key, global);
  return global;
}

jclass ChainClass() {
  return CallStackSubject(VORNEL_ZUVO_CAPTURE_CLASSES, "com.vornel.zuvocap.Chain");
}

jmethodID ChainMethod(const char* name, const char* signature) {
  // A wrong name or signature gives null here.
  jmethodID method = jni()->GetStaticMethodID(ChainClass(), name, signature);
  REQUIRE(method != nullptr);
  return method;
}

// For a method without parameters, such as callProbe, JNI reads no argument and the value passed
// is ignored.
void CallChain(const char* name, const char* signature, jint argument) {
  jni()->CallStaticVoidMethod(ChainClass(), ChainMethod(name, signature), argument);
  REQUIRE_FALSE(jni()->ExceptionCheck());
}

// Sets zuvo_max_stack_depth for a scope.
class ScopedStackDepth {
 public:
  // The reader looks at the flag on each Read, so this object has to be alive when the breakpoint
  // is hit, not when the reader is built.
  explicit ScopedStackDepth(int32_t depth) : saved_(FLAGS_zuvo_max_stack_depth) {
    FLAGS_zuvo_max_stack_depth = depth;
  }
  ~ScopedStackDepth() { FLAGS_zuvo_max_stack_depth = saved_; }
  ScopedStackDepth(const ScopedStackDepth&) = delete;
  ScopedStackDepth& operator=(const ScopedStackDepth&) = delete;

 private:
  const int32_t saved_;
};

// A common form for the reader's frames and Java's StackTraceElement, so that the two can be
// compared field by field.
struct SeenFrame {
  std::string class_name;
  std::string method_name;
  std::string file_name;
  int line = 0;

  bool operator==(const SeenFrame&) const = default;
};

// Prints a frame much as a Java stack trace does, which keeps a failed comparison readable.
std::ostream& operator<<(std::ostream& os, const SeenFrame& frame) {
  return os << frame.class_name << "." << frame.method_name << "(" << frame.file_name << ":"
            << frame.line << ")";
}

// Uses the binary name because StackTraceElement.getClassName does:
// `Lcom/vornel/zuvocap/Chain$Hop;` becomes com.vornel.zuvocap.Chain$Hop, with its dollar.
SeenFrame SeenFrameOf(const EvalCallStack::FrameInfo& info) {
  return {BinaryNameFromJObjectSignature(info.class_signature), info.method_name,
          info.source_file_name, info.line_number};
}

// The frames of Chain.seen, the stack that the subject took with Thread.getStackTrace().
std::vector<SeenFrame> ChainSeenFrames() {
  JNIEnv* env = jni();
  jfieldID field = env->GetStaticFieldID(ChainClass(), "seen", "[Ljava/lang/StackTraceElement;");
  REQUIRE(field != nullptr);
  JniLocalRef elements(env->GetStaticObjectField(ChainClass(), field));
  REQUIRE(elements != nullptr);
  JniLocalRef element_class(env->FindClass("java/lang/StackTraceElement"));
  auto cls = static_cast<jclass>(element_class.get());
  jmethodID class_name = env->GetMethodID(cls, "getClassName", "()Ljava/lang/String;");
  jmethodID method_name = env->GetMethodID(cls, "getMethodName", "()Ljava/lang/String;");
  jmethodID file_name = env->GetMethodID(cls, "getFileName", "()Ljava/lang/String;");
  jmethodID line = env->GetMethodID(cls, "getLineNumber", "()I");
  std::vector<SeenFrame> frames;
  const jsize count = env->GetArrayLength(static_cast<jarray>(elements.get()));
  for (jsize i = 0; i < count; ++i) {
    JniLocalRef element(env->GetObjectArrayElement(static_cast<jobjectArray>(elements.get()), i));
    // These references are released at the end of each round. The 26 elements of the deep trace,
    // with four references apiece, would otherwise leave 104 local references in the frame.
    JniLocalRef texts[] = {JniLocalRef(env->CallObjectMethod(element.get(), class_name)),
                           JniLocalRef(env->CallObjectMethod(element.get(), method_name)),
                           JniLocalRef(env->CallObjectMethod(element.get(), file_name))};
    frames.push_back({JniToNativeString(texts[0].get()), JniToNativeString(texts[1].get()),
                      JniToNativeString(texts[2].get()), env->CallIntMethod(element.get(), line)});
    REQUIRE_FALSE(env->ExceptionCheck());
  }
  return frames;
}

TEST_CASE("A read 25 frames deep is Java's own trace of the 20 innermost frames (JVM)") {
  testing::ScopedLocalFrame frame;
  // Set explicitly, so that the test does not depend on how the flag was configured.
  ScopedStackDepth depth(20);
  JvmEvalCallStack reader;
  std::vector<std::vector<EvalCallStack::JvmFrame>> reads;
  CallStackBreakpoints breakpoints([&](jthread thread) {
    reads.emplace_back();
    reader.Read(thread, &reads.back());
  });
  breakpoints.AtLine(ChainMethod("down", "(I)V"), kChainDeepestLine);

  CallChain("down", "(I)V", kChainDepth);
  REQUIRE_EQ(reads.size(), 1u);
  REQUIRE_EQ(reads[0].size(), 20u);
  const std::vector<SeenFrame> seen = ChainSeenFrames();
  // Java's trace starts with Thread.getStackTrace itself, then the frame at the breakpoint.
  REQUIRE_EQ(seen.size(), static_cast<size_t>(kChainDepth) + 1);
  EXPECT_EQ(seen[0].method_name, "getStackTrace");
  // The two traces are shifted by one: the reader's frames 0 to 19 match Java's 1 to 20. Java's
  // last five lie beyond the limit.
  for (size_t i = 0; i < reads[0].size(); ++i) {
    CAPTURE(i);
    EXPECT_EQ(SeenFrameOf(reader.ResolveCallFrameKey(reads[0][i].frame_info_key)), seen[i + 1]);
  }
  EXPECT_EQ(seen[1].line, kChainDeepestLine);
  EXPECT_EQ(seen[2].class_name, "com.vornel.zuvocap.Chain$Hop");

  // A second hit at the same location gives the same keys all the way down.
  CallChain("down", "(I)V", kChainDepth);
  REQUIRE_EQ(reads.size(), 2u);
  REQUIRE_EQ(reads[1].size(), reads[0].size());
  for (size_t i = 0; i < reads[0].size(); ++i) {
    // The reader still has the method and location cached, so the second hit appends no records.
    EXPECT_EQ(reads[1][i].frame_info_key, reads[0][i].frame_info_key);
    EXPECT_EQ(reads[1][i].frame_info.method, reads[0][i].frame_info.method);
    EXPECT_EQ(reads[1][i].frame_info.location, reads[0][i].frame_info.location);
  }
  // Frames at one location share a key: two methods, three locations.
  EXPECT_NE(reads[0][0].frame_info_key, reads[0][2].frame_info_key);
  // Down and Hop alternate: frame 0 is `down` at the breakpoint, 2 and 4 are `down` at its call, 1
  // and 3 are the Hop frames between them.
  EXPECT_EQ(reads[0][2].frame_info_key, reads[0][4].frame_info_key);
  EXPECT_EQ(reads[0][1].frame_info_key, reads[0][3].frame_info_key);
}

TEST_CASE("The stack depth flag bounds a read, and a negative depth reads as none (JVM)") {
  testing::ScopedLocalFrame frame;
  struct Case {
    int32_t flag;
    size_t frames;
  };
  // The negative flags are raised to 0 before the buffer is sized, so even -1000000 asks for no
  // memory. With 100 the stack's own 25 frames are the bound.
  const Case cases[] = {{20, 20}, {3, 3}, {1, 1}, {0, 0}, {-1, 0}, {-1000000, 0}, {100, 25}};
  for (const Case& c : cases) {
    CAPTURE(c.flag);
    ScopedStackDepth depth(c.flag);
    JvmEvalCallStack reader;
    // Starts with a dummy frame: an empty result at depth 0 then proves that Read clears its
    // output before it returns early.
    std::vector<EvalCallStack::JvmFrame> frames{EvalCallStack::JvmFrame{}};
    // Tells a read that found nothing from a breakpoint that was never hit.
    bool hit = false;
    CallStackBreakpoints breakpoints([&](jthread thread) {
      hit = true;
      reader.Read(thread, &frames);
    });
    breakpoints.AtLine(ChainMethod("down", "(I)V"), kChainDeepestLine);
    ::testing::LogRecords log({"jvm_eval_call_stack.cc"});
    CallChain("down", "(I)V", kChainDepth);
    REQUIRE(hit);
    EXPECT_EQ(frames.size(), c.frames);
    // A depth of zero or below is a valid setting, so it must not be logged as a failure.
    EXPECT(log.Take().empty());
    if (!frames.empty()) {
      EXPECT_EQ(reader.ResolveCallFrameKey(frames[0].frame_info_key).line_number,
                kChainDeepestLine);
    }
  }
}

TEST_CASE("Locations of one method share its names, and keys outlive an unload (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmEvalCallStack reader;
  const jmethodID twice = ChainMethod("twice", "(I)I");
  std::vector<int32_t> keys;
  CallStackBreakpoints breakpoints(RecordTopFrameKey(&reader, &keys));
  breakpoints.AtLine(twice, kTwiceFirstLine);
  breakpoints.AtLine(twice, kTwiceSecondLine);
  // Created after the breakpoints are set, so that look-ups needed to find the two lines are not
  // counted.
  testing::CaptureJvmtiSpy spy;
  // One call passes both breakpoints and so adds two keys, first line before second.
  auto call_twice = [&] {
    jni()->CallStaticIntMethod(ChainClass(), twice, 4);
    REQUIRE_FALSE(jni()->ExceptionCheck());
  };

  call_twice();
  REQUIRE_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  // One method look-up for both locations; a line table per location.
  EXPECT_EQ(spy.method_name_calls.load(), 1);
  EXPECT_EQ(spy.declaring_class_calls.load(), 1);
  EXPECT_EQ(spy.source_file_calls.load(), 1);
  EXPECT_EQ(spy.line_table_calls.load(), 2);
  // These references are held across the unload and later reads, to show that records neither move
  // nor change.
  const EvalCallStack::FrameInfo& first = reader.ResolveCallFrameKey(keys[0]);
  const EvalCallStack::FrameInfo& second = reader.ResolveCallFrameKey(keys[1]);
  EXPECT_EQ(first.line_number, kTwiceFirstLine);
  EXPECT_EQ(second.line_number, kTwiceSecondLine);
  for (const EvalCallStack::FrameInfo* info : {&first, &second}) {
    EXPECT_EQ(info->class_signature, "Lcom/vornel/zuvocap/Chain;");
    // Chain is not generic: the reader turns JVMTI's missing generic signature into an empty
    // string.
    EXPECT_EQ(info->class_generic, "");
    EXPECT_EQ(info->method_name, "twice");
    EXPECT_EQ(info->source_file_name, "Chain.java");
  }

  call_twice();
  REQUIRE_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[2], keys[0]);
  EXPECT_EQ(keys[3], keys[1]);
  EXPECT_EQ(spy.method_name_calls.load(), 1);
  EXPECT_EQ(spy.line_table_calls.load(), 2);

  // Calls the handler directly; the class stays loaded, so the same method can be hit again
  // afterwards.
  reader.JvmtiOnCompiledMethodUnload(twice, nullptr);
  // Compares addresses: the key must lead to the very same record, not to an equal copy.
  EXPECT_EQ(&reader.ResolveCallFrameKey(keys[0]), &first);
  EXPECT_EQ(first.line_number, kTwiceFirstLine);
  EXPECT_EQ(first.method_name, "twice");

  call_twice();
  REQUIRE_EQ(keys.size(), 6u);
  // The unload erased the cached locations, so the same two places are described anew and get
  // fresh keys.
  EXPECT((keys[4] != keys[0] && keys[4] != keys[1]));
  EXPECT((keys[5] != keys[0] && keys[5] != keys[1] && keys[5] != keys[4]));
  EXPECT_EQ(spy.method_name_calls.load(), 2);
  EXPECT_EQ(reader.ResolveCallFrameKey(keys[4]).line_number, kTwiceFirstLine);
  EXPECT_EQ(reader.ResolveCallFrameKey(keys[5]).method_name, "twice");
  // A key handed out before the unload still resolves beside its newer twin.
  EXPECT_EQ(reader.ResolveCallFrameKey(keys[1]).line_number, kTwiceSecondLine);
}

TEST_CASE("A prepared location is read without a look-up, as if a read had met it first (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmEvalCallStack reader;
  const jmethodID twice = ChainMethod("twice", "(I)I");
  // Found before the spy exists, so that this look-up does not enter the counts below.
  const jlocation first_line = testing::FirstLocationOfLine(twice, kTwiceFirstLine);
  std::vector<int32_t> keys;
  CallStackBreakpoints breakpoints(RecordTopFrameKey(&reader, &keys));
  breakpoints.AtLocation(twice, first_line);
  testing::CaptureJvmtiSpy spy;

  // Prepare does all the work of a first meeting: one look-up of the method's names and one of its
  // line table.
  reader.Prepare(twice, first_line);
  EXPECT_EQ(spy.method_name_calls.load(), 1);
  EXPECT_EQ(spy.source_file_calls.load(), 1);
  EXPECT_EQ(spy.line_table_calls.load(), 1);
  jni()->CallStaticIntMethod(ChainClass(), twice, 4);
  REQUIRE_FALSE(jni()->ExceptionCheck());
  REQUIRE_EQ(keys.size(), 1u);
  // The read found the description made: no look-up of its own.
  EXPECT_EQ(spy.method_name_calls.load(), 1);
  EXPECT_EQ(spy.source_file_calls.load(), 1);
  EXPECT_EQ(spy.line_table_calls.load(), 1);
  const EvalCallStack::FrameInfo& info = reader.ResolveCallFrameKey(keys[0]);
  EXPECT_EQ(SeenFrameOf(info), (SeenFrame{"com.vornel.zuvocap.Chain", "twice", "Chain.java",
                                          kTwiceFirstLine}));
  // Preparing it again makes nothing new.
  reader.Prepare(twice, first_line);
  // The location is already in the method's cache, so the reader returns before it asks for a line
  // table.
  EXPECT_EQ(spy.line_table_calls.load(), 1);
}

// Reads the calling thread's stack from inside Chain.probe, a native method.
JvmEvalCallStack* probe_reader = nullptr;
// Globals, because a JNI native method receives no context of the caller's; they are set only
// around the call.
std::vector<EvalCallStack::JvmFrame>* probe_frames = nullptr;

void JNICALL CallStackTestProbe(JNIEnv* env, jclass) {
  set_thread_jni(env);
  // JVMTI takes a null thread as the current one, here the thread inside the native method.
  if (probe_reader != nullptr) probe_reader->Read(nullptr, probe_frames);
}

TEST_CASE("A native frame has line -1 and logs nothing (JVM)") {
  testing::ScopedLocalFrame frame;
  // The static makes the registration run once in the process, which is enough as ChainClass
  // returns the same class each time.
  static const bool registered = [] {
    JNINativeMethod probe{const_cast<char*>("probe"), const_cast<char*>("()V"),
                          reinterpret_cast<void*>(&CallStackTestProbe)};
    return jni()->RegisterNatives(ChainClass(), &probe, 1) == 0;
  }();
  REQUIRE(registered);
  JvmEvalCallStack reader;
  std::vector<EvalCallStack::JvmFrame> frames;
  probe_reader = &reader;
  probe_frames = &frames;
  ::testing::LogRecords log({"jvm_eval_call_stack.cc"});
  CallChain("callProbe", "()V", 0);
  // Both point at locals of this test; left set, they would dangle for a later call of the native
  // method.
  probe_reader = nullptr;
  probe_frames = nullptr;

  REQUIRE_EQ(frames.size(), 2u);
  const EvalCallStack::FrameInfo& native = reader.ResolveCallFrameKey(frames[0].frame_info_key);
  EXPECT_EQ(native.method_name, "probe");
  EXPECT_EQ(native.line_number, -1);
  // The source file belongs to the class and not to the method, so a native method has one
  // although it has no line.
  EXPECT_EQ(native.source_file_name, "Chain.java");
  EXPECT_EQ(reader.ResolveCallFrameKey(frames[1].frame_info_key).line_number, kCallProbeLine);
  EXPECT(log.Take().empty());
}

TEST_CASE("A class without debug information gives line -1 and one warning per location (JVM)") {
  testing::ScopedLocalFrame frame;
  jclass bare = CallStackSubject(VORNEL_ZUVO_NODEBUG_CLASSES, "com.vornel.zuvobp.Bare");
  jmethodID next = jni()->GetStaticMethodID(bare, "next", "(I)I");
  REQUIRE(next != nullptr);
  JvmEvalCallStack reader;
  std::vector<EvalCallStack::JvmFrame> frames;
  CallStackBreakpoints breakpoints([&](jthread thread) { reader.Read(thread, &frames); });
  // Location 0 is the method's first bytecode. It is given directly, as there is no line table to
  // find it by.
  breakpoints.AtLocation(next, 0);
  ::testing::LogRecords log({"jvm_eval_call_stack.cc"});

  jni()->CallStaticIntMethod(bare, next, 1);
  REQUIRE_FALSE(jni()->ExceptionCheck());
  REQUIRE_EQ(frames.size(), 1u);
  const EvalCallStack::FrameInfo& info = reader.ResolveCallFrameKey(frames[0].frame_info_key);
  EXPECT_EQ(info.line_number, -1);
  EXPECT_EQ(info.source_file_name, "");
  EXPECT_EQ(info.method_name, "next");
  EXPECT_EQ(info.class_signature, "Lcom/vornel/zuvobp/Bare;");
  // The order follows DecodeFrame: the source file is asked for when the method is loaded, the
  // line table after that.
  EXPECT(log.Take() ==
         std::vector<std::string>{"W Class doesn't have source file debugging information",
                                  "W Class doesn't have line number debugging information"});

  jni()->CallStaticIntMethod(bare, next, 2);
  REQUIRE_FALSE(jni()->ExceptionCheck());
  REQUIRE_EQ(frames.size(), 1u);
  // The second hit finds its location cached and makes no look-up, so the warnings do not come
  // again.
  EXPECT(log.Take().empty());
}

TEST_CASE("The line of a location is the nearest line-table entry at or before it (JVM)") {
  testing::ScopedLocalFrame frame;
  const jmethodID twice = ChainMethod("twice", "(I)I");
  struct Case {
    const char* name;
    std::vector<jvmtiLineNumberEntry> table;  // {start location, line}
    jlocation location;
    // What the spy returns from GetLineNumberTable in place of the JVM's answer.
    jvmtiError error;
    int32_t line;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"exact start", {{0, 10}, {4, 11}, {9, 12}}, 4, JVMTI_ERROR_NONE, 11, {}},
      {"between entries", {{0, 10}, {4, 11}, {9, 12}}, 7, JVMTI_ERROR_NONE, 11, {}},
      {"past the last entry", {{0, 10}, {4, 11}, {9, 12}}, 30, JVMTI_ERROR_NONE, 12, {}},
      {"unsorted table", {{9, 12}, {0, 10}, {4, 11}}, 5, JVMTI_ERROR_NONE, 11, {}},
      {"ties go to the earlier entry", {{0, 10}, {4, 21}, {4, 22}}, 6, JVMTI_ERROR_NONE, 21, {}},
      {"all entries after the location: the largest start",
       {{10, 31}, {20, 32}, {15, 33}},
       2,
       JVMTI_ERROR_NONE,
       32,
       {}},
      {"one entry after the location loses to one before",
       {{10, 41}, {3, 42}},
       5,
       JVMTI_ERROR_NONE,
       42,
       {}},
      {"empty table", {}, 0, JVMTI_ERROR_NONE, -1, {"W GetLineNumberTable returned empty set"}},
      {"native method", {}, 0, JVMTI_ERROR_NATIVE_METHOD, -1, {}},
      {"no line information",
       {},
       0,
       JVMTI_ERROR_ABSENT_INFORMATION,
       -1,
       {"W Class doesn't have line number debugging information"}},
      {"other failure",
       {},
       0,
       JVMTI_ERROR_INVALID_METHODID,
       -1,
       {"E GetLineNumberTable failed, error: 23"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    testing::CaptureJvmtiSpy spy;
    spy.line_table = c.table;
    spy.answer_line_table = true;
    spy.line_table_error = c.error;
    ::testing::LogRecords log({"jvm_eval_call_stack.cc"});
    // The method is a real one, but its own line table plays no part because the spy answers.
    jvmtiFrameInfo info{twice, c.location};
    EXPECT_EQ(JvmEvalCallStack::GetMethodLocationLineNumber(info), c.line);
    EXPECT(log.Take() == c.log);
  }
}

TEST_CASE("Injected frames get keys of their own, also through the scrubbing wrapper") {
  // Injecting and resolving touch only the frame table, so this case needs no JVM.
  DataVisibilityScrubbedEvalCallStack reader(std::make_unique<JvmEvalCallStack>(), nullptr);
  EvalCallStack::FrameInfo info;
  info.class_signature = "Lcom/x/Y;";
  info.method_name = "run";
  info.source_file_name = "Y.java";
  info.line_number = 12;
  const int32_t first = reader.InjectFrame(info);
  // InjectFrame copies the record, so this change must not reach the frame already stored under
  // the first key.
  info.line_number = 13;
  const int32_t second = reader.InjectFrame(info);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(reader.ResolveCallFrameKey(first).line_number, 12);
  EXPECT_EQ(reader.ResolveCallFrameKey(second).line_number, 13);
  // The wrapper passes keys through unchanged: the inner reader finds the same frame under the
  // same key.
  EXPECT_EQ(reader.wrapped()->ResolveCallFrameKey(first).method_name, "run");
}

}  // namespace
}  // namespace zuraradi::zuvo
