/*
 * Resolves a Java method call when the expression is compiled and passes it to the method caller
 * when it is evaluated. Compile handles the arguments first, because the overload choice reads
 * their static types, and then tries the possible receivers until one step reports the call as
 * settled. The winning step stores the method in method_ and its return type in static_type_.
 * Evaluate uses the stored method without looking anything up again, so it must follow a Compile
 * that returned true.
 */
#include "zuraradi/zuvo/debuglets/java/method_call_evaluator.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

namespace {

// The unit name and a site number become the parameters of an internal error, as in
// "method_call_evaluator 392" when there is no caller. The numbers are fixed labels that tests
// compare as text.
constexpr char kMethodCallEvaluatorUnit[] = "method_call_evaluator";
constexpr int kMethodCallBadSignatureSite = 210;
constexpr int kMethodCallNoReceiverSite = 375;
constexpr int kMethodCallNoCallerSite = 392;
constexpr int32_t kBridgeModifier = 0x0040;  // ACC_BRIDGE

// Messages that say only that a name was not found: when nothing matched, a more telling message
// of the other receiver kind wins over them.
bool IsNameNotFoundMessage(const FormatMessageModel& message) {
  return message.format == StaticFieldNotFound || message.format == InvalidIdentifier;
}

}  // namespace

MethodCallEvaluator::MethodCallEvaluator(
    std::string method_name, std::unique_ptr<ExpressionEvaluator> instance_source,
    std::string possible_class_name, std::vector<std::unique_ptr<ExpressionEvaluator>> arguments)
    : method_name_(std::move(method_name)),
      instance_source_(std::move(instance_source)),
      possible_class_name_(std::move(possible_class_name)),
      arguments_(std::move(arguments)) {}

// Returns true only when a step has settled the call and left its error empty. A settled call with
// an error stops the search as firmly as a success does.
bool MethodCallEvaluator::Compile(ReadersFactory* readers_factory,
                                  FormatMessageModel* error_message) {
  std::string argument_types;
  for (const auto& argument : arguments_) {
    if (!argument->Compile(readers_factory, error_message)) return false;
    if (!argument_types.empty()) argument_types += ", ";
    argument_types += TypeNameFromSignature(argument->GetStaticType());
  }
  LOG(INFO) << "Compiling method call " << method_name_ << "(" << argument_types << ")";

  *error_message = FormatMessageModel{};
  // The two readings of the text before the dot keep separate errors, so that the more telling one
  // can be picked once both have failed.
  FormatMessageModel instance_error;
  FormatMessageModel static_error;
  bool matched = false;
  if (instance_source_ != nullptr) {
    MatchInstanceSourceMethod(readers_factory, &matched, &instance_error);
    if (matched) {
      *error_message = instance_error;
      return error_message->format.empty();
    }
  } else if (possible_class_name_.empty()) {
    // The reader is null when there is no "this", and the static lookup below is then the only
    // one. If a static method wins although "this" exists, the reader stays set but is not used,
    // since EvaluateSourceObject tests for a static method first.
    local_instance_reader_ = readers_factory->CreateLocalInstanceReader();
    if (local_instance_reader_ != nullptr) {
      MatchMethods(readers_factory, readers_factory->FindLocalInstanceMethods(method_name_),
                   &matched, error_message);
      if (matched) return error_message->format.empty();
    }
    MatchMethods(readers_factory, readers_factory->FindStaticMethods(method_name_), &matched,
                 error_message);
    if (matched) return error_message->format.empty();
  }

  if (!possible_class_name_.empty()) {
    MatchExplicitStaticMethod(readers_factory, &matched, &static_error);
    if (matched) {
      *error_message = static_error;
      return error_message->format.empty();
    }
    // Replaces whatever the unsettled step left behind. From here on static_error is not one of
    // the name-not-found messages, so it wins below unless the instance reading has a more telling
    // error of its own.
    static_error = FormatMessageModel{StaticMethodNotFound, {method_name_, possible_class_name_}};
  }

  // For "Helper.bar()", where Helper is no variable, the instance error says only that a name is
  // missing, so the static error is reported. For "nosuch()" both errors are empty and the last
  // branch names the evaluation point's class.
  if (!instance_error.format.empty() && !IsNameNotFoundMessage(instance_error)) {
    *error_message = instance_error;
  } else if (!static_error.format.empty() && !IsNameNotFoundMessage(static_error)) {
    *error_message = static_error;
  } else if (instance_source_ != nullptr && possible_class_name_.empty() &&
             !instance_error.format.empty()) {
    // A call on a value that names no class: the value's own failure, never a method of the
    // evaluation point's class.
    *error_message = instance_error;
  } else {
    *error_message = FormatMessageModel{
        ImplicitMethodNotFound, {method_name_, readers_factory->GetEvaluationPointClassName()}};
  }
  return false;
}

