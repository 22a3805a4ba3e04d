// A shared provider factory asked for its first object by two threads at once.
#include <jni.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_providers.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/rendezvous_policy_testing.h"

namespace zuraradi::zuvo {
namespace {

// A new java.lang.Object on the calling thread.
JniLocalRef NewPlainJavaObject() {
  JniLocalRef object_class(jni()->FindClass("java/lang/Object"));
  if (object_class == nullptr) return nullptr;
  const auto type = static_cast<jclass>(object_class.get());
  return JniLocalRef(jni()->NewObject(type, jni()->GetMethodID(type, "<init>", "()V")));
}

// The references it keeps are counted by the single-thread tests (the heap walk that counts them
// reports to the JVM's own thread, which the race detector cannot follow).
TEST_CASE("Two first calls of a shared factory at once hand out one object (JVM)") {
  JNIEnv* env = testing::DebuggerTestEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), JNI_OK);

  std::atomic<int> making{0};
  jobject made[2] = {nullptr, nullptr};  // global references of the test to each made object
  jobject got[2] = {nullptr, nullptr};   // global references of the test to what each call got
  {
    JavaProviderFactory factory = SharedJavaProviderFactory([&]() -> JniLocalRef {
      // Both calls make their object before either is stored (bounded, should a call not come).
      const int index = making.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (making.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      JniLocalRef object = NewPlainJavaObject();
      if (index < 2 && object != nullptr) made[index] = jni()->NewGlobalRef(object.get());
      return object;
    });
    REQUIRE(testing::RunOnTwoAttachedThreads(vm, [&](int t) {
      JniLocalRef object = factory();
      if (object != nullptr) got[t] = jni()->NewGlobalRef(object.get());
    }));
    EXPECT_EQ(making.load(), 2);
    REQUIRE(made[0] != nullptr);
    REQUIRE(made[1] != nullptr);
    REQUIRE(got[0] != nullptr);
    REQUIRE(got[1] != nullptr);
    EXPECT(env->IsSameObject(got[0], got[1]));
    // One of the two made objects was stored, and only it is handed out.
    EXPECT_FALSE(env->IsSameObject(made[0], made[1]));
    const int winner = env->IsSameObject(got[0], made[0]) ? 0 : 1;
    EXPECT(env->IsSameObject(got[0], made[winner]));
    // Later calls hand out the stored one without making another.
    JniLocalRef again = factory();
    EXPECT(env->IsSameObject(again.get(), made[winner]));
    EXPECT_EQ(making.load(), 2);
  }
  for (jobject object : made) env->DeleteGlobalRef(object);
  for (jobject object : got) env->DeleteGlobalRef(object);
}

}  // namespace
}  // namespace zuraradi::zuvo
