// Seeded random expression texts compiled at a fixture frame and, when they compile, evaluated
// there: table texts, texts built from the grammar, random bytes, their mutations (bit flips, token
// insertions, deletions, truncations) and amplifiers of the parser's and walker's worst cases. All
// of it runs on an attached thread with a 512 KiB stack, as the agent's compiling thread may have.
// Nothing may crash; a compiled text has an evaluator and no message, a refused one a message of the
// expression language's closed list with a non-empty parameter per placeholder, and so has every
// evaluation error (method calls go to a caller that refuses them all).
//
// ZUVO_EXPRESSION_FUZZ_ROUNDS in the environment sets how many texts each random source makes
// (default 2000, 300 under a sanitizer). The slowest compilation is printed, not asserted: speed
// goals live in bench/expression.
#include <jni.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/array_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"
#include "zuraradi/zuvo/debuglets/java/field_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/instanceof_binary_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_call_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"
#include "zuraradi/zuvo/debuglets/java/type_cast_operator_evaluator.h"

namespace zuraradi::zuvo {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kFuzzDefaultRounds = 300;
#else
constexpr int kFuzzDefaultRounds = 2000;
#endif
// The seed is fixed, so one build makes the same texts on every run with the same round count, and
// a reported fault can be reproduced. Another round count shifts all the draws that follow the
// grammar texts.
constexpr uint64_t kFuzzSeed = 0x5eedc0de;
constexpr size_t kFuzzStackBytes = 512 * 1024;

int FuzzRounds() {
  const char* text = std::getenv("ZUVO_EXPRESSION_FUZZ_ROUNDS");
  // atoi gives 0 for a text that is no number, so an unset, unreadable, zero or negative value
  // falls back to the default. The variable therefore can't switch the random sources off.
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : kFuzzDefaultRounds;
}

// Every message the expression language gives, at compile or evaluation time, and the refusal of
// the caller double below.
const std::set<std::string>& ExpressionMessages() {
  // The lookup is by exact format text, so a message newly added to the expression language has to
  // be listed here too, or the test reports it as unknown.
  static const std::set<std::string>* messages = new std::set<std::string>{
      ExpressionTooLong,
      ExpressionParserError,
      GeneralExpressionError,
      ExpressionTreeTooDeep,
      BadNumericLiteral,
      TypeMismatch,
      IntegerDivisionOverflow,
      DivisionByZero,
      OutOfMemory,
      NullPointerDereference,
      "Internal error at $0:$1",
      InvalidIdentifier,
      ClassNotLoaded,
      InstanceFieldNotFound,
      StaticFieldNotFound,
      PrimitiveTypeField,
      ArrayTypeExpected,
      ArrayIndexNotInteger,
      ReferenceTypeNotFound,
      TypeCastCompileInvalid,
      TypeCastEvaluateInvalid,
      TypeCastUnsupported,
      AmbiguousMethodCall,
      ImplicitMethodNotFound,
      StaticMethodNotFound,
      InstanceMethodNotFound,
      MethodCallOnPrimitiveType,
      MethodCallArgumentsMismatchSingleCandidate,
      MethodCallArgumentsMismatchMultipleCandidates,
      MethodCallExceptionOccurred,
      MethodNotSafe,
  };
  return *messages;
}

// What is wrong with a message, or "" when it is one of the list with a non-empty parameter for
// each of its placeholders.
std::string FuzzMessageFault(const FormatMessageModel& message) {
  if (ExpressionMessages().count(message.format) == 0) return "unknown message";
  size_t placeholders = 0;
  // Each '$' counts as one placeholder: "Internal error at $0:$1" has two and needs exactly two
  // parameters. A format that used $0 twice would also count as two.
  for (size_t at = message.format.find('$'); at != std::string::npos;
       at = message.format.find('$', at + 1)) {
    ++placeholders;
  }
  if (message.parameters.size() != placeholders) return "parameter count";
  for (const std::string& parameter : message.parameters) {
    if (parameter.empty()) return "empty parameter";
  }
  return "";
}

// Refuses every call, naming the method.
class RefusingMethodCaller : public MethodCaller {
 public:
  ErrorOr<JVariant> Invoke(const ClassMetadataReader::Method& metadata, const JVariant&,
                           std::vector<JVariant>) override {
    // Returns an error without touching the JVM, so no Java method runs through this caller
    // whatever a text asks for.
    return FormatMessageModel{MethodNotSafe, {metadata.name}};
  }
};

std::string FuzzRepeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

const std::vector<std::string>& FuzzTableTexts() {
  static const std::vector<std::string>* texts = new std::vector<std::string>{
      "i > 3 && s != null", "this.a.b.c + arr[i] > limit", "items.size() > 3", "a ? b : c ? d : e",
      "(a) - b", "(a).b", "(a.b) c", "(int) -x", "x.y(1)[2]", "f()", "f(a, b)", "a b", "f(a",
      "a ? b , c", "a = 1", "a instanceof B instanceof C", "", "i << 2 >>> 1 | ~i ^ -i & +i",
      "(long) i * 3000000000L / (i - 5)", "i % 0", "arr[7]", "arr[-1]", "arr.length",
      "s instanceof java.lang.String", "(java.lang.Object) s", "(java.lang.Integer) s",
      "'\\u0041' + '\\101'", "\"\\477\" + \"\xc3\xa9\"", "0x7fffffff + 017 + 10l + 1.5f + 1e400",
      "2147483648", "!(i == 5) || limit >= 10", "this", "this.a", "a.b.c", "null.f", "s.length()",
      "java.lang.Math.abs(i)", "items.get(0).length()", "arr[i] / 0.0", "-2147483647 - 1 - 1",
  };
  return *texts;
}

// Token texts the grammar-built texts and the insertions are made of.
const std::vector<std::string>& FuzzTokens() {
  // Only Mutated() draws from this list; Grammar() has its own tables. Lone quotes, a backslash, a
  // comment opener and the byte 0xff are here so that an insertion can leave a token unfinished or
  // break the text's encoding.
  static const std::vector<std::string>* tokens = new std::vector<std::string>{
      "i", "s", "arr", "limit", "items", "a", "this", "null", "true", "false", "0", "1", "7",
      "0x1F", "017", "10L", "1.5", "2.5f", "'c'", "\"t\"", "(", ")", "[", "]", ".", ",", "?",
      ":", "+", "-", "*", "/", "%", "<<", ">>", ">>>", "<", ">", "<=", ">=", "==", "!=", "&",
      "|", "^", "&&", "||", "!", "~", "instanceof", "size", "length", "b", "c", "=", ";",
      "{", "\"", "'", "\\", "/*", "//", "\xc3\xa9", "\xff"};
  return *tokens;
}

// Makes random texts from one generator. Every draw advances the shared state, so adding, removing
// or reordering calls changes all the later texts.
class ExpressionTextMaker {
 public:
  explicit ExpressionTextMaker(uint64_t seed) : rng_(seed) {}

