#include "zuraradi/zuvo/debuglets/java/statistician.h"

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

// The set, in its order of creation and destruction.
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

}  // namespace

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