void MethodCallEvaluator::MatchInstanceSourceMethod(ReadersFactory* readers_factory, bool* matched,
                                                    FormatMessageModel* error) {
  *matched = false;
  // A text that does not compile as an expression may still name a class.
  if (!instance_source_->Compile(readers_factory, error)) return;
  const JSignature& source_type = instance_source_->GetStaticType();
  if (source_type.type == JType::Object) {
    std::vector<ClassMetadataReader::Method> candidates;
    if (!readers_factory->FindInstanceMethods(source_type.object_signature, method_name_,
                                              &candidates, error)) {
      // The class is not loaded. Without a message nothing is settled: a call must never
      // compile without a method.
      *matched = !error->format.empty();
      return;
    }
    MatchMethods(readers_factory, candidates, matched, error);
    // MatchMethods leaves an empty list unsettled, which would let Compile go on to read the same
    // text as a class name. The text has compiled as a value here, so the call is settled with an
    // error instead.
    if (candidates.empty()) {
      *error = FormatMessageModel{InstanceMethodNotFound,
                                  {method_name_, TypeNameFromSignature(source_type)}};
      *matched = true;
    }
    // An array's clone is an array of its own type.
    if (*matched && error->format.empty() && IsArrayObjectType(source_type) &&
        method_.name == "clone" && method_.signature == "()Ljava/lang/Object;") {
      // MatchMethods has just set the static type to Object from the signature, so this assignment
      // has to come after it. For an int[] receiver the type becomes "[I".
      static_type_ = source_type;
    }
    return;
  }
  // A source of type void gets neither a match nor an error here, which leaves the class-name
  // reading or the final message of Compile to decide.
  if (source_type.type != JType::Void) {
    *error = FormatMessageModel{MethodCallOnPrimitiveType,
                                {method_name_, TypeNameFromSignature(source_type)}};
    *matched = true;
  }
}

void MethodCallEvaluator::MatchExplicitStaticMethod(ReadersFactory* readers_factory, bool* matched,
                                                    FormatMessageModel* error) {
  std::vector<ClassMetadataReader::Method> candidates;
  if (!readers_factory->FindStaticMethods(possible_class_name_, method_name_, &candidates, error)) {
    // Not found, not loaded or ambiguous: the factory's message stands. Without a message nothing
    // is settled: a call must never compile without a method.
    *matched = !error->format.empty();
    return;
  }
  // An empty candidate list stays unsettled without an error, and Compile then reports the static
  // method as undefined for the named class.
  MatchMethods(readers_factory, candidates, matched, error);
}

void MethodCallEvaluator::MatchMethods(ReadersFactory* readers_factory,
                                       const std::vector<ClassMetadataReader::Method>& candidates,
                                       bool* matched, FormatMessageModel* error) {
  if (candidates.empty()) {
    *matched = false;
    return;
  }
  *matched = true;
  // A bridge method that the compiler added for an override (String's compareTo(Object) beside
  // compareTo(String)) fits wherever the method it bridges to does: it is taken only when no other
  // method fits.
  int fits = 0;
  // Both pointers refer to elements of the caller's vector, so the chosen method is copied into
  // method_ before returning.
  const ClassMetadataReader::Method* fit = nullptr;
  int bridge_fits = 0;
  const ClassMetadataReader::Method* bridge_fit = nullptr;
  for (const ClassMetadataReader::Method& candidate : candidates) {
    if (!MatchMethod(readers_factory, candidate)) continue;
    LOG(INFO) << "Method matched, class: " << TypeNameFromSignature(candidate.class_signature)
              << ", signature: " << candidate.signature;
    // Take compareTo with a String argument on a String: compareTo(String) gives fits = 1 and the
    // bridge compareTo(Object) gives bridge_fits = 1. Counted together they would make 2 and the
    // call would be ambiguous; counted apart, compareTo(String) is chosen.
    if ((candidate.modifiers & kBridgeModifier) != 0) {
      ++bridge_fits;
      bridge_fit = &candidate;
      continue;
    }
    ++fits;
    fit = &candidate;
  }
  // Falling back takes over the count as well as the pointer, so two fitting bridges are still
  // reported as ambiguous.
  if (fits == 0) {
    fits = bridge_fits;
    fit = bridge_fit;
  }
  // The wording depends on how many methods share the name, not on how many came close to fitting.
  if (fits == 0) {
    *error =
        FormatMessageModel{candidates.size() == 1 ? MethodCallArgumentsMismatchSingleCandidate
                                                  : MethodCallArgumentsMismatchMultipleCandidates,
                           {method_name_}};
    return;
  }
  if (fits > 1) {
    *error = FormatMessageModel{AmbiguousMethodCall, {method_name_}};
    return;
  }
  JMethodSignature signature;
  if (!ParseJMethodSignature(fit->signature, &signature)) {
    *error = InternalErrorMessage(kMethodCallEvaluatorUnit, kMethodCallBadSignatureSite);
    return;
  }
  // Both fields are set together and after the error returns, so a failed match leaves them as
  // they were.
  method_ = *fit;
  static_type_ = signature.return_type;
}

