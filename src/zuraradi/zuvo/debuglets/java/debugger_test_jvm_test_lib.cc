#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"

#include <fcntl.h>
#include <jvmti.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  settings.class_path = VORNEL_ZUVO_TEST_CLASSES;
  settings.options = {"-agentlib:zuvodebuggertest", "-Xcheck:jni"};
  ::testing::TestJvm(settings);
  JNIEnv* env = ::testing::TestJvmEnv();
  set_thread_jni(env);
  if (jniproxy::Throwable() == nullptr || GetSystemClassLoader() == nullptr) {
    REQUIRE(BindSystemClasses());
  }
  return env;
}

ScopedLocalFrame::ScopedLocalFrame(int capacity) { DebuggerTestEnv()->PushLocalFrame(capacity); }

ScopedLocalFrame::~ScopedLocalFrame() { jni()->PopLocalFrame(nullptr); }

JvmOutputCapture::JvmOutputCapture() {
  fflush(stdout);
  char path[] = "/tmp/zuvo_jvm_output_XXXXXX";
  file_ = mkstemp(path);
  REQUIRE(file_ >= 0);
  path_ = path;
  saved_stdout_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

JvmOutputCapture::~JvmOutputCapture() { Finish(); }

std::string JvmOutputCapture::Finish() {
  if (file_ < 0) return "";
  fflush(stdout);
  dup2(saved_stdout_, STDOUT_FILENO);
  close(saved_stdout_);
  std::string text;
  char buffer[4096];
  lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = read(file_, buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(file_);
  unlink(path_.c_str());
  file_ = -1;
  return text;
}

std::string JvmOutputCapture::FinishJniWarnings() {
  const std::string text = Finish();
  const size_t warning = text.find("WARNING in native method");
  return warning == std::string::npos ? "" : text.substr(warning);
}

namespace {

constexpr jlong kCountedObjectTag = 0x7a75766f;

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

JniRootCounts CountJniRoots(jobject object) {
  JniRootCounts counts;
  REQUIRE(jvmti()->SetTag(object, kCountedObjectTag) == JVMTI_ERROR_NONE);
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = CountJniRootReference;
  REQUIRE(jvmti()->FollowReferences(0, nullptr, nullptr, &callbacks, &counts) ==
          JVMTI_ERROR_NONE);
  REQUIRE(jvmti()->SetTag(object, 0) == JVMTI_ERROR_NONE);
  return counts;
}

}  // namespace zuraradi::zuvo::testing
