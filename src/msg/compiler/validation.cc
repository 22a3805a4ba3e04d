// The rules a file must also keep to load into a descriptor pool, checked on the linked model so
// that msgc refuses what the pool's builder would refuse, with the builder's texts.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings/str_cat.h"
#include "msg/compiler/compiler.h"
#include "msg/compiler/compiler_internal.h"
#include "msg/internal/enum_value_name_key.h"

namespace msg::compiler {
namespace {

// The last value written for the plain option `name` among `options`, or null.
const TextValue* OptionValue(const std::vector<OptionStatement>& options, std::string_view name) {
  const TextValue* value = nullptr;
  for (const OptionStatement& o : options) {
    // Names of several parts and extension names in parentheses are passed over. The pointer
    // refers into `options` and lives as long as that vector is unchanged.
    if (o.name.size() == 1 && !o.name[0].is_extension && o.name[0].name == name) value = &o.value;
  }
  return value;
}

// True when the option's last value is the bare word true; an absent option, a negated word or
// another kind of value counts as false.
bool IsTrue(const std::vector<OptionStatement>& options, std::string_view name) {
  const TextValue* value = OptionValue(options, name);
  return value != nullptr && value->kind == TextValue::kIdentifier && !value->negative &&
         value->text == "true";
}

bool IsIdentifier(const std::vector<OptionStatement>& options, std::string_view name,
                  std::string_view word) {
  const TextValue* value = OptionValue(options, name);
  return value != nullptr && value->kind == TextValue::kIdentifier && value->text == word;
}

// A file that does not set optimize_for counts as not lite.
bool IsLite(const FileModel& file) { return IsIdentifier(file.options, "optimize_for", "LITE_RUNTIME"); }

bool IsInt64Kind(int type) {
  return type == kTypeInt64 || type == kTypeUint64 || type == kTypeSint64 ||
         type == kTypeFixed64 || type == kTypeSfixed64;
}

// Compares whole names without a leading dot, under either of the two accepted packages.
bool IsOptionsMessage(const std::string& full_name) {
  for (const char* options : {"FileOptions", "MessageOptions", "FieldOptions", "EnumOptions",
                              "EnumValueOptions", "ServiceOptions", "MethodOptions",
                              "OneofOptions", "ExtensionRangeOptions"}) {
    if (full_name == core::StrCat("msg.", options) ||
        full_name == core::StrCat("vornel.msg.", options)) {
      return true;
    }
  }
  return false;
}

// A field's default JSON name: each byte after an underscore upper-cased, underscores dropped.
std::string DefaultJsonName(std::string_view name) {
  std::string result;
  bool upper_next = false;
  for (const char c : name) {
    if (c == '_') {
      upper_next = true;
    } else {
      // Any byte other than an underscore clears the flag, even one without an upper case: foo_bar
      // becomes fooBar, but foo_1a becomes foo1a. Trailing and doubled underscores leave no trace,
      // and a name made of underscores alone gives an empty result.
      result.push_back(upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      upper_next = false;
    }
  }
  return result;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


constexpr std::string_view kExplicitMapEntry =
    "map_entry should not be set explicitly. Use map<KeyType, ValueType> instead.";

}  // namespace

// Needs the models of the file and of its imports to be in place, since both are dereferenced
// without a check. Declarations are checked first and file-wide rules after them; an error does
// not end the run, so one pass can report several.
void Compiler::Validate(FileState* state) {
  const FileModel& file = *state->model;
  for (const auto& m : file.messages) ValidateMessage(state, *m);
  for (const auto& e : file.enums) ValidateEnum(state, *e);
  for (const FieldModel& f : file.extensions) ValidateField(state, f);
  const bool lite = IsLite(file);
  // An option that is not written counts as false, so a lite file with services is refused when at
  // least one of the two is explicitly true.
  if (lite && !file.services.empty() &&
      (IsTrue(file.options, "cc_generic_services") ||
       IsTrue(file.options, "java_generic_services"))) {
    Error(file, file.services[0].name_pos,
          "Files with optimize_for = LITE_RUNTIME cannot define services unless you set both "
          "options cc_generic_services and java_generic_services to false.");
  }
  if (!lite) {
    // The two lists are read in parallel: entry i of the state's imports must belong to statement
    // i of the model, which supplies the position and name for the message. Just the first lite
    // import is reported.
    for (size_t i = 0; i < state->imports.size() && i < file.imports.size(); ++i) {
      if (IsLite(*state->imports[i]->model)) {
        Error(file, file.imports[i].pos,
              core::StrCat("Files that do not use optimize_for = LITE_RUNTIME cannot import "
                           "files which do use this option.  This file is not lite, but it "
                           "imports ",
                           Quote(file.imports[i].name), " which is."));
        break;
      }
    }
  }
  if (file.syntax == 3) {
    for (const ImportModel& import : file.imports) {
      if (import.is_weak) Error(file, import.pos, "weak imports are not supported in proto3.");
    }
  }
}

// Checks the contents before the message itself and recurses into nested messages, so errors of
// inner declarations come first.
void Compiler::ValidateMessage(FileState* state, const MessageModel& message) {
  const FileModel& file = *state->model;
  for (const FieldModel& f : message.fields) ValidateField(state, f);
  for (const FieldModel& f : message.extensions) ValidateField(state, f);
  for (const auto& n : message.nested) ValidateMessage(state, *n);
  for (const auto& e : message.enums) ValidateEnum(state, *e);
  // The first pass compares default names and ignores json_name; the second takes json_name into
  // account. With the legacy option set, proto3 keeps the first pass and other files get neither.
  if (!IsTrue(message.options, "deprecated_legacy_json_field_conflicts")) {
    ValidateJsonNames(state, message, false);
    ValidateJsonNames(state, message, true);
  } else if (file.syntax == 3) {
    ValidateJsonNames(state, message, false);
  }
  // Entry types are made by the parser for map fields, never written.
  if (IsTrue(message.options, "map_entry")) Error(file, message.name_pos, std::string(kExplicitMapEntry));
  if (file.syntax == 3) {
    // One error at the first range stands for all of them.
    if (!message.extension_ranges.empty()) {
      Error(file, message.extension_ranges[0].pos, "Extension ranges are not allowed in proto3.");
    }
    if (message.message_set_wire_format) {
      Error(file, message.name_pos, "MessageSet is not supported in proto3.");
    }
  }
}

// Two fields of a message whose JSON names (the default ones, or with `custom` also those set by
// json_name) are the same. Where proto2 only warns, nothing is reported.
void Compiler::ValidateJsonNames(FileState* state, const MessageModel& message, bool custom) {
  const FileModel& file = *state->model;
  struct Named {
    const FieldModel* field;
    std::string original;
    bool custom;
  };
  // Maps each JSON name to the first field that has it. Later fields never replace that entry, so
  // three fields sharing a name give up to two errors, both naming the first field.
  std::map<std::string, Named> by_name;
  for (const FieldModel& f : message.fields) {
    std::string name = DefaultJsonName(f.name);
    bool is_custom = false;
    // A json_name that merely repeats the default, such as fooBar on foo_bar, is treated as a
    // default name.
    if (custom && f.has_json_name && f.json_name != name) {
      name = f.json_name;
      is_custom = true;
    }
    // The emptiness test must come before front() and back(), as json_name may be an empty string.
    // A rejected name is not recorded, so it cannot also cause a conflict.
    if (is_custom && !name.empty() && name.front() == '[' && name.back() == ']') {
      Error(file, f.name_pos,
            core::StrCat("The custom JSON name of field ", Quote(f.name), " (", Quote(name),
                         ") is invalid: JSON names may not start with '[' and end with ']'."));
      continue;
    }
    const auto found = by_name.find(name);
    if (found == by_name.end()) {
      by_name.emplace(name, Named{&f, name, is_custom});
      continue;
    }
    const Named& earlier = found->second;
    // Two default names that clash were already handled by the pass without custom names;
    // reporting them here would repeat the error.
    if (custom && !is_custom && !earlier.custom) continue;
    // Outside proto3 a clash is an error when both names are custom. Take a_b, whose default is
    // aB, and x with json_name aB: the second pass reports them in proto3 and stays silent
    // otherwise.
    if (file.syntax != 3 && (!is_custom || !earlier.custom)) continue;  // a warning only
    const std::string suffix =
        earlier.original == name ? std::string() : core::StrCat(" (", Quote(earlier.original), ")");
    Error(file, f.name_pos,
          core::StrCat("The ", is_custom ? "custom" : "default", " JSON name of field ",
                       Quote(f.name), " (", Quote(name), ") conflicts with the ",
                       earlier.custom ? "custom" : "default", " JSON name of field ",
                       Quote(earlier.field->name), suffix, "."));
  }
}

// Values whose names are the same but for case, underscores and the enum's name as a prefix, and
// whose numbers differ.
void Compiler::ValidateEnum(FileState* state, const EnumModel& e) {
  const FileModel& file = *state->model;
  // The enum's name in the form used for comparing prefixes: My_Color and MyColor both give
  // mycolor.
  std::string prefix;
  for (const char c : e.name) {
    if (c != '_') prefix.push_back(AsciiLower(c));
  }
  std::map<std::string, const EnumValueModel*> by_key;
  for (const EnumValueModel& v : e.values) {
    // emplace keeps the first value for a key, so later ones are compared with that first value.
    // The stored pointers refer into e.values, which outlives the map.
    const auto [it, inserted] =
        by_key.emplace(::msg::internal::EnumValueNameKey(prefix, v.name), &v);
    // Values with equal numbers are aliases and pass. In an enum Color, COLOR_RED = 0 followed by
    // RED = 1 is an error at RED, while RED = 0 is accepted. Identical names are not this check's
    // concern.
    if (!inserted && it->second->name != v.name && it->second->number != v.number) {
      Error(file, v.name_pos,
            core::StrCat("Enum name ", v.name, " has the same name as ", it->second->name,
                         " if you ignore case and strip out the enum name prefix (if any). (If "
                         "you are using allow_alias, please assign the same numeric value to "
                         "both enums.)"));
    }
  }
}

// Serves ordinary fields and extensions alike. The rules are independent of each other, so one
// field may produce several errors.
void Compiler::ValidateField(FileState* state, const FieldModel& field) {
  const FileModel& file = *state->model;
  const std::vector<OptionStatement>& options = field.options;
  const int type = field.type;
  if ((IsTrue(options, "lazy") || IsTrue(options, "unverified_lazy")) && type != kTypeMessage) {
    Error(file, field.type_pos, "[lazy = true] can only be specified for submessage fields.");
  }
  // Strings, bytes, groups and messages are length-delimited or nested and have no packed form;
  // numbers, bools and enums may be packed when repeated.
  if (IsTrue(options, "packed") &&
      (field.label != kLabelRepeated || type == kTypeString || type == kTypeGroup ||
       type == kTypeMessage || type == kTypeBytes)) {
    Error(file, field.type_pos,
          "[packed = true] can only be specified for repeated primitive fields.");
  }
  // For an extension the owner is the message being extended, not the scope in which the extension
  // is declared. It may be null, and the rules that need it are then skipped, apart from the
  // proto3 one below.
  const MessageModel* owner = field.is_extension ? field.extendee_type : field.containing;
  if (owner != nullptr && owner->message_set_wire_format) {
    if (!field.is_extension) {
      Error(file, field.name_pos, "MessageSets cannot have fields, only extensions.");
    } else if (field.label != kLabelOptional || type != kTypeMessage) {
      Error(file, field.type_pos, "Extensions of MessageSets must be optional messages.");
    }
  }
  // Compares the file that declares the extension with the file that defines the extended message.
  // A lite type extended from a non-lite file passes.
  if (field.is_extension && owner != nullptr && IsLite(file) && !IsLite(*owner->file)) {
    Error(file, field.extendee_pos,
          "Extensions to non-lite types can only be declared in non-lite files.  Note that you "
          "cannot extend a non-lite type to contain a lite type, but the reverse is allowed.");
  }
  if (field.message_type != nullptr && field.message_type->map_entry) {
    const MessageModel& entry = *field.message_type;
    // In a map entry the key is field 0 and the value field 1. Entries of another shape, values
    // that are not enums and enums without values are left alone, which also keeps the indexing in
    // range.
    if (entry.fields.size() == 2 && entry.fields[1].enum_type != nullptr &&
        !entry.fields[1].enum_type->values.empty() &&
        entry.fields[1].enum_type->values[0].number != 0) {
      Error(file, field.type_pos, "Enum value in map must define 0 as the first value.");
    }
  }
  const TextValue* jstype = OptionValue(options, "jstype");
  // JS_NORMAL is accepted on any type; another setting needs one of the 64-bit integer types.
  if (jstype != nullptr && !(jstype->kind == TextValue::kIdentifier && jstype->text == "JS_NORMAL") &&
      !IsInt64Kind(type)) {
    Error(file, field.type_pos,
          "jstype is only allowed on int64, uint64, sint64, fixed64 or sfixed64 fields.");
  }
  // Writing the default name explicitly on an extension is tolerated, since it changes nothing.
  if (field.is_extension && field.has_json_name &&
      field.json_name != DefaultJsonName(field.name)) {
    Error(file, field.name_pos, "option json_name is not allowed on extension fields.");
  }
  if (IsTrue(options, "weak")) {
    if (type != kTypeMessage || field.label != kLabelOptional) {
      Error(file, field.type_pos,
            "[weak = true] can only be specified for optional submessage fields.");
    }
    bool weak_import = false;
    // One weak import anywhere in the file is enough; it is not matched against the file that
    // defines the field's type.
    for (const ImportModel& import : file.imports) weak_import |= import.is_weak;
    if (!weak_import) {
      Error(file, field.type_pos,
            "[weak = true] fields need to work with weak dependencies. See "
            "src/msg/internal/descriptor_builder.h for details.");
    }
  }
  // Both conditions must hold: a bytes field without ctype = CORD is refused just like a string
  // field with it.
  if (IsTrue(options, "deprecated_raw_message") &&
      (type != kTypeBytes || !IsIdentifier(options, "ctype", "CORD"))) {
    Error(file, field.type_pos,
          "[deprecated_raw_message=true] can only be specified for bytes fields with "
          "[ctype=CORD].");
  }
  if (file.syntax == 3) {
    // Here a null owner is an error too, because it cannot be shown to be one of the options
    // messages.
    if (field.is_extension && (owner == nullptr || !IsOptionsMessage(owner->full_name))) {
      Error(file, field.extendee_pos, "Extensions in proto3 are only allowed for defining options.");
    }
    // The syntax that counts is that of the file defining the enum, which may be an imported one.
    // The containing message can be null, in which case the text quotes an empty name.
    if (field.enum_type != nullptr && field.enum_type->file->syntax != 3) {
      Error(file, field.type_pos,
            core::StrCat("Enum type ", Quote(field.enum_type->full_name),
                         " is not a proto3 enum, but is used in ",
                         Quote(field.containing != nullptr ? field.containing->full_name : ""),
                         " which is a proto3 message type."));
    }
  }
}

}  // namespace msg::compiler
