// The dynamic logger over the agent's DynamicLogHelper in the binary's JVM, the records caught by
// a java.util.logging handler (testdata/RecordingLogHandler); a misbehaving DynamicLogHelper
// (testdata/broken/) is bound through a class loader of its own.
#include "zuraradi/zuvo/debuglets/java/jvm_dynamic_logger.h"

#include <jni.h>

#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;
using Level = BreakpointModel::LogLevel;

// A recording handler on the logger DynamicLogHelper gives, replacing the logger's parents'
// handlers while it lives; the logger's level is set to `initial_level` (a Level's name).
class CaughtRecords {
 public:
  explicit CaughtRecords(const char* initial_level) {
    JNIEnv* env = jni();
    // The proxy has to be bound before this object is built, because the logger comes through
    // whichever DynamicLogHelper is bound at this moment.
    logger_ = jniproxy::DynamicLogHelper()->getLogger().Release();
    REQUIRE(logger_ != nullptr);
    REQUIRE(handler_class_.FindWithJNI("com/vornel/zuvotest/RecordingLogHandler"));
    REQUIRE(logger_class_.FindWithJNI("java/util/logging/Logger"));
    REQUIRE(level_class_.FindWithJNI("java/util/logging/Level"));
    handler_.reset(env->NewObject(handler_class_.get(), handler_class_.GetConstructor("()V")));
    REQUIRE_FALSE(env->ExceptionCheck());
    Call("addHandler", "(Ljava/util/logging/Handler;)V", handler_.get());
    env->CallVoidMethod(logger_.get(),
                        logger_class_.GetInstanceMethod("setUseParentHandlers", "(Z)V"), JNI_FALSE);
    REQUIRE_FALSE(env->ExceptionCheck());
    JniLocalRef name = JniToJavaString(initial_level);
    // Level.parse turns the name into the JDK's own level object. "SEVERE" has the value 1000,
    // above WARNING (900) and INFO (800), so with it the logger refuses both until its level is
    // changed. An unknown name raises, and the check below ends the test.
    JniLocalRef level(env->CallStaticObjectMethod(
        level_class_.get(),
        level_class_.GetStaticMethod("parse", "(Ljava/lang/String;)Ljava/util/logging/Level;"),
        name.get()));
    REQUIRE_FALSE(env->ExceptionCheck());
    Call("setLevel", "(Ljava/util/logging/Level;)V", level.get());
  }
  // Undoes the handler and the parent flag. The logger keeps the level it had last, so a test that
  // depends on a level passes it to the constructor.
  ~CaughtRecords() {
    Call("removeHandler", "(Ljava/util/logging/Handler;)V", handler_.get());
    jni()->CallVoidMethod(
        logger_.get(), logger_class_.GetInstanceMethod("setUseParentHandlers", "(Z)V"), JNI_TRUE);
    // A pending Java exception would break the next JNI call, and a destructor has no test left to
    // fail, so it is dropped.
    jni()->ExceptionClear();
  }

  // The records since the last call, "LEVEL|class|method|message" a line.
  std::string Take() {
    JniLocalRef text(jni()->CallObjectMethod(
        handler_.get(), handler_class_.GetInstanceMethod("take", "()Ljava/lang/String;")));
    REQUIRE_FALSE(jni()->ExceptionCheck());
    return JniToNativeString(text.get());
  }
  // The logger's level's name, "null" when it has none of its own.
  std::string LoggerLevel() {
    JniLocalRef level(jni()->CallObjectMethod(
        logger_.get(), logger_class_.GetInstanceMethod("getLevel", "()Ljava/util/logging/Level;")));
    REQUIRE_FALSE(jni()->ExceptionCheck());
    // Level.toString gives the name that is not localized, so the comparison with "INFO" holds in
    // any locale.
    return level == nullptr ? "null" : jniproxy::Object()->toString(level.get()).GetData();
  }

 private:
  // Hands `argument` to JNI's varargs, which check no types: it must be an object that fits the
  // one parameter in `signature`. The boolean setters therefore call CallVoidMethod themselves.
  void Call(const char* method, const char* signature, jobject argument) {
    jni()->CallVoidMethod(logger_.get(), logger_class_.GetInstanceMethod(method, signature),
                          argument);
    REQUIRE_FALSE(jni()->ExceptionCheck());
  }

  JavaClass handler_class_, logger_class_, level_class_;
  // Local references are valid on one thread and within the frame that made them, so a test opens
  // its ScopedLocalFrame before it builds this object.
  JniLocalRef logger_;
  JniLocalRef handler_;
};

// Fills the two fields that Log reads; the others keep their defaults.
ResolvedSourceLocation Location(const char* signature, const char* method) {
  ResolvedSourceLocation location;
  location.class_signature = signature;
  location.method_name = method;
  return location;
}

