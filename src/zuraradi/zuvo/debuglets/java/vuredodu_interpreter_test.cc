// The interpreter against the JVM: fixture methods (testdata/classes/.../vuredodu/Ops.java) run
// through JNI and through the interpreter with edge and seeded random arguments must give the same
// value or the same exception class; plus the frame rules of a run and the refused instructions.
// The interpreter runs under the safe method caller as its supervisor, with a Config built here.
#include "zuraradi/zuvo/debuglets/java/vuredodu_interpreter.h"

#include <jni.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"

namespace zuraradi::zuvo::vuredodu {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Room for a local reference to every class the test JVM has loaded (the indexer lists them).
constexpr int kVdiTestLoadedClasses = 8192;
constexpr char kOpsClass[] = "com/vornel/zuvotest/vuredodu/Ops";

constexpr int32_t kVdiCacheBytes = 1 << 22;
constexpr zuvo::Config::MethodCallQuota kVdiQuota = {50, 1'000'000};

// Every method is interpreted.
std::unique_ptr<zuvo::Config> VdiInterpretAll() {
  zuvo::Config::Method interpret;
  interpret.action = zuvo::Config::Method::Action::Interpret;
  return zuvo::Config::Builder().SetDefaultMethodRule(interpret).Build();
}

// The safe method caller as the supervisor, counting what it is told: nested calls, created
// objects, and the call stack of the first third-level interpreter. Static stores can be let
// through to show that the interpreter refuses them itself.
class VdiCaller : public SafeMethodCaller {
 public:
  VdiCaller(const zuvo::Config* config, zuvo::Config::MethodCallQuota quota, ClassIndexer* indexer,
            ClassFilesCache* cache)
      : SafeMethodCaller(config, quota, indexer, cache) {}

  MethodCallResult InvokeNested(bool nonvirtual, const ConstantPool::MethodRef& method,
                                jobject source, std::vector<JVariant> arguments) override {
    ++nested_calls;
    return SafeMethodCaller::InvokeNested(nonvirtual, method, source, std::move(arguments));
  }
  std::unique_ptr<FormatMessageModel> IsNextInstructionAllowed() override {
    if (current_interpreter() != nullptr && current_interpreter()->GetStackDepth() == 3 &&
        third_level_stack.empty()) {
      third_level_stack = current_interpreter()->FormatCallStack();
    }
    return SafeMethodCaller::IsNextInstructionAllowed();
  }
  void NewObjectAllocated(jobject object) override {
    ++created;
    SafeMethodCaller::NewObjectAllocated(object);
  }
  std::unique_ptr<FormatMessageModel> IsFieldModifyAllowed(
      jobject target, const ConstantPool::FieldRef& field) override {
    if (target == nullptr && allow_static_stores) return nullptr;
    return SafeMethodCaller::IsFieldModifyAllowed(target, field);
  }

