// The contention profile's frame cut on a real JVM's parked thread.
#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>

#include "testing/test.h"
#include "vurevured/java/agent/contentionz_monitor.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

// The name of `method`, or "" when JVMTI cannot tell.
std::string NameOfParkedFrame(jvmtiEnv* jvmti, jmethodID method) {
  char* name = nullptr;
  if (jvmti->GetMethodName(method, &name, nullptr, nullptr) != JVMTI_ERROR_NONE) return "";
  // JVMTI allocated the name, so it is copied before the buffer goes back through Deallocate.
  std::string copy = name;
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
  return copy;
}

TEST_CASE("JVM: a thread parked in ReentrantLock.lock loses the park, synchronizer and lock "
          "frames") {
  JNIEnv* env = AgentJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  jvmtiEnv* jvmti = data->jvmti_;
  jclass waiter_class = env->FindClass("com/vornel/agenttest/LockWaiter");
  REQUIRE(waiter_class != nullptr);
  jmethodID block = env->GetStaticMethodID(waiter_class, "blockOne", "()Ljava/lang/Thread;");
  jmethodID release = env->GetStaticMethodID(waiter_class, "release", "(Ljava/lang/Thread;)V");
  REQUIRE(block != nullptr);
  REQUIRE(release != nullptr);
  jobject waiter = env->CallStaticObjectMethod(waiter_class, block);
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(waiter != nullptr);

  // Depth 0 is the top of the stack, so a stack deeper than 64 frames loses only its outermost
  // callers, not the locking frames under test.
  jvmtiFrameInfo frames[64];
  jint count = 0;
  const jvmtiError error = jvmti->GetStackTrace(waiter, 0, 64, frames, &count);
  // The waiter is released before the error is checked, so a failed stack read cannot end the test
  // with the thread still blocked.
  env->CallStaticVoidMethod(waiter_class, release, waiter);
  EXPECT_FALSE(env->ExceptionCheck());
  REQUIRE_EQ(error, JVMTI_ERROR_NONE);
  const auto trace = std::make_unique<JStackTrace>(jvmti, env, count, frames, true);
  std::string names;
  for (const FrameInfo& frame : trace->frames()) {
    names += NameOfParkedFrame(jvmti, frame.method_id) + " ";
  }
  CAPTURE(names);
  // ComputeFramesToSkip returns 0 for fewer than four frames, whatever they are.
  REQUIRE_GT(count, 3);
  EXPECT_EQ(NameOfParkedFrame(jvmti, frames[0].method), "park");
  ScopedJuclFrameSkipCounter counter(env);
  const int skip = counter.ComputeFramesToSkip(trace->frames());
  // This must stop the test on failure, because skip indexes frames below.
  REQUIRE_LT(skip, count);
  EXPECT_GE(skip, 4);  // at least Unsafe.park, LockSupport.park, a synchronizer and the lock
  // With one synchronizer frame and one lock frame, skip is 4 and frames[4] is the caller; further
  // synchronizer frames raise skip by one each.
  EXPECT_EQ(NameOfParkedFrame(jvmti, frames[skip].method), "waitForLock");
  // Without a JNI environment, or below the park, nothing is cut.
  EXPECT_EQ(ScopedJuclFrameSkipCounter(nullptr).ComputeFramesToSkip(trace->frames()), 0);
  // Dropping frame 0 puts LockSupport.park on top, which fails the Unsafe class comparison. With
  // skip at least 4 and below count, four or more frames remain here, so the 0 does not come from
  // the length check.
  const auto below = std::make_unique<JStackTrace>(jvmti, env, count - 1, frames + 1, true);
  EXPECT_EQ(counter.ComputeFramesToSkip(below->frames()), 0);
  env->DeleteLocalRef(waiter);
  env->DeleteLocalRef(waiter_class);
}

}  // namespace
}  // namespace vurevured_java_agent
