// Snapshot capture at a breakpoint of a JVM made in this process: capture/CaptureTarget.java stops
// twenty frames deep, its five top frames holding an int, an ArrayList and a HashMap of ten
// entries each. Inside the breakpoint callback the bench times, against the JVM's own
// Thread.getStackTrace() of the same thread at the same point:
//   - the cached stack read of the call-stack reader (all its method and location lookups warm);
//     goal: at most 1.0 times getStackTrace;
//   - one capture: a new collector's Collect (stack, the five frames' variables, the list, the map
//     and their entries expanded through the pretty printers) and its release;
//   - one formatting of that capture into a new breakpoint record.
// The collector runs over the evaluation services of a debugger under the default configuration.
#include <jni.h>
#include <jvmti.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/jvmti_bench_agent.h"
#include "zuraradi/zuvo/debuglets/java/capture_data_collector.h"
#include "zuraradi/zuvo/debuglets/java/debugger.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_dynamic_logger.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/scheduler.h"

namespace zuvo = zuraradi::zuvo;

// The JVM finds the bench's agent in the program; capabilities can only be taken at load.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad_zuvocapturebench(JavaVM* vm, char*, void*) {
  // The suffix of the function's name must match the -agentlib option in CreateBenchJvm, because
  // the JVM looks up a statically linked agent as Agent_OnLoad_ followed by that name. A nonzero
  // result makes the JVM's start fail.
  return bench::TakeEveryJvmtiCapability(vm);
}

namespace {

// Each batch size is used three times per row: as the operation count and as the number of turns
// on either side. They must agree for the times per operation to be comparable.
constexpr int kStackReadBatch = 200;
constexpr int kCaptureBatch = 20;
constexpr int kFormatBatch = 20;
constexpr double kStackReadGoal = 1.0;

[[noreturn]] void Fail(const std::string& what) { bench::Fail("capture", what); }

// The line comes from the source text, so the compiled classes must be built from that same source
// or the breakpoint lands elsewhere.
int MarkedLine(const std::string& name) {
  const int line = bench::MarkedSourceLine(VORNEL_CAPTURE_BENCH_SOURCE, name);
  if (line == 0) Fail("no line marked " + name);
  return line;
}

// A source line can own several entries in the table, and they need not be sorted, so the whole
// table is searched for the lowest start. With entries at 12 and 4 for the line, the result is 4.
// Bytecode positions are never negative, which leaves -1 free to mean not found.
jlocation FirstLocationOfLine(jmethodID method, int line) {
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  if (zuvo::jvmti()->GetLineNumberTable(method, &count, &table) != JVMTI_ERROR_NONE) {
    Fail("no line table");
  }
  jlocation found = -1;
  for (jint i = 0; i < count; ++i) {
    if (table[i].line_number == line && (found < 0 || table[i].start_location < found)) {
      found = table[i].start_location;
    }
  }
  // JVMTI allocates the table and leaves it to the caller to release.
  zuvo::jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table));
  if (found < 0) Fail("no location of line " + std::to_string(line));
  return found;
}

// A JVMTI breakpoint callback takes no user argument, so main passes its objects through these two
// pointers. They point to locals of main and are valid only while the target runs there.
zuvo::Debugger* bench_debugger = nullptr;
zuvo::EvalCallStack* bench_call_stack = nullptr;

// The rows, run once at the breakpoint.
void RunRows(JNIEnv* env, jthread thread) {
  jclass thread_class = env->FindClass("java/lang/Thread");
  jmethodID current_thread =
      env->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;");
  jmethodID get_stack_trace =
      env->GetMethodID(thread_class, "getStackTrace", "()[Ljava/lang/StackTraceElement;");
  // The callback runs on the stopped thread itself, so this is the same thread that the stack
  // reader gets as its argument.
  jobject current = env->CallStaticObjectMethod(thread_class, current_thread);
  if (current == nullptr) Fail("no current thread");

  auto java_trace = [&](int batch) {
    int64_t frames = 0;
    for (int k = 0; k < batch; ++k) {
      auto trace = static_cast<jobjectArray>(env->CallObjectMethod(current, get_stack_trace));
      frames += env->GetArrayLength(trace);
      // The callback does not return to Java until all rows are done, so without this every trace
      // array would stay referenced through all the batches.
      env->DeleteLocalRef(trace);
    }
    return frames;
  };
  std::vector<zuvo::EvalCallStack::JvmFrame> frames;
  // An untimed read first, so that the lookups for these frames are done before the row below
  // starts its clock.
  bench_call_stack->Read(thread, &frames);
  const auto java_frames = java_trace(1);
  std::printf("stack: ours %zu frames, getStackTrace %lld (its own frame included)\n",
              frames.size(), static_cast<long long>(java_frames));

  bench::Options options;
  options.goal = kStackReadGoal;
  bench::Compare("cached stack read (20 frames)", "Thread.getStackTrace()", kStackReadBatch,
                 [&] {
                   int64_t keys = 0;
                   for (int k = 0; k < kStackReadBatch; ++k) {
                     bench_call_stack->Read(thread, &frames);
                     // Taking the last frame requires that the read left at least one, which the
                     // bench relies on because the thread is stopped inside a Java method. The sum
                     // keeps the reads from being unused work.
                     keys += frames.back().frame_info_key;
                   }
                   return keys;
                 },
                 [&] { return java_trace(kStackReadBatch); }, options);

  // Left empty, so the capture row contains no evaluation of watch expressions.
  const std::vector<zuvo::CompiledExpression> no_watches;
  bench::Compare("capture (20 frames, 5 with locals)", "Thread.getStackTrace()", kCaptureBatch,
                 [&] {
                   size_t captured = 0;
                   for (int k = 0; k < kCaptureBatch; ++k) {
                     // Built and destroyed within the turn, so setting up a collector and tearing
                     // it down count towards each capture.
                     zuvo::CaptureDataCollector collector(bench_debugger->evaluators());
                     collector.Collect(no_watches, thread);
                     ++captured;
                   }
                   return captured;
                 },
                 [&] { return java_trace(kCaptureBatch); });

  // This capture is taken outside any timing and formatted repeatedly below, so the format row
  // contains no collection work. The thread has not moved since the row above, so it is the same
  // stack.
  zuvo::CaptureDataCollector captured(bench_debugger->evaluators());
  captured.Collect(no_watches, thread);
  {
    zuvo::BreakpointModel sample;
    captured.Format(&sample);
    std::printf("snapshot: %zu frames, %zu variable-table entries\n", sample.stack_frames.size(),
                sample.variable_table.size());
  }
  bench::Compare("format (the capture above)", "Thread.getStackTrace()", kFormatBatch,
                 [&] {
                   size_t entries = 0;
                   for (int k = 0; k < kFormatBatch; ++k) {
                     // A fresh record for each turn: formatting into a used one would measure a
                     // record that already holds entries.
                     zuvo::BreakpointModel breakpoint;
                     captured.Format(&breakpoint);
                     entries += breakpoint.variable_table.size();
                   }
                   return entries;
                 },
                 [&] { return java_trace(kFormatBatch); });
  // Done while the callback is still running and the debugger whose evaluators the collector uses
  // still exists.
  captured.ReleaseRefs();
  env->DeleteLocalRef(current);
  env->DeleteLocalRef(thread_class);
}

