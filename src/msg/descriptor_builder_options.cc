// Option interpretation: resolves each uninterpreted option's name to the option field it sets,
// checks its value against that field and encodes it as an unknown field of the options copy,
// which is then parsed again; the options' source locations follow them to their fields.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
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

// The number of `uninterpreted_option` in every options message.
constexpr int kUninterpretedOptionFieldNumber = 999;

// "Value out of range" or "Value must be integer" text of an integer option.
template <typename Bound>
std::string OptionIntegerRangeText(bool out_of_range, Bound low, Bound high,
                                   std::string_view type_name, std::string_view full_name) {
  return core::StrCat(out_of_range ? "Value out of range, " : "Value must be integer, from ", low,
                      " to ", high, ", for ", type_name, " option \"", full_name, "\".");
}

}  // namespace

// The interpreter borrows the builder for symbol lookups, the pool and error reports, so the
// builder must outlive it.
DescriptorBuilder::OptionInterpreter::OptionInterpreter(DescriptorBuilder* builder)
    : builder_(builder) {
  CHECK(builder_);
}

// The constant false result lets a caller report and fail in one statement. It reads
// `current_option_`, so it can run only while an option of the current entry is being interpreted.
bool DescriptorBuilder::OptionInterpreter::ReportNameError(std::string_view text) {
  builder_->AddError(element_name_, *current_option_, DescriptorPool::ErrorCollector::OPTION_NAME,
                     text);
  return false;
}

