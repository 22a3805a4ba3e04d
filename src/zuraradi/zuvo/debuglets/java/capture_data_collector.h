// CaptureDataCollector: what a snapshot hit captured (call stack, locals, watched values), kept
// from the hitting thread until the transmission thread formats it into the breakpoint's final
// record. So far the base the format queue holds: formatting writes nothing and there are no Java
// references to release; the capture itself joins it later.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"

namespace zuraradi::zuvo {

class CaptureDataCollector {
 public:
  virtual ~CaptureDataCollector() = default;

  // Writes the captured data into the breakpoint's final record.
  virtual void Format(BreakpointModel* breakpoint) const { (void)breakpoint; }
  // Releases the Java references the capture holds (on an attached thread).
  virtual void ReleaseRefs() {}
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_
