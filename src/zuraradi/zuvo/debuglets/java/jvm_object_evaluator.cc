/*
 * Turns a Java object into a list of named members by choosing a printer for its class. Evaluate
 * reads the class metadata, returns an immutable value object as a single member without a
 * printer, and otherwise runs the printer that SelectEvaluator picks. If that printer gives
 * nothing usable, the field printer takes its place. Failures are reported as an error member in
 * the list, not through a return value. Initialize has to run first, since the printers are null
 * until then.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_object_evaluator.h"

#include <jni.h>

#include <memory>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/array_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/generic_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/iterable_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/map_entry_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/map_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"
#include "zuraradi/zuvo/debuglets/java/stringable_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/value_formatter.h"

namespace zuraradi::zuvo {

namespace {

// The unit named by this file's internal errors.
constexpr char kObjectEvaluatorUnit[] = "jvm_object_evaluator";

// Whether a printer's result can be shown: not empty, and not one error other than a Java
// exception thrown by the method called (a refusal, a spent quota or a null result gives way to
// the object's fields).
bool IsUsablePrinterResult(const std::vector<NamedJVariant>& members) {
  if (members.empty()) return false;
  // Two or more members count as usable whatever their statuses, so a partial result with an error
  // in it is kept.
  if (members.size() > 1) return true;
  const StatusMessageModel& status = members[0].status;
  // A lone note passes because it is not an error. A lone error passes only for a Java exception,
  // which therefore stays visible instead of being replaced by fields.
  return !status.is_error || status.description.format == MethodCallExceptionOccurred;
}

}  // namespace

void JvmObjectEvaluator::Initialize(const Options& options) {
  generic_ = std::make_unique<GenericTypeEvaluator>();
  // SelectEvaluator finds these slots with the same cast, so the template argument has to match
  // the JType that indexes it. The array printers and the field printer do not depend on the
  // options.
  arrays_[static_cast<size_t>(JType::Boolean)] = std::make_unique<ArrayTypeEvaluator<jboolean>>();
  arrays_[static_cast<size_t>(JType::Byte)] = std::make_unique<ArrayTypeEvaluator<jbyte>>();
  arrays_[static_cast<size_t>(JType::Char)] = std::make_unique<ArrayTypeEvaluator<jchar>>();
  arrays_[static_cast<size_t>(JType::Short)] = std::make_unique<ArrayTypeEvaluator<jshort>>();
  arrays_[static_cast<size_t>(JType::Int)] = std::make_unique<ArrayTypeEvaluator<jint>>();
  arrays_[static_cast<size_t>(JType::Long)] = std::make_unique<ArrayTypeEvaluator<jlong>>();
  arrays_[static_cast<size_t>(JType::Float)] = std::make_unique<ArrayTypeEvaluator<jfloat>>();
  arrays_[static_cast<size_t>(JType::Double)] = std::make_unique<ArrayTypeEvaluator<jdouble>>();
  arrays_[static_cast<size_t>(JType::Object)] = std::make_unique<ArrayTypeEvaluator<jobject>>();
  if (options.enable_iterable_printer) iterable_ = std::make_unique<IterableTypeEvaluator>();
  if (options.enable_map_entry_printer) map_entry_ = std::make_unique<MapEntryTypeEvaluator>();
  if (options.enable_map_printer) map_ = std::make_unique<MapTypeEvaluator>();
  if (options.enable_stringable_printer) stringable_ = std::make_unique<StringableTypeEvaluator>();
}

TypeEvaluator* JvmObjectEvaluator::SelectEvaluator(
    jclass cls, const ClassMetadataReader::Entry& class_metadata) const {
  // Arrays are settled from the signature alone, before `cls` is used.
  if (WellKnownJClassFromSignature(class_metadata.signature) == WellKnownJClass::Array) {
    const size_t kind =
        static_cast<size_t>(GetArrayElementJSignature(class_metadata.signature).type);
    // The bound is tested before the slot is read. A void element gives kind 0, whose slot is
    // empty, so it ends here too.
    if (kind >= kArraySlots || arrays_[kind] == nullptr) {
      LOG(ERROR) << "Invalid array type " << kind;
      return nullptr;
    }
    return arrays_[kind].get();
  }
  // The order decides for classes that fit several printers: one that is both a map and an
  // iterable gets the map printer. A disabled printer is null and skipped, so its classes fall
  // through to the later tests and finally to the field printer.
  if (map_ != nullptr && MapTypeEvaluator::IsMap(cls)) return map_.get();
  if (iterable_ != nullptr && IterableTypeEvaluator::IsIterable(cls)) return iterable_.get();
  if (map_entry_ != nullptr && MapEntryTypeEvaluator::IsMapEntry(cls)) return map_entry_.get();
  if (stringable_ != nullptr && StringableTypeEvaluator::IsSupported(cls)) return stringable_.get();
  return generic_.get();
}

void JvmObjectEvaluator::Evaluate(MethodCaller* method_caller, jobject obj,
                                  bool is_watch_expression, std::vector<NamedJVariant>* members) {
  // The list is emptied before anything can return, so members left by an earlier call do not
  // survive, even on failure.
  members->clear();
  JniLocalRef cls = GetObjectClass(obj);
  // A null `obj` ends here, as an internal error member.
  if (cls == nullptr) {
    LOG(ERROR) << "GetObjectClass failed";
    members->push_back(ErrorMember(InternalErrorMessage(kObjectEvaluatorUnit, __LINE__)));
    return;
  }
  const ClassMetadataReader::Entry& class_metadata =
      class_metadata_reader_->GetClassMetadata(static_cast<jclass>(cls.get()));

  const WellKnownJClass well_known_jclass = WellKnownJClassFromSignature(class_metadata.signature);
  if (ValueFormatter::IsImmutableValueObject(well_known_jclass)) {
    NamedJVariant member;
    // The member takes its own global reference, so it stays valid after the caller's reference to
    // `obj` is gone.
    member.value.assign_new_ref(JVariant::ReferenceKind::Global, obj);
    member.well_known_jclass = well_known_jclass;
    members->push_back(std::move(member));
    return;
  }

  TypeEvaluator* printer = SelectEvaluator(static_cast<jclass>(cls.get()), class_metadata);
  // Once initialized, this happens only for an array whose element kind has no printer; other
  // classes get at least the field printer.
  if (printer == nullptr) {
    LOG(ERROR) << "Failed to select pretty evaluator, signature: "
               << class_metadata.signature.object_signature;
    members->push_back(ErrorMember(InternalErrorMessage(kObjectEvaluatorUnit, __LINE__)));
    return;
  }
  printer->Evaluate(method_caller, class_metadata, obj, is_watch_expression, members);
  // Comparing with generic_ keeps the field printer from running twice on the same object. For
  // example, a map printer that returns one quota error is replaced, while one that returns three
  // entries is kept.
  if (printer != generic_.get() && !IsUsablePrinterResult(*members)) {
    members->clear();
    generic_->Evaluate(method_caller, class_metadata, obj, is_watch_expression, members);
  }
}

}  // namespace zuraradi::zuvo