// Works on two messages: the options still to interpret are read from the entry's original, and
// the results go into the entry's copy. Member pointers carry the current entry and option to the
// helper methods, so the call is not reentrant.
void DescriptorBuilder::OptionInterpreter::InterpretOptions(OptionsToInterpret* entry) {
  current_entry_ = entry;
  element_name_ = entry->element_name;
  MessageLite* options = entry->options;
  const UninterpretedOptionsAccess& access = *entry->access;
  // The copy starts with an empty list because `AddWithoutInterpreting` puts back the options that
  // cannot be resolved. Without the clear, interpreted options would also remain in their raw
  // form.
  access.clear(options);

  // The copy's own unknown fields (custom options given encoded) count for "already set".
  UnknownFieldSet unknown_fields;
  // Holds only the values produced by this call. The reparse below appends it to the serialized
  // copy, which already contains the copy's own unknown fields, so using the other set there would
  // write those twice.
  UnknownFieldSet interpreted;
  {
    const std::string& bytes = access.unknown_fields(*options);
    unknown_fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  // Both members point at locals of this call and are set back to null after the loop, before any
  // return.
  entry_unknown_fields_ = &unknown_fields;
  entry_interpreted_ = &interpreted;

  // Builds the path at which the option was recorded in the source info: the element path, then
  // 999, then the index. With element path {4, 0, 7} the third option gets {4, 0, 7, 999, 2}.
  std::vector<int> source_path = entry->element_path;
  source_path.push_back(kUninterpretedOptionFieldNumber);
  const MessageLite& original = *entry->original_options;
  const int count = access.size(original);
  bool complete = true;
  // The loop ends at the first option that fails, so one entry yields errors for one option at
  // most.
  for (int i = 0; i < count && complete; ++i) {
    source_path.push_back(i);
    current_option_ = &access.get(original, i);
    complete = InterpretSingleOption(options, source_path, entry->element_path);
    source_path.pop_back();
  }
  current_entry_ = nullptr;
  current_option_ = nullptr;
  entry_unknown_fields_ = nullptr;
  entry_interpreted_ = nullptr;
  // After a failure the rest of the entry stays as it is; the build fails on the error reported.
  if (!complete) return;

  // The interpreted values are unknown fields so far: parse the copy again with them, so that
  // those the compiled-in schema knows become fields.
  std::string unparsed;
  std::string values;
  // The partial form serializes even when required fields are missing. The check for those comes
  // with the full parse below.
  options->AppendPartialToString(&unparsed);
  interpreted.SerializeToString(&values);
  // Concatenated encodings parse as a merge: singular messages are combined and repeated fields
  // are appended in order. That is why the interpreted values can simply follow the copy's bytes.
  unparsed += values;
  // Parsing clears the message first, so `unparsed` has to hold the copy's complete content by
  // now. Failure means malformed bytes or a required field left unset.
  if (!options->ParseFromString(unparsed)) {
    // Captures what the failed parse left in the message, for the error text. It must happen
    // before the `Clear` below.
    std::string attempt;
    options->AppendPartialToString(&attempt);
    const std::string type_name = options->GetTypeName();
    builder_->AddError(
        entry->element_name, original, DescriptorPool::ErrorCollector::OTHER,
        core::StrCat("Some options could not be correctly parsed using the proto descriptors "
                     "compiled into this binary.\nUnparsed options: ",
                     OptionsDebugText(type_name, unparsed), "\nParsing attempt:  ",
                     OptionsDebugText(type_name, attempt)));
    // Loads the same bytes again without the check for required fields, so the copy keeps what can
    // be read even though an error has been reported.
    options->Clear();
    internal::MergeFromImpl<false>(unparsed, options, MessageLite::kParsePartial);
  }
}

std::string DescriptorBuilder::OptionInterpreter::OptionsDebugText(const std::string& type_name,
                                                                   const std::string& bytes) {
  // Renders encoded options as text through a dynamic message built from the generated pool's
  // descriptor. The result is an empty string when that pool does not know the type, so the error
  // message then simply lacks the text.
  const Descriptor* type = DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
  const Message* prototype = type == nullptr ? nullptr : aggregate_factory_.GetPrototype(type);
  if (prototype == nullptr) return std::string();
  // The prototype is shared, so the bytes are merged into a new instance that this function owns.
  std::unique_ptr<Message> message(static_cast<Message*>(prototype->New(nullptr)));
  internal::MergeFromImpl<false>(bytes, message.get(), MessageLite::kParsePartial);
  return message->ShortDebugString();
}

// Follows the name part by part to a field, rejects a singular field that is already set, encodes
// the value, wraps it in its enclosing messages and records where its source location moves. False
// means an error was reported. True also covers an option kept uninterpreted, for which no path is
// recorded.
bool DescriptorBuilder::OptionInterpreter::InterpretSingleOption(
    MessageLite* options, const std::vector<int>& source_path,
    const std::vector<int>& options_path) {
  const UninterpretedOption& option = *current_option_;
  if (option.name_size() == 0) return ReportNameError("Option must have a name.");
  if (option.name(0).name_part() == "uninterpreted_option") {
    return ReportNameError("Option must not use reserved name \"uninterpreted_option\".");
  }

  // The pool's own copy of the options type, when it has one, is the type custom options extend.
  const std::string type_name = options->GetTypeName();
  const Descriptor* options_type = nullptr;
  {
    // This lookup does not require the options type to come from an imported file. If it does come
    // from a direct dependency, that import counts as used and leaves the unused set.
    const Symbol symbol = builder_->FindSymbolNotEnforcingDepsHelper(builder_->pool_, type_name);
    const FileDescriptor* file = symbol.GetFile();
    if (file == builder_->file_ || builder_->dependencies_.contains(file)) {
      builder_->unused_dependency_.erase(file);
    }
    options_type = symbol.descriptor();
  }
  // When the builder's pool has no such message, the compiled-in descriptor takes its place. One
  // of the two must exist, or the check below aborts.
  if (options_type == nullptr) {
    options_type = DescriptorPool::generated_pool()->FindMessageTypeByName(type_name);
  }
  CHECK(options_type);

  std::string display_name;
  // Grows by one field number per name part. For element path {4, 0, 7} and parts numbered 50001
  // and 2, it ends as {4, 0, 7, 50001, 2}.
  std::vector<int> dest_path = options_path;
  std::vector<const FieldDescriptor*> intermediate_fields;
  const FieldDescriptor* field = nullptr;
  for (int i = 0; i < option.name_size(); ++i) {
    // The error below takes a nonempty value as the result of this part's lookup, so whatever an
    // earlier lookup left there has to go first.
    builder_->undefine_resolved_name_.clear();
    const UninterpretedOption_NamePart& part = option.name(i);
    const std::string& text = part.name_part();
    // Rebuilds the name as the user would write it, for error messages: an extension part "my.opt"
    // followed by a plain part "foo" gives "(my.opt).foo".
    if (!display_name.empty()) display_name += '.';
    field = nullptr;
    if (part.is_extension()) {
      core::StrAppend(&display_name, "(", text, ")");
      const Symbol symbol =
          builder_->LookupSymbolNoPlaceholder(text, current_entry_->name_scope);
      // The placeholder is not assigned to `symbol`, so `field` stays null and the option is kept
      // uninterpreted further down.
      if (symbol.IsNull() && builder_->pool_->allow_unknown_) {
        builder_->pool_->NewPlaceholderWithMutexHeld(text, DescriptorPool::PLACEHOLDER_MESSAGE);
      }
      field = symbol.field_descriptor();
    } else {
      display_name += text;
      field = options_type->FindFieldByName(text);
      // An extension can be named only in parentheses, so a plain part that happens to find one
      // counts as not found.
      if (field != nullptr && field->is_extension()) field = nullptr;
    }

    if (field == nullptr) {
      if (builder_->pool_->allow_unknown_) {
        // The option may be defined in a file this pool does not have: kept as it was.
        AddWithoutInterpreting(option, options);
        return true;
      }
      if (!builder_->undefine_resolved_name_.empty()) {
        return ReportNameError(core::StrCat(
            "Option \"", display_name, "\" is resolved to \"(", builder_->undefine_resolved_name_,
            ")\", which is not defined. The innermost scope is searched first in name "
            "resolution. Consider using a leading '.'(i.e., \"(.",
            std::string_view(display_name).substr(1), "\") to start from the outermost scope."));
      }
      return ReportNameError(core::StrCat("Option \"", display_name,
                                          "\" unknown. Ensure that your proto",
                                          " definition file imports the proto which defines "
                                          "the option."));
    }
    // Descriptors are compared by address: an extension found by name must extend exactly the
    // message reached so far. If its extendee is only a placeholder this cannot be decided, and
    // the option is kept as written.
    if (field->containing_type() != options_type) {
      if (field->containing_type()->is_placeholder()) {
        AddWithoutInterpreting(option, options);
        return true;
      }
      return ReportNameError(core::StrCat("Option field \"", display_name,
                                          "\" is not a field or extension of message \"",
                                          options_type->name(), "\"."));
    }
    dest_path.push_back(field->number());
    // Each part but the last must be a singular message, because the next part is looked up inside
    // it. The last part may have any type, and `SetOptionValue` checks the value against it.
    if (i + 1 < option.name_size()) {
      // cpp_type() resolves a lazily built field's type first.
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        return ReportNameError(
            core::StrCat("Option \"", display_name, "\" is an atomic type, not a message."));
      }
      // A dotted name has no way to say which element of a repeated field it means.
      if (field->is_repeated()) {
        return ReportNameError(core::StrCat(
            "Option field \"", display_name,
            "\" is a repeated message. Repeated message options must be initialized using an "
            "aggregate value."));
      }
      intermediate_fields.push_back(field);
      // The next part is resolved against this message, both for plain names and for the extendee
      // comparison.
      options_type = field->message_type();
    }
  }

  const FieldDescriptor* option_field = field;
  // A repeated option may be given many times, each occurrence adding an element, so only a
  // singular one is checked for an earlier value.
  if (!option_field->is_repeated() &&
      !ExamineIfOptionIsSet(intermediate_fields.cbegin(), intermediate_fields.cend(),
                            option_field, display_name, *entry_unknown_fields_)) {
    return false;
  }

  // The value is built in a set of its own, so a failure leaves the entry's two sets unchanged.
  auto unknown_fields = std::make_unique<UnknownFieldSet>();
  if (!SetOptionValue(option_field, unknown_fields.get())) return false;

  // Wrap the value in the messages it was reached through, innermost first.
  for (auto it = intermediate_fields.rbegin(); it != intermediate_fields.rend(); ++it) {
    const FieldDescriptor* intermediate = *it;
    auto parent = std::make_unique<UnknownFieldSet>();
    switch (intermediate->type()) {
      case FieldDescriptor::TYPE_GROUP:
        // An unknown group holds its fields as a nested set, so they are merged directly. A
        // message field instead needs its content serialized into a length-delimited string.
        parent->AddGroup(intermediate->number())->MergeFrom(*unknown_fields);
        break;
      case FieldDescriptor::TYPE_MESSAGE: {
        std::string* outstr = parent->AddLengthDelimited(intermediate->number());
        CHECK(unknown_fields->SerializeToString(outstr))
            << "Unexpected failure while serializing option submessage " << display_name
            << "\".";
        break;
      }
      default:
        LOG(FATAL) << "Invalid wire type for CPPTYPE_MESSAGE: "
                   << static_cast<int>(intermediate->type());
    }
    unknown_fields = std::move(parent);
  }
  // The first set lets later options of this entry see the value as already set; the second
  // supplies the bytes for the final parse. "(a).b = 1" and "(a).c = 2" leave two separate records
  // of a, which that parse merges into one message.
  entry_unknown_fields_->MergeFrom(*unknown_fields);
  entry_interpreted_->MergeFrom(*unknown_fields);

  if (option_field->is_repeated()) {
    // The counter is looked up under the path without an index, and the index is appended
    // afterwards. The first value of a repeated option therefore moves to index 0 and the second
    // to 1, counted separately for each element because the path begins with the element's own.
    int& counter = repeated_index_counters_[dest_path];
    dest_path.push_back(counter++);
  }
  // `UpdateSourceCodeInfo` reads this map later. It gains an entry only for an option that was
  // fully interpreted.
  option_path_map_[source_path] = std::move(dest_path);
  return true;
}

