/*
 * Writes messages in text format through a generator. PrintToString sets up the stream and
 * generator, lets the debug marker go first and calls Print, which chooses between an
 * unknown-field fallback, a registered message printer and PrintMessage. PrintMessage gathers the
 * fields to show and passes each to PrintField, which writes name, separator and value and comes
 * back to Print for a nested message, so registered printers and settings apply at any depth.
 * Field printers are looked up by descriptor, with the default one as fallback. The field lists
 * are scratch space shared by all printers on a thread and used as a stack.
 */
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/debug_format.h"
#include "msg/internal/debug_text.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/string_output_stream.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "net/msg/proto/descriptor.msg.h"
#include "msg/text_format.h"
#include "msg/unknown_field_set.h"

namespace msg {
namespace {

// Comes on top of the length limit, which counts only the bytes kept: with a limit of 3, "abcdef"
// becomes 3 + 17 bytes.
constexpr std::string_view kTruncatedSuffix = "...<truncated>...";

// A map entry with its key read once: integral keys as a number whose unsigned order is the
// key's order, string keys as their bytes.
struct KeyedMapEntry {
  // Points into the message being printed; not owned.
  const Message* entry;
  // Stays 0 for string keys, which are compared by text instead.
  uint64_t number;
  // Views the message's own string or a scratch slot of SortedMapEntries, so it must not outlive
  // that call.
  std::string_view text;
};

// The entries of a map field in key order: false before true, signed and unsigned numbers by
// value, strings byte by byte with a proper prefix first.
std::vector<const Message*> SortedMapEntries(const Message& message, const Reflection* reflection,
                                             const FieldDescriptor* field) {
  const int size = reflection->FieldSize(message, field);
  const FieldDescriptor* key = field->message_type()->map_key();
  // Flipping the top bit turns signed order into unsigned order: INT64_MIN becomes 0, -1 becomes
  // 0x7fffffffffffffff and 0 becomes 0x8000000000000000.
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  std::vector<KeyedMapEntry> keyed;
  keyed.reserve(static_cast<size_t>(size));
  // String keys are read by reference; a key that is not held as a plain string lands here.
  std::vector<std::string> scratch(key->cpp_type() == FieldDescriptor::CPPTYPE_STRING
                                       ? static_cast<size_t>(size)
                                       : 0);
  bool valid_key = true;
  for (int i = 0; i < size; ++i) {
    const Message& entry = reflection->GetRepeatedMessage(message, field, i);
    const Reflection* r = entry.GetReflection();
    KeyedMapEntry k{&entry, 0, {}};
    switch (key->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL:
        k.number = r->GetBool(entry, key) ? 1 : 0;
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        // Sign-extends to 64 bits before the flip. Going through uint32_t would leave the upper
        // half of a negative key zero, and -1 would then sort after every non-negative key.
        k.number = static_cast<uint64_t>(static_cast<int64_t>(r->GetInt32(entry, key))) ^ kSignBit;
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        k.number = static_cast<uint64_t>(r->GetInt64(entry, key)) ^ kSignBit;
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        k.number = r->GetUInt32(entry, key);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        k.number = r->GetUInt64(entry, key);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        // Each entry has its own slot and scratch is not resized after this, so views taken in
        // earlier rounds stay valid through the sort.
        k.text = r->GetStringReference(entry, key, &scratch[static_cast<size_t>(i)]);
        break;
      default:
        valid_key = false;
        break;
    }
    keyed.push_back(k);
  }
  // A key kind that cannot be ordered skips the sort. If the log call returns, the entries go back
  // in the order reflection gave them, still one per element, which PrintField relies on when it
  // indexes the result.
  if (!valid_key) {
    LOG(DFATAL) << "Invalid key for map field.";
  } else if (key->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    // string_view compares char as unsigned bytes, so "\xff" comes after "b" on platforms with
    // signed char too. The sort is stable, so entries with equal keys keep their order in the
    // field.
    std::stable_sort(keyed.begin(), keyed.end(), [](const KeyedMapEntry& a,
                                                    const KeyedMapEntry& b) {
      return a.text < b.text;
    });
  } else {
    std::stable_sort(keyed.begin(), keyed.end(), [](const KeyedMapEntry& a,
                                                    const KeyedMapEntry& b) {
      return a.number < b.number;
    });
  }
  std::vector<const Message*> entries;
  entries.reserve(keyed.size());
  for (const KeyedMapEntry& k : keyed) entries.push_back(k.entry);
  return entries;
}

// The field lists of the messages this thread is printing, one per nesting level, kept from call
// to call so that printing a message allocates no list. A deque: a deeper level's list must not
// move the lists of the levels above it, which are in use.
thread_local std::deque<std::vector<const FieldDescriptor*>> text_print_field_lists;
// The number of lists in use. Lists at this index and beyond are free but keep their capacity for
// the next message at that level.
thread_local size_t text_print_depth = 0;

// Takes the list of the next nesting level for its lifetime.
class ScopedPrintFieldList {
 public:
  // The depth never exceeds the deque's size, so adding one list is enough when the two are equal.
  // Clearing drops what an earlier message left at this level while keeping the memory.
  ScopedPrintFieldList() {
    if (text_print_depth == text_print_field_lists.size()) text_print_field_lists.emplace_back();
    list_ = &text_print_field_lists[text_print_depth++];
    list_->clear();
  }
  // Gives the level back without freeing the list. This works only if scopes end in the reverse
  // order of their start, as local variables do; one kept on the heap could hand a list in use to
  // another message.
  ~ScopedPrintFieldList() { --text_print_depth; }
  // A copy would lower the depth twice for a single level.
  ScopedPrintFieldList(const ScopedPrintFieldList&) = delete;
  ScopedPrintFieldList& operator=(const ScopedPrintFieldList&) = delete;

