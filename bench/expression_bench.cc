// Expression compilation and evaluation against a frame of a JVM made in this process
// (expression/Conditions.java, stopped in a native method of the bench).
//
// Compile rows: the median time of one CompileExpression of typical conditions, of a 2048-byte
// one and of '(a)' k times then 'x' for k = 1 to 25, with every cache warm; goal: under 100 µs
// for conditions under 100 bytes. Evaluation rows: a compiled condition against hand-written C++
// doing the same JVMTI and JNI reads (the locals through JVMTI, fields and the array element
// through JNI, with the same null and bounds checks); goal: at most 1.3 times the hand-written
// code.
#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/jvmti_bench_agent.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/jvm_readers_factory.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"

namespace zuvo = zuraradi::zuvo;

// The JVM finds the bench's agent in the program; capabilities can only be taken at load.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad_zuvoexpressionbench(JavaVM* vm, char*, void*) {
  return bench::TakeEveryJvmtiCapability(vm);
}

namespace {

constexpr double kCompileGoalMicros = 100;
// The comparison is strict, so a text of exactly 100 bytes gets no verdict. The longest '(a)' row
// is 25 * 3 + 1 = 76 bytes and is judged; the 2048-byte row is only timed.
constexpr size_t kCompileGoalBelowBytes = 100;
constexpr double kEvaluateGoalRatio = 1.3;
// One timed sample covers this many compilations and is divided by it, which spreads the cost of
// the two clock reads.
constexpr int kCompileBatch = 200;
constexpr int kCompileRepetitions = 11;
constexpr int kEvaluateBatch = 2000;

// Fills the class_path_lookup slot of the evaluators with a lookup that finds nothing.
// ResolveSourceLocation leaves its output argument untouched, so callers keep whatever they put
// there.
class NoClassPathLookup : public zuvo::ClassPathLookup {
 public:
  void ResolveSourceLocation(const std::string&, int, zuvo::ResolvedSourceLocation*) override {}
  std::vector<std::string> FindClassesByName(const std::string&) override { return {}; }
  std::string ComputeDebuggeeUniquifier(const std::string&) override { return ""; }
  std::set<std::string> ReadApplicationResource(const std::string&) override { return {}; }
};

[[noreturn]] void Fail(const char* what) { bench::Fail("expression bench", what); }

// The slots and field ids the hand-written conditions read.
struct HandFrame {
  // The -1 and null defaults mean "not found"; ReadHandFrame fails if any slot or field id still
  // has one, so the conditions use them unchecked. `thread` is a borrowed local reference that
  // BenchProbe deletes, so a HandFrame must not outlive the probe call.
  jthread thread = nullptr;
  jint slot_i = -1, slot_s = -1, slot_arr = -1, slot_limit = -1;
  jfieldID field_a = nullptr, field_b = nullptr, field_c = nullptr;
};

// Depth 0 is the native probe method itself; depth 1 is its Java caller, whose locals the
// conditions read.
constexpr jint kProbeDepth = 1;

// i > 3 && s != null
bool HandFirstCondition(const HandFrame& h) {
  jvmtiEnv* ti = zuvo::jvmti();
  JNIEnv* env = zuvo::jni();
  jint i = 0;
  if (ti->GetLocalInt(h.thread, kProbeDepth, h.slot_i, &i) != JVMTI_ERROR_NONE) return false;
  // Leaves before reading `s`, as && does in the expression; reading both locals every time would
  // make this side do more work than the condition asks for.
  if (!(i > 3)) return false;
  jobject s = nullptr;
  if (ti->GetLocalObject(h.thread, kProbeDepth, h.slot_s, &s) != JVMTI_ERROR_NONE) return false;
  const bool result = s != nullptr;
  // GetLocalObject makes a new local reference on each call. Without this, one batch would pile up
  // 2000 of them in a frame reserved for 16.
  if (s != nullptr) env->DeleteLocalRef(s);
  return result;
}

// this.a.b.c + arr[i] > limit
bool HandSecondCondition(const HandFrame& h) {
  jvmtiEnv* ti = zuvo::jvmti();
  JNIEnv* env = zuvo::jni();
  bool result = false;
  jobject self = nullptr, a = nullptr, b = nullptr, arr = nullptr;
  jint c = 0, i = 0, element = 0, limit = 0;
  // The loop body runs once; `break` serves as a jump to the shared cleanup, so a failed read, a
  // null link or a bad index gives false and still releases the references taken so far.
  do {
    if (ti->GetLocalInstance(h.thread, kProbeDepth, &self) != JVMTI_ERROR_NONE) break;
    a = env->GetObjectField(self, h.field_a);
    if (a == nullptr) break;
    b = env->GetObjectField(a, h.field_b);
    if (b == nullptr) break;
    c = env->GetIntField(b, h.field_c);
    if (ti->GetLocalObject(h.thread, kProbeDepth, h.slot_arr, &arr) != JVMTI_ERROR_NONE) break;
    if (arr == nullptr) break;
    if (ti->GetLocalInt(h.thread, kProbeDepth, h.slot_i, &i) != JVMTI_ERROR_NONE) break;
    // Must come before the region read, which would otherwise raise a Java exception for a bad
    // index. With a length of 6, indexes 0 to 5 pass, while -1 and 6 end in false.
    if (i < 0 || i >= env->GetArrayLength(static_cast<jarray>(arr))) break;
    env->GetIntArrayRegion(static_cast<jintArray>(arr), i, 1, &element);
    if (env->ExceptionCheck()) break;
    if (ti->GetLocalInt(h.thread, kProbeDepth, h.slot_limit, &limit) != JVMTI_ERROR_NONE) break;
    // With c = 2, an element of 5 and a limit of 6, this is 7 > 6, so true.
    result = c + element > limit;
  } while (false);
  // The references start as null and are filled in order, so the ones an early exit never reached
  // are skipped here.
  for (jobject ref : {self, a, b, arr}) {
    if (ref != nullptr) env->DeleteLocalRef(ref);
  }
  return result;
}

// An evaluation error, a value that yields no jboolean, and false all count as false. The
// hand-written side also maps failed reads to false, so the two results can be compared directly.
bool OurCondition(const zuvo::ExpressionEvaluator& evaluator,
                  const zuvo::EvaluationContext& context) {
  zuvo::ErrorOr<zuvo::JVariant> value = evaluator.Evaluate(context);
  jboolean result = JNI_FALSE;
  return !value.is_error() && value.value().get(&result) && result == JNI_TRUE;
}

std::string RepeatedPiece(const std::string& piece, int count) {
  std::string text;
  for (int k = 0; k < count; ++k) text += piece;
  return text;
}

// Median time of one compilation of `text` in microseconds, caches warm.
double CompileMicros(const std::string& text, zuvo::ReadersFactory* factory, bool* compiled) {
  JNIEnv* env = zuvo::jni();
  std::vector<double> per_compile;
  // Twelve rounds run and eleven are kept. The odd count leaves a true middle sample for the
  // median.
  for (int rep = -1; rep < kCompileRepetitions; ++rep) {  // rep -1 warms the caches
    // Collects the local references that a batch of compilations leaves behind. The push comes
    // before the first clock read and the pop after the second, so neither is part of the measured
    // time.
    env->PushLocalFrame(64);
    int ok = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kCompileBatch; ++k) {
      // The compiled expression is a temporary, so destroying it is timed along with building it.
      // `ok` must reach 200 for the text to count as compiled, and the last round decides.
      ok += CompileExpression(text, factory).evaluator != nullptr ? 1 : 0;
    }
    const auto end = std::chrono::steady_clock::now();
    env->PopLocalFrame(nullptr);
    *compiled = ok == kCompileBatch;
    if (rep < 0) continue;
    // A batch that takes 4 ms is 4000 µs / 200 = 20 µs per compilation.
    per_compile.push_back(std::chrono::duration<double, std::micro>(end - start).count() /
                          kCompileBatch);
  }
  return bench::Median(per_compile);
}

