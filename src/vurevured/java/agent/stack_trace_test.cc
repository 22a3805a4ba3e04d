/*
 * Checks how traces are built, compared, hashed, freed and grabbed, mostly without a JVM. Fakes
 * supplies hand-filled JNI, JVM and JVMTI function tables and also replaces the process's
 * asynchronous walker, so each test can choose what they answer and count the calls. The last two
 * tests use no fakes: they run the native unwinder on real stacks, once directly and once from a
 * signal handler. A Fakes object must outlive the traces made with it, because freeing a trace
 * that holds references calls back into its tables.
 */
#include "vurevured/java/agent/stack_trace.h"

#include <jni.h>
#include <jvmti.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace vurevured_java_agent {
namespace {

using vornel::javaprofiler::kNativeFrameLineNumber;

// A JVM, a JNI environment and a JVMTI environment answering from the fields of one Fakes object.
// A method's declaring class is its id plus `class_offset`; weak references are counted.
struct Fakes {
  // The process's walker (the test JVM's, when another test made it first), restored at the end.
  const ASGCTType saved_walker = JStackTrace::GetASGCT();
  // Set to JNI_EDETACHED to act as a thread that the JVM does not know.
  jint get_env_result = JNI_OK;
  int attaches = 0;
  int detaches = 0;
  int new_weak = 0;
  int deleted_weak = 0;
  // Makes class references differ from method ids: method 1 has id 16, so an offset of 8 gives
  // class 24.
  uintptr_t class_offset = 0;
  bool weak_ref_fails = false;
  // The walker's answer: frames to copy, or the code to report when empty.
  std::vector<JVMPI_CallFrame> walk;
  jint walk_code = 0;
  // JVMTI's answer to GetStackTrace.
  std::vector<jvmtiFrameInfo> jvmti_stack;
  // Stays at -1 until JVMTI's GetStackTrace is called, then holds the start depth it was given.
  jint jvmti_start_depth = -1;

  // The tables begin zeroed and only the entries set in the constructor can be called; code under
  // test that needs another JNI or JVMTI function must have it added there.
  JNINativeInterface_ jni_functions = {};
  JNIEnv_ jni = {};
  JNIInvokeInterface_ vm_functions = {};
  JavaVM_ vm = {};
  jvmtiInterface_1_ jvmti_functions = {};
  _jvmtiEnv jvmti = {};

  // The tables hold plain function pointers, so their lambdas can capture nothing and reach the
  // fields through this pointer. Hence only one Fakes may be alive at a time.
  static Fakes* current;

