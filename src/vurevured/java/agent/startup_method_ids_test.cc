// The start-up classes' method IDs against scripted JNI and JVMTI environments: no JVM.
#include "vurevured/java/agent/startup_method_ids.h"

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace vurevured_java_agent {
namespace {

// JNI enough to make a java.lang.Thread, and JVMTI enough to list classes, their methods and run
// an agent thread: the agent thread runs once `release` is set, on a std::thread.
struct StartupFakes {
  // The JNI and JVMTI tables hold plain function pointers, so the lambdas below can capture
  // nothing and reach their fixture through this pointer. Two fixtures alive at once would share
  // the later one's state.
  static StartupFakes* current;

  // The address of each int serves as one class handle, so five ints make five distinct classes;
  // the values of the ints are not read.
  std::vector<int> class_storage = std::vector<int>(5);
  jvmtiError loaded_classes_error = JVMTI_ERROR_NONE;
  jvmtiError run_error = JVMTI_ERROR_NONE;
  bool thread_object_fails = false;
  std::set<jclass> asked;  // the classes whose methods were asked for
  // Thread of the latest GetClassMethods call, which tells IDs made on the agent thread from IDs
  // made on the caller's.
  std::thread::id asked_on;
  std::string thread_name;
  int agent_threads_run = 0;
  int frames = 0;  // pushed and not popped
  // A promise hands out its future once, so one fixture can start one agent thread at most.
  std::promise<void> release;
  std::thread agent;

  jvmtiInterface_1_ jvmti_functions = {};
  _jvmtiEnv jvmti = {};
  JNINativeInterface_ jni_functions = {};
  JNIEnv_ jni = {};

  StartupFakes() {
    current = this;
    jvmti_functions.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
      free(memory);
      return JVMTI_ERROR_NONE;
    };
    // JVMTI hands the array to the caller, who gives it back through Deallocate: malloc here pairs
    // with the free above.
    jvmti_functions.GetLoadedClasses = [](jvmtiEnv*, jint* count, jclass** classes) {
      if (current->loaded_classes_error != JVMTI_ERROR_NONE) return current->loaded_classes_error;
      const size_t n = current->class_storage.size();
      *classes = static_cast<jclass*>(malloc(n * sizeof(jclass)));
      for (size_t i = 0; i < n; ++i) {
        (*classes)[i] = reinterpret_cast<jclass>(&current->class_storage[i]);
      }
      *count = static_cast<jint>(n);
      return JVMTI_ERROR_NONE;
    };
    // Records the class and the calling thread, then reports no methods. The null array leaves the
    // caller nothing to free.
    jvmti_functions.GetClassMethods = [](jvmtiEnv*, jclass klass, jint* count, jmethodID** out) {
      current->asked.insert(klass);
      current->asked_on = std::this_thread::get_id();
      *count = 0;
      *out = nullptr;
      return JVMTI_ERROR_NONE;
    };
    // The error return comes before the count, so agent_threads_run counts threads really started.
    // The call itself returns at once, while the new thread stays blocked until the test sets
    // `release`.
    jvmti_functions.RunAgentThread = [](jvmtiEnv* env, jthread, jvmtiStartFunction proc,
                                        const void* arg, jint) {
      if (current->run_error != JVMTI_ERROR_NONE) return current->run_error;
      ++current->agent_threads_run;
      // Shared because the thread's lambda captures it by copy, which a plain std::future does not
      // allow.
      std::shared_future<void> go = current->release.get_future().share();
      current->agent = std::thread([env, proc, arg, go] {
        go.wait();
        proc(env, &current->jni, const_cast<void*>(arg));
      });
      return JVMTI_ERROR_NONE;
    };
    jvmti.functions = &jvmti_functions;
    // Push adds one and pop takes one away, so a count of 0 after a call shows that the frame was
    // popped on the path taken.
    jni_functions.PushLocalFrame = [](JNIEnv*, jint) -> jint {
      ++current->frames;
      return 0;
    };
    jni_functions.PopLocalFrame = [](JNIEnv*, jobject) -> jobject {
      --current->frames;
      return nullptr;
    };
    jni_functions.ExceptionClear = [](JNIEnv*) {};
    jni_functions.ExceptionCheck = [](JNIEnv*) -> jboolean { return JNI_FALSE; };
    jni_functions.DeleteLocalRef = [](JNIEnv*, jobject) {};
    jni_functions.FindClass = [](JNIEnv*, const char* name) -> jclass {
      return strcmp(name, "java/lang/Thread") == 0 ? reinterpret_cast<jclass>(uintptr_t{0x10})
                                                   : nullptr;
    };
    // Knows just the Thread constructor that takes a name; a lookup with another signature gets
    // null, as for a missing method.
    jni_functions.GetMethodID = [](JNIEnv*, jclass, const char* name, const char* sig) {
      const bool known = strcmp(name, "<init>") == 0 && strcmp(sig, "(Ljava/lang/String;)V") == 0;
      return known ? reinterpret_cast<jmethodID>(uintptr_t{0x20}) : nullptr;
    };
    jni_functions.NewStringUTF = [](JNIEnv*, const char* text) -> jstring {
      current->thread_name = text;
      return reinterpret_cast<jstring>(uintptr_t{0x30});
    };
    // The variadic NewObject of the C++ JNIEnv forwards to NewObjectV, so this entry serves both.
    // Null stands for a Thread that could not be made.
    jni_functions.NewObjectV = [](JNIEnv*, jclass, jmethodID, va_list) -> jobject {
      return current->thread_object_fails ? nullptr : reinterpret_cast<jobject>(uintptr_t{0x40});
    };
    jni.functions = &jni_functions;
  }
  // The join comes first because the agent thread's callbacks still read `current`. A test that
  // started the thread must have set `release` by now, or this join blocks forever.
  ~StartupFakes() {
    if (agent.joinable()) agent.join();
    current = nullptr;
  }

  // The same handles GetLoadedClasses gives out, so equality with `asked` means that no class was
  // left out and no other was asked for.
  std::set<jclass> AllClasses() {
    std::set<jclass> all;
    for (int& c : class_storage) all.insert(reinterpret_cast<jclass>(&c));
    return all;
  }
};
StartupFakes* StartupFakes::current = nullptr;

// Whether AwaitStartupMethodIds, run on another thread, returns within `wait`.
bool AwaitReturnsWithin(std::future<void>* waiter, std::chrono::milliseconds wait) {
  return waiter->wait_for(wait) == std::future_status::ready;
}

TEST_CASE("startup method IDs: an agent thread makes them, and a wait ends only once it has") {
  AwaitStartupMethodIds();  // a JVM of this process has made its own first
  StartupFakes fakes;
  REQUIRE(MakeStartupMethodIds(&fakes.jvmti, &fakes.jni, /*now=*/false));
  EXPECT_EQ(fakes.agent_threads_run, 1);
  EXPECT_EQ(fakes.thread_name, "Vornel agent: method IDs");
  // Reading `asked` needs no lock here: the agent thread is still blocked on `release`.
  EXPECT(fakes.asked.empty());  // nothing made on the VM-init thread
  EXPECT_EQ(fakes.frames, 0);
  // The wait runs on a thread of its own, so that a wait that does not end shows up as a timeout
  // instead of hanging the test here.
  std::future<void> waiter = std::async(std::launch::async, [] { AwaitStartupMethodIds(); });
  // The agent thread is held: the wait cannot end, however long it is given.
  EXPECT_FALSE(AwaitReturnsWithin(&waiter, std::chrono::milliseconds(100)));
  fakes.release.set_value();
  // The agent thread marks the IDs made, under the mutex, after its last class. The end of this
  // wait therefore also makes its writes to `asked` visible here.
  waiter.get();
  EXPECT(fakes.asked == fakes.AllClasses());
  // Compared before the join below: a joined std::thread reports the empty id.
  EXPECT_EQ(fakes.asked_on, fakes.agent.get_id());
  fakes.agent.join();
  EXPECT_EQ(fakes.frames, 0);
  AwaitStartupMethodIds();  // made: returns at once
}

TEST_CASE("startup method IDs: from VM death no wait lasts, though the agent thread never ran") {
  AwaitStartupMethodIds();  // a JVM of this process has made its own first
  StartupFakes fakes;
  REQUIRE(MakeStartupMethodIds(&fakes.jvmti, &fakes.jni, /*now=*/false));
  std::future<void> before = std::async(std::launch::async, [] { AwaitStartupMethodIds(); });
  EXPECT_FALSE(AwaitReturnsWithin(&before, std::chrono::milliseconds(100)));
  // Sets the state to made directly, which wakes the wait begun above and lets the one started
  // below pass at once.
  EndStartupMethodIdWaits();  // the agent thread is still held
  EXPECT(AwaitReturnsWithin(&before, std::chrono::seconds(60)));
  std::future<void> after = std::async(std::launch::async, [] { AwaitStartupMethodIds(); });
  EXPECT(AwaitReturnsWithin(&after, std::chrono::seconds(60)));
  EXPECT(fakes.asked.empty());
  // The thread now runs late, makes its IDs and marks them made a second time, which leaves the
  // state as it was.
  fakes.release.set_value();  // lets the fixture join it
}

TEST_CASE("startup method IDs: made on the VM-init thread when asked for now or no agent thread "
          "starts") {
  struct Case {
    const char* what;
    bool now;
    jvmtiError run_error;
    bool thread_object_fails;
    jvmtiError loaded_classes_error;
    bool result;
  };
  // The rows cover both ways to the calling thread: `now` skips the agent thread, and a failed
  // start falls back from it. With a run_error the state is already scheduled when RunAgentThread
  // fails, and the fallback must move it to made; without a Thread object it was not scheduled at
  // all.
  const Case cases[] = {
      {"asked for now", true, JVMTI_ERROR_NONE, false, JVMTI_ERROR_NONE, true},
      {"the JVM runs no agent thread", false, JVMTI_ERROR_OUT_OF_MEMORY, false, JVMTI_ERROR_NONE,
       true},
      {"no Thread object", false, JVMTI_ERROR_NONE, true, JVMTI_ERROR_NONE, true},
      {"no class list", true, JVMTI_ERROR_NONE, false, JVMTI_ERROR_WRONG_PHASE, false},
      {"no agent thread and no class list", false, JVMTI_ERROR_INTERNAL, false,
       JVMTI_ERROR_WRONG_PHASE, false},
  };
  AwaitStartupMethodIds();  // a JVM of this process has made its own first
  for (const Case& c : cases) {
    CAPTURE(c.what);
    StartupFakes fakes;
    fakes.run_error = c.run_error;
    fakes.thread_object_fails = c.thread_object_fails;
    fakes.loaded_classes_error = c.loaded_classes_error;
    EXPECT_EQ(MakeStartupMethodIds(&fakes.jvmti, &fakes.jni, c.now), c.result);
    EXPECT_EQ(fakes.agent_threads_run, 0);
    // Holds for the rows without a class list too: the early return still pops the frame.
    EXPECT_EQ(fakes.frames, 0);
    if (c.result) {
      EXPECT(fakes.asked == fakes.AllClasses());
      EXPECT_EQ(fakes.asked_on, std::this_thread::get_id());
    } else {
      EXPECT(fakes.asked.empty());
    }
    // Nothing left to wait for, whatever the outcome.
    std::future<void> waiter = std::async(std::launch::async, [] { AwaitStartupMethodIds(); });
    EXPECT(AwaitReturnsWithin(&waiter, std::chrono::seconds(60)));
  }
}

}  // namespace
}  // namespace vurevured_java_agent
