/*
 * Gets one variable's value out of a thread's frame through JVMTI, using the slot, type and
 * bytecode range fixed at construction. The declared type picks the JVMTI getter, and one check
 * after the switch turns a getter's failure into a logged internal error. A read does not test the
 * bytecode range itself, so the caller has to ask IsDefinedAtLocation first.
 */
#include "zuraradi/zuvo/debuglets/java/local_variable_reader.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

JvmLocalVariableReader::JvmLocalVariableReader(std::string name, JSignature signature, jint slot,
                                               jlocation start, jint length, bool is_argument,
                                               FormatMessageModel read_error)
    : name_(std::move(name)),
      signature_(std::move(signature)),
      slot_(slot),
      start_(start),
      length_(length),
      is_argument_(is_argument),
      read_error_(std::move(read_error)) {}

// The copy takes the read error along, so a clone of a hidden variable yields the same message
// instead of the value.
std::unique_ptr<LocalVariableReader> JvmLocalVariableReader::Clone() const {
  return std::make_unique<JvmLocalVariableReader>(name_, signature_, slot_, start_, length_,
                                                  is_argument_, read_error_);
}

bool JvmLocalVariableReader::IsDefinedAtLocation(jlocation location) const {
  if (location < start_) return false;
  // The end is inclusive, as in JVMTI's local variable table: start 10 and length 5 accept 10 to
  // 15 and refuse 16. A negative length means no upper bound.
  return length_ < 0 || location <= start_ + length_;
}

ErrorOr<JVariant> JvmLocalVariableReader::ReadValue(const EvaluationContext& context) const {
  // Comes before any JVMTI call, so a hidden value is never fetched. An empty format means there
  // is no error to report.
  if (!read_error_.format.empty()) return read_error_;
  jvmtiError error = JVMTI_ERROR_NONE;
  JVariant value;
  switch (signature_.type) {
    case JType::Boolean:
    case JType::Byte:
    case JType::Char:
    case JType::Short:
    case JType::Int: {
      jint word = 0;
      // JVMTI reads all five types as a 32-bit int; the casts below keep the low bits, so a word
      // of 300 read as a byte gives 44.
      error = jvmti()->GetLocalInt(context.thread, context.frame_depth, slot_, &word);
      if (signature_.type == JType::Boolean) value = JVariant::Boolean(word != 0);
      if (signature_.type == JType::Byte) value = JVariant::Byte(static_cast<jbyte>(word));
      if (signature_.type == JType::Char) value = JVariant::Char(static_cast<jchar>(word));
      if (signature_.type == JType::Short) value = JVariant::Short(static_cast<jshort>(word));
      if (signature_.type == JType::Int) value = JVariant::Int(word);
      break;
    }
    case JType::Long: {
      jlong word = 0;
      // JVMTI takes the first of the two slots of a long or double, so no offset is added here.
      error = jvmti()->GetLocalLong(context.thread, context.frame_depth, slot_, &word);
      value = JVariant::Long(word);
      break;
    }
    case JType::Float: {
      jfloat word = 0;
      error = jvmti()->GetLocalFloat(context.thread, context.frame_depth, slot_, &word);
      value = JVariant::Float(word);
      break;
    }
    case JType::Double: {
      jdouble word = 0;
      error = jvmti()->GetLocalDouble(context.thread, context.frame_depth, slot_, &word);
      value = JVariant::Double(word);
      break;
    }
    case JType::Object: {
      jobject object = nullptr;
      error = jvmti()->GetLocalObject(context.thread, context.frame_depth, slot_, &object);
      // JVMTI hands back a new local reference, which the variant takes over; a null variable is
      // still a successful read.
      if (error == JVMTI_ERROR_NONE)
        value = JVariant::AttachRef(JVariant::ReferenceKind::Local, object);
      break;
    }
    case JType::Void:
      return InternalErrorMessage("local_variable_reader", 1);
  }
  // On failure the primitive cases have already wrapped their initial zero; returning here keeps
  // it from passing for a real value.
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "Failed to read local variable " << name_ << ", error: " << error;
    return InternalErrorMessage("local_variable_reader", 2);
  }
  return value;
}

}  // namespace zuraradi::zuvo
