/*
 * Resolves a member access at compile time to one of three ways of reading it: array length, a
 * chain of instance field readers, or a static field reader. Compile tries the instance reading
 * before the static one, and the first that succeeds sets both the static type and the computer.
 * Evaluate only dispatches to that computer, so it must follow a successful Compile.
 */
#include "zuraradi/zuvo/debuglets/java/field_evaluator.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kFieldEvaluatorUnit[] = "field_evaluator";

}  // namespace

FieldEvaluator::FieldEvaluator(std::unique_ptr<ExpressionEvaluator> instance_source,
                               std::string identifier_path, std::string possible_class_name,
                               std::string identifier_name)
    : instance_source_(std::move(instance_source)),
      identifier_path_(std::move(identifier_path)),
      possible_class_name_(std::move(possible_class_name)),
      identifier_name_(std::move(identifier_name)) {}

FieldEvaluator::~FieldEvaluator() {
  // The reader exists only if the static reading was reached and succeeded; its reference is
  // released before the unique_ptr deletes it.
  if (static_field_reader_ != nullptr) static_field_reader_->ReleaseRef();
}

bool FieldEvaluator::Compile(ReadersFactory* readers_factory, FormatMessageModel* error_message) {
  // Each attempt writes its own message, because a failed instance reading is no error when the
  // static reading succeeds.
  FormatMessageModel instance_error, static_error;
  if (CompileInstanceField(readers_factory, &instance_error)) return true;
  if (CompileStaticField(readers_factory, &static_error)) return true;
  for (FormatMessageModel* candidate : {&instance_error, &static_error}) {
    // A specific message beats the generic one, and the instance reading's comes first. For a
    // field `size` on an int, instance_error says that the primitive type has no such field and is
    // reported whatever the static attempt said. If neither is specific, the whole path is
    // reported as unknown.
    if (!candidate->format.empty() && candidate->format != InvalidIdentifier) {
      *error_message = std::move(*candidate);
      return false;
    }
  }
  *error_message = FormatMessageModel{InvalidIdentifier, {identifier_path_}};
  return false;
}

bool FieldEvaluator::CompileInstanceField(ReadersFactory* readers_factory,
                                          FormatMessageModel* error_message) {
  // Failure here is normal for "java.lang.Integer.MAX_VALUE", where the text before the dot names
  // a class and not a value; Compile then goes on to the static reading.
  if (!instance_source_->Compile(readers_factory, error_message)) return false;
  const JSignature& source_type = instance_source_->GetStaticType();
  // Tested before the field lookup because an array's length is not a field of its class and is
  // read through JNI.
  if (identifier_name_ == "length" && IsArrayObjectType(source_type)) {
    static_type_ = JSignature{JType::Int, ""};
    computer_ = &FieldEvaluator::ArrayLengthComputer;
    return true;
  }
  if (source_type.type == JType::Object && !source_type.object_signature.empty()) {
    InstanceFieldReadersChain chain = CreateInstanceFieldReadersChain(
        readers_factory, source_type.object_signature, identifier_name_, error_message);
    if (chain.empty()) return false;
    instance_fields_chain_ = std::move(chain);
    // The last reader of the chain yields the final value, so its type is the type of the whole
    // expression.
    static_type_ = instance_fields_chain_.back()->GetStaticType();
    computer_ = &FieldEvaluator::InstanceFieldComputer;
    return true;
  }
  if (source_type.type == JType::Object) {
    LOG(ERROR) << "Signature of source object not available";
    *error_message = FormatMessageModel{InstanceFieldNotFound,
                                        {identifier_name_, TypeNameFromSignature(source_type)}};
    return false;
  }
  *error_message = FormatMessageModel{PrimitiveTypeField,
                                      {TypeNameFromSignature(source_type), identifier_name_}};
  return false;
}

bool FieldEvaluator::CompileStaticField(ReadersFactory* readers_factory,
                                        FormatMessageModel* error_message) {
  // Leaves the message empty, which Compile skips when it chooses what to report.
  if (possible_class_name_.empty()) return false;
  static_field_reader_ = readers_factory->CreateStaticFieldReader(possible_class_name_,
                                                                  identifier_name_, error_message);
  if (static_field_reader_ == nullptr) return false;
  static_type_ = static_field_reader_->GetStaticType();
  computer_ = &FieldEvaluator::StaticFieldComputer;
  return true;
}

ErrorOr<JVariant> FieldEvaluator::Evaluate(const EvaluationContext& context) const {
  return (this->*computer_)(context);
}

ErrorOr<JVariant> FieldEvaluator::ArrayLengthComputer(const EvaluationContext& context) const {
  ErrorOr<JVariant> source = instance_source_->Evaluate(context);
  // An operand's error is passed on unchanged, so the user sees the first cause.
  if (source.is_error()) return source;
  jobject array = nullptr;
  // Compile accepted only an array type here, so a value that is not an object breaks the
  // evaluator contract and is reported as an internal error.
  if (!source.value().get(&array)) return InternalErrorMessage(kFieldEvaluatorUnit, 286);
  // GetArrayLength must not be given null, so a null array becomes a user message first.
  if (array == nullptr) return UserMessage(NullPointerDereference);
  return JVariant::Int(jni()->GetArrayLength(static_cast<jarray>(array)));
}

ErrorOr<JVariant> FieldEvaluator::InstanceFieldComputer(const EvaluationContext& context) const {
  ErrorOr<JVariant> source = instance_source_->Evaluate(context);
  if (source.is_error()) return source;
  // The chain gets its own copy of the value, since `source` gives only const access to the one it
  // holds.
  return ReadInstanceFieldsChain(JVariant(source.value()), instance_fields_chain_,
                                 kFieldEvaluatorUnit, 256);
}

// Does not evaluate instance_source_, which may have failed to compile when this computer was
// chosen.
ErrorOr<JVariant> FieldEvaluator::StaticFieldComputer(const EvaluationContext&) const {
  JVariant value;
  FormatMessageModel error;
  if (!static_field_reader_->ReadValue(&value, &error)) return error;
  return value;
}

}  // namespace zuraradi::zuvo
