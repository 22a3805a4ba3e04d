/*
 * Shows a map entry as a key member and a value member by calling getKey and getValue on it
 * through the method caller. The Evaluate overloads lead to the one that takes two member
 * pointers, which fills the key first and then the value. GetKeyWellKnownJClass makes its own
 * getKey call and classifies the key by its runtime class. Both paths share the method
 * descriptions built in the constructor.
 */
#include "zuraradi/zuvo/debuglets/java/map_entry_type_evaluator.h"

#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {

namespace {

// Names `member` and fills it with what calling `method` on `entry` gives.
void FillMapEntryMember(MethodCaller* method_caller, const ClassMetadataReader::Method& method,
                        jobject entry, const char* name, NamedJVariant* member) {
  member->name = name;
  ErrorOr<JVariant> result = method_caller->Invoke(method, JVariant::BorrowedRef(entry), {});
  // The error is stored in the member instead of being returned, so a failed getKey does not keep
  // getValue from being called.
  if (result.is_error()) {
    member->value = JVariant();
    member->status.is_error = true;
    member->status.refers_to = StatusMessageModel::Reference::kVariableValue;
    member->status.description = result.error_message();
    return;
  }
  member->value = result.value();
  // A JNI local reference is valid only in its own thread and until its native frame ends; a
  // global one lets the member outlive both.
  member->value.change_ref_type(JVariant::ReferenceKind::Global);
}

}  // namespace

// The methods are named on the interface, not on an entry's own class, so one pair serves every
// implementation. Their return type is Object because generics are erased.
MapEntryTypeEvaluator::MapEntryTypeEvaluator()
    : get_key_{JSignature{JType::Object, "Ljava/util/Map$Entry;"}, "getKey",
               "()Ljava/lang/Object;", 0},
      get_value_{JSignature{JType::Object, "Ljava/util/Map$Entry;"}, "getValue",
                 "()Ljava/lang/Object;", 0} {}

bool MapEntryTypeEvaluator::IsMapEntry(jclass cls) {
  return IsClassAssignableTo(cls, BoundProxyClass(jniproxy::Map_Entry()));
}

void MapEntryTypeEvaluator::Evaluate(MethodCaller* method_caller,
                                     const ClassMetadataReader::Entry&, jobject obj, bool,
                                     std::vector<NamedJVariant>* members) {
  Evaluate(method_caller, obj, members);
}

void MapEntryTypeEvaluator::Evaluate(MethodCaller* method_caller, jobject entry,
                                     std::vector<NamedJVariant>* members) {
  // Clearing first makes both members fresh; resize alone would keep old elements along with their
  // status.
  members->clear();
  members->resize(2);
  Evaluate(method_caller, entry, &(*members)[0], &(*members)[1]);
}

void MapEntryTypeEvaluator::Evaluate(MethodCaller* method_caller, jobject entry,
                                     NamedJVariant* key, NamedJVariant* value) {
  FillMapEntryMember(method_caller, get_key_, entry, "key", key);
  FillMapEntryMember(method_caller, get_value_, entry, "value", value);
}

WellKnownJClass MapEntryTypeEvaluator::GetKeyWellKnownJClass(MethodCaller* method_caller,
                                                            jobject entry) {
  if (entry == nullptr) return WellKnownJClass::Unknown;
  ErrorOr<JVariant> key = method_caller->Invoke(get_key_, JVariant::BorrowedRef(entry), {});
  if (key.is_error()) return WellKnownJClass::Unknown;
  jobject key_object = nullptr;
  if (!key.value().get(&key_object)) return WellKnownJClass::Unknown;
  // The declared return type says only Object, so the signature comes from the key object itself:
  // a String key gives "Ljava/lang/String;".
  const std::string signature = GetObjectClassSignature(key_object);
  if (signature.empty()) return WellKnownJClass::Unknown;
  return WellKnownJClassFromSignature(JSignatureFromSignature(signature));
}

}  // namespace zuraradi::zuvo
