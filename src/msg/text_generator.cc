/*
 * Turns values, field names and message brackets into text and writes it straight into the buffers
 * of a zero-copy output stream. The value printers format a value and hand its characters to a
 * generator. The generator's Print splits them into lines where indentation is needed, Write and
 * WriteIndent fill the current buffer and ask the stream for the next one, and the destructor
 * returns the unused tail. These steps share the write position, the free byte count, the
 * start-of-line flag and the failure flag. Once the stream refuses a buffer, the failure flag
 * stays set and later text is dropped.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "msg/descriptor.h"
#include "msg/internal/debug_text.h"
#include "msg/io/strtod.h"
#include "msg/text_format.h"

namespace msg {

TextFormat::BaseTextGenerator::~BaseTextGenerator() = default;

TextFormat::Printer::TextGenerator::TextGenerator(io::ZeroCopyOutputStream* output,
                                                  bool insert_marker, int initial_indent_level)
    : output_(output),
      insert_marker_(insert_marker),
      indent_level_(initial_indent_level),
      initial_indent_level_(initial_indent_level) {}

// Gives the unwritten end of the last buffer back, so that the stream does not count those bytes
// as output. The stream must therefore outlive the generator, and its content is final only after
// this has run.
TextFormat::Printer::TextGenerator::~TextGenerator() {
  if (!failed_ && buffer_free_ > 0) output_->BackUp(buffer_free_);
}

void TextFormat::Printer::TextGenerator::Outdent() {
  // The test looks at the level before the decrement. From an initial level of 1 the first call
  // goes to 0 and the second is refused.
  if (indent_level_ == 0 || indent_level_ < initial_indent_level_) {
    LOG(DFATAL) << " Outdent() without matching Indent().";
    // Where the log call does not end the process, the level stays as it was and cannot drop below
    // zero.
    return;
  }
  --indent_level_;
}

namespace {

// Below this many bytes a plain loop finds a newline sooner than a call to memchr.
constexpr size_t kShortTextBytes = 16;

// Returns a pointer into the text, or null if there is no newline. A size of 0 takes the loop
// branch and gives null, so callers may pass an empty rest.
const char* FindTextNewline(const char* text, size_t size) {
  if (size < kShortTextBytes) {
    for (size_t i = 0; i < size; ++i) {
      if (text[i] == '\n') return text + i;
    }
    return nullptr;
  }
  return static_cast<const char*>(memchr(text, '\n', size));
}

}  // namespace

void TextFormat::Printer::TextGenerator::Print(const char* text, size_t size) {
  if (size == 0) return;
  // Most texts continue a line, have no newline before their last byte and fit the current
  // buffer: they go in with one copy.
  if (!at_start_of_line_ && !failed_ && size <= static_cast<size_t>(buffer_free_) &&
      (indent_level_ <= 0 || FindTextNewline(text, size - 1) == nullptr)) {
    // A newline as the last byte is fine here, because the indentation it calls for belongs to the
    // next text. The flag below passes that on.
    memcpy(buffer_, text, size);
    buffer_ += size;
    buffer_free_ -= static_cast<int>(size);
    at_start_of_line_ = text[size - 1] == '\n';
    return;
  }
  if (indent_level_ > 0) {
    // Each line is written on its own so that the next one gets its indentation first.
    size_t start = 0;
    // With level 1, the text "a\nb" becomes two writes, "a\n" and "b", and each gets its own two
    // spaces.
    for (const char* newline;
         (newline = FindTextNewline(text + start, size - start)) != nullptr;) {
      const size_t end = static_cast<size_t>(newline - text) + 1;
      Write(text + start, end - start);
      start = end;
      // Must follow Write, which clears the flag when it begins a line.
      at_start_of_line_ = true;
      if (start == size) return;
    }
    Write(text + start, size - start);
    return;
  }
  // Without indentation, inner newlines need no treatment and the text goes out whole. The flag is
  // still kept up to date, since an Indent() may come before the next line.
  Write(text, size);
  if (text[size - 1] == '\n') at_start_of_line_ = true;
}

// The flag is cleared at the first use, so one generator writes the marker at most once, however
// many separators ask for it.
void TextFormat::Printer::TextGenerator::WriteMarkerOnce() {
  if (!insert_marker_) return;
  insert_marker_ = false;
  Print(internal::kDebugStringSilentMarker.data(), internal::kDebugStringSilentMarker.size());
}

void TextFormat::Printer::TextGenerator::PrintMaybeWithMarker(MarkerToken, std::string_view text) {
  Print(text.data(), text.size());
  WriteMarkerOnce();
}

// The marker lands between head and tail, so the tail still directly precedes whatever is printed
// next.
void TextFormat::Printer::TextGenerator::PrintMaybeWithMarker(MarkerToken, std::string_view head,
                                                              std::string_view tail) {
  Print(head.data(), head.size());
  WriteMarkerOnce();
  Print(tail.data(), tail.size());
}

// Takes the width from the current level at the moment a line gets its first character. An
// indentation wider than the free space is spread over several buffers: 4 spaces into 3-byte
// buffers go in as 3 and 1.
void TextFormat::Printer::TextGenerator::WriteIndent() {
  // Spaces go in as block fills, buffer by buffer.
  size_t remaining = GetCurrentIndentationSize();
  while (remaining > 0 && !failed_) {
    if (buffer_free_ == 0) {
      void* data;
      if (!output_->Next(&data, &buffer_free_)) {
        failed_ = true;
        // A refused Next leaves no usable buffer. A zero count keeps later copies and the
        // destructor's BackUp away from it.
        buffer_free_ = 0;
        return;
      }
      buffer_ = static_cast<char*>(data);
      // Goes back to check the free space again, so a stream that hands out an empty buffer is
      // simply asked once more.
      continue;
    }
    const size_t n = std::min(remaining, static_cast<size_t>(buffer_free_));
    memset(buffer_, ' ', n);
    buffer_ += n;
    buffer_free_ -= static_cast<int>(n);
    remaining -= n;
  }
}

// Copies the text across as many buffers as it takes. It looks for a line start only at the first
// byte, so with indentation on, Print must pass it one line at a time.
void TextFormat::Printer::TextGenerator::Write(const char* data, size_t size) {
  if (failed_ || size == 0) return;
  if (at_start_of_line_) {
    at_start_of_line_ = false;
    // An empty line stays empty: indentation only goes before a line's first character.
    if (data[0] != '\n') WriteIndent();
    // WriteIndent may have run out of buffers. The text must not follow a partial indentation.
    if (failed_) return;
  }
  // A text that fits exactly leaves the loop and fills the buffer to 0 free bytes; the next buffer
  // is requested only when more text arrives. With 2 bytes free and 3-byte buffers, the 8 bytes
  // "abcdefg\n" go in as 2, 3 and 3.
  while (size > static_cast<size_t>(buffer_free_)) {
    if (buffer_free_ > 0) {
      memcpy(buffer_, data, static_cast<size_t>(buffer_free_));
      data += buffer_free_;
      size -= static_cast<size_t>(buffer_free_);
    }
    void* next;
    if (!output_->Next(&next, &buffer_free_)) {
      failed_ = true;
      buffer_free_ = 0;
      return;
    }
    buffer_ = static_cast<char*>(next);
  }
  memcpy(buffer_, data, size);
  buffer_ += size;
  buffer_free_ -= static_cast<int>(size);
}

namespace {

// Decimal text of an integer, written without a temporary string.
template <typename Integer>
void PrintDecimalValue(Integer value, TextFormat::BaseTextGenerator* generator) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room. The result has no terminating null, hence the explicit length below.
  char digits[24];
  const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value);
  generator->Print(digits, static_cast<size_t>(result.ptr - digits));
}

// The bytes that CEscape changes: controls, quotes, the backslash and every byte outside
// printable ASCII.
constexpr std::array<bool, 256> kTextEscapedBytes = [] {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 256; ++c) {
    escaped[static_cast<size_t>(c)] = c < 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '\\';
  }
  return escaped;
}();

// Takes an unsigned char because a plain char may be signed, and a byte such as 0xC3 would then
// become a negative index.
bool NeedsTextEscape(unsigned char c) { return kTextEscapedBytes[c]; }

}  // namespace

void TextFormat::OutOfLinePrintString(BaseTextGenerator* generator, int value) {
  PrintDecimalValue(value, generator);
}

void TextFormat::OutOfLinePrintString(BaseTextGenerator* generator, uint64_t value) {
  PrintDecimalValue(value, generator);
}

TextFormat::FastFieldValuePrinter::~FastFieldValuePrinter() = default;

void TextFormat::FastFieldValuePrinter::PrintBool(bool value, BaseTextGenerator* generator) const {
  if (value) {
    generator->PrintLiteral("true");
  } else {
    generator->PrintLiteral("false");
  }
}

void TextFormat::FastFieldValuePrinter::PrintInt32(int32_t value,
                                                   BaseTextGenerator* generator) const {
  PrintDecimalValue(value, generator);
}

void TextFormat::FastFieldValuePrinter::PrintUInt32(uint32_t value,
                                                    BaseTextGenerator* generator) const {
  PrintDecimalValue(value, generator);
}

void TextFormat::FastFieldValuePrinter::PrintInt64(int64_t value,
                                                   BaseTextGenerator* generator) const {
  PrintDecimalValue(value, generator);
}

void TextFormat::FastFieldValuePrinter::PrintUInt64(uint64_t value,
                                                    BaseTextGenerator* generator) const {
  PrintDecimalValue(value, generator);
}

void TextFormat::FastFieldValuePrinter::PrintFloat(float value,
                                                   BaseTextGenerator* generator) const {
  // Handled apart so that a NaN prints the same whatever its sign bit. Infinities go on to the
  // conversion below and keep their sign.
  if (std::isnan(value)) {
    generator->PrintLiteral("nan");
    return;
  }
  generator->PrintString(io::SimpleFtoa(value));
}

void TextFormat::FastFieldValuePrinter::PrintDouble(double value,
                                                    BaseTextGenerator* generator) const {
  if (std::isnan(value)) {
    generator->PrintLiteral("nan");
    return;
  }
  generator->PrintString(io::SimpleDtoa(value));
}

// Writes the value between double quotes; an empty value gives just the two quotes. The table only
// decides whether CEscape runs at all, so it must flag every byte CEscape changes: a missed one
// would go out raw, while a needless one costs a copy.
void TextFormat::FastFieldValuePrinter::PrintString(const std::string& value,
                                                    BaseTextGenerator* generator) const {
  generator->PrintLiteral("\"");
  // Most values need no escape at all; they go out as they are, without a copy.
  if (std::none_of(value.begin(), value.end(),
                   [](char c) { return NeedsTextEscape(static_cast<unsigned char>(c)); })) {
    generator->PrintString(value);
  } else {
    generator->PrintString(core::CEscape(value));
  }
  generator->PrintLiteral("\"");
}

void TextFormat::FastFieldValuePrinter::PrintBytes(const std::string& value,
                                                   BaseTextGenerator* generator) const {
  PrintString(value, generator);
}

// The number is ignored and the name is written unquoted as the caller gives it, so a caller can
// also pass digits as the name.
void TextFormat::FastFieldValuePrinter::PrintEnum(int32_t /*value*/, const std::string& name,
                                                  BaseTextGenerator* generator) const {
  generator->PrintString(name);
}

