/*
 * Walks a message through its descriptor and reflection, so copying, clearing, merging and
 * required-field checks work without knowing its class. Each operation takes its reflection from
 * GetReflectionOrDie ahead of any field access, lists the set fields and picks an action by each
 * field's type and shape. Merge and IsInitialized pass sub-messages to their own MergeFrom and
 * IsInitialized, whereas FindInitializationErrors calls itself, because it must carry the growing
 * path prefix down. Copy depends on order: Clear first, then Merge.
 */
#include "msg/reflection_ops.h"

#include <string>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "msg/descriptor.h"
#include "msg/internal/metadata.h"
#include "msg/map_field.h"
#include "msg/map_key_value.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/unknown_field_set.h"

namespace msg {
namespace internal {
namespace {

// Map fields pass this test too, since their elements are entry messages; IsInitialized therefore
// looks at is_map only after it.
bool IsMessageValued(const FieldDescriptor* field) {
  return field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
}

// The factory for a sub-message of `to`: the sub-message type's own reflection's factory when
// both messages share one reflection object, else the reflection's default.
MessageFactory* SubMessageFactory(const Reflection* from_reflection,
                                  const Reflection* to_reflection, const Message& from_sub) {
  // With different reflections, a sub-message made by the source's factory might not be of the
  // class `to` expects, so the choice is left to `to`'s reflection.
  if (from_reflection != to_reflection) return nullptr;
  return from_sub.GetReflection()->GetMessageFactory();
}

// Handles message fields as well as scalars. The field must be set in `from`: presence is not
// tested here, so an unset field would be written to `to` with its default value.
void MergeSingularScalar(const Message& from, const Reflection* fr, Message* to,
                         const Reflection* tr, const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      tr->SetInt32(to, field, fr->GetInt32(from, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      tr->SetInt64(to, field, fr->GetInt64(from, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      tr->SetUInt32(to, field, fr->GetUInt32(from, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      tr->SetUInt64(to, field, fr->GetUInt64(from, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      tr->SetFloat(to, field, fr->GetFloat(from, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      tr->SetDouble(to, field, fr->GetDouble(from, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      tr->SetBool(to, field, fr->GetBool(from, field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums travel as plain numbers, so no value descriptor is looked up here.
      tr->SetEnumValue(to, field, fr->GetEnumValue(from, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      tr->SetString(to, field, fr->GetString(from, field));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = fr->GetMessage(from, field);
      // MutableMessage marks the field present even if `sub` is empty, so presence alone is
      // carried over. Contents `to` already has there are merged with, not replaced.
      tr->MutableMessage(to, field, SubMessageFactory(fr, tr, sub))->MergeFrom(sub);
      break;
    }
  }
}

// `i` indexes `from` and must lie in [0, FieldSize); the element goes to the end of `to`'s list,
// whatever its length.
void AppendRepeatedElement(const Message& from, const Reflection* fr, Message* to,
                           const Reflection* tr, const FieldDescriptor* field, int i) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      tr->AddInt32(to, field, fr->GetRepeatedInt32(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      tr->AddInt64(to, field, fr->GetRepeatedInt64(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      tr->AddUInt32(to, field, fr->GetRepeatedUInt32(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      tr->AddUInt64(to, field, fr->GetRepeatedUInt64(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      tr->AddFloat(to, field, fr->GetRepeatedFloat(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      tr->AddDouble(to, field, fr->GetRepeatedDouble(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      tr->AddBool(to, field, fr->GetRepeatedBool(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      tr->AddEnumValue(to, field, fr->GetRepeatedEnumValue(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      tr->AddString(to, field, fr->GetRepeatedString(from, field, i));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = fr->GetRepeatedMessage(from, field, i);
      // The sub-message is merged into a newly added element, not into the one `to` may already
      // hold at index i.
      tr->AddMessage(to, field, SubMessageFactory(fr, tr, sub))->MergeFrom(sub);
      break;
    }
  }
}

}  // namespace

bool HasRequiredFields(const Descriptor* type) {
  // Looks at one level only; required fields inside sub-messages are found by the walks that
  // descend into them.
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->is_required()) return true;
  }
  return false;
}

const Reflection* GetReflectionOrDie(const Message& message) {
  const Metadata metadata = message.GetMetadata();
  // The descriptor can be null as well, so it is tested before its name is put in the message.
  if (metadata.reflection == nullptr) {
    LOG(FATAL) << "Message does not support reflection (type "
               << (metadata.descriptor != nullptr ? metadata.descriptor->name()
                                                  : std::string("unknown"))
               << ").";
  }
  return metadata.reflection;
}

std::string SubMessagePrefix(const std::string& prefix, const FieldDescriptor* field, int index) {
  std::string result = prefix;
  if (field->is_extension()) {
    core::StrAppend(&result, "(", field->full_name(), ")");
  } else {
    result += field->name();
  }
  // Only -1 means "no index"; 0 is a real position and gives "[0]".
  if (index != -1) core::StrAppend(&result, "[", index, "]");
  // The closing dot lets callers append a field name directly: prefix "a.", field b and index 1
  // give "a.b[1].", and adding "name" completes the path.
  result += ".";
  return result;
}

void ReflectionOps::Copy(const Message& from, Message* to) {
  // Without this return, Clear would wipe the source before it is read.
  if (&from == to) return;
  Clear(to);
  Merge(from, to);
}

void ReflectionOps::Clear(Message* message) {
  const Reflection* reflection = GetReflectionOrDie(*message);
  std::vector<const FieldDescriptor*> fields;
  // The list is taken before anything is cleared, as clearing changes which fields count as set.
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) reflection->ClearField(message, field);
  // MutableUnknownFields would create a set where there is none, so it is called only when one
  // exists.
  if (reflection->GetInternalMetadata(*message).have_unknown_fields()) {
    UnknownFieldSet* unknown = reflection->MutableUnknownFields(message);
    if (!unknown->empty()) unknown->Clear();
  }
}

void ReflectionOps::Merge(const Message& from, Message* to) {
  // Merging a message into itself would append its repeated fields to themselves.
  CHECK(&from != to);
  const Descriptor* descriptor = from.GetDescriptor();
  // Descriptors are compared by address. Sharing one makes the field pointers listed from `from`
  // usable with `to`'s reflection too.
  CHECK(to->GetDescriptor() == descriptor)
      << "Tried to merge messages of different types (merge " << descriptor->full_name()
      << " to " << to->GetDescriptor()->full_name() << ")";
  // One descriptor does not imply one reflection, so reads go through `fr` and writes through
  // `tr`.
  const Reflection* fr = GetReflectionOrDie(from);
  const Reflection* tr = GetReflectionOrDie(*to);
  MessageFactory* generated = MessageFactory::generated_factory();
  // True when both factories are the generated one or neither is; with one of each, maps are
  // merged entry by entry below.
  const bool same_kind =
      (fr->GetMessageFactory() == generated) == (tr->GetMessageFactory() == generated);
  std::vector<const FieldDescriptor*> fields;
  // Fields unset in `from` are not listed, so `to` keeps its values for them.
  fr->ListFields(from, &fields);
  for (const FieldDescriptor* field : fields) {
    if (!field->is_repeated()) {
      MergeSingularScalar(from, fr, to, tr, field);
      continue;
    }
    if (field->is_map() && same_kind) {
      MapFieldBase* to_map = tr->MutableMapData(to, field);
      const MapFieldBase* from_map = fr->GetMapData(from, field);
      if (to_map->IsMapValid() && from_map->IsMapValid()) {
        to_map->MergeFrom(*from_map);
        // Skips the element loop, which would add the same entries again.
        continue;
      }
    }
    // Serves plain repeated fields, and maps that could not be merged as maps.
    const int count = fr->FieldSize(from, field);
    for (int i = 0; i < count; ++i) AppendRepeatedElement(from, fr, to, tr, field, i);
  }
  const UnknownFieldSet& unknown = fr->GetUnknownFields(from);
  if (!unknown.empty()) tr->MutableUnknownFields(to)->MergeFrom(unknown);
}

bool ReflectionOps::IsInitialized(const Message& message) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = GetReflectionOrDie(message);
  // A missing field is absent from ListFields, so required ones have to be looked up through the
  // descriptor.
  if (HasRequiredFields(descriptor)) {
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_required() && !reflection->HasField(message, field)) return false;
    }
  }
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (!IsMessageValued(field) || reflection->IsLazilyVerifiedLazyField(field)) continue;
    if (field->is_map()) {
      // Map keys cannot be messages, so an entry with a scalar value has nothing further to check.
      if (!IsMessageValued(field->message_type()->map_value())) continue;
      const MapFieldBase* map = reflection->GetMapData(message, field);
      if (map->IsMapValid()) {
        // The map iteration calls take a mutable message; the loop itself only reads.
        Message* walked = const_cast<Message*>(&message);
        const MapIterator end = reflection->MapEnd(walked, field);
        for (MapIterator it = reflection->MapBegin(walked, field); it != end; ++it) {
          if (!it.GetValueRef().GetMessageValue().IsInitialized()) return false;
        }
        // A map without a valid map form falls through and is checked as a repeated field of
        // entries.
        continue;
      }
    }
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        if (!reflection->GetRepeatedMessage(message, field, i).IsInitialized()) return false;
      }
    } else if (!reflection->GetMessage(message, field).IsInitialized()) {
      return false;
    }
  }
  return true;
}

// Unlike IsInitialized, this does not stop at the first gap. A level's own missing fields come
// before those of its sub-messages, and map entries are walked by index like repeated elements.
void ReflectionOps::FindInitializationErrors(const Message& message, const std::string& prefix,
                                             std::vector<std::string>* errors) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = GetReflectionOrDie(message);
  if (HasRequiredFields(descriptor)) {
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_required() && !reflection->HasField(message, field)) {
        errors->push_back(prefix + field->name());
      }
    }
  }
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (!IsMessageValued(field) || reflection->IsLazilyVerifiedLazyField(field)) continue;
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        FindInitializationErrors(reflection->GetRepeatedMessage(message, field, i),
                                 SubMessagePrefix(prefix, field, i), errors);
      }
    } else {
      // A singular field adds no index: prefix "" and field a give "a.".
      FindInitializationErrors(reflection->GetMessage(message, field),
                               SubMessagePrefix(prefix, field, -1), errors);
    }
  }
}

}  // namespace internal
}  // namespace msg
