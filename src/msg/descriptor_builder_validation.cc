// The last pass of a build: rules that need the finished, linked objects. Option combinations on
// fields, the rules of proto3 files, enum numbers and extension ranges; and, after a failed build,
// the name clashes of generated map-entry types. Everything here reports; nothing changes a
// descriptor.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/container/flat_hash_map.h"
#include "core/container/flat_hash_set.h"
#include "core/strings/str_cat.h"
#include "core/strings/substitute.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/internal/extension_declaration.h"
#include "msg/internal/name_allowlist.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

// Schema files that may still turn UTF-8 enforcement off (with a warning). Sorted by strcmp.
const char* const enforce_utf8_white_list[] = {
    "file/base/file_properties.schema",
    "file/base/operation_options.schema",
    "file/base/options.schema",
    "file/base/rpc_authority.schema",
    "file/base/stat.schema",
    "file/base/traffic_class.schema",
    "monitoring/pylonex/public/metric_values.schema",
    "msg/any.schema",
    "msg/bridge/message_set.schema",
    "msg/credential_token.schema",
    "production/machine_locality/lib/hostname_usage.schema",
    "production/machine_locality/lib/machine_locality.schema",
    "tesk/teskletlib/memory_upscaling.schema",
    "tesk/teskletlib/migration.schema",
    "tesk/teskletlib/userspace_monitor.schema",
    "vurevured/profiles/proto/profile.proto",
    nullptr,
};

namespace {

using ValidationLoc = DescriptorPool::ErrorCollector;

// Field numbers end here; a message-set message may use numbers up to the largest int32.
constexpr int64_t kMaxExtensionNumber = 536870911;
constexpr int64_t kMaxMessageSetExtensionNumber = std::numeric_limits<int32_t>::max();

// What the reports about weak fields and [enforce_utf8 = false] send their readers to.
constexpr std::string_view kValidationRulesDocs = "src/msg/internal/descriptor_builder.h";

// A null file and a file whose options are still the shared default instance both count as not
// lite. The pointer comparison answers for files that set no options before optimize_for is read.
bool IsLiteFile(const FileDescriptor* file) {
  return file != nullptr && &file->options() != &FileOptions::default_instance() &&
         file->options().optimize_for() == FileOptions_LITE_RUNTIME;
}

// ValidateJSType uses this to tell where a jstype other than JS_NORMAL has a meaning: 64-bit
// integers can exceed 2^53, past which a JavaScript number no longer holds each integer exactly.
// The 32-bit kinds fall to the default and give false.
bool IsInt64Kind(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_SINT64:
      return true;
    default:
      return false;
  }
}

std::string JSTypeName(FieldOptions_JSType jstype) {
  switch (jstype) {
    case FieldOptions_JS_NORMAL:
      return "JS_NORMAL";
    case FieldOptions_JS_STRING:
      return "JS_STRING";
    case FieldOptions_JS_NUMBER:
      return "JS_NUMBER";
  }
  // Reached for a value outside the three named ones; the error text then shows the bare number,
  // so a stored 7 prints as "7".
  return core::StrCat(static_cast<int>(jstype));
}

// The extendees a proto3 file may extend: the options messages, under both package names.
const core::flat_hash_set<std::string>& AllowedExtendeeInProto3() {
  // Built once, on the first call, and never deleted, so the returned reference stays valid until
  // the process ends and no destructor runs at exit. Initialization of a function-local static is
  // thread-safe in C++.
  static const core::flat_hash_set<std::string>* const allowed = [] {
    auto* built = new core::flat_hash_set<std::string>();
    for (const char* options : {"FileOptions", "MessageOptions", "FieldOptions", "EnumOptions",
                                "EnumValueOptions", "ServiceOptions", "MethodOptions",
                                "OneofOptions", "ExtensionRangeOptions"}) {
      // Both spellings go in as full names, because ValidateProto3Field looks up the extendee's
      // full_name(). "FieldOptions" thus yields "vornel.msg.FieldOptions" and "msg.FieldOptions",
      // and the nine names make 18 entries.
      built->insert(core::StrCat("vornel.msg.", options));
      built->insert(core::StrCat("msg.", options));
    }
    return built;
  }();
  return *allowed;
}

}  // namespace

