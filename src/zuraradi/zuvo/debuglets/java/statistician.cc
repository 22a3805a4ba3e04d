/*
 * Keeps running statistics without storing the samples: each add updates a count, two sums and the
 * extremes, and mean and deviation are worked out from these on demand. The table kStatisticians
 * ties the global pointers to their names and drives creation, destruction and the lookup by name
 * from Java. InitializeStatisticians must run before the pointers are used, and
 * CleanupStatisticians sets them back to null.
 */
#include "zuraradi/zuvo/debuglets/java/statistician.h"

#include <jni.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

// The default of 900000000 microseconds is 15 minutes. A negative value works like zero in add().
VORNEL_DEFINE_int32(
    zuvo_log_stats_time_micros, 900000000,
    "How often to log debugger performance stats. Set to zero to never logs stats.");

namespace zuraradi::zuvo {

Statistician* statCaptureTime = nullptr;
Statistician* statDynamicLogTime = nullptr;
Statistician* statConditionEvaluationTime = nullptr;
Statistician* statFormattingTime = nullptr;
Statistician* statClassPrepareTime = nullptr;
Statistician* statBreakpointsUpdateTime = nullptr;
Statistician* statSafeClassSize = nullptr;
Statistician* statSafeClassTransformTime = nullptr;

namespace {

struct NamedStatistician {
  Statistician** slot;
  const char* name;
};

// The set, in its order of creation and destruction. The first six are readable from Java.
constexpr NamedStatistician kStatisticians[] = {
    {&statCaptureTime, "capture_time_micros"},
    {&statDynamicLogTime, "dynamic_log_time_micros"},
    {&statConditionEvaluationTime, "condition_evaluation_time_micros"},
    {&statFormattingTime, "formatting_time_micros"},
    {&statClassPrepareTime, "class_prepare_time_micros"},
    {&statBreakpointsUpdateTime, "breakpoints_update_time_micros"},
    {&statSafeClassSize, "safe_class_size_bytes"},
    {&statSafeClassTransformTime, "safe_class_transform_time_micros"},
};
// Counts from the front of the table, so the order there matters: moving an entry across this
// boundary changes what Java can read. A request for "safe_class_size_bytes", at index 6, gets
// null.
constexpr size_t kJavaReadableStatisticians = 6;

}  // namespace

void Statistician::add(double value) {
  mutex_.Lock();
  sum_ += value;
  sum_of_squares_ += value * value;
  // The extremes start at -1.0, so the first sample must replace both; merely compared, a first
  // sample of 5 would leave the minimum at -1.
  if (count_ < 1) {
    minimum_ = value;
    maximum_ = value;
  } else {
    if (value < minimum_) minimum_ = value;
    if (value > maximum_) maximum_ = value;
  }
  ++count_;
  const int32_t interval_micros = FLAGS_zuvo_log_stats_time_micros;
  if (interval_micros <= 0 || log_stopwatch_.GetElapsedMicros() <= interval_micros) {
    mutex_.Unlock();
    return;
  }
  // Restarted while the lock is held, so that of several threads crossing the interval together
  // only one logs. The getters in the log line take mutex_ themselves, so it is released before
  // they run.
  log_stopwatch_.Restart();
  mutex_.Unlock();
  LOG(INFO) << "Statistics of " << name_ << ": mean = " << mean() << ", stdev = " << stdev()
            << ", min = " << minimum() << ", max = " << maximum() << ", samples = " << count();
}

int32_t Statistician::count() const {
  core::MutexLock lock(&mutex_);
  return count_;
}

double Statistician::minimum() const {
  core::MutexLock lock(&mutex_);
  return minimum_;
}

double Statistician::maximum() const {
  core::MutexLock lock(&mutex_);
  return maximum_;
}

double Statistician::mean() const {
  core::MutexLock lock(&mutex_);
  return MeanLocked();
}

double Statistician::stdev() const {
  core::MutexLock lock(&mutex_);
  return StdevLocked();
}

double Statistician::MeanLocked() const { return count_ == 0 ? -1.0 : sum_ / count_; }

// Uses the mean of the squares minus the square of the mean. Samples 1 and 3 give 10 / 2 - 2 * 2 =
// 1, so the deviation is 1. The caller must hold mutex_.
double Statistician::StdevLocked() const {
  if (count_ == 0) return -1.0;
  const double mean = MeanLocked();
  return std::sqrt(sum_of_squares_ / count_ - mean * mean);
}

// A second call replaces the set with fresh objects, so pointers copied from the globals before it
// become invalid.
void InitializeStatisticians() {
  for (const NamedStatistician& s : kStatisticians) {
    delete *s.slot;
    *s.slot = new Statistician(s.name);
  }
}

void CleanupStatisticians() {
  for (const NamedStatistician& s : kStatisticians) {
    delete *s.slot;
    *s.slot = nullptr;
  }
}

}  // namespace zuraradi::zuvo

// The statistics of one statistician as a Java Statistician object; null for an unknown name,
// before the statisticians exist, or while the Java class is not bound.
extern "C" JNIEXPORT jobject JNICALL
Java_com_vornel_zuraradi_zuvo_debuglets_java_Statistician_getStatistics(JNIEnv* env, jclass,
                                                                        jstring name) {
  using namespace zuraradi::zuvo;  // NOLINT
  set_thread_jni(env);
  const std::string wanted = JniToNativeString(name);
  Statistician* chosen = nullptr;
  for (size_t i = 0; i < kJavaReadableStatisticians && chosen == nullptr; ++i) {
    Statistician* candidate = *kStatisticians[i].slot;
    if (candidate != nullptr && candidate->name() == wanted) chosen = candidate;
  }
  jniproxy::StatisticianClass* proxy = jniproxy::Statistician();
  if (chosen == nullptr || proxy == nullptr) return nullptr;
  const jint count = chosen->count();
  const jdouble minimum = chosen->minimum();
  const jdouble maximum = chosen->maximum();
  ExceptionOr<JniLocalRef> made =
      proxy->NewObject(count, minimum, maximum, chosen->mean(), chosen->stdev());
  // Throw makes the exception pending again, and the Java caller sees it once this function
  // returns.
  if (made.HasException()) {
    env->Throw(static_cast<jthrowable>(made.GetException()));
    return nullptr;
  }
  // The JVM takes the raw local reference as the return value, so the wrapper must give it up
  // instead of deleting it.
  return made.Release().release();
}