  std::vector<const FieldDescriptor*>* get() const { return list_; }

 private:
  std::vector<const FieldDescriptor*>* list_;
};

// Ordinary fields in declaration order before extensions by number.
bool DeclarationOrderLess(const FieldDescriptor* a, const FieldDescriptor* b) {
  // Exactly one of the two is an extension here, so a comes first just when b is the extension.
  if (a->is_extension() != b->is_extension()) return b->is_extension();
  if (a->is_extension()) return a->number() < b->number();
  // An index is a position within the declaring message, so it orders fields only because both
  // come from the same message.
  return a->index() < b->index();
}

}  // namespace

TextFormat::CustomMessagePrinter::~CustomMessagePrinter() = default;

// Starts with a default printer so that GetFieldPrinter has one to return before any setter is
// called.
TextFormat::Printer::Printer()
    : default_field_value_printer_(std::make_unique<DebugStringFieldValuePrinter>()) {}

TextFormat::Printer::~Printer() = default;

// Takes ownership and deletes the previous default. The printer must not be null: GetFieldPrinter
// hands it to callers that use it unchecked.
void TextFormat::Printer::SetDefaultFieldValuePrinter(const FastFieldValuePrinter* printer) {
  default_field_value_printer_.reset(printer);
}

// Takes ownership whatever the result. The printer is refused, and deleted before the return, if
// either argument is null or the field already has one; the first registration stays. The caller
// must not touch the pointer after false.
bool TextFormat::Printer::RegisterFieldValuePrinter(const FieldDescriptor* field,
                                                    const FastFieldValuePrinter* printer) {
  std::unique_ptr<const FastFieldValuePrinter> owned(printer);
  if (field == nullptr || printer == nullptr) return false;
  return custom_printers_.emplace(field, std::move(owned)).second;
}

// Same ownership and refusal rules as RegisterFieldValuePrinter, keyed by message type. Print
// consults this table, so a registered printer that calls Print on the same message with this
// Printer comes straight back to itself.
bool TextFormat::Printer::RegisterMessagePrinter(const Descriptor* type,
                                                 const CustomMessagePrinter* printer) {
  std::unique_ptr<const CustomMessagePrinter> owned(printer);
  if (type == nullptr || printer == nullptr) return false;
  return custom_message_printers_.emplace(type, std::move(owned)).second;
}

// The result stays owned by the Printer. With nothing registered the lookup is skipped, which
// matters because this runs for each name and value printed.
const TextFormat::FastFieldValuePrinter* TextFormat::Printer::GetFieldPrinter(
    const FieldDescriptor* field) const {
  if (custom_printers_.empty()) return default_field_value_printer_.get();
  auto it = custom_printers_.find(field);
  return it == custom_printers_.end() ? default_field_value_printer_.get() : it->second.get();
}

// Replaces the old contents of output and returns false if the generator failed. The stream is
// declared before the generator that points to it, so it is destroyed later.
bool TextFormat::Printer::PrintToString(const Message& message, std::string* output) const {
  output->clear();
  io::StringOutputStream stream(output);
  TextGenerator generator(&stream, insert_silent_marker_, initial_indent_level_);
  // Has to run before the first field so that the marker opens the output, even for a message
  // without fields.
  internal::PrintTextMarker(&generator, redact_debug_string_, randomize_debug_string_,
                            single_line_mode_);
  Print(message, &generator);
  return !generator.failed();
}

// Writes the value alone, with no name, separator or opening marker. The index picks the element
// of a repeated field and is ignored for a singular one, where callers pass -1. Redaction and
// truncation settings still apply.
void TextFormat::Printer::PrintFieldValueToString(const Message& message,
                                                  const FieldDescriptor* field, int index,
                                                  std::string* output) const {
  output->clear();
  io::StringOutputStream stream(output);
  TextGenerator generator(&stream, false, initial_indent_level_);
  PrintFieldValue(message, message.GetReflection(), field, index, &generator);
}

// Uses a fresh Printer, so nothing registered or set on another one has an effect here.
void TextFormat::PrintFieldValueToString(const Message& message, const FieldDescriptor* field,
                                         int index, std::string* output) {
  Printer().PrintFieldValueToString(message, field, index, output);
}

void TextFormat::Printer::Print(const Message& message, BaseTextGenerator* generator) const {
  const Reflection* reflection = message.GetReflection();
  if (reflection == nullptr) {
    // Without reflection the serialized fields are all that can be shown.
    UnknownFieldSet fields;
    std::string bytes;
    // The partial form serializes a message even when required fields are unset.
    message.AppendPartialToString(&bytes);
    // Bytes that do not parse as a field set print nothing.
    if (fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      PrintUnknownFields(fields, generator, kUnknownFieldDepth);
    }
    return;
  }
  // A registered printer takes over the whole message: Any expansion, field listing and unknown
  // fields are then left to it.
  auto custom = custom_message_printers_.find(message.GetDescriptor());
  if (custom != custom_message_printers_.end()) {
    custom->second->Print(message, single_line_mode_, generator);
    return;
  }
  PrintMessage(message, generator);
}

void TextFormat::Printer::PrintMessage(const Message& message,
                                       BaseTextGenerator* generator) const {
  if (generator == nullptr) return;
  const Descriptor* descriptor = message.GetDescriptor();
  // PrintAny writes nothing before it is sure to succeed, so when it returns false the message can
  // still be printed from the start as ordinary fields.
  if (expand_any_ && descriptor->full_name() == "vornel.msg.Any" && PrintAny(message, generator)) {
    return;
  }
  const Reflection* reflection = message.GetReflection();
  // Holds this level's list until the loop below is done. Nested messages reached through
  // PrintField take deeper lists and leave this one untouched.
  const ScopedPrintFieldList list;
  std::vector<const FieldDescriptor*>& fields = *list.get();
  // Key and value are pushed by hand, key first, so that an entry holding a default key or value
  // still shows both lines.
  if (descriptor->options().map_entry()) {
    fields.push_back(descriptor->field(0));
    fields.push_back(descriptor->field(1));
  } else {
    reflection->ListFields(message, &fields);
  }
  if (print_message_fields_in_index_order_) {
    std::sort(fields.begin(), fields.end(), DeclarationOrderLess);
  }
  for (const FieldDescriptor* field : fields) PrintField(message, reflection, field, generator);
  if (!hide_unknown_fields_) {
    PrintUnknownFields(reflection->GetUnknownFields(message), generator, kUnknownFieldDepth);
  }
}

void TextFormat::Printer::PrintField(const Message& message, const Reflection* reflection,
                                     const FieldDescriptor* field,
                                     BaseTextGenerator* generator) const {
  // Brackets are for numbers, bools and enums. Strings, bytes and messages go on with one line per
  // element.
  if (use_short_repeated_primitives_ && field->is_repeated() &&
      field->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
      field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    PrintShortRepeatedField(message, reflection, field, generator);
    return;
  }
  // The field is one that ListFields gave, so a singular one is present, or the key or value of
  // a map entry, which prints whether set or not.
  const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
  std::vector<const Message*> map_entries;
  // Sorted once, before the loop. It has count elements, as both come from FieldSize.
  if (field->is_map()) map_entries = SortedMapEntries(message, reflection, field);

  for (int j = 0; j < count; ++j) {
    // An index of -1 tells the field printers that the value is not an element of a repeated
    // field.
    const int field_index = field->is_repeated() ? j : -1;
    PrintFieldName(message, field_index, count, reflection, field, generator);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      // The marker token is where the generator may add the silent marker; with it on, the first
      // field reads "a: \t 1". A message field gets no colon here, since its opening comes from
      // PrintMessageStart.
      generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), ": ");
      PrintFieldValue(message, reflection, field, field_index, generator);
      if (single_line_mode_) {
        generator->PrintLiteral(" ");
      } else {
        generator->PrintLiteral("\n");
      }
      continue;
    }
    // All three arms are references to existing messages, so nothing is copied.
    const Message& sub = field->is_map()        ? *map_entries[static_cast<size_t>(j)]
                         : field->is_repeated() ? reflection->GetRepeatedMessage(message, field, j)
                                                : reflection->GetMessage(message, field);
    const FastFieldValuePrinter* printer = GetFieldPrinter(field);
    printer->PrintMessageStart(sub, field_index, count, single_line_mode_, generator);
    generator->Indent();
    // A printer that returns true has written the body itself; on false the body goes through
    // Print, which looks for a registered message printer. The indent is raised only after the
    // opening and lowered before the closing, so both stand at the outer level.
    if (!printer->PrintMessageContent(sub, field_index, count, single_line_mode_, generator)) {
      Print(sub, generator);
    }
    generator->Outdent();
    printer->PrintMessageEnd(sub, field_index, count, single_line_mode_, generator);
  }
}

