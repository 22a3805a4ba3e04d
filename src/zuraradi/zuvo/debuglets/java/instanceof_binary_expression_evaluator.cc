/*
 * Tests whether the value of an expression is an instance of a named type. Compile checks the
 * source expression first and then turns the type name into a class; Evaluate runs the source anew
 * for each context and passes its value to the chosen procedure. The class and the procedure are
 * set by Compile, so it must succeed before Evaluate is called.
 */
#include "zuraradi/zuvo/debuglets/java/instanceof_binary_expression_evaluator.h"

#include <jvmti.h>

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kInstanceofEvaluatorUnit[] = "instanceof_binary_expression_evaluator";

}  // namespace

InstanceofBinaryExpressionEvaluator::InstanceofBinaryExpressionEvaluator(
    std::unique_ptr<ExpressionEvaluator> source, const std::string& reference_type_name)
    : source_(std::move(source)),
      static_type_{JType::Boolean, ""},
      reference_type_name_(reference_type_name) {}

InstanceofBinaryExpressionEvaluator::~InstanceofBinaryExpressionEvaluator() {
  // Still null when Compile was not called or failed before the class was found.
  if (reference_type_class_ != nullptr) jni()->DeleteGlobalRef(reference_type_class_);
}

bool InstanceofBinaryExpressionEvaluator::Compile(ReadersFactory* readers_factory,
                                                  FormatMessageModel* error_message) {
  if (!source_->Compile(readers_factory, error_message)) return false;
  const JSignature& source_type = source_->GetStaticType();
  // A primitive has no class to test: an int source gives "Reference type required, found int".
  if (source_type.type != JType::Object) {
    *error_message =
        FormatMessageModel{ReferenceTypeNotFound, {TypeNameFromSignature(source_type)}};
    return false;
  }
  jclass cls = readers_factory->FindClassByName(reference_type_name_, error_message);
  if (cls == nullptr) return false;

  computer_ = &InstanceofBinaryExpressionEvaluator::InstanceofComputer;
  // The local reference is deleted below, while later Evaluate calls and the destructor still need
  // the class.
  reference_type_class_ = static_cast<jclass>(jni()->NewGlobalRef(cls));
  bool ok = true;
  char* signature = nullptr;
  if (jvmti()->GetClassSignature(cls, &signature, nullptr) != JVMTI_ERROR_NONE) {
    *error_message = InternalErrorMessage(kInstanceofEvaluatorUnit, 58);
    ok = false;
  } else {
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(signature));
  }
  jni()->DeleteLocalRef(cls);
  return ok;
}

ErrorOr<JVariant> InstanceofBinaryExpressionEvaluator::Evaluate(
    const EvaluationContext& context) const {
  ErrorOr<JVariant> source = source_->Evaluate(context);
  if (source.is_error()) return source;
  return (this->*computer_)(source.value());
}

ErrorOr<JVariant> InstanceofBinaryExpressionEvaluator::InstanceofComputer(
    const JVariant& source) const {
  jobject object = nullptr;
  // Compile admitted only a source of static type Object, so any other value here is an internal
  // error and not the user's.
  if (!source.get(&object)) {
    LOG(ERROR) << "Couldn't extract the source value as an Object: " << source.ToString(false);
    return InternalErrorMessage(kInstanceofEvaluatorUnit, 81);
  }
  // JNI counts null as an instance of every class; Java does not.
  if (object == nullptr) return JVariant::Boolean(JNI_FALSE);
  return JVariant::Boolean(jni()->IsInstanceOf(object, reference_type_class_));
}

}  // namespace zuraradi::zuvo
