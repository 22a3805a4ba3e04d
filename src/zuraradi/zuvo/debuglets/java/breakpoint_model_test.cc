/*
 * Checks that records built or copied through the builders hold what was put into them and share
 * nothing with their source. FullBreakpoint supplies a record with nested parts, and the Describe
 * overloads flatten records to text, so that two separately owned trees can be compared as
 * strings. The remaining cases cover what such a comparison would blur: defaults, absent against
 * empty values, deep nesting, replaced parts and the printed form of messages.
 */
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

using Reference = StatusMessageModel::Reference;

// The setters return a reference to the temporary builder, which lives until the end of the full
// expression; build() therefore has to close the same chain.
std::unique_ptr<StatusMessageModel> MakeStatus(bool is_error, Reference refers_to,
                                               std::string format,
                                               std::vector<std::string> parameters) {
  return StatusMessageBuilder()
      .set_is_error(is_error)
      .set_refers_to(refers_to)
      .set_format(std::move(format))
      .set_parameters(std::move(parameters))
      .build();
}

// A breakpoint with every field set, nested parts included.
std::unique_ptr<BreakpointModel> FullBreakpoint() {
  // The value is set to an empty string on purpose: it is present though it has no text, and a
  // copy has to keep that.
  auto inner = VariableBuilder()
                   .set_name("inner")
                   .set_value("")
                   .set_type("java.lang.String")
                   .set_status(MakeStatus(true, Reference::kVariableValue, "bad $0", {"x"}))
                   .build();
  // The opposite mix to the inner variable: no value, but a table index and a member. It ends up
  // as a local of the frame, which puts the inner variable three owned levels below the
  // breakpoint.
  auto member = VariableBuilder().set_name("m").set_var_table_index(3).add_member(std::move(inner))
                    .build();
  auto frame = StackFrameBuilder()
                   .set_function("com.example.Foo.run")
                   .set_location("com/example/Foo.java", 12)
                   .add_argument(VariableBuilder().set_name("arg").set_value("1").build())
                   .add_local(std::move(member))
                   .build();
  // The user id and the expiry are filled in so that the copy test can see them left out; with
  // null here its null checks would pass for any copy.
  auto user = std::make_unique<UserIdModel>();
  user->kind = "email";
  user->id = "ada@example.com";
  auto expiry = std::make_unique<TimestampModel>();
  expiry->seconds = 60;
  return BreakpointBuilder()
      .set_id("bp-1")
      .set_is_canary(true)
      .set_action(BreakpointModel::Action::kLog)
      .set_location("com/example/Foo.java", 12)
      .set_condition("x > 1")
      .set_expressions({"x", "y"})
      .set_log_message_format("x is $0")
      .set_log_level(BreakpointModel::LogLevel::kError)
      .set_is_final_state(true)
      .set_create_time({1700000000, 5})
      .set_status(MakeStatus(false, Reference::kBreakpointAge, "old", {}))
      .add_stack_frame(std::move(frame))
      .add_evaluated_expression(VariableBuilder().set_name("x").set_value("2").build())
      .add_variable_table_entry(VariableBuilder().set_type("int[]").build())
      .set_labels({{"b", "2"}, {"a", "1"}})
      .set_evaluated_user_id(std::move(user))
      .set_expires_in(std::move(expiry))
      .build();
}

// Every field of a variable tree as text, for comparing copies.
std::string Describe(const VariableModel& v) {
  // Flags are printed beside the raw contents, so an absent value and an empty one give different
  // text. A variable x with value 2 and nothing else becomes {x|1:2||0:0|}.
  std::ostringstream out;
  out << "{" << v.name << "|" << v.value.has_value << ":" << v.value.value << "|" << v.type << "|"
      << v.var_table_index.has_value << ":" << v.var_table_index.value << "|";
  // The error flag and the reference number are printed without a gap: an error about a variable
  // value starts with 16, from 1 and 6. A null status adds nothing.
  if (v.status != nullptr) {
    out << v.status->is_error << static_cast<int>(v.status->refers_to) << v.status->description;
  }
  // Members are nested inside the braces of their owner, so a member moved to another level
  // changes the text.
  for (const auto& member : v.members) out << Describe(*member);
  return out.str() + "}";
}