void TextFormat::Printer::PrintShortRepeatedField(const Message& message,
                                                  const Reflection* reflection,
                                                  const FieldDescriptor* field,
                                                  BaseTextGenerator* generator) const {
  const int size = reflection->FieldSize(message, field);
  // The name is written once for the whole list, hence the index of -1 with the full size as
  // count.
  PrintFieldName(message, -1, size, reflection, field, generator);
  generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), ": ", "[");
  for (int i = 0; i < size; ++i) {
    if (i > 0) generator->PrintLiteral(", ");
    PrintFieldValue(message, reflection, field, i, generator);
  }
  // The trailing space does the work of the newline: it separates this field from the next one on
  // the same line.
  if (single_line_mode_) {
    generator->PrintLiteral("] ");
  } else {
    generator->PrintLiteral("]\n");
  }
}

void TextFormat::Printer::PrintFieldName(const Message& message, int field_index, int field_count,
                                         const Reflection* reflection,
                                         const FieldDescriptor* field,
                                         BaseTextGenerator* generator) const {
  // Numbers bypass the field printers, custom ones included, and apply in nested messages too: "a:
  // 1 b { c: ... }" becomes "1: 1 2 { 1: ... }".
  if (use_field_number_) {
    generator->PrintString(core::StrCat(field->number()));
    return;
  }
  GetFieldPrinter(field)->PrintFieldName(message, field_index, field_count, reflection, field,
                                         generator);
}

