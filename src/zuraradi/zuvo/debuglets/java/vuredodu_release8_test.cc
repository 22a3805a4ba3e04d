// The interpreter against the JVM on methods compiled for release 8 (testdata/release8/): string
// concatenation through StringBuilder, synthetic accessors of a nested class, a switch on strings,
// inlined finally blocks and assert. Calls into the JDK are made directly through JNI by the test
// supervisor; calls of the fixture's own methods are interpreted below the caller.
#include <jni.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_test_supervisor.h"

namespace zuraradi::zuvo::vuredodu {
namespace {

using testing::ScopedLocalFrame;
using testing::VureDoduTestSupervisor;

// Room for a local reference to every class the test JVM has loaded (the indexer lists them).
constexpr int kVrlLoadedClasses = 8192;
constexpr int kVrlMajorVersion = 52;
constexpr char kVrlLegacy[] = "com.vornel.zuvotest.release8.Legacy";
constexpr char kVrlInner[] = "com.vornel.zuvotest.release8.Legacy$Inner";

// Class.forName(name, true, loader), as a global reference.
jclass VrlLoadInitialised(const char* name, jobject loader) {
  JavaClass class_class;
  REQUIRE(class_class.FindWithJNI("java/lang/Class"));
  jmethodID for_name = class_class.GetStaticMethod(
      "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
  JniLocalRef text = JniToJavaString(name);
  JniLocalRef cls(
      jni()->CallStaticObjectMethod(class_class.get(), for_name, text.get(), JNI_TRUE, loader));
  REQUIRE_FALSE(jni()->ExceptionCheck());
  REQUIRE(cls != nullptr);
  return static_cast<jclass>(jni()->NewGlobalRef(cls.get()));
}

// The fixture classes, loaded once per process through one loader of their own, so that the
// indexer knows one class of each name.
struct VrlClasses {
  jclass legacy;
  jclass inner;
};
const VrlClasses& VrlLoaded() {
  static const VrlClasses classes = [] {
    JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_RELEASE8_CLASSES);
    REQUIRE(loader != nullptr);
    return VrlClasses{VrlLoadInitialised(kVrlLegacy, loader.get()),
                      VrlLoadInitialised(kVrlInner, loader.get())};
  }();
  return classes;
}

class Release8Fixture {
 public:
  Release8Fixture() : frame_(kVrlLoadedClasses) {
    testing::DebuggerTestEnv();
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    const VrlClasses& classes = VrlLoaded();
    indexer_.Initialize();
    legacy_ = ClassFile::Load(&indexer_, classes.legacy);
    inner_ = ClassFile::Load(&indexer_, classes.inner);
    REQUIRE(legacy_ != nullptr);
    REQUIRE(inner_ != nullptr);
    // The class files are those of release 8.
    const std::string& data = legacy_->data();
    REQUIRE(data.size() > 8);
    REQUIRE_EQ((static_cast<uint8_t>(data[6]) << 8) | static_cast<uint8_t>(data[7]),
               kVrlMajorVersion);
  }
  ~Release8Fixture() {
    inner_.reset();
    legacy_.reset();
    indexer_.Cleanup();
  }

  // Interprets static method `name` of Legacy with a supervisor that interprets the fixture's
  // own methods and calls String, StringBuilder and Object directly.
  std::string Interpret(const char* name, const char* signature,
                        const std::vector<JVariant>& args,
                        VureDoduTestSupervisor* supervisor = nullptr) {
    VureDoduTestSupervisor own;
    if (supervisor == nullptr) supervisor = &own;
    supervisor->AddClassFile(legacy_.get());
    supervisor->AddClassFile(inner_.get());
    for (const char* direct : {"Ljava/lang/String;", "Ljava/lang/StringBuilder;",
                               "Ljava/lang/Object;"}) {
      supervisor->AllowDirectCalls(direct);
    }
    const ClassFile::Method* method = legacy_->FindMethod(true, name, signature);
    REQUIRE(method != nullptr);
    return Describe(supervisor->Run(method, nullptr, args));
  }

