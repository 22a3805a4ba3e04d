// Descriptors written back as schema text: the renderers of messages, fields, oneofs, enums and
// enum values, the comments of their source locations, their location paths, and the listing of
// the options that the text shows.
//
// The options of a descriptor are messages of the compiled-in descriptor schema, which carry no
// reflection. The listing reads them again as dynamic messages: of the options type defined in
// the pool being rendered when it has one, so that custom options defined there are named, else
// of the compiled-in type.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/container/flat_hash_set.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/ascii.h"
#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_split.h"
#include "core/strings/substitute.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/io/coded_input_stream.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/text_format.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace {

// The first field number past the largest; a reserved range ending there runs "to max".
constexpr int64_t kFieldNumberEndExclusive = 536870912;
// The largest enum number; an enum reserved range ending there runs "to max".
constexpr int32_t kEnumNumberMax = 2147483647;
// The total-bytes limit of the stream that reads options again.
constexpr int kOptionsReadByteLimit = 2147483647;

// The message type that lists `options` (a compiled-in options message) for `pool`: the type of
// that name in `pool` (whose extensions are then known), else the compiled-in type. Null when
// neither exists.
const Descriptor* OptionsTypeForPool(const MessageLite& options, const DescriptorPool* pool,
                                     const DescriptorPool** registry) {
  const std::string type_name = options.GetTypeName();
  if (pool != nullptr) {
    const Descriptor* type = pool->tables().FindByNameHelper(pool, type_name).descriptor();
    if (type != nullptr) {
      *registry = pool;
      return type;
    }
  }
  *registry = DescriptorPool::generated_pool();
  return (*registry)->FindMessageTypeByName(type_name);
}

// `bytes` parsed into a new message of `type` made by `factory`, extensions looked up in
// `registry`; null when the bytes do not parse.
std::unique_ptr<Message> ReadOptionsAsType(const std::string& bytes, const Descriptor* type,
                                           const DescriptorPool* registry,
                                           DynamicMessageFactory* factory) {
  std::unique_ptr<Message> message(static_cast<Message*>(factory->GetPrototype(type)->New(nullptr)));
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int>(bytes.size()));
  input.SetTotalBytesLimit(kOptionsReadByteLimit);
  input.SetExtensionRegistry(registry, factory);
  if (!message->ParseFromCodedStream(&input)) return nullptr;
  return message;
}

// The set fields of `options` as "name = value" entries, an extension named "(.full.name)";
// message values span lines, indented for `depth`. True when there is any entry.
bool RetrieveOptionsAssumingRightPool(int depth, const Message& options,
                                      std::vector<std::string>* option_entries) {
  option_entries->clear();
  const Reflection* reflection = options.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(options, &fields);
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    const int count = repeated ? reflection->FieldSize(options, field) : 1;
    for (int j = 0; j < count; ++j) {
      const int index = repeated ? j : -1;
      std::string value;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        TextFormat::Printer printer;
        printer.SetExpandAny(true);
        printer.SetInitialIndentLevel(depth + 1);
        std::string body;
        printer.PrintFieldValueToString(options, field, index, &body);
        value = core::StrCat("{\n", body, std::string(2 * depth, ' '), "}");
      } else {
        TextFormat::PrintFieldValueToString(options, field, index, &value);
      }
      const std::string name =
          field->is_extension() ? core::StrCat("(.", field->full_name(), ")") : field->name();
      option_entries->push_back(core::StrCat(name, " = ", value));
    }
  }
  return !option_entries->empty();
}