void TextFormat::Printer::PrintFieldValue(const Message& message, const Reflection* reflection,
                                          const FieldDescriptor* field, int index,
                                          BaseTextGenerator* generator) const {
  // Checked before the value is read. The policy test goes first, so a field that meets both
  // conditions prints the policy notice. For a repeated field this runs per element, and the
  // counter rises each time.
  if (redact_debug_string_) {
    if (internal::ShouldRedactField(field)) {
      // Relaxed order is enough: the counter only has to be exact, and no other data is published
      // through it.
      internal::num_redacted_field.fetch_add(1, std::memory_order_relaxed);
      generator->PrintString(internal::kPolicyRedactionNotice);
      return;
    }
    if (field->options().debug_redact()) {
      internal::num_redacted_field.fetch_add(1, std::memory_order_relaxed);
      generator->PrintString(internal::kDebugRedactedText);
      return;
    }
  }
  const FastFieldValuePrinter* printer = GetFieldPrinter(field);
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
// Pastes METHOD into both getter names: INT32 with Int32 reads GetRepeatedInt32 at the index or
// GetInt32, and hands the result to PrintInt32.
#define VORNEL_TEXT_PRINT_VALUE(CPPTYPE, METHOD, PRINT)                                    \
  case FieldDescriptor::CPPTYPE_##CPPTYPE:                                                 \
    printer->PRINT(repeated ? reflection->GetRepeated##METHOD(message, field, index)       \
                            : reflection->Get##METHOD(message, field),                     \
                   generator);                                                             \
    break;
    VORNEL_TEXT_PRINT_VALUE(INT32, Int32, PrintInt32)
    VORNEL_TEXT_PRINT_VALUE(INT64, Int64, PrintInt64)
    VORNEL_TEXT_PRINT_VALUE(UINT32, UInt32, PrintUInt32)
    VORNEL_TEXT_PRINT_VALUE(UINT64, UInt64, PrintUInt64)
    VORNEL_TEXT_PRINT_VALUE(FLOAT, Float, PrintFloat)
    VORNEL_TEXT_PRINT_VALUE(DOUBLE, Double, PrintDouble)
    VORNEL_TEXT_PRINT_VALUE(BOOL, Bool, PrintBool)
#undef VORNEL_TEXT_PRINT_VALUE
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Read as a number rather than a descriptor, so a number the enum does not define still
      // prints, as its decimal digits.
      const int number = repeated ? reflection->GetRepeatedEnumValue(message, field, index)
                                  : reflection->GetEnumValue(message, field);
      const EnumValueDescriptor* value = field->enum_type()->FindValueByNumber(number);
      printer->PrintEnum(number, value != nullptr ? value->name() : core::StrCat(number),
                         generator);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Must live until the value is printed, because the reference below may refer to it.
      std::string scratch;
      const std::string& value =
          repeated ? reflection->GetRepeatedStringReference(message, field, index, &scratch)
                   : reflection->GetStringReference(message, field, &scratch);
      const std::string* shown = &value;
      std::string cut;
      // A limit of 0 or less turns truncation off. Length is counted in bytes before escaping, and
      // a value exactly at the limit stays whole: with a limit of 3, "abc" is untouched. The
      // string is copied only when it is cut.
      if (truncate_string_field_longer_than_ > 0 &&
          static_cast<int64_t>(value.size()) > truncate_string_field_longer_than_) {
        const size_t kept = static_cast<size_t>(truncate_string_field_longer_than_);
        cut = core::StrCat(std::string_view(value).substr(0, kept), kTruncatedSuffix);
        shown = &cut;
      }
      // Both string and bytes fields arrive under this C++ type; the declared type decides which
      // printer method is used.
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        printer->PrintString(*shown, generator);
      } else {
        printer->PrintBytes(*shown, generator);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Prints only the body, without braces or indentation.
      Print(repeated ? reflection->GetRepeatedMessage(message, field, index)
                     : reflection->GetMessage(message, field),
            generator);
      break;
  }
}

