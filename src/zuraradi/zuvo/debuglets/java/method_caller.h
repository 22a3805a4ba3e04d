// MethodCaller: how expressions and the pretty printers of data capture ask for a Java method to
// be called without side effects on the application. A caller is made for one use (one condition,
// one snapshot's printing, one log point's expressions), owned by whoever asked for it, and then
// destroyed; it runs on the application thread that hit the breakpoint.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALLER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALLER_H_

#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"

namespace zuraradi::zuvo {

class MethodCaller {
 public:
  virtual ~MethodCaller() = default;

  // Calls `metadata` on `source` (an object variant, possibly null; ignored for a static method)
  // with `arguments`, one per declared parameter, which the call consumes. The result is the
  // returned value (void for a void method, an object as a global reference the result owns) or
  // the message saying why there is none; a Java exception thrown by the method becomes the
  // MethodCallExceptionOccurred message and is dropped.
  virtual ErrorOr<JVariant> Invoke(const ClassMetadataReader::Method& metadata,
                                   const JVariant& source, std::vector<JVariant> arguments) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_CALLER_H_
