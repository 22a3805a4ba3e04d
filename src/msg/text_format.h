// The text format of messages: the generator that printed text goes through, the printers of
// single values and of whole messages, and the parser that reads the text back.
//
// A TextGenerator writes straight into the buffers of a zero-copy output stream, indents lines as
// they receive their first character (so no line ends in spaces), remembers a failed write and
// drops everything after it, and writes the debug marker at most once, after the first separator
// that may carry it. A generator belongs to one call on one thread. Value printers hold no state
// and may be shared by threads.
#ifndef MSG_TEXT_FORMAT_H_
#define MSG_TEXT_FORMAT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msg/io/tokenizer.h"
#include "msg/io/zero_copy_stream.h"

namespace msg {

class Descriptor;
class FieldDescriptor;
class Message;
class MessageFactory;
class Reflection;
class UnknownFieldSet;

class TextFormat {
 public:
  // The sink that printed text goes through.
  class BaseTextGenerator {
   public:
    // Passed to the operations after whose text the debug marker may stand.
    struct MarkerToken {};

    virtual ~BaseTextGenerator();

    virtual void Indent() {}
    virtual void Outdent() {}
    // Spaces that start a line at the current level.
    virtual size_t GetCurrentIndentationSize() const { return 0; }

    virtual void Print(const char* text, size_t size) = 0;
    void PrintString(std::string_view text) { Print(text.data(), text.size()); }
    template <size_t n>
    void PrintLiteral(const char (&text)[n]) {
      Print(text, n - 1);
    }

    // Prints `text`, then the debug marker if this generator has not written it yet.
    virtual void PrintMaybeWithMarker(MarkerToken, std::string_view text) {
      Print(text.data(), text.size());
    }
    // Prints `head`, the marker under the same rule, then `tail`.
    virtual void PrintMaybeWithMarker(MarkerToken, std::string_view head, std::string_view tail) {
      Print(head.data(), head.size());
      Print(tail.data(), tail.size());
    }
  };

  // Decimal text of a number, for the unknown-field printer.
  static void OutOfLinePrintString(BaseTextGenerator* generator, int value);
  static void OutOfLinePrintString(BaseTextGenerator* generator, uint64_t value);

  // Turns one value, one field name or the brackets of a nested message into text.
  class FastFieldValuePrinter {
   public:
    FastFieldValuePrinter() = default;
    FastFieldValuePrinter(const FastFieldValuePrinter&) = delete;
    FastFieldValuePrinter& operator=(const FastFieldValuePrinter&) = delete;
    virtual ~FastFieldValuePrinter();

    virtual void PrintBool(bool value, BaseTextGenerator* generator) const;
    virtual void PrintInt32(int32_t value, BaseTextGenerator* generator) const;
    virtual void PrintUInt32(uint32_t value, BaseTextGenerator* generator) const;
    virtual void PrintInt64(int64_t value, BaseTextGenerator* generator) const;
    virtual void PrintUInt64(uint64_t value, BaseTextGenerator* generator) const;
    virtual void PrintFloat(float value, BaseTextGenerator* generator) const;
    virtual void PrintDouble(double value, BaseTextGenerator* generator) const;
    virtual void PrintString(const std::string& value, BaseTextGenerator* generator) const;
    virtual void PrintBytes(const std::string& value, BaseTextGenerator* generator) const;
    // `name` is the value's name, or its number when the enum type has no value with it.
    virtual void PrintEnum(int32_t value, const std::string& name,
                           BaseTextGenerator* generator) const;
    virtual void PrintFieldName(const Message& message, int field_index, int field_count,
                                const Reflection* reflection, const FieldDescriptor* field,
                                BaseTextGenerator* generator) const;
    // "[full.name]" for an extension, the type name for a group, else the field's name.
    virtual void PrintFieldName(const Message& message, const Reflection* reflection,
                                const FieldDescriptor* field, BaseTextGenerator* generator) const;
    virtual void PrintMessageStart(const Message& message, int field_index, int field_count,
                                   bool single_line_mode, BaseTextGenerator* generator) const;
    // True when it printed the message itself; the printer then skips the message's fields.
    virtual bool PrintMessageContent(const Message& message, int field_index, int field_count,
                                     bool single_line_mode, BaseTextGenerator* generator) const;
    virtual void PrintMessageEnd(const Message& message, int field_index, int field_count,
                                 bool single_line_mode, BaseTextGenerator* generator) const;
  };