// Entry point of the option checks for one file. It walks the linked descriptors and the proto
// they were built from side by side: element i of one must correspond to element i of the other,
// here and in the methods it calls, since the proto element is what gives an error its location. A
// proto in another order would put errors in the wrong place, and a shorter one would be read out
// of range.
void DescriptorBuilder::ValidateFileOptions(const FileDescriptor* file,
                                            const FileDescriptorProto& proto) {
  for (int i = 0; i < file->message_type_count(); ++i) {
    ValidateMessageOptions(file->message_type(i), proto.message_type(i));
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    ValidateEnumOptions(file->enum_type(i), proto.enum_type(i));
  }
  for (int i = 0; i < file->service_count(); ++i) {
    const ServiceDescriptor* service = file->service(i);
    // Either flag being true is enough for the error, which is why its text asks for both to be
    // false. A lite file with both off may define services.
    if (IsLiteFile(service->file()) && (service->file()->options().cc_generic_services() ||
                                        service->file()->options().java_generic_services())) {
      AddError(service->full_name(), proto.service(i), ValidationLoc::NAME,
               "Files with optimize_for = LITE_RUNTIME cannot define services unless you set "
               "both options cc_generic_services and java_generic_services to false.");
    }
  }
  for (int i = 0; i < file->extension_count(); ++i) {
    ValidateFieldOptions(file->extension(i), proto.extension(i));
  }
  // The import rule works in one direction: a lite file may import a non-lite one, so lite files
  // skip the loop.
  if (!IsLiteFile(file)) {
    for (int i = 0; i < file->dependency_count(); ++i) {
      const FileDescriptor* dependency = file->dependency(i);
      if (IsLiteFile(dependency)) {
        AddError(dependency->name(), proto, ValidationLoc::IMPORT,
                 core::Substitute("Files that do not use optimize_for = LITE_RUNTIME cannot "
                                  "import files which do use this option.  This file is not "
                                  "lite, but it imports \"$0\" which is.",
                                  dependency->name()));
        // One lite import is enough to report, so a file with several gets a single error naming
        // the first.
        break;
      }
    }
  }
  // The proto3 rules come on top of the general ones above, so a proto3 file can collect errors
  // from both passes.
  if (file->syntax() == FileDescriptor::SYNTAX_PROTO3) ValidateProto3(file, proto);
}

