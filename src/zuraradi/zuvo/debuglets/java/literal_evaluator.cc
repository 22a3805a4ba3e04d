/*
 * Serves a literal from the value fixed at construction: as a raw word for compile-time matching,
 * and as a copy at each evaluation.
 */
#include "zuraradi/zuvo/debuglets/java/literal_evaluator.h"

#include <cstring>
#include <utility>

namespace zuraradi::zuvo {

LiteralEvaluator::LiteralEvaluator(JVariant value, JSignature static_type)
    : value_(std::move(value)), static_type_(std::move(static_type)) {}

bool LiteralEvaluator::Compile(ReadersFactory*, FormatMessageModel*) { return true; }

// The result is a real reference only for an object. An int 5 comes back as a pointer-sized bit
// pattern, and an int 0 looks the same as null, so the static type must tell them apart.
std::optional<jobject> LiteralEvaluator::GetStaticValue() const {
  // The word as the value's union holds it: the primitive in its low bytes, zeros above.
  jvalue word{};
  switch (value_.type()) {
    case JType::Boolean:
      value_.get(&word.z);
      break;
    case JType::Byte:
      value_.get(&word.b);
      break;
    case JType::Char:
      value_.get(&word.c);
      break;
    case JType::Short:
      value_.get(&word.s);
      break;
    case JType::Int:
      value_.get(&word.i);
      break;
    case JType::Long:
      value_.get(&word.j);
      break;
    case JType::Float:
      value_.get(&word.f);
      break;
    case JType::Double:
      value_.get(&word.d);
      break;
    case JType::Object:
      value_.get(&word.l);
      break;
    case JType::Void:
      break;
  }
  jobject reference;
  // Copies the bytes because the union member last written need not be the reference.
  std::memcpy(&reference, &word, sizeof(reference));
  return reference;
}

ErrorOr<JVariant> LiteralEvaluator::Evaluate(const EvaluationContext&) const {
  return JVariant(value_);
}

}  // namespace zuraradi::zuvo
