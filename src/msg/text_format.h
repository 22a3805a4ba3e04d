// Text output of messages: the generator that text goes through and the printers of single values.
//
// A TextGenerator writes straight into the buffers of a zero-copy output stream, indents lines as
// they receive their first character (so no line ends in spaces), remembers a failed write and
// drops everything after it, and writes the debug marker at most once, after the first separator
// that may carry it. A generator belongs to one call on one thread. Value printers hold no state
// and may be shared by threads.
#ifndef MSG_TEXT_FORMAT_H_
#define MSG_TEXT_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "msg/io/zero_copy_stream.h"

namespace msg {

class Descriptor;
class FieldDescriptor;
class Message;
class Reflection;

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

  class Printer {
   public:
    class TextGenerator;
    class DebugStringFieldValuePrinter;
  };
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
