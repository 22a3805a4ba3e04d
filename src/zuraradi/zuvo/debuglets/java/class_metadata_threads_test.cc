// The class metadata reader asked for one new class by two threads at once.
#include <jni.h>

#include <memory>
#include <string>
#include <thread>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/rendezvous_policy_testing.h"

namespace zuraradi::zuvo {
namespace {

TEST_CASE("Two threads loading one class at once both get the one stored record (JVM)") {
  JNIEnv* env = testing::DebuggerTestEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), JNI_OK);
  JniLocalRef local_class(env->FindClass("java/util/ArrayList"));
  REQUIRE(local_class != nullptr);
  // A local reference is valid only in the thread that made it, so the two worker threads need a
  // global one. It has no owner object and is deleted by hand below.
  jobject cls = env->NewGlobalRef(local_class.get());

  testing::RendezvousPolicy policy(2, "Ljava/util/ArrayList;");
  JvmClassMetadataReader reader(&policy);
  const ClassMetadataReader::Entry* got[2] = {nullptr, nullptr};
  // Each thread writes only its own slot of `got`, so the array needs no lock.
  REQUIRE(testing::RunOnTwoAttachedThreads(
      vm, [&](int t) { got[t] = &reader.GetClassMetadata(static_cast<jclass>(cls)); }));
  EXPECT_EQ(policy.met(), 2);  // both built a record, at the same time
  // Addresses are compared, not contents: two equal records kept side by side would fail here.
  EXPECT(got[0] == got[1]);
  EXPECT(&reader.GetClassMetadata(static_cast<jclass>(cls)) == got[0]);
  REQUIRE_FALSE(got[0]->instance_fields.empty());
  // The field is inherited, so the record has to cover superclasses and put this one ahead of
  // ArrayList's own.
  EXPECT_EQ(got[0]->instance_fields.front()->GetName(), "modCount");  // AbstractList's
  env->DeleteGlobalRef(cls);
}

}  // namespace
}  // namespace zuraradi::zuvo
