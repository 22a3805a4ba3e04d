/*
 * Supplies the in-process JVM of the tests, plus helpers that make Java objects, capture output
 * and count references. DebuggerTestEnv is the way in: starting the JVM runs the agent below,
 * which stores the JVMTI environment, and the call then sets the thread's JNI environment and
 * binds the system classes. Some helpers call it themselves; those that go straight to jni() or
 * jvmti() need it to have run before. Most failures end the test through REQUIRE instead of being
 * returned.
 */
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"

#include <fcntl.h>
#include <jvmti.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/test.h"
#include "testing/test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

// The test agent: the JVM finds it in the program by its name. Capabilities can only be taken
// at load, so it takes all the JVM offers.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad_zuvodebuggertest(JavaVM* vm, char*, void*) {
  jvmtiEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
  jvmtiCapabilities capabilities{};
  // An error returned from here stops the JVM from starting, so no test runs with capabilities
  // missing.
  if (env->GetPotentialCapabilities(&capabilities) != JVMTI_ERROR_NONE ||
      env->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
    return JNI_ERR;
  }
  zuraradi::zuvo::set_jvmti(env);
  return JNI_OK;
}

namespace zuraradi::zuvo::testing {

JNIEnv* DebuggerTestEnv() {
  ::testing::TestJvmSettings settings;
  settings.class_path = VORNEL_ZUVO_TEST_CLASSES ":" VORNEL_ZUVO_AGENT_CLASSES;
  settings.options = {"-agentlib:zuvodebuggertest", "-Xcheck:jni"};
  ::testing::TestJvm(settings);
  JNIEnv* env = ::testing::TestJvmEnv();
  // Comes before the binding below, which needs this thread's environment. It is repeated on each
  // call because a later call may come from another thread.
  set_thread_jni(env);
  // Binds only when one of the two is missing, so repeated calls do no further work here.
  if (jniproxy::Throwable() == nullptr || GetSystemClassLoader() == nullptr) {
    REQUIRE(BindSystemClasses());
  }
  return env;
}

jclass RecordingHubClientClass() {
  // The initializer runs once, even with several threads calling. It keeps a global reference
  // because a local one would die with the caller's frame, such as a ScopedLocalFrame; the
  // reference is held until the process ends.
  static jclass recording_hub_client = [] {
    JNIEnv* env = DebuggerTestEnv();
    jclass klass = env->FindClass("com/vornel/zuvotest/RecordingHubClient");
    REQUIRE(klass != nullptr);
    auto global = static_cast<jclass>(env->NewGlobalRef(klass));
    env->DeleteLocalRef(klass);
    return global;
  }();
  return recording_hub_client;
}

JniLocalRef NewRecordingHubClient() {
  JNIEnv* env = DebuggerTestEnv();
  jclass klass = RecordingHubClientClass();
  JniLocalRef client(env->NewObject(klass, env->GetMethodID(klass, "<init>", "()V")));
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(client != nullptr);
  return client;
}

JniLocalRef NewFixedProvider(const std::vector<const char*>& strings, bool null_array,
                             bool throwing) {
  JNIEnv* env = DebuggerTestEnv();
  JavaClass string_class, provider_class;
  REQUIRE(string_class.FindWithJNI("java/lang/String"));
  REQUIRE(provider_class.FindWithJNI("com/vornel/zuvotest/FixedProvider"));
  JniLocalRef array;
  // With `null_array` the reference stays null and `strings` is ignored.
  if (!null_array) {
    array.reset(
        env->NewObjectArray(static_cast<jsize>(strings.size()), string_class.get(), nullptr));
    REQUIRE(array != nullptr);
    for (size_t i = 0; i < strings.size(); ++i) {
      // The new array is filled with nulls, so skipping the entry leaves the null element the
      // caller asked for.
      if (strings[i] == nullptr) continue;
      JniLocalRef text = JniToJavaString(strings[i]);
      env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), static_cast<jsize>(i),
                                 text.get());
    }
  }
  JniLocalRef provider(env->NewObject(provider_class.get(),
                                      provider_class.GetConstructor("([Ljava/lang/String;Z)V"),
                                      array.get(), static_cast<jboolean>(throwing)));
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(provider != nullptr);
  return provider;
}

jlocation FirstLocationOfLine(jmethodID method, int line) {
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  REQUIRE_EQ(jvmti()->GetLineNumberTable(method, &count, &table), JVMTI_ERROR_NONE);
  jlocation found = -1;
  for (jint i = 0; i < count; ++i) {
    if (table[i].line_number == line && (found < 0 || table[i].start_location < found)) {
      found = table[i].start_location;
    }
  }
  // Released before the check, so the table is not leaked when the line has no code.
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table));
  REQUIRE(found >= 0);
  return found;
}