bool MethodCallEvaluator::MatchMethod(ReadersFactory* readers_factory,
                                      const ClassMetadataReader::Method& candidate) {
  JMethodSignature signature;
  // A signature that cannot be parsed only rules out this candidate; the others are still tried.
  // The size check that follows keeps the index in the loop within both lists.
  if (!ParseJMethodSignature(candidate.signature, &signature)) return false;
  if (signature.arguments.size() != arguments_.size()) return false;
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (!MatchArgument(readers_factory, signature.arguments[i], *arguments_[i])) return false;
  }
  return true;
}

bool MethodCallEvaluator::MatchArgument(ReadersFactory* readers_factory,
                                        const JSignature& parameter,
                                        const ExpressionEvaluator& argument) {
  const JSignature& argument_type = argument.GetStaticType();
  if (parameter.type == JType::Object && argument_type.type == JType::Object) {
    const std::optional<jobject> static_value = argument.GetStaticValue();
    // Only a static value that is present and null passes at once, whatever the parameter's class.
    // Without one, the declared types decide.
    if (static_value.has_value() && *static_value == nullptr) return true;
    if (readers_factory->IsAssignable(argument_type.object_signature, parameter.object_signature)) {
      return true;
    }
  }
  // Primitives reach this comparison directly and must be equal. With an int and a long argument,
  // max(II) fails on the second parameter and max(JJ) on the first, so no overload of max fits.
  return parameter.type == argument_type.type &&
         parameter.object_signature == argument_type.object_signature;
}

ErrorOr<JVariant> MethodCallEvaluator::EvaluateSourceObject(
    const EvaluationContext& context) const {
  // This test comes first because a static method may have been chosen while an instance source is
  // still held: one that failed to compile and must not be evaluated.
  if (method_.is_static()) return JVariant();
  if (instance_source_ != nullptr) return instance_source_->Evaluate(context);
  if (local_instance_reader_ != nullptr) {
    // "this" is read from the frame of the given context at each evaluation, so nothing is carried
    // over from an earlier one.
    JVariant value;
    FormatMessageModel error;
    if (!ReadLocalVariable(*local_instance_reader_, context, &value, &error)) return error;
    return value;
  }
  // Reached only if the selected method is not static and there is neither an expression before
  // the dot nor a reader for "this".
  return InternalErrorMessage(kMethodCallEvaluatorUnit, kMethodCallNoReceiverSite);
}

ErrorOr<JVariant> MethodCallEvaluator::Evaluate(const EvaluationContext& context) const {
  // A context without a caller (a snapshot taken without a method-caller factory) cannot call.
  if (context.method_caller == nullptr) {
    LOG(ERROR) << "No method caller to call " << method_.name;
    return InternalErrorMessage(kMethodCallEvaluatorUnit, kMethodCallNoCallerSite);
  }
  // The receiver comes before the arguments, as in Java, so when several operands would fail it is
  // the receiver's error that is reported.
  ErrorOr<JVariant> source = EvaluateSourceObject(context);
  if (source.is_error()) return source;
  std::vector<JVariant> arguments;
  arguments.reserve(arguments_.size());
  for (const auto& argument : arguments_) {
    ErrorOr<JVariant> value = argument->Evaluate(context);
    if (value.is_error()) return value;
    arguments.push_back(value.value());
  }
  return context.method_caller->Invoke(method_, source.value(), std::move(arguments));
}

}  // namespace zuraradi::zuvo
