// The text-format parser: fields by name, number or extension name, nested messages, lists,
// any-messages written with their type URL, the skip rule of unknown and reserved fields, field
// locations and the silent debug marker. Values of known scalar fields are in
// text_parser_values.cc.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/ascii.h"
#include "core/strings/str_cat.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/internal/debug_format.h"
#include "msg/internal/debug_text.h"
#include "msg/internal/text_parser.h"
#include "msg/io/array_input_stream.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/text_format.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace {

// The field number that `text` spells in decimal, when it fits 32 bits.
bool ParseTextFieldNumber(std::string_view text, int* number) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result result = std::from_chars(text.data(), end, value);
  // Both tests are needed: 2147483648 gives an out-of-range error, while 0x10 reads the 0 without
  // error and stops at the x, before the end. The output is left untouched on failure.
  if (result.ec != std::errc() || result.ptr != end) return false;
  *number = value;
  return true;
}

bool IsReservedFieldName(const Descriptor* descriptor, std::string_view name) {
  for (int i = 0; i < descriptor->reserved_name_count(); ++i) {
    if (descriptor->reserved_name(i) == name) return true;
  }
  return false;
}

// Any-types without a finder: a built-in prefix and a type of the any-message's own pool.
const Descriptor* FindAnyTypeInPool(const Message& message, const std::string& prefix,
                                    const std::string& name) {
  // The prefix compared here still has the trailing slash that ConsumeAnyTypeUrl puts on it.
  if (std::find(std::begin(internal::kAnyTypeUrlPrefixes), std::end(internal::kAnyTypeUrlPrefixes),
                prefix) == std::end(internal::kAnyTypeUrlPrefixes)) {
    return nullptr;
  }
  return message.GetDescriptor()->file()->pool()->FindMessageTypeByName(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Finder and locations.

TextFormat::Finder::~Finder() = default;

const FieldDescriptor* TextFormat::Finder::FindExtensionByNumber(const Descriptor* descriptor,
                                                                 int number) const {
  return descriptor->file()->pool()->FindExtensionByNumber(descriptor, number);
}

// The null is handed on to AddMessage and MutableMessage as their factory argument, the same value
// they get when no finder is set.
MessageFactory* TextFormat::Finder::FindExtensionFactory(const FieldDescriptor*) const {
  return nullptr;
}

// ConsumeField records one range for each field entry it completes, and a list such as r: [1, 2]
// is one entry, so the index there counts entries and not values. An unrecorded field or an index
// out of range gives a default range.
TextFormat::ParseLocationRange TextFormat::ParseInfoTree::GetLocationRange(
    const FieldDescriptor* field, int index) const {
  const auto it = locations_.find(field);
  if (it == locations_.end() || index < 0 || static_cast<size_t>(index) >= it->second.size()) {
    return {};
  }
  return it->second[static_cast<size_t>(index)];
}

// Nested trees are made per message value, unlike locations: a list of two messages gives indexes
// 0 and 1. The tree keeps ownership of what is returned, and null means that there is no such
// value.
TextFormat::ParseInfoTree* TextFormat::ParseInfoTree::GetTreeForNested(
    const FieldDescriptor* field, int index) const {
  const auto it = nested_.find(field);
  if (it == nested_.end() || index < 0 || static_cast<size_t>(index) >= it->second.size()) {
    return nullptr;
  }
  return it->second[static_cast<size_t>(index)].get();
}

void TextFormat::ParseInfoTree::RecordLocation(const FieldDescriptor* field,
                                               ParseLocationRange range) {
  locations_[field].push_back(range);
}

TextFormat::ParseInfoTree* TextFormat::ParseInfoTree::CreateNested(const FieldDescriptor* field) {
  std::vector<std::unique_ptr<ParseInfoTree>>& trees = nested_[field];
  // Each tree is held by its own unique_ptr, so pointers handed out earlier stay valid when the
  // vector grows.
  trees.push_back(std::make_unique<ParseInfoTree>());
  return trees.back().get();
}

// ---------------------------------------------------------------------------------------------
// Parser.

TextFormat::Parser::Parser() = default;
TextFormat::Parser::~Parser() = default;

bool TextFormat::Parser::Parse(io::ZeroCopyInputStream* input, Message* output) {
  // Cleared first, so that fields set before the call are not taken for duplicates by the
  // overwrite checks. A parse that fails later leaves the fields it had already read.
  output->Clear();
  ParserImpl parser(output->GetDescriptor(), input, *this);
  return parser.Parse(output);
}

bool TextFormat::Parser::ParseFromString(std::string_view input, Message* output) {
  // The length is checked before it is narrowed to int for the stream. A refused input leaves the
  // output as it was, since Clear runs in Parse.
  if (static_cast<int64_t>(input.size()) > kMaxInputBytes) {
    const std::string message = core::StrCat("Input size too large: ", input.size(), " bytes > ",
                                             kMaxInputBytes, " bytes.");
    if (error_collector_ != nullptr) {
      error_collector_->RecordError(-1, 0, message);
    } else {
      LOG(ERROR) << "Error parsing text-format " << output->GetDescriptor()->full_name() << ": "
                 << message;
    }
    return false;
  }
  io::ArrayInputStream stream(input.data(), static_cast<int>(input.size()));
  return Parse(&stream, output);
}

bool TextFormat::ParseFromString(std::string_view input, Message* output) {
  Parser parser;
  return parser.ParseFromString(input, output);
}

// ---------------------------------------------------------------------------------------------
// One parse.

TextFormat::Parser::ParserImpl::ParserImpl(const Descriptor* root_message_type,
                                           io::ZeroCopyInputStream* input, const Parser& options)
    : error_collector_(options.error_collector_),
      finder_(options.finder_),
      parse_info_tree_(options.parse_info_tree_),
      tokenizer_error_collector_(this),
      tokenizer_(input, &tokenizer_error_collector_),
      root_message_type_(root_message_type),
      singular_overwrite_policy_(options.allow_singular_overwrites_ ? kAllowSingularOverwrites
                                                                    : kForbidSingularOverwrites),
      allow_case_insensitive_field_(options.allow_case_insensitive_field_),
      allow_unknown_field_(options.allow_unknown_field_),
      allow_unknown_extension_(options.allow_unknown_extension_),
      allow_unknown_enum_(options.allow_unknown_enum_),
      allow_field_number_(options.allow_field_number_),
      allow_partial_(options.allow_partial_),
      error_on_no_op_fields_(options.error_on_no_op_fields_),
      initial_recursion_limit_(options.recursion_limit_),
      recursion_limit_(options.recursion_limit_) {
  tokenizer_.set_float_suffix_allowed(true);
  tokenizer_.set_comment_style(io::Tokenizer::kHashCommentStyle);
  if (options.allow_relaxed_whitespace_) {
    tokenizer_.set_number_needs_space(false);
    tokenizer_.set_strings_may_span_lines(true);
  }
  // Loads the first token, which the LookingAt tests rely on. The tokenizer settings come before
  // it because they govern how that token is read.
  tokenizer_.Next();
}

void TextFormat::Parser::ParserImpl::ReportError(int line, int column, std::string_view message) {
  // Set whether or not a collector is present. Parse tests it at the end, so a reported error
  // fails the parse even when the field loop ran to the end of the text.
  had_errors_ = true;
  if (error_collector_ != nullptr) {
    error_collector_->RecordError(line, column, message);
    return;
  }
  if (line >= 0) {
    LOG(ERROR) << "Error parsing text-format " << root_message_type_->full_name() << ": "
               << (line + 1) << ":" << (column + 1) << ": " << message;
  } else {
    LOG(ERROR) << "Error parsing text-format " << root_message_type_->full_name() << ": "
               << message;
  }
}

void TextFormat::Parser::ParserImpl::ReportWarning(int line, int column,
                                                   std::string_view message) {
  if (error_collector_ != nullptr) {
    error_collector_->RecordWarning(line, column, message);
    return;
  }
  if (line >= 0) {
    LOG(WARNING) << "Warning parsing text-format " << root_message_type_->full_name() << ": "
                 << (line + 1) << ":" << (column + 1) << ": " << message;
  } else {
    LOG(WARNING) << "Warning parsing text-format " << root_message_type_->full_name() << ": "
                 << message;
  }
}

void TextFormat::Parser::ParserImpl::ReportError(std::string_view message) {
  // The position is that of the token now current. A field given twice, for example, is reported
  // at the token after its name, because the name has been consumed by then.
  ReportError(tokenizer_.current().line, tokenizer_.current().column, message);
}

void TextFormat::Parser::ParserImpl::ReportWarning(std::string_view message) {
  ReportWarning(tokenizer_.current().line, tokenizer_.current().column, message);
}

bool TextFormat::Parser::ParserImpl::Parse(Message* output) {
  IncrementTextFormatParsingCounter();
  // The root has no delimiters, so it runs to the end token. A stray closing brace goes to
  // ConsumeField, which finds no name there and fails.
  while (!LookingAtType(io::Tokenizer::kTokenEnd)) {
    if (!ConsumeField(output)) return false;
  }
  // Markers are reported once for the whole text, with the gathered type names and the first field
  // name. A field that fails returns from the loop above, so that parse sends no report.
  if (!silent_marker_field_name_.empty()) {
    ReportSilentMarkerViaSyslog(root_message_type_->full_name(), silent_marker_type_names_,
                                silent_marker_field_name_);
  }
  if (had_errors_) return false;
  // Fields may come in any order, so required ones can be checked only when the whole text is
  // read. The check on the root covers its nested messages as well, but not any-message values,
  // which are stored as bytes.
  if (allow_partial_ || output->IsInitialized()) return true;
  std::vector<std::string> missing;
  output->FindInitializationErrors(&missing);
  std::string paths;
  for (const std::string& path : missing) {
    if (!paths.empty()) paths += ", ";
    paths += path;
  }
  ReportError(-1, 0, core::StrCat("Message missing required fields: ", paths));
  return false;
}

// ---------------------------------------------------------------------------------------------
// Fields.

const FieldDescriptor* TextFormat::Parser::ParserImpl::LookUpFieldByName(
    const Descriptor* descriptor, const std::string& name) const {
  const FieldDescriptor* field = descriptor->FindFieldByName(name);
  std::string lower_name = name;
  core::AsciiStrToLower(&lower_name);
  if (field == nullptr) {
    // A group's field is named after its type in lower case; the text names the type.
    field = descriptor->FindFieldByName(lower_name);
    if (field != nullptr && field->type() != FieldDescriptor::TYPE_GROUP) field = nullptr;
  }
  // A group answers to its exact type name. For a group Grp with the field grp, the text Grp is
  // found through the lower-case lookup and kept, while grp and GRP also reach the field but are
  // dropped here.
  if (field != nullptr && field->type() == FieldDescriptor::TYPE_GROUP &&
      field->message_type()->name() != name) {
    field = nullptr;
  }
  // Comes last, so an exact match wins. With the option on, this lookup also brings back a group
  // whose spelling was dropped above, such as grp.
  if (field == nullptr && allow_case_insensitive_field_) {
    field = descriptor->FindFieldByLowercaseName(lower_name);
  }
  return field;
}

bool TextFormat::Parser::ParserImpl::ConsumeField(Message* message) {
  const Reflection* reflection = message->GetReflection();
  const Descriptor* descriptor = message->GetDescriptor();
  // Taken before a token is consumed, because the recorded range starts at the field's name or
  // opening bracket.
  const int start_line = tokenizer_.current().line;
  const int start_column = tokenizer_.current().column;

  const FieldDescriptor* any_type_url_field;
  const FieldDescriptor* any_value_field;
  // A bracket opens a type URL in an any-message and an extension name elsewhere, and the
  // descriptor decides which before the bracket is consumed. This path records no location for the
  // entry.
  if (LookingAt("[") &&
      internal::GetAnyFieldDescriptors(descriptor, &any_type_url_field, &any_value_field)) {
    if (!ConsumeAnyField(message, any_type_url_field, any_value_field)) return false;
    // A separator after the expanded value belongs to it, as after any other field.
    if (!TryConsume(";")) TryConsume(",");
    return true;
  }

  std::string field_name;
  const FieldDescriptor* field = nullptr;
  bool reserved_field = false;
  if (TryConsume("[")) {
    if (!ConsumeFullTypeName(&field_name)) return false;
    if (!ConsumeBeforeWhitespace("]")) return false;
    TryConsumeWhitespace();
    field = finder_ != nullptr ? finder_->FindExtension(message, field_name)
                               : DefaultFinderFindExtension(message, field_name);
    // A finder's answer counts only when it extends this message: setting another message's field
    // through this one's reflection would end the process.
    if (field != nullptr && field->containing_type() != descriptor) field = nullptr;
    if (field == nullptr) {
      if (!allow_unknown_field_ && !allow_unknown_extension_) {
        ReportError(core::StrCat("Extension \"", field_name,
                                 "\" is not defined or is not an extension of \"",
                                 descriptor->full_name(), "\"."));
        return false;
      }
      ReportWarning(core::StrCat("Ignoring extension \"", field_name,
                                 "\" which is not defined or is not an extension of \"",
                                 descriptor->full_name(), "\"."));
    }
  } else {
    if (!ConsumeIdentifierBeforeWhitespace(&field_name)) return false;
    TryConsumeWhitespace();
    int field_number;
    if (allow_field_number_ && ParseTextFieldNumber(field_name, &field_number)) {
      // A number is tried as an extension, then as reserved, then as a plain field. With
      // extensions 100 to 199 and 30 to 39 reserved, 100 asks the finder or the pool, 35 is marked
      // for skipping and 1 is looked up in the message.
      if (descriptor->FindExtensionRangeContainingNumber(field_number) != nullptr) {
        field = finder_ != nullptr
                    ? finder_->FindExtensionByNumber(descriptor, field_number)
                    : descriptor->file()->pool()->FindExtensionByNumber(descriptor, field_number);
        if (field != nullptr && field->containing_type() != descriptor) field = nullptr;
      } else if (descriptor->FindReservedRangeContainingNumber(field_number) != nullptr) {
        reserved_field = true;
      } else {
        field = descriptor->FindFieldByNumber(field_number);
      }
    } else {
      // A number also gets here when field numbers are off but unknown fields are allowed, since
      // ConsumeIdentifier then takes integers. It matches no field name and is handled as unknown.
      field = LookUpFieldByName(descriptor, field_name);
      if (field == nullptr) reserved_field = IsReservedFieldName(descriptor, field_name);
    }
    // A reserved field needs no option and gives no warning: it goes straight to the skip below.
    if (field == nullptr && !reserved_field) {
      const std::string text = core::StrCat("Message type \"", descriptor->full_name(),
                                            "\" has no field named \"", field_name, "\".");
      if (!allow_unknown_field_) {
        ReportError(text);
        return false;
      }
      ReportWarning(text);
    }
  }

  if (field == nullptr) {
    CHECK(allow_unknown_field_ || allow_unknown_extension_ || reserved_field)
        << "allow_unknown_field_ || allow_unknown_extension_ || reserved_field";
    // There is no descriptor to check the value against, so only its shape is checked and nothing
    // is stored.
    if (!SkipUnknownOrReservedField(descriptor->full_name(), field_name)) return false;
    // At most one separator is taken. In a: 1;, b: 2 the comma is left over, and the next
    // ConsumeField rejects it as a name.
    if (!TryConsume(";")) TryConsume(",");
    return true;
  }

  if (field->options().deprecated()) {
    ReportWarning(core::StrCat("text format contains deprecated field \"", field_name, "\""));
  }
  // Checked before the value is read, so a refused duplicate changes nothing in the message. When
  // overwrites are allowed, a second message value is read into the sub-message already there,
  // because MutableMessage returns the existing one, and the two merge.
  if (singular_overwrite_policy_ == kForbidSingularOverwrites) {
    if (!field->is_repeated() && reflection->HasField(*message, field)) {
      ReportError(
          core::StrCat("Non-repeated field \"", field_name, "\" is specified multiple times."));
      return false;
    }
    const OneofDescriptor* oneof = field->containing_oneof();
    // A repeat of the same field was caught above, so a member that is set here is a different
    // one.
    if (oneof != nullptr && reflection->HasOneof(*message, oneof)) {
      const FieldDescriptor* other = reflection->GetOneofFieldDescriptor(*message, oneof);
      ReportError(core::StrCat("Field \"", field_name, "\" is specified along with field \"",
                               other->name(), "\", another member of oneof \"", oneof->name(),
                               "\"."));
      return false;
    }
  }

  const bool is_message = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
  bool value_done = false;
  if (is_message) {
    // The colon is optional before a message and required before other values: leaf { y: 1 } and
    // leaf: { y: 1 } read alike. Without a colon the marker flag still describes the whitespace
    // after the name; with one, TryConsumeWhitespace sets it anew.
    const bool had_colon = TryConsumeBeforeWhitespace(":");
    if (had_colon) TryConsumeWhitespace();
    ConsumeSilentMarker(descriptor->full_name(), field_name);
    if (had_colon && field->options().weak() && LookingAtType(io::Tokenizer::kTokenString)) {
      // A weak field may be written as the wire form of its message.
      std::string bytes;
      if (!ConsumeString(&bytes)) return false;
      MessageFactory* factory = finder_ != nullptr ? finder_->FindExtensionFactory(field) : nullptr;
      reflection->MutableMessage(message, field, factory)->ParseFromString(bytes);
      value_done = true;
    }
  } else {
    if (!ConsumeBeforeWhitespace(":")) return false;
    TryConsumeWhitespace();
    ConsumeSilentMarker(descriptor->full_name(), field_name);
  }

  if (!value_done) {
    // The short form of a repeated field. An empty list adds nothing, and after a comma another
    // value has to follow.
    if (field->is_repeated() && TryConsume("[")) {
      if (!TryConsume("]")) {
        while (true) {
          if (is_message) {
            if (!ConsumeFieldMessage(message, reflection, field)) return false;
          } else if (!ConsumeFieldValue(message, reflection, field)) {
            return false;
          }
          if (TryConsume("]")) break;
          if (!Consume(",")) return false;
        }
      }
    } else if (is_message) {
      if (!ConsumeFieldMessage(message, reflection, field)) return false;
    } else if (field->is_packable() && LookingAtType(io::Tokenizer::kTokenString)) {
      if (!ConsumePackedFieldAsString(field_name, field, message)) return false;
    } else if (!ConsumeFieldValue(message, reflection, field)) {
      return false;
    }
  }

  if (!TryConsume(";")) TryConsume(",");
  if (parse_info_tree_ != nullptr) {
    // The last token consumed may be the separator, which is then inside the recorded range.
    const io::Tokenizer::Token& last = tokenizer_.previous();
    parse_info_tree_->RecordLocation(
        field, {{start_line, start_column}, {last.line, last.end_column}});
  }
  return true;
}

bool TextFormat::Parser::ParserImpl::ConsumeAnyField(Message* message,
                                                     const FieldDescriptor* type_url_field,
                                                     const FieldDescriptor* value_field) {
  if (!Consume("[")) return false;
  std::string full_type_name;
  std::string prefix;
  if (!ConsumeAnyTypeUrl(&full_type_name, &prefix)) return false;
  if (!ConsumeBeforeWhitespace("]")) return false;
  TryConsumeWhitespace();
  if (TryConsumeBeforeWhitespace(":")) TryConsumeWhitespace();
  // Joins the two halves again: for [a.b/c.D] the prefix is a.b/ and the type name c.D, and the
  // stored URL is a.b/c.D.
  const std::string type_url = prefix + full_type_name;
  const Descriptor* value_type = finder_ != nullptr
                                     ? finder_->FindAnyType(*message, prefix, full_type_name)
                                     : FindAnyTypeInPool(*message, prefix, full_type_name);
  if (value_type == nullptr) {
    ReportError(
        core::StrCat("Could not find type \"", type_url, "\" stored in vornel.msg.Any."));
    return false;
  }
  ConsumeSilentMarker(message->GetDescriptor()->full_name(), type_url);
  std::string serialized;
  if (!ConsumeAnyValue(value_type, &serialized)) return false;
  const Reflection* reflection = message->GetReflection();
  // Tested once the body has been read and before either field is written. It also catches a type
  // URL or value that was given earlier as a plain field.
  if (singular_overwrite_policy_ == kForbidSingularOverwrites &&
      ((!type_url_field->is_repeated() && reflection->HasField(*message, type_url_field)) ||
       (!value_field->is_repeated() && reflection->HasField(*message, value_field)))) {
    ReportError("Non-repeated Any specified multiple times.");
    return false;
  }
  reflection->SetString(message, type_url_field, type_url);
  reflection->SetString(message, value_field, std::move(serialized));
  return true;
}

bool TextFormat::Parser::ParserImpl::ConsumeAnyValue(const Descriptor* value_type,
                                                     std::string* serialized) {
  // Declared before the value so that it is destroyed after it: the value's prototype belongs to
  // this factory.
  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(value_type);
  if (prototype == nullptr) return false;
  std::unique_ptr<Message> value(static_cast<Message*>(prototype->New(nullptr)));
  // The body nests like any message value: it takes one unit of the budget, so that text of
  // any-messages inside any-messages cannot nest without bound.
  if (!TakeRecursionUnit()) return false;
  std::string delimiter;
  if (!ConsumeMessageDelimiter(&delimiter)) return false;
  if (!ConsumeMessage(value.get(), delimiter)) return false;
  ++recursion_limit_;
  if (allow_partial_) {
    value->AppendPartialToString(serialized);
    return true;
  }
  // The root's own check cannot see into serialized bytes, so required fields of the stored
  // message have to be checked here, while it is still a message.
  if (!value->IsInitialized()) {
    ReportError(core::StrCat("Value of type \"", value_type->full_name(),
                             "\" stored in vornel.msg.Any has missing required fields"));
    return false;
  }
  value->AppendToString(serialized);
  return true;
}

bool TextFormat::Parser::ParserImpl::TakeRecursionUnit() {
  // With a limit of 2 the count goes to 1, then to 0, and a third nested level takes it to -1 and
  // fails. Callers give the unit back only on success; a failure ends the whole parse, so the
  // count no longer matters then.
  if (--recursion_limit_ >= 0) return true;
  ReportError(core::StrCat(
      "Message is too deep, the parser exceeded the configured recursion limit of ",
      initial_recursion_limit_, "."));
  return false;
}

bool TextFormat::Parser::ParserImpl::ConsumeFieldMessage(Message* message,
                                                         const Reflection* reflection,
                                                         const FieldDescriptor* field) {
  if (!TakeRecursionUnit()) return false;
  ParseInfoTree* parent = parse_info_tree_;
  // The child tree becomes the current one, so that the ConsumeField calls inside the body record
  // their locations there. The parent is put back after the body.
  if (parent != nullptr) parse_info_tree_ = parent->CreateNested(field);
  std::string delimiter;
  // Read before the sub-message is created, so a missing opening brace does not add an empty
  // element to a repeated field.
  if (!ConsumeMessageDelimiter(&delimiter)) return false;
  MessageFactory* factory = finder_ != nullptr ? finder_->FindExtensionFactory(field) : nullptr;
  Message* sub_message = field->is_repeated() ? reflection->AddMessage(message, field, factory)
                                              : reflection->MutableMessage(message, field, factory);
  if (!ConsumeMessage(sub_message, delimiter)) return false;
  ++recursion_limit_;
  parse_info_tree_ = parent;
  return true;
}

bool TextFormat::Parser::ParserImpl::ConsumeMessage(Message* message, std::string_view delimiter) {
  // Either closer ends the loop, and Consume then takes only the one that matches the opener, so
  // <...} is an error. At the end of the text neither is found, and ConsumeField fails for want of
  // a name, which keeps the loop from running on.
  while (!LookingAt(">") && !LookingAt("}")) {
    if (!ConsumeField(message)) return false;
  }
  return Consume(delimiter);
}

// Hands back the closer that the caller has to find. When neither opener is present, the error
// names only the brace.
bool TextFormat::Parser::ParserImpl::ConsumeMessageDelimiter(std::string* delimiter) {
  if (TryConsume("<")) {
    *delimiter = ">";
    return true;
  }
  if (!Consume("{")) return false;
  *delimiter = "}";
  return true;
}

// ---------------------------------------------------------------------------------------------
// The skip rule.

bool TextFormat::Parser::ParserImpl::SkipUnknownOrReservedField(std::string_view type_name,
                                                                const std::string& field_name) {
  // The colon tells the forms apart: x: 1 and x: [1, 2] are skipped as values, x { } and x: { } as
  // messages. Without a colon only a message body is accepted.
  if (TryConsumeBeforeWhitespace(":")) {
    TryConsumeWhitespace();
    if (!LookingAt("{") && !LookingAt("<")) {
      ConsumeSilentMarker(type_name, field_name);
      return SkipFieldValue();
    }
  }
  ConsumeSilentMarker(type_name, field_name);
  return SkipFieldMessage();
}

bool TextFormat::Parser::ParserImpl::SkipFieldMessage() {
  // Skipped bodies draw on the same budget as parsed ones, so unknown fields cannot nest past the
  // limit either.
  if (!TakeRecursionUnit()) return false;
  std::string delimiter;
  if (!ConsumeMessageDelimiter(&delimiter)) return false;
  while (!LookingAt(">") && !LookingAt("}")) {
    if (!SkipField()) return false;
  }
  if (!Consume(delimiter)) return false;
  ++recursion_limit_;
  return true;
}

bool TextFormat::Parser::ParserImpl::SkipField() {
  std::string field_name;
  if (TryConsume("[")) {
    // With no descriptor to tell an extension from a type URL, both spellings are accepted inside
    // the brackets.
    if (!ConsumeTypeUrlOrFullTypeName(&field_name)) return false;
    if (!ConsumeBeforeWhitespace("]")) return false;
  } else if (!ConsumeIdentifierBeforeWhitespace(&field_name)) {
    return false;
  }
  TryConsumeWhitespace();
  if (TryConsumeBeforeWhitespace(":")) {
    TryConsumeWhitespace();
    // The type of a skipped message is not known, so a marker found inside it is counted under the
    // root's type.
    ConsumeSilentMarker(root_message_type_->full_name(), field_name);
    if (LookingAt("{") || LookingAt("<")) {
      if (!SkipFieldMessage()) return false;
    } else if (!SkipFieldValue()) {
      return false;
    }
  } else {
    ConsumeSilentMarker(root_message_type_->full_name(), field_name);
    if (!SkipFieldMessage()) return false;
  }
  if (!TryConsume(";")) TryConsume(",");
  return true;
}

bool TextFormat::Parser::ParserImpl::SkipFieldValue() {
  // Needed because lists can nest, as in [[[1]]]. Plain values take a unit too: with a limit of 1,
  // the unknown x { y: 1 } spends its unit on the body and fails at the 1.
  if (!TakeRecursionUnit()) return false;
  // Adjacent string tokens form one value, so the whole run is skipped.
  if (LookingAtType(io::Tokenizer::kTokenString)) {
    while (LookingAtType(io::Tokenizer::kTokenString)) tokenizer_.Next();
    ++recursion_limit_;
    return true;
  }
  if (TryConsume("[")) {
    if (!TryConsume("]")) {
      while (true) {
        // Elements are told apart one by one, so a skipped list may mix messages, values and
        // further lists.
        if (LookingAt("{") || LookingAt("<")) {
          if (!SkipFieldMessage()) return false;
        } else if (!SkipFieldValue()) {
          return false;
        }
        if (TryConsume("]")) break;
        if (!Consume(",")) return false;
      }
    }
    ++recursion_limit_;
    return true;
  }
  const bool has_minus = TryConsume("-");
  if (!LookingAtType(io::Tokenizer::kTokenInteger) &&
      !LookingAtType(io::Tokenizer::kTokenFloat) &&
      !LookingAtType(io::Tokenizer::kTokenIdentifier)) {
    ReportError(
        core::StrCat("Cannot skip field value, unexpected token: ", tokenizer_.current().text));
    return false;
  }
  // After a minus an identifier must spell a special float value in any letter case, so -Inf
  // passes and -RED does not. Without the minus any identifier is skipped, which covers enum names
  // and booleans.
  if (has_minus && LookingAtType(io::Tokenizer::kTokenIdentifier)) {
    std::string text = tokenizer_.current().text;
    core::AsciiStrToLower(&text);
    if (text != "inf" && text != "inff" && text != "infinity" && text != "nan") {
      ReportError(core::StrCat("Invalid float number: ", text));
      return false;
    }
  }
  tokenizer_.Next();
  ++recursion_limit_;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tokens.

bool TextFormat::Parser::ParserImpl::TryConsume(std::string_view text) {
  if (!LookingAt(text)) return false;
  tokenizer_.Next();
  return true;
}

bool TextFormat::Parser::ParserImpl::Consume(std::string_view text) {
  if (TryConsume(text)) return true;
  ReportError(
      core::StrCat("Expected \"", text, "\", found \"", tokenizer_.current().text, "\"."));
  return false;
}

bool TextFormat::Parser::ParserImpl::TryConsumeBeforeWhitespace(std::string_view text) {
  // Whitespace is normally dropped between tokens. The setting is on just while the tokenizer
  // steps past the text, so the next token may be whitespace, and callers follow a match with
  // TryConsumeWhitespace; otherwise their next test would see the whitespace and not the token
  // behind it.
  tokenizer_.set_report_whitespace(true);
  const bool consumed = TryConsume(text);
  tokenizer_.set_report_whitespace(false);
  return consumed;
}

bool TextFormat::Parser::ParserImpl::ConsumeBeforeWhitespace(std::string_view text) {
  tokenizer_.set_report_whitespace(true);
  const bool consumed = Consume(text);
  tokenizer_.set_report_whitespace(false);
  return consumed;
}

bool TextFormat::Parser::ParserImpl::TryConsumeWhitespace() {
  // Reset even when no whitespace follows, so the flag describes this place in the text and not an
  // earlier one.
  had_silent_marker_ = false;
  if (!LookingAtType(io::Tokenizer::kTokenWhitespace)) return false;
  const std::string& text = tokenizer_.current().text;
  // The token has to be exactly one space followed by the marker; any longer run counts as plain
  // whitespace. The comparison comes before Next because the text is a reference into the current
  // token.
  if (text.size() == 1 + internal::kDebugStringSilentMarkerForDetection.size() && text[0] == ' ' &&
      std::string_view(text).substr(1) == internal::kDebugStringSilentMarkerForDetection) {
    had_silent_marker_ = true;
  }
  tokenizer_.Next();
  return true;
}

bool TextFormat::Parser::ParserImpl::ConsumeIdentifier(std::string* identifier) {
  // Integers stand in for names when field numbers or unknown fields or extensions are allowed.
  // The dotted name readers below call this too, so under those options their parts may be numbers
  // as well.
  if (LookingAtType(io::Tokenizer::kTokenIdentifier) ||
      ((allow_field_number_ || allow_unknown_field_ || allow_unknown_extension_) &&
       LookingAtType(io::Tokenizer::kTokenInteger))) {
    *identifier = tokenizer_.current().text;
    tokenizer_.Next();
    return true;
  }
  ReportError(core::StrCat("Expected identifier, got: ", tokenizer_.current().text));
  return false;
}

bool TextFormat::Parser::ParserImpl::ConsumeIdentifierBeforeWhitespace(std::string* identifier) {
  tokenizer_.set_report_whitespace(true);
  const bool consumed = ConsumeIdentifier(identifier);
  tokenizer_.set_report_whitespace(false);
  return consumed;
}

// The dots are tokens of their own, so the name is put together from its parts, and a . b reads as
// a.b.
bool TextFormat::Parser::ParserImpl::ConsumeFullTypeName(std::string* name) {
  if (!ConsumeIdentifier(name)) return false;
  while (TryConsume(".")) {
    std::string part;
    if (!ConsumeIdentifier(&part)) return false;
    core::StrAppend(name, ".", part);
  }
  return true;
}

bool TextFormat::Parser::ParserImpl::ConsumeTypeUrlOrFullTypeName(std::string* name) {
  if (!ConsumeIdentifier(name)) return false;
  while (true) {
    std::string separator;
    if (LookingAt(".") || LookingAt("/")) {
      // The separator is copied before Next replaces the current token. Dots and slashes may come
      // in any number and order, which is looser than ConsumeAnyTypeUrl, as the name is not looked
      // up.
      separator = tokenizer_.current().text;
      tokenizer_.Next();
    } else {
      return true;
    }
    std::string part;
    if (!ConsumeIdentifier(&part)) return false;
    core::StrAppend(name, separator, part);
  }
}

bool TextFormat::Parser::ParserImpl::ConsumeAnyTypeUrl(std::string* full_type_name,
                                                       std::string* prefix) {
  if (!ConsumeIdentifier(prefix)) return false;
  while (TryConsume(".")) {
    std::string part;
    if (!ConsumeIdentifier(&part)) return false;
    core::StrAppend(prefix, ".", part);
  }
  // The first slash ends the prefix and is required. In a/b/C the type name stops at b, and the
  // caller then fails because it expects the closing bracket where the second slash stands.
  if (!Consume("/")) return false;
  *prefix += "/";
  return ConsumeFullTypeName(full_type_name);
}

bool TextFormat::Parser::ParserImpl::ConsumeString(std::string* text) {
  if (!LookingAtType(io::Tokenizer::kTokenString)) {
    ReportError(core::StrCat("Expected string, got: ", tokenizer_.current().text));
    return false;
  }
  text->clear();
  // Adjacent literals are joined, so "ab" 'cd' gives abcd. The output is cleared only once a
  // string is known to be there, so a failure leaves it alone.
  while (LookingAtType(io::Tokenizer::kTokenString)) {
    io::Tokenizer::ParseStringAppend(tokenizer_.current().text, text);
    tokenizer_.Next();
  }
  return true;
}

void TextFormat::Parser::ParserImpl::ConsumeSilentMarker(std::string_view type_name,
                                                         std::string_view field_name) {
  // Called where a value is about to start, with the flag set by the latest TryConsumeWhitespace.
  if (!had_silent_marker_) return;
  IncrementDetectedSilentMarkerCounter();
  silent_marker_type_names_.insert(std::string(type_name));
  // Only the first field name is kept, while type names are gathered from every marker. Parse also
  // takes a name that is not empty as the sign that there is something to report.
  if (silent_marker_field_name_.empty()) silent_marker_field_name_ = std::string(field_name);
  had_silent_marker_ = false;
}

}  // namespace msg