// Every hit runs all the rows, so the marked line should be reached once per run of the target.
// The JNI environment is stored first because the calls under RunRows that take no env depend on
// the thread's stored one.
void JNICALL CaptureBenchOnBreakpoint(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID,
                                      jlocation) {
  zuvo::set_thread_jni(env);
  RunRows(env, thread);
}

// The class path names both the target's classes and the agent's. The option -Xrs reduces the
// JVM's use of operating system signals, and the heap is capped at 256 MB. The returned
// environment is valid only on the calling thread, which is why main also runs the target itself.
JNIEnv* CreateBenchJvm() {
  std::string error;
  JNIEnv* env = bench::CreateJvmFromLibrary(
      VORNEL_JVM_LIBRARY,
      {std::string("-Djava.class.path=") + VORNEL_CAPTURE_BENCH_CLASSES + ":" +
           VORNEL_CAPTURE_BENCH_AGENT_CLASSES,
       "-Xrs", "-Xmx256m", "-agentlib:zuvocapturebench"},
      &error);
  if (env == nullptr) Fail(error);
  return env;
}

}  // namespace

int main() {
  JNIEnv* env = CreateBenchJvm();
  // The order matters: the environment is stored before any class is bound, and the system class
  // loader is asked for only once the system classes are bound.
  zuvo::set_thread_jni(env);
  if (!zuvo::BindSystemClasses()) Fail("cannot bind the system classes");
  if (!jniproxy::BindClassPathLookupWithClassLoader(zuvo::GetSystemClassLoader())) {
    Fail("cannot bind the class-path lookup");
  }
  jclass target = env->FindClass("com/vornel/bench/CaptureTarget");
  if (target == nullptr) Fail("no target class");
  jmethodID run = env->GetStaticMethodID(target, "run", "()I");
  jmethodID level = env->GetStaticMethodID(target, "level",
                                           "(ILjava/util/ArrayList;Ljava/util/HashMap;)I");
  if (run == nullptr || level == nullptr) Fail("no target methods");

  // These four are declared outside the block below because the debugger keeps using them through
  // plain pointers; the block ends the debugger's life first.
  zuvo::Scheduler<> scheduler;
  std::unique_ptr<zuvo::Config> config = zuvo::DefaultConfig();
  zuvo::JvmEvalCallStack call_stack;
  zuvo::FormatQueue format_queue;
  {
    zuvo::Debugger debugger(&scheduler, config.get(), &call_stack,
                            std::make_unique<zuvo::MethodLocals>(nullptr),
                            std::make_unique<zuvo::JvmClassMetadataReader>(), nullptr, nullptr,
                            std::make_unique<zuvo::JvmDynamicLogger>(), nullptr, nullptr,
                            &format_queue, nullptr);
    // Has to precede the target's run, since the callback takes the evaluators from this debugger.
    debugger.Initialize();
    bench_debugger = &debugger;
    bench_call_stack = &call_stack;

    jvmtiEventCallbacks callbacks{};
    callbacks.Breakpoint = CaptureBenchOnBreakpoint;
    const jlocation location = FirstLocationOfLine(level, MarkedLine("hit"));
    // The callback is installed before the event is enabled, and the breakpoint is set last, so a
    // hit always finds its handler. The chain stops at the first call that fails.
    if (zuvo::jvmti()->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE ||
        zuvo::jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr) !=
            JVMTI_ERROR_NONE ||
        zuvo::jvmti()->SetBreakpoint(level, location) != JVMTI_ERROR_NONE) {
      Fail("cannot set the breakpoint");
    }
    // The breakpoint callback, and with it every measurement, runs inside this call. The returned
    // number is not needed.
    env->CallStaticIntMethod(target, run);
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      Fail("the target threw");
    }
    // Both steps come before the block ends, because the callback's pointers must not be used once
    // the debugger is gone.
    zuvo::jvmti()->ClearBreakpoint(level, location);
    format_queue.RemoveAll();
  }
  return 0;
}
