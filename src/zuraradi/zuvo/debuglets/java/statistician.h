// Statistician: a named running statistic of the debugger's own costs (count, sum, sum of squares,
// minimum and maximum of the samples added). Each writes a summary line to the log at most once
// per interval of the flag zuvo_log_stats_time_micros, on the thread whose sample crosses it.
// Any thread may add samples and read the statistics at once; a statistician's mutex serialises
// them.
//
// The process-wide set of eight exists between InitializeStatisticians and CleanupStatisticians;
// each pointer is null outside that span. Creation and destruction are not synchronised with
// adds: measuring stops before CleanupStatisticians. The agent's Java side reads the first six
// through the native Statistician.getStatistics.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STATISTICIAN_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STATISTICIAN_H_

#include <cstdint>
#include <string_view>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

VORNEL_DECLARE_int32(zuvo_log_stats_time_micros);

namespace zuraradi::zuvo {

class Statistician {
 public:
  // `name` is a static text. The summary interval is measured on `clock`.
  explicit Statistician(const char* name, Stopwatch::ClockFn clock = Stopwatch::MonotonicClock)
      : name_(name), log_stopwatch_(clock) {}
  Statistician(const Statistician&) = delete;
  Statistician& operator=(const Statistician&) = delete;

  std::string_view name() const { return name_; }

  // Records one sample, and logs the summary when an interval has passed since the last one
  // (or since construction).
  void add(double value);

  int32_t count() const;
  // -1.0 until the first sample.
  double minimum() const;
  double maximum() const;
  // -1.0 without samples.
  double mean() const;
  // The population standard deviation; -1.0 without samples, NaN when rounding makes the
  // variance negative.
  double stdev() const;

 private:
  double MeanLocked() const;
  double StdevLocked() const;

  mutable core::Mutex mutex_;
  const char* const name_;
  int32_t count_ = 0;           // guarded by mutex_
  double sum_ = 0;              // guarded by mutex_
  double sum_of_squares_ = 0;   // guarded by mutex_
  double minimum_ = -1.0;       // guarded by mutex_
  double maximum_ = -1.0;       // guarded by mutex_
  Stopwatch log_stopwatch_;     // guarded by mutex_
};

extern Statistician* statCaptureTime;
extern Statistician* statDynamicLogTime;
extern Statistician* statConditionEvaluationTime;
extern Statistician* statFormattingTime;
extern Statistician* statClassPrepareTime;
extern Statistician* statBreakpointsUpdateTime;
extern Statistician* statSafeClassSize;
extern Statistician* statSafeClassTransformTime;

// Creates the eight statisticians.
void InitializeStatisticians();
// Destroys those that exist and clears their pointers.
void CleanupStatisticians();

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_STATISTICIAN_H_
