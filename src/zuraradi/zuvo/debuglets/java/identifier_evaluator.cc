/*
 * Resolves a bare name in an expression and reads its value. Compile tries a local variable, then
 * "this" and its fields, then a static field; the first match fixes the static type, the readers
 * and a pointer to the member function that will read the value. Evaluate merely calls through
 * that pointer, so it needs a Compile that returned true.
 */
#include "zuraradi/zuvo/debuglets/java/identifier_evaluator.h"

#include <utility>

#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kIdentifierEvaluatorUnit[] = "identifier_evaluator";

// Tells a plain "no such name" from a message that says more about why a lookup failed.
bool IsIdentifierNotFoundMessage(const FormatMessageModel& message) {
  return message.format == InvalidIdentifier;
}

}  // namespace

IdentifierEvaluator::IdentifierEvaluator(std::string identifier_name)
    : identifier_name_(std::move(identifier_name)) {}

IdentifierEvaluator::~IdentifierEvaluator() {
  // Null unless the name was resolved to a static field.
  if (static_field_reader_ != nullptr) static_field_reader_->ReleaseRef();
}

bool IdentifierEvaluator::Compile(ReadersFactory* readers_factory,
                                  FormatMessageModel* error_message) {
  *error_message = FormatMessageModel{};
  FormatMessageModel local_error, instance_error, static_error;

  // Locals come first, so a local variable hides a field of the same name.
  local_variable_reader_ =
      readers_factory->CreateLocalVariableReader(identifier_name_, &local_error);
  if (local_variable_reader_ != nullptr) {
    static_type_ = local_variable_reader_->GetStaticType();
    computer_ = &IdentifierEvaluator::LocalVariableComputer;
    return true;
  }

  // Null is allowed for here; the lookup then goes straight on to static fields.
  std::unique_ptr<LocalVariableReader> this_reader = readers_factory->CreateLocalInstanceReader();
  // "this" itself, also where the method has no local-variable table to name it.
  if (this_reader != nullptr && identifier_name_ == "this") {
    local_variable_reader_ = std::move(this_reader);
    static_type_ = local_variable_reader_->GetStaticType();
    computer_ = &IdentifierEvaluator::LocalVariableComputer;
    return true;
  }
  if (this_reader != nullptr) {
    InstanceFieldReadersChain chain = CreateInstanceFieldReadersChain(
        readers_factory, this_reader->GetStaticType().object_signature, identifier_name_,
        &instance_error);
    if (!chain.empty()) {
      // The reader of "this" is kept because evaluation starts from that object. It is moved only
      // once a chain is found, after its static type was used to look for one.
      local_variable_reader_ = std::move(this_reader);
      instance_fields_chain_ = std::move(chain);
      // Walking the chain ends at its last field, so that field gives the type of the whole
      // expression.
      static_type_ = instance_fields_chain_.back()->GetStaticType();
      computer_ = &IdentifierEvaluator::ImplicitInstanceFieldComputer;
      return true;
    }
    // The name is simply no field of "this".
    if (instance_error.format == InstanceFieldNotFound) instance_error = FormatMessageModel{};
  }

  static_field_reader_ = readers_factory->CreateStaticFieldReader(identifier_name_, &static_error);
  if (static_field_reader_ != nullptr) {
    static_type_ = static_field_reader_->GetStaticType();
    computer_ = &IdentifierEvaluator::StaticFieldComputer;
    return true;
  }

  // The first specific message wins, in lookup order. If the local lookup reports
  // InvalidIdentifier and the static one something else, the static message is returned; if none
  // is specific, the name is reported as an invalid identifier.
  for (FormatMessageModel* candidate : {&local_error, &instance_error, &static_error}) {
    if (!candidate->format.empty() && !IsIdentifierNotFoundMessage(*candidate)) {
      *error_message = std::move(*candidate);
      return false;
    }
  }
  *error_message = FormatMessageModel{InvalidIdentifier, {identifier_name_}};
  return false;
}

ErrorOr<JVariant> IdentifierEvaluator::Evaluate(const EvaluationContext& context) const {
  return (this->*computer_)(context);
}

ErrorOr<JVariant> IdentifierEvaluator::LocalVariableComputer(
    const EvaluationContext& context) const {
  JVariant value;
  FormatMessageModel error;
  if (!ReadLocalVariable(*local_variable_reader_, context, &value, &error)) return error;
  return value;
}

// Reads "this" from the frame first, then follows the fields from it; a failure to read "this" is
// returned before any field is touched.
ErrorOr<JVariant> IdentifierEvaluator::ImplicitInstanceFieldComputer(
    const EvaluationContext& context) const {
  JVariant value;
  FormatMessageModel error;
  if (!ReadLocalVariable(*local_variable_reader_, context, &value, &error)) return error;
  return ReadInstanceFieldsChain(std::move(value), instance_fields_chain_, kIdentifierEvaluatorUnit,
                                 153);
}

// The context is unused, as a static field needs neither a frame nor an object.
ErrorOr<JVariant> IdentifierEvaluator::StaticFieldComputer(const EvaluationContext&) const {
  JVariant value;
  FormatMessageModel error;
  if (!static_field_reader_->ReadValue(&value, &error)) return error;
  return value;
}

}  // namespace zuraradi::zuvo
