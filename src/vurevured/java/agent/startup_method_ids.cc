#include "vurevured/java/agent/startup_method_ids.h"

#include "core/log/log.h"
#include "core/synchronization/mutex.h"
#include "util/java/jvmti_helper.h"
#include "util/java/jni_helper.h"
#include "util/java/scoped_local_ref.h"
#include "vurevured/java/agent/jvmti_callbacks.h"

namespace vurevured_java_agent {

namespace {

// Where the method IDs of the classes loaded before VM init stand. Only VM init schedules them;
// their thread, or VM init itself, marks them made.
enum class StartupIds { kNotScheduled, kScheduled, kMade };

constexpr char kStartupIdsThreadName[] = "Vornel agent: method IDs";

constinit core::Mutex startup_ids_mutex;
StartupIds startup_ids = StartupIds::kNotScheduled;  // guarded by startup_ids_mutex
// Set on the thread that makes them, which never waits for itself.
thread_local bool making_startup_ids = false;

void SetStartupIds(StartupIds state) {
  core::MutexLock hold(&startup_ids_mutex);
  startup_ids = state;
}

void MarkStartupIdsMade() { SetStartupIds(StartupIds::kMade); }

bool StartupIdsNotPending(void*) { return startup_ids != StartupIds::kScheduled; }

void JNICALL RunStartupMethodIdThread(jvmtiEnv* jvmti, JNIEnv* jni, void* /*arg*/) {
  making_startup_ids = true;
  CreateMethodIdsOfLoadedClasses(jvmti, jni);
  MarkStartupIdsMade();
}

// Starts the agent thread that makes the method IDs of the loaded classes; false when the JVM
// cannot make or run it.
bool StartStartupMethodIdThread(jvmtiEnv* jvmti, JNIEnv* jni) {
  const util::java::ScopedLocalRef<jobject> thread(
      util::java::NewNamedThread(jni, kStartupIdsThreadName), util::java::LocalRefDeleter(jni));
  if (thread == nullptr) return false;
  // Scheduled before the thread can run, and left so when it cannot start: the caller then makes
  // the IDs itself and marks them made, and a wait begun meanwhile lasts until they are.
  SetStartupIds(StartupIds::kScheduled);
  return jvmti->RunAgentThread(static_cast<jthread>(thread.get()), RunStartupMethodIdThread,
                               nullptr, JVMTI_THREAD_NORM_PRIORITY) == JVMTI_ERROR_NONE;
}

}  // namespace

bool CreateMethodIdsOfLoadedClasses(jvmtiEnv* jvmti, JNIEnv* jni) {
  // A local reference per loaded class: a frame of their own ends them before the caller's JNI
  // calls, which would otherwise find the caller's frame far past its room.
  util::java::ScopedLocalFrame frame(jni, 16);
  if (!frame.pushed()) {
    jni->ExceptionClear();
    return false;
  }
  util::java::ScopedJvmtiArray<jclass> classes(jvmti);
  const jvmtiError error = jvmti->GetLoadedClasses(classes.out_count(), classes.out_ptr());
  if (error != JVMTI_ERROR_NONE) {
    LOG(INFO) << "JVMTI error " << error;
    return false;
  }
  for (jint i = 0; i < classes.size() && CreateJMethodIDsForClass(jvmti, classes[i]); ++i) {
  }
  return true;
}

bool MakeStartupMethodIds(jvmtiEnv* jvmti, JNIEnv* jni, bool now) {
  if (!now && StartStartupMethodIdThread(jvmti, jni)) return true;
  const bool made = CreateMethodIdsOfLoadedClasses(jvmti, jni);
  MarkStartupIdsMade();
  return made;
}

void AwaitStartupMethodIds() {
  if (making_startup_ids) return;
  core::MutexLock hold(&startup_ids_mutex);
  startup_ids_mutex.Await(core::Condition(StartupIdsNotPending, nullptr));
}

void EndStartupMethodIdWaits() { MarkStartupIdsMade(); }

}  // namespace vurevured_java_agent