TEST_CASE("Each log point hit is one record of the helper's logger, level and source given (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame(32);
  REQUIRE(jniproxy::BindDynamicLogHelperWithClassLoader(GetSystemClassLoader()));
  // Only SEVERE passes until Initialize lets INFO and above through.
  CaughtRecords records("SEVERE");
  ::testing::LogRecords log({"jvm_dynamic_logger.cc", "jni_utils.h"});
  JvmDynamicLogger logger;
  EXPECT_FALSE(logger.IsAvailable());
  logger.Initialize();
  EXPECT(logger.IsAvailable());
  // Initialize worked on the same Java logger that `records` holds: its level went from SEVERE to
  // INFO.
  EXPECT_EQ(records.LoggerLevel(), "INFO");

  // The expected class names show how Log writes nested types: `Outer$Inner` becomes Outer.Inner,
  // while the anonymous `Outer$1` keeps its dollar. kError comes out as SEVERE. The last message
  // has a letter of two UTF-8 bytes and a `$0`, and both must arrive unchanged.
  const struct {
    Level level;
    const char* signature;
    const char* method;
    const char* message;
    const char* record;
  } kCases[] = {
      {Level::kInfo, "Lcom/example/Outer$Inner;", "run", "hello",
       "INFO|com.example.Outer.Inner|run|hello"},
      {Level::kWarning, "Lcom/example/Outer$1;", "call", "careful",
       "WARNING|com.example.Outer$1|call|careful"},
      {Level::kError, "LMain;", "main", "", "SEVERE|Main|main|"},
      {Level::kInfo, "Lcom/example/Outer;", "<init>", "caf\xC3\xA9 $0",
       "INFO|com.example.Outer|<init>|caf\xC3\xA9 $0"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.record);
    logger.Log(c.level, Location(c.signature, c.method), c.message);
    // Taking the records after each hit means that equality also rules out a second record from
    // the same Log call.
    EXPECT_EQ(records.Take(), c.record);
  }
  EXPECT(log.Take().empty());
  EXPECT_FALSE(jni()->ExceptionCheck());
}

// Binds the DynamicLogHelper of testdata/broken/ in `mode` for the life of the object.
class BrokenHelper {
 public:
  explicit BrokenHelper(jint mode) {
    loader_ = testing::DirectoryClassLoader(VORNEL_ZUVO_BROKEN_CLASSES);
    REQUIRE(jniproxy::BindDynamicLogHelperWithClassLoader(loader_.get()));
    JNIEnv* env = jni();
    jclass helper = jniproxy::DynamicLogHelper()->GetClass();
    // `mode` is a static field of the class just bound, so it can be set only after the binding. A
    // class loaded by another loader has its own copy of the field.
    env->SetStaticIntField(helper, env->GetStaticFieldID(helper, "mode", "I"), mode);
    REQUIRE_FALSE(env->ExceptionCheck());
  }
  // The binding is shared by the process; without this step a later test would still talk to the
  // broken helper.
  ~BrokenHelper() { jniproxy::BindDynamicLogHelperWithClassLoader(GetSystemClassLoader()); }

 private:
  JniLocalRef loader_;
};

TEST_CASE("A level the helper cannot give is logged once; the logger stays available (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame(32);
  BrokenHelper helper(1);
  // Built after the helper is bound, so that it listens to the logger which the broken class
  // returns.
  CaughtRecords records("SEVERE");
  ::testing::LogRecords log({"jvm_dynamic_logger.cc", "jni_utils.h"});
  JvmDynamicLogger logger;
  logger.Initialize();
  const std::vector<std::string> lines = log.Take();
  // In mode 1 just getWarningLevel raises. Initialize logs that, leaves the warning level null and
  // goes on to the severe level and the logger.
  REQUIRE_EQ(lines.size(), 1u);
  // Searching backwards from position 0 tests for a prefix, so text that follows the message in
  // the log line does not matter.
  EXPECT_EQ(lines[0].rfind(
                "E DynamicLogHelper.getWarningLevel: java.lang.IllegalStateException: no warning "
                "level",
                0),
            0u);
  EXPECT(logger.IsAvailable());
  // logp refuses the missing level; that stays between the logger and the application.
  logger.Log(Level::kWarning, Location("Lcom/example/Outer;", "run"), "dropped");
  EXPECT_EQ(records.Take(), "");
  EXPECT(log.Take().empty());
  EXPECT_FALSE(jni()->ExceptionCheck());
  // The null warning level does not affect the other levels: this record still passes through the
  // same logger.
  logger.Log(Level::kError, Location("Lcom/example/Outer;", "run"), "kept");
  EXPECT_EQ(records.Take(), "SEVERE|com.example.Outer|run|kept");
}

TEST_CASE("Without a logger nothing is written but one warning per log (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame(32);
  BrokenHelper helper(2);
  ::testing::LogRecords log({"jvm_dynamic_logger.cc", "jni_utils.h"});
  JvmDynamicLogger logger;
  logger.Initialize();
  EXPECT_FALSE(logger.IsAvailable());
  // In mode 2 getLogger returns null without raising, since a raised exception would have been
  // logged here. Initialize then skips setLevel.
  EXPECT(log.Take().empty());
  logger.Log(Level::kInfo, Location("Lcom/example/Outer;", "run"), "lost");
  EXPECT(log.Take() == std::vector<std::string>{"W Dynamic logger not available"});
  EXPECT_FALSE(jni()->ExceptionCheck());
}

}  // namespace
}  // namespace zuraradi::zuvo
