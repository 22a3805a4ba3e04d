// The text parser: fields and their forms, the error texts and their positions, the options,
// locations, any-messages, the skip rule and the nesting limit.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_sink.h"
#include "msg/descriptor.h"
#include "msg/io/tokenizer.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/testing/text_parse.msg.h"
#include "msg/testing/text_parse_open.msg.h"
#include "msg/text_format.h"
#include "testing/test.h"

namespace msg {
namespace {

// Feeds short texts to the text parser and checks the message it builds as well as what it
// reports. ParseCollecting makes a fresh parser for a call, attaches a collector, lets a callback
// set options and returns the parser's verdict; the collector keeps errors and warnings in the
// order they came. Lines and columns are zero-based there, and line -1 marks a report that belongs
// to no place in the text. Without a collector the errors go to the log, where ParserLogCapture
// picks them up. Collectors, trees and finders are passed by pointer and have to outlive the parse
// that uses them.
struct ParseReport {
  bool error;
  int line;
  int column;
  std::string text;
};

class TextParseCollector : public io::ErrorCollector {
 public:
  // The text arrives as a view, so it is copied into the report to outlast the call.
  void RecordError(int line, int column, std::string_view message) override {
    reports.push_back({true, line, column, std::string(message)});
  }
  void RecordWarning(int line, int column, std::string_view message) override {
    reports.push_back({false, line, column, std::string(message)});
  }
  // Passing true counts errors and false counts warnings.
  size_t Count(bool error) const {
    size_t n = 0;
    for (const ParseReport& r : reports) n += r.error == error ? 1 : 0;
    return n;
  }
  // The pointer leads into the reports vector, so it holds only until another report is added. It
  // is null when there were only warnings or nothing at all.
  const ParseReport* FirstError() const {
    for (const ParseReport& r : reports) {
      if (r.error) return &r;
    }
    return nullptr;
  }
  std::vector<ParseReport> reports;
};

// Collects the texts of log records of one severity while alive.
class ParserLogCapture : public core::LogSink {
 public:
  // The sink registers in the constructor body, after the members are initialized, because a
  // record may arrive as soon as it is registered.
  explicit ParserLogCapture(core::LogSeverity severity) : severity_(severity) {
    core::log_internal::AddLogSink(this);
  }
  // Unregisters before the members are destroyed, so that no record is sent to a dead object.
  ~ParserLogCapture() override { core::log_internal::RemoveLogSink(this); }
  void Send(const core::LogEntry& entry) override {
    // Matches the one severity exactly; records of a higher severity are left out too.
    if (entry.log_severity() == severity_) texts.emplace_back(entry.text_message());
  }
  std::vector<std::string> texts;