// Descends one enclosing message per recursion and looks for the innermost field number at the
// bottom. Sharing an enclosing message is no conflict: "(a).b" followed by "(a).c" passes, while a
// second "(a).b" fails. Setting the whole of "(a)" after "(a).b" fails too, since a record with
// a's number exists.
bool DescriptorBuilder::OptionInterpreter::ExamineIfOptionIsSet(
    std::vector<const FieldDescriptor*>::const_iterator intermediate,
    std::vector<const FieldDescriptor*>::const_iterator end, const FieldDescriptor* innermost,
    const std::string& display_name, const UnknownFieldSet& unknown_fields) {
  if (intermediate == end) {
    for (int i = 0; i < unknown_fields.field_count(); ++i) {
      if (unknown_fields.field(i).number() == innermost->number()) {
        return ReportNameError(core::StrCat("Option \"", display_name, "\" was already set."));
      }
    }
    return true;
  }
  const FieldDescriptor* outer = *intermediate;
  // The loop goes on after a matching record because each interpreted option adds its own record
  // of the enclosing message, and the field may sit in any of them.
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& unknown = unknown_fields.field(i);
    if (unknown.number() != outer->number()) continue;
    switch (outer->type()) {
      case FieldDescriptor::TYPE_GROUP:
        if (unknown.type() == UnknownField::kGroup &&
            !ExamineIfOptionIsSet(intermediate + 1, end, innermost, display_name,
                                  unknown.group())) {
          return false;
        }
        break;
      case FieldDescriptor::TYPE_MESSAGE:
        if (unknown.type() == UnknownField::kLengthDelimited) {
          UnknownFieldSet inner;
          const std::string& bytes = unknown.length_delimited();
          // Length-delimited content has to be decoded before it can be searched. Content that
          // does not parse as fields is passed over without an error.
          if (inner.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
              !ExamineIfOptionIsSet(intermediate + 1, end, innermost, display_name, inner)) {
            return false;
          }
        }
        break;
      default:
        LOG(FATAL) << "Invalid wire type for CPPTYPE_MESSAGE: " << static_cast<int>(outer->type());
    }
  }
  return true;
}

