// The text printer (Message::ShortDebugString on one line, Printer::PrintToString indented) on one
// large breakpoint-shaped message, against two peers on the same data: jsoncpp's writer on the
// equivalent JSON tree (compact and indented), and a hand-written loop over the generated
// accessors that writes the very text the printer writes, numbers through std::to_chars.
// Goals: at most jsoncpp's time, at most 3 times the hand loop's.
// Also the printer on the descriptor schema's own file (a dynamic message of its schema type)
// against a hand loop over the generated accessors of that file's FileDescriptorProto; goal: at
// most 4 times the hand loop's.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/harness.h"
#include "bench/schema_text_fixture.h"
#include "bench/wire_breakpoint_fixture.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/internal/debug_format.h"
#include "msg/testing/wire_breakpoint.msg.h"
#include "msg/text_format.h"

#ifdef VORNEL_BENCH_JSONCPP
#include <json/json.h>
#endif

namespace {

// Builds one breakpoint and one schema message, and checks that the printer and the hand-written
// code give identical text before timing anything; a difference ends the program with status 1.
// HandTextWriter walks the generated accessors in the printer's output order and appends to a
// string owned by its caller. The JsonOf functions turn the same breakpoint into a jsoncpp tree
// when that library is enabled. Then main passes bench::Compare callables that return the size of
// the text they made, with goals and byte counts in Options.
constexpr int kFrames = 40;
constexpr int kVariables = 2000;
constexpr int kLabels = 2000;
constexpr double kJsonGoal = 1;
constexpr double kHandLoopGoal = 3;
constexpr double kSchemaHandLoopGoal = 4;
// Prints of the schema file per timed call: one takes well under a millisecond.
constexpr int kSchemaRounds = 20;

// Writes the printer's text of a breakpoint by hand: the same field order, nesting, escapes and
// line breaks, straight into one string.
class HandTextWriter {
 public:
  // Appends to the given string without clearing it; the string must outlive the writer.
  HandTextWriter(bool one_line, std::string* out) : one_line_(one_line), out_(out) {}

  // The order of the calls is the order of the output, so moving one makes the comparison in main
  // fail. Submessages are written only when present.
  void Breakpoint(const wbench::Breakpoint& b) {
    String("id", b.id());
    if (b.has_location()) Location("location", b.location());
    String("condition", b.condition());
    // An element of a repeated field is written even when empty, as expressions: "", because its
    // presence carries information.
    for (int i = 0; i < b.expressions_size(); ++i) StringAlways("expressions", b.expressions(i));
    if (b.is_final_state()) Bool("is_final_state", true);
    for (int i = 0; i < b.stack_frames_size(); ++i) {
      const wbench::StackFrame& f = b.stack_frames(i);
      Open("stack_frames");
      String("function", f.function());
      if (f.has_location()) Location("location", f.location());
      for (int j = 0; j < f.arguments_size(); ++j) Variable("arguments", f.arguments(j));
      for (int j = 0; j < f.locals_size(); ++j) Variable("locals", f.locals(j));
      Close();
    }
    for (int i = 0; i < b.variable_table_size(); ++i) {
      Variable("variable_table", b.variable_table(i));
    }
    if (b.has_create_time()) Time("create_time", b.create_time());
    if (b.has_final_time()) Time("final_time", b.final_time());
    String("user_email", b.user_email());
    // The printer writes map entries in key order.
    std::vector<std::pair<const std::string*, const std::string*>> labels;
    // Holds pointers into the message's map rather than copies of the strings; they stay valid
    // because the message is not changed here.
    labels.reserve(b.labels().size());
    b.labels().ForEach([&labels](const std::string& key, const std::string& value) {
      labels.emplace_back(&key, &value);
    });
    std::sort(labels.begin(), labels.end(),
              [](const auto& x, const auto& y) { return *x.first < *y.first; });
    for (const auto& [key, value] : labels) {
      Open("labels");
      // Both halves of an entry are written even when empty, unlike ordinary string fields.
      StringAlways("key", *key);
      StringAlways("value", *value);
      Close();
    }
  }