  int nested_calls = 0;
  int created = 0;
  std::string third_level_stack;
  bool allow_static_stores = false;
};

// The test JVM with the fixture class parsed.
class OpsFixture {
 public:
  OpsFixture() : frame_(kVdiTestLoadedClasses) {
    DebuggerTestEnv();
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    // Loaded before the indexer lists the loaded classes. The fixture class is initialised, as
    // the class of a running method always is, so that its members resolve; Fresh is only loaded.
    cls_ = static_cast<jclass>(jni()->FindClass(kOpsClass));
    REQUIRE(cls_ != nullptr);
    REQUIRE(jni()->GetStaticFieldID(cls_, "shared", "I") != nullptr);
    JavaClass class_class;
    REQUIRE(class_class.FindWithJNI("java/lang/Class"));
    jmethodID for_name = class_class.GetStaticMethod(
        "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
    JniLocalRef fresh_name = JniToJavaString("com.vornel.zuvotest.vuredodu.Fresh");
    JniLocalRef fresh(jni()->CallStaticObjectMethod(class_class.get(), for_name, fresh_name.get(),
                                                    JNI_FALSE, GetSystemClassLoader()));
    REQUIRE(fresh != nullptr);
    indexer_.Initialize();
    file_ = ClassFile::Load(&indexer_, cls_);
    REQUIRE(file_ != nullptr);
    cache_ = std::make_unique<ClassFilesCache>(&indexer_, kVdiCacheBytes);
  }
  ~OpsFixture() {
    cache_.reset();
    file_.reset();
    indexer_.Cleanup();
  }

  // A caller for one use under `quota`.
  std::unique_ptr<VdiCaller> NewCaller(zuvo::Config::MethodCallQuota quota = kVdiQuota) {
    return std::make_unique<VdiCaller>(config_.get(), quota, &indexer_, cache_.get());
  }

  const ClassFile::Method* Method(bool is_static, const char* name, const char* signature) {
    const ClassFile::Method* method = file_->FindMethod(is_static, name, signature);
    REQUIRE(method != nullptr);
    return method;
  }

  // The interpreter's outcome as text: "<int>3", "throws Ljava/lang/ArithmeticException;", or
  // "error <format>".
  std::string Interpret(const char* name, const char* signature, const std::vector<JVariant>& args,
                        jobject source = nullptr, bool is_static = true) {
    std::unique_ptr<VdiCaller> caller = NewCaller();
    VureDoduInterpreter interpreter(caller.get(), Method(is_static, name, signature), nullptr,
                                    source, args);
    return Describe(interpreter.Execute());
  }

  // The JVM's outcome of the static method, in the same text.
  std::string CallJni(const char* name, const char* signature, const std::vector<JVariant>& args) {
    JNIEnv* env = jni();
    jmethodID id = env->GetStaticMethodID(cls_, name, signature);
    REQUIRE(id != nullptr);
    std::vector<jvalue> values(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      jvalue& v = values[i];
      switch (args[i].type()) {
        case JType::Int: args[i].get(&v.i); break;
        case JType::Long: args[i].get(&v.j); break;
        case JType::Float: args[i].get(&v.f); break;
        case JType::Double: args[i].get(&v.d); break;
        case JType::Object: args[i].get(&v.l); break;
        default: FAIL_TEST("argument type");
      }
    }
    const char return_type = std::string(signature).back();
    JVariant value;
    switch (return_type) {
      case 'I': value = JVariant::Int(env->CallStaticIntMethodA(cls_, id, values.data())); break;
      case 'J': value = JVariant::Long(env->CallStaticLongMethodA(cls_, id, values.data())); break;
      case 'F':
        value = JVariant::Float(env->CallStaticFloatMethodA(cls_, id, values.data()));
        break;
      case 'D':
        value = JVariant::Double(env->CallStaticDoubleMethodA(cls_, id, values.data()));
        break;
      case 'Z':
        value = JVariant::Boolean(env->CallStaticBooleanMethodA(cls_, id, values.data()));
        break;
      case 'C': value = JVariant::Char(env->CallStaticCharMethodA(cls_, id, values.data())); break;
      case 'V': env->CallStaticVoidMethodA(cls_, id, values.data()); break;
      default: FAIL_TEST("return type");
    }
    JniCaughtException caught = JniCatchException(false);
    if (caught.present) return "throws " + caught.class_signature;
    return value.ToString(false);
  }

  static std::string Describe(const MethodCallResult& result) {
    switch (result.type()) {
      case MethodCallResult::Type::Success: return result.return_value().ToString(false);
      case MethodCallResult::Type::JavaException: {
        jobject exception = nullptr;
        result.return_value().get(&exception);
        return "throws " + GetObjectClassSignature(exception);
      }
      case MethodCallResult::Type::Error: return "error " + result.error().format;
    }
    return "?";
  }

  jclass cls() const { return cls_; }
  JvmClassIndexer* indexer() { return &indexer_; }
  const ClassFile* file() const { return file_.get(); }

 private:
  ScopedLocalFrame frame_;
  JvmClassIndexer indexer_;
  jclass cls_ = nullptr;
  std::unique_ptr<ClassFile> file_;
  std::unique_ptr<ClassFilesCache> cache_;
  std::unique_ptr<zuvo::Config> config_ = VdiInterpretAll();
};

// Edge values first, then seeded random ones.
std::vector<int32_t> VdiInts(std::mt19937* random) {
  std::vector<int32_t> values = {0,  1,   -1,    2,   31, 32,        33,        63,
                                 65, 200, 40000, -16, 28, INT32_MIN, INT32_MAX, INT32_MIN + 1};
  for (int i = 0; i < 12; ++i) values.push_back(static_cast<int32_t>((*random)()));
  return values;
}

std::vector<int64_t> VdiLongs(std::mt19937* random) {
  std::vector<int64_t> values = {
      0, 1, -1, 2, INT64_MIN, INT64_MAX, INT64_MIN + 1, 0x80000000LL, -0x80000001LL};
  for (int i = 0; i < 10; ++i) {
    const uint64_t high = (*random)();
    values.push_back(static_cast<int64_t>((high << 32) ^ (*random)()));
  }
  return values;
}

std::vector<double> VdiDoubles(std::mt19937* random) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.9,
                                1e20,
                                -1e20,
                                1e300,
                                -1e300,
                                0.1,
                                3.5,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                2147483648.0,
                                -2147483649.0,
                                9.3e18};
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  for (int i = 0; i < 8; ++i) values.push_back(dist(*random));
  return values;
}