void DescriptorBuilder::OptionInterpreter::AddWithoutInterpreting(const UninterpretedOption& option,
                                                                  MessageLite* options) {
  // The copy's list was emptied at the start of the entry, so it ends up holding just the options
  // kept this way, in their original order.
  current_entry_->access->add(options)->CopyFrom(option);
}

// Rewrites the paths of interpreted options to those of the fields they set, for example {8, 999,
// 0} to {8, 50001}. It depends on `option_path_map_`, so the options have to be interpreted first.
void DescriptorBuilder::OptionInterpreter::UpdateSourceCodeInfo(SourceCodeInfo* info) {
  if (option_path_map_.empty()) return;
  std::vector<SourceCodeInfo_Location> relocated;
  std::vector<int> current_path;
  bool copying = false;
  bool skipping = false;
  for (int i = 0; i < info->location_size(); ++i) {
    const SourceCodeInfo_Location& location = info->location(i);
    // After {8, 999, 0} has moved, {8, 999, 0, 2} begins with that path and is dropped, while {8,
    // 999, 1} ends the skipping and is handled normally. This relies on nested locations following
    // their parent directly in the list.
    if (skipping) {
      // The locations nested under a moved option (its name parts and value) are dropped.
      if (location.path_size() >= static_cast<int>(current_path.size()) &&
          std::equal(current_path.begin(), current_path.end(), location.path().begin())) {
        continue;
      }
      skipping = false;
    }
    current_path.assign(location.path().begin(), location.path().end());
    const auto moved = option_path_map_.find(current_path);
    if (moved != option_path_map_.end()) {
      // Nothing is copied until the first moved location is found. At that point the unchanged
      // ones before it are copied, so a file without moved locations costs no copies.
      if (!copying) {
        relocated.reserve(static_cast<size_t>(info->location_size()));
        for (int j = 0; j < i; ++j) relocated.push_back(info->location(j));
        copying = true;
      }
      // Only the path is replaced; the rest of the location, such as its span and comments, stays
      // with the option.
      SourceCodeInfo_Location& copy = relocated.emplace_back(location);
      copy.clear_path();
      for (int part : moved->second) copy.add_path(part);
      skipping = true;
    } else if (copying) {
      relocated.push_back(location);
    }
  }
  if (!copying) return;
  // The list can be cleared and refilled because `relocated` holds copies, not references into
  // `info`.
  info->clear_location();
  for (const SourceCodeInfo_Location& location : relocated) *info->add_location() = location;
}

