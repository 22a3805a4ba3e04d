// DynamicLogger: where log points write their messages: one record of the application's own
// logging per hit, attributed to the class and method of the log point's location. Breakpoints
// compose the message, apply the quotas and choose the level; the logger only delivers.
//
// Thread safety: IsAvailable and Log may be called from any number of threads at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DYNAMIC_LOGGER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DYNAMIC_LOGGER_H_

#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"

namespace zuraradi::zuvo {

class DynamicLogger {
 public:
  virtual ~DynamicLogger() = default;

  // Whether log points can write; when not, a breakpoint reports an error instead of logging.
  virtual bool IsAvailable() const = 0;

  // Writes `message` at `level`, attributed to `source_location`'s class and method.
  virtual void Log(BreakpointModel::LogLevel level, const ResolvedSourceLocation& source_location,
                   const std::string& message) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DYNAMIC_LOGGER_H_