void TextFormat::FastFieldValuePrinter::PrintFieldName(const Message& message,
                                                       int /*field_index*/, int /*field_count*/,
                                                       const Reflection* reflection,
                                                       const FieldDescriptor* field,
                                                       BaseTextGenerator* generator) const {
  PrintFieldName(message, reflection, field, generator);
}

void TextFormat::FastFieldValuePrinter::PrintFieldName(const Message& /*message*/,
                                                       const Reflection* /*reflection*/,
                                                       const FieldDescriptor* field,
                                                       BaseTextGenerator* generator) const {
  // Extensions are tested first, so an extension that is a group still gets its full name in
  // brackets.
  if (field->is_extension()) {
    generator->PrintLiteral("[");
    generator->PrintString(field->PrintableNameForExtension());
    generator->PrintLiteral("]");
  } else if (field->type() == FieldDescriptor::TYPE_GROUP) {
    // A group is written under its type's name, which the parser also accepts.
    generator->PrintString(field->message_type()->name());
  } else {
    generator->PrintString(field->name());
  }
}

// The leading space separates the bracket from the field name already written. Indentation is not
// changed here; the caller has to do that around the content.
void TextFormat::FastFieldValuePrinter::PrintMessageStart(const Message& /*message*/,
                                                          int /*field_index*/,
                                                          int /*field_count*/,
                                                          bool single_line_mode,
                                                          BaseTextGenerator* generator) const {
  if (single_line_mode) {
    generator->PrintLiteral(" { ");
  } else {
    generator->PrintLiteral(" {\n");
  }
}

// Writes nothing and reports false, so the content is left to the caller.
bool TextFormat::FastFieldValuePrinter::PrintMessageContent(
    const Message& /*message*/, int /*field_index*/, int /*field_count*/,
    bool /*single_line_mode*/, BaseTextGenerator* /*generator*/) const {
  return false;
}

void TextFormat::FastFieldValuePrinter::PrintMessageEnd(const Message& /*message*/,
                                                        int /*field_index*/, int /*field_count*/,
                                                        bool single_line_mode,
                                                        BaseTextGenerator* generator) const {
  // The closing bracket brings its own separator, a space or a newline, so the next field can
  // follow directly.
  if (single_line_mode) {
    generator->PrintLiteral("} ");
  } else {
    generator->PrintLiteral("}\n");
  }
}

// Produces the same text as the plain printer, but in two pieces, which gives the generator a
// place for its marker after the space. If the marker is off or already written, the output is
// identical.
void TextFormat::Printer::DebugStringFieldValuePrinter::PrintMessageStart(
    const Message& /*message*/, int /*field_index*/, int /*field_count*/, bool single_line_mode,
    BaseTextGenerator* generator) const {
  generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), " ", single_line_mode ? "{ " : "{\n");
}

}  // namespace msg