  // Prints whole messages of one type in place of the printer's walk.
  class CustomMessagePrinter {
   public:
    virtual ~CustomMessagePrinter();
    virtual void Print(const Message& message, bool single_line_mode,
                       BaseTextGenerator* generator) const = 0;
  };

  // Resolves extension names and numbers, the packed types of any-messages and the factories of
  // extension sub-messages, for the parser and the printer.
  class Finder {
   public:
    virtual ~Finder();
    // The extension of `message`'s type named `name` (its printable full name); null when none.
    virtual const FieldDescriptor* FindExtension(Message* message,
                                                 const std::string& name) const = 0;
    // By default the extension of `descriptor` with `number` in the pool of its file.
    virtual const FieldDescriptor* FindExtensionByNumber(const Descriptor* descriptor,
                                                         int number) const;
    // The type named by a type URL split into `prefix` and `name`; null when unknown.
    virtual const Descriptor* FindAnyType(const Message& message, const std::string& prefix,
                                          const std::string& name) const = 0;
    // The factory of `field`'s sub-messages; null (the default) means the reflection's own.
    virtual MessageFactory* FindExtensionFactory(const FieldDescriptor* field) const;
  };

  // A position in parsed text, zero-based as the tokenizer counts lines and columns.
  struct ParseLocation {
    int line = -1;
    int column = -1;
  };
  // Where one field stood: from its first character to just past its last.
  struct ParseLocationRange {
    ParseLocation start;
    ParseLocation end;
  };

  // Where the parser met each field: the ranges of a field in input order, and one nested tree
  // per message value of a field. A tree owns its nested trees.
  class ParseInfoTree {
   public:
    ParseInfoTree() = default;
    ParseInfoTree(const ParseInfoTree&) = delete;
    ParseInfoTree& operator=(const ParseInfoTree&) = delete;

    // The range of occurrence `index` of `field`; {-1, -1} twice when there is none.
    ParseLocationRange GetLocationRange(const FieldDescriptor* field, int index) const;
    // The tree of message value `index` of `field`; null when there is none.
    ParseInfoTree* GetTreeForNested(const FieldDescriptor* field, int index) const;

    void RecordLocation(const FieldDescriptor* field, ParseLocationRange range);
    ParseInfoTree* CreateNested(const FieldDescriptor* field);

   private:
    std::map<const FieldDescriptor*, std::vector<ParseLocationRange>> locations_;
    std::map<const FieldDescriptor*, std::vector<std::unique_ptr<ParseInfoTree>>> nested_;
  };

  // Reads the text format into a message through reflection. Options are set before a parse; a
  // parser keeps nothing else between parses and may be reused. Not for concurrent parses with
  // different options; each parse runs on the calling thread.
  class Parser {
   public:
    class ParserImpl;

    Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser();

    // Clears `output` and reads the whole input into it. True only when the input was read to
    // its end without an error and (unless partial results are allowed) the result has all its
    // required fields.
    bool Parse(io::ZeroCopyInputStream* input, Message* output);
    // The same over the bytes of `input`; refuses inputs beyond 2147483647 bytes.
    bool ParseFromString(std::string_view input, Message* output);