  // An index from 0 to n - 1. For n of 0 it returns 0 without a draw, which avoids a division by
  // zero; the caller must not use that 0 to index an empty container.
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  // An expression of the grammar over the conditions frame's names.
  std::string Grammar(int depth) {
    static const char* const kLeaves[] = {"i", "s", "arr", "limit", "items", "a", "this",
                                          "null", "true", "false", "0", "3", "0x10", "010",
                                          "5L", "2.5", "1.5f", "'x'", "\"text\"", "a.b.c"};
    static const char* const kBinary[] = {"+",  "-",  "*",  "/",  "%",  "<<", ">>", ">>>",
                                          "<",  ">",  "<=", ">=", "==", "!=", "&",  "|",
                                          "^",  "&&", "||"};
    static const char* const kUnary[] = {"-", "+", "!", "~"};
    static const char* const kTypes[] = {"int", "long", "byte", "char", "double", "boolean",
                                         "java.lang.Object", "java.lang.String", "Object"};
    // Each recursive call passes depth - 1, so this leaf case ends the recursion and `depth`
    // bounds the nesting.
    if (depth <= 0) return kLeaves[Below(std::size(kLeaves))];
    // Of the ten outcomes three give a binary operator, and the other forms get one each.
    switch (Below(10)) {
      case 0:
      case 1:
      case 2:
        // No parentheses are added, so the parser may group the text otherwise than it was built:
        // "*" over "i + 3" and "5L" gives "i + 3 * 5L", where the product binds first.
        return Grammar(depth - 1) + " " + kBinary[Below(std::size(kBinary))] + " " +
               Grammar(depth - 1);
      case 3:
        // Nothing separates the operator from its operand, so nested signs run together: "-" over
        // "-i" gives "--i".
        return std::string(kUnary[Below(std::size(kUnary))]) + Grammar(depth - 1);
      case 4:
        return "(" + Grammar(depth - 1) + ")";
      case 5:
        return "(" + std::string(kTypes[Below(std::size(kTypes))]) + ") " + Grammar(depth - 1);
      case 6:
        return Grammar(depth - 1) + " ? " + Grammar(depth - 1) + " : " + Grammar(depth - 1);
      case 7:
        return "arr[" + Grammar(depth - 1) + "]";
      case 8: {
        static const char* const kCalls[] = {"items.size()", "s.length()", "f()",
                                             "items.get(0)", "java.lang.Math.abs(i)"};
        // Half of the calls are fixed texts, which end the recursion early; the others nest two
        // more expressions as arguments.
        return Below(2) == 0 ? kCalls[Below(std::size(kCalls))]
                             : "java.lang.Math.max(" + Grammar(depth - 1) + ", " +
                                   Grammar(depth - 1) + ")";
      }
      default:
        return Grammar(depth - 1) + " instanceof java.lang.String";
    }
  }

