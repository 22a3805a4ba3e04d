// What the tests of real breakpoints over the test JVM share: the JVMTI events that reach the
// fixture alive, and a dynamic logger that records the lines of log points.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_EVENTS_TESTING_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_EVENTS_TESTING_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "core/synchronization/mutex.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/dynamic_logger.h"
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoints_manager.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo::testing {

// The class indexer and breakpoints manager of the fixture that is alive, if any: a fixture sets
// them once it is built and clears them before it goes.
inline std::atomic<JvmClassIndexer*> breakpoint_test_indexer{nullptr};
inline std::atomic<JvmBreakpointsManager*> breakpoint_test_manager{nullptr};

inline void JNICALL BreakpointTestOnBreakpoint(jvmtiEnv*, JNIEnv* env, jthread thread,
                                               jmethodID method, jlocation location) {
  set_thread_jni(env);
  if (JvmBreakpointsManager* manager = breakpoint_test_manager.load()) {
    manager->JvmtiOnBreakpoint(thread, method, location);
  }
}

inline void JNICALL BreakpointTestOnClassPrepare(jvmtiEnv*, JNIEnv* env, jthread, jclass cls) {
  set_thread_jni(env);
  if (JvmClassIndexer* indexer = breakpoint_test_indexer.load()) {
    indexer->JvmtiOnClassPrepare(cls);
  }
}

// Installed by every fixture: other tests of the binary install callbacks of their own.
inline void InstallBreakpointTestCallbacks() {
  jvmtiEventCallbacks callbacks{};
  callbacks.Breakpoint = BreakpointTestOnBreakpoint;
  callbacks.ClassPrepare = BreakpointTestOnClassPrepare;
  REQUIRE_EQ(jvmti()->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
  REQUIRE_EQ(jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr),
             JVMTI_ERROR_NONE);
  REQUIRE_EQ(jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr),
             JVMTI_ERROR_NONE);
}

// Makes a built fixture's indexer and manager the ones the events reach.
inline void PublishBreakpointTestFixture(JvmClassIndexer* indexer, JvmBreakpointsManager* manager) {
  breakpoint_test_indexer = indexer;
  breakpoint_test_manager = manager;
}

// Stops the events reaching the fixture, then takes it down: its manager and the breakpoints the
// manager made, its format queue and its indexer.
template <typename Fixture>
void TearDownBreakpointTestFixture(Fixture* fixture) {
  breakpoint_test_manager = nullptr;
  breakpoint_test_indexer = nullptr;
  fixture->manager->Cleanup();
  fixture->manager.reset();
  fixture->made.clear();
  fixture->format_queue.RemoveAll();
  fixture->indexer.Cleanup();
}

// Records the lines of log points; unavailable when `available` is false.
class RecordingDynamicLogger : public DynamicLogger {
 public:
  bool IsAvailable() const override { return available; }
  void Log(BreakpointModel::LogLevel, const ResolvedSourceLocation&,
           const std::string& message) override {
    core::MutexLock lock(&mu);
    lines.push_back(message);
  }
  std::vector<std::string> Take() {
    core::MutexLock lock(&mu);
    return std::exchange(lines, {});
  }

  bool available = true;
  core::Mutex mu;
  std::vector<std::string> lines;
};

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_EVENTS_TESTING_H_
