// Tests of the JNI helpers against a JVM created once in this process.
#include "util/java/jni_helper.h"


#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "util/java/jvmti_helper.h"
#include "util/java/scoped_local_ref.h"

namespace {

using util::java::JniHelper;
using util::java::LoggingJniHelper;
using util::java::ScopedLocalRef;
using util::java::ThrowingJniHelper;

// Holds owned copies of what the tests compare, so a record can still be read after Send() has
// returned.
struct Record {
  core::LogSeverity severity;
  std::string text;
  int line;
};

// Records log entries for as long as it lives. The constructor body registers the sink once
// `records` exists, and the destructor body removes it before `records` is destroyed, so Send()
// does not meet a dead vector. Tests create it after their setup calls, so that counts such as
// "exactly one record" cover the failure under test alone.
class Capture : public core::LogSink {
 public:
  Capture() { core::log_internal::AddLogSink(this); }
  ~Capture() override { core::log_internal::RemoveLogSink(this); }
  void Send(const core::LogEntry& entry) override {
    records.push_back({entry.log_severity(), std::string(entry.text_message()), entry.source_line()});
  }
  std::vector<Record> records;
};

// A text shorter than the prefix gives false: compare() cuts its range at the end of `text`, so
// "ab" against "abc" compares unequal instead of throwing. Logged failures are matched by prefix
// because the Java stack lines that follow vary.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The JVM of this process: a process can create only one, so every test shares it.
JavaVM* TestJvm() {
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_TEST_CLASS_PATH;
  return testing::TestJvm(settings);
}

// Creates the JVM before asking for the environment, since the lookup goes through an existing
// JavaVM. REQUIRE stops the test case on failure, so call this on the test's own thread and not on
// one the test starts.
JNIEnv* Env() {
  TestJvm();
  JNIEnv* env = JniHelper::GetThreadLocalJniEnv(/*log_errors=*/true);
  REQUIRE(env != nullptr);
  return env;
}

// The two references are local ones, valid on the thread of `env` alone and deleted when this
// struct goes. Keep it alive for as long as raw handles or method IDs taken from it are in use.
struct JniSubjectRef {
  JNIEnv* env;
  ScopedLocalRef<jclass> clazz;
  ScopedLocalRef<jobject> object;
};

// Builds a JniSubject through its String constructor; its toString() gives "JniSubject(<name>)",
// so tests pick a name to recognise in failure texts. Setup failures are reported at FATAL to keep
// them apart from the failures that tests provoke on purpose.
JniSubjectRef MakeJniSubject(const char* name) {
  JNIEnv* env = Env();
  LoggingJniHelper helper(env, core::LogSeverity::kFatal);
  ScopedLocalRef<jclass> clazz = helper.FindClass("JniSubject");
  jmethodID init = helper.GetMethodID(clazz.get(), "<init>", "(Ljava/lang/String;)V");
  ScopedLocalRef<jstring> jname = helper.NewStringUTF(name);
  // The constructor arguments are C variadic ones, so the raw jstring has to be passed, not the
  // scoped holder.
  ScopedLocalRef<jobject> object = helper.NewObject(clazz.get(), init, jname.get());
  return JniSubjectRef{env, std::move(clazz), std::move(object)};
}

TEST_CASE("GetJavaVmFromDl on a program without a JVM logs and returns null") {
  // The test JVM library is loaded locally, so the program's own symbols never include it.
  Capture capture;
  // The same failing lookup runs twice: silent with `log_errors` false, then with true, where
  // exactly one record must appear.
  EXPECT(JniHelper::GetJavaVmFromDl(nullptr, /*log_errors=*/false) == nullptr);
  EXPECT(capture.records.empty());
  EXPECT(JniHelper::GetJavaVmFromDl(nullptr, /*log_errors=*/true) == nullptr);
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].text,
            "JNI_GetCreatedJavaVMs not linked, is this code running with a JVM?");
}