  std::string RandomBytes() {
    // The length is 0 to 63 bytes, so an empty text can come up.
    std::string text(Below(64), '\0');
    // The cast keeps the low byte of each draw, so any value can occur, including NUL and bytes
    // that are not valid UTF-8.
    for (char& c : text) c = static_cast<char>(rng_());
    return text;
  }

  // Works on its own copy, so the base text stays as it was for later rounds. One to three
  // mutations are applied, each to the result of the one before.
  std::string Mutated(std::string text) {
    const int mutations = 1 + static_cast<int>(Below(3));
    for (int m = 0; m < mutations; ++m) {
      switch (Below(4)) {
        case 0:  // flip a bit
          // The shift reaches bit 7, which turns an ASCII character into a byte above 127. An
          // empty text has no byte to flip and is left alone.
          if (!text.empty()) text[Below(text.size())] ^= static_cast<char>(1 << Below(8));
          break;
        case 1:  // insert a token
          // The + 1 lets the token land after the last character as well, and makes an empty text
          // a valid target.
          text.insert(Below(text.size() + 1), FuzzTokens()[Below(FuzzTokens().size())]);
          break;
        case 2: {  // delete a stretch
          const size_t at = Below(text.size() + 1);
          // Removes up to 7 bytes. erase() stops at the end of the text, and a start equal to the
          // size is allowed and removes nothing.
          text.erase(at, Below(8));
          break;
        }
        default:  // truncate
          text.resize(Below(text.size() + 1));
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

// Gathers the texts in a fixed order: the table, grammar texts, random bytes, mutations and last
// the amplifiers. The grammar texts are also kept apart in `built`, because mutations start from
// them or from the table, never from random bytes.
std::vector<std::string> FuzzTexts() {
  ExpressionTextMaker maker(kFuzzSeed);
  std::vector<std::string> texts = FuzzTableTexts();
  const int rounds = FuzzRounds();
  std::vector<std::string> built;
  // Depths run from 1 to 6.
  for (int r = 0; r < rounds; ++r) built.push_back(maker.Grammar(1 + static_cast<int>(maker.Below(6))));
  texts.insert(texts.end(), built.begin(), built.end());
  for (int r = 0; r < rounds; ++r) texts.push_back(maker.RandomBytes());
  for (int r = 0; r < rounds; ++r) {
    const std::string& base = maker.Below(2) == 0 ? built[maker.Below(built.size())]
                                                  : FuzzTableTexts()[maker.Below(FuzzTableTexts().size())];
    texts.push_back(maker.Mutated(base));
  }
  // Each "(a)" may be a cast or a parenthesized name until what follows is seen. A parser that
  // tried both readings afresh at each level would need about 2^k tries, so 40 levels would show
  // up as a hang.
  for (int k = 1; k <= 40; ++k) texts.push_back(FuzzRepeated("(a)", k) + "x");
  // From here on every text but the last fits in the 2048-byte limit, so that the parser sees it
  // and not just the length check. The unclosed ones make it run into the end of the text while
  // deeply nested.
  texts.push_back(FuzzRepeated("(", 1000));
  texts.push_back(FuzzRepeated("-", 2047));
  // 2047 signs and the name make exactly 2048 bytes, the longest text that is accepted.
  texts.push_back(FuzzRepeated("-", 2047) + "i");
  texts.push_back(FuzzRepeated("- ", 1023) + "i");  // the signs as deep, apart
  texts.push_back(FuzzRepeated("a.", 1000));
  texts.push_back(FuzzRepeated("a.", 1000) + "b");
  texts.push_back(FuzzRepeated("f(", 600));
  texts.push_back(FuzzRepeated("a?b:", 500));
  texts.push_back(FuzzRepeated("a?b:", 500) + "c");
  texts.push_back("i" + FuzzRepeated("+i", 1000));
  texts.push_back("arr" + FuzzRepeated("[0]", 600));
  texts.push_back("f(" + FuzzRepeated("i,", 1000) + "i)");
  texts.push_back(FuzzRepeated("(", 1000) + "i" + FuzzRepeated(")", 1000));
  texts.push_back(FuzzRepeated("!", 2048));
  // One byte over the limit, so this text is refused for its length before any parsing.
  texts.push_back(std::string(2049, 'i'));
  return texts;
}

// Carries the input to the small-stack thread and the findings back. It has no lock: the test
// fills it before the thread starts and reads it after the join. `probe` and `vm` are borrowed and
// have to outlive the thread.
struct FuzzRun {
  std::vector<std::string> texts;
  testing::FrameProbe* probe = nullptr;
  JavaVM* vm = nullptr;
  std::vector<std::string> faults;  // "<fault>: <text>"
  int compiled = 0;
  int evaluated_ok = 0;
  double slowest_ms = 0;
  std::string slowest_text;
};

// Compiles and evaluates each text at one frame. Problems are collected in `run` rather than
// asserted here, so one bad text doesn't keep the others from running.
void FuzzAtProbe(FuzzRun* run, ReadersFactory* factory, const EvaluationContext& context) {
  RefusingMethodCaller caller;
  // The given context is const, so the refusing caller goes into a copy. That copy points at
  // `caller`, a local, and must not be used after this function.
  EvaluationContext with_caller = context;
  with_caller.method_caller = &caller;
  JNIEnv* env = jni();
  for (const std::string& text : run->texts) {
    // Local references made for one text are released together by PopLocalFrame below. Without the
    // pair they would pile up over thousands of texts, since this thread doesn't return to Java
    // between them.
    env->PushLocalFrame(64);
    const auto start = std::chrono::steady_clock::now();
    CompiledExpression compiled = CompileExpression(text, factory);
    // Only the compilation is timed; the evaluation comes later.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    if (ms > run->slowest_ms) {
      run->slowest_ms = ms;
      run->slowest_text = text.substr(0, 40);
    }
    if (compiled.expression != text) run->faults.push_back("text not kept: " + text);
    // A refusal without a message is caught here as well: its empty format is not in the list, so
    // it comes out as "unknown message".
    if (compiled.evaluator == nullptr) {
      const std::string fault = FuzzMessageFault(compiled.error_message);
      if (!fault.empty()) {
        run->faults.push_back(fault + " (" + compiled.error_message.format + "): " + text);
      }
    } else {
      ++run->compiled;
      if (!compiled.error_message.format.empty()) {
        run->faults.push_back("evaluator with a message: " + text);
      }
      ErrorOr<JVariant> value = compiled.evaluator->Evaluate(with_caller);
      if (value.is_error()) {
        const std::string fault = FuzzMessageFault(value.error_message());
        if (!fault.empty()) {
          run->faults.push_back("evaluation " + fault + " (" + value.error_message().format +
                                "): " + text);
        }
      } else {
        ++run->evaluated_ok;
      }
      // A pending exception would disturb the JNI calls made for the next text, so it is recorded
      // and cleared before the loop goes on.
      if (env->ExceptionCheck()) {
        env->ExceptionClear();
        run->faults.push_back("Java exception left pending: " + text);
      }
    }
    env->PopLocalFrame(nullptr);
  }
}

// The thread's entry point. The order matters: attach to the JVM, publish the environment for
// jni(), run the probe, withdraw the environment, detach.
void* FuzzOnSmallStack(void* arg) {
  auto* run = static_cast<FuzzRun*>(arg);
  JNIEnv* env = nullptr;
  // A JNIEnv belongs to one thread, so this one needs its own. On failure nothing has been set up
  // yet, and the early return has nothing to undo.
  if (run->vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    run->faults.push_back("cannot attach the thread");
    return nullptr;
  }
  set_thread_jni(env);
  // An exception that left a thread's entry function would end the whole process, so it is turned
  // into a fault that the test reports.
  try {
    run->probe->RunInstance("conditions", [run](ReadersFactory* factory,
                                                const EvaluationContext& context) {
      FuzzAtProbe(run, factory, context);
    });
  } catch (...) {
    run->faults.push_back("the probe did not run");
  }
  // The environment is no longer valid once the thread detaches, so jni() has to stop handing it
  // out first.
  set_thread_jni(nullptr);
  run->vm->DetachCurrentThread();
  return nullptr;
}

// Runs everything on one pthread, because std::thread has no way to choose a stack size. The table
// has 40 texts, so the bound on compiled texts near the end is 10, and at least 11 have to
// compile.
TEST_CASE("Random and hostile texts compile or fail with a known message on a small stack (JVM)") {
  JNIEnv* env = testing::DebuggerTestEnv();
  FuzzRun run;
  REQUIRE_EQ(env->GetJavaVM(&run.vm), JNI_OK);
  testing::FrameProbe probe;
  run.probe = &probe;
  run.texts = FuzzTexts();

  pthread_attr_t attributes;
  REQUIRE_EQ(pthread_attr_init(&attributes), 0);
  // The size has to be set before pthread_create, which reads the attributes; a running thread's
  // stack can't be changed through them.
  REQUIRE_EQ(pthread_attr_setstacksize(&attributes, kFuzzStackBytes), 0);
  pthread_t thread;
  REQUIRE_EQ(pthread_create(&thread, &attributes, &FuzzOnSmallStack, &run), 0);
  // The join makes the thread's writes to `run` visible here and ensures that `run` and `probe`,
  // both locals, are no longer in use.
  REQUIRE_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  set_thread_jni(env);

  // Each recorded fault is a non-empty text, so the check in the loop fails once per fault, with
  // the text captured for the report. A clean run skips the loop.
  for (const std::string& fault : run.faults) {
    CAPTURE(fault);
    EXPECT(fault.empty());
  }
  // The sources reach past the parser: some texts compile, and some evaluate to a value.
  EXPECT(run.compiled > static_cast<int>(FuzzTableTexts().size()) / 4);
  // Guards against a run in which everything is refused early, which would leave the evaluators
  // untested and still report no fault.
  EXPECT(run.evaluated_ok > 0);
  MESSAGE("texts: " << run.texts.size() << ", compiled: " << run.compiled
                    << ", evaluated: " << run.evaluated_ok << ", slowest: " << run.slowest_ms
                    << " ms (" << run.slowest_text << ")");
}

}  // namespace
}  // namespace zuraradi::zuvo