 private:
  // Calls itself for members, so the nesting of the text, and of the calls, follows that of the
  // data.
  void Variable(std::string_view name, const wbench::Variable& v) {
    Open(name);
    String("name", v.name());
    String("value", v.value());
    for (int i = 0; i < v.members_size(); ++i) Variable("members", v.members(i));
    // Presence is tested apart from the value: a present index of 0 still writes its braces, with
    // nothing between them, because Int leaves out zero.
    if (v.has_var_table_index()) {
      Open("var_table_index");
      Int("value", v.var_table_index().value());
      Close();
    }
    String("type", v.type());
    Close();
  }
  // The braces are written even if the path is empty and both numbers are zero; the caller decides
  // whether the location is present.
  void Location(std::string_view name, const wbench::SourceLocation& l) {
    Open(name);
    String("path", l.path());
    Int("line", l.line());
    Int("column", l.column());
    Close();
  }
  void Time(std::string_view name, const wbench::Timestamp& t) {
    Open(name);
    Int("seconds", t.seconds());
    Int("nanos", t.nanos());
    Close();
  }

  // Two spaces for each open message, so a field at depth 2 starts after four; one-line text gets
  // none.
  void Indent() {
    if (!one_line_) out_->append(static_cast<size_t>(2 * depth_), ' ');
  }
  // In one-line text every field ends in a space, including the last, which HandText removes.
  void EndLine() { out_->push_back(one_line_ ? ' ' : '\n'); }
  void Open(std::string_view name) {
    Indent();
    out_->append(name);
    out_->append(one_line_ ? " { " : " {\n");
    ++depth_;
  }
  // Lowers the depth first, so that the closing brace lines up with the name that Open wrote. Each
  // Open needs one Close, or all later lines are indented wrongly.
  void Close() {
    --depth_;
    Indent();
    out_->append(one_line_ ? "} " : "}\n");
  }
  // Fields of these proto3 messages are printed only when they differ from their default.
  void String(std::string_view name, const std::string& value) {
    if (!value.empty()) StringAlways(name, value);
  }
  // Writes the field whatever its value; String is the variant that leaves out empty ones.
  void StringAlways(std::string_view name, std::string_view value) {
    Indent();
    out_->append(name);
    out_->append(": \"");
    // The cast keeps bytes above 127 from reaching the escaper as negative numbers where char is
    // signed.
    for (char c : value) bench::schema_text::AppendEscaped(static_cast<unsigned char>(c), out_);
    out_->push_back('"');
    EndLine();
  }
  template <typename Integer>
  void Int(std::string_view name, Integer value) {
    if (value == 0) return;
    Indent();
    out_->append(name);
    out_->append(": ");
    // The longest 64-bit decimal, -9223372036854775808, takes 20 characters, so the conversion
    // cannot run out of room and its error code is not tested. No terminator is written; the
    // length comes from result.ptr.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_->append(digits, static_cast<size_t>(result.ptr - digits));
    EndLine();
  }
  // Writes false as well as true; leaving out the default is up to the caller.
  void Bool(std::string_view name, bool value) {
    Indent();
    out_->append(name);
    out_->append(value ? ": true" : ": false");
    EndLine();
  }

