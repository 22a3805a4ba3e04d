// Statisticians, the stopwatch they time with, and the natives of the debugger's Java side
// (Statistician.getStatistics and AgentLogger) called from Java in the binary's JVM.
#include "zuraradi/zuvo/debuglets/java/statistician.h"

#include <jni.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// The test's clock: nanoseconds that only move when the test says so.
int64_t fake_clock_nanos = 0;

// Splits one nanosecond count into the two fields of a timespec: 1'000'000'600 becomes tv_sec 1
// and tv_nsec 600. The count must stay non-negative, since a negative one would give a negative
// tv_nsec.
void FakeClock(timespec* now) {
  now->tv_sec = fake_clock_nanos / 1000000000;
  now->tv_nsec = fake_clock_nanos % 1000000000;
}

// Restores a flag's value at the end of the test.
class ScopedStatsInterval {
 public:
  // The flag is saved in the initialiser list, before the body overwrites it. Nested scopes
  // therefore unwind in reverse order, each putting back the value it found.
  explicit ScopedStatsInterval(int32_t micros) : saved_(FLAGS_zuvo_log_stats_time_micros) {
    FLAGS_zuvo_log_stats_time_micros = micros;
  }
  ~ScopedStatsInterval() { FLAGS_zuvo_log_stats_time_micros = saved_; }

 private:
  const int32_t saved_;
};

