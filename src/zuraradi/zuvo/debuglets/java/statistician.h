// Statistician: a named running statistic of the debugger's own costs. The process-wide set of
// eight exists between InitializeStatisticians and CleanupStatisticians; each pointer is null
// outside that span.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STATISTICIAN_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STATISTICIAN_H_

#include <string>
#include <utility>

namespace zuraradi::zuvo {

class Statistician {
 public:
  explicit Statistician(std::string name) : name_(std::move(name)) {}
  Statistician(const Statistician&) = delete;
  Statistician& operator=(const Statistician&) = delete;

  const std::string& name() const { return name_; }

 private:
  const std::string name_;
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