TEST_CASE("Int and long arithmetic agree with the JVM on edge and random arguments (JVM)") {
  OpsFixture ops;
  std::mt19937 random(109);
  const std::vector<int32_t> ints = VdiInts(&random);
  const std::vector<int64_t> longs = VdiLongs(&random);
  for (const char* name : {"idiv", "irem", "intMix"}) {
    for (int32_t a : ints) {
      for (int32_t b : ints) {
        const std::vector<JVariant> args = {JVariant::Int(a), JVariant::Int(b)};
        CAPTURE(std::string(name) + "(" + std::to_string(a) + ", " + std::to_string(b) + ")");
        EXPECT_EQ(ops.Interpret(name, "(II)I", args), ops.CallJni(name, "(II)I", args));
      }
    }
  }
  for (const char* name : {"ldiv", "lrem"}) {
    for (int64_t a : longs) {
      for (int64_t b : longs) {
        const std::vector<JVariant> args = {JVariant::Long(a), JVariant::Long(b)};
        CAPTURE(std::string(name) + "(" + std::to_string(a) + ", " + std::to_string(b) + ")");
        EXPECT_EQ(ops.Interpret(name, "(JJ)J", args), ops.CallJni(name, "(JJ)J", args));
      }
    }
  }
  for (int64_t a : longs) {
    for (int32_t b : ints) {
      const std::vector<JVariant> args = {JVariant::Long(a), JVariant::Int(b)};
      CAPTURE(std::to_string(a) + " " + std::to_string(b));
      EXPECT_EQ(ops.Interpret("longMix", "(JI)J", args), ops.CallJni("longMix", "(JI)J", args));
      EXPECT_EQ(ops.Interpret("lcmp", "(JJ)I", {JVariant::Long(a), JVariant::Long(b)}),
                ops.CallJni("lcmp", "(JJ)I", {JVariant::Long(a), JVariant::Long(b)}));
    }
  }
  // The edges of the division, spelled out.
  EXPECT_EQ(ops.Interpret("idiv", "(II)I", {JVariant::Int(INT32_MIN), JVariant::Int(-1)}),
            "<int>" + std::to_string(INT32_MIN));
  EXPECT_EQ(ops.Interpret("irem", "(II)I", {JVariant::Int(INT32_MIN), JVariant::Int(-1)}),
            "<int>0");
  EXPECT_EQ(ops.Interpret("idiv", "(II)I", {JVariant::Int(1), JVariant::Int(0)}),
            "throws Ljava/lang/ArithmeticException;");
}