// The options of an element of `pool` as entries (see RetrieveOptionsAssumingRightPool), custom
// options of `pool` named. Options that `pool`'s type cannot read are logged and listed with the
// compiled-in type, without the options known only to `pool`.
bool RetrieveOptions(int depth, const MessageLite& options, const DescriptorPool* pool,
                     std::vector<std::string>* option_entries) {
  option_entries->clear();
  const DescriptorPool* registry = nullptr;
  const Descriptor* type = OptionsTypeForPool(options, pool, &registry);
  if (type == nullptr) return false;
  const std::string bytes = options.SerializeAsString();
  DynamicMessageFactory factory;
  std::unique_ptr<Message> read = ReadOptionsAsType(bytes, type, registry, &factory);
  if (read == nullptr) {
    LOG(ERROR) << "Found invalid proto option data for: " << options.GetTypeName();
    const DescriptorPool* generated = DescriptorPool::generated_pool();
    const Descriptor* generated_type = generated->FindMessageTypeByName(options.GetTypeName());
    if (generated_type == nullptr || generated_type == type) return false;
    read = ReadOptionsAsType(bytes, generated_type, generated, &factory);
    if (read == nullptr) return false;
  }
  return RetrieveOptionsAssumingRightPool(depth, *read, option_entries);
}

// Writes each option entry as a line "option ...;" at `depth`; true when there was any.
bool FormatLineOptions(int depth, const MessageLite& options, const DescriptorPool* pool,
                       std::string* output) {
  const std::string prefix(2 * depth, ' ');
  std::vector<std::string> entries;
  if (!RetrieveOptions(depth, options, pool, &entries)) return false;
  for (const std::string& entry : entries) {
    core::SubstituteAndAppend(output, "$0option $1;\n", prefix, entry);
  }
  return true;
}

// Writes the option entries joined by ", "; true when there was any.
bool FormatBracketedOptions(int depth, const MessageLite& options, const DescriptorPool* pool,
                            std::string* output) {
  std::vector<std::string> entries;
  if (!RetrieveOptions(depth, options, pool, &entries)) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) output->append(", ");
    output->append(entries[i]);
  }
  return true;
}

// The comments of one element's source location, written before and after its text. Without
// the `comments` option, or without a location, it writes nothing.
class SourceLocationCommentPrinter {
 public:
  template <typename Element>
  SourceLocationCommentPrinter(const Element* element, const FileDescriptor* file,
                               std::string prefix, const DebugStringOptions& options)
      : options_(options), prefix_(std::move(prefix)) {
    if (options_.comments) {
      std::vector<int> path;
      element->GetLocationPath(&path);
      found_ = file->GetSourceLocation(path, &location_);
    }
  }

  // The detached comments, each followed by a blank line, then the leading comment.
  void AddPreComment(std::string* output) const {
    if (!found_) return;
    for (const std::string& detached : location_.leading_detached_comments) {
      output->append(FormatComment(detached));
      output->append("\n");
    }
    if (!location_.leading_comments.empty()) {
      output->append(FormatComment(location_.leading_comments));
    }
  }

  void AddPostComment(std::string* output) const {
    if (found_ && !location_.trailing_comments.empty()) {
      output->append(FormatComment(location_.trailing_comments));
    }
  }

  // Each line of `comment_text` as a "//" line at the element's indentation: as stored (one
  // final line feed dropped) with `raw_comments`, else trimmed as a whole and after "// ".
  std::string FormatComment(std::string_view comment_text) const {
    std::string_view text = comment_text;
    if (options_.raw_comments) {
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    } else {
      text = core::StripAsciiWhitespace(text);
    }
    const std::string_view format = options_.raw_comments ? "$0//$1\n" : "$0// $1\n";
    std::string output;
    for (std::string_view line : core::StrSplit(text, '\n', core::AllowEmpty())) {
      core::SubstituteAndAppend(&output, format, prefix_, line);
    }
    return output;
  }

 private:
  bool found_ = false;
  SourceLocation location_;
  DebugStringOptions options_;
  std::string prefix_;
};