TEST_CASE("Stopwatch rounds to the nearest unit over its clock") {
  // A start other than zero shows that elapsed time is a difference and not the clock's own
  // reading.
  fake_clock_nanos = 5'000'000'000;
  Stopwatch watch(FakeClock);
  // The rows sit on both sides of the half unit: 499 ns plus 500 is 999, which divides to 0
  // microseconds, while 500 plus 500 gives 1. Milliseconds turn the same way between 499'999 and
  // 500'000 ns.
  const struct {
    int64_t nanos;
    int64_t micros;
    int64_t millis;
  } kCases[] = {
      {0, 0, 0},          {499, 0, 0},          {500, 1, 0},
      {1'499, 1, 0},      {499'999, 500, 0},    {500'000, 500, 1},
      {2'499'999, 2'500, 2}, {1'000'000'000, 1'000'000, 1'000},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.nanos);
    // The watch is not restarted between rows, so every offset counts from the same start.
    fake_clock_nanos = 5'000'000'000 + c.nanos;
    EXPECT_EQ(watch.GetElapsedNanos(), c.nanos);
    EXPECT_EQ(watch.GetElapsedMicros(), c.micros);
    EXPECT_EQ(watch.GetElapsedMillis(), c.millis);
  }
  // The clock still stands one second past the old start, so zero can only come from the new
  // start.
  watch.Restart();
  EXPECT_EQ(watch.GetElapsedNanos(), 0);
}

TEST_CASE("Statistician keeps count, extremes, mean and population deviation") {
  ScopedStatsInterval never(0);
  Statistician fresh("fresh");
  // Without samples the four values are -1, which a real sample could equal too; only the count
  // tells the two apart.
  EXPECT_EQ(fresh.count(), 0);
  EXPECT_EQ(fresh.minimum(), -1.0);
  EXPECT_EQ(fresh.maximum(), -1.0);
  EXPECT_EQ(fresh.mean(), -1.0);
  EXPECT_EQ(fresh.stdev(), -1.0);

  // The deviation divides by the number of samples: 2 and 4 have mean 3 and squared deviations 1 +
  // 1, over 2 that is 1, and its root is 1. For 4, 1, 7 the sum is 0 + 9 + 9, over 3 that is 6.
  // The negative rows would catch extremes that start from 0 or from the -1 of an empty
  // statistician: the maximum of -7 and -3 must be -3.
  const struct {
    const char* name;
    std::vector<double> samples;
    double minimum, maximum, mean, stdev;
  } kCases[] = {
      {"one sample", {5}, 5, 5, 5, 0},
      {"two samples", {2, 4}, 2, 4, 3, 1},
      {"negative first", {-7, -3}, -7, -3, -5, 2},
      {"negative only", {-0.5}, -0.5, -0.5, -0.5, 0},
      {"unordered", {4, 1, 7}, 1, 7, 4, std::sqrt(6.0)},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.name);
    Statistician s("case");
    for (double sample : c.samples) s.add(sample);
    EXPECT_EQ(s.count(), static_cast<int32_t>(c.samples.size()));
    EXPECT_EQ(s.minimum(), c.minimum);
    EXPECT_EQ(s.maximum(), c.maximum);
    EXPECT_EQ(s.mean(), doctest::Approx(c.mean));
    EXPECT_EQ(s.stdev(), doctest::Approx(c.stdev));
  }
}

TEST_CASE("Statistician logs a summary once per interval, on the sample that crosses it") {
  ::testing::LogRecords log({"statistician.cc"});
  fake_clock_nanos = 0;
  ScopedStatsInterval one_second(1'000'000);
  Statistician s("capture_time_micros", FakeClock);
  s.add(2);
  fake_clock_nanos = 1'000'000'000;  // exactly one interval: not beyond it
  s.add(4);
  EXPECT(log.Take().empty());
  fake_clock_nanos = 1'000'000'600;  // rounds to one microsecond beyond
  // The mean of 2, 4 and 6 is 4, and the squared deviations 4 + 0 + 4 over 3 give 2.667, whose
  // root is the 1.63299 in the line.
  s.add(6);
  EXPECT(log.Take() == std::vector<std::string>{
                           "I Statistics of capture_time_micros: mean = 4, stdev = 1.63299, "
                           "min = 2, max = 6, samples = 3"});
  // The clock is now 1.999 seconds past the beginning but only 0.999 past the last summary, so
  // silence shows that each summary starts a new interval.
  fake_clock_nanos += 999'000'000;
  s.add(8);
  EXPECT(log.Take().empty());
  // Almost three seconds have passed since the last summary, yet one sample writes one line:
  // intervals that went by are not made up for.
  fake_clock_nanos += 2'000'000'000;
  s.add(10);
  EXPECT_EQ(log.Take().size(), 1u);

  // Zero and negative intervals both turn the summary off. The clock jumps ten seconds so that
  // only the flag can hold the line back, and the flag takes effect on a statistician that already
  // exists.
  for (int32_t off : {0, -1}) {
    ScopedStatsInterval disabled(off);
    fake_clock_nanos += 10'000'000'000;
    s.add(1);
    EXPECT(log.Take().empty());
  }
}

TEST_CASE("The statistician set exists between initialisation and cleanup") {
  CleanupStatisticians();  // safe with nothing there
  EXPECT(statCaptureTime == nullptr);
  InitializeStatisticians();
  // This array and kNames run in parallel, so a statistician added to one needs its name at the
  // same index in the other. The pointers are copied after initialisation and do not follow later
  // changes, so the checks after cleanup read the globals again.
  Statistician* const kSet[] = {statCaptureTime,    statDynamicLogTime,
                                statConditionEvaluationTime, statFormattingTime,
                                statClassPrepareTime, statBreakpointsUpdateTime,
                                statSafeClassSize,  statSafeClassTransformTime};
  const char* const kNames[] = {"capture_time_micros",
                                "dynamic_log_time_micros",
                                "condition_evaluation_time_micros",
                                "formatting_time_micros",
                                "class_prepare_time_micros",
                                "breakpoints_update_time_micros",
                                "safe_class_size_bytes",
                                "safe_class_transform_time_micros"};
  for (size_t i = 0; i < std::size(kSet); ++i) {
    // Stops the test here, because the next line dereferences the pointer.
    REQUIRE(kSet[i] != nullptr);
    EXPECT_EQ(kSet[i]->name(), kNames[i]);
  }
  CleanupStatisticians();
  EXPECT(statCaptureTime == nullptr);
  EXPECT(statSafeClassTransformTime == nullptr);
}

// Statistician.getStatistics(name) called from Java, as "count min max mean stdev", or "null".
std::string JavaStatistics(const char* name) {
  JNIEnv* env = jni();
  JavaClass statistician;
  REQUIRE(statistician.FindWithJNI("com/vornel/zuraradi/zuvo/debuglets/java/Statistician"));
  jmethodID get_statistics = statistician.GetStaticMethod(
      "getStatistics",
      "(Ljava/lang/String;)Lcom/vornel/zuraradi/zuvo/debuglets/java/Statistician;");
  JniLocalRef java_name = JniToJavaString(name);
  JniLocalRef stats(env->CallStaticObjectMethod(statistician.get(), get_statistics,
                                                java_name.get()));
  // Most JNI calls are not allowed while a Java exception is pending, so this comes before the
  // result is used.
  REQUIRE_FALSE(env->ExceptionCheck());
  // The native stored this thread's environment; the test's own is the same.
  REQUIRE(jni() == env);
  if (stats == nullptr) return "null";
  // An unknown field name makes GetFieldID raise and return null, so the exception check has to
  // come before the ID is used.
  auto field = [&](const char* field_name) {
    jfieldID id = env->GetFieldID(statistician.get(), field_name, "D");
    REQUIRE_FALSE(env->ExceptionCheck());
    return env->GetDoubleField(stats.get(), id);
  };
  const jint count =
      env->GetIntField(stats.get(), env->GetFieldID(statistician.get(), "count", "I"));
  char text[128];
  // %g prints -1.0 as "-1" and 3.0 as "3", which is the form the expected strings take.
  snprintf(text, sizeof(text), "%d %g %g %g %g", count, field("minimum"), field("maximum"),
           field("mean"), field("standardDeviation"));
  return text;
}

TEST_CASE("Statistician.getStatistics reads the first six statisticians from Java (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  ScopedStatsInterval never(0);
  CleanupStatisticians();
  EXPECT_EQ(JavaStatistics("capture_time_micros"), "null");  // none yet

  InitializeStatisticians();
  // Before the Java class is bound the native has nothing to construct.
  if (jniproxy::Statistician() == nullptr) {
    // The binding may already have been made by an earlier test in this binary, so the unbound
    // answer is checked only when it can still be seen.
    EXPECT_EQ(JavaStatistics("capture_time_micros"), "null");
    REQUIRE(jniproxy::BindStatisticianWithClassLoader(GetSystemClassLoader()));
  }
  EXPECT_EQ(JavaStatistics("capture_time_micros"), "0 -1 -1 -1 -1");
  statBreakpointsUpdateTime->add(2);
  statBreakpointsUpdateTime->add(4);
  EXPECT_EQ(JavaStatistics("breakpoints_update_time_micros"), "2 2 4 3 1");
  // This statistician is seventh in the set and gets a sample, so "null" means that Java cannot
  // reach it, not that it is empty. The two names after it show that a name must match whole.
  statSafeClassSize->add(100);
  EXPECT_EQ(JavaStatistics("safe_class_size_bytes"), "null");
  EXPECT_EQ(JavaStatistics("capture_time_micros_"), "null");
  EXPECT_EQ(JavaStatistics(""), "null");
  CleanupStatisticians();
}

TEST_CASE("AgentLogger's natives write one native log line each (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  JavaClass logger;
  REQUIRE(logger.FindWithJNI("com/vornel/zuraradi/zuvo/debuglets/java/AgentLogger"));
  ::testing::LogRecords log({"jvmti_agent.cc"});
  const struct {
    const char* method;
    const char* text;  // null: a null string
    const char* line;
  } kCases[] = {
      {"info", "hello", "I hello"},
      {"warn", "careful", "W careful"},
      {"severe", "broken", "E broken"},
      {"info", nullptr, "I "},
      {"severe", nullptr, "E "},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.method);
    jmethodID method = logger.GetStaticMethod(c.method, "(Ljava/lang/String;)V");
    // Left empty for the rows without text, so that Java receives a null string and the native
    // logs the bare severity prefix.
    JniLocalRef text;
    if (c.text != nullptr) text.reset(env->NewStringUTF(c.text));
    // The native stores its thread's environment itself.
    set_thread_jni(nullptr);
    env->CallStaticVoidMethod(logger.get(), method, text.get());
    EXPECT(jni() == env);
    // Put back even when the expectation above fails, so that the remaining rows and later tests
    // have an environment.
    set_thread_jni(env);
    REQUIRE_FALSE(env->ExceptionCheck());
    // Taking the records also empties them, so each row sees its own line only.
    EXPECT(log.Take() == std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