TEST_CASE("Floating-point arithmetic, conversions and comparisons agree with the JVM (JVM)") {
  OpsFixture ops;
  std::mt19937 random(1109);
  const std::vector<double> doubles = VdiDoubles(&random);
  const std::vector<int32_t> ints = VdiInts(&random);
  const std::vector<int64_t> longs = VdiLongs(&random);
  for (double a : doubles) {
    CAPTURE(a);
    const float fa = static_cast<float>(a);
    for (const char* name : {"f2i", "f2l"}) {
      const char* signature = name[2] == 'i' ? "(F)I" : "(F)J";
      EXPECT_EQ(ops.Interpret(name, signature, {JVariant::Float(fa)}),
                ops.CallJni(name, signature, {JVariant::Float(fa)}));
    }
    for (const char* name : {"d2i", "d2l", "d2f"}) {
      const char* signature = name[2] == 'i' ? "(D)I" : (name[2] == 'l' ? "(D)J" : "(D)F");
      EXPECT_EQ(ops.Interpret(name, signature, {JVariant::Double(a)}),
                ops.CallJni(name, signature, {JVariant::Double(a)}));
    }
    for (double b : doubles) {
      CAPTURE(b);
      const float fb = static_cast<float>(b);
      const std::vector<JVariant> fargs = {JVariant::Float(fa), JVariant::Float(fb)};
      const std::vector<JVariant> dargs = {JVariant::Double(a), JVariant::Double(b)};
      EXPECT_EQ(ops.Interpret("floatMix", "(FF)F", fargs), ops.CallJni("floatMix", "(FF)F", fargs));
      EXPECT_EQ(ops.Interpret("fcmp", "(FF)I", fargs), ops.CallJni("fcmp", "(FF)I", fargs));
      EXPECT_EQ(ops.Interpret("doubleMix", "(DD)D", dargs),
                ops.CallJni("doubleMix", "(DD)D", dargs));
      EXPECT_EQ(ops.Interpret("dcmp", "(DD)I", dargs), ops.CallJni("dcmp", "(DD)I", dargs));
    }
  }
  for (size_t i = 0; i < ints.size(); ++i) {
    const std::vector<JVariant> args = {
        JVariant::Int(ints[i]), JVariant::Long(longs[i % longs.size()]),
        JVariant::Float(static_cast<float>(doubles[i % doubles.size()]))};
    EXPECT_EQ(ops.Interpret("widen", "(IJF)D", args), ops.CallJni("widen", "(IJF)D", args));
    EXPECT_EQ(ops.Interpret("narrow", "(I)I", {JVariant::Int(ints[i])}),
              ops.CallJni("narrow", "(I)I", {JVariant::Int(ints[i])}));
    EXPECT_EQ(ops.Interpret("charOf", "(I)C", {JVariant::Int(ints[i])}),
              ops.CallJni("charOf", "(I)C", {JVariant::Int(ints[i])}));
    EXPECT_EQ(ops.Interpret("positive", "(I)Z", {JVariant::Int(ints[i])}),
              ops.CallJni("positive", "(I)Z", {JVariant::Int(ints[i])}));
  }
  struct Edge {
    const char* name;
    const char* signature;
    JVariant argument;
    std::string expected;
  };
  const std::vector<Edge> edges = {
      {"f2i", "(F)I", JVariant::Float(std::nanf("")), "<int>0"},
      {"f2i", "(F)I", JVariant::Float(1e20f), "<int>2147483647"},
      {"f2i", "(F)I", JVariant::Float(-1e20f), "<int>-2147483648"},
      {"f2i", "(F)I", JVariant::Float(-1.9f), "<int>-1"},
      {"d2l", "(D)J", JVariant::Double(std::numeric_limits<double>::infinity()),
       "<long>9223372036854775807"},
      {"charOf", "(I)C", JVariant::Int(-1), JVariant::Char(65535).ToString(false)},
  };
  for (const Edge& e : edges) {
    CAPTURE(std::string(e.name));
    EXPECT_EQ(ops.Interpret(e.name, e.signature, {e.argument}), e.expected);
  }
}

TEST_CASE("Switches, loops and handlers agree with the JVM (JVM)") {
  OpsFixture ops;
  std::mt19937 random(2109);
  std::vector<int32_t> keys = VdiInts(&random);
  for (int32_t k : {-2, 3, 4, 5, -1000, 77777, 77778, INT32_MAX - 1}) keys.push_back(k);
  for (int32_t k : keys) {
    CAPTURE(k);
    for (const char* name : {"table", "lookup"}) {
      EXPECT_EQ(ops.Interpret(name, "(I)I", {JVariant::Int(k)}),
                ops.CallJni(name, "(I)I", {JVariant::Int(k)}));
    }
    if (k >= -1 && k < 5000) {
      EXPECT_EQ(ops.Interpret("loop", "(I)I", {JVariant::Int(k)}),
                ops.CallJni("loop", "(I)I", {JVariant::Int(k)}));
    }
    for (int32_t b : {0, 1, -1, 7}) {
      const std::vector<JVariant> args = {JVariant::Int(k), JVariant::Int(b)};
      EXPECT_EQ(ops.Interpret("guarded", "(II)I", args), ops.CallJni("guarded", "(II)I", args));
      EXPECT_EQ(ops.Interpret("uncaught", "(II)I", args), ops.CallJni("uncaught", "(II)I", args));
    }
  }
  EXPECT_EQ(ops.Interpret("guarded", "(II)I", {JVariant::Int(5), JVariant::Int(0)}), "<int>-2");
}