TEST_CASE("JVM: ObjectToString of null, a plain object and one whose toString() throws") {
  JniSubjectRef s = MakeJniSubject("x");
  // Ignores its own failures, so whatever is logged below cannot come from this helper's policy.
  // It is held and deleted through the base class, which relies on the virtual destructor.
  JniHelper* helper = new util::java::IgnoreFailureJniHelper(s.env);
  EXPECT_EQ(helper->ObjectToString(nullptr), "<null>");
  EXPECT_EQ(helper->ObjectToString(s.object.get()), "JniSubject(x)");

  // All lookups and object creation come before the ThrowNew below, because JNI allows very few
  // calls while an exception is pending.
  LoggingJniHelper lookups(s.env, core::LogSeverity::kFatal);
  ScopedLocalRef<jclass> bad_class = lookups.FindClass("JniSubject$BadToString");
  jmethodID bad_init = lookups.GetMethodID(bad_class.get(), "<init>", "()V");
  ScopedLocalRef<jobject> bad = lookups.NewObject(bad_class.get(), bad_init);
  // A pending exception of the caller survives the description.
  ScopedLocalRef<jclass> error_class = lookups.FindClass("java/lang/Error");
  REQUIRE_EQ(s.env->ThrowNew(error_class.get(), "pending"), JNI_OK);
  jthrowable pending = s.env->ExceptionOccurred();
  Capture capture;
  // To call toString() here the helper must set the pending Error aside, clear the exception that
  // toString() throws, and then throw the first one again.
  EXPECT_EQ(helper->ObjectToString(bad.get()), "<failure to call Object.toString()>");
  REQUIRE(s.env->ExceptionCheck());
  jthrowable after = s.env->ExceptionOccurred();
  // Each ExceptionOccurred() returns a new local reference, so two handles to one exception may
  // differ as pointers; IsSameObject compares the objects themselves.
  EXPECT(s.env->IsSameObject(after, pending));
  s.env->ExceptionClear();
  s.env->DeleteLocalRef(after);
  s.env->DeleteLocalRef(pending);
  // The inner failure was logged once, with the cause.
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT(capture.records[0].text.find("java.lang.IllegalStateException: toString refused") !=
         std::string::npos);
  // A failure inside a describer does not count as a failure of the helper asked for the
  // description.
  EXPECT_FALSE(helper->failed());
  delete helper;
}

TEST_CASE("JVM: a missing class with the logging policy logs the text and the Java stack") {
  JNIEnv* env = Env();
  Capture capture;
  // The helper's line comes from a __builtin_LINE() default argument, which is evaluated where the
  // helper is constructed, not where FindClass is called. The constructor must therefore stay on
  // the line directly below this one.
  const int line = __LINE__ + 1;
  LoggingJniHelper helper(env, core::LogSeverity::kError);
  ScopedLocalRef<jclass> missing = helper.FindClass("no/such/Klass");
  EXPECT(missing == nullptr);
  EXPECT(helper.failed());
  // The logging policy consumes the exception: it ends up in the log text and the environment is
  // usable again.
  EXPECT_FALSE(env->ExceptionCheck());
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].severity, core::LogSeverity::kError);
  EXPECT_EQ(capture.records[0].line, line);
  // The text is the call with its arguments, then ": ", the error text and the code in
  // parentheses, here JNI_ERR (-1), and on the next line the Java exception with its stack.
  EXPECT(StartsWith(capture.records[0].text,
                    "FindClass(no/such/Klass): general JNI failure(-1)\n"
                    "java.lang.NoClassDefFoundError: no/such/Klass"));
}

TEST_CASE("JVM: a failed method call is described with the object and reflected method") {
  JniSubjectRef s = MakeJniSubject("y");
  Capture capture;
  LoggingJniHelper helper(s.env, core::LogSeverity::kWarning);
  jmethodID fail = helper.GetMethodID(s.clazz.get(), "fail", "(Ljava/lang/String;)V");
  ScopedLocalRef<jstring> why = helper.NewStringUTF("because");
  // fail() throws an IllegalArgumentException with the given message. Describing the call needs
  // further JVM calls, toString() for the object and reflection for the method, which can run only
  // once that exception has been taken out.
  helper.CallVoidMethod(s.object.get(), fail, why.get());
  EXPECT(helper.failed());
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].severity, core::LogSeverity::kWarning);
  EXPECT(StartsWith(capture.records[0].text,
                    "CallVoidMethod(jobject: JniSubject(y), method: public void "
                    "JniSubject.fail(java.lang.String)): general JNI failure(-1)\n"
                    "java.lang.IllegalArgumentException: because"));

  capture.records.clear();
  LoggingJniHelper lookup(s.env, core::LogSeverity::kError);
  // With no method ID there is nothing to reflect, so the text shows the name and signature just
  // as they were passed, after the class's simple name.
  EXPECT(lookup.GetMethodID(s.clazz.get(), "absent", "()V") == nullptr);
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT(StartsWith(capture.records[0].text,
                    "GetMethodID(jclass: JniSubject, absent, ()V): general JNI failure(-1)\n"
                    "java.lang.NoSuchMethodError"));
}