// Reserved ranges of a message ("start to end-1", end exclusive) or an enum (end inclusive).
template <typename RangeAt>
void AppendReservedRanges(const std::string& prefix, int count, RangeAt range_at,
                          std::string* contents) {
  if (count == 0) return;
  core::SubstituteAndAppend(contents, "$0  reserved ", prefix);
  for (int i = 0; i < count; ++i) {
    const auto [start, last, to_max] = range_at(i);
    if (start == last) {
      core::SubstituteAndAppend(contents, "$0, ", start);
    } else if (to_max) {
      core::SubstituteAndAppend(contents, "$0 to max, ", start);
    } else {
      core::SubstituteAndAppend(contents, "$0 to $1, ", start, last);
    }
  }
  contents->replace(contents->size() - 2, 2, ";\n");
}

template <typename Element>
void AppendReservedNames(const std::string& prefix, const Element& element,
                         std::string* contents) {
  if (element.reserved_name_count() == 0) return;
  core::SubstituteAndAppend(contents, "$0  reserved ", prefix);
  for (int i = 0; i < element.reserved_name_count(); ++i) {
    core::SubstituteAndAppend(contents, "\"$0\", ", core::CEscape(element.reserved_name(i)));
  }
  contents->replace(contents->size() - 2, 2, ";\n");
}

// The declarations or the metadata of an extension range, as its bracketed suffix; nothing when
// it has neither. Other range options are not shown.
void AppendExtensionRangeOptions(const ExtensionRangeOptions& options, std::string* contents) {
  if (options.declaration_size() == 0 && !options.has_metadata()) return;
  // The compiled-in classes have no reflection: the one-line texts come from a dynamic copy.
  const DescriptorPool* generated = DescriptorPool::generated_pool();
  const Descriptor* type = generated->FindMessageTypeByName(options.GetTypeName());
  if (type == nullptr) return;
  DynamicMessageFactory factory;
  std::unique_ptr<Message> copy =
      ReadOptionsAsType(options.SerializeAsString(), type, generated, &factory);
  if (copy == nullptr) return;
  const Reflection* reflection = copy->GetReflection();
  if (options.declaration_size() > 0) {
    const FieldDescriptor* declaration = type->FindFieldByName("declaration");
    contents->append(" [");
    for (int i = 0; i < reflection->FieldSize(*copy, declaration); ++i) {
      if (i > 0) contents->append(",");
      core::SubstituteAndAppend(
          contents, " declaration = { $0 }",
          reflection->GetRepeatedMessage(*copy, declaration, i).ShortDebugString());
    }
    contents->append(" ] ");
    return;
  }
  const FieldDescriptor* metadata = type->FindFieldByName("metadata");
  core::SubstituteAndAppend(contents, " [ metadata = { $0 } ]",
                            reflection->GetMessage(*copy, metadata).ShortDebugString());
}

}  // namespace

// ---- Source locations. ----

bool FileDescriptor::GetSourceLocation(const std::vector<int>& path,
                                       SourceLocation* out_location) const {
  CHECK(out_location != nullptr);
  if (source_code_info_ == nullptr || source_code_info_->location_size() == 0) return false;
  const SourceCodeInfo_Location* location = tables_->GetSourceLocation(path, source_code_info_);
  if (location == nullptr) return false;
  const int span_size = location->span_size();
  if (span_size != 3 && span_size != 4) return false;
  out_location->start_line = location->span(0);
  out_location->start_column = location->span(1);
  out_location->end_line = location->span(span_size == 3 ? 0 : 2);
  out_location->end_column = location->span(span_size - 1);
  out_location->leading_comments = location->leading_comments();
  out_location->trailing_comments = location->trailing_comments();
  out_location->leading_detached_comments.clear();
  for (int i = 0; i < location->leading_detached_comments_size(); ++i) {
    out_location->leading_detached_comments.push_back(location->leading_detached_comments(i));
  }
  return true;
}

// Schema field numbers of the location paths: FileDescriptorProto's message_type (4), enum_type
// (5), service (6) and extension (7); DescriptorProto's field (2), nested_type (3), enum_type (4),
// extension (6) and oneof_decl (8); the enum's value (2) and the service's method (2).
void Descriptor::GetLocationPath(std::vector<int>* output) const {
  if (containing_type_ != nullptr) {
    containing_type_->GetLocationPath(output);
    output->push_back(3);
    output->push_back(static_cast<int>(this - containing_type_->nested_type(0)));
  } else {
    output->push_back(4);
    output->push_back(static_cast<int>(this - file_->message_type(0)));
  }
}