TEST_CASE("Object values pass through locals, comparisons and returns (JVM)") {
  OpsFixture ops;
  jobject object = jniproxy::Object()->NewObject().Release().release();
  const std::vector<JVariant> same = {JVariant::BorrowedRef(object)};
  std::unique_ptr<VdiCaller> caller = ops.NewCaller();
  VureDoduInterpreter interpreter(
      caller.get(), ops.Method(true, "same", "(Ljava/lang/Object;)Ljava/lang/Object;"), nullptr,
      nullptr, same);
  const MethodCallResult result = interpreter.Execute();
  REQUIRE(result.type() == MethodCallResult::Type::Success);
  jobject returned = nullptr;
  REQUIRE(result.return_value().get(&returned));
  EXPECT(jni()->IsSameObject(returned, object));
  EXPECT(result.return_value().reference_kind() == JVariant::ReferenceKind::Global);
  const char* signature = "(Ljava/lang/Object;Ljava/lang/Object;)Z";
  EXPECT_EQ(ops.Interpret("isNull", signature, {JVariant::Null(), JVariant::BorrowedRef(object)}),
            "<boolean>true");
  EXPECT_EQ(ops.Interpret("isNull", signature,
                          {JVariant::BorrowedRef(object), JVariant::BorrowedRef(object)}),
            "<boolean>true");
  EXPECT_EQ(ops.Interpret("isNull", signature,
                          {JVariant::BorrowedRef(object), JVariant::BorrowedRef(ops.cls())}),
            "<boolean>false");
  jni()->DeleteLocalRef(object);
}

TEST_CASE("Runs refused or failed before or during the first instruction (JVM)") {
  OpsFixture ops;
  // A native method is refused before a frame is opened or an instruction asked for.
  std::unique_ptr<VdiCaller> supervisor = ops.NewCaller();
  std::vector<JVariant> none;
  VureDoduInterpreter native(supervisor.get(), ops.Method(true, "nativeCall", "()I"), nullptr,
                             nullptr, none);
  const MethodCallResult refused = native.Execute();
  REQUIRE(refused.type() == MethodCallResult::Type::Error);
  EXPECT_EQ(refused.error().format, "Native method call $0 is not allowed");
  EXPECT(refused.error().parameters ==
         std::vector<std::string>{"com.vornel.zuvotest.vuredodu.Ops.nativeCall"});
  EXPECT_EQ(supervisor->instructions_executed(), 0);

  // A null receiver raises NullPointerException with no instruction run.
  const std::vector<JVariant> one = {JVariant::Int(1)};
  VureDoduInterpreter instance(supervisor.get(), ops.Method(false, "plusOne", "(I)I"), nullptr,
                               nullptr, one);
  const MethodCallResult thrown = instance.Execute();
  EXPECT_EQ(OpsFixture::Describe(thrown), "throws Ljava/lang/NullPointerException;");
  EXPECT_EQ(supervisor->instructions_executed(), 0);
  EXPECT_EQ(supervisor->created, 1);  // the exception the interpreter made
  jobject exception = nullptr;
  thrown.return_value().get(&exception);
  EXPECT(supervisor->IsNewObject(exception));

  jobject receiver = jni()->AllocObject(ops.cls());
  EXPECT_EQ(ops.Interpret("plusOne", "(I)I", one, receiver, false), "<int>2");
  jni()->DeleteLocalRef(receiver);

  // String concatenation of release 17 is invokedynamic.
  const std::string concat = ops.Interpret("concat", "(I)Ljava/lang/String;", one);
  EXPECT_EQ(concat, "error Method $0 blocked ($1 instruction not supported)");

  // The quota counts the first instruction too.
  std::unique_ptr<VdiCaller> poor = ops.NewCaller({5, 3});
  const std::vector<JVariant> loop_args = {JVariant::Int(1000)};
  VureDoduInterpreter loop(poor.get(), ops.Method(true, "loop", "(I)I"), nullptr, nullptr,
                           loop_args);
  EXPECT_EQ(OpsFixture::Describe(loop.Execute()), std::string("error ") + InterpreterQuotaExceeded);
  EXPECT_EQ(poor->instructions_executed(), 4);
}