// A refused text is timed and held to the goal like a compiled one, because rejecting a condition
// costs the caller time too.
void CompileRow(const std::string& label, const std::string& text,
                zuvo::ReadersFactory* factory) {
  bool compiled = false;
  const double micros = CompileMicros(text, factory, &compiled);
  std::printf("compile %-50s %5zu bytes  %9.2f us  %-8s", label.c_str(), text.size(), micros,
              compiled ? "compiled" : "refused");
  if (text.size() < kCompileGoalBelowBytes) {
    std::printf("  goal < %.0f us: %s", kCompileGoalMicros,
                micros < kCompileGoalMicros ? "met" : "MISSED");
  }
  std::printf("\n");
}

// Finds slots by name, so the fixture class must carry a local variable table (javac -g); without
// one the bench stops. If a name occurs twice in the table, the later entry wins.
HandFrame ReadHandFrame(jmethodID method, jthread thread) {
  HandFrame h;
  h.thread = thread;
  jint count = 0;
  jvmtiLocalVariableEntry* table = nullptr;
  if (zuvo::jvmti()->GetLocalVariableTable(method, &count, &table) != JVMTI_ERROR_NONE) {
    Fail("no local variable table");
  }
  for (jint k = 0; k < count; ++k) {
    // Copied into a string because the JVMTI memory behind the name is freed a few lines below.
    const std::string name = table[k].name;
    if (name == "i") h.slot_i = table[k].slot;
    if (name == "s") h.slot_s = table[k].slot;
    if (name == "arr") h.slot_arr = table[k].slot;
    if (name == "limit") h.slot_limit = table[k].slot;
    zuvo::jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table[k].name));
    zuvo::jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table[k].signature));
    // Each entry owns three separate allocations besides the table itself. The generic signature
    // is null for non-generic locals, which Deallocate ignores.
    zuvo::jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table[k].generic_signature));
  }
  zuvo::jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table));
  JNIEnv* env = zuvo::jni();
  jclass conditions = env->FindClass("com/vornel/bench/Conditions");
  jclass link = env->FindClass("com/vornel/bench/Conditions$Link");
  if (conditions == nullptr || link == nullptr) Fail("fixture classes not found");
  h.field_a = env->GetFieldID(conditions, "a", "Lcom/vornel/bench/Conditions$Link;");
  // `b` is a Link inside a Link, so this.a.b.c goes from Conditions to a Link, to a second Link,
  // to its int `c`.
  h.field_b = env->GetFieldID(link, "b", "Lcom/vornel/bench/Conditions$Link;");
  h.field_c = env->GetFieldID(link, "c", "I");
  if (h.slot_i < 0 || h.slot_s < 0 || h.slot_arr < 0 || h.slot_limit < 0 ||
      h.field_a == nullptr || h.field_b == nullptr || h.field_c == nullptr) {
    Fail("fixture frame incomplete");
  }
  return h;
}

