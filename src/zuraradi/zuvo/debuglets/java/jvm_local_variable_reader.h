// JvmLocalVariableReader: the local-variable reader over JVMTI GetLocal*. It is built from one
// entry of the method's local-variable table; the slot is read with the accessor of the variable's
// kind (GetLocalInt for boolean, byte, char, short and int, whose low bits are kept), or in place
// from the context's interpreted frame when it holds the slot (a primitive variable).
//
// Holds no JNI reference; copies are independent.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_LOCAL_VARIABLE_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_LOCAL_VARIABLE_READER_H_

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/local_variable_reader.h"

namespace zuraradi::zuvo {

class JvmLocalVariableReader : public LocalVariableReader {
 public:
  // Copies the entry's name (null reads as "") and parses its signature; the entry's buffers stay
  // the caller's. A `length` of -1 means everywhere in the method. With `is_read_error` every
  // read yields `read_error`.
  JvmLocalVariableReader(const jvmtiLocalVariableEntry& entry, bool is_argument, bool is_read_error,
                         const FormatMessageModel& read_error);
  JvmLocalVariableReader(const JvmLocalVariableReader&) = default;

  std::unique_ptr<LocalVariableReader> Clone() const override;
  bool IsArgument() const override { return is_argument_; }
  const std::string& GetName() const override { return name_; }
  const JSignature& GetStaticType() const override { return signature_; }
  bool IsDefinedAtLocation(jlocation location) const override;
  bool ReadValue(const EvaluationContext& context, JVariant* result,
                 FormatMessageModel* error) const override;
  bool ReadLiveValue(const LiveFrames& frames, jint depth, JVariant* result) const override;

  // The table entry's slot and range of locations.
  jint slot() const { return slot_; }
  jlocation start_location() const { return start_location_; }
  jint length() const { return length_; }
  bool is_read_error() const { return is_read_error_; }

 private:
  const bool is_argument_;
  const std::string name_;
  const JSignature signature_;
  const jlocation start_location_;
  const jint length_;
  const jint slot_;
  const bool is_read_error_;
  const FormatMessageModel read_error_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_LOCAL_VARIABLE_READER_H_
