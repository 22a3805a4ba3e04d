// A visibility policy for tests of two threads loading one thing at once, and a way to run the
// two threads.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_RENDEZVOUS_POLICY_TESTING_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_RENDEZVOUS_POLICY_TESTING_H_

#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo::testing {

// Holds every thread that asks about a class (of `signature`, or any class when it is empty)
// until `parties` threads are asking, so that the loads they take part in overlap. A guard ends
// the wait when they never meet (a loader working under its lock), and the test then fails on the
// count of meetings.
class RendezvousPolicy : public DataVisibilityPolicy {
 public:
  explicit RendezvousPolicy(int parties, std::string signature = "")
      : signature_(std::move(signature)), parties_(parties) {}

  std::unique_ptr<Class> GetClassVisibility(jclass cls) override {
    if (!signature_.empty() && GetClassSignature(cls) != signature_) return nullptr;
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

  const std::string signature_;
  const int parties_;
  std::mutex mu_;
  std::condition_variable ready_;
  int arrived_ = 0;
  int met_ = 0;
};

// Runs body(t) for t = 0 and 1 at once, each on a thread of its own attached to the JVM `vm`
// (with the debugger's thread JNIEnv set) for the call. Returns whether both threads attached.
template <typename Body>
bool RunOnTwoAttachedThreads(JavaVM* vm, Body body) {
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
      body(t);
      set_thread_jni(nullptr);
      vm->DetachCurrentThread();
    });
  }
  for (std::thread& thread : threads) thread.join();
  return attached[0] && attached[1];
}

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_RENDEZVOUS_POLICY_TESTING_H_
