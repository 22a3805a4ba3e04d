// A visibility policy for tests of two threads loading one thing at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_RENDEZVOUS_POLICY_TESTING_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_RENDEZVOUS_POLICY_TESTING_H_

#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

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

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_RENDEZVOUS_POLICY_TESTING_H_