    // Not owned; errors and warnings go to the log without a collector.
    void RecordErrorsTo(io::ErrorCollector* error_collector) { error_collector_ = error_collector; }
    // Not owned; without a finder extensions and any-types are looked up in the pools.
    void SetFinder(const Finder* finder) { finder_ = finder; }
    // Not owned; the location of every parsed field is recorded into it.
    void WriteLocationsTo(ParseInfoTree* tree) { parse_info_tree_ = tree; }
    void AllowPartialMessage(bool allow) { allow_partial_ = allow; }
    void AllowCaseInsensitiveField(bool allow) { allow_case_insensitive_field_ = allow; }
    void AllowUnknownField(bool allow) { allow_unknown_field_ = allow; }
    void AllowUnknownExtension(bool allow) { allow_unknown_extension_ = allow; }
    void AllowUnknownEnum(bool allow) { allow_unknown_enum_ = allow; }
    void AllowFieldNumber(bool allow) { allow_field_number_ = allow; }
    void AllowRelaxedWhitespace(bool allow) { allow_relaxed_whitespace_ = allow; }
    void AllowSingularOverwrites(bool allow) { allow_singular_overwrites_ = allow; }
    // The deepest nesting of message values (and skipped values) below the root.
    void SetRecursionLimit(int limit) { recursion_limit_ = limit; }
    // Setting a field without presence to its default while it holds the default is an error.
    void ErrorOnNoOpFields(bool on) { error_on_no_op_fields_ = on; }

    // The nesting limit of a parser whose caller set none: the wire format's.
    static constexpr int kDefaultRecursionLimit = 100;
    // The largest input a parse accepts, in bytes.
    static constexpr int64_t kMaxInputBytes = 2147483647;

   private:
    io::ErrorCollector* error_collector_ = nullptr;
    const Finder* finder_ = nullptr;
    ParseInfoTree* parse_info_tree_ = nullptr;
    bool allow_partial_ = false;
    bool allow_case_insensitive_field_ = false;
    bool allow_unknown_field_ = false;
    bool allow_unknown_extension_ = false;
    bool allow_unknown_enum_ = false;
    bool allow_field_number_ = false;
    bool allow_relaxed_whitespace_ = false;
    bool allow_singular_overwrites_ = false;
    int recursion_limit_ = kDefaultRecursionLimit;
    bool error_on_no_op_fields_ = false;
  };

  // Parses `input` into `output` with a default parser: errors go to the log.
  static bool ParseFromString(std::string_view input, Message* output);

  // Writes messages in the text format through reflection. Settings are made before printing;
  // a printer is then immutable and may print on several threads at once.
  class Printer {
   public:
    class TextGenerator;
    class DebugStringFieldValuePrinter;

    Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    ~Printer();

    // Clears `output` and prints `message` into it; false when writing failed.
    bool PrintToString(const Message& message, std::string* output) const;
    void Print(const Message& message, BaseTextGenerator* generator) const;
    // The text of one value; `index` is the element of a repeated field, ignored otherwise.
    void PrintFieldValueToString(const Message& message, const FieldDescriptor* field, int index,
                                 std::string* output) const;

    void SetInitialIndentLevel(int indent) { initial_indent_level_ = indent; }
    void SetSingleLineMode(bool on) { single_line_mode_ = on; }
    void SetUseFieldNumber(bool on) { use_field_number_ = on; }
    void SetUseShortRepeatedPrimitives(bool on) { use_short_repeated_primitives_ = on; }
    void SetInsertSilentMarker(bool on) { insert_silent_marker_ = on; }
    void SetRedactDebugString(bool on) { redact_debug_string_ = on; }
    void SetRandomizeDebugString(bool on) { randomize_debug_string_ = on; }
    void SetHideUnknownFields(bool on) { hide_unknown_fields_ = on; }
    void SetPrintMessageFieldsInIndexOrder(bool on) { print_message_fields_in_index_order_ = on; }
    void SetExpandAny(bool on) { expand_any_ = on; }
    void SetTruncateStringFieldLongerThan(int64_t length) {
      truncate_string_field_longer_than_ = length;
    }
    void SetFinder(const Finder* finder) { finder_ = finder; }
    // Takes ownership of `printer`.
    void SetDefaultFieldValuePrinter(const FastFieldValuePrinter* printer);
    // Takes ownership of `printer`; false (and deletes it) when `field` already has one.
    bool RegisterFieldValuePrinter(const FieldDescriptor* field,
                                   const FastFieldValuePrinter* printer);
    // Takes ownership of `printer`; false (and deletes it) when `type` already has one.
    bool RegisterMessagePrinter(const Descriptor* type, const CustomMessagePrinter* printer);

