// The Java semaphore and the event on it, against the binary's JVM (debugger_test_jvm.h).
#include "zuraradi/zuvo/debuglets/java/jni_semaphore.h"

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Serves both as the limit for waits that should succeed at once and as the full length of a wait
// that should time out.
constexpr int kShortWaitMillis = 100;

// Covers merging of signals with a timed wait first, then the same use of a single signal through
// the non-blocking path.
TEST_CASE("Signals before a Wait make it return true once, and no permit remains (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  std::unique_ptr<AutoResetEvent> event = NewJniAutoResetEvent();
  REQUIRE(event->Initialize());
  EXPECT_FALSE(event->Wait(0));
  for (int i = 0; i < 3; ++i) event->Signal();
  EXPECT(event->Wait(kShortWaitMillis));
  const Stopwatch waited;
  // Must sleep for the whole timeout: a permit left over from the three signals would end it early
  // with true.
  EXPECT_FALSE(event->Wait(kShortWaitMillis));
  EXPECT_GE(waited.GetElapsedMillis(), kShortWaitMillis);

  event->Signal();
  EXPECT(event->Wait(0));
  EXPECT_FALSE(event->Wait(0));
  EXPECT_FALSE(jni()->ExceptionCheck());
}

// Two releases give two permits; Acquire takes one, the drain reports the remaining one, and the
// next Acquire finds none.
TEST_CASE("JniSemaphore counts permits; DrainPermits takes them all without blocking (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  JniSemaphore semaphore;
  REQUIRE(semaphore.Initialize());
  EXPECT_EQ(semaphore.DrainPermits(), 0);
  semaphore.Release();
  semaphore.Release();
  EXPECT(semaphore.Acquire(0));
  EXPECT_EQ(semaphore.DrainPermits(), 1);
  EXPECT_FALSE(semaphore.Acquire(0));
  // Initialising again starts over with a new semaphore.
  semaphore.Release();
  // The permit just released belongs to the old Java object, whose reference is replaced here, so
  // the Acquire below must fail.
  REQUIRE(semaphore.Initialize());
  EXPECT_FALSE(semaphore.Acquire(0));
}

// Initialize is deliberately not called on either object, so the guards at the top of each
// operation are what is tested.
TEST_CASE("An uninitialised event fails at once with \"Class not initialized\" (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jni_semaphore.cc"});
  std::unique_ptr<AutoResetEvent> event = NewJniAutoResetEvent();
  // A wait that slept would outlast the test's time limit.
  EXPECT_FALSE(event->Wait(1000000000));
  event->Signal();
  JniSemaphore semaphore;
  EXPECT_EQ(semaphore.DrainPermits(), 0);
  // One line each for Wait, Signal and the direct DrainPermits. The failed Wait adds no second
  // line because it returns before draining.
  EXPECT(log.Take() == std::vector<std::string>{"E Class not initialized",
                                                "E Class not initialized",
                                                "E Class not initialized"});
}

// The thread interrupts itself before waiting, so no second thread or timing is needed: the timed
// tryAcquire throws as soon as it sees the interrupt flag.
TEST_CASE("An interrupted waiter gets false and no exception stays pending (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  std::unique_ptr<AutoResetEvent> event = NewJniAutoResetEvent();
  REQUIRE(event->Initialize());
  JavaClass thread_class;
  REQUIRE(thread_class.FindWithJNI("java/lang/Thread"));
  jmethodID current_thread = thread_class.GetStaticMethod("currentThread", "()Ljava/lang/Thread;");
  jmethodID interrupt = thread_class.GetInstanceMethod("interrupt", "()V");
  JniLocalRef current(env->CallStaticObjectMethod(thread_class.get(), current_thread));
  REQUIRE_FALSE(env->ExceptionCheck());
  env->CallVoidMethod(current.get(), interrupt);
  REQUIRE_FALSE(env->ExceptionCheck());

  ::testing::LogRecords log({"jni_utils.cc"});
  // The timeout must not be 0, since that selects the plain tryAcquire(), which ignores
  // interrupts.
  EXPECT_FALSE(event->Wait(1000000000));
  EXPECT_FALSE(env->ExceptionCheck());
  // The text after the label comes from the exception's toString(), which is just the class name
  // when there is no message.
  EXPECT(log.Take() == std::vector<std::string>{
                           "E Java exception Ljava/lang/InterruptedException; thrown at "
                           "java.util.concurrent.Semaphore.tryAcquire: "
                           "java.lang.InterruptedException"});
  // The interrupt is used up; the event still works.
  event->Signal();
  // Throwing InterruptedException cleared the thread's interrupt flag, so this timed wait can take
  // the permit normally.
  EXPECT(event->Wait(kShortWaitMillis));
}

}  // namespace
}  // namespace zuraradi::zuvo