// The JVM calls BenchProbe with no user data, so main passes the evaluators through this pointer.
// It refers to a local of main and must be set before the fixture's run method is called.
zuvo::JvmEvaluators* bench_evaluators = nullptr;

void EvaluateRow(const std::string& text, zuvo::ReadersFactory* factory,
                 const zuvo::EvaluationContext& context, const HandFrame& hand,
                 bool (*hand_condition)(const HandFrame&)) {
  // Compiled once, outside the timed code, so the row measures evaluation alone.
  zuvo::CompiledExpression compiled = CompileExpression(text, factory);
  if (compiled.evaluator == nullptr) Fail(("does not compile: " + text).c_str());
  // Both sides must agree on the live frame before being timed; otherwise the ratio would compare
  // different work.
  if (OurCondition(*compiled.evaluator, context) != hand_condition(hand)) {
    Fail(("the two sides disagree: " + text).c_str());
  }
  JNIEnv* env = zuvo::jni();
  bench::Options options;
  options.goal = kEvaluateGoalRatio;
  bench::Compare(
      "evaluate " + text, "hand-written JVMTI+JNI", kEvaluateBatch,
      [&] {
        // Popping this frame releases references left by 2000 evaluations. The other side pushes
        // and pops the same frame, so both pay that cost equally.
        env->PushLocalFrame(16);
        int hits = 0;
        for (int k = 0; k < kEvaluateBatch; ++k) {
          hits += OurCondition(*compiled.evaluator, context) ? 1 : 0;
        }
        env->PopLocalFrame(nullptr);
        return hits;
      },
      [&] {
        env->PushLocalFrame(16);
        int hits = 0;
        for (int k = 0; k < kEvaluateBatch; ++k) hits += hand_condition(hand) ? 1 : 0;
        env->PopLocalFrame(nullptr);
        return hits;
      },
      options);
}