void FieldDescriptor::GetLocationPath(std::vector<int>* output) const {
  if (!is_extension()) {
    containing_type()->GetLocationPath(output);
    output->push_back(2);
  } else if (extension_scope() != nullptr) {
    extension_scope()->GetLocationPath(output);
    output->push_back(6);
  } else {
    output->push_back(7);
  }
  output->push_back(index());
}

void OneofDescriptor::GetLocationPath(std::vector<int>* output) const {
  containing_type()->GetLocationPath(output);
  output->push_back(8);
  output->push_back(index());
}

void EnumDescriptor::GetLocationPath(std::vector<int>* output) const {
  if (containing_type_ != nullptr) {
    containing_type_->GetLocationPath(output);
    output->push_back(4);
    output->push_back(static_cast<int>(this - containing_type_->enum_type(0)));
  } else {
    output->push_back(5);
    output->push_back(static_cast<int>(this - file_->enum_type(0)));
  }
}

void EnumValueDescriptor::GetLocationPath(std::vector<int>* output) const {
  type()->GetLocationPath(output);
  output->push_back(2);
  output->push_back(index());
}

void ServiceDescriptor::GetLocationPath(std::vector<int>* output) const {
  output->push_back(6);
  output->push_back(static_cast<int>(this - file_->service(0)));
}

void MethodDescriptor::GetLocationPath(std::vector<int>* output) const {
  service()->GetLocationPath(output);
  output->push_back(2);
  output->push_back(static_cast<int>(this - service()->method(0)));
}

// ---- Rendering. ----

std::string FieldDescriptor::FieldTypeNameDebugString() const {
  switch (type()) {
    case TYPE_MESSAGE: return core::StrCat(".", message_type()->full_name());
    case TYPE_ENUM: return core::StrCat(".", enum_type()->full_name());
    default: return kTypeToName[type()];
  }
}

bool FieldDescriptor::GroupTypeDeclaredInScope() const {
  const Descriptor* scope = is_extension() ? extension_scope() : containing_type();
  return message_type() != nullptr && message_type()->containing_type() == scope &&
         message_type()->file() == file();
}

std::string FieldDescriptor::DebugString() const {
  return DebugStringWithOptions(DebugStringOptions());
}

std::string FieldDescriptor::DebugStringWithOptions(
    const DebugStringOptions& debug_string_options) const {
  std::string contents;
  int depth = 0;
  if (is_extension()) {
    core::SubstituteAndAppend(&contents, "extend .$0 {\n", containing_type()->full_name());
    depth = 1;
  }
  DebugString(depth, &contents, debug_string_options);
  if (is_extension()) contents.append("}\n");
  return contents;
}

