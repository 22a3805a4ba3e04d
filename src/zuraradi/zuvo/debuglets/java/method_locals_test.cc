#include "zuraradi/zuvo/debuglets/java/method_locals.h"

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {
namespace {

// Hides the variable "box" entirely and the value of "doubled", in every method.
class HidingPolicy : public DataVisibilityPolicy {
 public:
  class HidingClass : public DataVisibilityPolicy::Class {
   public:
    bool IsFieldVisible(const std::string&, int32_t) const override { return true; }
    bool IsFieldDataVisible(const std::string&, int32_t, std::string*) const override {
      return true;
    }
    bool IsMethodVisible(const std::string&, const std::string&, int32_t) const override {
      return true;
    }
    bool IsVariableVisible(const std::string&, const std::string&,
                           const std::string& name) const override {
      return name != "box";
    }
    bool IsVariableDataVisible(const std::string& method, const std::string&,
                               const std::string& name, std::string* reason) const override {
      if (name != "doubled") return true;
      *reason = "hidden in " + method;
      return false;
    }
  };
  std::unique_ptr<Class> GetClassVisibility(jclass) override {
    return std::make_unique<HidingClass>();
  }
  bool HasSetupError(std::string*) const override { return false; }
};

jmethodID ComputeMethod() {
  JNIEnv* env = testing::DebuggerTestEnv();
  JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_BREAKPOINT_CLASSES);
  JavaClass target;
  REQUIRE(target.LoadWithClassLoader(loader.get(), "com.vornel.zuvobp.Target"));
  jmethodID method = env->GetStaticMethodID(target.get(), "compute", "(ILjava/lang/String;)I");
  REQUIRE(method != nullptr);
  // The method id stays valid while the class is loaded; the test's class loader is reachable
  // from the class only, so keep the class for the process.
  env->NewGlobalRef(target.get());
  return method;
}

std::vector<std::string> Names(const MethodLocals::Entry& entry) {
  std::vector<std::string> names;
  for (const auto& reader : entry.locals) {
    names.push_back(reader->GetName() + (reader->IsArgument() ? " (argument)" : ""));
  }
  return names;
}

TEST_CASE("Method locals list a method's variables and cache them until unload (JVM)") {
  testing::ScopedLocalFrame frame;
  const jmethodID method = ComputeMethod();
  MethodLocals locals(nullptr);
  std::shared_ptr<const MethodLocals::Entry> entry = locals.GetLocalVariables(method);
  EXPECT(Names(*entry) ==
         std::vector<std::string>{"i (argument)", "name (argument)", "doubled", "box", "result"});
  EXPECT(entry->local_instance == nullptr);  // a static method
  EXPECT_EQ(entry->locals[1]->GetStaticType().object_signature, "Ljava/lang/String;");
  EXPECT(locals.GetLocalVariables(method) == entry);
  locals.JvmtiOnCompiledMethodUnload(method);
  std::shared_ptr<const MethodLocals::Entry> rebuilt = locals.GetLocalVariables(method);
  EXPECT(rebuilt != entry);
  EXPECT(Names(*rebuilt) == Names(*entry));
}

TEST_CASE("Method locals leave out what the visibility policy hides (JVM)") {
  testing::ScopedLocalFrame frame;
  const jmethodID method = ComputeMethod();
  HidingPolicy policy;
  MethodLocals locals(&policy);
  std::shared_ptr<const MethodLocals::Entry> entry = locals.GetLocalVariables(method);
  EXPECT(Names(*entry) ==
         std::vector<std::string>{"i (argument)", "name (argument)", "doubled", "result"});
  JVariant value = JVariant::Int(5);
  FormatMessageModel error;
  EXPECT_FALSE(entry->locals[2]->ReadValue(EvaluationContext{}, &value, &error));
  EXPECT_EQ(error.format, "hidden in compute");
  EXPECT_EQ(value.ToString(false), "<int>5");
}

}  // namespace
}  // namespace zuraradi::zuvo
