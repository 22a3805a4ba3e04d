/*
 * Checks the two conversions from several sides: a round trip through the model, the message
 * parsed directly, and a Java reader run on the same bytes. EveryField supplies a well-filled
 * model, and ParseMessage opens the data for tests that look at fields the way back does not
 * restore. Smaller models built inside the tests cover the edge cases: text encoding, zero times,
 * an empty model, refused input and deep nesting.
 */
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"

#include <memory>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {
namespace {

namespace v2 = vornel::zuraradi::vesprdebugger::v2;
using Reference = StatusMessageModel::Reference;

// Three tests compare against literals that repeat these values, among them the full text expected
// from the Java reader, so a value changed here must be changed there too. The empty expression in
// the middle would expose a conversion that skips empty texts.
std::unique_ptr<BreakpointModel> EveryField() {
  auto expiry = std::make_unique<TimestampModel>();
  expiry->seconds = 3600;
  expiry->nanos = 7;
  auto user = std::make_unique<UserIdModel>();
  user->kind = "email";
  user->id = "ada@example.com";
  return BreakpointBuilder()
      .set_id("bp-1")
      .set_is_canary(true)
      .set_action(BreakpointModel::Action::kLog)
      .set_location("com/example/Foo.java", 42)
      .set_condition("x > 1")
      .set_expressions({"x", "", "y"})
      .set_log_message_format("x=$0")
      .set_log_level(BreakpointModel::LogLevel::kWarning)
      .set_is_final_state(true)
      .set_create_time({1700000000, 123})
      .set_status(StatusMessageBuilder()
                      .set_is_error(true)
                      .set_refers_to(Reference::kBreakpointCondition)
                      .set_format("bad $0")
                      .set_parameters({"x"})
                      .build())
      .add_stack_frame(StackFrameBuilder()
                           .set_function("Foo.run")
                           .set_location("com/example/Foo.java", 42)
                           .add_local(VariableBuilder().set_name("x").set_value("2").build())
                           .build())
      .add_evaluated_expression(VariableBuilder().set_name("x").set_value("2").build())
      .add_variable_table_entry(VariableBuilder().set_type("int[]").build())
      .set_labels({{"zone", "eu"}, {"app", "billing"}})
      .set_evaluated_user_id(std::move(user))
      .set_expires_in(std::move(expiry))
      .build();
}

// REQUIRE stops the test when the data does not parse, so callers do not go on to examine a
// half-read message.
v2::Breakpoint ParseMessage(const SerializedBreakpoint& serialized) {
  v2::Breakpoint message;
  REQUIRE(message.ParseFromString(serialized.data));
  return message;
}

// Final state, status, frames, evaluated expressions, variable table and user id are all set in
// the source. Finding them empty afterwards therefore shows that the way back leaves them out, and
// not that they were missing from the start.
TEST_CASE("A round trip keeps the definition and loses what a hit adds") {
  std::unique_ptr<BreakpointModel> source = EveryField();
  const SerializedBreakpoint serialized = BreakpointToSerializedProto(*source);
  EXPECT_EQ(serialized.format, "v2proto");
  EXPECT_EQ(serialized.id, "bp-1");
  std::unique_ptr<BreakpointModel> back = SerializedProtoToBreakpoint(serialized);
  REQUIRE(back != nullptr);
  // Kept.
  EXPECT_EQ(back->id, "bp-1");
  EXPECT(back->is_canary);
  EXPECT(back->action == BreakpointModel::Action::kLog);
  REQUIRE(back->location != nullptr);
  EXPECT_EQ(back->location->path, "com/example/Foo.java");
  EXPECT_EQ(back->location->line, 42);
  EXPECT_EQ(back->condition, "x > 1");
  EXPECT(back->expressions == std::vector<std::string>{"x", "", "y"});
  EXPECT_EQ(back->log_message_format, "x=$0");
  EXPECT(back->log_level == BreakpointModel::LogLevel::kWarning);
  EXPECT_EQ(back->create_time.seconds, 1700000000);
  EXPECT_EQ(back->create_time.nanos, 123);
  EXPECT(back->labels == source->labels);
  REQUIRE(back->expires_in != nullptr);
  EXPECT_EQ(back->expires_in->seconds, 3600);
  EXPECT_EQ(back->expires_in->nanos, 7);
  // Lost.
  EXPECT_FALSE(back->is_final_state);
  EXPECT(back->status == nullptr);
  EXPECT(back->stack_frames.empty());
  EXPECT(back->evaluated_expressions.empty());
  EXPECT(back->variable_table.empty());
  EXPECT(back->evaluated_user_id == nullptr);
}

// The message is parsed directly because SerializedProtoToBreakpoint would drop the status, the
// frames and the other results checked here.
TEST_CASE("The message carries what the backend reads of an update") {
  const v2::Breakpoint message = ParseMessage(BreakpointToSerializedProto(*EveryField()));
  EXPECT(message.is_final_state());
  EXPECT(message.status().is_error());
  // Pins the number on the wire: ConvertStatusMessage carries the enum value over by a cast, so
  // renumbering kBreakpointCondition in the model breaks this line.
  EXPECT(message.status().refers_to() == v2::StatusMessage_Reference(4));
  EXPECT_EQ(message.status().description().format(), "bad $0");
  REQUIRE_EQ(message.status().description().parameters_size(), 1);
  EXPECT_EQ(message.status().description().parameters(0), "x");
  REQUIRE_EQ(message.stack_frames_size(), 1);
  EXPECT_EQ(message.stack_frames(0).function(), "Foo.run");
  EXPECT_EQ(message.stack_frames(0).location().line(), 42);
  REQUIRE_EQ(message.stack_frames(0).locals_size(), 1);
  EXPECT_EQ(message.stack_frames(0).locals(0).value(), "2");
  EXPECT_EQ(message.variable_table(0).type(), "int[]");
  // The entry was built without an index, and its position in the table must not be written as
  // one.
  EXPECT_FALSE(message.variable_table(0).has_var_table_index());
  EXPECT_EQ(message.evaluated_user_id().kind(), "email");
  EXPECT_EQ(message.evaluated_user_id().id(), "ada@example.com");
  // The conversion sets only path and line, so the column reads as its default.
  EXPECT_EQ(message.location().column(), 0);
}

TEST_CASE("Texts read from the JVM in modified UTF-8 reach the message as valid UTF-8") {
  // A method and a local named with a supplementary character (two encoded surrogates), an
  // exception text with a lone surrogate, and a value that was already standard UTF-8.
  const std::string pair = "\xED\xA0\xB5\xED\xB1\xA5";  // U+1D465 in modified UTF-8
  // Also serves as the local's value in the model, where it must come out unchanged: converting a
  // text that is already valid UTF-8 must not alter it.
  const std::string standard = "\xF0\x9D\x91\xA5";         // the same in UTF-8
  // Expected in place of the lone surrogate, which has no partner to form a character with; the
  // text around it stays.
  const std::string replacement = "\xEF\xBF\xBD";
  auto model =
      BreakpointBuilder()
          .set_id("bp")
          .set_status(StatusMessageBuilder()
                          .set_is_error(true)
                          .set_format("thrown: $0")
                          .set_parameters({"bad \xED\xA0\x80 text"})
                          .build())
          .add_stack_frame(
              StackFrameBuilder()
                  .set_function("Foo." + pair)
                  .add_local(VariableBuilder().set_name(pair).set_value(standard).build())
                  .build())
          .build();
  const v2::Breakpoint message = ParseMessage(BreakpointToSerializedProto(*model));
  EXPECT_EQ(message.status().description().parameters(0), "bad " + replacement + " text");
  REQUIRE_EQ(message.stack_frames_size(), 1);
  EXPECT_EQ(message.stack_frames(0).function(), "Foo." + standard);
  REQUIRE_EQ(message.stack_frames(0).locals_size(), 1);
  EXPECT_EQ(message.stack_frames(0).locals(0).name(), standard);
  EXPECT_EQ(message.stack_frames(0).locals(0).value(), standard);
}

TEST_CASE("create_time is written when either part is non-zero") {
  // The negative case shows that the conversion tests for non-zero and not for positive.
  const struct {
    TimestampModel time;
    bool written;
  } kCases[] = {{{0, 0}, false}, {{0, 5}, true}, {{5, 0}, true}, {{-1, 0}, true}};
  for (const auto& c : kCases) {
    CAPTURE(c.time.seconds);
    CAPTURE(c.time.nanos);
    const v2::Breakpoint message = ParseMessage(
        BreakpointToSerializedProto(*BreakpointBuilder().set_create_time(c.time).build()));
    EXPECT_EQ(message.has_create_time(), c.written);
    // An absent time reads as 0 nanos, so this holds for {0, 0} as well as for the times that are
    // written.
    EXPECT_EQ(message.create_time().nanos(), c.time.nanos);
  }
}

// The setters for the flags, action and log level run even for an empty model, yet the data stays
// empty because values at their defaults take no bytes. Empty data is thus a valid message, and
// reading it gives a model instead of null.
TEST_CASE("An empty model is empty data, and reads back with an empty location") {
  const SerializedBreakpoint serialized = BreakpointToSerializedProto(BreakpointModel());
  EXPECT_EQ(serialized.format, "v2proto");
  EXPECT_EQ(serialized.data, "");
  std::unique_ptr<BreakpointModel> back = SerializedProtoToBreakpoint(serialized);
  REQUIRE(back != nullptr);
  EXPECT_EQ(back->id, "");
  REQUIRE(back->location != nullptr);
  EXPECT_EQ(back->location->path, "");
  EXPECT_EQ(back->location->line, 0);
  EXPECT(back->expires_in == nullptr);
}

TEST_CASE("Only the format \"v2proto\" is read; data that does not parse is logged") {
  ::testing::LogRecords log({"serialized_breakpoint.cc"});
  // Near misses: a trailing space, another case, a missing last letter and no text at all. The
  // comparison is exact, without trimming or case folding.
  for (const char* format : {"v2proto ", "V2PROTO", "v2prot", ""}) {
    CAPTURE(format);
    // Empty data would parse under the right format, so null here can only come from the format
    // check.
    EXPECT(SerializedProtoToBreakpoint({format, "", ""}) == nullptr);
  }
  EXPECT(log.Take().empty());
  EXPECT(SerializedProtoToBreakpoint({"v2proto", "", "\xFF"}) == nullptr);
  EXPECT(log.Take() ==
         std::vector<std::string>{"E Breakpoint BLOB could not be parsed to v2proto message"});
}

TEST_CASE("Variables convert with their presence, status and members to any depth") {
  std::unique_ptr<VariableModel> deepest = VariableBuilder().set_name("v100").set_value("").build();
  // Builds from the inside out: v100 exists already, and each pass wraps the chain in one more
  // parent, ending with v1. The 99 parents carry table index 0 and v100 carries none, so an index
  // of 0 can be told from an absent one.
  for (int level = 99; level >= 1; --level) {
    deepest = VariableBuilder()
                  .set_name("v" + std::to_string(level))
                  .set_var_table_index(0)
                  .add_member(std::move(deepest))
                  .build();
  }
  // After the loop this variable holds v1, the outermost, so the status belongs to the top and
  // v100 must come out without one.
  deepest->status = StatusMessageBuilder().set_refers_to(Reference::kVariableValue).build();
  const v2::Breakpoint message = ParseMessage(BreakpointToSerializedProto(
      *BreakpointBuilder().add_evaluated_expression(std::move(deepest)).build()));
  REQUIRE_EQ(message.evaluated_expressions_size(), 1);
  const v2::Variable* v = &message.evaluated_expressions(0);
  EXPECT(v->has_status());
  EXPECT(v->status().refers_to() == v2::StatusMessage_Reference(6));
  // Starts at 1 for v1 and grows by one for each step down, so 99 steps give 100.
  int depth = 1;
  while (v->members_size() > 0) {
    EXPECT(v->has_var_table_index());
    EXPECT_EQ(v->var_table_index().value(), 0);
    v = &v->members(0);
    ++depth;
  }
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(v->name(), "v100");
  EXPECT_FALSE(v->has_var_table_index());
  EXPECT_FALSE(v->has_status());
}

// Reading the bytes with Java code catches a mismatch that the other tests cannot see, since there
// the same C++ message class both writes and parses.
TEST_CASE("A Java reader of the wire format finds the fields written here (JVM)") {
  testing::ScopedLocalFrame frame;
  JNIEnv* env = jni();
  JavaClass codec;
  REQUIRE(codec.FindWithJNI("com/vornel/zuvotest/BreakpointCodec"));
  jmethodID describe = codec.GetStaticMethod("describe", "([B)Ljava/lang/String;");
  REQUIRE(describe != nullptr);
  auto described = [&](const BreakpointModel& model) {
    JniLocalRef bytes = JniToByteArray(BreakpointToSerializedProto(model).data);
    JniLocalRef text(env->CallStaticObjectMethod(codec.get(), describe, bytes.get()));
    // Checked before the text is used: with a Java exception pending the returned reference means
    // nothing, and most JNI calls are not allowed.
    REQUIRE_FALSE(env->ExceptionCheck());
    return JniToNativeString(text.get());
  };
  EXPECT_EQ(described(*EveryField()),
            "id=bp-1;location=com/example/Foo.java:42;condition=x > 1;final=1;"
            "status=true/4/bad $0[x];create=1700000000.123;action=1;level=1;canary=1;"
            "expires=3600.7;expressions=[x, , y];labels={app=billing, zone=eu};frames=1");
  // The texts, flags and times are missing from this description, while the repeated parts are
  // printed even when they are empty.
  EXPECT_EQ(described(BreakpointModel()), "expressions=[];labels={};frames=0");
}

}  // namespace
}  // namespace zuraradi::zuvo