TEST_CASE("JVM: an out-of-memory failure reports code -4") {
  JniSubjectRef s = MakeJniSubject("z");
  Capture capture;
  LoggingJniHelper helper(s.env, core::LogSeverity::kError);
  // The lookup shares the helper with the failing call; the single record expected below shows
  // that the lookup itself succeeded.
  jmethodID huge = helper.GetStaticMethodID(s.clazz.get(), "allocateHuge", "()[J");
  ScopedLocalRef<jobject> array = helper.CallStaticObjectMethod(s.clazz.get(), huge);
  EXPECT(helper.failed());
  REQUIRE_EQ(capture.records.size(), 1u);
  // The code follows the type of the Java exception: OutOfMemoryError gives JNI_ENOMEM (-4), while
  // the IllegalArgumentException in the test above gave the general JNI_ERR (-1).
  EXPECT(StartsWith(capture.records[0].text,
                    "CallStaticObjectMethod(jclass: JniSubject, method: public static long[] "
                    "JniSubject.allocateHuge()): not enough memory(-4)\n"
                    "java.lang.OutOfMemoryError"));
}

// An environment in which every class lookup fails with a pending exception, as under a Java heap
// that stays exhausted (the lookup itself needs the heap).
struct FailingLookups {
  // JNI table entries are plain function pointers with no object behind them, so the state has to
  // be static. The tests that use it run in child processes, so each starts from zero calls and
  // nothing pending.
  static inline int find_class_calls = 0;
  static inline bool pending = false;
  // Its address alone matters, as a non-null exception handle. The functions here ignore the
  // handles they receive, so it is not read as a Java object.
  static inline int thrown_object = 0;

  static jclass FindClass(JNIEnv*, const char*) {
    ++find_class_calls;
    pending = true;
    return nullptr;
  }
  static jthrowable ExceptionOccurred(JNIEnv*) {
    return pending ? reinterpret_cast<jthrowable>(&thrown_object) : nullptr;
  }
  static void ExceptionClear(JNIEnv*) { pending = false; }
  static jboolean ExceptionCheck(JNIEnv*) { return pending ? JNI_TRUE : JNI_FALSE; }
  // Makes the exception pending again, which lets a describer's save, clear and rethrow sequence
  // be checked through `pending`.
  static jint Throw(JNIEnv*, jthrowable) {
    pending = true;
    return JNI_OK;
  }
  static void DeleteLocalRef(JNIEnv*, jobject) {}
  static jboolean IsInstanceOf(JNIEnv*, jobject, jclass) { return JNI_FALSE; }

  // A JNI function table of these alone.
  static JNINativeInterface_ Table() {
    // Value-initialization leaves the other entries null. If a helper starts calling another JNI
    // function on these paths, the child crashes on the null pointer and the test fails until that
    // function is added here.
    JNINativeInterface_ table{};
    table.FindClass = FindClass;
    table.ExceptionOccurred = ExceptionOccurred;
    table.ExceptionClear = ExceptionClear;
    table.ExceptionCheck = ExceptionCheck;
    table.Throw = Throw;
    table.DeleteLocalRef = DeleteLocalRef;
    table.IsInstanceOf = IsInstanceOf;
    return table;
  }
};