void TextFormat::Printer::PrintUnknownFields(const UnknownFieldSet& unknown_fields,
                                             BaseTextGenerator* generator,
                                             int recursion_budget) const {
  // Ends each scalar field, so that the next one starts after a space or on a new line.
  const std::string_view end = single_line_mode_ ? " " : "\n";
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    const UnknownField& field = unknown_fields.field(i);
    // The number as on the wire: a message set's unknown item may carry a type id past the
    // largest int32.
    OutOfLinePrintString(generator, uint64_t{static_cast<uint32_t>(field.number())});
    switch (field.type()) {
      case UnknownField::kVarint:
        generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), ": ");
        OutOfLinePrintString(generator, field.varint());
        generator->PrintString(end);
        break;
      case UnknownField::kFixed32: {
        // Eight hex digits and the terminating zero; 42 prints as 0x0000002a.
        char hex[9];
        snprintf(hex, sizeof(hex), "%08x", field.fixed32());
        generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), ": ", "0x");
        generator->PrintString(hex);
        generator->PrintString(end);
        break;
      }
      case UnknownField::kFixed64: {
        char hex[17];
        // The cast matches %llx where uint64_t is unsigned long.
        snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(field.fixed64()));
        generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), ": ", "0x");
        generator->PrintString(hex);
        generator->PrintString(end);
        break;
      }
      case UnknownField::kLengthDelimited: {
        const std::string& value = field.length_delimited();
        UnknownFieldSet embedded;
        bool nested = false;
        // The wire does not tell a string from a nested message, so the bytes are tried as a field
        // set first. "abc" fails, as its first byte announces eight more bytes and only two
        // follow, while 08 05 parses and prints as { 1: 5 }. An empty value would parse as well,
        // so it is kept out here and prints as "".
        if (recursion_budget > 0 && !value.empty()) {
          io::CodedInputStream input(reinterpret_cast<const uint8_t*>(value.data()),
                                     static_cast<int>(value.size()));
          // Ties nesting inside the parse, such as groups within the bytes, to what is left of the
          // budget.
          input.SetRecursionLimit(recursion_budget);
          // Both conditions are needed: a merge that ends before the last byte does not make the
          // value a message.
          nested = embedded.MergeFromCodedStream(&input) && input.ConsumedEntireMessage();
        }
        if (nested) {
          if (single_line_mode_) {
            generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), " ", "{ ");
          } else {
            generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), " ", "{\n");
            generator->Indent();
          }
          // Each level passes on one less, so the guessing ends when the budget reaches 0 and
          // deeper values print as strings.
          PrintUnknownFields(embedded, generator, recursion_budget - 1);
          if (single_line_mode_) {
            generator->PrintLiteral("} ");
          } else {
            generator->Outdent();
            generator->PrintLiteral("}\n");
          }
        } else {
          generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), ": ", "\"");
          // Escaping keeps quotes, newlines and binary bytes from breaking the quoted form.
          generator->PrintString(core::CEscape(value));
          if (single_line_mode_) {
            generator->PrintLiteral("\" ");
          } else {
            generator->PrintLiteral("\"\n");
          }
        }
        break;
      }
      case UnknownField::kGroup:
        if (single_line_mode_) {
          generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), " ", "{ ");
        } else {
          generator->PrintMaybeWithMarker(BaseTextGenerator::MarkerToken(), " ", "{\n");
          generator->Indent();
        }
        // A group is already parsed, so it prints whatever the budget. The lowered number only
        // limits the guessing for length-delimited values inside it.
        PrintUnknownFields(field.group(), generator, recursion_budget - 1);
        if (single_line_mode_) {
          generator->PrintLiteral("} ");
        } else {
          generator->Outdent();
          generator->PrintLiteral("}\n");
        }
        break;
    }
  }
}

