// LocalVariableReader: reads one argument or local variable of the method where a breakpoint
// sits, from a frame of the thread that hit it. A reader knows the variable's name, its declared
// type, the range of bytecode locations where it holds a value and whether it is an argument.
// Expressions take clones of the readers that the method-locals cache keeps.
//
// A reader may carry a read error instead of reading: the data-visibility policy hides the value
// of some variables, and reading such a reader yields the policy's message unchanged.
//
// Readers are immutable after construction; any thread may read through one at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_LOCAL_VARIABLE_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_LOCAL_VARIABLE_READER_H_

#include <jvmti.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class LiveFrames;

class LocalVariableReader {
 public:
  virtual ~LocalVariableReader() = default;

  virtual std::unique_ptr<LocalVariableReader> Clone() const = 0;
  // True for the method's arguments ("this" included), false for the locals of its body.
  virtual bool IsArgument() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const JSignature& GetStaticType() const = 0;
  // Whether the variable holds a value at bytecode `location`.
  virtual bool IsDefinedAtLocation(jlocation location) const = 0;
  // Reads the variable in the frame of `context` into `result` (releasing what it held) and
  // returns true; otherwise returns false with `error` set and `result` untouched.
  virtual bool ReadValue(const EvaluationContext& context, JVariant* result,
                         FormatMessageModel* error) const = 0;
  // Reads the variable from frame `depth` of a walk of the stopped thread's frames into `result`
  // and returns true; false, `result` untouched, when the walk does not hold it (the caller then
  // uses ReadValue). A reader that yields an error always leaves it to ReadValue.
  virtual bool ReadLiveValue(const LiveFrames& frames, jint depth, JVariant* result) const {
    (void)frames;
    (void)depth;
    (void)result;
    return false;
  }
};

// Reads the variable of `reader` in the frame of `context`: from the context's live walk where it
// holds the value, through ReadValue otherwise (same contract as ReadValue).
inline bool ReadLocalVariable(const LocalVariableReader& reader, const EvaluationContext& context,
                              JVariant* result, FormatMessageModel* error) {
  if (context.live_frames != nullptr &&
      reader.ReadLiveValue(*context.live_frames, context.frame_depth, result)) {
    return true;
  }
  return reader.ReadValue(context, result, error);
}

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_LOCAL_VARIABLE_READER_H_