TEST_CASE("A wrong argument type is an internal error naming the method and offset (JVM)") {
  OpsFixture ops;
  std::unique_ptr<VdiCaller> supervisor = ops.NewCaller();
  const std::vector<JVariant> args = {JVariant::Float(1.0f), JVariant::Int(2)};
  VureDoduInterpreter interpreter(supervisor.get(), ops.Method(true, "idiv", "(II)I"), nullptr,
                                  nullptr, args);
  EXPECT_EQ(interpreter.GetStackDepth(), 1);
  const MethodCallResult result = interpreter.Execute();
  REQUIRE(result.type() == MethodCallResult::Type::Error);
  EXPECT_EQ(result.error().format,
            "Internal error executing $3 at $4:$5: local variable $0 type mismatch, expected: $1, "
            "actual: $2, call stack:\n$6");
  const std::vector<std::string>& p = result.error().parameters;
  REQUIRE_EQ(p.size(), 7u);
  EXPECT_EQ(p[0], "0");
  EXPECT_EQ(p[1], "int");
  EXPECT_EQ(p[2], "float");
  EXPECT_EQ(p[3], "com.vornel.zuvotest.vuredodu.Ops.idiv");
  EXPECT(std::regex_match(p[4], std::regex("vuredodu_[a-z_]+\\.cc")));
  EXPECT(std::regex_match(p[5], std::regex("[1-9][0-9]*")));
  EXPECT_EQ(p[6], "com.vornel.zuvotest.vuredodu.Ops.idiv@0");
}

// A fixture method run through the caller, which interprets it and every call it makes below it.
std::string VdiRunNested(const char* name, const char* signature, const std::vector<JVariant>& args,
                         VdiCaller* caller) {
  ClassMetadataReader::Method method;
  method.class_signature = JSignature{JType::Object, std::string("L") + kOpsClass + ";"};
  method.name = name;
  method.signature = signature;
  method.modifiers = ClassMetadataReader::kStaticModifier;
  return OpsFixture::Describe(caller->InvokeInternal(false, method, nullptr, args));
}

TEST_CASE("Nested calls are interpreted below the caller and agree with the JVM (JVM)") {
  OpsFixture ops;
  for (int32_t a : {3, 7, -1, 0, INT32_MIN}) {
    CAPTURE(a);
    std::unique_ptr<VdiCaller> supervisor = ops.NewCaller();
    const std::vector<JVariant> one = {JVariant::Int(a)};
    EXPECT_EQ(VdiRunNested("nested", "(I)I", one, supervisor.get()),
              ops.CallJni("nested", "(I)I", one));
    EXPECT_EQ(supervisor->nested_calls, 2);
    EXPECT_EQ(supervisor->third_level_stack,
              "com.vornel.zuvotest.vuredodu.Ops.level3@0\n"
              "com.vornel.zuvotest.vuredodu.Ops.level2@1\n"
              "com.vornel.zuvotest.vuredodu.Ops.nested@1");
    for (int32_t b : {0, 2, -1}) {
      std::unique_ptr<VdiCaller> inner = ops.NewCaller();
      const std::vector<JVariant> two = {JVariant::Int(a), JVariant::Int(b)};
      EXPECT_EQ(VdiRunNested("catchesNested", "(II)I", two, inner.get()),
                ops.CallJni("catchesNested", "(II)I", two));
    }
  }
  // A receiver passed on to an interpreted instance method, and a long result.
  jobject receiver = jni()->AllocObject(ops.cls());
  std::unique_ptr<VdiCaller> supervisor = ops.NewCaller();
  const std::vector<JVariant> args = {JVariant::BorrowedRef(receiver), JVariant::Int(41)};
  EXPECT_EQ(
      VdiRunNested("viaInstance", "(Lcom/vornel/zuvotest/vuredodu/Ops;I)J", args, supervisor.get()),
      "<long>55");
  // A null receiver is passed on; the caller raises NullPointerException for the nested call.
  std::unique_ptr<VdiCaller> null_receiver_caller = ops.NewCaller();
  const std::vector<JVariant> null_receiver = {JVariant::Null(), JVariant::Int(1)};
  EXPECT_EQ(VdiRunNested("viaInstance", "(Lcom/vornel/zuvotest/vuredodu/Ops;I)J", null_receiver,
                         null_receiver_caller.get()),
            "throws Ljava/lang/NullPointerException;");
  jni()->DeleteLocalRef(receiver);
}

jobject VdiNewIntArray(const std::vector<jint>& values) {
  jintArray array = jni()->NewIntArray(static_cast<jsize>(values.size()));
  jni()->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  return array;
}

