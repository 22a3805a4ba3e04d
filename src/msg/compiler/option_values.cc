// Option interpretation: each option statement's name is walked to the field it sets (a field of
// the element's options message, or an extension of it in parentheses), and its value is checked
// against that field and encoded. Aggregate values are text-format messages and are read field by
// field into nested value sets.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "core/strings/numbers.h"
#include "core/strings/str_cat.h"
#include "msg/compiler/compiler.h"
#include "msg/compiler/compiler_internal.h"
#include "msg/compiler/wire.h"

namespace msg::compiler {

namespace {

// Compares short names only. Extensions are kept in lists of their own and are not found here, and
// the result points into the model, so it lives as long as the model does.
const FieldModel* FieldByName(const MessageModel& type, std::string_view name) {
  for (const FieldModel& f : type.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// Gives null both for an unknown name and for a name that belongs to something other than a
// message; the cast of the untyped object pointer depends on that kind check.
const MessageModel* Compiler::OptionsType(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end() || it->second.kind != SymbolKind::kMessage) return nullptr;
  return static_cast<const MessageModel*>(it->second.object);
}

// Visits the elements of the file in a fixed order: the file itself, messages with their contents,
// then file-level enums, extensions and services. Errors come out in that order too. Each element
// gets a record in state->options keyed by the address of its statement vector, even if it has no
// options, so those vectors must stay where they are afterwards.
void Compiler::InterpretFileOptions(FileState* state) {
  FileModel& file = *state->model;
  auto add = [&](std::vector<OptionStatement>* statements, const char* type, std::string scope) {
    auto element = std::make_unique<ElementOptions>();
    element->statements = statements;
    element->type_name = type;
    element->name_scope = std::move(scope);
    // The plain pointer is taken before the unique_ptr moves into the map, because `element` is
    // null after that.
    ElementOptions* raw = element.get();
    state->options[statements] = std::move(element);
    // InterpretElement takes the position of the first statement when the options type is
    // undefined, so it must not be called with an empty list. Skipping empty lists also means that
    // a file without options does not need the options types to be defined.
    if (options_.interpret_options && !statements->empty()) InterpretElement(state, raw);
  };
  auto add_field = [&](FieldModel& f) { add(&f.options, "msg.FieldOptions", f.full_name); };
  auto add_enum = [&](EnumModel& e) {
    add(&e.options, "msg.EnumOptions", e.full_name);
    for (EnumValueModel& v : e.values) add(&v.options, "msg.EnumValueOptions", v.full_name);
  };
  // The other scopes passed here are names of elements or of their message. A file has no name in
  // its package, so "_" stands in for one: package a.b gives "a.b._".
  add(&file.options, "msg.FileOptions", file.package.empty() ? "_" : file.package + "._");
  std::vector<MessageModel*> stack;
  // Pushed in reverse so that messages pop in declaration order. With A holding B and C, followed
  // by D, the visits run A, B, C, D.
  for (auto it = file.messages.rbegin(); it != file.messages.rend(); ++it)
    stack.push_back(it->get());
  while (!stack.empty()) {
    MessageModel* m = stack.back();
    stack.pop_back();
    add(&m->options, "msg.MessageOptions", m->full_name);
    for (FieldModel& f : m->fields) add_field(f);
    for (OneofModel& o : m->oneofs) {
      add(&o.options, "msg.OneofOptions", m->full_name + "." + o.name);
    }
    for (auto& e : m->enums) add_enum(*e);
    for (RangeModel& r : m->extension_ranges) {
      add(&r.options, "msg.ExtensionRangeOptions", m->full_name);
    }
    for (FieldModel& f : m->extensions) add_field(f);
    for (auto it = m->nested.rbegin(); it != m->nested.rend(); ++it) stack.push_back(it->get());
  }
  for (auto& e : file.enums) add_enum(*e);
  for (FieldModel& f : file.extensions) add_field(f);
  for (ServiceModel& s : file.services) {
    add(&s.options, "msg.ServiceOptions", s.full_name);
    for (MethodModel& m : s.methods) add(&m.options, "msg.MethodOptions", m.full_name);
  }
}

// Stops at the first option that fails, so one bad statement leaves the later ones of the same
// element uninterpreted, while other elements are still processed. The value set's type has to be
// filled in first, since InterpretOption starts its walk from it.
void Compiler::InterpretElement(FileState* state, ElementOptions* element) {
  const MessageModel* type = OptionsType(element->type_name);
  if (type == nullptr) {
    Error(*state->model, element->statements->front().span.begin,
          core::StrCat("The options type ", element->type_name, " is not defined."));
    return;
  }
  element->values.type = type;
  for (OptionStatement& option : *element->statements) {
    if (!InterpretOption(state, element, &option)) return;
  }
}

// Walks the name one part at a time, with `target` and `type` moving down together into nested
// messages; the last part receives the value. For `(o).a.b = 1` the first two parts open or reuse
// messages and b is encoded into the innermost one. Returns false after reporting an error, and
// marks the statement as interpreted only when the whole walk succeeds.
bool Compiler::InterpretOption(FileState* state, ElementOptions* element, OptionStatement* option) {
  const FileModel& file = *state->model;
  Position name_pos = option->name.front().pos;
  if (option->name.front().name == "uninterpreted_option" && !option->name.front().is_extension) {
    Error(file, name_pos, "Option must not use reserved name \"uninterpreted_option\".");
    return false;
  }
  OptionValues* target = &element->values;
  const MessageModel* type = target->type;
  std::string display;
  std::vector<int> destination;
  for (size_t i = 0; i < option->name.size(); ++i) {
    const OptionNamePart& part = option->name[i];
    if (!display.empty()) display += '.';
    const FieldModel* field = nullptr;
    Lookup lookup;
    // A name in parentheses is searched for outwards from the element's scope, while a plain name
    // is looked up only among the fields of the message reached so far.
    if (part.is_extension) {
      display += core::StrCat("(", part.name, ")");
      const Symbol* sym = LookupSymbol(state, part.name, element->name_scope, false, &lookup);
      if (sym != nullptr && sym->kind == SymbolKind::kField) {
        field = static_cast<const FieldModel*>(sym->object);
      }
    } else {
      display += part.name;
      field = FieldByName(*type, part.name);
    }
    if (field == nullptr) {
      // The lookup settled on an inner scope that lacks the rest of the name. For "(foo.bar)"
      // substr(1) drops the opening parenthesis, so the hint reads "(.foo.bar)".
      if (!lookup.misresolved.empty()) {
        Error(file, part.pos,
              core::StrCat("Option ", Quote(display), " is resolved to \"(", lookup.misresolved,
                           ")\", which is not defined. The innermost scope is searched first in "
                           "name resolution. Consider using a leading '.'(i.e., \"(.",
                           display.substr(1), "\") to start from the outermost scope."));
      } else {
        Error(file, part.pos,
              core::StrCat("Option ", Quote(display), " unknown. Ensure that your proto",
                           " definition file imports the proto which defines the option."));
      }
      return false;
    }
    // For an extension, `containing` is the message it was declared in, which says nothing about
    // what it extends, so the extendee is compared instead. This rejects an extension of, say, the
    // message options used on a field.
    const MessageModel* owner = field->is_extension ? field->extendee_type : field->containing;
    if (owner != type) {
      Error(file, part.pos,
            core::StrCat("Option field ", Quote(display),
                         " is not a field or extension of message ", Quote(type->name), "."));
      return false;
    }
    // The path collects field numbers from the options message down, with an index added after a
    // repeated last field. If o is 50000 and its repeated field r is 3, the second value of
    // `(o).r` gets the path 50000, 3, 1.
    destination.push_back(field->number);
    OptionValues::Entry& entry = target->fields[field->number];
    entry.field = field;
    if (i + 1 == option->name.size()) {
      // A message opened by an earlier statement counts as set: `(o).a = 1` followed by `(o) = {
      // }` is an error. The reverse order is accepted as long as the aggregate did not set a.
      if (field->label != kLabelRepeated && (!entry.scalars.empty() || !entry.messages.empty())) {
        Error(file, part.pos, core::StrCat("Option ", Quote(display), " was already set."));
        return false;
      }
      // Counted before the value is appended, so it is the new value's own index. A field fills
      // either scalars or messages, never both, so the sum is its number of values.
      size_t index = entry.scalars.size() + entry.messages.size();
      if (!SetOptionValue(state, *field, option->value, false, field->name, &entry)) return false;
      if (field->label == kLabelRepeated) destination.push_back(static_cast<int>(index));
      break;
    }
    if (field->type != kTypeMessage && field->type != kTypeGroup) {
      Error(file, part.pos,
            core::StrCat("Option ", Quote(display), " is an atomic type, not a message."));
      return false;
    }
    // A path has no way to say which element of a repeated message it means, so only a whole
    // aggregate can add one.
    if (field->label == kLabelRepeated) {
      Error(file, part.pos,
            core::StrCat("Option field ", Quote(display),
                         " is a repeated message. Repeated message options must be initialized "
                         "using an aggregate value."));
      return false;
    }
    // Later statements reuse the message opened by the first, so `(o).a = 1` and `(o).b = 2` end
    // up in a single value of o.
    if (entry.messages.empty()) {
      entry.messages.emplace_back();
      entry.messages.back().type = field->message_type;
    }
    target = &entry.messages.back();
    type = field->message_type;
  }
  option->interpreted = true;
  option->destination = std::move(destination);
  return true;
}

// Checks one value against the field's type and appends it to the entry: scalars as their encoded
// payload, without tag or length, and messages as nested value sets. `in_aggregate` prefixes
// errors with the option's name and admits the looser boolean spellings of text format. Nothing is
// appended on failure.
bool Compiler::SetOptionValue(FileState* state, const FieldModel& field, const TextValue& value,
                              bool in_aggregate, const std::string& option_short_name,
                              OptionValues::Entry* entry) {
  const FileModel& file = *state->model;
  const std::string& full = field.full_name;
  auto fail = [&](std::string text) {
    if (in_aggregate) {
      text = core::StrCat("Error while parsing option value for ", Quote(option_short_name), ": ",
                          text);
    }
    Error(file, value.pos, std::move(text));
    return false;
  };
  // Lists inside an aggregate are taken apart by ParseAggregate, so this catches a list given
  // directly to an option or nested in another list.
  if (value.kind == TextValue::kList) return fail("Expected a single value, found \"[\".");
  std::string payload;
  uint64_t magnitude = 0;
  // The sign is kept apart in value.negative, so only the magnitude is converted. Base 0 lets the
  // prefix choose the base: 0x10 is 16. Text that does not convert is reported as not being an
  // integer, not as out of range.
  bool is_integer = value.kind == TextValue::kInteger &&
                    core::numbers_internal::safe_strtou64_base(value.text, &magnitude, 0);
  auto range_texts = [&](const char* type_name, std::string_view low, std::string_view high,
                         bool out_of_range) {
    return fail(core::StrCat(out_of_range ? "Value out of range, " : "Value must be integer, from ",
                             low, " to ", high, ", for ", type_name, " option ", Quote(full), "."));
  };
  switch (field.type) {
    case kTypeInt32:
    case kTypeSint32:
    case kTypeSfixed32: {
      if (!is_integer) return range_texts("int32", "-2147483648", "2147483647", false);
      // The negative side reaches one further: 2147483648 is accepted with a minus sign and
      // rejected without it.
      if (value.negative ? magnitude > 2147483648u : magnitude > 2147483647u) {
        return range_texts("int32", "-2147483648", "2147483647", true);
      }
      // Negation is done in unsigned arithmetic, where it wraps: 5 becomes 0xFFFFFFFB, which is -5
      // as an int32. Negating 2147483648 as a signed int32 would overflow.
      int32_t v = static_cast<int32_t>(value.negative ? 0 - static_cast<uint32_t>(magnitude)
                                                      : static_cast<uint32_t>(magnitude));
      uint32_t bits = static_cast<uint32_t>(v);
      if (field.type == kTypeInt32) {
        // Sign-extended to 64 bits first, as the wire format requires for int32, so a negative
        // value takes ten bytes.
        PutVarint(&payload, static_cast<uint64_t>(static_cast<int64_t>(v)));
      } else if (field.type == kTypeSfixed32) {
        PutFixed(&payload, bits, 4);
      } else {
        // ZigZag keeps small negative numbers short. The shift by 31 gives all ones for a negative
        // value and zero otherwise, so -1 becomes 1, 1 becomes 2 and -2 becomes 3.
        PutVarint(&payload, (bits << 1) ^ static_cast<uint32_t>(v >> 31));
      }
      break;
    }
    case kTypeInt64:
    case kTypeSint64:
    case kTypeSfixed64: {
      constexpr const char* kLow = "-9223372036854775808";
      constexpr const char* kHigh = "9223372036854775807";
      if (!is_integer) return range_texts("int64", kLow, kHigh, false);
      if (value.negative ? magnitude > (uint64_t{1} << 63) : magnitude > INT64_MAX) {
        return range_texts("int64", kLow, kHigh, true);
      }
      // Wraps like the 32-bit case: a magnitude of 2^63 with a minus sign maps to itself, which is
      // the bit pattern of the lowest int64.
      uint64_t bits = value.negative ? 0 - magnitude : magnitude;
      if (field.type == kTypeInt64) {
        PutVarint(&payload, bits);
      } else if (field.type == kTypeSfixed64) {
        PutFixed(&payload, bits, 8);
      } else {
        PutVarint(&payload, (bits << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63));
      }
      break;
    }
    case kTypeUint32:
    case kTypeFixed32:
      // Any minus sign is refused here, even on zero, and gets the "must be integer" wording.
      if (!is_integer || value.negative) {
        return range_texts("uint32", "0", "4294967295", false);
      }
      if (magnitude > UINT32_MAX) return range_texts("uint32", "0", "4294967295", true);
      if (field.type == kTypeUint32) {
        PutVarint(&payload, magnitude);
      } else {
        PutFixed(&payload, magnitude, 4);
      }
      break;
    case kTypeUint64:
    case kTypeFixed64:
      // No range check is needed after this, since every converted magnitude fits in 64 bits.
      if (!is_integer || value.negative) {
        return range_texts("uint64", "0", "18446744073709551615", false);
      }
      if (field.type == kTypeUint64) {
        PutVarint(&payload, magnitude);
      } else {
        PutFixed(&payload, magnitude, 8);
      }
      break;
    case kTypeDouble:
    case kTypeFloat: {
      double d = 0;
      if (!NumberValue(value, in_aggregate, &d)) {
        return fail(core::StrCat("Value must be number for ",
                                 field.type == kTypeDouble ? "double" : "float", " option ",
                                 Quote(full), "."));
      }
      if (field.type == kTypeDouble) {
        uint64_t bits;
        // The bit pattern is copied because PutFixed writes integers: 1.0 is written as
        // 0x3FF0000000000000.
        std::memcpy(&bits, &d, sizeof(bits));
        PutFixed(&payload, bits, 8);
      } else {
        // Narrowed before its bits are taken, since a float is four bytes on the wire: 1.0 becomes
        // 0x3F800000.
        float f = NarrowToFloat(d);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof(bits));
        PutFixed(&payload, bits, 4);
      }
      break;
    }
    case kTypeBool: {
      if (value.kind != TextValue::kIdentifier || value.negative) {
        // Inside an aggregate 0 and 1 also count as booleans; as a direct option value only the
        // identifiers true and false do.
        if (in_aggregate && is_integer && !value.negative && magnitude <= 1) {
          PutVarint(&payload, magnitude);
          break;
        }
        return fail(core::StrCat("Value must be identifier for boolean option ", Quote(full), "."));
      }
      bool truth =
          value.text == "true" || (in_aggregate && (value.text == "True" || value.text == "t"));
      bool falsity =
          value.text == "false" || (in_aggregate && (value.text == "False" || value.text == "f"));
      if (!truth && !falsity) {
        return fail(core::StrCat("Value must be \"true\" or \"false\" for boolean option ",
                                 Quote(full), "."));
      }
      PutVarint(&payload, truth ? 1 : 0);
      break;
    }
    // Linking must have resolved enum_type by now, as it is dereferenced without a check.
    case kTypeEnum: {
      const EnumModel& e = *field.enum_type;
      if (value.kind != TextValue::kIdentifier || value.negative) {
        return fail(
            core::StrCat("Value must be identifier for enum-valued option ", Quote(full), "."));
      }
      const EnumValueModel* found = nullptr;
      for (const EnumValueModel& v : e.values) {
        if (v.name == value.text) {
          found = &v;
          break;
        }
      }
      if (found == nullptr) {
        // Enum values are named beside their enum, not inside it. For pkg.M.Color the scope is
        // "pkg.M.", so RED is looked up as pkg.M.RED; finding it there means that it belongs to
        // another enum of the same scope, and the error says so.
        std::string scope = e.full_name.substr(0, e.full_name.size() - e.name.size());
        auto it = symbols_.find(scope + value.text);
        bool sibling = it != symbols_.end() && it->second.kind == SymbolKind::kEnumValue;
        return fail(
            core::StrCat("Enum type ", Quote(e.full_name), " has no value named ",
                         Quote(value.text), " for option ", Quote(full),
                         sibling ? ". This appears to be a value from a sibling type." : "."));
      }
      // Sign-extended like an int32, so a negative enum number also takes ten bytes.
      PutVarint(&payload, static_cast<uint64_t>(static_cast<int64_t>(found->number)));
      break;
    }
    case kTypeString:
    case kTypeBytes:
      if (value.kind != TextValue::kString) {
        return fail(
            core::StrCat("Value must be quoted string for string option ", Quote(full), "."));
      }
      payload = value.text;
      break;
    case kTypeMessage:
    case kTypeGroup: {
      if (value.kind != TextValue::kAggregate) {
        if (in_aggregate) return fail("Expected \"{\".");
        return fail(core::StrCat("Option ", Quote(full),
                                 " is a message. To set the entire message, use syntax like \"",
                                 field.name,
                                 " = { <proto text format> }\". To set fields within "
                                 "it, use syntax like \"",
                                 field.name, ".foo = value\"."));
      }
      // Built on the side and moved in only once the whole aggregate has parsed, so a failure adds
      // no half-filled message. The early return skips the scalar append below.
      OptionValues nested;
      nested.type = field.message_type;
      if (!ParseAggregate(state, *field.message_type, value, option_short_name, &nested)) {
        return false;
      }
      entry->messages.push_back(std::move(nested));
      return true;
    }
    default:
      return fail("Unknown field type.");
  }
  entry->scalars.push_back(std::move(payload));
  return true;
}

// Reads the fields of an aggregate in source order into `out`, calling SetOptionValue for each
// value, which calls back here for nested braces; the recursion is as deep as the braces. The
// first error ends the whole aggregate. An empty aggregate succeeds and gives a message with no
// fields.
bool Compiler::ParseAggregate(FileState* state, const MessageModel& type, const TextValue& value,
                              const std::string& option_short_name, OptionValues* out) {
  const FileModel& file = *state->model;
  auto fail = [&](Position pos, std::string text) {
    Error(file, pos,
          core::StrCat("Error while parsing option value for ", Quote(option_short_name), ": ",
                       text));
    return false;
  };
  for (const TextField& tf : value.fields) {
    const FieldModel* field = nullptr;
    if (tf.is_extension) {
      Lookup lookup;
      // The search starts from the scope of the message being filled, not from the element that
      // carries the option as in InterpretOption.
      const Symbol* sym = LookupSymbol(state, tf.name, type.full_name, false, &lookup);
      if (sym != nullptr && sym->kind == SymbolKind::kField &&
          static_cast<const FieldModel*>(sym->object)->extendee_type == &type) {
        field = static_cast<const FieldModel*>(sym->object);
      } else {
        return fail(tf.pos, core::StrCat("Extension ", Quote(tf.name),
                                         " is not defined or is not an extension of ",
                                         Quote(type.full_name), "."));
      }
    } else {
      field = FieldByName(type, tf.name);
      if (field == nullptr) {
        // A group may also be written by the name of its message type, which is tried only after
        // no field name has matched.
        for (const FieldModel& f : type.fields) {
          if (f.type == kTypeGroup && f.message_type != nullptr &&
              f.message_type->name == tf.name) {
            field = &f;
          }
        }
      }
      if (field == nullptr) {
        return fail(tf.pos, core::StrCat("Message type ", Quote(type.full_name),
                                         " has no field named ", Quote(tf.name), "."));
      }
    }
    // The entry exists from here on, even if no value follows: an empty list leaves one with its
    // field set and no values.
    OptionValues::Entry& entry = out->fields[field->number];
    entry.field = field;
    if (tf.value.kind == TextValue::kList) {
      if (field->label != kLabelRepeated) {
        return fail(tf.value.pos, core::StrCat("Non-repeated field ", Quote(tf.name),
                                               " cannot be given a list of values."));
      }
      // Items are added to whatever the entry already holds, so `x: [1, 2] x: 3` gives 1, 2, 3.
      for (const TextValue& item : tf.value.items) {
        if (!SetOptionValue(state, *field, item, true, option_short_name, &entry)) return false;
      }
      continue;
    }
    // A singular message field given twice is refused too; the two aggregates are not merged.
    if (field->label != kLabelRepeated && (!entry.scalars.empty() || !entry.messages.empty())) {
      return fail(tf.pos, core::StrCat("Non-repeated field ", Quote(tf.name),
                                       " is specified multiple times."));
    }
    if (!SetOptionValue(state, *field, tf.value, true, option_short_name, &entry)) return false;
  }
  return true;
}

}  // namespace msg::compiler
