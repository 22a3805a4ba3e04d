/*
 * Reads one static Java field through JNI for a class that may be unloaded at any time. A reader
 * keeps only a weak reference to the class, and each read turns it into a strong local reference
 * before the field id is used. Failures come back as false with a message in `error`: a stored
 * lookup error first, then a released reference, then an unloaded class.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_static_field_reader.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_field_value.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kStaticFieldReaderUnit[] = "jvm_static_field_reader";

// A weak reference: the reader must not keep its class loaded (a reader lives as long as the
// metadata of a class whose objects were once captured).
jweak NewStaticFieldClassRef(jobject cls) {
  return cls == nullptr ? nullptr : jni()->NewWeakGlobalRef(cls);
}

}  // namespace

JvmStaticFieldReader::JvmStaticFieldReader(jclass cls, std::string name, jfieldID field_id,
                                           JSignature signature, bool is_read_error,
                                           FormatMessageModel read_error)
    : cls_(NewStaticFieldClassRef(cls)),
      name_(std::move(name)),
      signature_(std::move(signature)),
      field_id_(field_id),
      is_read_error_(is_read_error),
      read_error_(std::move(read_error)) {}

// Copying a released reader yields a released copy, because a null `cls_` stays null; the other
// fields are copied as they are.
JvmStaticFieldReader::JvmStaticFieldReader(const JvmStaticFieldReader& other)
    : cls_(NewStaticFieldClassRef(other.cls_)),
      name_(other.name_),
      signature_(other.signature_),
      field_id_(other.field_id_),
      is_read_error_(other.is_read_error_),
      read_error_(other.read_error_) {}

JvmStaticFieldReader::~JvmStaticFieldReader() { ReleaseRef(); }

// Setting `cls_` to null makes a second call harmless, which the destructor relies on after an
// explicit release.
void JvmStaticFieldReader::ReleaseRef() {
  if (cls_ == nullptr) return;
  jni()->DeleteWeakGlobalRef(cls_);
  cls_ = nullptr;
}

std::unique_ptr<StaticFieldReader> JvmStaticFieldReader::Clone() const {
  return std::make_unique<JvmStaticFieldReader>(*this);
}

bool JvmStaticFieldReader::ReadValue(JVariant* result, FormatMessageModel* error) const {
  // Tested before `cls_`, so a reader built with an error still reports that error after
  // ReleaseRef.
  if (is_read_error_) {
    *error = read_error_;
    return false;
  }
  if (cls_ == nullptr) {
    LOG(WARNING) << "Java class not available to read static field";
    *error = InternalErrorMessage(kStaticFieldReaderUnit, 77);
    return false;
  }
  // Held strongly for the read: the field id is valid while the class is.
  JniLocalRef cls(jni()->NewLocalRef(cls_));
  // NewLocalRef gives null for a weak reference whose object was collected.
  if (cls == nullptr) {
    LOG(WARNING) << "The class of static field " << name_ << " was unloaded";
    *error = InternalErrorMessage(kStaticFieldReaderUnit, 90);
    return false;
  }
  if (ReadJniFieldValue(jni(), kStaticFieldGetters, static_cast<jclass>(cls.get()), field_id_,
                        signature_.type, result)) {
    return true;
  }
  LOG(ERROR) << "'void' type is unexpected";
  *error = InternalErrorMessage(kStaticFieldReaderUnit, 84);
  return false;
}

}  // namespace zuraradi::zuvo