// Uses the environment already set for this thread, so the JVM must have been created first.
JniLocalRef DirectoryClassLoader(const char* directory) {
  JNIEnv* env = jni();
  JavaClass file_class, uri_class, url_class, loader_class;
  REQUIRE(file_class.FindWithJNI("java/io/File"));
  REQUIRE(uri_class.FindWithJNI("java/net/URI"));
  REQUIRE(url_class.FindWithJNI("java/net/URL"));
  REQUIRE(loader_class.FindWithJNI("java/net/URLClassLoader"));
  jmethodID new_file = file_class.GetConstructor("(Ljava/lang/String;)V");
  // Going through File matters: for an existing directory toURI ends the address with a slash, and
  // URLClassLoader treats an address without one as a JAR file.
  jmethodID to_uri = file_class.GetInstanceMethod("toURI", "()Ljava/net/URI;");
  jmethodID to_url = uri_class.GetInstanceMethod("toURL", "()Ljava/net/URL;");
  jmethodID new_loader = loader_class.GetConstructor("([Ljava/net/URL;Ljava/lang/ClassLoader;)V");
  JniLocalRef path = JniToJavaString(directory);
  JniLocalRef file(env->NewObject(file_class.get(), new_file, path.get()));
  REQUIRE_FALSE(env->ExceptionCheck());
  JniLocalRef uri(env->CallObjectMethod(file.get(), to_uri));
  REQUIRE_FALSE(env->ExceptionCheck());
  JniLocalRef url(env->CallObjectMethod(uri.get(), to_url));
  REQUIRE_FALSE(env->ExceptionCheck());
  // The last argument is the initial element, which fills the single slot without a separate
  // store.
  JniLocalRef urls(env->NewObjectArray(1, url_class.get(), url.get()));
  REQUIRE_FALSE(env->ExceptionCheck());
  JniLocalRef loader(env->NewObject(loader_class.get(), new_loader, urls.get(), nullptr));
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(loader != nullptr);
  return loader;
}

ScopedLocalFrame::ScopedLocalFrame(int capacity) { DebuggerTestEnv()->PushLocalFrame(capacity); }

// Must run on the thread that pushed the frame. The null argument means no reference is carried
// over to the outer frame.
ScopedLocalFrame::~ScopedLocalFrame() { jni()->PopLocalFrame(nullptr); }

JvmOutputCapture::JvmOutputCapture() {
  // Text buffered earlier is written to the real output now; otherwise it would land in the
  // capture.
  fflush(stdout);
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/zuvo_jvm_output_XXXXXX";
  file_ = mkstemp(path);
  REQUIRE(file_ >= 0);
  path_ = path;
  // Keeps a second descriptor for the original output, so that Finish can restore it.
  saved_stdout_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

JvmOutputCapture::~JvmOutputCapture() { Finish(); }

// file_ also records whether a capture is running. It is -1 after the first call, so a second call
// returns an empty string and the destructor does nothing after an explicit finish.
std::string JvmOutputCapture::Finish() {
  if (file_ < 0) return "";
  // Flushed while standard output still points at the file, so buffered text belongs to the
  // capture.
  fflush(stdout);
  dup2(saved_stdout_, STDOUT_FILENO);
  close(saved_stdout_);
  std::string text;
  char buffer[4096];
  // The duplicated descriptors share one file offset, which the captured writes have left at the
  // end, so reading has to start over from 0.
  lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = read(file_, buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(file_);
  unlink(path_.c_str());
  file_ = -1;
  return text;
}

// Ends the capture as Finish does, so the text before the warning cannot be fetched afterwards.
std::string JvmOutputCapture::FinishJniWarnings() {
  const std::string text = Finish();
  const size_t warning = text.find("WARNING in native method");
  return warning == std::string::npos ? "" : text.substr(warning);
}

namespace {

// Must not be zero, since JVMTI takes a zero tag to mean an untagged object.
constexpr jlong kCountedObjectTag = 0x7a75766f;

// Called by the JVM during the heap walk, once per reported reference; `tag` belongs to the object
// referred to. It must not call JNI functions, so it only updates the counters passed through
// `user_data`.
jint JNICALL CountJniRootReference(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo*,
                                   jlong, jlong, jlong, jlong* tag, jlong*, jint,
                                   void* user_data) {
  auto* counts = static_cast<JniRootCounts*>(user_data);
  if (*tag == kCountedObjectTag) {
    if (kind == JVMTI_HEAP_REFERENCE_JNI_GLOBAL) ++counts->global;
    if (kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) ++counts->local;
  }
  return 0;  // roots only: follow nothing
}

}  // namespace

// Marks the object with a tag, walks from the heap roots and counts the JNI references that lead
// straight to the mark. The reference passed in is a root too: if it is a local one, `local`
// includes it.
JniRootCounts CountJniRoots(jobject object) {
  JniRootCounts counts;
  REQUIRE(jvmti()->SetTag(object, kCountedObjectTag) == JVMTI_ERROR_NONE);
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = CountJniRootReference;
  REQUIRE(jvmti()->FollowReferences(0, nullptr, nullptr, &callbacks, &counts) ==
          JVMTI_ERROR_NONE);
  // Removes the mark, so a later count of another object does not include this one.
  REQUIRE(jvmti()->SetTag(object, 0) == JVMTI_ERROR_NONE);
  return counts;
}

}  // namespace zuraradi::zuvo::testing
