// LocalVariableReader: reads one local variable or argument of the method where a breakpoint
// sits, from a frame of the thread that hit it. A reader comes from an entry of the method's
// local-variable table (the variable's name, JNI signature, slot and the bytecode range where it
// is defined); expressions take clones of the readers that the method-locals cache keeps.
//
// A reader may carry a read error instead of reading: the data-visibility policy hides the value
// of some variables, and reading such a reader yields the policy's message.
//
// Readers are immutable; any thread may read through one at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_LOCAL_VARIABLE_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_LOCAL_VARIABLE_READER_H_

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class LocalVariableReader {
 public:
  virtual ~LocalVariableReader() = default;

  virtual std::unique_ptr<LocalVariableReader> Clone() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const JSignature& GetStaticType() const = 0;
  // True for the method's arguments ("this" included), false for the locals of its body.
  virtual bool IsArgument() const = 0;
  // Whether the variable holds a value at bytecode `location`.
  virtual bool IsDefinedAtLocation(jlocation location) const = 0;
  // The variable's value in the frame of `context`; a hidden value or a JVMTI failure gives a
  // message instead.
  virtual ErrorOr<JVariant> ReadValue(const EvaluationContext& context) const = 0;
};

// The reader over JVMTI GetLocal*: the slot is read with the accessor of the variable's kind
// (GetLocalInt for boolean, byte, char, short and int).
class JvmLocalVariableReader : public LocalVariableReader {
 public:
  // `length` -1 means to the method's end. A non-empty `read_error` makes every read yield it.
  JvmLocalVariableReader(std::string name, JSignature signature, jint slot, jlocation start,
                         jint length, bool is_argument, FormatMessageModel read_error = {});

  std::unique_ptr<LocalVariableReader> Clone() const override;
  const std::string& GetName() const override { return name_; }
  const JSignature& GetStaticType() const override { return signature_; }
  bool IsArgument() const override { return is_argument_; }
  bool IsDefinedAtLocation(jlocation location) const override;
  ErrorOr<JVariant> ReadValue(const EvaluationContext& context) const override;

 private:
  const std::string name_;
  const JSignature signature_;
  const jint slot_;
  const jlocation start_;
  const jint length_;
  const bool is_argument_;
  const FormatMessageModel read_error_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_LOCAL_VARIABLE_READER_H_
