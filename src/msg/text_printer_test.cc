// The text printer: fields, nested messages, maps in key order, compact repeated fields, unknown
// fields, enums, the one-line debug form and its switches.
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_sink.h"
#include "core/synchronization/mutex.h"
#include "msg/compiler/compiler.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/internal/debug_format.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/internal/debug_text.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/testing/text_print.msg.h"
#include "msg/testing/wire_map_keys.msg.h"
#include "msg/text_format.h"
#include "msg/unknown_field_set.h"
#include "msg/util/debug_string.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/test.h"

namespace msg {
namespace {

// Sets the three debug switches for the life of the object and puts the old values back.
class SwitchScope {
 public:
  // The initializers save the old values before the body overwrites them. The switches are shared
  // by the whole process, so a scope affects everything printed while it lives.
  SwitchScope(bool format, bool redact, bool random)
      : format_(internal::enable_debug_text_format_marker),
        redact_(internal::enable_debug_text_redaction_marker),
        random_(internal::enable_debug_text_random_marker) {
    internal::enable_debug_text_format_marker = format;
    internal::enable_debug_text_redaction_marker = redact;
    internal::enable_debug_text_random_marker = random;
  }
  ~SwitchScope() {
    internal::enable_debug_text_format_marker = format_;
    internal::enable_debug_text_redaction_marker = redact_;
    internal::enable_debug_text_random_marker = random_;
  }