TEST_CASE("Arrays created inside, of every kind, agree with the JVM (JVM)") {
  OpsFixture ops;
  for (int32_t n : {0, 1, 2, 9, -1}) {
    CAPTURE(n);
    const std::vector<JVariant> args = {JVariant::Int(n)};
    std::unique_ptr<VdiCaller> supervisor = ops.NewCaller();
    EXPECT_EQ(VdiRunNested("squares", "(I)I", args, supervisor.get()),
              ops.CallJni("squares", "(I)I", args));
    std::unique_ptr<VdiCaller> kinds = ops.NewCaller();
    EXPECT_EQ(VdiRunNested("allKinds", "(I)D", args, kinds.get()),
              ops.CallJni("allKinds", "(I)D", args));
    EXPECT_EQ(ops.Interpret("negative", "(I)I", args), ops.CallJni("negative", "(I)I", args));
  }
  jobject array = VdiNewIntArray({4, -5, 6});
  for (int32_t i : {-1, 0, 2, 3}) {
    CAPTURE(i);
    const std::vector<JVariant> args = {JVariant::BorrowedRef(array), JVariant::Int(i)};
    EXPECT_EQ(ops.Interpret("readAt", "([II)I", args), ops.CallJni("readAt", "([II)I", args));
  }
  const std::vector<JVariant> null_array = {JVariant::Null(), JVariant::Int(0)};
  EXPECT_EQ(ops.Interpret("readAt", "([II)I", null_array),
            "throws Ljava/lang/NullPointerException;");
  // aaload of a two-dimensional array gives the inner array.
  jclass int_array_class = jni()->GetObjectClass(array);
  jobjectArray matrix = jni()->NewObjectArray(2, int_array_class, array);
  const std::vector<JVariant> matrix_args = {JVariant::BorrowedRef(matrix), JVariant::Int(1)};
  EXPECT_EQ(ops.Interpret("innerLength", "([[II)I", matrix_args), "<int>3");
  // An array the interpreted code did not create is never written.
  const std::vector<JVariant> store_args = {JVariant::BorrowedRef(array), JVariant::Int(77)};
  EXPECT_EQ(ops.Interpret("fill", "([II)V", store_args),
            std::string("error ") + MethodNotSafeAttemptedArrayChange);
  jint first = 0;
  jni()->GetIntArrayRegion(static_cast<jintArray>(array), 0, 1, &first);
  EXPECT_EQ(first, 4);
  jni()->DeleteLocalRef(matrix);
  jni()->DeleteLocalRef(int_array_class);
  jni()->DeleteLocalRef(array);
}

