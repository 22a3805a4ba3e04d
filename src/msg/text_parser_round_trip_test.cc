// The text parser against the text printer: random messages of every field kind print and parse
// back to the same message under each of the printer's switches, and mutated texts never crash
// the parser; what it accepts prints and parses again to the same message.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/flags/flag.h"
#include "msg/descriptor.h"
#include "msg/io/tokenizer.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/testing/random_messages.h"
#include "msg/testing/text_parse.msg.h"
#include "msg/text_format.h"
#include "testing/test.h"

// The tests fill tparse::Root messages from a seeded random source, print them and hand the text
// back to the parser. FillRandom walks a message's fields and AddRandomValue sets one value,
// calling FillRandom again for sub-messages, with the depth argument bounding the recursion.
// Results are compared as printed text through CanonicalText, not field by field. The first test
// demands a full round trip under random printer switches. The second damages sixteen printed
// texts and checks that a refusal comes with an error and that an accepted message survives
// another print and parse. A NoMarkerReports object has to stand before the first parse, since it
// works by switching a flag.
CORE_DECLARE_FLAG(bool, msg_enable_detecting_debug_format_marker);

namespace msg {
namespace {

// Keeps the texts with silent markers that these tests parse out of the system log.
class NoMarkerReports {
 public:
  // The old value is read before the flag is overwritten, and the destructor puts it back, so the
  // change lasts only as long as the object.
  NoMarkerReports() : saved_(core::GetFlag(FLAGS_msg_enable_detecting_debug_format_marker)) {
    core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, false);
  }
  ~NoMarkerReports() { core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, saved_); }

 private:
  bool saved_;
};

// Swallows the parser's reports: the mutated texts make many.
class RoundTripCollector : public io::ErrorCollector {
 public:
  // The count is what the mutation test looks at: a refused text must have raised it above zero.
  void RecordError(int, int, std::string_view) override { ++errors; }
  // Warnings stay out of the count because a parse that only warns can still succeed.
  void RecordWarning(int, int, std::string_view) override {}
  int errors = 0;
};

// Four of the six picks aim at values that are hard to print exactly, and the remaining two fall
// to the default.
double RandomDouble(vtest::Random& r) {
  switch (r.Pick(6)) {
    case 0:
      return std::numeric_limits<double>::infinity() * (r.Coin() ? 1 : -1);
    case 1:
      return std::numeric_limits<double>::quiet_NaN();
    case 2:
      // The two zeros compare equal and differ only in the sign bit.
      return r.Coin() ? 0.0 : -0.0;
    case 3:
      // The exponent runs from -100 to 99, which gives very large and very small magnitudes.
      return std::ldexp(static_cast<double>(r.Next()), static_cast<int>(r.Pick(200)) - 100);
    default:
      // Dividing by 7 mostly leaves a fraction with no short decimal form, so the printer has to
      // write many digits.
      return static_cast<double>(static_cast<int64_t>(r.Bits())) / 7;
  }
}

// A bytes field may hold arbitrary bytes, while a string field is built from whole pieces so that
// it stays valid UTF-8. The pieces are quotes, escapes, control characters, multi-byte characters,
// and the # and } that would start a comment or close a message if they ever stood outside quotes.
std::string RandomString(vtest::Random& r, const FieldDescriptor* field) {
  if (field->type() == FieldDescriptor::TYPE_BYTES) return r.Bytes(12);
  static const char* const kPieces[] = {"a", "\"", "'", "\\", "\n", "\t", "\x7f", "\xC3\xA9",
                                        "\xF0\x9F\x98\x80", " ", "#", "}"};
  std::string s;
  // Zero to seven pieces, so empty strings occur too.
  const uint64_t n = r.Pick(8);
  for (uint64_t i = 0; i < n; ++i) s += kPieces[r.Pick(std::size(kPieces))];
  return s;
}

// Declared ahead because AddRandomValue and FillRandom call each other.
void FillRandom(vtest::Random& r, Message* message, int depth);

