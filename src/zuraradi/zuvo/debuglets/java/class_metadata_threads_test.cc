// The class metadata reader asked for one new class by two threads at once.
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
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

// Holds every thread that asks about the class of `signature` until `parties` threads are asking,
// so that their loads overlap. A guard ends the wait when they never meet (a reader that loads
// under its lock), and the test then fails on the count of meetings.
class MetadataRendezvousPolicy : public DataVisibilityPolicy {
 public:
  MetadataRendezvousPolicy(std::string signature, int parties)
      : signature_(std::move(signature)), parties_(parties) {}

  std::unique_ptr<Class> GetClassVisibility(jclass cls) override {
    if (GetClassSignature(cls) != signature_) return nullptr;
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

TEST_CASE("Two threads loading one class at once both get the one stored record (JVM)") {
  JNIEnv* env = testing::DebuggerTestEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), JNI_OK);
  JniLocalRef local_class(env->FindClass("java/util/ArrayList"));
  REQUIRE(local_class != nullptr);
  jobject cls = env->NewGlobalRef(local_class.get());

  MetadataRendezvousPolicy policy("Ljava/util/ArrayList;", 2);
  JvmClassMetadataReader reader(&policy);
  const ClassMetadataReader::Entry* got[2] = {nullptr, nullptr};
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
      got[t] = &reader.GetClassMetadata(static_cast<jclass>(cls));
      set_thread_jni(nullptr);
      vm->DetachCurrentThread();
    });
  }
  for (std::thread& thread : threads) thread.join();

  REQUIRE(attached[0]);
  REQUIRE(attached[1]);
  EXPECT_EQ(policy.met(), 2);  // both built a record, at the same time
  EXPECT(got[0] == got[1]);
  EXPECT(&reader.GetClassMetadata(static_cast<jclass>(cls)) == got[0]);
  REQUIRE_FALSE(got[0]->instance_fields.empty());
  EXPECT_EQ(got[0]->instance_fields.front()->GetName(), "modCount");  // AbstractList's
  env->DeleteGlobalRef(cls);
}

}  // namespace
}  // namespace zuraradi::zuvo
