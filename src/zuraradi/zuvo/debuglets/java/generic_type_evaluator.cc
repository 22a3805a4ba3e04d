/*
 * Turns an object into a list of named values by running each instance field reader of its class
 * metadata on it, in metadata order. A field that fails becomes a member with a message and does
 * not stop the others.
 */
#include "zuraradi/zuvo/debuglets/java/generic_type_evaluator.h"

#include <utility>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

namespace zuraradi::zuvo {

void GenericTypeEvaluator::Evaluate(MethodCaller*,
                                    const ClassMetadataReader::Entry& class_metadata, jobject obj,
                                    bool, std::vector<NamedJVariant>* members) {
  members->clear();
  // With no readers but the omitted flag set, this is skipped, so the list holds just the omission
  // note instead of claiming that there are no fields.
  if (class_metadata.instance_fields.empty() && !class_metadata.instance_fields_omitted) {
    members->push_back(NoteMember(UserMessage(ObjectHasNoFields)));
    return;
  }
  // The extra place is for the omission note.
  members->reserve(class_metadata.instance_fields.size() + 1);
  for (const auto& reader : class_metadata.instance_fields) {
    NamedJVariant member;
    member.name = reader->GetName();
    FormatMessageModel error;
    if (reader->ReadValue(obj, &member.value, &error)) {
      // Formatting follows the declared type, not the runtime class of the value.
      member.well_known_jclass = WellKnownJClassFromSignature(reader->GetStaticType());
      // A global reference stays valid after the JNI local references of this call are gone.
      member.value.change_ref_type(JVariant::ReferenceKind::Global);
    } else {
      member.status.is_error = false;
      member.status.refers_to = StatusMessageModel::Reference::kVariableValue;
      member.status.description = std::move(error);
    }
    members->push_back(std::move(member));
  }
  if (class_metadata.instance_fields_omitted) {
    members->push_back(NoteMember(UserMessage(InstanceFieldsOmitted)));
  }
}

}  // namespace zuraradi::zuvo