 private:
  core::LogSeverity severity_;
};

using Configure = std::function<void(TextFormat::Parser*)>;

// A new parser per call keeps the options of one parse from reaching the next. The message keeps
// whatever was parsed before a failure, which some tests rely on.
bool ParseCollecting(std::string_view text, Message* message, TextParseCollector* collector,
                     const Configure& configure = nullptr) {
  TextFormat::Parser parser;
  parser.RecordErrorsTo(collector);
  // Calling an empty std::function throws, and callers without options pass none.
  if (configure) configure(&parser);
  return parser.ParseFromString(text, message);
}

// Field descriptors are shared by all messages of a type, so one taken from the default instance
// also serves as a key into a location tree.
const FieldDescriptor* RootField(const char* name) {
  return tparse::Root::default_instance().GetDescriptor()->FindFieldByName(name);
}

TEST_CASE("A closing brace at the top level is logged with its one-based position") {
  ParserLogCapture capture(core::LogSeverity::kError);
  tparse::Root root;
  EXPECT_FALSE(TextFormat::ParseFromString("}", &root));
  REQUIRE_EQ(capture.texts.size(), 1u);
  EXPECT_EQ(capture.texts[0],
            "Error parsing text-format tparse.Root: 1:1: Expected identifier, got: }");
}

TEST_CASE("Missing required fields are listed by path at line -1 unless partial is allowed") {
  tparse::Needs needs;
  TextParseCollector collector;
  // Needs lacks x and its sub-message b lacks y, so both are listed in one report, the nested one
  // with its path.
  EXPECT_FALSE(ParseCollecting("b { s: \"q\" }", &needs, &collector));
  REQUIRE_EQ(collector.reports.size(), 1u);
  EXPECT_EQ(collector.reports[0].text, "Message missing required fields: x, b.y");
  // The check runs on the finished message and not at a token, so there is no position to give.
  EXPECT_EQ(collector.reports[0].line, -1);
  EXPECT_EQ(collector.reports[0].column, 0);

  TextParseCollector partial;
  EXPECT(ParseCollecting("b { s: \"q\" }", &needs, &partial,
                         [](TextFormat::Parser* p) { p->AllowPartialMessage(true); }));
  EXPECT(partial.reports.empty());
  EXPECT_EQ(needs.b().s(), "q");
  // The missing-fields text without a collector has no position.
  ParserLogCapture capture(core::LogSeverity::kError);
  // The parse clears needs first and x is given this time, so only b.y is missing.
  EXPECT_FALSE(TextFormat::ParseFromString("x: 1 b {}", &needs));
  REQUIRE_EQ(capture.texts.size(), 1u);
  EXPECT_EQ(capture.texts[0],
            "Error parsing text-format tparse.Needs: Message missing required fields: b.y");
}

// The position is that of the token the parser stands on when it notices the fault, which may be
// the one after the cause. In "a: 1 a: 2" the repeated name is at column 5, but it has been
// consumed by then, so the error is placed at the colon in column 6.
TEST_CASE("Malformed texts fail with the error of the first fault at its token") {
  struct Case {
    const char* text;
    int line;
    int column;
    const char* error;
  };
  // One separator may follow a field, so in "a: 1 ;;" the first semicolon is taken and the second,
  // at column 6, is the fault. In "b {" the text ends inside the message, and the error shows an
  // empty token at column 3, just past the brace.
  const Case cases[] = {
      {"a: 1 a: 2", 0, 6, "Non-repeated field \"a\" is specified multiple times."},
      {"first: 1\nsecond: \"x\"", 1, 6,
       "Field \"second\" is specified along with field \"first\", another member of oneof "
       "\"choice\"."},
      {"a 1", 0, 2, "Expected \":\", found \"1\"."},
      {"scalars { r_i32: [1 2] }", 0, 20, "Expected \",\", found \"2\"."},
      {"b { y: 1 >", 0, 9, "Expected \"}\", found \">\"."},
      {"b < y: 1 }", 0, 9, "Expected \">\", found \"}\"."},
      {"grp { g: 1 }", 0, 4, "Message type \"tparse.Root\" has no field named \"grp\"."},
      {"[tparse.nope]: 1", 0, 13,
       "Extension \"tparse.nope\" is not defined or is not an extension of \"tparse.Root\"."},
      {"b: 1", 0, 3, "Expected \"{\", found \"1\"."},
      {"scalars { s: 1 }", 0, 13, "Expected string, got: 1"},
      {"a: 1 ;;", 0, 6, "Expected identifier, got: ;"},
      {"leaves [ { y: 1 } { y: 2 } ]", 0, 18, "Expected \",\", found \"{\"."},
      {"b {", 0, 3, "Expected identifier, got: "},
      {"1: 5", 0, 0, "Expected identifier, got: 1"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    tparse::Root root;
    TextParseCollector collector;
    EXPECT_FALSE(ParseCollecting(c.text, &root, &collector));
    // Only the first error is compared, so later errors that follow from it do not matter here.
    const ParseReport* error = collector.FirstError();
    REQUIRE(error != nullptr);
    EXPECT_EQ(error->text, c.error);
    EXPECT_EQ(error->line, c.line);
    EXPECT_EQ(error->column, c.column);
  }
}

TEST_CASE("Fields take separators, colons before messages and either message delimiter") {
  tparse::Root root;
  TextParseCollector collector;
  // The newline in the middle of the text matters: it ends the comment, which would otherwise
  // swallow the fields after it.
  REQUIRE(ParseCollecting("a: 1; b: { y: 2 }, leaves < y: 3 > leaves { y: 4 } Grp { g: 5 }\n"
                          "# a comment\nscalars { r_i32: [] r_i32: [7, 8, 9] } counts { key: \"k\" "
                          "value: 3 } [tparse.ext_i]: 6 [tparse.ext_leaf] { y: 10 }",
                          &root, &collector));
  EXPECT(collector.reports.empty());
  EXPECT_EQ(root.a(), 1);
  EXPECT_EQ(root.b().y(), 2);
  REQUIRE_EQ(root.leaves_size(), 2);
  EXPECT_EQ(root.leaves(0).y(), 3);
  EXPECT_EQ(root.leaves(1).y(), 4);
  EXPECT_EQ(root.grp().g(), 5);
  // The empty list adds nothing and the second list appends to the same field, so three values
  // remain, and index 2 holds the 9.
  REQUIRE_EQ(root.scalars().r_i32_size(), 3);
  EXPECT_EQ(root.scalars().r_i32(2), 9);
  // The size is checked first because operator[] on a map would insert a missing key.
  EXPECT_EQ(root.mutable_counts()->size(), 1u);
  EXPECT_EQ((*root.mutable_counts())["k"], 3);
  EXPECT_EQ(root.GetExtension(tparse::ext_i), 6);
  EXPECT_EQ(root.GetExtension(tparse::ext_leaf).y(), 10);
}

TEST_CASE("A group's field name is accepted only with case-insensitive lookup") {
  tparse::Root root;
  TextParseCollector strict;
  // A group goes by its type name, Grp, so the lower-case field name is unknown here.
  EXPECT_FALSE(ParseCollecting("grp { g: 1 }", &root, &strict));
  TextParseCollector relaxed;
  // The option applies to ordinary fields as well: A sets a.
  EXPECT(ParseCollecting("grp { g: 1 } A: 2", &root, &relaxed,
                         [](TextFormat::Parser* p) { p->AllowCaseInsensitiveField(true); }));
  EXPECT_EQ(root.grp().g(), 1);
  EXPECT_EQ(root.a(), 2);
}

TEST_CASE("Overwrites replace scalars and merge messages when allowed") {
  tparse::Root root;
  TextParseCollector collector;
  REQUIRE(ParseCollecting("a: 1 a: 2 b { y: 1 } b { s: \"q\" } first: 3 second: \"s\"", &root,
                          &collector,
                          [](TextFormat::Parser* p) { p->AllowSingularOverwrites(true); }));
  // The later value of a wins. The two b blocks merge, so y comes from the first and s from the
  // second. Setting second clears first, because both belong to the same oneof.
  EXPECT_EQ(root.a(), 2);
  EXPECT_EQ(root.b().y(), 1);
  EXPECT_EQ(root.b().s(), "q");
  EXPECT_EQ(root.second(), "s");
  EXPECT_FALSE(root.has_first());
}

TEST_CASE("Field numbers: reserved numbers are skipped silently, extension numbers found") {
  tparse::Root root;
  TextParseCollector collector;
  // Number 1 is a, 100 is the extension ext_i and 2 is b, within which 1 means y. Numbers 31 and
  // 32 are reserved, so their values are passed over whether scalar or message, although unknown
  // fields are not allowed here.
  REQUIRE(ParseCollecting("1: 5 31: 7 32 { q: 1 } 100: 9 2 { 1: 4 }", &root, &collector,
                          [](TextFormat::Parser* p) { p->AllowFieldNumber(true); }));
  EXPECT(collector.reports.empty());
  EXPECT_EQ(root.a(), 5);
  EXPECT_EQ(root.GetExtension(tparse::ext_i), 9);
  EXPECT_EQ(root.b().y(), 4);
  // Skipped values are dropped and not kept as unknown fields.
  EXPECT(root.GetReflection()->GetUnknownFields(root).empty());
}

TEST_CASE("Unknown fields are skipped with a warning each when allowed") {
  struct Case {
    const char* text;
    bool ok;
    const char* error;  // the first error when not ok
  };
  // Adjacent string literals form one value, and lists, nested messages and bracketed names can be
  // skipped too. After a minus sign only a number or a name for infinity is taken, so -inf passes
  // and -foo fails.
  const Case cases[] = {
      {"zz: 1", true, nullptr},
      {"zz: \"s\" 'r'", true, nullptr},
      {"zz: [1, -2.5, x, \"s\", { q: 1 }]", true, nullptr},
      {"zz { q: 1 r < s: [] > [a.b/c.d]: 2 }", true, nullptr},
      {"zz: -inf", true, nullptr},
      {"zz: -Infinity", true, nullptr},
      {"zz: -foo", false, "Invalid float number: foo"},
      {"zz: }", false, "Cannot skip field value, unexpected token: }"},
      {"[tparse.nope]: 1", true, nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    tparse::Root root;
    TextParseCollector collector;
    // The added field shows that skipping stops right at the end of the unknown value: if it took
    // too much or too little, a would not become 3.
    const std::string text = std::string(c.text) + " a: 3";
    EXPECT_EQ(ParseCollecting(text, &root, &collector,
                              [](TextFormat::Parser* p) { p->AllowUnknownField(true); }),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(root.a(), 3);
      EXPECT_EQ(collector.Count(true), 0u);
      // One warning per skipped field at the top, however much it holds: the block with q, r and s
      // inside gives a single one.
      EXPECT_EQ(collector.Count(false), 1u);
      EXPECT(root.GetReflection()->GetUnknownFields(root).empty());
    } else {
      REQUIRE(collector.FirstError() != nullptr);
      EXPECT_EQ(collector.FirstError()->text, c.error);
    }
  }
  // Unknown extensions alone may be allowed too.
  tparse::Root root;
  TextParseCollector collector;
  // The separator after the skipped block is accepted just as after a known field, and q inside it
  // gets no report of its own.
  EXPECT(ParseCollecting("[tparse.nope] { q: 1 }; a: 1", &root, &collector,
                         [](TextFormat::Parser* p) { p->AllowUnknownExtension(true); }));
  REQUIRE_EQ(collector.reports.size(), 1u);
  EXPECT_EQ(collector.reports[0].text,
            "Ignoring extension \"tparse.nope\" which is not defined or is not an extension of "
            "\"tparse.Root\".");
}

TEST_CASE("A reserved field name is skipped without any report") {
  tparse::Root root;
  TextParseCollector collector;
  // No option is set. The name may come twice and with either kind of value, since nothing is
  // stored that a second use could clash with.
  EXPECT(ParseCollecting("gone: 5, gone { x: 1 } a: 1", &root, &collector));
  EXPECT(collector.reports.empty());
  EXPECT_EQ(root.a(), 1);
}

TEST_CASE("A deprecated field parses with a warning") {
  tparse::Root root;
  TextParseCollector collector;
  EXPECT(ParseCollecting("old: 4", &root, &collector));
  REQUIRE_EQ(collector.reports.size(), 1u);
  // A warning only: the parse succeeds and the value is stored.
  EXPECT_FALSE(collector.reports[0].error);
  EXPECT_EQ(collector.reports[0].text, "text format contains deprecated field \"old\"");
  EXPECT_EQ(root.old(), 4);
}

// `levels` nested child messages with a at the bottom.
std::string NestedChildren(int levels) {
  std::string text;
  // Two levels give "child { child { a: 1 } }", with the root itself not counted.
  for (int i = 0; i < levels; ++i) text += "child { ";
  text += "a: 1 ";
  for (int i = 0; i < levels; ++i) text += "} ";
  return text;
}

TEST_CASE("The nesting limit counts message values below the root") {
  struct Case {
    int limit;  // 0: the default
    int levels;
    bool ok;
  };
  // With a limit of 2, two levels pass and the third is refused; the default of 100 behaves alike
  // at 100 and 101. The 100000 levels show that the parser stops at the limit instead of recursing
  // as deep as the text goes.
  const Case cases[] = {
      {2, 2, true}, {2, 3, false}, {0, 100, true}, {0, 101, false}, {0, 100000, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.limit);
    CAPTURE(c.levels);
    tparse::Root root;
    TextParseCollector collector;
    const bool ok = ParseCollecting(NestedChildren(c.levels), &root, &collector,
                                    [&c](TextFormat::Parser* p) {
                                      // Zero in the table means that the limit is left alone, so a
                                      // real limit of zero has its own check below.
                                      if (c.limit > 0) p->SetRecursionLimit(c.limit);
                                    });
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      // The error is reported once, where the limit is exceeded, and not again by the levels that
      // return after it.
      REQUIRE_EQ(collector.reports.size(), 1u);
      const int limit = c.limit > 0 ? c.limit : 100;
      EXPECT_EQ(collector.reports[0].text,
                "Message is too deep, the parser exceeded the configured recursion limit of " +
                    std::to_string(limit) + ".");
    }
  }
  // A limit of 0 refuses even skipping an unknown scalar.
  tparse::Root root;
  TextParseCollector collector;
  EXPECT_FALSE(ParseCollecting("zz: 1", &root, &collector, [](TextFormat::Parser* p) {
    p->SetRecursionLimit(0);
    p->AllowUnknownField(true);
  }));
}

TEST_CASE("An any-message with a built-in prefix stores the URL and the value's bytes") {
  tparse::Root root;
  TextParseCollector collector;
  // A separator may follow the expanded value.
  REQUIRE(ParseCollecting("any { [type.vornel.dev/tparse.Leaf] { y: 7 s: \"v\" }; } "
                          "anys { [type.vornel.internal/tparse.Leaf]: < y: 8 >, }, "
                          "anys { type_url: \"u\" value: \"\\001\" }",
                          &root, &collector));
  EXPECT(collector.reports.empty());
  // The URL is stored as written in the brackets, prefix included.
  EXPECT_EQ(root.any().type_url(), "type.vornel.dev/tparse.Leaf");
  tparse::Leaf leaf;
  // The value holds the Leaf in serialized form, so it is parsed back to look at its fields.
  REQUIRE(leaf.ParseFromString(root.any().value()));
  EXPECT_EQ(leaf.y(), 7);
  EXPECT_EQ(leaf.s(), "v");
  // The second element sets type_url and value as plain fields, which works without the expanded
  // form and without a known type.
  REQUIRE_EQ(root.anys_size(), 2);
  EXPECT_EQ(root.anys(0).type_url(), "type.vornel.internal/tparse.Leaf");
  EXPECT_EQ(root.anys(1).type_url(), "u");
}

TEST_CASE("Any-message faults: unknown prefix or type, missing required fields, given twice") {
  struct Case {
    const char* text;
    const char* error;
  };
  // The prefix counts as well as the type: example.com is refused although tparse.Leaf exists. The
  // last text lacks the slash, so it fails while the name is still being read.
  const Case cases[] = {
      {"any { [example.com/tparse.Leaf] { y: 1 } }",
       "Could not find type \"example.com/tparse.Leaf\" stored in vornel.msg.Any."},
      {"any { [type.vornel.dev/tparse.Nope] { y: 1 } }",
       "Could not find type \"type.vornel.dev/tparse.Nope\" stored in vornel.msg.Any."},
      {"any { [type.vornel.dev/tparse.Leaf] { s: \"q\" } }",
       "Value of type \"tparse.Leaf\" stored in vornel.msg.Any has missing required fields"},
      {"any { [type.vornel.dev/tparse.Leaf] { y: 1 } [type.vornel.dev/tparse.Leaf] { y: 2 } }",
       "Non-repeated Any specified multiple times."},
      {"any { [type.vornel.dev tparse.Leaf] { y: 1 } }", "Expected \"/\", found \"tparse\"."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    tparse::Root root;
    TextParseCollector collector;
    EXPECT_FALSE(ParseCollecting(c.text, &root, &collector));
    REQUIRE(collector.FirstError() != nullptr);
    EXPECT_EQ(collector.FirstError()->text, c.error);
  }
  // A partial parse stores the value without its required field.
  tparse::Root root;
  TextParseCollector collector;
  EXPECT(ParseCollecting("any { [type.vornel.dev/tparse.Leaf] { s: \"q\" } }", &root, &collector,
                         [](TextFormat::Parser* p) { p->AllowPartialMessage(true); }));
  // The byte 0x12 is the tag of field 2 with a length-delimited value (2 * 8 + 2 = 18), 0x01 is
  // the length and q the string itself. Nothing is written for the missing y.
  EXPECT_EQ(root.any().value(), "\x12\x01q");
}

TEST_CASE("An any-message's body takes one unit of the nesting limit") {
  const char* text = "any { [type.vornel.dev/tparse.Leaf] { y: 1 } }";
  // The braces of any take one unit and the expanded Leaf takes another, so a limit of 1 fails and
  // 2 is just enough.
  for (int limit : {1, 2}) {
    CAPTURE(limit);
    tparse::Root root;
    TextParseCollector collector;
    EXPECT_EQ(ParseCollecting(text, &root, &collector,
                              [limit](TextFormat::Parser* p) { p->SetRecursionLimit(limit); }),
              limit == 2);
  }
  // Any-messages inside any-messages end at the default limit instead of the stack's end.
  std::string deep;
  constexpr int kLevels = 2000;
  // Each round opens an any-message and a Root inside it and so takes two units. Fifty rounds use
  // up the default 100, far short of the 2000 in the text.
  for (int i = 0; i < kLevels; ++i) deep += "any { [type.vornel.dev/tparse.Root] { ";
  for (int i = 0; i < kLevels; ++i) deep += "} } ";
  tparse::Root root;
  TextParseCollector collector;
  EXPECT_FALSE(ParseCollecting(deep, &root, &collector));
  REQUIRE(collector.FirstError() != nullptr);
  EXPECT_EQ(collector.FirstError()->text,
            "Message is too deep, the parser exceeded the configured recursion limit of 100.");
}

TEST_CASE("A bad escape does not stop the parse, which then fails") {
  tparse::Root root;
  TextParseCollector collector;
  // The parser sees a backslash followed by q, which is no known escape.
  EXPECT_FALSE(ParseCollecting("b { s: \"a\\qb\" y: 1 } a: 5", &root, &collector));
  // The field after the bad string is still set, which shows that the whole text was read; only
  // the recorded error makes the result false.
  EXPECT_EQ(root.a(), 5);
  REQUIRE_EQ(collector.Count(true), 1u);
  EXPECT_EQ(collector.FirstError()->text, "Invalid escape sequence in string literal.");
}

TEST_CASE("Locations are recorded per field, nested trees per message value") {
  tparse::Root root;
  TextFormat::ParseInfoTree tree;
  TextParseCollector collector;
  REQUIRE(ParseCollecting("a: 1\nb {\n  y: 2\n}\nleaves { y: 3 }, leaves < y: 44 >", &root,
                          &collector,
                          [&tree](TextFormat::Parser* p) { p->WriteLocationsTo(&tree); }));
  struct Case {
    const TextFormat::ParseInfoTree* tree;
    const FieldDescriptor* field;
    int index;
    int start_line, start_column, end_line, end_column;
  };
  // The nested trees hold fields of Leaf, so they are asked with Leaf's descriptor and not with
  // one of Root's.
  const FieldDescriptor* y = tparse::Leaf::default_instance().GetDescriptor()->FindFieldByName("y");
  const TextFormat::ParseInfoTree* b_tree = tree.GetTreeForNested(RootField("b"), 0);
  const TextFormat::ParseInfoTree* leaf1 = tree.GetTreeForNested(RootField("leaves"), 1);
  REQUIRE(b_tree != nullptr);
  REQUIRE(leaf1 != nullptr);
  // Only two leaves were parsed, so index 2 has no tree.
  EXPECT(tree.GetTreeForNested(RootField("leaves"), 2) == nullptr);
  // A range starts at the field name and ends just past the last token taken. For a, the value is
  // at column 3 and the end at 4. A separator belongs to the field before it: the first leaves
  // closes at column 14, but its comma at 15 moves the end to 16. The last entry asks for an index
  // that was not parsed and gets -1 throughout.
  const Case cases[] = {
      {&tree, RootField("a"), 0, 0, 0, 0, 4},
      {&tree, RootField("b"), 0, 1, 0, 3, 1},
      {b_tree, y, 0, 2, 2, 2, 6},
      {&tree, RootField("leaves"), 0, 4, 0, 4, 16},
      {&tree, RootField("leaves"), 1, 4, 17, 4, 33},
      {leaf1, y, 0, 4, 26, 4, 31},
      {&tree, RootField("leaves"), 2, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.field->name());
    CAPTURE(c.index);
    const TextFormat::ParseLocationRange range = c.tree->GetLocationRange(c.field, c.index);
    EXPECT_EQ(range.start.line, c.start_line);
    EXPECT_EQ(range.start.column, c.start_column);
    EXPECT_EQ(range.end.line, c.end_line);
    EXPECT_EQ(range.end.column, c.end_column);
  }
}

// Finds extensions and any-types by fixed names only, and counts the factory questions.
class FixedFinder : public TextFormat::Finder {
 public:
  // Only the name short leads to a real extension, number 100. Any other name except wrong gets
  // null, even the full name of an existing extension.
  const FieldDescriptor* FindExtension(Message* message, const std::string& name) const override {
    // "wrong" answers a field of another message.
    const Descriptor* leaf = tparse::Leaf::default_instance().GetDescriptor();
    if (name == "wrong") return leaf->FindFieldByName("y");
    if (name != "short") return nullptr;
    return message->GetDescriptor()->file()->pool()->FindExtensionByNumber(
        message->GetDescriptor(), 100);
  }
  // Answers a field of Leaf whatever is asked, so a parse by number meets a field that does not
  // belong to its message.
  const FieldDescriptor* FindExtensionByNumber(const Descriptor*, int) const override {
    return tparse::Leaf::default_instance().GetDescriptor()->FindFieldByName("y");
  }
  const Descriptor* FindAnyType(const Message&, const std::string& prefix,
                                const std::string& name) const override {
    // The prefix arrives with its slash and the name without one.
    if (prefix != "mine/" || name != "L") return nullptr;
    return tparse::Leaf::default_instance().GetDescriptor();
  }
  // Null leaves the parser to create the sub-message in its usual way; the count shows how often
  // it asked.
  MessageFactory* FindExtensionFactory(const FieldDescriptor*) const override {
    ++factory_questions;
    return nullptr;
  }
  // Mutable because the finder's methods are const.
  mutable int factory_questions = 0;
};

TEST_CASE("A finder decides extension names, any-types and sub-message factories") {
  FixedFinder finder;
  tparse::Root root;
  TextParseCollector collector;
  REQUIRE(ParseCollecting("[short]: 4 any { [mine/L] { y: 2 } } b { y: 1 }", &root, &collector,
                          [&finder](TextFormat::Parser* p) { p->SetFinder(&finder); }));
  EXPECT_EQ(root.GetExtension(tparse::ext_i), 4);
  EXPECT_EQ(root.any().type_url(), "mine/L");
  // The scalar extension needs no factory, and the Leaf expanded inside any is not the value of a
  // message field, so it adds no question.
  EXPECT_EQ(finder.factory_questions, 2);  // any and b
  TextParseCollector refused;
  // The finder replaces the built-in lookup and does not add to it: a name that works without a
  // finder is refused once the finder returns null. The built-in any prefix below is refused for
  // the same reason.
  EXPECT_FALSE(ParseCollecting("[tparse.ext_i]: 4", &root, &refused,
                               [&finder](TextFormat::Parser* p) { p->SetFinder(&finder); }));
  TextParseCollector builtin;
  EXPECT_FALSE(ParseCollecting("any { [type.vornel.dev/tparse.Leaf] { y: 2 } }", &root, &builtin,
                               [&finder](TextFormat::Parser* p) { p->SetFinder(&finder); }));
}

TEST_CASE("A finder's field of another message is refused as no extension of this one") {
  FixedFinder finder;
  struct Case {
    const char* text;
    bool allow_field_number;
  };
  // The two texts reach the finder's two lookups, by name and by number; the second needs field
  // numbers to be allowed.
  const Case cases[] = {{"[wrong]: 4", false}, {"100: 4", true}};
  for (const Case& c : cases) {
    CAPTURE(c.text);
    tparse::Root root;
    TextParseCollector collector;
    EXPECT_FALSE(ParseCollecting(c.text, &root, &collector, [&](TextFormat::Parser* p) {
      p->SetFinder(&finder);
      p->AllowFieldNumber(c.allow_field_number);
    }));
    REQUIRE(collector.FirstError() != nullptr);
    // The error names the message being parsed, not the one that owns the field. A field of Leaf
    // must not be set through the reflection of Root, so the parser has to compare the owner
    // before it uses the answer.
    EXPECT(collector.FirstError()->text.find("tparse.Root") != std::string::npos);
  }
}

TEST_CASE("Relaxed whitespace lets numbers touch words and strings span lines") {
  tparse::Root root;
  TextParseCollector strict;
  // By default a number must be set apart from the word that follows it.
  EXPECT_FALSE(ParseCollecting("a: 1b { y: 2 }", &root, &strict));
  TextParseCollector relaxed;
  // The string holds a real line break between x and y, not a backslash and an n.
  EXPECT(ParseCollecting("a: 1b { y: 2 s: \"x\ny\" }", &root, &relaxed,
                         [](TextFormat::Parser* p) { p->AllowRelaxedWhitespace(true); }));
  EXPECT_EQ(root.a(), 1);
  EXPECT_EQ(root.b().s(), "x\ny");
}

TEST_CASE("An input beyond 2147483647 bytes is refused unread, with or without a collector") {
  // The size is checked before a byte is read, so the view may claim more than it holds.
  const char byte = '{';
  // The size is 2 to the power of 31, one byte more than the largest signed 32-bit value.
  const std::string_view huge(&byte, size_t{2147483648});
  tparse::Root root;
  TextParseCollector collector;
  EXPECT_FALSE(ParseCollecting(huge, &root, &collector));
  REQUIRE_EQ(collector.reports.size(), 1u);
  EXPECT_EQ(collector.reports[0].text,
            "Input size too large: 2147483648 bytes > 2147483647 bytes.");
  // The text is refused before the first token, so there is no position to report.
  EXPECT_EQ(collector.reports[0].line, -1);
  EXPECT_EQ(collector.reports[0].column, 0);
  ParserLogCapture capture(core::LogSeverity::kError);
  // The same text goes to the log, with the type name in front and no position.
  EXPECT_FALSE(TextFormat::ParseFromString(huge, &root));
  REQUIRE_EQ(capture.texts.size(), 1u);
  EXPECT_EQ(capture.texts[0], "Error parsing text-format tparse.Root: Input size too large: "
                              "2147483648 bytes > 2147483647 bytes.");
}

TEST_CASE("A parse clears the message first and a parser is reusable") {
  TextFormat::Parser parser;
  tparse::Root root;
  REQUIRE(parser.ParseFromString("a: 1 leaves { y: 1 }", &root));
  // Nothing of the first text is merged into the second: a and leaves are gone although b { y: 2 }
  // does not mention them.
  REQUIRE(parser.ParseFromString("b { y: 2 }", &root));
  EXPECT_FALSE(root.has_a());
  EXPECT_EQ(root.leaves_size(), 0);
  EXPECT_EQ(root.b().y(), 2);
  // An empty text is valid and gives an empty message, which succeeds because Root has no required
  // fields of its own.
  REQUIRE(parser.ParseFromString("", &root));
  EXPECT_FALSE(root.has_b());
}

}  // namespace
}  // namespace msg