  const bool one_line_;
  std::string* const out_;
  // Number of messages now open; back at zero once Breakpoint returns.
  int depth_ = 0;
};

// Drops the one trailing space of one-line text, while indented text keeps its last newline. A
// message with no fields set gives an empty string, which is why emptiness is tested before
// back().
std::string HandText(const wbench::Breakpoint& b, bool one_line) {
  std::string out;
  HandTextWriter(one_line, &out).Breakpoint(b);
  if (one_line && !out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

#ifdef VORNEL_BENCH_JSONCPP
// The breakpoint as a JSON tree with the same fields set.
Json::Value JsonOfLocation(const wbench::SourceLocation& l) {
  Json::Value v(Json::objectValue);
  v["path"] = l.path();
  v["line"] = l.line();
  return v;
}

// Recursive like HandTextWriter::Variable. The first append turns the missing "members" entry into
// an array, so a variable without members gets no such key.
Json::Value JsonOfVariable(const wbench::Variable& var) {
  Json::Value v(Json::objectValue);
  v["name"] = var.name();
  if (!var.value().empty()) v["value"] = var.value();
  for (int i = 0; i < var.members_size(); ++i) {
    v["members"].append(JsonOfVariable(var.members(i)));
  }
  if (var.has_var_table_index()) v["var_table_index"]["value"] = var.var_table_index().value();
  if (!var.type().empty()) v["type"] = var.type();
  return v;
}

Json::Value JsonOfBreakpoint(const wbench::Breakpoint& b) {
  Json::Value v(Json::objectValue);
  v["id"] = b.id();
  v["location"] = JsonOfLocation(b.location());
  v["condition"] = b.condition();
  for (int i = 0; i < b.expressions_size(); ++i) v["expressions"].append(b.expressions(i));
  v["is_final_state"] = b.is_final_state();
  for (int i = 0; i < b.stack_frames_size(); ++i) {
    const wbench::StackFrame& f = b.stack_frames(i);
    Json::Value frame(Json::objectValue);
    frame["function"] = f.function();
    frame["location"] = JsonOfLocation(f.location());
    for (int j = 0; j < f.arguments_size(); ++j) {
      frame["arguments"].append(JsonOfVariable(f.arguments(j)));
    }
    for (int j = 0; j < f.locals_size(); ++j) frame["locals"].append(JsonOfVariable(f.locals(j)));
    // The finished frame is moved into the array, which spares a deep copy of its variables.
    v["stack_frames"].append(std::move(frame));
  }
  for (int i = 0; i < b.variable_table_size(); ++i) {
    v["variable_table"].append(JsonOfVariable(b.variable_table(i)));
  }
  v["create_time"]["seconds"] = static_cast<Json::Int64>(b.create_time().seconds());
  v["final_time"]["seconds"] = static_cast<Json::Int64>(b.final_time().seconds());
  v["user_email"] = b.user_email();
  // A jsoncpp object keeps its members ordered by key, so the labels need no sorting as they do in
  // HandTextWriter.
  b.labels().ForEach(
      [&v](const std::string& key, const std::string& value) { v["labels"][key] = value; });
  return v;
}

// The writer is reused from call to call, but each call makes a new stream and string. Since
// C++20, str() on a moved stream can hand over its buffer instead of copying it.
std::string JsonText(Json::StreamWriter& writer, const Json::Value& value) {
  std::ostringstream out;
  writer.write(value, &out);
  return std::move(out).str();
}
#endif

}  // namespace

int main() {
  const wbench::Breakpoint b = bench::MakeWireBreakpoint(kFrames, kVariables, kLabels);
  msg::TextFormat::Printer printer;

  // The hand loop must write exactly what the printer writes, or the comparison means nothing.
  std::string printed;
  printer.PrintToString(b, &printed);

  const msg::FileDescriptorProto schema = bench::SchemaFileProto();
  // Declared before schema_message, so it is destroyed after the message made from its prototype.
  msg::DynamicMessageFactory factory;
  const msg::Descriptor* schema_type =
      msg::DescriptorPool::generated_pool()->FindMessageTypeByName("msg.FileDescriptorProto");
  const std::unique_ptr<msg::Message> schema_message(
      static_cast<msg::Message*>(factory.GetPrototype(schema_type)->New(nullptr)));
  // Fills the dynamic message through the wire format, so that it holds the same content as the
  // generated message the hand loop reads.
  if (!schema_message->ParseFromString(schema.SerializeAsString())) {
    std::fprintf(stderr, "the schema file did not parse as a dynamic message\n");
    return 1;
  }
  std::string schema_text;
  printer.PrintToString(*schema_message, &schema_text);
  const std::string hand_schema_text = bench::HandSchemaText(schema);
  if (schema_text != hand_schema_text) {
    // Finds the first differing byte: for "abc" and "abd" this is 2. If one text is the beginning
    // of the other, it is the length of the shorter.
    size_t at = 0;
    while (at < schema_text.size() && at < hand_schema_text.size() &&
           schema_text[at] == hand_schema_text[at]) {
      ++at;
    }
    // The offset is at most the length of either text, so both pointers are at worst at the
    // terminator; the precision limits each excerpt to 120 bytes.
    std::fprintf(stderr, "the hand loop's schema text differs from the printer's at byte %zu:\n"
                 "printer: %.120s\nhand:    %.120s\n", at, schema_text.c_str() + at,
                 hand_schema_text.c_str() + std::min(at, hand_schema_text.size()));
    return 1;
  }

  // The one-line text is taken with the marker flag off, to be compared with the hand loop's plain
  // text. The flag is put back at once, so later code finds it as it was.
  const bool marker = msg::internal::enable_debug_text_format_marker;
  msg::internal::enable_debug_text_format_marker = false;
  const std::string one_line = b.ShortDebugString();
  msg::internal::enable_debug_text_format_marker = marker;
  // Both layouts are checked, since each is timed against the hand loop below.
  if (printed != HandText(b, false) || one_line != HandText(b, true)) {
    std::fprintf(stderr, "the hand loop's text differs from the printer's\n");
    return 1;
  }
  std::printf("message: %d frames, %d variables, %d labels; text %zu bytes on one line, %zu "
              "indented\n",
              kFrames, kVariables, kLabels, one_line.size(), printed.size());

  const auto short_debug_string = [&] { return b.ShortDebugString().size(); };
  // Starts from a new string on each call, so the cost of growing it is counted, as it is in
  // HandText.
  const auto print_to_string = [&] {
    std::string text;
    printer.PrintToString(b, &text);
    return text.size();
  };

#ifdef VORNEL_BENCH_JSONCPP
  // Built once, outside the timed callables, so the jsoncpp side pays for writing the tree and not
  // for building it.
  const Json::Value json = JsonOfBreakpoint(b);
  Json::StreamWriterBuilder compact_builder;
  compact_builder["indentation"] = "";
  Json::StreamWriterBuilder indented_builder;
  indented_builder["indentation"] = "  ";
  const std::unique_ptr<Json::StreamWriter> compact(compact_builder.newStreamWriter());
  const std::unique_ptr<Json::StreamWriter> indented(indented_builder.newStreamWriter());
  {
    bench::Options options;
    options.goal = kJsonGoal;
    options.ours_bytes = static_cast<int64_t>(one_line.size());
    // JSON text has a different length from the printer's, so each side gets its own byte count;
    // this one comes from an extra run before the comparison.
    options.peer_bytes = static_cast<int64_t>(JsonText(*compact, json).size());
    bench::Compare("ShortDebugString", "jsoncpp compact", 1, short_debug_string,
                   [&] { return JsonText(*compact, json).size(); }, options);
  }
  {
    bench::Options options;
    options.goal = kJsonGoal;
    options.ours_bytes = static_cast<int64_t>(printed.size());
    options.peer_bytes = static_cast<int64_t>(JsonText(*indented, json).size());
    bench::Compare("PrintToString", "jsoncpp indented", 1, print_to_string,
                   [&] { return JsonText(*indented, json).size(); }, options);
  }
#else
  std::printf("jsoncpp lines skipped: json/json.h not found\n");
#endif
  {
    bench::Options options;
    options.goal = kHandLoopGoal;
    // Both sides write identical text, as checked above, so one byte count serves both.
    options.ours_bytes = options.peer_bytes = static_cast<int64_t>(one_line.size());
    bench::Compare("ShortDebugString", "hand loop one-line", 1, short_debug_string,
                   [&] { return HandText(b, true).size(); }, options);
  }
  {
    bench::Options options;
    options.goal = kHandLoopGoal;
    options.ours_bytes = options.peer_bytes = static_cast<int64_t>(printed.size());
    bench::Compare("PrintToString", "hand loop indented", 1, print_to_string,
                   [&] { return HandText(b, false).size(); }, options);
  }

  std::printf("schema file: text %zu bytes\n", schema_text.size());
  {
    bench::Options options;
    options.goal = kSchemaHandLoopGoal;
    // Covers a whole call, which prints the schema kSchemaRounds times, so a text of 1000 bytes
    // would count as 20000.
    options.ours_bytes = options.peer_bytes =
        kSchemaRounds * static_cast<int64_t>(schema_text.size());
    bench::Compare("PrintToString (schema file)", "hand loop", kSchemaRounds,
                   [&] {
                     // Adding up the sizes makes the result depend on every round, not just the
                     // last.
                     size_t bytes = 0;
                     for (int i = 0; i < kSchemaRounds; ++i) {
                       std::string text;
                       printer.PrintToString(*schema_message, &text);
                       bytes += text.size();
                     }
                     return bytes;
                   },
                   [&] {
                     size_t bytes = 0;
                     for (int i = 0; i < kSchemaRounds; ++i) {
                       // Builds a new string in each round, matching the new string on the
                       // printer's side.
                       bytes += bench::HandSchemaText(schema).size();
                     }
                     return bytes;
                   },
                   options);
  }
  return 0;
}
