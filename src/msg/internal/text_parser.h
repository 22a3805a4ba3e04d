// The state of one text-format parse: the tokenizer over the input, the options copied from the
// Parser, the nesting budget and what the parse noticed of silent debug markers.
//
// Built on the stack by each Parser::Parse and gone at its end; used by one thread. Errors and
// warnings go to the parser's collector, or to the log without one; an error sets had_errors_, and
// the step that reported it usually fails at once. Tokenizer errors and the no-op error do not stop
// the parse, which then fails at its end.
#ifndef MSG_INTERNAL_TEXT_PARSER_H_
#define MSG_INTERNAL_TEXT_PARSER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/container/btree_set.h"
#include "msg/io/tokenizer.h"
#include "msg/text_format.h"

namespace msg {

class TextFormat::Parser::ParserImpl {
 public:
  enum SingularOverwritePolicy { kAllowSingularOverwrites, kForbidSingularOverwrites };

  ParserImpl(const Descriptor* root_message_type, io::ZeroCopyInputStream* input,
             const Parser& options);
  ParserImpl(const ParserImpl&) = delete;
  ParserImpl& operator=(const ParserImpl&) = delete;

  // Reads every field of the input into `output` (already cleared) and tests the result.
  bool Parse(Message* output);

  void ReportError(int line, int column, std::string_view message);
  void ReportWarning(int line, int column, std::string_view message);

 private:
  // Forwards what the tokenizer finds to the parse's own reporting.
  class ParserErrorCollector : public io::ErrorCollector {
   public:
    explicit ParserErrorCollector(ParserImpl* parser) : parser_(parser) {}
    void RecordError(int line, int column, std::string_view message) override {
      parser_->ReportError(line, column, message);
    }
    void RecordWarning(int line, int column, std::string_view message) override {
      parser_->ReportWarning(line, column, message);
    }

   private:
    ParserImpl* parser_;
  };

  // At the current token.
  void ReportError(std::string_view message);
  void ReportWarning(std::string_view message);

  // Fields and messages (text_parser.cc).
  bool ConsumeField(Message* message);
  bool ConsumeAnyField(Message* message, const FieldDescriptor* type_url_field,
                       const FieldDescriptor* value_field);
  bool ConsumeAnyValue(const Descriptor* value_type, std::string* serialized);
  bool ConsumeFieldMessage(Message* message, const Reflection* reflection,
                           const FieldDescriptor* field);
  bool ConsumeMessage(Message* message, std::string_view delimiter);
  bool ConsumeMessageDelimiter(std::string* delimiter);
  const FieldDescriptor* LookUpFieldByName(const Descriptor* descriptor,
                                           const std::string& name) const;

  // The skip rule for unknown and reserved fields.
  // `type_name` is the full name of the message type that lacks the field.
  bool SkipUnknownOrReservedField(std::string_view type_name, const std::string& field_name);
  bool SkipField();
  bool SkipFieldMessage();
  bool SkipFieldValue();
  bool TakeRecursionUnit();

  // Values of known fields (text_parser_values.cc).
  bool ConsumeFieldValue(Message* message, const Reflection* reflection,
                         const FieldDescriptor* field);
  bool ConsumePackedFieldAsString(const std::string& field_name, const FieldDescriptor* field,
                                  Message* message);
  bool ConsumeSignedInteger(int64_t* value, uint64_t max_value);
  bool ConsumeUnsignedInteger(uint64_t* value, uint64_t max_value);
  bool ConsumeDouble(double* value);
  bool ConsumeUnsignedDecimalAsDouble(double* value, uint64_t max_value);
  bool ConsumeBool(const FieldDescriptor* field, bool* value);
  bool ConsumeEnum(Message* message, const Reflection* reflection, const FieldDescriptor* field);
  // Reports the no-op error when the no-op test applies; true when the value must not be set.
  template <typename T>
  bool IsNoOp(const Message& message, const Reflection* reflection, const FieldDescriptor* field,
              T value);

  // Tokens.
  bool LookingAt(std::string_view text) const { return tokenizer_.current().text == text; }
  bool LookingAtType(io::Tokenizer::TokenType type) const {
    return tokenizer_.current().type == type;
  }
  bool TryConsume(std::string_view text);
  bool Consume(std::string_view text);
  bool TryConsumeBeforeWhitespace(std::string_view text);
  bool ConsumeBeforeWhitespace(std::string_view text);
  bool TryConsumeWhitespace();
  bool ConsumeIdentifier(std::string* identifier);
  bool ConsumeIdentifierBeforeWhitespace(std::string* identifier);
  bool ConsumeFullTypeName(std::string* name);
  bool ConsumeTypeUrlOrFullTypeName(std::string* name);
  bool ConsumeAnyTypeUrl(std::string* full_type_name, std::string* prefix);
  bool ConsumeString(std::string* text);
  void ConsumeSilentMarker(std::string_view type_name, std::string_view field_name);

  io::ErrorCollector* error_collector_;
  const Finder* finder_;
  ParseInfoTree* parse_info_tree_;
  ParserErrorCollector tokenizer_error_collector_;
  io::Tokenizer tokenizer_;
  const Descriptor* root_message_type_;
  SingularOverwritePolicy singular_overwrite_policy_;
  bool allow_case_insensitive_field_;
  bool allow_unknown_field_;
  bool allow_unknown_extension_;
  bool allow_unknown_enum_;
  bool allow_field_number_;
  bool allow_partial_;
  bool error_on_no_op_fields_;
  int initial_recursion_limit_;
  int recursion_limit_;
  bool had_silent_marker_ = false;
  bool had_errors_ = false;
  core::btree_set<std::string> silent_marker_type_names_;
  std::string silent_marker_field_name_;
};

}  // namespace msg

#endif  // MSG_INTERNAL_TEXT_PARSER_H_