// Counterpart of `ReportNameError` for a problem with the value: the different error location
// tells the collector which side of the option is at fault.
bool DescriptorBuilder::OptionInterpreter::ReportValueError(std::string_view text) {
  builder_->AddError(element_name_, *current_option_, DescriptorPool::ErrorCollector::OPTION_VALUE,
                     text);
  return false;
}

// One C++ type has three wire encodings, and the declared field type picks among them. A wrong
// choice would give a record that the final parse cannot match to the field.
void DescriptorBuilder::OptionInterpreter::SetInt32(int number, int32_t value,
                                                    FieldDescriptor::Type type,
                                                    UnknownFieldSet* unknown_fields) {
  switch (type) {
    case FieldDescriptor::TYPE_INT32:
      // Sign extension to 64 bits is what the wire format requires of a negative int32: -1 becomes
      // a varint with all 64 bits set, which takes ten bytes.
      unknown_fields->AddVarint(number, static_cast<uint64_t>(static_cast<int64_t>(value)));
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      unknown_fields->AddFixed32(number, static_cast<uint32_t>(value));
      break;
    case FieldDescriptor::TYPE_SINT32: {
      // Doubling in unsigned arithmetic: the signed product overflows for half the range.
      const uint32_t bits = static_cast<uint32_t>(value);
      // The shift gives all ones for a negative value and zero otherwise, so the exclusive or
      // yields the ZigZag form. For -3 the doubled bits are 0xFFFFFFFA and the result is 5; for 3
      // the result is 6.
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
      // Same ZigZag step at 64 bits. For INT64_MIN the doubled bits are 0 and the result is
      // UINT64_MAX, so the whole range fits.
      const uint64_t sign = static_cast<uint64_t>(value >> 63);
      unknown_fields->AddVarint(number, (bits << 1) ^ sign);
      break;
    }
    default:
      LOG(FATAL) << "Invalid wire type for CPPTYPE_INT64: " << static_cast<int>(type);
  }
}