  // The JVM's outcome of the same call, in the same text.
  static std::string CallJni(const char* name, const char* signature,
                             const std::vector<JVariant>& args) {
    JNIEnv* env = jni();
    jclass cls = VrlLoaded().legacy;
    jmethodID id = env->GetStaticMethodID(cls, name, signature);
    REQUIRE(id != nullptr);
    std::vector<jvalue> values(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      jvalue& v = values[i];
      switch (args[i].type()) {
        case JType::Int: args[i].get(&v.i); break;
        case JType::Long: args[i].get(&v.j); break;
        case JType::Char: args[i].get(&v.c); break;
        case JType::Object: args[i].get(&v.l); break;
        default: FAIL_TEST("argument type");
      }
    }
    const char return_type = std::string(signature).back();
    JVariant value;
    if (return_type == 'I') {
      value = JVariant::Int(env->CallStaticIntMethodA(cls, id, values.data()));
    } else {
      value = JVariant::AttachRef(JVariant::ReferenceKind::Local,
                                  env->CallStaticObjectMethodA(cls, id, values.data()));
    }
    JniCaughtException caught = JniCatchException(false);
    if (caught.present) return "throws " + caught.class_signature;
    return DescribeValue(value);
  }

  static std::string Describe(const MethodCallResult& result) {
    switch (result.type()) {
      case MethodCallResult::Type::Success:
        return DescribeValue(result.return_value());
      case MethodCallResult::Type::JavaException: {
        jobject exception = nullptr;
        result.return_value().get(&exception);
        return "throws " + GetObjectClassSignature(exception);
      }
      case MethodCallResult::Type::Error:
        return "error " + result.error().format;
    }
    return "?";
  }

 private:
  // Strings by their text, everything else as the variant prints it.
  static std::string DescribeValue(const JVariant& value) {
    jobject object = nullptr;
    if (value.type() == JType::Object && value.get(&object) && object != nullptr &&
        GetObjectClassSignature(object) == "Ljava/lang/String;") {
      return "\"" + JniToNativeString(object) + "\"";
    }
    return value.ToString(false);
  }