// One random value of `field`, set or appended.
void AddRandomValue(vtest::Random& r, Message* message, const FieldDescriptor* field, int depth) {
  const Reflection* reflection = message->GetReflection();
  // Reflection has separate calls for the two kinds of field, so each case below appends to a
  // repeated field and sets a singular one.
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      // Keeps the low 32 of 64 random bits, so negative values turn up about as often as positive
      // ones.
      const auto v = static_cast<int32_t>(r.Bits());
      repeated ? reflection->AddInt32(message, field, v) : reflection->SetInt32(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const auto v = static_cast<int64_t>(r.Bits());
      repeated ? reflection->AddInt64(message, field, v) : reflection->SetInt64(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const auto v = static_cast<uint32_t>(r.Bits());
      repeated ? reflection->AddUInt32(message, field, v)
               : reflection->SetUInt32(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const uint64_t v = r.Bits();
      repeated ? reflection->AddUInt64(message, field, v)
               : reflection->SetUInt64(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double v = RandomDouble(r);
      repeated ? reflection->AddDouble(message, field, v)
               : reflection->SetDouble(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const auto v = static_cast<float>(RandomDouble(r));
      repeated ? reflection->AddFloat(message, field, v) : reflection->SetFloat(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool v = r.Coin();
      repeated ? reflection->AddBool(message, field, v) : reflection->SetBool(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const EnumDescriptor* type = field->enum_type();
      // Picks by position in the enum's list, not by number, so the value is a declared one even
      // if the numbers have gaps.
      const EnumValueDescriptor* v = type->value(static_cast<int>(r.Pick(type->value_count())));
      repeated ? reflection->AddEnum(message, field, v) : reflection->SetEnum(message, field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v = RandomString(r, field);
      repeated ? reflection->AddString(message, field, std::move(v))
               : reflection->SetString(message, field, std::move(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub = repeated ? reflection->AddMessage(message, field)
                              : reflection->MutableMessage(message, field);
      if (field->is_map()) {
        // Distinct keys, so that the parsed map holds every entry.
        const Reflection* entry = sub->GetReflection();
        // The entry was appended above, so FieldSize counts it already: the first entry gets k1,
        // the second k2.
        entry->SetString(sub, field->message_type()->map_key(),
                         "k" + std::to_string(reflection->FieldSize(*message, field)));
        // This branch writes a string key and an int32 value, so a map of other types in the test
        // schema would need a branch of its own.
        entry->SetInt32(sub, field->message_type()->map_value(), static_cast<int32_t>(r.Bits()));
      } else if (field->message_type()->full_name() == "vornel.msg.Any") {
        // The payload is a real serialized Leaf that matches the type URL, because the printer can
        // expand an any-message only if its bytes parse as the named type.
        tparse::Leaf leaf;
        FillRandom(r, &leaf, depth + 1);
        const Descriptor* any = field->message_type();
        sub->GetReflection()->SetString(sub, any->FindFieldByNumber(1),
                                        "type.vornel.dev/tparse.Leaf");
        sub->GetReflection()->SetString(sub, any->FindFieldByNumber(2), leaf.SerializeAsString());
      } else {
        FillRandom(r, sub, depth + 1);
      }
      break;
    }
  }
}

void FillRandom(vtest::Random& r, Message* message, int depth) {
  const Descriptor* descriptor = message->GetDescriptor();
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < descriptor->field_count(); ++i) fields.push_back(descriptor->field(i));
  // Extensions are not among the descriptor's own fields, so they are looked up by number on Root.
  // They belong to Root alone; another filled type with extension ranges would need its own
  // lookup.
  if (descriptor->extension_range_count() > 0) {
    const Reflection* root = tparse::Root::default_instance().GetReflection();
    fields.push_back(root->FindKnownExtensionByNumber(100));
    fields.push_back(root->FindKnownExtensionByNumber(101));
  }
  for (const FieldDescriptor* field : fields) {
    if (field == nullptr) continue;
    const bool nested = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    // Required fields are set without a coin, since the first test parses without allowing partial
    // messages. Optional and repeated messages stop once depth reaches 3, which ends the recursion
    // for types that contain themselves. A required field of its own type would not be stopped
    // here.
    if (!field->is_required() && (r.Coin() || (nested && depth >= 3))) continue;
    const OneofDescriptor* oneof = field->containing_oneof();
    // Setting a second member would clear the first, so the first member that wins its coin keeps
    // the oneof.
    if (oneof != nullptr && message->GetReflection()->HasOneof(*message, oneof)) continue;
    // A repeated field gets zero to three values.
    const int count = field->is_repeated() ? static_cast<int>(r.Pick(4)) : 1;
    for (int i = 0; i < count; ++i) AddRandomValue(r, message, field, depth);
  }
}

// The printer's form of a message with every switch off: two messages print alike exactly when
// they hold the same values (map entries in key order, NaN as nan, any-messages as their bytes).
std::string CanonicalText(const Message& message, bool hide_unknown_fields = false) {
  TextFormat::Printer printer;
  // Printing with and without unknown fields gives different texts when the message holds some,
  // which is how the mutation test finds them.
  printer.SetHideUnknownFields(hide_unknown_fields);
  std::string text;
  REQUIRE(printer.PrintToString(message, &text));
  return text;
}

struct PrinterSwitches {
  bool single_line, short_repeated, field_numbers, marker, expand_any;
};

TEST_CASE("Random messages printed under each switch parse back equal") {
  NoMarkerReports no_reports;
  vtest::Random r(20261216);
  const int iterations = vtest::Iterations(400);
  for (int i = 0; i < iterations; ++i) {
    tparse::Root original;
    FillRandom(r, &original, 0);
    // Braced initializers are evaluated left to right, so the coins fall to the switches in member
    // order and a seed repeats the same run. Five coins give 32 combinations.
    const PrinterSwitches s{r.Coin(), r.Coin(), r.Coin(), r.Coin(), r.Coin()};
    TextFormat::Printer printer;
    printer.SetSingleLineMode(s.single_line);
    printer.SetUseShortRepeatedPrimitives(s.short_repeated);
    printer.SetUseFieldNumber(s.field_numbers);
    printer.SetInsertSilentMarker(s.marker);
    printer.SetExpandAny(s.expand_any);
    std::string text;
    REQUIRE(printer.PrintToString(original, &text));
    CAPTURE(text);
    TextFormat::Parser parser;
    RoundTripCollector collector;
    parser.RecordErrorsTo(&collector);
    // Follows the printer's switch, so a number printed in place of a name while the switch is off
    // fails the parse.
    parser.AllowFieldNumber(s.field_numbers);
    tparse::Root parsed;
    REQUIRE(parser.ParseFromString(text, &parsed));
    EXPECT_EQ(CanonicalText(parsed), CanonicalText(original));
  }
}

TEST_CASE("Mutated texts never crash the parser; what it accepts parses again unchanged") {
  NoMarkerReports no_reports;
  vtest::Random r(7);
  const int iterations = vtest::Iterations(3000);
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) {
    tparse::Root message;
    FillRandom(r, &message, 0);
    TextFormat::Printer printer;
    printer.SetSingleLineMode(r.Coin());
    printer.SetExpandAny(r.Coin());
    std::string text;
    REQUIRE(printer.PrintToString(message, &text));
    texts.push_back(text);
  }
  int accepted = 0;
  for (int i = 0; i < iterations; ++i) {
    const std::string text =
        vtest::Mutate(r, texts[r.Pick(texts.size())], texts[r.Pick(texts.size())]);
    TextFormat::Parser parser;
    RoundTripCollector collector;
    parser.RecordErrorsTo(&collector);
    // Lets a text that lost a required field still be accepted, so that more texts reach the
    // second half of the loop.
    parser.AllowPartialMessage(true);
    parser.AllowUnknownField(r.Coin());
    parser.AllowFieldNumber(r.Coin());
    parser.AllowSingularOverwrites(r.Coin());
    parser.AllowCaseInsensitiveField(r.Coin());
    parser.AllowRelaxedWhitespace(r.Coin());
    tparse::Root parsed;
    if (!parser.ParseFromString(text, &parsed)) {
      // A refusal without a reported error would leave a caller with no reason for it.
      EXPECT_GT(collector.errors, 0);
      continue;
    }
    ++accepted;
    const std::string again_text = CanonicalText(parsed);
    // Unknown fields (from packed strings) print by number, which the text cannot name back.
    if (again_text != CanonicalText(parsed, true)) continue;
    tparse::Root again;
    // Canonical text names its fields, so the default options must be enough to read it. Only
    // partial messages are allowed, because the first parse may have accepted one.
    TextFormat::Parser strict;
    RoundTripCollector strict_collector;
    strict.RecordErrorsTo(&strict_collector);
    strict.AllowPartialMessage(true);
    CAPTURE(text);
    CAPTURE(again_text);
    REQUIRE(strict.ParseFromString(again_text, &again));
    // Compared with the first canonical text and not with the mutated one, whose spacing, order
    // and field forms may differ from the printer's.
    EXPECT_EQ(CanonicalText(again), again_text);
  }
  // If the parser refused all the texts, the checks after the refusal branch would not run and the
  // test would prove nothing.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace msg
