// Agent threads started through JVMTI in the binary's JVM (debugger_test_jvm.h).
#include "zuraradi/zuvo/debuglets/java/jvmti_agent_thread.h"

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_semaphore.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// The agent thread blocks on an event until the test signals it, so the checks between Start and
// Join meet a thread that has not finished.
TEST_CASE("An agent thread runs its function attached, and Join waits for it (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jvmti_agent_thread.cc"});
  EXPECT_FALSE(JvmtiAgentThread::IsInAgentThread());
  std::unique_ptr<AgentThread> thread = NewJvmtiAgentThread();
  EXPECT_FALSE(thread->IsStarted());
  std::unique_ptr<AutoResetEvent> release = NewJniAutoResetEvent();
  REQUIRE(release->Initialize());

  // The new thread writes these locals through reference captures without locking. They are read
  // only after Join, which also keeps them from going out of scope while still in use.
  JNIEnv* thread_env = nullptr;
  bool in_agent_thread = false;
  std::string made_in_java;
  bool released = false;
  REQUIRE(thread->Start("test_thread", [&] {
    thread_env = jni();
    in_agent_thread = JvmtiAgentThread::IsInAgentThread();
    JniLocalRef text = JniToJavaString("made on the agent thread");
    made_in_java = JniToNativeString(text.get());
    // Keeps the result of the wait, so that a wait ending without the signal fails the check
    // below.
    released = release->Wait(60000);
  }));
  EXPECT(thread->IsStarted());
  // Refused because thread_ is still set; the empty function never runs and logs no start line.
  EXPECT_FALSE(thread->Start("second", [] {}));
  // Must come before Join, which would otherwise wait for a thread that is itself waiting for this
  // signal.
  release->Signal();
  thread->Join();
  EXPECT_FALSE(thread->IsStarted());

  EXPECT(thread_env != nullptr);
  EXPECT(thread_env != env);
  EXPECT(in_agent_thread);
  EXPECT_EQ(made_in_java, "made on the agent thread");
  EXPECT(released);
  // The trampoline stored its JNIEnv for its own thread only; this thread's is unchanged.
  EXPECT(jni() == env);
  // The refusal is logged on this thread, the start on the new one: in either order.
  std::vector<std::string> lines = log.Take();
  std::sort(lines.begin(), lines.end());
  EXPECT(lines == std::vector<std::string>{"E Thread already running",
                                           "I Agent thread exited: test_thread",
                                           "I Agent thread started: test_thread"});
  thread->Join();  // nothing to join
  EXPECT_FALSE(env->ExceptionCheck());
}

// Each Join clears thread_, so the second Start is accepted and runs goes from 0 to 1 to 2.
TEST_CASE("A joined agent thread can start again (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  JvmtiAgentThread thread;
  std::atomic<int> runs{0};
  for (int i = 0; i < 2; ++i) {
    REQUIRE(thread.Start("again", [&runs] { ++runs; }));
    thread.Join();
  }
  EXPECT_EQ(runs.load(), 2);
  thread.Sleep(0);
  EXPECT_FALSE(jni()->ExceptionCheck());
}

}  // namespace
}  // namespace zuraradi::zuvo
