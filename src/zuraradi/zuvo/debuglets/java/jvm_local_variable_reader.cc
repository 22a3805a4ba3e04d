/*
 * Reads one local variable from its slot in a Java stack frame, given its entry in a
 * local-variable table. ReadValue tries its sources in a fixed order: the stored read error, the
 * interpreted frame in the context, then the JVMTI accessor for the variable's type. ReadLiveValue
 * asks the live frames alone and has no JVMTI fallback. Neither read looks at the code location,
 * so whether the variable is in scope is a separate question, put to IsDefinedAtLocation. The
 * fields are const, so a reader does not change once built.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_local_variable_reader.h"

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/interpreted_frame.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/live_frames.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kLocalVariableReaderUnit[] = "jvm_local_variable_reader";

}  // namespace

// The name is tested for null before the string is built, because building a std::string from a
// null pointer is undefined.
JvmLocalVariableReader::JvmLocalVariableReader(const jvmtiLocalVariableEntry& entry,
                                               bool is_argument, bool is_read_error,
                                               const FormatMessageModel& read_error)
    : is_argument_(is_argument),
      name_(entry.name == nullptr ? "" : entry.name),
      signature_(JSignatureFromSignature(entry.signature)),
      start_location_(entry.start_location),
      length_(entry.length),
      slot_(entry.slot),
      is_read_error_(is_read_error),
      read_error_(read_error) {}

std::unique_ptr<LocalVariableReader> JvmLocalVariableReader::Clone() const {
  // Const fields rule out assignment but not copy construction, which is what this uses.
  return std::make_unique<JvmLocalVariableReader>(*this);
}

bool JvmLocalVariableReader::IsDefinedAtLocation(jlocation location) const {
  // This has to come before the range test: with -1 the end would fall before the start and no
  // location would match.
  if (length_ == -1) return true;
  // The end is excluded: start 10 and length 5 accept 10 to 14 and reject 15.
  return start_location_ <= location &&
         location < start_location_ + static_cast<jlocation>(length_);
}

bool JvmLocalVariableReader::ReadLiveValue(const LiveFrames& frames, jint depth,
                                           JVariant* result) const {
  // There is no error parameter here, so the stored message is not passed on; the caller sees only
  // false.
  if (is_read_error_) return false;
  return frames.Read(depth, slot_, signature_.type, result);
}

bool JvmLocalVariableReader::ReadValue(const EvaluationContext& context, JVariant* result,
                                       FormatMessageModel* error) const {
  if (is_read_error_) {
    *error = read_error_;
    return false;
  }
  // A false from the interpreted frame is not a failure; it only sends the read on to JVMTI below.
  if (context.interpreted_frame != nullptr &&
      context.interpreted_frame->Read(slot_, signature_.type, result)) {
    return true;
  }
  jvmtiEnv* env = jvmti();
  jvmtiError code = JVMTI_ERROR_NONE;
  switch (signature_.type) {
    case JType::Void:
      LOG(ERROR) << "'void' type is unexpected";
      *error = InternalErrorMessage(kLocalVariableReaderUnit, 72);
      return false;
    case JType::Boolean:
    case JType::Byte:
    case JType::Char:
    case JType::Short:
    // The JVM keeps these five types in a full int slot, so the word is narrowed afterwards by
    // type: a byte variable whose word is 511 reads as -1.
    case JType::Int: {
      jint word = 0;
      code = env->GetLocalInt(context.thread, context.frame_depth, slot_, &word);
      if (code != JVMTI_ERROR_NONE) {
        LOG(ERROR) << "GetLocalInt failed, error: " << code;
        *error = InternalErrorMessage(kLocalVariableReaderUnit, 88);
        return false;
      }
      *result = JVariant::FromIntSlot(signature_.type, word);
      return true;
    }
    // A long takes two slots, and slot_ is the first of them.
    case JType::Long: {
      jlong word = 0;
      code = env->GetLocalLong(context.thread, context.frame_depth, slot_, &word);
      if (code != JVMTI_ERROR_NONE) {
        LOG(ERROR) << "GetLocalLong failed, error: " << code;
        *error = InternalErrorMessage(kLocalVariableReaderUnit, 128);
        return false;
      }
      *result = JVariant::Long(word);
      return true;
    }
    case JType::Float: {
      jfloat word = 0;
      code = env->GetLocalFloat(context.thread, context.frame_depth, slot_, &word);
      if (code != JVMTI_ERROR_NONE) {
        LOG(ERROR) << "GetLocalFloat failed, error: " << code;
        *error = InternalErrorMessage(kLocalVariableReaderUnit, 145);
        return false;
      }
      *result = JVariant::Float(word);
      return true;
    }
    case JType::Double: {
      jdouble word = 0;
      code = env->GetLocalDouble(context.thread, context.frame_depth, slot_, &word);
      if (code != JVMTI_ERROR_NONE) {
        LOG(ERROR) << "GetLocalDouble failed, error: " << code;
        *error = InternalErrorMessage(kLocalVariableReaderUnit, 162);
        return false;
      }
      *result = JVariant::Double(word);
      return true;
    }
    case JType::Object: {
      jobject object = nullptr;
      code = env->GetLocalObject(context.thread, context.frame_depth, slot_, &object);
      if (code != JVMTI_ERROR_NONE) {
        LOG(ERROR) << "GetLocalObject failed, error: " << code;
        *error = InternalErrorMessage(kLocalVariableReaderUnit, 179);
        return false;
      }
      // GetLocalObject creates a new JNI local reference, handed to the result here; it is valid
      // only on this thread and within the current native frame. A variable that holds null is a
      // successful read.
      result->attach_ref(JVariant::ReferenceKind::Local, object);
      return true;
    }
  }
  return false;
}

}  // namespace zuraradi::zuvo
