// BreakpointLabelsProvider: the labels (key and value strings) that describe the environment of
// a snapshot hit. One provider serves one snapshot: Collect runs on the thread that hit the
// breakpoint, Format later on the thread that formats the snapshot; the two never overlap.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_LABELS_PROVIDER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_LABELS_PROVIDER_H_

#include <map>
#include <string>

namespace zuraradi::zuvo {

class BreakpointLabelsProvider {
 public:
  virtual ~BreakpointLabelsProvider() = default;

  // Gathers what the labels are made of, at the hit.
  virtual void Collect() = 0;
  // The labels; empty when there are none or they could not be obtained.
  virtual std::map<std::string, std::string> Format() = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_LABELS_PROVIDER_H_
