// For tests of the object evaluator and its printers: members as short texts that a table of
// expected results can hold.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_MEMBERS_TESTING_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_MEMBERS_TESTING_H_

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/named_jvariant.h"

namespace zuraradi::zuvo::testing {

// "name=value": primitives as JVariant shows them with their type ("<int>3"), a string object as
// its quoted text, an Integer as "<Integer>5", another object as its class signature in angle
// brackets ("<[I>"), null as "null"; then " String" or " Array" for a
// well-known class, " local"/" weak"/" borrowed" for an object reference that is not global, and
// the status as " error: format|parameter..." or " note: ..." (" refers_to=<n>" when it is not
// about the value).
inline std::string DescribeMember(const NamedJVariant& member) {
  std::string text = member.name + "=";
  jobject object = nullptr;
  const std::string signature = member.value.has_non_null_object() && member.value.get(&object)
                                    ? GetObjectClassSignature(object)
                                    : "";
  if (signature == "Ljava/lang/String;") {
    text += "\"" + JniToNativeString(object) + "\"";
  } else if (signature == "Ljava/lang/Integer;") {
    JniLocalRef integer_class(jni()->FindClass("java/lang/Integer"));
    const jint value = jni()->CallIntMethod(
        object, jni()->GetMethodID(static_cast<jclass>(integer_class.get()), "intValue", "()I"));
    text += jni()->ExceptionCheck() ? "<Integer ?>" : "<Integer>" + std::to_string(value);
  } else if (!signature.empty()) {
    text += "<" + signature + ">";
  } else {
    text += member.value.ToString(false);
  }
  if (member.well_known_jclass == WellKnownJClass::String) text += " String";
  if (member.well_known_jclass == WellKnownJClass::Array) text += " Array";
  if (member.value.has_non_null_object()) {
    switch (member.value.reference_kind()) {
      case JVariant::ReferenceKind::Global:
        break;
      case JVariant::ReferenceKind::Local:
        text += " local";
        break;
      case JVariant::ReferenceKind::WeakGlobal:
        text += " weak";
        break;
      case JVariant::ReferenceKind::Borrowed:
        text += " borrowed";
        break;
    }
  }
  const StatusMessageModel& status = member.status;
  if (!status.description.format.empty() || status.is_error) {
    text += status.is_error ? " error: " : " note: ";
    text += status.description.format;
    for (const std::string& parameter : status.description.parameters) text += "|" + parameter;
    if (status.refers_to != StatusMessageModel::Reference::kVariableValue) {
      text += " refers_to=" + std::to_string(static_cast<int>(status.refers_to));
    }
  }
  return text;
}

inline std::string DescribeMembers(const std::vector<NamedJVariant>& members) {
  std::string text;
  for (const NamedJVariant& member : members) {
    if (!text.empty()) text += "\n";
    text += DescribeMember(member);
  }
  return text;
}

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_MEMBERS_TESTING_H_
