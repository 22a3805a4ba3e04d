// Method locals asked for one new method by two threads at once.
#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"

namespace zuraradi::zuvo {
namespace {

// A policy that holds every thread asking for a class until `parties` threads are asking, so
// that the loads it takes part in overlap. A guard ends the wait when they never meet (a cache
// that loads under its lock), and the test then fails on the count of meetings.
class RendezvousPolicy : public DataVisibilityPolicy {
 public:
  explicit RendezvousPolicy(int parties) : parties_(parties) {}

  std::unique_ptr<Class> GetClassVisibility(jclass) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    ready_.notify_all();
    if (ready_.wait_for(lock, kRendezvousGuard, [this] { return arrived_ >= parties_; })) {
      ++met_;
    }
    return nullptr;
  }
  bool HasSetupError(std::string*) const override { return false; }

  int met() {
    std::lock_guard<std::mutex> lock(mu_);
    return met_;
  }

 private:
  static constexpr std::chrono::seconds kRendezvousGuard{30};

  const int parties_;
  std::mutex mu_;
  std::condition_variable ready_;
  int arrived_ = 0;
  int met_ = 0;
};

TEST_CASE("Two threads loading one method both load it and share the one stored entry (JVM)") {
  JNIEnv* env = testing::DebuggerTestEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), JNI_OK);
  JniLocalRef string_class(env->FindClass("java/lang/String"));
  REQUIRE(string_class != nullptr);
  const jmethodID method =
      env->GetMethodID(static_cast<jclass>(string_class.get()), "length", "()I");
  REQUIRE(method != nullptr);

  RendezvousPolicy policy(2);
  MethodLocals locals(&policy);
  std::shared_ptr<const MethodLocals::Entry> got[2];
  bool attached[2] = {false, false};
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      JNIEnv* thread_env = nullptr;
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&thread_env), nullptr) != JNI_OK) {
        return;
      }
      attached[t] = true;
      set_thread_jni(thread_env);
      got[t] = locals.GetLocalVariables(method);
      set_thread_jni(nullptr);
      vm->DetachCurrentThread();
    });
  }
  for (std::thread& thread : threads) thread.join();

  REQUIRE(attached[0]);
  REQUIRE(attached[1]);
  EXPECT_EQ(policy.met(), 2);  // both built an entry, at the same time
  REQUIRE(got[0] != nullptr);
  EXPECT(got[0] == got[1]);
  EXPECT(locals.GetLocalVariables(method) == got[0]);
  // An instance method: "this" is there, whatever the JDK's class holds of local variables.
  EXPECT(got[0]->local_instance != nullptr);
}

}  // namespace
}  // namespace zuraradi::zuvo