// Prints an Any as its type URL in brackets followed by the decoded payload. Everything that can
// fail comes before the first write, an order PrintMessage depends on for its fallback.
bool TextFormat::Printer::PrintAny(const Message& message, BaseTextGenerator* generator) const {
  const FieldDescriptor* type_url_field;
  const FieldDescriptor* value_field;
  if (!internal::GetAnyFieldDescriptors(message.GetDescriptor(), &type_url_field, &value_field)) {
    return false;
  }
  const Reflection* reflection = message.GetReflection();
  const std::string type_url = reflection->GetString(message, type_url_field);
  std::string prefix;
  std::string name;
  if (!internal::ParseAnyTypeUrl(type_url, &prefix, &name)) return false;
  const Descriptor* type = nullptr;
  // A finder decides alone, without the prefix list. Otherwise the prefix must be a known one, and
  // the name is looked up in the pool that holds the Any's own descriptor, so types built at run
  // time are found beside it.
  if (finder_ != nullptr) {
    type = finder_->FindAnyType(message, prefix, name);
  } else if (std::find(std::begin(internal::kAnyTypeUrlPrefixes),
                       std::end(internal::kAnyTypeUrlPrefixes),
                       prefix) != std::end(internal::kAnyTypeUrlPrefixes)) {
    type = message.GetDescriptor()->file()->pool()->FindMessageTypeByName(name);
  }
  if (type == nullptr) {
    LOG(WARNING) << "Can't print proto content: proto type " << type_url << " not found";
    return false;
  }
  // Declared before the payload so that it is destroyed after it: a dynamic message depends on the
  // factory that made its prototype.
  DynamicMessageFactory factory;
  std::unique_ptr<Message> payload(
      static_cast<Message*>(factory.GetPrototype(type)->New(nullptr)));
  // Still nothing written, so returning false leaves the raw type_url and value to be printed.
  if (!payload->ParseFromString(reflection->GetString(message, value_field))) {
    LOG(WARNING) << type_url << ": failed to parse contents";
    return false;
  }
  generator->PrintLiteral("[");
  generator->PrintString(type_url);
  generator->PrintLiteral("]");
  // The value field's printer writes the braces. It receives the Any itself, not the payload, with
  // -1 and 0 as there is no index or count.
  const FastFieldValuePrinter* printer = GetFieldPrinter(value_field);
  printer->PrintMessageStart(message, -1, 0, single_line_mode_, generator);
  generator->Indent();
  // Going through Print lets a printer registered for the payload type apply, and an Any inside
  // the payload expand in turn.
  Print(*payload, generator);
  generator->Outdent();
  printer->PrintMessageEnd(message, -1, 0, single_line_mode_, generator);
  return true;
}

std::string Message::ShortDebugString() const {
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(true);
  // The three switches are read on each call, so a change takes effect with the next one.
  printer.SetInsertSilentMarker(internal::enable_debug_text_format_marker);
  printer.SetRedactDebugString(internal::enable_debug_text_redaction_marker);
  printer.SetRandomizeDebugString(internal::enable_debug_text_random_marker);
  std::string text;
  printer.PrintToString(*this, &text);
  // One-line mode leaves a space after the last field. Only one is removed, so an empty message
  // whose marker is followed by three spaces keeps two.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace msg