  ScopedLocalFrame frame_;
  JvmClassIndexer indexer_;
  std::unique_ptr<ClassFile> legacy_;
  std::unique_ptr<ClassFile> inner_;
};

TEST_CASE("Release 8 string concatenation runs through StringBuilder calls (JVM)") {
  Release8Fixture fixture;
  std::mt19937 random(8109);
  std::vector<int32_t> ints = {0, -1, INT32_MIN, INT32_MAX};
  std::vector<int64_t> longs = {0, INT64_MIN, INT64_MAX};
  for (int i = 0; i < 4; ++i) {
    ints.push_back(static_cast<int32_t>(random()));
    longs.push_back(static_cast<int64_t>((static_cast<uint64_t>(random()) << 32) ^ random()));
  }
  JniLocalRef empty = JniToJavaString("");
  JniLocalRef accented = JniToJavaString("caf\xc3\xa9");
  const std::vector<jobject> strings = {nullptr, empty.get(), accented.get()};
  const std::vector<jchar> chars = {'c', 0, 0xe9, 0xffff};
  const char* signature = "(IJCLjava/lang/String;)Ljava/lang/String;";
  for (size_t i = 0; i < ints.size(); ++i) {
    for (size_t j = 0; j < strings.size(); ++j) {
      const std::vector<JVariant> args = {
          JVariant::Int(ints[i]), JVariant::Long(longs[(i + j) % longs.size()]),
          JVariant::Char(chars[(i * 3 + j) % chars.size()]), JVariant::BorrowedRef(strings[j])};
      CAPTURE(i);
      CAPTURE(j);
      EXPECT_EQ(fixture.Interpret("concat", signature, args),
                Release8Fixture::CallJni("concat", signature, args));
    }
  }
  VureDoduTestSupervisor supervisor;
  const std::vector<JVariant> args = {JVariant::Int(5), JVariant::Long(-1), JVariant::Char('c'),
                                      JVariant::BorrowedRef(accented.get())};
  EXPECT_EQ(fixture.Interpret("concat", signature, args, &supervisor), "\"x5:-1ccaf\xc3\xa9\"");
  // The builder is the interpreted code's own; every call went to the JDK directly.
  EXPECT_EQ(supervisor.created.size(), 1u);
  EXPECT_EQ(supervisor.interpreted_calls, 0);
  EXPECT_EQ(supervisor.direct_calls, 8);  // constructor, six appends, toString
}

TEST_CASE("Release 8 synthetic accessors run interpreted on the caller's new object (JVM)") {
  Release8Fixture fixture;
  for (int32_t a : {0, 4, -3, INT32_MAX, INT32_MIN}) {
    CAPTURE(a);
    const std::vector<JVariant> args = {JVariant::Int(a)};
    VureDoduTestSupervisor supervisor;
    EXPECT_EQ(fixture.Interpret("viaInner", "(I)I", args, &supervisor),
              Release8Fixture::CallJni("viaInner", "(I)I", args));
    // The constructor and both accessors interpreted, Object's constructor called.
    EXPECT_EQ(supervisor.interpreted_calls, 3);
    EXPECT_EQ(supervisor.direct_calls, 1);
    EXPECT_EQ(supervisor.field_questions, 2);
  }
  // The budget covers the nested interpreted instructions: 14 of viaInner, 6 of the constructor,
  // 8 and 3 of the accessors.
  constexpr int64_t kViaInnerInstructions = 31;
  VureDoduTestSupervisor enough;
  enough.instruction_budget = kViaInnerInstructions;
  EXPECT_EQ(fixture.Interpret("viaInner", "(I)I", {JVariant::Int(1)}, &enough), "<int>8");
  EXPECT_EQ(enough.instructions, kViaInnerInstructions);
  VureDoduTestSupervisor short_by_one;
  short_by_one.instruction_budget = kViaInnerInstructions - 1;
  EXPECT_EQ(fixture.Interpret("viaInner", "(I)I", {JVariant::Int(1)}, &short_by_one),
            "error quota spent");
}

TEST_CASE("Release 8 switches on strings, finally blocks and assert agree with the JVM (JVM)") {
  Release8Fixture fixture;
  for (const char* text : {"alpha", "beta", "Aa", "BB", "C#", "", "alphA"}) {
    CAPTURE(std::string(text));
    JniLocalRef s = JniToJavaString(text);
    const std::vector<JVariant> args = {JVariant::BorrowedRef(s.get())};
    EXPECT_EQ(fixture.Interpret("pick", "(Ljava/lang/String;)I", args),
              Release8Fixture::CallJni("pick", "(Ljava/lang/String;)I", args));
  }
  EXPECT_EQ(fixture.Interpret("pick", "(Ljava/lang/String;)I", {JVariant::Null()}),
            "throws Ljava/lang/NullPointerException;");
  EXPECT_EQ(Release8Fixture::CallJni("pick", "(Ljava/lang/String;)I", {JVariant::Null()}),
            "throws Ljava/lang/NullPointerException;");
  for (int32_t a : {7, -7, 0, INT32_MIN}) {
    for (int32_t b : {2, 0, -1}) {
      CAPTURE(a);
      CAPTURE(b);
      const std::vector<JVariant> args = {JVariant::Int(a), JVariant::Int(b)};
      EXPECT_EQ(fixture.Interpret("tryFinally", "(II)I", args),
                Release8Fixture::CallJni("tryFinally", "(II)I", args));
    }
    const std::vector<JVariant> one = {JVariant::Int(a)};
    EXPECT_EQ(fixture.Interpret("checked", "(I)I", one),
              Release8Fixture::CallJni("checked", "(I)I", one));
  }
}

}  // namespace
}  // namespace zuraradi::zuvo::vuredodu