TEST_CASE("a failed lookup is reported with a bounded number of JNI calls while every lookup "
          "fails (child process)") {
  // If reporting a failed lookup led to another reported lookup, the recursion would not end under
  // this table. The child process confines the resulting stack overflow, which then shows as
  // `r.exited` being false.
  const testing::ChildResult r = testing::RunInChild([] {
    JNINativeInterface_ table = FailingLookups::Table();
    JNIEnv env;
    env.functions = &table;
    LoggingJniHelper helper(&env, core::LogSeverity::kError);
    const bool found = helper.FindClass("java/io/StringWriter") != nullptr;
    // The report looks up the error class and describes the exception; their own failures are
    // not reported.
    _exit(!found && helper.failed() && !FailingLookups::pending
              ? std::min(FailingLookups::find_class_calls, 100)
              : 101);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);  // not a stack overflow
  // At least two lookups: the one under test and one or more by the report. The upper limit leaves
  // room for changes to the report, yet rejects both the capped 100 and the error status 101.
  EXPECT(r.exit_status >= 2);
  EXPECT(r.exit_status <= 16);
  EXPECT(r.output.find("FindClass(java/io/StringWriter): general JNI failure(-1)\n"
                       "<unable to describe exception>") != std::string::npos);
}

TEST_CASE("an exception that cannot be described while every lookup fails logs nothing "
          "(child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    JNINativeInterface_ table = FailingLookups::Table();
    JNIEnv env;
    env.functions = &table;
    FailingLookups::pending = true;  // the exception a call left, to describe
    const std::string text = LoggingJniHelper(&env, core::LogSeverity::kError).ExceptionDescribe();
    const std::string line = "described as " + text + "\n";
    // Writes the text straight to standard error, so it reaches `r.output` without passing through
    // the log, whose silence is being tested. A short write counts as a failure.
    if (write(STDERR_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      _exit(101);
    }
    _exit(FailingLookups::pending ? 0 : 102);  // the exception stays pending
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT(r.output.find("described as <unable to describe exception>\n") != std::string::npos);
  // Reports of failed JNI calls carry this error text, so its absence shows that the describer's
  // own failed lookups were not reported.
  EXPECT(r.output.find("general JNI failure") == std::string::npos);
}

TEST_CASE("JVM: the throwing policy lets the Java exception propagate unchanged") {
  JniSubjectRef s = MakeJniSubject("t");
  // InternalError is the class for failures with no Java exception to pass on. Here fail() leaves
  // one pending, so that one must come through and InternalError must not appear.
  ThrowingJniHelper helper(s.env, "java/lang/InternalError");
  jmethodID fail = helper.GetMethodID(s.clazz.get(), "fail", "(Ljava/lang/String;)V");
  ScopedLocalRef<jstring> why = helper.NewStringUTF("thrown");
  helper.CallVoidMethod(s.object.get(), fail, why.get());
  EXPECT(helper.failed());
  REQUIRE(s.env->ExceptionCheck());
  jthrowable thrown = s.env->ExceptionOccurred();
  // Clears the exception so that it does not stay pending on this thread, which later tests share;
  // the local reference in `thrown` keeps the object reachable.
  s.env->ExceptionClear();
  EXPECT_EQ(helper.ObjectToString(thrown), "java.lang.IllegalArgumentException: thrown");
  s.env->DeleteLocalRef(thrown);
}

TEST_CASE("JVM: ExceptionDescribe keeps the exception pending, or says there is none") {
  JNIEnv* env = Env();
  LoggingJniHelper helper(env, core::LogSeverity::kError);
  EXPECT_EQ(helper.ExceptionDescribe(),
            "<JniHelper::ExceptionDescribe called with no pending exception>");
  EXPECT_FALSE(env->ExceptionCheck());
  ScopedLocalRef<jclass> error_class = helper.FindClass("java/lang/Error");
  // Thrown through the raw environment, so the helper does not treat it as a failure of its own
  // and take it away before it is described.
  REQUIRE_EQ(env->ThrowNew(error_class.get(), "described"), JNI_OK);
  EXPECT(StartsWith(helper.ExceptionDescribe(), "java.lang.Error: described"));
  EXPECT(env->ExceptionCheck());
  env->ExceptionClear();
  // Null arguments yield placeholder texts. The class is checked before the method: with both null
  // the answer is "<null class>", and "<null method>" needs a real class.
  EXPECT_EQ(helper.GetSimpleName(nullptr), "<null>");
  EXPECT_EQ(helper.MethodToString(nullptr, nullptr, false), "<null class>");
  EXPECT_EQ(helper.MethodToString(error_class.get(), nullptr, false), "<null method>");
}

TEST_CASE("JVM: a detached thread has no JNIEnv until attached and reset") {
  TestJvm();
  // Assertions that stop a test case must not run on this thread: only EXPECT below.
  std::thread thread([] {
    Capture capture;
    EXPECT(JniHelper::GetThreadLocalJniEnv(/*log_errors=*/false) == nullptr);
    EXPECT(capture.records.empty());
    EXPECT(JniHelper::GetThreadLocalJniEnv(/*log_errors=*/true) == nullptr);
    EXPECT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records.front().text, "Attempt to get JNIEnv* on thread not attached to JVM");

    // A global reference released here leaks with a warning.
    capture.records.clear();
    { util::java::ScopedGlobalRef<jobject> leaked(reinterpret_cast<jobject>(0x10)); }
    EXPECT_FALSE(capture.records.empty());
    // An `if` guards back() because REQUIRE may not be used on this thread.
    if (!capture.records.empty()) {
      EXPECT_EQ(capture.records.back().severity, core::LogSeverity::kWarning);
      EXPECT_EQ(capture.records.back().text, "Unable to delete global reference, JNIEnv* missing");
    }

    JNIEnv* attached = nullptr;
    // Attaching through the JavaVM directly does not touch the helper's cache, so the new
    // environment is stored by hand on the next line. Both getters must then return that same
    // pointer.
    EXPECT_EQ(TestJvm()->AttachCurrentThread(reinterpret_cast<void**>(&attached), nullptr),
              JNI_OK);
    JniHelper::ResetThreadLocalJniEnv(attached);
    EXPECT_EQ(JniHelper::GetThreadLocalJniEnv(false), attached);
    EXPECT_EQ(JniHelper::GetThreadLocalJniEnvNoAlloc(), attached);
    EXPECT_EQ(TestJvm()->DetachCurrentThread(), JNI_OK);
    // Detaching ends the life of the JNIEnv, so the cached pointer has to be cleared before
    // anything on this thread asks for it again.
    JniHelper::ResetThreadLocalJniEnv(nullptr);
  });
  thread.join();
}

TEST_CASE("JVM: a scoped local frame captures once, and not at all when the push failed") {
  JNIEnv* env = Env();
  LoggingJniHelper helper(env, core::LogSeverity::kFatal);
  // Declared outside the block because the captured reference must outlive the frame, which frees
  // the local references made inside it.
  jobject outer;
  {
    util::java::ScopedLocalFrame frame(env, 4);
    ScopedLocalRef<jstring> inner = helper.NewStringUTF("kept");
    // release() gives up ownership first; otherwise `inner` would delete a reference that the
    // frame has already dealt with.
    outer = frame.CaptureResultImpl(inner.release());
    // The first capture used up the frame. Popping once more would drop a frame that belongs to
    // the caller, so the second call returns null.
    EXPECT(frame.CaptureResultImpl(outer) == nullptr);
  }
  REQUIRE(outer != nullptr);
  EXPECT_EQ(helper.ObjectToString(outer), "kept");
  env->DeleteLocalRef(outer);
  {
    // A negative capacity makes the push fail. Any exception this leaves is cleared next, and
    // capturing must then return null, as there is no frame of its own to pop.
    util::java::ScopedLocalFrame frame(env, -1);
    env->ExceptionClear();
    EXPECT(frame.CaptureResultImpl(outer) == nullptr);
  }
}

// The tool interface of the test JVM. The first call must come from a thread attached to the JVM:
// asking for the interface on a thread the JVM does not know crashes inside it.
jvmtiEnv* Jvmti() {
  // Made once and shared by the tests. No capability is added to this environment, and tests below
  // depend on that to make GetBytecodes and GetConstantPool fail; a test that needs a capability
  // should get its own environment.
  static jvmtiEnv* jvmti = [] {
    Env();
    void* env = nullptr;
    REQUIRE_EQ(TestJvm()->GetEnv(&env, JVMTI_VERSION_1_2), JNI_OK);
    return static_cast<jvmtiEnv*>(env);
  }();
  return jvmti;
}

TEST_CASE("JVM: a JVMTI failure on a method is logged with the reflected method and error name") {
  JniSubjectRef s = MakeJniSubject("v");
  LoggingJniHelper lookup(s.env, core::LogSeverity::kFatal);
  jmethodID greet = lookup.GetMethodID(s.clazz.get(), "greet", "(Ljava/lang/String;)Ljava/lang/String;");
  Capture capture;
  // As with the JNI helper, the logged line is where the helper is constructed, so the constructor
  // must stay directly below this line.
  const int line = __LINE__ + 1;
  util::java::LoggingJvmtiHelper helper(Jvmti(), core::LogSeverity::kError);
  // The error is handed in by hand, so no real JVMTI call has to fail. `greet` is a valid method
  // ID, which lets the helper reflect it for the text.
  helper.JvmtiFail("GetBytecodes", JVMTI_ERROR_INVALID_METHODID, greet);
  EXPECT(helper.failed());
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].line, line);
  EXPECT_EQ(capture.records[0].text,
            "GetBytecodes(method: public java.lang.String JniSubject.greet(java.lang.String)): "
            "JVMTI_ERROR_INVALID_METHODID(23)");

  // Without the capability, the wrapper itself fails and returns an empty holder.
  capture.records.clear();
  util::java::ScopedJvmtiArray<unsigned char> bytecodes = helper.GetBytecodes(greet);
  EXPECT(bytecodes.get() == nullptr);
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT(StartsWith(capture.records[0].text, "GetBytecodes(method: public java.lang.String "));

  // A failure at the VM's end is no error of the caller's: INFO, whatever the helper's severity.
  capture.records.clear();
  helper.JvmtiFail("GetBytecodes", JVMTI_ERROR_WRONG_PHASE);
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].severity, core::LogSeverity::kInfo);
  EXPECT_EQ(capture.records[0].text, "GetBytecodes: JVMTI_ERROR_WRONG_PHASE(112)");

  // A fresh helper, because failed() on the first one is already true.
  util::java::LoggingJvmtiHelper quiet(Jvmti(), core::LogSeverity::kError);
  util::java::ScopedJvmtiArray<jmethodID> methods = quiet.GetClassMethods(s.clazz.get());
  EXPECT_FALSE(quiet.failed());
  // JVMTI lists constructors and static methods too: <init>, fail, greet and allocateHuge, which
  // these tests look up, already make four.
  EXPECT_GE(methods.size(), 4);
}

