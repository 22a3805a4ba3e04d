// Safe method calls against direct JNI calls and the JDK's own interpreter. An in-process JVM runs
// safe_call/SafeCallTarget.java's methods three ways: through SafeMethodCaller::Invoke under an
// interpret rule (a new caller per call, as every debugger use makes one), directly through JNI,
// and, in a child process, under `java -Xint`, which times the same calls itself.
//
// Printed: per small method (a getter, add(int, int), a 20-instruction loop) the time of one call
// each way; for an arithmetic loop of about 10^6 instructions (quota raised) the time per
// interpreted instruction, ours and the JDK's. Goals: a small interpreted call at most 25 times the
// direct JNI call; at most 10 times `java -Xint` per instruction.
#include <jni.h>
#include <jvmti.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/jvmti_bench_agent.h"
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"

namespace {

namespace zuvo = zuraradi::zuvo;

constexpr char kTargetClass[] = "com/vornel/bench/SafeCallTarget";
constexpr char kTargetSignature[] = "Lcom/vornel/bench/SafeCallTarget;";
constexpr int kSmallCalls = 20000;       // calls per timed repetition of a small method
constexpr int kXintSmallCalls = 2000000;  // calls the child times of a small method
constexpr int kLoopPasses = 2;           // loop(2) runs 20 instructions
constexpr int kArithPasses = 100000;     // arith(n) runs 10 * n + 7 instructions
constexpr int kArithQuota = 2000000;
constexpr int kArithCalls = 5;
constexpr int32_t kCacheBytes = 1 << 22;

[[noreturn]] void Fail(const std::string& what) { bench::Fail("safe_call", what); }

JNIEnv* CreateJvm() {
  const std::string library = std::string(VORNEL_JDK_HOME) + "/lib/server/libjvm.so";
  std::string error;
  JNIEnv* env = bench::CreateJvmFromLibrary(
      library.c_str(),
      {"-Xrs", "-Xmx256m",
       std::string("-Djava.class.path=") + VORNEL_SAFE_CALL_CLASSES + ":" +
           VORNEL_SAFE_CALL_AGENT_CLASSES},
      &error);
  if (env == nullptr) Fail(error);
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != JNI_OK) Fail("no JavaVM");
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) Fail("no JVMTI");
  zuvo::set_jvmti(jvmti);
  zuvo::set_thread_jni(env);
  if (!zuvo::BindSystemClasses()) Fail("JDK classes not bound");
  if (!jniproxy::BindClassPathLookupWithClassLoader(zuvo::GetSystemClassLoader())) {
    Fail("class-path lookup not bound");
  }
  return env;
}

// The mean nanoseconds per call that `java -Xint` prints for `mode`.
double XintNanosPerCall(const std::string& mode, int calls, int n) {
  const std::string command = std::string(VORNEL_JDK_HOME) + "/bin/java -Xint -cp " +
                              VORNEL_SAFE_CALL_CLASSES + " com.vornel.bench.SafeCallTarget " +
                              mode + " " + std::to_string(calls) + " " + std::to_string(n);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) Fail("cannot start " + command);
  std::string output;
  char buffer[1024];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  const size_t at = output.find("ns_per_call ");
  if (at == std::string::npos) Fail("no time from " + command + ": " + output);
  return std::atof(output.c_str() + at + 12);
}

zuvo::ClassMetadataReader::Method TargetMethod(const char* name, const char* signature,
                                               bool is_static) {
  zuvo::ClassMetadataReader::Method method;
  method.class_signature = zuvo::JSignature{zuvo::JType::Object, kTargetSignature};
  method.name = name;
  method.signature = signature;
  method.modifiers = is_static ? zuvo::ClassMetadataReader::kStaticModifier : 0;
  return method;
}

}  // namespace

