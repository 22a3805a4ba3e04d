/*
 * Shows an object as text by invoking its toString through the method caller and storing the
 * outcome as the only member, either the string or the error.
 */
#include "zuraradi/zuvo/debuglets/java/stringable_type_evaluator.h"

#include <utility>

#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"

namespace zuraradi::zuvo {

// Described on Object, so one description serves BigDecimal, BigInteger and their subclasses.
StringableTypeEvaluator::StringableTypeEvaluator()
    : to_string_{JSignature{JType::Object, "Ljava/lang/Object;"}, "toString",
                 "()Ljava/lang/String;", 0} {}

bool StringableTypeEvaluator::IsSupported(jclass cls) {
  return IsClassAssignableTo(cls, BoundProxyClass(jniproxy::BigDecimal())) ||
         IsClassAssignableTo(cls, BoundProxyClass(jniproxy::BigInteger()));
}

void StringableTypeEvaluator::Evaluate(MethodCaller* method_caller,
                                       const ClassMetadataReader::Entry&, jobject obj, bool,
                                       std::vector<NamedJVariant>* members) {
  // Whatever the caller left in the vector is dropped, so both outcomes end with exactly one
  // member.
  members->clear();
  ErrorOr<JVariant> text = method_caller->Invoke(to_string_, JVariant::BorrowedRef(obj), {});
  if (text.is_error()) {
    members->push_back(ErrorMember(text.error_message()));
    return;
  }
  NamedJVariant member;
  member.name = "toString";
  member.value = text.value();
  // A local reference would end with its JNI frame; a global one lets the member outlive this
  // call.
  member.value.change_ref_type(JVariant::ReferenceKind::Global);
  members->push_back(std::move(member));
}

}  // namespace zuraradi::zuvo