  Fakes() {
    current = this;
    jni_functions.GetJavaVM = [](JNIEnv*, JavaVM** vm) {
      *vm = &current->vm;
      return JNI_OK;
    };
    // The weak reference is the object pointer itself, which lets tests compare class_ref with a
    // computed number. A refused reference is not counted.
    jni_functions.NewWeakGlobalRef = [](JNIEnv*, jobject obj) -> jweak {
      if (current->weak_ref_fails) return nullptr;
      ++current->new_weak;
      return obj;
    };
    jni_functions.DeleteWeakGlobalRef = [](JNIEnv*, jweak) { ++current->deleted_weak; };
    jni_functions.IsSameObject = [](JNIEnv*, jobject a, jobject b) -> jboolean { return a == b; };
    jni_functions.DeleteLocalRef = [](JNIEnv*, jobject) {};
    jni.functions = &jni_functions;
    vm_functions.GetEnv = [](JavaVM*, void** env, jint) {
      *env = current->get_env_result == JNI_OK ? &current->jni : nullptr;
      return current->get_env_result;
    };
    vm_functions.AttachCurrentThreadAsDaemon = [](JavaVM*, void** env, void*) {
      ++current->attaches;
      *env = &current->jni;
      return JNI_OK;
    };
    vm_functions.DetachCurrentThread = [](JavaVM*) {
      ++current->detaches;
      return JNI_OK;
    };
    vm.functions = &vm_functions;
    jvmti_functions.GetMethodDeclaringClass = [](jvmtiEnv*, jmethodID m, jclass* klass) {
      *klass = reinterpret_cast<jclass>(reinterpret_cast<uintptr_t>(m) + current->class_offset);
      return JVMTI_ERROR_NONE;
    };
    // Records the start depth but does not apply it: the stack is copied from its first frame
    // whatever depth was asked for.
    jvmti_functions.GetStackTrace = [](jvmtiEnv*, jthread, jint start, jint max,
                                       jvmtiFrameInfo* frames, jint* count) {
      current->jvmti_start_depth = start;
      *count = std::min<jint>(max, current->jvmti_stack.size());
      std::copy_n(current->jvmti_stack.begin(), *count, frames);
      return JVMTI_ERROR_NONE;
    };
    jvmti.functions = &jvmti_functions;
    // Copies at most `depth` frames of `walk`. An empty `walk` reports walk_code in the frame
    // count, which is where the real walker puts its error codes.
    JStackTrace::GetASGCT() = [](JVMPI_CallTrace* trace, jint depth, void*) {
      if (current->walk.empty()) {
        trace->num_frames = current->walk_code;
        return;
      }
      trace->num_frames = std::min<jint>(depth, current->walk.size());
      std::copy_n(current->walk.begin(), trace->num_frames, trace->frames);
    };
  }
  ~Fakes() {
    JStackTrace::GetASGCT() = saved_walker;
    current = nullptr;
  }
};
Fakes* Fakes::current = nullptr;

// Ids lie 16 apart, so the class offsets of 1 and 8 used here never turn one method's id into
// another's.
jmethodID MethodNumber(uintptr_t n) { return reinterpret_cast<jmethodID>(n * 16); }

std::vector<jvmtiFrameInfo> Frames(std::initializer_list<std::pair<int, jlocation>> frames) {
  std::vector<jvmtiFrameInfo> out;
  for (auto [m, loc] : frames) out.push_back({MethodNumber(m), loc});
  return out;
}

// `frames` is destroyed on return, so tests that read the trace afterwards also rely on it holding
// its own copy.
std::unique_ptr<JStackTrace> Make(Fakes& f, std::vector<jvmtiFrameInfo> frames, bool keep) {
  return std::make_unique<JStackTrace>(&f.jvmti, &f.jni, static_cast<int>(frames.size()),
                                       frames.data(), keep);
}

TEST_CASE("equal method ids and locations hash and compare equal whatever the class refs") {
  Fakes f;
  auto base = Make(f, Frames({{1, 10}, {2, 20}, {3, kNativeFrameLineNumber}}), false);
  // Changed between the two traces, so that only the second has real references and any influence
  // of them on the hash or on equality would show.
  f.class_offset = 8;
  auto with_refs = Make(f, Frames({{1, 10}, {2, 20}, {3, kNativeFrameLineNumber}}), true);
  // The native frame takes no reference.
  EXPECT_EQ(f.new_weak, 2);
  EXPECT_EQ(with_refs->frames()[0].class_ref, reinterpret_cast<jweak>(16 + 8));
  EXPECT_EQ(with_refs->frames()[2].class_ref, JStackTrace::kFakeClassRef);
  EXPECT(base->IsEqualTo(*with_refs));
  EXPECT_EQ(base->GetHash(), with_refs->GetHash());

  // Each row changes one thing about the base: a location, a method id, the length, or the order
  // of the first two frames.
  struct Case {
    std::vector<jvmtiFrameInfo> frames;
  } different[] = {
      {Frames({{1, 10}, {2, 21}, {3, kNativeFrameLineNumber}})},
      {Frames({{1, 10}, {4, 20}, {3, kNativeFrameLineNumber}})},
      {Frames({{1, 10}, {2, 20}})},
      {Frames({{2, 20}, {1, 10}, {3, kNativeFrameLineNumber}})},
  };
  for (Case& c : different) {
    auto other = Make(f, c.frames, false);
    EXPECT(!base->IsEqualTo(*other));
    EXPECT(!other->IsEqualTo(*base));
    // Hashes may collide in general; these fixed inputs are expected not to.
    EXPECT_NE(base->GetHash(), other->GetHash());
  }
  auto empty1 = Make(f, {}, true);
  auto empty2 = Make(f, {}, false);
  EXPECT(empty1->IsEqualTo(*empty2));
  EXPECT_EQ(empty1->GetHash(), empty2->GetHash());
}

TEST_CASE("a dropped weak reference drops the frame; a trace frees its references") {
  Fakes f;
  f.class_offset = 1;
  {
    // The inner scope ends the trace's life, so the counts below show what its destructor did.
    // GetEnv succeeds here, so no attaching is needed.
    auto t = Make(f, Frames({{1, 1}, {2, 2}}), true);
    EXPECT_EQ(t->frames().size(), 2u);
  }
  EXPECT_EQ(f.deleted_weak, 2);
  EXPECT_EQ(f.attaches, 0);
  // NewWeakGlobalRef now returns null. Both frames must vanish from the trace rather than stay
  // with a null class reference.
  f.weak_ref_fails = true;
  auto dropped = Make(f, Frames({{1, 1}, {2, 2}}), true);
  EXPECT(dropped->frames().empty());
}

TEST_CASE("a trace freed on a thread without a JNI environment attaches and detaches it") {
  Fakes f;
  f.class_offset = 1;
  auto t = Make(f, Frames({{1, 1}, {2, 2}}), true);
  // Set after the trace is made, so only the freeing sees a detached thread. One attach must cover
  // both references and be matched by one detach.
  f.get_env_result = JNI_EDETACHED;
  t.reset();
  EXPECT_EQ(f.attaches, 1);
  EXPECT_EQ(f.detaches, 1);
  EXPECT_EQ(f.deleted_weak, 2);
}

TEST_CASE("the walker's codes: the GC trace, a short trace, other errors, one call only") {
  Fakes f;
  JVMPI_CallFrame buffer[8];
  // The frame count of 99 is deliberately stale: the caller's constructor has to reset it to 0 and
  // fill in the environment.
  JVMPI_CallTrace trace = {nullptr, 99, buffer};
  {
    AsyncGetCallTraceCaller caller(&f.jni, &trace);
    EXPECT_EQ(trace.env_id, &f.jni);
    EXPECT_EQ(trace.num_frames, 0);
    // Code -2 means a collection is running. The caller turns it into a usable trace of one fake
    // GC frame, written to the same buffer, while error() still reports -2.
    f.walk_code = -2;
    JVMPI_CallTrace* gc = caller.Call(nullptr, 1, 8);
    REQUIRE(gc != nullptr);
    EXPECT_EQ(caller.error(), -2);
    EXPECT_EQ(gc->env_id, nullptr);
    REQUIRE_EQ(gc->num_frames, 1);
    EXPECT(gc->frames == buffer);
    EXPECT_EQ(gc->frames[0].lineno, -1);
    EXPECT_EQ(gc->frames[0].method_id, JStackTrace::GetFakeGCMethod());
    // The same caller refuses a second call, even though the walker would answer as before.
    EXPECT(caller.Call(nullptr, 0, 8) == nullptr);
  }
  // The first two rows differ only in the minimum: two frames satisfy 2 but not 3, which gives
  // -11. Codes -1 and -16 are passed on as errors, whereas -17 and 0 give no trace and leave the
  // error at 0.
  struct Case {
    std::vector<JVMPI_CallFrame> walk;
    jint code;
    int min_frames;
    bool returned;
    int error;
  } cases[] = {
      {{{5, MethodNumber(1)}, {6, MethodNumber(2)}}, 0, 2, true, 0},
      {{{5, MethodNumber(1)}, {6, MethodNumber(2)}}, 0, 3, false, -11},
      {{}, -1, 0, false, -1},
      {{}, -16, 0, false, -16},
      {{}, -17, 0, false, 0},
      {{}, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    f.walk = c.walk;
    f.walk_code = c.code;
    AsyncGetCallTraceCaller caller(&f.jni, &trace);
    EXPECT_EQ(caller.Call(nullptr, c.min_frames, 8) != nullptr, c.returned);
    EXPECT_EQ(caller.error(), c.error);
  }
  // With no walker installed, a call must return null instead of jumping through the null pointer.
  JStackTrace::GetASGCT() = nullptr;
  AsyncGetCallTraceCaller caller(&f.jni, &trace);
  EXPECT(caller.Call(0) == nullptr);
}

TEST_CASE("grabbing skips the leading native frames and start_depth, else falls back to JVMTI") {
  Fakes f;
  f.walk = {{kNativeFrameLineNumber, MethodNumber(9)},
            {kNativeFrameLineNumber, MethodNumber(8)},
            {3, MethodNumber(1)},
            {4, MethodNumber(2)},
            {5, MethodNumber(3)}};
  // Native frames at the top are removed first and start_depth counts from what remains. With {1,
  // true}, methods 9 and 8 go, then method 1, leaving 2 and 3. A depth at or past the end gives an
  // empty trace, not null.
  struct Case {
    int start_depth;
    bool skip_top_native;
    std::vector<jvmtiFrameInfo> want;
  } cases[] = {
      {0, false, Frames({{9, kNativeFrameLineNumber}, {8, kNativeFrameLineNumber},
                         {1, 3}, {2, 4}, {3, 5}})},
      {0, true, Frames({{1, 3}, {2, 4}, {3, 5}})},
      {1, true, Frames({{2, 4}, {3, 5}})},
      {3, true, {}},
      {7, false, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<JStackTrace> t(JStackTrace::GrabStackTrace(
        &f.jvmti, &f.jni, nullptr, c.start_depth, c.skip_top_native, false));
    REQUIRE(t != nullptr);
    auto want = Make(f, c.want, false);
    EXPECT(t->IsEqualTo(*want));
    // The conversion takes a trace it may modify, so it works on a copy and `walk` stays intact
    // for the next case.
    JVMPI_CallFrame copy[8];
    std::copy(f.walk.begin(), f.walk.end(), copy);
    JVMPI_CallTrace trace = {nullptr, static_cast<jint>(f.walk.size()), copy};
    std::unique_ptr<JStackTrace> made(stack_converters::MakeStackTraceFromASGCT(
        &f.jvmti, &f.jni, &trace, c.start_depth, c.skip_top_native, false));
    EXPECT(made->IsEqualTo(*want));
  }

  // A failing walker: JVMTI when class references are kept, else nothing; never for -5 or -6.
  f.walk.clear();
  f.walk_code = -1;
  f.jvmti_stack = Frames({{4, 40}, {5, 50}});
  // Without class references to keep, a failed walk gives null and JVMTI is not tried.
  EXPECT(JStackTrace::GrabStackTrace(&f.jvmti, &f.jni, nullptr, 0, false, false) == nullptr);
  std::unique_ptr<JStackTrace> fallback(
      JStackTrace::GrabStackTrace(&f.jvmti, &f.jni, nullptr, 2, false, true));
  REQUIRE(fallback != nullptr);
  // Since the fake ignores the start depth, this recorded value is what shows that the 2 was
  // passed on to JVMTI.
  EXPECT_EQ(f.jvmti_start_depth, 2);
  EXPECT(fallback->IsEqualTo(*Make(f, f.jvmti_stack, false)));
  EXPECT(fallback->frames()[0].class_ref != JStackTrace::kFakeClassRef);
  // Class references are kept here, which allowed the fallback for -1, yet these two codes must
  // still end the grab with no trace.
  for (jint code : {-5, -6}) {
    f.walk_code = code;
    EXPECT(JStackTrace::GrabStackTrace(&f.jvmti, &f.jni, nullptr, 0, false, true) == nullptr);
  }
}

// Out of line, so the unwinder has at least this function's own frame to report. Returns -1 when
// there is no trace.
[[gnu::noinline]] int UnwindHere(JVMPI_CallTrace* trace, int max_frames) {
  NativeStackTrace native(trace);
  JVMPI_CallTrace* got = native.Get(nullptr, max_frames, 0);
  return got != nullptr ? got->num_frames : -1;
}

TEST_CASE("the native unwinder's trace has program counters as native frames") {
  JVMPI_CallFrame buffer[4];
  // Starts with a non-null environment and a count of 7, so that leftovers would be noticed if the
  // unwinder did not overwrite them.
  JVMPI_CallTrace trace = {reinterpret_cast<JNIEnv*>(1), 7, buffer};
  const int n = UnwindHere(&trace, 4);
  EXPECT_EQ(trace.env_id, nullptr);
  REQUIRE(n > 0);
  EXPECT(n <= 4);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(buffer[i].lineno, kNativeFrameLineNumber);
    EXPECT(buffer[i].method_id != nullptr);
  }
}

// What a signal handler saw of the thread it interrupted: the context's instruction pointer and
// the native trace taken from the context with no frame skipped.
struct Interrupted {
  // Read and written with the compiler's atomic built-ins, which no build turns into calls.
  bool spinning = false;
  // Stored last by the handler with release order; the spinning thread reads it with acquire order
  // and leaves its loop.
  bool taken = false;
  void* pc = nullptr;
  JVMPI_CallFrame frames[64];
  JVMPI_CallTrace trace = {nullptr, 0, frames};
  // -1 means that the handler got no trace, or never ran.
  int num_frames = -1;
} interrupted;

// Runs its own instructions only from the moment it says it spins, so that the signal interrupts
// them.
[[gnu::noinline]] void SpinUntilInterrupted() {
  // Announces the loop only once the thread is inside this function. The empty asm statement in
  // the loop is a compiler barrier and makes no call, so the interrupted instruction stays in this
  // function.
  __atomic_store_n(&interrupted.spinning, true, __ATOMIC_RELEASE);
  while (!__atomic_load_n(&interrupted.taken, __ATOMIC_ACQUIRE)) asm volatile("" ::: "memory");
}

TEST_CASE("with a signal context the native trace starts at the interrupted instruction (signal)") {
  struct sigaction action = {}, saved = {};
  // SA_SIGINFO selects the three-argument handler, whose last argument holds the interrupted
  // registers.
  action.sa_flags = SA_SIGINFO;
  action.sa_sigaction = [](int, siginfo_t*, void* ucontext) {
    // REG_RIP is the instruction pointer on x86-64 Linux, so this test is tied to that platform.
    interrupted.pc = reinterpret_cast<void*>(
        static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
    NativeStackTrace native(&interrupted.trace);
    JVMPI_CallTrace* got = native.Get(ucontext, 64, 0);
    interrupted.num_frames = got != nullptr ? got->num_frames : -1;
    // Must come after the other writes, since it lets the spinning thread finish and the test go
    // on to read the results.
    __atomic_store_n(&interrupted.taken, true, __ATOMIC_RELEASE);
  };
  REQUIRE_EQ(sigaction(SIGUSR2, &action, &saved), 0);
  std::thread spinner(SpinUntilInterrupted);
  while (!__atomic_load_n(&interrupted.spinning, __ATOMIC_ACQUIRE)) std::this_thread::yield();
  // Aimed at the spinning thread alone. The wait above matters because an earlier signal would
  // interrupt thread start-up code instead of the loop.
  pthread_kill(spinner.native_handle(), SIGUSR2);
  spinner.join();
  // Restored only after the join, when the handler is sure to have finished.
  sigaction(SIGUSR2, &saved, nullptr);
  // No handler frame nor the signal trampoline before the interrupted instruction.
  REQUIRE_GE(interrupted.num_frames, 2);
  EXPECT_EQ(reinterpret_cast<void*>(interrupted.frames[0].method_id), interrupted.pc);
  EXPECT_EQ(interrupted.frames[0].lineno, kNativeFrameLineNumber);
  const auto spin = reinterpret_cast<uintptr_t>(&SpinUntilInterrupted);
  const auto pc = reinterpret_cast<uintptr_t>(interrupted.pc);
  // Checked before the distance because the subtraction is unsigned: a pc below the function would
  // wrap to a huge value. The limit of 256 bytes stands in for the function's size.
  EXPECT_GE(pc, spin);
  EXPECT_LT(pc - spin, 256u);
}

}  // namespace
}  // namespace vurevured_java_agent