void FieldDescriptor::DebugString(int depth, std::string* contents,
                                  const DebugStringOptions& debug_string_options) const {
  std::string prefix(2 * depth, ' ');
  const std::string field_type =
      is_map() ? core::Substitute("map<$0, $1>",
                                  message_type()->field(0)->FieldTypeNameDebugString(),
                                  message_type()->field(1)->FieldTypeNameDebugString())
               : FieldTypeNameDebugString();
  std::string label = core::StrCat(kLabelToName[this->label()], " ");
  // Map fields, members of a real oneof and proto3's plain singular fields show no label.
  if (is_map() || real_containing_oneof() != nullptr ||
      (is_optional() && !proto3_optional() && file()->syntax() != FileDescriptor::SYNTAX_PROTO2)) {
    label.clear();
  }

  SourceLocationCommentPrinter comment_printer(this, file(), prefix, debug_string_options);
  comment_printer.AddPreComment(contents);

  // A group's body is written inside its field only when its type is declared in the field's
  // scope; any other group type (its containing message, say) is named, never written out again.
  const bool group_inline = type() == TYPE_GROUP && GroupTypeDeclaredInScope();
  core::SubstituteAndAppend(
      contents, "$0$1$2 $3 = $4", prefix, label, field_type,
      type() != TYPE_GROUP ? name()
      : group_inline       ? message_type()->name()
                           : core::StrCat(".", message_type()->full_name()),
      number());

  bool bracketed = false;
  if (has_default_value()) {
    bracketed = true;
    core::StrAppend(contents, " [default = ", DefaultValueAsString(true));
  }
  if (has_json_name()) {
    contents->append(bracketed ? ", " : " [");
    bracketed = true;
    core::StrAppend(contents, "json_name = \"", core::CEscape(json_name()), "\"");
  }
  std::string formatted_options;
  if (FormatBracketedOptions(depth, options(), file()->pool(), &formatted_options)) {
    contents->append(bracketed ? ", " : " [");
    bracketed = true;
    contents->append(formatted_options);
  }
  if (bracketed) contents->append("]");

  if (group_inline) {
    if (debug_string_options.brief_groups) {
      contents->append(" { ... };\n");
    } else {
      message_type()->DebugString(depth, contents, debug_string_options,
                                  /*include_opening_clause=*/false);
    }
  } else {
    contents->append(";\n");
  }
  comment_printer.AddPostComment(contents);
}

void OneofDescriptor::DebugString(int depth, std::string* contents,
                                  const DebugStringOptions& debug_string_options) const {
  std::string prefix(2 * depth, ' ');
  const FileDescriptor* file = containing_type()->file();
  SourceLocationCommentPrinter comment_printer(this, file, prefix, debug_string_options);
  comment_printer.AddPreComment(contents);
  core::SubstituteAndAppend(contents, "$0oneof $1 {", prefix, name());
  // The options follow the brace on its own line.
  FormatLineOptions(depth + 1, options(), file->pool(), contents);
  if (debug_string_options.brief_oneofs) {
    contents->append(" ... }\n");
  } else {
    contents->append("\n");
    for (int i = 0; i < field_count(); ++i) {
      field(i)->DebugString(depth + 1, contents, debug_string_options);
    }
    core::SubstituteAndAppend(contents, "$0}\n", prefix);
  }
  comment_printer.AddPostComment(contents);
}

