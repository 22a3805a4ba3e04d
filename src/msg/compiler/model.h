// The schema compiler's model of one schema file: what the parser read (names, numbers, types as
// written, option statements with their values) and what the compiler adds when it links the file
// (full names, resolved types, canonical default texts, interpreted options).
//
// Objects that others point at (messages, enums, fields) are held through unique_ptr or in vectors
// that stop growing once parsing ends, so pointers into a finished model stay valid for the
// model's life. Not thread-safe.
#ifndef MSG_COMPILER_MODEL_H_
#define MSG_COMPILER_MODEL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msg/compiler/tokenizer.h"

namespace msg::compiler {

// Field types and labels, numbered as on the wire.
inline constexpr int kTypeDouble = 1, kTypeFloat = 2, kTypeInt64 = 3, kTypeUint64 = 4,
                     kTypeInt32 = 5, kTypeFixed64 = 6, kTypeFixed32 = 7, kTypeBool = 8,
                     kTypeString = 9, kTypeGroup = 10, kTypeMessage = 11, kTypeBytes = 12,
                     kTypeUint32 = 13, kTypeEnum = 14, kTypeSfixed32 = 15, kTypeSfixed64 = 16,
                     kTypeSint32 = 17, kTypeSint64 = 18;
inline constexpr int kLabelOptional = 1, kLabelRequired = 2, kLabelRepeated = 3;
inline constexpr int kMaxFieldNumber = 536870911;

// The source span of an element: first byte and just past the last one.
struct Span {
  Position begin;
  Position end;
};

struct TextField;

// A value as written: a literal, or an aggregate (text-format message) between braces.
struct TextValue {
  enum Kind { kIdentifier, kInteger, kFloat, kString, kAggregate, kList };
  Kind kind = kIdentifier;
  bool negative = false;          // a '-' came before the number or identifier
  std::string text;               // identifier or number text, or the decoded string bytes
  std::vector<TextField> fields;  // kAggregate
  std::vector<TextValue> items;   // kList
  std::string aggregate_text;     // kAggregate: the source text between the braces
  Position pos;
  Position end;  // just past the value (set for an option's whole value)
};

// One "name: value" inside an aggregate.
struct TextField {
  std::string name;
  bool is_extension = false;  // written as [full.name]
  Position pos;
  TextValue value;
};

struct OptionNamePart {
  std::string name;
  bool is_extension = false;  // written in parentheses
  Position pos;
  Position end;
};

// One option as written: `option a.(b).c = value;` or an entry of a bracketed option list.
struct OptionStatement {
  std::vector<OptionNamePart> name;
  TextValue value;
  Span span;
  // Filled by interpretation: the location path of the field it set, below the element.
  std::vector<int> destination;
  bool interpreted = false;
};

// Leading, trailing and detached comments of an element, for the source information.
struct Comments {
  std::string leading;
  std::string trailing;
  std::vector<std::string> detached;
  bool has_leading = false;
  bool has_trailing = false;
};

struct MessageModel;
struct EnumModel;
struct EnumValueModel;
struct FileModel;

struct FieldModel {
  std::string name;
  std::string full_name;
  int number = 0;
  int label = kLabelOptional;
  int type = 0;           // 0 until a named type is resolved
  std::string type_name;  // as written; after linking the full name with a leading '.'
  std::string extendee;   // as written; after linking the full name with a leading '.'
  bool is_extension = false;
  bool has_default = false;
  TextValue default_value;
  std::string default_text;  // canonical form of the default, set by linking
  bool has_json_name = false;
  std::string json_name;
  bool proto3_optional = false;
  int oneof_index = -1;
  std::vector<OptionStatement> options;
  // The compiler's own per-field options, which never reach the descriptor bytes.
  bool inlined = false;
  bool utf8_strict = false;
  bool group_encoded = false;  // a named message type written as a group
  bool split = false;
  // Links.
  const MessageModel* message_type = nullptr;
  const EnumModel* enum_type = nullptr;
  const MessageModel* containing = nullptr;     // declaring message (null at file level)
  const MessageModel* extendee_type = nullptr;  // the message an extension extends
  const FileModel* file = nullptr;
  bool packed = false;  // after linking: repeated values are written packed
  Position name_pos, number_pos, type_pos, label_pos, default_pos, extendee_pos;
  Span span;
  Comments comments;
};

struct OneofModel {
  std::string name;
  std::vector<OptionStatement> options;
  bool synthetic = false;
  Position name_pos;
  Span span;
  Comments comments;
};

struct RangeModel {
  int start = 0;
  int end = 0;                           // exclusive for messages, inclusive for enums
  bool to_max = false;                   // an extension range written "to max"
  std::vector<OptionStatement> options;  // extension ranges only
  Position pos;
  Span span;
};

struct EnumValueModel {
  std::string name;
  std::string full_name;
  int number = 0;
  std::vector<OptionStatement> options;
  const EnumModel* parent = nullptr;
  Position name_pos, number_pos;
  Span span;
  Comments comments;
};

struct EnumModel {
  std::string name;
  std::string full_name;
  std::vector<EnumValueModel> values;
  std::vector<RangeModel> reserved_ranges;
  std::vector<std::string> reserved_names;
  std::vector<OptionStatement> options;
  const FileModel* file = nullptr;
  Position name_pos;
  Span span;
  Comments comments;
};

struct MessageModel {
  std::string name;
  std::string full_name;
  std::vector<FieldModel> fields;
  std::vector<FieldModel> extensions;
  std::vector<std::unique_ptr<MessageModel>> nested;
  std::vector<std::unique_ptr<EnumModel>> enums;
  std::vector<OneofModel> oneofs;
  std::vector<RangeModel> extension_ranges;
  std::vector<RangeModel> reserved_ranges;
  std::vector<std::string> reserved_names;
  std::vector<OptionStatement> options;
  bool map_entry = false;
  bool message_set_wire_format = false;  // set by linking from the message's options
  int level = 1;  // a top-level message is level 1
  const FileModel* file = nullptr;
  Position name_pos;
  Span span;
  Comments comments;
};

struct MethodModel {
  std::string name;
  std::string full_name;
  std::string input_type;  // as written; after linking the full name with a leading '.'
  std::string output_type;
  bool client_streaming = false;
  bool server_streaming = false;
  std::vector<OptionStatement> options;
  Position name_pos, input_pos, output_pos;
  Span span;
  Comments comments;
};

struct ServiceModel {
  std::string name;
  std::string full_name;
  std::vector<MethodModel> methods;
  std::vector<OptionStatement> options;
  Position name_pos;
  Span span;
  Comments comments;
};

struct ImportModel {
  std::string name;
  bool is_public = false;
  bool is_weak = false;
  Position pos;
  Span span;
};

struct FileModel {
  std::string name;
  std::string package;
  int syntax = 2;
  std::vector<ImportModel> imports;
  std::vector<std::unique_ptr<MessageModel>> messages;
  std::vector<std::unique_ptr<EnumModel>> enums;
  std::vector<ServiceModel> services;
  std::vector<FieldModel> extensions;
  std::vector<OptionStatement> options;
  Position package_pos;
  Span syntax_span, package_span;
  Comments syntax_comments, package_comments;
};

}  // namespace msg::compiler

#endif  // MSG_COMPILER_MODEL_H_