TEST_CASE("JVM: GetConstantPool gives the entry count with the bytes, or an empty holder") {
  JniSubjectRef s = MakeJniSubject("p");
  // Without the capability the call fails, reported with the class.
  Capture capture;
  util::java::LoggingJvmtiHelper refused(Jvmti(), core::LogSeverity::kError);
  util::java::ScopedJvmtiConstantPool none = refused.GetConstantPool(s.clazz.get());
  EXPECT(refused.failed());
  // Both parts of the holder must be empty after a failure, so a caller that checks either one
  // sees the same result.
  EXPECT_EQ(none.entry_count, 0);
  EXPECT(none.bytes.get() == nullptr);
  REQUIRE_EQ(capture.records.size(), 1u);
  EXPECT(StartsWith(capture.records[0].text,
                    "GetConstantPool(jclass: JniSubject): JVMTI_ERROR_MUST_POSSESS_CAPABILITY("));

  void* raw = nullptr;
  // Each GetEnv call for JVMTI creates a new environment, and capabilities belong to one
  // environment. Adding the capability here leaves the shared one from Jvmti() without it.
  REQUIRE_EQ(TestJvm()->GetEnv(&raw, JVMTI_VERSION_1_2), JNI_OK);
  jvmtiEnv* able = static_cast<jvmtiEnv*>(raw);
  jvmtiCapabilities wanted = {};
  wanted.can_get_constant_pool = 1;
  REQUIRE_EQ(able->AddCapabilities(&wanted), JVMTI_ERROR_NONE);
  {
    // The block ends the life of `pool` before DisposeEnvironment: its bytes were allocated by
    // `able` and have to be given back while that environment still exists.
    util::java::LoggingJvmtiHelper helper(able, core::LogSeverity::kError);
    util::java::ScopedJvmtiConstantPool pool = helper.GetConstantPool(s.clazz.get());
    EXPECT_FALSE(helper.failed());
    // JniSubject names itself, its superclass and its methods: more than a handful of entries.
    EXPECT_GT(pool.entry_count, 5);
    REQUIRE(pool.bytes.get() != nullptr);
    // In class-file form an entry has a tag and at least two more bytes, and an entry that fills
    // two slots has nine, so the size in bytes must be larger than the count. This catches the two
    // values being swapped.
    EXPECT_GT(pool.bytes.size(), pool.entry_count);
    // The bytes hold the class's name as a UTF-8 entry.
    const std::string bytes(reinterpret_cast<const char*>(pool.bytes.get()), pool.bytes.size());
    EXPECT_NE(bytes.find("JniSubject"), std::string::npos);
  }
  EXPECT_EQ(able->DisposeEnvironment(), JVMTI_ERROR_NONE);
}