void Descriptor::DebugString(int depth, std::string* contents,
                             const DebugStringOptions& debug_string_options,
                             bool include_opening_clause) const {
  if (options().map_entry()) return;  // shown as the map<...> type of its field
  std::string prefix(2 * depth, ' ');
  ++depth;
  SourceLocationCommentPrinter comment_printer(this, file(), prefix, debug_string_options);
  comment_printer.AddPreComment(contents);
  if (include_opening_clause) core::SubstituteAndAppend(contents, "$0message $1", prefix, name());
  contents->append(" {\n");
  FormatLineOptions(depth, options(), file()->pool(), contents);

  // A group's type is written inside its field, not as a nested message.
  core::flat_hash_set<const Descriptor*> group_types;
  for (int i = 0; i < field_count(); ++i) {
    if (field(i)->type() == FieldDescriptor::TYPE_GROUP && field(i)->GroupTypeDeclaredInScope()) {
      group_types.insert(field(i)->message_type());
    }
  }
  for (int i = 0; i < extension_count(); ++i) {
    if (extension(i)->type() == FieldDescriptor::TYPE_GROUP &&
        extension(i)->GroupTypeDeclaredInScope()) {
      group_types.insert(extension(i)->message_type());
    }
  }
  for (int i = 0; i < nested_type_count(); ++i) {
    if (!group_types.contains(nested_type(i))) {
      nested_type(i)->DebugString(depth, contents, debug_string_options, true);
    }
  }
  for (int i = 0; i < enum_type_count(); ++i) {
    enum_type(i)->DebugString(depth, contents, debug_string_options);
  }
  for (int i = 0; i < field_count(); ++i) {
    const OneofDescriptor* oneof = field(i)->real_containing_oneof();
    if (oneof == nullptr) {
      field(i)->DebugString(depth, contents, debug_string_options);
    } else if (oneof->field(0) == field(i)) {
      oneof->DebugString(depth, contents, debug_string_options);
    }
  }

  for (int i = 0; i < extension_range_count(); ++i) {
    const ExtensionRange* range = extension_range(i);
    core::SubstituteAndAppend(contents, "$0  extensions $1", prefix, range->start);
    if (range->end > range->start + 1) {
      core::SubstituteAndAppend(contents, " to $0", range->end - 1);
    }
    if (range->options != nullptr) AppendExtensionRangeOptions(*range->options, contents);
    contents->append(";\n");
  }

  const Descriptor* extendee = nullptr;
  for (int i = 0; i < extension_count(); ++i) {
    const FieldDescriptor* ext = extension(i);
    if (ext->containing_type() != extendee) {
      if (i > 0) core::SubstituteAndAppend(contents, "$0  }\n", prefix);
      extendee = ext->containing_type();
      core::SubstituteAndAppend(contents, "$0  extend .$1 {\n", prefix, extendee->full_name());
    }
    ext->DebugString(depth + 1, contents, debug_string_options);
  }
  if (extension_count() > 0) core::SubstituteAndAppend(contents, "$0  }\n", prefix);

  AppendReservedRanges(
      prefix, reserved_range_count(),
      [this](int i) {
        const ReservedRange* range = reserved_range(i);
        return std::make_tuple(range->start, range->end - 1,
                               range->end >= kFieldNumberEndExclusive);
      },
      contents);
  AppendReservedNames(prefix, *this, contents);

  core::SubstituteAndAppend(contents, "$0}\n", prefix);
  comment_printer.AddPostComment(contents);
}

std::string EnumDescriptor::DebugString() const {
  std::string contents;
  DebugString(0, &contents, DebugStringOptions());
  return contents;
}

void EnumDescriptor::DebugString(int depth, std::string* contents,
                                 const DebugStringOptions& debug_string_options) const {
  std::string prefix(2 * depth, ' ');
  ++depth;
  SourceLocationCommentPrinter comment_printer(this, file(), prefix, debug_string_options);
  comment_printer.AddPreComment(contents);
  core::SubstituteAndAppend(contents, "$0enum $1 {\n", prefix, name());
  FormatLineOptions(depth, options(), file()->pool(), contents);
  for (int i = 0; i < value_count(); ++i) {
    value(i)->DebugString(depth, contents, debug_string_options);
  }
  AppendReservedRanges(
      prefix, reserved_range_count(),
      [this](int i) {
        const int32_t start = reserved_ranges_[2 * i];
        const int32_t end = reserved_ranges_[2 * i + 1];
        return std::make_tuple(start, end, end == kEnumNumberMax);
      },
      contents);
  AppendReservedNames(prefix, *this, contents);
  core::SubstituteAndAppend(contents, "$0}\n", prefix);
  comment_printer.AddPostComment(contents);
}

void EnumValueDescriptor::DebugString(int depth, std::string* contents,
                                      const DebugStringOptions& debug_string_options) const {
  std::string prefix(2 * depth, ' ');
  const FileDescriptor* file = type()->file();
  SourceLocationCommentPrinter comment_printer(this, file, prefix, debug_string_options);
  comment_printer.AddPreComment(contents);
  core::SubstituteAndAppend(contents, "$0$1 = $2", prefix, name(), number());
  std::string formatted_options;
  if (FormatBracketedOptions(depth, options(), file->pool(), &formatted_options)) {
    core::SubstituteAndAppend(contents, " [$0]", formatted_options);
  }
  contents->append(";\n");
  comment_printer.AddPostComment(contents);
}

}  // namespace msg