    // Nesting levels of unknown field sets printed as messages before bytes print as strings.
    static constexpr int kUnknownFieldDepth = 10;

   private:
    void PrintMessage(const Message& message, BaseTextGenerator* generator) const;
    void PrintField(const Message& message, const Reflection* reflection,
                    const FieldDescriptor* field, BaseTextGenerator* generator) const;
    void PrintShortRepeatedField(const Message& message, const Reflection* reflection,
                                 const FieldDescriptor* field, BaseTextGenerator* generator) const;
    void PrintFieldName(const Message& message, int field_index, int field_count,
                        const Reflection* reflection, const FieldDescriptor* field,
                        BaseTextGenerator* generator) const;
    void PrintFieldValue(const Message& message, const Reflection* reflection,
                         const FieldDescriptor* field, int index,
                         BaseTextGenerator* generator) const;
    void PrintUnknownFields(const UnknownFieldSet& unknown_fields, BaseTextGenerator* generator,
                            int recursion_budget) const;
    bool PrintAny(const Message& message, BaseTextGenerator* generator) const;
    const FastFieldValuePrinter* GetFieldPrinter(const FieldDescriptor* field) const;

    int initial_indent_level_ = 0;
    bool single_line_mode_ = false;
    bool use_field_number_ = false;
    bool use_short_repeated_primitives_ = false;
    bool insert_silent_marker_ = false;
    bool redact_debug_string_ = false;
    bool randomize_debug_string_ = false;
    bool hide_unknown_fields_ = false;
    bool print_message_fields_in_index_order_ = false;
    bool expand_any_ = false;
    int64_t truncate_string_field_longer_than_ = 0;
    std::unique_ptr<const FastFieldValuePrinter> default_field_value_printer_;
    std::map<const FieldDescriptor*, std::unique_ptr<const FastFieldValuePrinter>>
        custom_printers_;
    std::map<const Descriptor*, std::unique_ptr<const CustomMessagePrinter>>
        custom_message_printers_;
    const Finder* finder_ = nullptr;
  };

  // The text of one value with a default printer.
  static void PrintFieldValueToString(const Message& message, const FieldDescriptor* field,
                                      int index, std::string* output);
};

// The generator of the printer: writes into a zero-copy output stream.
class TextFormat::Printer::TextGenerator : public TextFormat::BaseTextGenerator {
 public:
  // `insert_marker` asks for the debug marker after the first marker-capable separator.
  TextGenerator(io::ZeroCopyOutputStream* output, bool insert_marker, int initial_indent_level);
  TextGenerator(const TextGenerator&) = delete;
  TextGenerator& operator=(const TextGenerator&) = delete;
  // Returns the unused tail of the last buffer to the stream unless a write failed.
  ~TextGenerator() override;

  void Indent() override { ++indent_level_; }
  // Logs and keeps the level when there is no matching Indent.
  void Outdent() override;
  size_t GetCurrentIndentationSize() const override {
    return indent_level_ > 0 ? static_cast<size_t>(2 * indent_level_) : 0;
  }

  void Print(const char* text, size_t size) override;
  void PrintMaybeWithMarker(MarkerToken, std::string_view text) override;
  void PrintMaybeWithMarker(MarkerToken, std::string_view head, std::string_view tail) override;

  // True once a write to the stream failed; later output is dropped.
  bool failed() const { return failed_; }

 private:
  void Write(const char* data, size_t size);
  void WriteIndent();
  void WriteMarkerOnce();

  io::ZeroCopyOutputStream* const output_;
  char* buffer_ = nullptr;
  int buffer_free_ = 0;
  bool at_start_of_line_ = true;
  bool failed_ = false;
  bool insert_marker_;
  int indent_level_;
  const int initial_indent_level_;
};

// The value printer of every printer: nested messages open with a marker-capable separator.
class TextFormat::Printer::DebugStringFieldValuePrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintMessageStart(const Message& message, int field_index, int field_count,
                         bool single_line_mode, BaseTextGenerator* generator) const override;
};

}  // namespace msg

#endif  // MSG_TEXT_FORMAT_H_