TEST_CASE("Fields, creation, type checks, throwing and monitors (JVM)") {
  OpsFixture ops;
  jobject instance = jni()->AllocObject(ops.cls());
  jfieldID count = jni()->GetFieldID(ops.cls(), "count", "I");
  jni()->SetIntField(instance, count, 14);
  const char* fields_signature = "(Lcom/vornel/zuvotest/vuredodu/Ops;)I";
  const std::vector<JVariant> on_instance = {JVariant::BorrowedRef(instance)};
  EXPECT_EQ(ops.Interpret("fields", fields_signature, on_instance),
            ops.CallJni("fields", fields_signature, on_instance));
  EXPECT_EQ(ops.Interpret("fields", fields_signature, {JVariant::Null()}),
            "throws Ljava/lang/NullPointerException;");

  // Creating an object of a class not yet initialised would run its static initialiser.
  EXPECT_EQ(ops.Interpret("fresh", "()Ljava/lang/Object;", {}),
            "error Java class $0 has not been loaded yet (Class signature is $1)");

  // A field typed by an array of a class that nothing has linked (so not prepared, as
  // StackTraceElement is in a program that never took a stack trace) takes an array of exactly
  // that type.
  EXPECT(ops.indexer()->FindClassBySignature("Lcom/vornel/zuvotest/vuredodu/Unlinked;") ==
         nullptr);
  EXPECT_EQ(ops.Interpret("storeUnlinked", "()I", {}), "<int>1");
  EXPECT_EQ(ops.CallJni("storeUnlinked", "()I", {}), "<int>1");

  // A new object is the interpreted code's own: its constructor runs nested, its field changes.
  std::unique_ptr<VdiCaller> supervisor = ops.NewCaller();
  EXPECT_EQ(VdiRunNested("make", "(I)I", {JVariant::Int(21)}, supervisor.get()), "<int>42");
  EXPECT_EQ(supervisor->created, 1);

  // Stores into objects from outside are refused and write nothing; static stores always are.
  const std::vector<JVariant> set_args = {JVariant::BorrowedRef(instance), JVariant::Int(99)};
  EXPECT_EQ(ops.Interpret("setCount", "(Lcom/vornel/zuvotest/vuredodu/Ops;I)V", set_args),
            std::string("error ") + MethodNotSafeAttemptedInstanceFieldChange);
  EXPECT_EQ(jni()->GetIntField(instance, count), 14);
  EXPECT_EQ(ops.Interpret("setShared", "(I)V", {JVariant::Int(8)}),
            std::string("error ") + MethodNotSafeAttemptedChangeStaticField);
  std::unique_ptr<VdiCaller> allowing = ops.NewCaller();
  allowing->allow_static_stores = true;
  const std::vector<JVariant> shared_args = {JVariant::Int(8)};
  VureDoduInterpreter put_static(allowing.get(), ops.Method(true, "setShared", "(I)V"), nullptr,
                                 nullptr, shared_args);
  const MethodCallResult put_static_result = put_static.Execute();
  REQUIRE(put_static_result.type() == MethodCallResult::Type::Error);
  EXPECT_EQ(put_static_result.error().format, OpcodeNotSupported);
  EXPECT(put_static_result.error().parameters ==
         std::vector<std::string>{"com.vornel.zuvotest.vuredodu.Ops.setShared", "PUTSTATIC"});
  jfieldID shared = jni()->GetStaticFieldID(ops.cls(), "shared", "I");
  EXPECT_EQ(jni()->GetStaticIntField(ops.cls(), shared), 5);

  jobject text = jni()->NewStringUTF("text");
  const char* is_string = "(Ljava/lang/Object;)Z";
  const char* cast = "(Ljava/lang/Object;)I";
  struct TypeCase {
    const char* name;
    const char* signature;
    jobject argument;
  };
  const std::vector<TypeCase> type_cases = {
      {"isString", is_string, text},    {"isString", is_string, instance},
      {"isString", is_string, nullptr}, {"castLength", cast, text},
      {"castLength", cast, instance},   {"castLength", cast, nullptr},
      {"locked", cast, instance},       {"locked", cast, nullptr},
  };
  for (const TypeCase& c : type_cases) {
    CAPTURE(std::string(c.name));
    const std::vector<JVariant> args = {JVariant::BorrowedRef(c.argument)};
    EXPECT_EQ(ops.Interpret(c.name, c.signature, args), ops.CallJni(c.name, c.signature, args));
  }
  jobject thrown = jniproxy::NullPointerException()->NewObject().Release().release();
  const std::vector<JVariant> rethrow_args = {JVariant::BorrowedRef(thrown)};
  EXPECT_EQ(ops.Interpret("rethrow", "(Ljava/lang/RuntimeException;)I", rethrow_args),
            "throws Ljava/lang/NullPointerException;");
  jni()->DeleteLocalRef(thrown);
  jni()->DeleteLocalRef(text);
  jni()->DeleteLocalRef(instance);
}

TEST_CASE("Stack shuffles under one- and two-cell values agree with the JVM (JVM)") {
  OpsFixture ops;
  std::mt19937 random(3109);
  const std::vector<int64_t> longs = VdiLongs(&random);
  for (int64_t v : longs) {
    CAPTURE(v);
    const auto narrow = static_cast<int32_t>(v);
    struct ShuffleCase {
      const char* name;
      const char* signature;
      std::vector<JVariant> args;
    };
    const std::vector<ShuffleCase> cases = {
        {"dupX1", "(I)I", {JVariant::Int(narrow)}},
        {"dupX2", "(II)I", {JVariant::Int(2), JVariant::Int(narrow)}},
        {"dup2X1", "(J)J", {JVariant::Long(v)}},
        {"dup2X2", "(IJ)J", {JVariant::Int(1), JVariant::Long(v)}},
        {"dup2X2", "(IJ)J", {JVariant::Int(3), JVariant::Long(v)}},
    };
    for (const ShuffleCase& c : cases) {
      CAPTURE(std::string(c.name));
      std::unique_ptr<VdiCaller> supervisor = ops.NewCaller();
      EXPECT_EQ(VdiRunNested(c.name, c.signature, c.args, supervisor.get()),
                ops.CallJni(c.name, c.signature, c.args));
    }
  }
}

}  // namespace
}  // namespace zuraradi::zuvo::vuredodu
