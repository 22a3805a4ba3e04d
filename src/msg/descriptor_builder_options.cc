// Option values: checks an uninterpreted option's value against its option field and encodes it
// as an unknown field of the options message.
#include <bit>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "msg/internal/debug_text.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/message.h"
#include "msg/unknown_field_set.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace {

// "Value out of range" or "Value must be integer" text of an integer option.
template <typename Bound>
std::string OptionIntegerRangeText(bool out_of_range, Bound low, Bound high,
                                   std::string_view type_name, std::string_view full_name) {
  return core::StrCat(out_of_range ? "Value out of range, " : "Value must be integer, from ", low,
                      " to ", high, ", for ", type_name, " option \"", full_name, "\".");
}

}  // namespace

bool DescriptorBuilder::OptionInterpreter::ReportValueError(std::string_view text) {
  builder_->AddError(element_name_, *current_option_, DescriptorPool::ErrorCollector::OPTION_VALUE,
                     text);
  return false;
}

void DescriptorBuilder::OptionInterpreter::SetInt32(int number, int32_t value,
                                                    FieldDescriptor::Type type,
                                                    UnknownFieldSet* unknown_fields) {
  switch (type) {
    case FieldDescriptor::TYPE_INT32:
      unknown_fields->AddVarint(number, static_cast<uint64_t>(static_cast<int64_t>(value)));
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      unknown_fields->AddFixed32(number, static_cast<uint32_t>(value));
      break;
    case FieldDescriptor::TYPE_SINT32: {
      // Doubling in unsigned arithmetic: the signed product overflows for half the range.
      const uint32_t bits = static_cast<uint32_t>(value);
      const uint32_t sign = static_cast<uint32_t>(value >> 31);
      unknown_fields->AddVarint(number, (bits << 1) ^ sign);
      break;
    }
    default:
      LOG(FATAL) << "Invalid wire type for CPPTYPE_INT32: " << static_cast<int>(type);
  }
}

void DescriptorBuilder::OptionInterpreter::SetInt64(int number, int64_t value,
                                                    FieldDescriptor::Type type,
                                                    UnknownFieldSet* unknown_fields) {
  switch (type) {
    case FieldDescriptor::TYPE_INT64:
      unknown_fields->AddVarint(number, static_cast<uint64_t>(value));
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      unknown_fields->AddFixed64(number, static_cast<uint64_t>(value));
      break;
    case FieldDescriptor::TYPE_SINT64: {
      const uint64_t bits = static_cast<uint64_t>(value);
      const uint64_t sign = static_cast<uint64_t>(value >> 63);
      unknown_fields->AddVarint(number, (bits << 1) ^ sign);
      break;
    }
    default:
      LOG(FATAL) << "Invalid wire type for CPPTYPE_INT64: " << static_cast<int>(type);
  }
}

const EnumValueDescriptor* DescriptorBuilder::OptionInterpreter::ResolveEnumOptionValue(
    const FieldDescriptor* option_field, const EnumDescriptor* enum_type,
    const std::string& identifier) {
  const EnumValueDescriptor* value = nullptr;
  if (enum_type->file()->pool() == DescriptorPool::generated_pool()) {
    value = enum_type->FindValueByName(identifier);
  } else {
    // Enum values live in the scope holding their enum, beside it.
    const std::string& full = enum_type->full_name();
    const std::string candidate =
        full.substr(0, full.size() - enum_type->name().size()) + identifier;
    const Symbol symbol =
        builder_->FindSymbolNotEnforcingDepsHelper(builder_->pool_, candidate);
    const FileDescriptor* file = symbol.GetFile();
    if (file == builder_->file_ || builder_->dependencies_.contains(file)) {
      builder_->unused_dependency_.erase(file);
    }
    const EnumValueDescriptor* found = symbol.enum_value_descriptor();
    if (found != nullptr && found->type() != enum_type) {
      ReportValueError(core::StrCat("Enum type \"", enum_type->full_name(),
                                    "\" has no value named \"", identifier, "\" for option \"",
                                    option_field->full_name(),
                                    "\". This appears to be a value from a sibling type."));
      return nullptr;
    }
    value = found;
  }
  if (value == nullptr) {
    ReportValueError(core::StrCat("Enum type \"", enum_type->full_name(),
                                  "\" has no value named \"", identifier, "\" for option \"",
                                  option_field->full_name(), "\"."));
  }
  return value;
}