 private:
  bool format_, redact_, random_;
};

// Collects the texts of warnings logged while alive.
class AnyLogCapture : public core::LogSink {
 public:
  // texts is already constructed when the body registers the sink, and the destructor removes the
  // sink before texts goes away, so Send always finds a live vector.
  AnyLogCapture() { core::log_internal::AddLogSink(this); }
  ~AnyLogCapture() override { core::log_internal::RemoveLogSink(this); }
  void Send(const core::LogEntry& entry) override {
    // Other severities are dropped, so the counts compared by the tests cover warnings alone.
    if (entry.log_severity() == core::LogSeverity::kWarning) {
      texts.emplace_back(entry.text_message());
    }
  }
  std::vector<std::string> texts;
};

tprint::Outer SmallOuterMessage() {
  tprint::Outer message;
  message.set_a(1);
  message.mutable_b()->set_c("x");
  return message;
}

// Prints with a plain Printer rather than ShortDebugString, so the debug switches are not read and
// the trailing space of one-line mode stays in the result.
std::string PrinterText(const Message& message, bool one_line = false) {
  TextFormat::Printer printer;
  printer.SetSingleLineMode(one_line);
  std::string text;
  EXPECT(printer.PrintToString(message, &text));
  return text;
}

TEST_CASE("ShortDebugString writes one line with the silent marker after the first separator") {
  const tprint::Outer message = SmallOuterMessage();
  {
    SwitchScope scope(true, false, false);
    // The marker follows the first separator only; the one after c has none.
    EXPECT_EQ(message.ShortDebugString(), "a: \t 1 b { c: \"x\" }");
  }
  {
    SwitchScope scope(false, false, false);
    EXPECT_EQ(message.ShortDebugString(), "a: 1 b { c: \"x\" }");
  }
  // The legacy call must give the plain text even with all three switches on.
  SwitchScope scope(true, true, true);
  EXPECT_EQ(util::LegacyUnredactedShortDebugString(message), "a: 1 b { c: \"x\" }");
}

TEST_CASE("The default printer writes one field per line and indents nested messages") {
  // The closing brace stands at the level of the name that opened it.
  EXPECT_EQ(PrinterText(SmallOuterMessage()), "a: 1\nb {\n  c: \"x\"\n}\n");
}

TEST_CASE("Map entries print in key order") {
  tprint::Outer message;
  // Sorting the keys as text would put "10" before "2", so this set tells numeric order from text
  // order.
  for (int key : {10, 2, -1}) (*message.mutable_by_number())[key] = "v";
  // "ab" has to come after its own prefix "a" and before "b".
  for (const char* key : {"b", "ab", "a"}) (*message.mutable_by_name())[key] = 7;
  EXPECT_EQ(PrinterText(message, true),
            "by_number { key: -1 value: \"v\" } by_number { key: 2 value: \"v\" } "
            "by_number { key: 10 value: \"v\" } by_name { key: \"a\" value: 7 } "
            "by_name { key: \"ab\" value: 7 } by_name { key: \"b\" value: 7 } ");
}

// The key texts of a one-line print of map entries, in order.
std::vector<std::string> PrintedMapKeys(const std::string& text) {
  std::vector<std::string> keys;
  // Each round skips the five characters of "key: " and takes the text up to " value: ". The next
  // search starts at the key just read, so keys must contain neither of these two strings.
  for (size_t at = text.find("key: "); at != std::string::npos; at = text.find("key: ", at)) {
    at += 5;
    const size_t end = text.find(" value: ", at);
    keys.push_back(text.substr(at, end - at));
  }
  return keys;
}

TEST_CASE("Map entries of every key kind print in key order, extremes included") {
  using Fill = void (*)(wmapkeys::KeyKinds*);
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    Fill fill;
    // The keys as printed, so string keys carry their quotes and escapes.
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"int32",
       [](wmapkeys::KeyKinds* m) {
         // Both ends of the range, with values on either side of zero. After widening and the
         // flip, INT32_MIN becomes 0x7fffffff80000000, just below the 0x8000000000000000 that
         // stands for 0.
         for (int32_t k : {7, INT32_MIN, -1, INT32_MAX, 0}) (*m->mutable_k_i32())[k] = 1;
       },
       {"-2147483648", "-1", "0", "7", "2147483647"}},
      {"int64",
       [](wmapkeys::KeyKinds* m) {
         // After the flip INT64_MIN is 0 and INT64_MAX is all ones, the two ends of the unsigned
         // range.
         for (int64_t k : {int64_t{0}, INT64_MAX, int64_t{-5}, INT64_MIN}) {
           (*m->mutable_k_i64())[k] = 1;
         }
       },
       {"-9223372036854775808", "-5", "0", "9223372036854775807"}},
      {"sint64",
       [](wmapkeys::KeyKinds* m) {
         // Differs from int64 on the wire but has the same C++ type, so it takes the same sort
         // path.
         for (int64_t k : {int64_t{3}, int64_t{-3}, INT64_MIN}) (*m->mutable_k_s64())[k] = 1;
       },
       {"-9223372036854775808", "-3", "3"}},
      {"uint32",
       [](wmapkeys::KeyKinds* m) {
         // 2147483648 has its top bit set; treated as signed it would sort before 0.
         for (uint32_t k : {UINT32_MAX, 0u, 2147483648u, 9u}) (*m->mutable_k_u32())[k] = 1;
       },
       {"0", "9", "2147483648", "4294967295"}},
      {"uint64",
       [](wmapkeys::KeyKinds* m) {
         // The same check at 64 bits, where flipping the sign bit as for signed keys would wrongly
         // put 2^63 first.
         for (uint64_t k : {UINT64_MAX, uint64_t{1} << 63, uint64_t{0}, uint64_t{42}}) {
           (*m->mutable_k_u64())[k] = 1;
         }
       },
       {"0", "42", "9223372036854775808", "18446744073709551615"}},
      {"fixed32",
       [](wmapkeys::KeyKinds* m) {
         for (uint32_t k : {4000000000u, 1u}) (*m->mutable_k_f32())[k] = 1;
       },
       {"1", "4000000000"}},
      {"bool",
       [](wmapkeys::KeyKinds* m) {
         for (bool k : {true, false}) (*m->mutable_k_b())[k] = "v";
       },
       {"false", "true"}},
      {"string",
       [](wmapkeys::KeyKinds* m) {
         // The byte 0xff must come last, which fails if chars compare as signed, and it prints as
         // the octal escape \377. The empty key comes first, as a prefix of all others.
         for (const char* k : {"b", "\xff", "ab", "", "a"}) (*m->mutable_k_text())[k] = "v";
       },
       {"\"\"", "\"a\"", "\"ab\"", "\"b\"", "\"\\377\""}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    wmapkeys::KeyKinds message;
    c.fill(&message);
    EXPECT_EQ(PrintedMapKeys(PrinterText(message, true)), c.keys);
  }
}

TEST_CASE("Compact repeated fields put numbers on one line and strings one per line") {
  tprint::Outer message;
  for (int v : {1, 2, 3}) message.add_nums(v);
  message.add_words("p");
  message.add_words("q");
  TextFormat::Printer printer;
  // The strings stay one per line, since the compact form leaves them out.
  printer.SetUseShortRepeatedPrimitives(true);
  std::string text;
  EXPECT(printer.PrintToString(message, &text));
  EXPECT_EQ(text, "nums: [1, 2, 3]\nwords: \"p\"\nwords: \"q\"\n");
  // The same printer and string are used again: the setting applies from the next print, and
  // PrintToString clears the earlier text.
  printer.SetUseShortRepeatedPrimitives(false);
  EXPECT(printer.PrintToString(message, &text));
  EXPECT_EQ(text, "nums: 1\nnums: 2\nnums: 3\nwords: \"p\"\nwords: \"q\"\n");
}

TEST_CASE("Enum values print by name, undefined numbers as the number") {
  tprint::Outer message;
  message.set_mood(tprint::ANGRY);
  EXPECT_EQ(PrinterText(message, true), "mood: ANGRY ");
  const FieldDescriptor* mood = message.GetDescriptor()->FindFieldByName("mood");
  std::string text;
  // The field is singular, so the index is -1. The result is the bare value, without name or
  // trailing space.
  TextFormat::PrintFieldValueToString(message, mood, -1, &text);
  EXPECT_EQ(text, "ANGRY");
}

// Bytes of a field set with one varint field 1 = 5, nested `levels` times in field 1.
std::string NestedUnknownBytes(int levels) {
  // 0x08 is the tag of field 1 as a varint (1 * 8 + 0), and 0x05 its value.
  std::string bytes = "\x08\x05";
  for (int i = 0; i < levels; ++i) {
    // 0x0a is the tag of field 1 as length-delimited (1 * 8 + 2). The length is written as a
    // single byte, which is valid up to 127, so levels may not exceed 63.
    bytes = std::string("\x0a") + static_cast<char>(bytes.size()) + bytes;
  }
  return bytes;
}

TEST_CASE("Unknown fields print by number") {
  struct Case {
    std::string bytes;  // appended to the message as its only unknown field
    std::string expected;
  };
  // A tag is the field number times 8 plus the wire type: 0x28 is field 5 as a varint, and 96 01
  // gives 22 + 128 = 150. Explicit lengths keep zero bytes from ending a literal early. "\x42\x03"
  // is apart from "abc" because the hex escape would otherwise take in the letters.
  const Case cases[] = {
      {std::string("\x28\x96\x01", 3), "5: 150 "},
      {std::string("\x35\x2a\x00\x00\x00", 5), "6: 0x0000002a "},
      {std::string("\x39\x01\x00\x00\x00\x00\x00\x00\x80", 9), "7: 0x8000000000000001 "},
      {"\x42\x03" "abc", "8: \"abc\" "},
      {std::string("\x42\x00", 2), "8: \"\" "},
      {std::string("\x42\x02\x08\x05", 4), "8 { 1: 5 } "},
      {std::string("\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
       "9: 18446744073709551615 "},
      {std::string("\x53\x08\x01\x54", 4), "10 { 1: 1 } "},
  };
  for (const Case& c : cases) {
    CAPTURE(c.expected);
    tprint::Inner message;
    REQUIRE(message.ParseFromString(c.bytes));
    EXPECT_EQ(PrinterText(message, true), c.expected);
  }
}

TEST_CASE("Unknown nesting past the budget prints the innermost bytes as a string") {
  tprint::Inner message;
  // Field 2 holding eleven levels: ten print as messages, the eleventh as a string.
  const std::string inner = NestedUnknownBytes(10);
  // 0x12 is the tag of field 2 as length-delimited. The ten inner levels take 2 + 10 * 2 = 22
  // bytes, so one length byte is enough.
  REQUIRE(message.ParseFromString(std::string("\x12") + static_cast<char>(inner.size()) + inner));
  const std::string text = PrinterText(message, true);
  std::string expected = "2 { ";
  // Field 2 uses the first of ten levels and these nine use the rest. The next field 1 meets a
  // budget of 0, so its bytes 08 05 print as an escaped string although they would parse.
  for (int i = 0; i < 9; ++i) expected += "1 { ";
  expected += "1: \"\\010\\005\" ";
  for (int i = 0; i < 10; ++i) expected += "} ";
  EXPECT_EQ(text, expected);
}

TEST_CASE("A printer with hidden unknown fields prints only the known ones") {
  tprint::Inner message;
  // Field 1 holds "y" and is known as c; field 5 with the value 1 is unknown to Inner.
  REQUIRE(message.ParseFromString(std::string("\x0a\x01y\x28\x01", 5)));
  TextFormat::Printer printer;
  printer.SetHideUnknownFields(true);
  std::string text;
  EXPECT(printer.PrintToString(message, &text));
  EXPECT_EQ(text, "c: \"y\"\n");
  // A printer without the option shows field 5, which proves that the message did keep it.
  EXPECT_EQ(PrinterText(message), "c: \"y\"\n5: 1\n");
}

TEST_CASE("Field numbers and truncated strings") {
  tprint::Outer message = SmallOuterMessage();
  message.set_raw("abcdef");
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseFieldNumber(true);
  // Only raw is longer than 3 bytes; "x" prints whole.
  printer.SetTruncateStringFieldLongerThan(3);
  std::string text;
  EXPECT(printer.PrintToString(message, &text));
  EXPECT_EQ(text, "1: 1 2 { 1: \"x\" } 8: \"abc...<truncated>...\" ");
}

TEST_CASE("Redaction opens every output with the same marker and hides marked values") {
  // The scope also puts back the redaction switch that this case turns off by hand further down.
  SwitchScope scope(false, true, true);
  tprint::Outer message = SmallOuterMessage();
  message.set_secret("hunter2");
  // The counter belongs to the process and other cases raise it too, so only the difference is
  // compared.
  const int64_t before = internal::num_redacted_field.load();
  const std::string first = message.ShortDebugString();
  const std::string second = tprint::Inner().ShortDebugString();
  EXPECT_EQ(internal::num_redacted_field.load() - before, 1);

  // The marker, then 1 to 3 spaces, both the same for every output of the process.
  const std::string_view marker = internal::GetGlobalTextMarkerGenerator().GetRedactionMarker();
  const std::string_view spaces = internal::GetGlobalTextMarkerGenerator().GetRandomWhitespace();
  EXPECT_GE(spaces.size(), 1u);
  EXPECT_LE(spaces.size(), 3u);
  EXPECT_EQ(spaces.find_first_not_of(' '), std::string_view::npos);
  const std::string opening = std::string(marker) + std::string(spaces);
  // One trailing space is dropped after the last field, so the text ends right after the notice,
  // which has no quotes.
  EXPECT_EQ(first, opening + "a: 1 b { c: \"x\" } secret: [REDACTED]");
  // For an empty message the text is the opening alone, and ShortDebugString drops one of its
  // spaces; adding it back gives the full opening.
  EXPECT_EQ(second + " ", opening);
  // Without the redaction switch the value shows and ShouldRedactField answers false.
  internal::enable_debug_text_redaction_marker = false;
  EXPECT_EQ(util::LegacyUnredactedShortDebugString(message),
            "a: 1 b { c: \"x\" } secret: \"hunter2\"");
  EXPECT_FALSE(internal::ShouldRedactField(message.GetDescriptor()->FindFieldByName("secret")));
}

TEST_CASE("Fields of a sensitive data-policy type print the policy notice when redacting") {
  tprint::Outer message;
  message.set_key("k3y");
  message.set_note("hello");
  const FieldDescriptor* key = message.GetDescriptor()->FindFieldByName("key");
  const FieldDescriptor* note = message.GetDescriptor()->FindFieldByName("note");
  {
    SwitchScope scope(false, false, false);
    // The same field answers false here and true below: the result depends on the redaction switch
    // as well as on the field's type.
    EXPECT_FALSE(internal::ShouldRedactField(key));
    EXPECT_EQ(message.ShortDebugString(), "key: \"k3y\" note: \"hello\"");
  }
  SwitchScope scope(false, true, false);
  EXPECT(internal::ShouldRedactField(key));
  EXPECT_FALSE(internal::ShouldRedactField(note));
  const int64_t before = internal::num_redacted_field.load();
  const std::string text = message.ShortDebugString();
  EXPECT_EQ(internal::num_redacted_field.load() - before, 1);
  // With the random switch off, no spaces stand between the marker and the first field.
  EXPECT_EQ(text, std::string(internal::GetGlobalTextMarkerGenerator().GetRedactionMarker()) +
                      "key: " + std::string(internal::kPolicyRedactionNotice) +
                      " note: \"hello\"");
}

TEST_CASE("Marker generators draw one of the four markers and 1 to 3 spaces") {
  // Spaces are counted under their own number, 1 to 3, so slot 0 of that vector stays unused.
  std::vector<int> seen_markers(4), seen_spaces(4);
  for (uint64_t seed = 0; seed < 64; ++seed) {
    internal::TextMarkerGenerator marks(seed);
    for (int i = 0; i < 4; ++i) {
      if (marks.GetRedactionMarker() == internal::kRedactionMarkers[i]) ++seen_markers[i];
    }
    const size_t n = marks.GetRandomWhitespace().size();
    // These checks must stop the case on failure, because n is used as an index just below.
    REQUIRE(n >= 1);
    REQUIRE(n <= 3);
    ++seen_spaces[n];
  }
  // With 64 seeds each marker and each width has to turn up at least once.
  for (int i = 0; i < 4; ++i) EXPECT_GT(seen_markers[i], 0);
  for (int n = 1; n <= 3; ++n) EXPECT_GT(seen_spaces[n], 0);
}

// Compiles `text` as one schema file and builds it into `pool`.
const FileDescriptor* BuildPrinterSchema(DescriptorPool* pool, const std::string& text) {
  compiler::Compiler schema_compiler;
  schema_compiler.AddSource("p.schema", text);
  std::string bytes;
  const bool compiled = schema_compiler.Compile("p.schema", &bytes);
  // Shows the first compile error if the check below fails; the test for empty keeps the index
  // valid when there is none.
  CAPTURE(schema_compiler.errors().empty() ? "" : schema_compiler.errors()[0]);
  REQUIRE(compiled);
  FileDescriptorProto proto;
  REQUIRE(proto.ParseFromString(bytes));
  // Held to the end of the function, because the builder works directly on the pool's tables.
  core::MutexLock lock(pool->mutex());
  DescriptorBuilder builder(pool, &pool->tables(), nullptr);
  const FileDescriptor* file = builder.BuildFile(proto);
  REQUIRE(file != nullptr);
  // The file belongs to the pool, so the pool must outlive any use of it.
  return file;
}

// The full name vornel.msg.Any is what PrintMessage looks for when it expands. Any has to stay the
// first message, since the test fetches it as message_type(0).
constexpr char kAnySchema[] = R"(
syntax = "proto2";
package vornel.msg;
message Any {
  optional string type_url = 1;
  optional bytes value = 2;
}
message Packed {
  optional int32 n = 1;
}
)";

TEST_CASE("Any-messages of a known type expand; of an unknown type they print their fields") {
  // Declared first and so destroyed last: the factory and the message built from these descriptors
  // go before it.
  DescriptorPool pool;
  const FileDescriptor* file = BuildPrinterSchema(&pool, kAnySchema);
  DynamicMessageFactory factory;
  const Descriptor* any_type = file->message_type(0);
  std::unique_ptr<Message> any(
      static_cast<Message*>(factory.GetPrototype(any_type)->New(nullptr)));
  const Reflection* reflection = any->GetReflection();
  struct Case {
    std::string type_url;
    std::string expected;
    size_t warnings;
  };
  // The second type is absent from the pool. The third exists, but its prefix is not a known one,
  // so it is not looked up. Both end in the same warning and print the raw fields.
  const Case cases[] = {
      {"type.vornel.dev/vornel.msg.Packed", "[type.vornel.dev/vornel.msg.Packed] { n: 3 }", 0},
      {"type.vornel.dev/vornel.msg.Gone",
       "type_url: \"type.vornel.dev/vornel.msg.Gone\" value: \"\\010\\003\"", 1},
      {"elsewhere.example/vornel.msg.Packed",
       "type_url: \"elsewhere.example/vornel.msg.Packed\" value: \"\\010\\003\"", 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.type_url);
    reflection->SetString(any.get(), any_type->FindFieldByName("type_url"), c.type_url);
    // 08 03 is field 1 with the value 3, which reads as n: 3 when expanded and as "\010\003" when
    // not.
    reflection->SetString(any.get(), any_type->FindFieldByName("value"), std::string("\x08\x03"));
    // A new capture for each case, so warnings do not add up from one to the next.
    AnyLogCapture capture;
    EXPECT_EQ(util::LegacyUnredactedShortDebugString(*any), c.expected);
    // Must stop on failure, as texts[0] is read below and needs at least one entry.
    REQUIRE_EQ(capture.texts.size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(capture.texts[0],
                "Can't print proto content: proto type " + c.type_url + " not found");
    }
  }
}

}  // namespace
}  // namespace msg