// Leaves out evaluated_user_id and expires_in, which copies do not carry; printing them would make
// a full breakpoint differ from its copy. A field added to the model has to be added here as well,
// or the copy test will not notice its loss.
std::string Describe(const BreakpointModel& b) {
  std::ostringstream out;
  out << b.id << "|" << b.is_canary << "|" << static_cast<int>(b.action) << "|";
  if (b.location != nullptr) out << b.location->path << ":" << b.location->line;
  out << "|" << b.condition << "|";
  for (const auto& e : b.expressions) out << e << ",";
  out << "|" << b.log_message_format << "|" << static_cast<int>(b.log_level) << "|"
      << b.is_final_state << "|" << b.create_time.seconds << "." << b.create_time.nanos << "|";
  if (b.status != nullptr) {
    out << b.status->is_error << static_cast<int>(b.status->refers_to) << b.status->description;
  }
  for (const auto& frame : b.stack_frames) {
    out << "[" << frame->function << "@";
    if (frame->location != nullptr) out << frame->location->path << ":" << frame->location->line;
    for (const auto& a : frame->arguments) out << Describe(*a);
    // Separates arguments from locals, so a variable copied into the wrong list shows up as a
    // difference.
    out << "/";
    for (const auto& l : frame->locals) out << Describe(*l);
    out << "]";
  }
  for (const auto& e : b.evaluated_expressions) out << Describe(*e);
  out << "|";
  for (const auto& e : b.variable_table) out << Describe(*e);
  out << "|";
  for (const auto& [key, value] : b.labels) out << key << "=" << value << ",";
  return out.str();
}

TEST_CASE("New records hold their documented defaults") {
  const BreakpointModel b;
  EXPECT(b.action == BreakpointModel::Action::kCapture);
  EXPECT(b.log_level == BreakpointModel::LogLevel::kInfo);
  EXPECT(b.location == nullptr);
  EXPECT_EQ(b.create_time.seconds, 0);
  EXPECT_EQ(b.create_time.nanos, 0);
  EXPECT_EQ(SourceLocationModel().line, -1);
  EXPECT_FALSE(VariableModel().value.has_value);
  EXPECT(StatusMessageModel().refers_to == Reference::kUnspecified);
  // The numbers are the v2 message's.
  EXPECT_EQ(static_cast<int>(Reference::kBreakpointSourceLocation), 3);
  EXPECT_EQ(static_cast<int>(Reference::kBreakpointCanaryFailed), 9);
  EXPECT_EQ(static_cast<int>(BreakpointModel::LogLevel::kError), 2);
}

TEST_CASE("BreakpointBuilder copies deeply, without the user id and the expiry") {
  std::unique_ptr<BreakpointModel> source = FullBreakpoint();
  std::unique_ptr<BreakpointModel> copy = BreakpointBuilder(*source).build();
  EXPECT_EQ(Describe(*copy), Describe(*source));
  EXPECT(copy->evaluated_user_id == nullptr);
  EXPECT(copy->expires_in == nullptr);
  // Nothing is shared.
  EXPECT(copy->location.get() != source->location.get());
  // Equal text cannot tell a copy from a shared part, so addresses are compared too, down to the
  // innermost variable.
  EXPECT(copy->status.get() != source->status.get());
  EXPECT(copy->stack_frames[0]->locals[0]->members[0].get() !=
         source->stack_frames[0]->locals[0]->members[0].get());
  // The text is taken while the source is alive and compared again after it is destroyed, which
  // shows that the copy does not depend on the source's storage.
  const std::string before = Describe(*copy);
  source.reset();
  EXPECT_EQ(Describe(*copy), before);
  // The labels were given as b, then a; the map orders them by key, so a comes first.
  EXPECT(copy->labels.begin()->first == "a");
}

TEST_CASE("VariableBuilder copies a value's presence, and its text only when present") {
  VariableModel source;
  source.value.value = "stale";  // present text without the flag
  source.var_table_index.value = 7;
  std::unique_ptr<VariableModel> copy = VariableBuilder(source).build();
  EXPECT_FALSE(copy->value.has_value);
  EXPECT_EQ(copy->value.value, "");
  EXPECT_FALSE(copy->var_table_index.has_value);
  EXPECT_EQ(copy->var_table_index.value, 0);

  // Now the reverse: the flags are set while the contents equal the defaults. A copy that judged
  // presence by the contents, taking an empty string or 0 as absent, would fail here.
  source.value = Nullable<std::string>("");
  source.var_table_index = Nullable<int32_t>(0);
  copy = VariableBuilder(source).build();
  EXPECT(copy->value.has_value);
  EXPECT_EQ(copy->value.value, "");
  EXPECT(copy->var_table_index.has_value);
}