int main() {
  JNIEnv* env = CreateJvm();
  jclass cls = env->FindClass(kTargetClass);
  if (cls == nullptr) Fail("no target class");
  jmethodID constructor = env->GetMethodID(cls, "<init>", "()V");  // initialises the class
  jobject object = env->NewGlobalRef(env->NewObject(cls, constructor));
  jmethodID get_value = env->GetMethodID(cls, "getValue", "()I");
  jmethodID add = env->GetStaticMethodID(cls, "add", "(II)I");
  jmethodID loop = env->GetStaticMethodID(cls, "loop", "(I)I");
  jmethodID arith = env->GetStaticMethodID(cls, "arith", "(I)I");
  if (object == nullptr || get_value == nullptr || add == nullptr || loop == nullptr ||
      arith == nullptr) {
    Fail("target methods missing");
  }

  zuvo::JvmClassIndexer indexer;
  indexer.Initialize();
  zuvo::ClassFilesCache cache(&indexer, kCacheBytes);
  zuvo::Config::Builder builder;
  zuvo::Config::Method interpret;
  interpret.action = zuvo::Config::Method::Action::Interpret;
  builder.SetDefaultMethodRule(interpret);
  const zuvo::Config::MethodCallQuota small_quota{5, 1000};
  const zuvo::Config::MethodCallQuota arith_quota{5, kArithQuota};
  std::unique_ptr<zuvo::Config> config = builder.Build();

  // One safe call with a caller of its own; the value, or a failure that ends the bench.
  auto safe_call = [&](const zuvo::Config::MethodCallQuota& quota,
                       const zuvo::ClassMetadataReader::Method& method, jobject source,
                       std::vector<zuvo::JVariant> arguments, int32_t* instructions) {
    zuvo::SafeMethodCaller caller(config.get(), quota, &indexer, &cache);
    zuvo::ErrorOr<zuvo::JVariant> result =
        caller.Invoke(method, zuvo::JVariant::BorrowedRef(source), std::move(arguments));
    if (result.is_error()) Fail("safe call refused: " + result.error_message().format);
    if (instructions != nullptr) *instructions = caller.instructions_executed();
    jint value = 0;
    result.value().get(&value);
    return value;
  };

  struct SmallCase {
    const char* name;
    std::string xint_mode;
    zuvo::ClassMetadataReader::Method method;
    std::vector<zuvo::JVariant> arguments;
    std::function<jint(int)> direct;
  };
  std::vector<SmallCase> cases;
  cases.push_back({"getter", "getter", TargetMethod("getValue", "()I", false), {},
                   [&](int) { return env->CallIntMethod(object, get_value); }});
  cases.push_back({"add(int, int)", "add", TargetMethod("add", "(II)I", true),
                   {zuvo::JVariant::Int(3), zuvo::JVariant::Int(4)},
                   [&](int c) { return env->CallStaticIntMethod(cls, add, c, 1); }});
  cases.push_back({"20-instruction loop", "loop", TargetMethod("loop", "(I)I", true),
                   {zuvo::JVariant::Int(kLoopPasses)},
                   [&](int) { return env->CallStaticIntMethod(cls, loop, kLoopPasses); }});

  std::printf("small calls (a new safe method caller per call, interpret rule, quota 1000)\n");
  bench::Options options;
  options.goal = 25;
  for (SmallCase& c : cases) {
    int32_t instructions = 0;
    safe_call(small_quota, c.method, object, c.arguments, &instructions);
    const double ratio = bench::Compare(
        std::string(c.name) + " (" + std::to_string(instructions) + " instructions)",
        "direct JNI call", kSmallCalls,
        [&] {
          env->PushLocalFrame(16);
          int64_t sum = 0;
          for (int i = 0; i < kSmallCalls; ++i) {
            sum += safe_call(small_quota, c.method, object, c.arguments, nullptr);
          }
          env->PopLocalFrame(nullptr);
          return sum;
        },
        [&] {
          int64_t sum = 0;
          for (int i = 0; i < kSmallCalls; ++i) sum += c.direct(i);
          return sum;
        },
        options);
    (void)ratio;
  }

  // The same calls timed by `java -Xint` itself, against ours measured alone.
  for (SmallCase& c : cases) {
    auto batch = [&] {
      int64_t sum = 0;
      for (int i = 0; i < kSmallCalls; ++i) {
        sum += safe_call(small_quota, c.method, object, c.arguments, nullptr);
      }
      return sum;
    };
    std::vector<double> ours;
    for (int rep = 0; rep < 11; ++rep) ours.push_back(bench::TimeOnce(batch) / kSmallCalls);
    const double xint = XintNanosPerCall(c.xint_mode, kXintSmallCalls, kLoopPasses);
    const double ours_median = bench::Median(ours);
    std::printf("%-44s ours %10.2f ns/call   java -Xint %10.2f ns/call   ratio %6.2f\n", c.name,
                ours_median, xint, ours_median / xint);
  }

  // Per instruction: a long arithmetic loop under a raised quota.
  const zuvo::ClassMetadataReader::Method arith_method = TargetMethod("arith", "(I)I", true);
  int32_t arith_instructions = 0;
  const jint interpreted = safe_call(arith_quota, arith_method, nullptr,
                                     {zuvo::JVariant::Int(kArithPasses)}, &arith_instructions);
  if (interpreted != env->CallStaticIntMethod(cls, arith, kArithPasses)) {
    Fail("the interpreted loop disagrees with the JVM");
  }
  auto arith_call = [&] {
    return safe_call(arith_quota, arith_method, nullptr, {zuvo::JVariant::Int(kArithPasses)},
                     nullptr);
  };
  std::vector<double> ours;
  for (int rep = 0; rep < kArithCalls; ++rep) ours.push_back(bench::TimeOnce(arith_call));
  const double ours_per_instruction = bench::Median(ours) / arith_instructions;
  const double xint_per_instruction =
      XintNanosPerCall("arith", 20, kArithPasses) / arith_instructions;
  std::printf("%-44s ours %10.3f ns/instr  java -Xint %10.3f ns/instr  ratio %6.2f   goal <= 10\n",
              ("arithmetic loop (" + std::to_string(arith_instructions) + " instructions)").c_str(),
              ours_per_instruction, xint_per_instruction,
              ours_per_instruction / xint_per_instruction);
  return 0;
}
