// Method locals asked for one new method by two threads at once.
#include <jni.h>

#include <memory>
#include <string>
#include <thread>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/rendezvous_policy_testing.h"

namespace zuraradi::zuvo {
namespace {

TEST_CASE("Two threads loading one method both load it and share the one stored entry (JVM)") {
  JNIEnv* env = testing::DebuggerTestEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), JNI_OK);
  JniLocalRef string_class(env->FindClass("java/lang/String"));
  REQUIRE(string_class != nullptr);
  const jmethodID method =
      env->GetMethodID(static_cast<jclass>(string_class.get()), "length", "()I");
  REQUIRE(method != nullptr);

  testing::RendezvousPolicy policy(2);
  MethodLocals locals(&policy);
  std::shared_ptr<const MethodLocals::Entry> got[2];
  REQUIRE(testing::RunOnTwoAttachedThreads(
      vm, [&](int t) { got[t] = locals.GetLocalVariables(method); }));
  EXPECT_EQ(policy.met(), 2);  // both built an entry, at the same time
  REQUIRE(got[0] != nullptr);
  EXPECT(got[0] == got[1]);
  EXPECT(locals.GetLocalVariables(method) == got[0]);
  // An instance method: "this" is there, whatever the JDK's class holds of local variables.
  EXPECT(got[0]->local_instance != nullptr);
}

}  // namespace
}  // namespace zuraradi::zuvo