// Checks the message's own fields, then recurses into nested types, so messages at any depth are
// covered from the single call in ValidateFileOptions. Generated map-entry types are nested types
// too and go through the same checks as written ones.
void DescriptorBuilder::ValidateMessageOptions(const Descriptor* message,
                                               const DescriptorProto& proto) {
  for (int i = 0; i < message->field_count(); ++i) {
    ValidateFieldOptions(message->field(i), proto.field(i));
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    ValidateMessageOptions(message->nested_type(i), proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    ValidateEnumOptions(message->enum_type(i), proto.enum_type(i));
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    ValidateFieldOptions(message->extension(i), proto.extension(i));
  }
  CheckFieldJsonNameUniqueness(proto, message);
  ValidateExtensionRangeOptions(proto, *message);
  // An entry type is only ever made for a map field: one that no field of its containing
  // message uses was written by hand (the field rule above reports the other misuses).
  if (message->options().map_entry() && !IsUsedAsMapEntry(message)) {
    AddError(message->full_name(), proto, ValidationLoc::NAME,
             "map_entry should not be set explicitly. Use map<KeyType, ValueType> instead.");
  }
}

// Compares descriptor pointers, not names, so another type with the same name does not count as a
// use. A top-level message has no parent and gives false; with map_entry set it is therefore
// reported by the caller. Extensions declared in the parent are not searched, only its fields.
bool DescriptorBuilder::IsUsedAsMapEntry(const Descriptor* message) {
  const Descriptor* parent = message->containing_type();
  if (parent == nullptr) return false;
  for (int i = 0; i < parent->field_count(); ++i) {
    const FieldDescriptor* field = parent->field(i);
    if (field->type() == FieldDescriptor::TYPE_MESSAGE && field->message_type() == message) {
      return true;
    }
  }
  return false;
}

// Runs for ordinary fields and for extensions, whether declared in a file or inside a message. The
// rules are independent: an error does not stop the ones after it, so one field can be reported
// several times.
void DescriptorBuilder::ValidateFieldOptions(const FieldDescriptor* field,
                                             const FieldDescriptorProto& proto) {
  const std::string& name = field->full_name();
  const FieldOptions& options = field->options();
  const FieldDescriptor::Type type = field->type();

  // Groups have their own type value, so a lazy group is refused along with the scalar kinds.
  if ((options.lazy() || options.unverified_lazy()) && type != FieldDescriptor::TYPE_MESSAGE) {
    AddError(name, proto, ValidationLoc::TYPE,
             "[lazy = true] can only be specified for submessage fields.");
  }
  if (options.packed()) {
    // Packing needs a repeated field whose elements are not length-delimited or groups. Numeric,
    // bool and enum elements pass; a repeated string or a singular int32 does not.
    const bool packable = field->is_repeated() && type != FieldDescriptor::TYPE_STRING &&
                          type != FieldDescriptor::TYPE_GROUP &&
                          type != FieldDescriptor::TYPE_MESSAGE &&
                          type != FieldDescriptor::TYPE_BYTES;
    if (!packable) {
      AddError(name, proto, ValidationLoc::TYPE,
               "[packed = true] can only be specified for repeated primitive fields.");
    }
  }
  // For an extension the containing type is the message being extended, not the one it was
  // declared in. That is what lets the next two checks look at the extendee.
  const Descriptor* containing = field->containing_type();
  if (containing != nullptr && containing->options().message_set_wire_format()) {
    // An ordinary field in a message set is wrong whatever its type, so only extensions go on to
    // the second test, which refuses repeated, required and non-message ones.
    if (!field->is_extension()) {
      AddError(name, proto, ValidationLoc::NAME,
               "MessageSets cannot have fields, only extensions.");
    } else if (!field->is_optional() || type != FieldDescriptor::TYPE_MESSAGE) {
      AddError(name, proto, ValidationLoc::TYPE,
               "Extensions of MessageSets must be optional messages.");
    }
  }
  // An ordinary field shares its file with its containing message, so the two lite tests can
  // differ only for an extension. The case refused is a lite file extending a message from a
  // non-lite one.
  if (containing != nullptr && IsLiteFile(field->file()) && !IsLiteFile(containing->file())) {
    AddError(name, proto, ValidationLoc::EXTENDEE,
             "Extensions to non-lite types can only be declared in non-lite files.  Note that you "
             "cannot extend a non-lite type to contain a lite type, but the reverse is allowed.");
  }
  // ValidateMapEntry returns false when the entry type does not have the shape a map field
  // produces, and the error is added here. When it returns true it may already have reported a bad
  // key or value itself, so nothing more is added.
  if (type == FieldDescriptor::TYPE_MESSAGE && field->message_type() != nullptr &&
      field->message_type()->options().map_entry() && !ValidateMapEntry(field, proto)) {
    AddError(name, proto, ValidationLoc::TYPE,
             "map_entry should not be set explicitly. Use map<KeyType, ValueType> instead.");
  }
  ValidateJSType(field, proto);
  // A json_name equal to the one derived from the field name is let through, since it changes
  // nothing. For an extension named foo_bar, "fooBar" passes and "foobar" is an error.
  if (field->is_extension() && field->has_json_name() &&
      field->json_name() != internal::CamelCaseForNames(field->name(), false)) {
    AddError(name, proto, ValidationLoc::OPTION_NAME,
             "option json_name is not allowed on extension fields.");
  }
  if (options.weak()) {
    // The API version test sits in the else branch because it reads message_type(), which has a
    // meaning only once the field is known to be a message.
    if (type != FieldDescriptor::TYPE_MESSAGE || !field->is_optional()) {
      AddError(name, proto, ValidationLoc::TYPE,
               "[weak = true] can only be specified for optional submessage fields.");
    } else if (field->file()->options().cc_api_version() == 2 &&
               field->message_type() != nullptr &&
               field->message_type()->file()->options().cc_api_version() == 1) {
      AddError(name, proto, ValidationLoc::TYPE,
               "[weak = true] in a proto2 API message can only be specified on proto2 message "
               "field types.");
    }
    // Tested apart from the type rules above, so a weak field of the wrong type can get both
    // errors. A pool that allows unknown dependencies skips this one.
    if (field->file()->weak_dependency_count() == 0 && !pool_->allow_unknown_) {
      AddError(name, proto, ValidationLoc::TYPE,
               core::StrCat("[weak = true] fields need to work with weak dependencies. See ",
                            kValidationRulesDocs, " for details."));
    }
  }
  // Both halves are needed: a bytes field with another ctype is refused just as a string field
  // with CORD is.
  if (options.deprecated_raw_message() &&
      (type != FieldDescriptor::TYPE_BYTES || options.ctype() != FieldOptions_CORD)) {
    AddError(name, proto, ValidationLoc::TYPE,
             "[deprecated_raw_message=true] can only be specified for bytes fields with "
             "[ctype=CORD].");
  }
  // Only pools that have disallow_enforce_utf8_ set look at this option. The file name then
  // decides the severity: files in enforce_utf8_white_list get a warning, others an error.
  // Renaming or moving a listed schema file therefore turns its warning into an error unless the
  // list is changed with it.
  if (pool_->disallow_enforce_utf8_ && !options.enforce_utf8()) {
    constexpr std::string_view kAdvice =
        " Please remove it if the string field only stores utf8 data, or change the field type "
        "to bytes if the field may contain non-utf8 data. See: ";
    if (LazyInitializedWhitelist<enforce_utf8_white_list>::IsWhitelisted(field->file()->name())) {
      AddWarning(name, proto, ValidationLoc::TYPE,
                 core::StrCat("[enforce_utf8=false] is deprecated and subject to removal.",
                              kAdvice, kValidationRulesDocs));
    } else {
      AddError(name, proto, ValidationLoc::TYPE,
               core::StrCat("[enforce_utf8=false] is not allowed and the option is subject to "
                            "removal.",
                            kAdvice, kValidationRulesDocs));
    }
  }
  if (field->is_extension()) CheckExtensionFieldDeclared(field, proto);
}

void DescriptorBuilder::ValidateJSType(const FieldDescriptor* field,
                                       const FieldDescriptorProto& proto) {
  const FieldOptions_JSType jstype = field->options().jstype();
  // JS_NORMAL asks for nothing special and is accepted on a field of any type, so the rest deals
  // only with other settings.
  if (jstype == FieldOptions_JS_NORMAL) return;
  if (IsInt64Kind(field->type())) {
    if (jstype == FieldOptions_JS_STRING || jstype == FieldOptions_JS_NUMBER) return;
    // Both named choices have returned by now, so what is left is a number the enum does not name;
    // JSTypeName prints it as digits.
    AddError(field->full_name(), proto, ValidationLoc::TYPE,
             core::StrCat("Illegal jstype for int64, uint64, sint64, fixed64 or sfixed64 field: ",
                          JSTypeName(jstype)));
    return;
  }
  AddError(field->full_name(), proto, ValidationLoc::TYPE,
           "jstype is only allowed on int64, uint64, sint64, fixed64 or sfixed64 fields.");
}

// The result says whether the message has the exact shape of a generated entry, not whether the
// map is valid. A false return reports nothing and leaves the error to ValidateFieldOptions. After
// a true return, errors about the key or value type may have been added, and the caller must not
// also claim that map_entry was set by hand.
bool DescriptorBuilder::ValidateMapEntry(const FieldDescriptor* field,
                                         const FieldDescriptorProto& proto) {
  const Descriptor* message = field->message_type();
  // Two fields and nothing else: no nested types, enums, oneofs, extensions or extension ranges,
  // and the field using the entry must be repeated. The count test also makes the field(0) and
  // field(1) reads below valid.
  if (message == nullptr || message->extension_count() != 0 || !field->is_repeated() ||
      message->extension_range_count() != 0 || message->nested_type_count() != 0 ||
      message->enum_type_count() != 0 || message->oneof_decl_count() != 0 ||
      message->field_count() != 2) {
    return false;
  }
  // The entry's name is the field's in camel case with the first byte upper-cased too: as if
  // the name followed an underscore.
  const std::string entry_name =
      internal::CamelCaseForNames(core::StrCat("_", field->name()), false) + "Entry";
  // For a field my_values the name passed on is "_my_values", which gives "MyValues" and so the
  // expected type "MyValuesEntry". The entry must also sit in the same message as the field, so
  // borrowing the entry type of another message fails here.
  if (message->name() != entry_name ||
      field->containing_type() != message->containing_type()) {
    return false;
  }
  const FieldDescriptor* key = message->field(0);
  const FieldDescriptor* value = message->field(1);
  // Position, number and name must all agree: key is field 1 and comes first, value is field 2 and
  // comes second. Swapping the two declarations is enough to return false.
  if (!key->is_optional() || key->number() != 1 || key->name() != "key") return false;
  if (!value->is_optional() || value->number() != 2 || value->name() != "value") return false;

  // A bad key is reported but does not end the method, so a bad enum value in the same map is
  // reported as well. Integer, bool and string keys take the default branch.
  switch (key->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_BYTES:
      AddError(field->full_name(), proto, ValidationLoc::TYPE,
               "Key in map fields cannot be float/double, bytes or message types.");
      break;
    case FieldDescriptor::TYPE_ENUM:
      AddError(field->full_name(), proto, ValidationLoc::TYPE,
               "Key in map fields cannot be enum types.");
      break;
    default:
      break;
  }
  if (value->type() == FieldDescriptor::TYPE_ENUM) {
    const EnumDescriptor* enum_type = value->enum_type();
    // The null and count tests protect value(0). An enum listing ONE = 1 before ZERO = 0 is still
    // refused, because only the first listed value is looked at.
    if (enum_type != nullptr && enum_type->value_count() > 0 &&
        enum_type->value(0)->number() != 0) {
      AddError(field->full_name(), proto, ValidationLoc::TYPE,
               "Enum value in map must define 0 as the first value.");
    }
  }
  return true;
}

// Top-level enums arrive from ValidateFileOptions and nested ones from ValidateMessageOptions, so
// both kinds get the same two checks.
void DescriptorBuilder::ValidateEnumOptions(const EnumDescriptor* enum_type,
                                            const EnumDescriptorProto& proto) {
  CheckEnumValueUniqueness(proto, enum_type);
  CheckEnumValueNumbersUnique(proto, enum_type);
}

void DescriptorBuilder::ValidateExtensionRangeOptions(const DescriptorProto& proto,
                                                      const Descriptor& message) {
  // 64-bit: for a message set the bound plus one is past the largest int32.
  const int64_t max_extension = message.options().message_set_wire_format()
                                    ? kMaxMessageSetExtensionNumber
                                    : kMaxExtensionNumber;
  // Collected once, before the loop, so that the metadata check of each range can look names up
  // instead of scanning the reserved list again.
  core::flat_hash_set<std::string> reserved_names;
  for (int i = 0; i < message.reserved_name_count(); ++i) {
    reserved_names.insert(message.reserved_name(i));
  }
  // Starts empty and is passed only to ValidateExtensionMetadata, so it stays empty for a message
  // whose ranges use declarations alone. It lives outside the range loop, as does
  // declared_full_names, so that names from one range can be compared with those of another.
  core::flat_hash_set<std::string> metadata_names;
  size_t declaration_count = 0;
  for (int i = 0; i < message.extension_range_count(); ++i) {
    // The options pointer is dereferenced without a test, here and in the loop below: each range
    // must have its options set before this pass runs.
    declaration_count += message.extension_range(i)->options->declaration_size();
  }
  core::flat_hash_set<std::string> declared_full_names;
  // Sized for the declarations of all ranges together, which saves rehashing while the set fills.
  // It is only a hint; the set can still grow.
  declared_full_names.reserve(declaration_count);

  for (int i = 0; i < message.extension_range_count(); ++i) {
    const Descriptor::ExtensionRange& range = *message.extension_range(i);
    const DescriptorProto_ExtensionRange& range_proto = proto.extension_range(i);
    // The end of a range is exclusive, hence the plus one. For an ordinary message an end of
    // 536870912 is fine, because the last number is 536870911, while 536870913 is reported.
    if (int64_t{range.end} > max_extension + 1) {
      AddError(message.full_name(), proto, ValidationLoc::NUMBER,
               core::Substitute("Extension numbers cannot be greater than $0.", max_extension));
    }
    const ExtensionRangeOptions& options = *range.options;
    // A range describes its extensions through declarations or through metadata, not both. Having
    // both, or declarations on a range explicitly marked UNVERIFIED, ends the whole method, so the
    // ranges after it are not looked at in this run.
    if (options.declaration_size() > 0) {
      if (options.has_metadata()) {
        AddError(message.full_name(), proto, ValidationLoc::EXTENDEE,
                 core::Substitute("$0 cannot declare both `metadata` and `declaration` as "
                                  "extension declaration for extension #$1.",
                                  message.full_name(), range.start));
        return;
      }
      // has_verification() separates a value written in the schema from the field's default, so a
      // range that says nothing about verification passes.
      if (options.has_verification() &&
          options.verification() == ExtensionRangeOptions_UNVERIFIED) {
        AddError(message.full_name(), range_proto, ValidationLoc::EXTENDEE,
                 "Cannot mark the extension range as UNVERIFIED when it has extension(s) "
                 "declared.");
        return;
      }
      ValidateExtensionDeclaration(message.full_name(), options.declaration(), range_proto,
                                   declared_full_names);
    } else if (options.has_metadata()) {
      ValidateExtensionMetadata(message.full_name(), options.metadata(), range_proto,
                                declared_full_names, metadata_names, reserved_names);
    }
    for (int f = 0; f < message.field_count(); ++f) {
      const FieldDescriptor* field = message.field(f);
      // Compares short names, since a field and a metadata entry of the same name would clash
      // within this message. The index f picks the matching proto field, so the error points at
      // the field and not at the range.
      if (metadata_names.contains(field->name())) {
        AddError(field->full_name(), proto.field(f), ValidationLoc::NAME,
                 core::Substitute("Field name \"$0\" is declared as both a field and an "
                                  "extension.",
                                  field->name()));
      }
    }
  }
}

// ---- proto3. ----

void DescriptorBuilder::ValidateProto3(const FileDescriptor* file,
                                       const FileDescriptorProto& proto) {
  // Called last from ValidateFileOptions, and only for files with proto3 syntax. Like the general
  // pass it pairs descriptors and protos by index.
  if (file->weak_dependency_count() > 0) {
    AddError("weak", proto, ValidationLoc::IMPORT, "weak imports are not supported in proto3.");
  }
  for (int i = 0; i < file->extension_count(); ++i) {
    ValidateProto3Field(file->extension(i), proto.extension(i));
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    ValidateProto3Message(file->message_type(i), proto.message_type(i));
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* enum_type = file->enum_type(i);
    // The count is tested first because value(0) must exist both in the descriptor and in the
    // proto used for the error's location. An enum without values is passed over here.
    if (enum_type->value_count() > 0 && enum_type->value(0)->number() != 0) {
      AddError(enum_type->full_name(), proto.enum_type(i).value(0), ValidationLoc::NUMBER,
               "The first enum value must be zero in proto3.");
    }
  }
}

// Nested messages come first, so errors of inner types appear before those of the message around
// them. Nested enums get the same first-value rule that ValidateProto3 applies to top-level ones.
void DescriptorBuilder::ValidateProto3Message(const Descriptor* message,
                                              const DescriptorProto& proto) {
  for (int i = 0; i < message->nested_type_count(); ++i) {
    ValidateProto3Message(message->nested_type(i), proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    const EnumDescriptor* enum_type = message->enum_type(i);
    if (enum_type->value_count() > 0 && enum_type->value(0)->number() != 0) {
      AddError(enum_type->full_name(), proto.enum_type(i).value(0), ValidationLoc::NUMBER,
               "The first enum value must be zero in proto3.");
    }
  }
  for (int i = 0; i < message->field_count(); ++i) {
    ValidateProto3Field(message->field(i), proto.field(i));
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    ValidateProto3Field(message->extension(i), proto.extension(i));
  }
  // One error covers the message however many ranges it has; it is placed at the first.
  if (message->extension_range_count() > 0) {
    AddError(message->full_name(), proto.extension_range(0), ValidationLoc::NUMBER,
             "Extension ranges are not allowed in proto3.");
  }
  if (message->options().message_set_wire_format()) {
    AddError(message->full_name(), proto, ValidationLoc::NAME,
             "MessageSet is not supported in proto3.");
  }
}

// Serves ordinary fields and extensions alike. As in ValidateFieldOptions, the rules do not
// exclude each other, so a required field with a default value gets two errors.
void DescriptorBuilder::ValidateProto3Field(const FieldDescriptor* field,
                                            const FieldDescriptorProto& proto) {
  const std::string& name = field->full_name();
  const Descriptor* containing = field->containing_type();
  // The extendee must be one of the options messages, matched by full name. An extension with no
  // known extendee is refused too, and testing for null first keeps the lookup from dereferencing
  // it.
  if (field->is_extension() &&
      (containing == nullptr || !AllowedExtendeeInProto3().contains(containing->full_name()))) {
    AddError(name, proto, ValidationLoc::EXTENDEE,
             "Extensions in proto3 are only allowed for defining options.");
  }
  if (field->is_required()) {
    AddError(name, proto, ValidationLoc::TYPE, "Required fields are not allowed in proto3.");
  }
  if (field->has_default_value()) {
    AddError(name, proto, ValidationLoc::DEFAULT_VALUE,
             "Explicit default values are not allowed in proto3.");
  }
  const FieldDescriptor::Type type = field->type();
  if (type == FieldDescriptor::TYPE_ENUM && field->enum_type() != nullptr) {
    const FileDescriptor::Syntax enum_syntax = field->enum_type()->file()->syntax();
    // The enum's own file decides, not the file of this field. Unknown syntax is let through,
    // because nothing shows that such an enum belongs to another syntax.
    if (enum_syntax != FileDescriptor::SYNTAX_PROTO3 &&
        enum_syntax != FileDescriptor::SYNTAX_UNKNOWN) {
      AddError(name, proto, ValidationLoc::TYPE,
               core::Substitute("Enum type \"$0\" is not a proto3 enum, but is used in \"$1\" "
                                "which is a proto3 message type.",
                                field->enum_type()->full_name(),
                                containing != nullptr ? containing->full_name() : ""));
    }
  }
  if (type == FieldDescriptor::TYPE_GROUP) {
    AddError(name, proto, ValidationLoc::TYPE, "Groups are not supported in proto3 syntax.");
  }
}

// ---- Map-entry name clashes. ----

void DescriptorBuilder::DetectMapConflicts(const Descriptor* message,
                                           const DescriptorProto& proto) {
  core::flat_hash_map<std::string, const Descriptor*> nested_by_name;
  for (int i = 0; i < message->nested_type_count(); ++i) {
    const Descriptor* nested = message->nested_type(i);
    // emplace keeps the entry already there, so the map holds the first nested type of each name,
    // and inserted.first leads to that earlier one when a duplicate turns up. Duplicates can occur
    // because this runs after a failed build.
    const auto inserted = nested_by_name.emplace(nested->name(), nested);
    if (!inserted.second) {
      const Descriptor* earlier = inserted.first->second;
      // It is enough for one of the two to be a map entry, whichever came first. Two ordinary
      // messages with the same name are not a map conflict and are passed over here.
      if (earlier->options().map_entry() || nested->options().map_entry()) {
        AddError(message->full_name(), proto, ValidationLoc::NAME,
                 core::Substitute("Expanded map entry type $0 conflicts with an existing nested "
                                  "message type.",
                                  nested->name()));
        // Leaves the loop after one such clash. The field, enum and oneof checks below still run,
        // using the names gathered so far.
        break;
      }
    }
    DetectMapConflicts(nested, proto.nested_type(i));
  }
  // The entry flag matters as much as the name: a field that merely shares its name with an
  // ordinary nested message is not reported by this method.
  const auto is_map_entry_name = [&](const std::string& name) {
    const auto found = nested_by_name.find(name);
    return found != nested_by_name.end() && found->second->options().map_entry();
  };
  for (int i = 0; i < message->field_count(); ++i) {
    const std::string& name = message->field(i)->name();
    // A map field foo expands to a nested type FooEntry, so another field literally called
    // FooEntry in the same message is caught here. The enum and oneof loops below make the same
    // comparison, as these names share one scope.
    if (is_map_entry_name(name)) {
      AddError(message->full_name(), proto, ValidationLoc::NAME,
               core::Substitute("Expanded map entry type $0 conflicts with an existing field.",
                                name));
    }
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    const std::string& name = message->enum_type(i)->name();
    if (is_map_entry_name(name)) {
      AddError(message->full_name(), proto, ValidationLoc::NAME,
               core::Substitute("Expanded map entry type $0 conflicts with an existing enum type.",
                                name));
    }
  }
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    const std::string& name = message->oneof_decl(i)->name();
    if (is_map_entry_name(name)) {
      AddError(message->full_name(), proto, ValidationLoc::NAME,
               core::Substitute("Expanded map entry type $0 conflicts with an existing oneof type.",
                                name));
    }
  }
}

}  // namespace msg