// All rows run inside this native call, which keeps the caller's frame on the stack and its locals
// unchanged while both sides read them.
void JNICALL BenchProbe(JNIEnv* env, jclass) {
  zuvo::set_thread_jni(env);
  jmethodID method = nullptr;
  jlocation location = 0;
  jthread thread = nullptr;
  // A null thread means the current one here, but the evaluation context and the hand-written
  // reads take an explicit reference, hence GetCurrentThread.
  if (zuvo::jvmti()->GetFrameLocation(nullptr, kProbeDepth, &method, &location) !=
          JVMTI_ERROR_NONE ||
      zuvo::jvmti()->GetCurrentThread(&thread) != JVMTI_ERROR_NONE) {
    Fail("no frame at the probe");
  }
  zuvo::JvmReadersFactory factory(bench_evaluators, method, location);
  const zuvo::EvaluationContext context{thread, kProbeDepth, nullptr};
  const HandFrame hand = ReadHandFrame(method, thread);

  const std::string conditions[] = {
      "i > 3 && s != null",
      "this.a.b.c + arr[i] > limit",
      "items.size() > 3",
      "s != null && s.length() > 0 && limit - i >= 5",
      "arr.length == 6 && (arr[0] + arr[5]) * 2 < 100 ? true : i % 2 == 1",
      "(long) i * 1000L > 4000L || a.b == null",
      "s instanceof java.lang.String && !(i == limit)",
  };
  std::string longest = "i > 3 && s != null && !s.equals(\"";
  const std::string tail = "\")";
  // Pads the string literal so that the whole text is exactly as long as the limit: with 2048
  // bytes, 33 of head and 2 of tail leave 2013 of 'x'.
  longest += std::string(zuvo::kMaxExpressionLengthBytes - longest.size() - tail.size(), 'x');
  longest += tail;
  // Refused texts log why on standard error; the rows go to standard output.
  for (const std::string& text : conditions) CompileRow(text, text, &factory);
  CompileRow("2048-byte condition", longest, &factory);
  for (int k = 1; k <= 25; ++k) {
    // For k = 2 this is "(a)(a)x". Each "(a)" could open a cast or be a parenthesised name, so a
    // parser that retries both readings at each level would show exponential growth across these
    // rows.
    const std::string text = RepeatedPiece("(a)", k) + "x";
    CompileRow("'(a)' x " + std::to_string(k) + " + 'x'", text, &factory);
  }
  EvaluateRow("i > 3 && s != null", &factory, context, hand, &HandFirstCondition);
  EvaluateRow("this.a.b.c + arr[i] > limit", &factory, context, hand, &HandSecondCondition);
  // `hand` and `context` both hold this reference, so it can go only after the last row.
  env->DeleteLocalRef(thread);
}

// The name after -agentlib: must match the suffix of Agent_OnLoad_zuvoexpressionbench, by which
// the JVM finds an agent linked into the program; rename both together.
JNIEnv* CreateBenchJvm() {
  std::string error;
  JNIEnv* env = bench::CreateJvmFromLibrary(
      VORNEL_JVM_LIBRARY,
      {std::string("-Djava.class.path=") + VORNEL_EXPRESSION_BENCH_CLASSES + ":" +
           VORNEL_EXPRESSION_BENCH_AGENT_JAR,
       "-Xrs", "-Xmx256m", "-agentlib:zuvoexpressionbench"},
      &error);
  if (env == nullptr) Fail(error.c_str());
  return env;
}

}  // namespace

int main() {
  JNIEnv* env = CreateBenchJvm();
  zuvo::set_thread_jni(env);
  if (!zuvo::BindSystemClasses()) Fail("cannot bind the system classes");
  jclass conditions = env->FindClass("com/vornel/bench/Conditions");
  if (conditions == nullptr) Fail("no fixture class");
  jobject instance = env->NewObject(conditions, env->GetMethodID(conditions, "<init>", "()V"));
  if (instance == nullptr) Fail("cannot make the fixture");
  JNINativeMethod probe{const_cast<char*>("probe"), const_cast<char*>("()V"),
                        reinterpret_cast<void*>(&BenchProbe)};
  // Has to happen before run is called: an unbound native method throws UnsatisfiedLinkError when
  // it is reached.
  if (env->RegisterNatives(conditions, &probe, 1) != 0) Fail("cannot register the probe");

  NoClassPathLookup class_path_lookup;
  zuvo::JvmClassIndexer indexer;
  zuvo::MethodLocals method_locals(nullptr);
  zuvo::JvmClassMetadataReader class_metadata_reader;
  env->PushLocalFrame(8192);
  indexer.Initialize();
  zuvo::JvmEvaluators evaluators;
  // The evaluators hold plain pointers to these locals, which are declared first and so are
  // destroyed after the struct that points to them.
  evaluators.class_path_lookup = &class_path_lookup;
  evaluators.class_indexer = &indexer;
  evaluators.method_locals = &method_locals;
  evaluators.class_metadata_reader = &class_metadata_reader;
  bench_evaluators = &evaluators;

  // Control goes into Java here and comes back through BenchProbe; the rows are printed before
  // this call returns.
  env->CallVoidMethod(instance, env->GetMethodID(conditions, "run", "()V"));
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    Fail("the fixture threw");
  }
  indexer.Cleanup();
  env->PopLocalFrame(nullptr);
  return 0;
}