TEST_CASE("A variable nested 100 levels deep copies every level") {
  std::unique_ptr<VariableModel> deepest = VariableBuilder().set_name("level 100").build();
  // Builds from the inside out, each round wrapping the tree so far in a new parent. After the
  // last round the variable named deepest holds the outermost record, level 1, with 99 levels
  // below it.
  for (int level = 99; level >= 1; --level) {
    deepest = VariableBuilder()
                  .set_name("level " + std::to_string(level))
                  .add_member(std::move(deepest))
                  .build();
  }
  std::unique_ptr<VariableModel> copy = VariableBuilder(*deepest).build();
  int depth = 0;
  // Follows the first member down until a record has none. Names are checked against the running
  // depth, so a skipped, repeated or swapped level fails at its own step, and the final count
  // catches a tree cut short.
  for (const VariableModel* v = copy.get(); v != nullptr;
       v = v->members.empty() ? nullptr : v->members[0].get()) {
    ++depth;
    EXPECT_EQ(v->name, "level " + std::to_string(depth));
  }
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(Describe(*copy), Describe(*deepest));
}

TEST_CASE("A source location copied by a builder keeps its line") {
  StackFrameModel frame;
  frame.location = std::make_unique<SourceLocationModel>();
  // Only the path is set, so the line keeps its default of -1, and the copy must carry that over.
  frame.location->path = "A.java";
  std::unique_ptr<StackFrameModel> copy = StackFrameBuilder(frame).build();
  EXPECT_EQ(copy->location->line, -1);
  // 0 must come through as 0 and not be taken for an unset line.
  frame.location->line = 0;
  EXPECT_EQ(StackFrameBuilder(frame).build()->location->line, 0);
  // A frame without a location must copy to a null one, not to a location with default fields.
  EXPECT(StackFrameBuilder(StackFrameModel()).build()->location == nullptr);
}

TEST_CASE("StatusMessageBuilder::set_description copies the message") {
  FormatMessageModel message{"a $0 b $1", {"x", "y"}};
  StatusMessageBuilder builder;
  builder.set_description(message);
  // Cleared before build(), so the parameters expected below can only come from the builder's own
  // copy.
  message.parameters.clear();
  std::unique_ptr<StatusMessageModel> status = builder.build();
  EXPECT_EQ(status->description.format, "a $0 b $1");
  EXPECT(status->description.parameters == std::vector<std::string>{"x", "y"});

  std::unique_ptr<StatusMessageModel> copy = StatusMessageBuilder(*status).build();
  EXPECT_EQ(copy->description.format, "a $0 b $1");
  EXPECT(copy->description.parameters == status->description.parameters);
}

TEST_CASE("BreakpointBuilder::set_status replaces the status") {
  BreakpointBuilder builder;
  builder.set_status(MakeStatus(true, Reference::kBreakpointCondition, "first", {}));
  // The second call replaces the whole record, not single fields: description and reference must
  // both be those of the second status.
  builder.set_status(MakeStatus(false, Reference::kBreakpointExpression, "second", {"p"}));
  std::unique_ptr<BreakpointModel> b = builder.build();
  EXPECT_EQ(b->status->description.format, "second");
  EXPECT(b->status->refers_to == Reference::kBreakpointExpression);
}

// The cases cover no parameters, one parameter, and an empty parameter, which still prints as a
// pair of quotes so that the number of parameters stays visible. Placeholders such as $0 stay in
// the output unfilled.
TEST_CASE("A format message prints as its parenthesised, quoted parts") {
  const struct {
    FormatMessageModel message;
    const char* text;
  } kCases[] = {
      {{"", {}}, "(\"\")"},
      {{"Java class $0 has not been loaded yet", {"Foo"}},
       "(\"Java class $0 has not been loaded yet\", \"Foo\")"},
      {{"$0:$1", {"a", ""}}, "(\"$0:$1\", \"a\", \"\")"},
  };
  for (const auto& c : kCases) {
    std::ostringstream out;
    out << c.message;
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