// Returns null only after reporting an error, so the caller just passes the failure on. An enum of
// the generated pool is asked directly; for other pools the value is searched as a symbol through
// the builder.
const EnumValueDescriptor* DescriptorBuilder::OptionInterpreter::ResolveEnumOptionValue(
    const FieldDescriptor* option_field, const EnumDescriptor* enum_type,
    const std::string& identifier) {
  const EnumValueDescriptor* value = nullptr;
  if (enum_type->file()->pool() == DescriptorPool::generated_pool()) {
    value = enum_type->FindValueByName(identifier);
  } else {
    // Enum values live in the scope holding their enum, beside it.
    const std::string& full = enum_type->full_name();
    // Cuts the enum's own name off its full name and appends the value: "pkg.Color" with "RED"
    // gives "pkg.RED". For an enum without a package the prefix is empty.
    const std::string candidate =
        full.substr(0, full.size() - enum_type->name().size()) + identifier;
    const Symbol symbol =
        builder_->FindSymbolNotEnforcingDepsHelper(builder_->pool_, candidate);
    const FileDescriptor* file = symbol.GetFile();
    if (file == builder_->file_ || builder_->dependencies_.contains(file)) {
      builder_->unused_dependency_.erase(file);
    }
    const EnumValueDescriptor* found = symbol.enum_value_descriptor();
    // Two enums in one scope share it for their values, so the name may belong to the other enum.
    // The distinct message points out that mix-up.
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

// Checks which kind of value the option carries, then its range, and only then adds the record. On
// a false result nothing has been added to `unknown_fields`.
bool DescriptorBuilder::OptionInterpreter::SetOptionValue(const FieldDescriptor* option_field,
                                                          UnknownFieldSet* unknown_fields) {
  const UninterpretedOption& option = *current_option_;
  const std::string& full_name = option_field->full_name();
  // type() resolves a lazily built field's type first.
  const FieldDescriptor::Type type = option_field->type();
  const int number = option_field->number();
  switch (option_field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      // The bounds are 64-bit so that the comparison happens before narrowing: 2147483648 is
      // rejected instead of wrapping to a negative number.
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
        // No range check is needed here, since the stored negative value is itself a 64-bit signed
        // integer.
        SetInt64(number, option.negative_int_value(), type, unknown_fields);
      } else {
        return ReportValueError(OptionIntegerRangeText(false, kLow, kHigh, "int64", full_name));
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      constexpr uint64_t kHigh = UINT32_MAX;
      // A negative number is not stored as a positive value, so -1 ends here with "Value must be
      // integer, from 0 to 4294967295" and not with the out-of-range text.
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
        // Integer literals are accepted for floating-point options. Beyond 2^53 the conversion may
        // round to a nearby double.
        value = static_cast<double>(option.positive_int_value());
      } else if (option.has_negative_int_value()) {
        value = static_cast<double>(option.negative_int_value());
      } else {
        return ReportValueError(core::StrCat("Value must be number for ",
                                             is_double ? "double" : "float", " option \"",
                                             full_name, "\"."));
      }
      if (is_double) {
        // The wire format carries the IEEE bit pattern, not a converted integer: 1.0 is stored as
        // 0x3FF0000000000000, and as 0x3F800000 for a float.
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
      // The comparison is exact, so "True" is rejected here, while the number 1 already fails the
      // identifier check above.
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
      // Enum numbers may be negative and are sign-extended like an int32.
      unknown_fields->AddVarint(number, static_cast<uint64_t>(static_cast<int64_t>(value->number())));
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Bytes fields share this C++ type, so they take the same path and also need a quoted
      // string.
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

// Parses the text between the braces into a dynamic message of the option's type and stores its
// serialized form, so the result looks the same as one built from dotted names.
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
  // The option's type may exist only in the pool being built, without a compiled class, so the
  // instance is created from its descriptor.
  const Message* prototype = aggregate_factory_.GetPrototype(type);
  std::unique_ptr<Message> dynamic(prototype == nullptr ? nullptr : static_cast<Message*>(prototype->New(nullptr)));
  CHECK(dynamic.get() != nullptr) << "Could not create an instance of "
                                  << option_field->full_name();

  // The parser keeps pointers to the collector and the finder. Both are declared before it and
  // therefore outlive it.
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
    // A group has no length prefix, so the serialized bytes are decoded back into a nested field
    // set instead of being stored as a string.
    CHECK(option_field->type() == FieldDescriptor::TYPE_GROUP);
    UnknownFieldSet* group = unknown_fields->AddGroup(option_field->number());
    group->ParseFromArray(serial.data(), static_cast<int>(serial.size()));
  }
  return true;
}

// Joins several errors into one line, such as "first; second", because the caller reports them as
// a single value error. The line and column arguments are not used.
void DescriptorBuilder::OptionInterpreter::AggregateErrorCollector::RecordError(
    int, int, std::string_view message) {
  if (!text_.empty()) text_ += "; ";
  text_.append(message);
}

// Warnings are dropped and do not make the option fail.
void DescriptorBuilder::OptionInterpreter::AggregateErrorCollector::RecordWarning(
    int, int, std::string_view) {}

// Resolves a bracketed extension name in the aggregate text through the builder, starting from the
// scope of the message being filled. The pool's mutex, if it has one, must already be held by the
// caller.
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
      // All four conditions matter: the extension must extend this message set and be an optional
      // message field whose type is the very one that was named. Other extensions declared in that
      // type are passed over.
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

// Resolves the type named in an expanded Any value. Only the two known URL prefixes are accepted;
// another prefix gives null, as does a name that does not denote a message.
const Descriptor* DescriptorBuilder::OptionInterpreter::AggregateOptionFinder::FindAnyType(
    const Message&, const std::string& prefix, const std::string& name) const {
  if (prefix != internal::kAnyTypeUrlPrefixes[0] && prefix != internal::kAnyTypeUrlPrefixes[1]) {
    return nullptr;
  }
  if (builder_->pool_->mutex() != nullptr) builder_->pool_->mutex()->AssertHeld();
  return builder_->FindSymbol(name).descriptor();
}

}  // namespace msg