TEST_CASE("JVM: JVMTI out of memory with the throwing policy throws OutOfMemoryError") {
  JNIEnv* env = Env();
  util::java::ThrowingJvmtiHelper helper(Jvmti(), "java/lang/InternalError");
  // Out of memory overrides the class given to the helper: OutOfMemoryError is thrown.
  // JVMTI_ERROR_INTERNAL further down gets the configured InternalError.
  helper.JvmtiFail("Allocate", JVMTI_ERROR_OUT_OF_MEMORY);
  REQUIRE(env->ExceptionCheck());
  jthrowable thrown = env->ExceptionOccurred();
  // Has to be cleared before the next JvmtiFail, so that the second exception is not confused with
  // this one.
  env->ExceptionClear();
  // Throwable.toString() puts the class name before the message, so the message thrown is
  // "Allocate: JVMTI_ERROR_OUT_OF_MEMORY(110)".
  EXPECT_EQ(LoggingJniHelper(env, core::LogSeverity::kError).ObjectToString(thrown),
            "java.lang.OutOfMemoryError: Allocate: JVMTI_ERROR_OUT_OF_MEMORY(110)");
  env->DeleteLocalRef(thrown);

  helper.JvmtiFail("Other", JVMTI_ERROR_INTERNAL);
  thrown = env->ExceptionOccurred();
  env->ExceptionClear();
  EXPECT_EQ(LoggingJniHelper(env, core::LogSeverity::kError).ObjectToString(thrown),
            "java.lang.InternalError: Other: JVMTI_ERROR_INTERNAL(113)");
  env->DeleteLocalRef(thrown);
}