bool DescriptorBuilder::OptionInterpreter::SetOptionValue(const FieldDescriptor* option_field,
                                                          UnknownFieldSet* unknown_fields) {
  const UninterpretedOption& option = *current_option_;
  const std::string& full_name = option_field->full_name();
  // type() resolves a lazily built field's type first.
  const FieldDescriptor::Type type = option_field->type();
  const int number = option_field->number();
  switch (option_field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      constexpr int64_t kLow = INT32_MIN, kHigh = INT32_MAX;
      if (option.has_positive_int_value()) {
        if (option.positive_int_value() > static_cast<uint64_t>(kHigh)) {
          return ReportValueError(OptionIntegerRangeText(true, kLow, kHigh, "int32", full_name));
        }
        SetInt32(number, static_cast<int32_t>(option.positive_int_value()), type, unknown_fields);
      } else if (option.has_negative_int_value()) {
        if (option.negative_int_value() < kLow) {
          return ReportValueError(OptionIntegerRangeText(true, kLow, kHigh, "int32", full_name));
        }
        SetInt32(number, static_cast<int32_t>(option.negative_int_value()), type, unknown_fields);
      } else {
        return ReportValueError(OptionIntegerRangeText(false, kLow, kHigh, "int32", full_name));
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      constexpr int64_t kLow = INT64_MIN, kHigh = INT64_MAX;
      if (option.has_positive_int_value()) {
        if (option.positive_int_value() > static_cast<uint64_t>(kHigh)) {
          return ReportValueError(OptionIntegerRangeText(true, kLow, kHigh, "int64", full_name));
        }
        SetInt64(number, static_cast<int64_t>(option.positive_int_value()), type, unknown_fields);
      } else if (option.has_negative_int_value()) {
        SetInt64(number, option.negative_int_value(), type, unknown_fields);
      } else {
        return ReportValueError(OptionIntegerRangeText(false, kLow, kHigh, "int64", full_name));
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      constexpr uint64_t kHigh = UINT32_MAX;
      if (!option.has_positive_int_value()) {
        return ReportValueError(
            OptionIntegerRangeText(false, uint64_t{0}, kHigh, "uint32", full_name));
      }
      if (option.positive_int_value() > kHigh) {
        return ReportValueError(
            OptionIntegerRangeText(true, uint64_t{0}, kHigh, "uint32", full_name));
      }
      const uint32_t value = static_cast<uint32_t>(option.positive_int_value());
      if (type == FieldDescriptor::TYPE_FIXED32) {
        unknown_fields->AddFixed32(number, value);
      } else if (type == FieldDescriptor::TYPE_UINT32) {
        unknown_fields->AddVarint(number, value);
      } else {
        LOG(FATAL) << "Invalid wire type for CPPTYPE_UINT32: " << static_cast<int>(type);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      if (!option.has_positive_int_value()) {
        return ReportValueError(
            OptionIntegerRangeText(false, uint64_t{0}, UINT64_MAX, "uint64", full_name));
      }
      const uint64_t value = option.positive_int_value();
      if (type == FieldDescriptor::TYPE_FIXED64) {
        unknown_fields->AddFixed64(number, value);
      } else if (type == FieldDescriptor::TYPE_UINT64) {
        unknown_fields->AddVarint(number, value);
      } else {
        LOG(FATAL) << "Invalid wire type for CPPTYPE_UINT64: " << static_cast<int>(type);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const bool is_double = option_field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE;
      double value;
      if (option.has_double_value()) {
        value = option.double_value();
      } else if (option.has_positive_int_value()) {
        value = static_cast<double>(option.positive_int_value());
      } else if (option.has_negative_int_value()) {
        value = static_cast<double>(option.negative_int_value());
      } else {
        return ReportValueError(core::StrCat("Value must be number for ",
                                             is_double ? "double" : "float", " option \"",
                                             full_name, "\"."));
      }
      if (is_double) {
        unknown_fields->AddFixed64(number, std::bit_cast<uint64_t>(value));
      } else {
        unknown_fields->AddFixed32(number, std::bit_cast<uint32_t>(static_cast<float>(value)));
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!option.has_identifier_value()) {
        return ReportValueError(
            core::StrCat("Value must be identifier for boolean option \"", full_name, "\"."));
      }
      const std::string& identifier = option.identifier_value();
      if (identifier != "true" && identifier != "false") {
        return ReportValueError(core::StrCat(
            "Value must be \"true\" or \"false\" for boolean option \"", full_name, "\"."));
      }
      unknown_fields->AddVarint(number, identifier == "true" ? 1 : 0);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      if (!option.has_identifier_value()) {
        return ReportValueError(
            core::StrCat("Value must be identifier for enum-valued option \"", full_name, "\"."));
      }
      const EnumValueDescriptor* value =
          ResolveEnumOptionValue(option_field, option_field->enum_type(), option.identifier_value());
      if (value == nullptr) return false;
      unknown_fields->AddVarint(number, static_cast<uint64_t>(static_cast<int64_t>(value->number())));
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!option.has_string_value()) {
        return ReportValueError(
            core::StrCat("Value must be quoted string for string option \"", full_name, "\"."));
      }
      *unknown_fields->AddLengthDelimited(number) = option.string_value();
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return SetAggregateOption(option_field, unknown_fields);
  }
  return true;
}

bool DescriptorBuilder::OptionInterpreter::SetAggregateOption(const FieldDescriptor* option_field,
                                                              UnknownFieldSet* unknown_fields) {
  if (!current_option_->has_aggregate_value()) {
    return ReportValueError(core::StrCat(
        "Option \"", option_field->full_name(),
        "\" is a message. To set the entire message, use syntax like \"", option_field->name(),
        " = { <proto text format> }\". To set fields within it, use syntax like \"",
        option_field->name(), ".foo = value\"."));
  }
  const Descriptor* type = option_field->message_type();
  const Message* prototype = aggregate_factory_.GetPrototype(type);
  std::unique_ptr<Message> dynamic(prototype == nullptr ? nullptr : static_cast<Message*>(prototype->New(nullptr)));
  CHECK(dynamic.get() != nullptr) << "Could not create an instance of "
                                  << option_field->full_name();

  AggregateErrorCollector collector;
  AggregateOptionFinder finder(builder_);
  TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  parser.SetFinder(&finder);
  if (!parser.ParseFromString(current_option_->aggregate_value(), dynamic.get())) {
    return ReportValueError(core::StrCat("Error while parsing option value for \"",
                                         option_field->name(), "\": ", collector.text()));
  }
  std::string serial;
  dynamic->SerializeToString(&serial);
  if (option_field->type() == FieldDescriptor::TYPE_MESSAGE) {
    *unknown_fields->AddLengthDelimited(option_field->number()) = serial;
  } else {
    CHECK(option_field->type() == FieldDescriptor::TYPE_GROUP);
    UnknownFieldSet* group = unknown_fields->AddGroup(option_field->number());
    group->ParseFromArray(serial.data(), static_cast<int>(serial.size()));
  }
  return true;
}

void DescriptorBuilder::OptionInterpreter::AggregateErrorCollector::RecordError(
    int, int, std::string_view message) {
  if (!text_.empty()) text_ += "; ";
  text_.append(message);
}

void DescriptorBuilder::OptionInterpreter::AggregateErrorCollector::RecordWarning(
    int, int, std::string_view) {}

const FieldDescriptor* DescriptorBuilder::OptionInterpreter::AggregateOptionFinder::FindExtension(
    Message* message, const std::string& name) const {
  if (builder_->pool_->mutex() != nullptr) builder_->pool_->mutex()->AssertHeld();
  const Descriptor* descriptor = message->GetDescriptor();
  const Symbol result = builder_->LookupSymbolNoPlaceholder(name, descriptor->full_name());
  if (const FieldDescriptor* field = result.field_descriptor(); field != nullptr) {
    // The text parser takes what it is given as an extension of `message`: anything else (a
    // plain field, another message's extension) would be set through the wrong reflection.
    return field->is_extension() && field->containing_type() == descriptor ? field : nullptr;
  }
  const Descriptor* item_type = result.descriptor();
  if (item_type != nullptr && descriptor->options().message_set_wire_format()) {
    // A message-set item may be named by its type: the type's own extension of this message.
    for (int i = 0; i < item_type->extension_count(); ++i) {
      const FieldDescriptor* extension = item_type->extension(i);
      if (extension->containing_type() == descriptor &&
          extension->type() == FieldDescriptor::TYPE_MESSAGE &&
          extension->label() == FieldDescriptor::LABEL_OPTIONAL &&
          extension->message_type() == item_type) {
        return extension;
      }
    }
  }
  return nullptr;
}

const Descriptor* DescriptorBuilder::OptionInterpreter::AggregateOptionFinder::FindAnyType(
    const Message&, const std::string& prefix, const std::string& name) const {
  if (prefix != internal::kAnyTypeUrlPrefixes[0] && prefix != internal::kAnyTypeUrlPrefixes[1]) {
    return nullptr;
  }
  if (builder_->pool_->mutex() != nullptr) builder_->pool_->mutex()->AssertHeld();
  return builder_->FindSymbol(name).descriptor();
}

}  // namespace msg