TEST_CASE("JVM: JVMTI texts without a JNIEnv, and an error without a name") {
  JniSubjectRef s = MakeJniSubject("w");
  // The raw handle goes to the other thread while `s` keeps ownership here. A local reference is
  // valid on its own thread alone, so the other thread must not use it in a JNI call.
  jclass clazz = s.clazz.get();
  // The policy records the message only: completing it would ask the tool interface for the
  // error's name, which a thread unknown to the JVM must not do.
  class RecordingJvmtiHelper : public util::java::JvmtiHelper {
   public:
    using JvmtiHelper::JvmtiHelper;
    std::vector<std::string> messages;

   protected:
    void ReportFailure(const char* message, jvmtiError) override { messages.push_back(message); }
  };
  // Fetched on this attached thread before the other one starts, since the first Jvmti() call must
  // not come from a thread the JVM does not know.
  jvmtiEnv* jvmti = Jvmti();
  std::thread thread([clazz, jvmti] {
    RecordingJvmtiHelper helper(jvmti);
    // The casts choose the overload, since a bare nullptr fits more than one handle type.
    helper.JvmtiFail("GetClassMethods", JVMTI_ERROR_INVALID_CLASS, static_cast<jclass>(nullptr));
    // Describing a real class takes a JNIEnv, which this thread lacks, so the text falls back to
    // the bare operation name. A null handle needs no JVM call and is still shown as "<null>".
    helper.JvmtiFail("GetClassMethods", JVMTI_ERROR_INVALID_CLASS, clazz);
    helper.JvmtiFail("GetObjectSize", JVMTI_ERROR_INVALID_OBJECT, static_cast<jobject>(nullptr));
    EXPECT_EQ(helper.messages, (std::vector<std::string>{"GetClassMethods(jclass: <null>)",
                                                         "GetClassMethods",
                                                         "GetObjectSize(jobject: <null>)"}));
  });
  thread.join();

  util::java::LoggingJvmtiHelper helper(Jvmti(), core::LogSeverity::kError);
  Capture capture;
  // No JVMTI error has the number 9999, so the name lookup itself fails with ILLEGAL_ARGUMENT.
  // That failure is reported under its own name, and the caller still gets a usable text.
  EXPECT_EQ(helper.GetErrorName(static_cast<jvmtiError>(9999)), "unknown error");
  EXPECT(helper.failed());
  REQUIRE_FALSE(capture.records.empty());
  EXPECT(StartsWith(capture.records[0].text, "GetErrorName: JVMTI_ERROR_ILLEGAL_ARGUMENT(103)"));
}

}  // namespace
