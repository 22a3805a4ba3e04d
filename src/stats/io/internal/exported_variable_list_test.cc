/*
 * Checks how exported variables are named, quoted, registered, printed and documented, mostly
 * through string variables that register on construction and unregister at the end of their scope.
 * Output goes into an IOBuffer and is read back as one string for comparison. The cases share one
 * process-wide registry, so they look up names of their own and compare ids only with ids they
 * obtained themselves. Misuse that kills the process runs in a child, whose signal and output are
 * then examined.
 */
#include "stats/io/internal/exported_variable_list.h"

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "stats/io/internal/exported_variable.h"
#include "stats/io/internal/global_state.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using expvar::internal::GlobalState;
using StringVariable = ExportedVariable<std::string>;

std::string Contents(IOBuffer& buffer) {
  std::string text;
  DataPositionBase position(&buffer);
  // The text may be spread over several blocks, so spans are joined until Peek returns an empty
  // one.
  for (std::string_view span = position.Peek(); !span.empty(); span = position.Peek()) {
    text.append(span);
    position.Skip(span.size());
  }
  return text;
}

std::string Printed(ExportedVariableList& list) {
  IOBuffer buffer(64, 16, 0);
  list.PrintMe(&buffer);
  return Contents(buffer);
}

std::string Quoted(std::string_view text) {
  IOBuffer buffer(64, 16, 0);
  ExportedVariableList::PrintQuotedString(text, &buffer);
  return Contents(buffer);
}

TEST_CASE("Names: labels move behind a suffix; base names and hidden names") {
  struct Case {
    std::string_view name, canonical, base_name;
    bool hidden;
  } cases[] = {
      {"rpc{method=x}count", "rpccount{method=x}", "rpccount", false},
      {"a{b}", "a{b}", "a", false},
      {"a}b{", "a}b{", "a}b", false},
      {"x{a}{b}y", "xy{a}{b}", "xy", false},
      {"plain", "plain", "plain", false},
      {"hidden", "hidden", "hidden", true},
      {"hiddenthing{l=1}", "hiddenthing{l=1}", "hiddenthing", true},
      {"hidde", "hidde", "hidde", false},
  };
  // The last two rows sit on either side of the prefix rule: "hiddenthing" only has to start with
  // "hidden", while "hidde" is one letter short.
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(ExportedVariableList::CanonicalizeName(c.name), c.canonical);
    // Declared before the variable that keeps its address, so it is destroyed after it.
    const std::string value;
    StringVariable variable(c.name, &value);
    EXPECT_EQ(variable.name(), c.canonical);
    EXPECT_EQ(variable.base_name(), c.base_name);
    EXPECT_EQ(variable.hidden(), c.hidden);
  }
}

TEST_CASE("Quoted values drop double quotes and newlines") {
  struct Case {
    std::string_view text, printed;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"say\"hi\"", "sayhi"},
      {"two\n\nwords", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"end\n", "\"end\""},
      {"a\"\nb", "\"a b\""},
      {"\"\"", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    EXPECT_EQ(Quoted(c.text), c.printed);
  }
  // The flag is global to the process, so it is put back for the checks that follow. While it is
  // set, both newlines stay and only the double quote inside the text is dropped.
  FLAGS_expvar_retain_newlines_in_varz_output = true;
  EXPECT_EQ(Quoted("two\n\nwords\""), "\"two\n\nwords\"");
  FLAGS_expvar_retain_newlines_in_varz_output = false;
  IOBuffer buffer(64, 16, 0);
  // Must reach the C-string overload, which replaces null before a string_view is built from it.
  ExportedVariableList::PrintQuotedString(static_cast<const char*>(nullptr), &buffer);
  EXPECT_EQ(Contents(buffer), "(null)");
}

TEST_CASE("Lists of one name all register; removing the first keeps the name for the others") {
  const std::string a = "first";
  const std::string b = "second";
  // Held in an optional so that it can be destroyed while the second list is still registered;
  // leaving the scope would destroy the second one first.
  std::optional<StringVariable> first;
  first.emplace(std::string("test_shared_name{k=v}"), &a);
  StringVariable second(std::string("test_shared_name{k=v}"), &b);
  std::vector<ExportedVariableList*> named =
      GlobalState::Get()->ListsNamed("test_shared_name{k=v}");
  // Stops the case here on a wrong size, since the next lines index into the vector.
  REQUIRE_EQ(named.size(), 2u);
  EXPECT(named[0] == &*first);
  EXPECT(named[1] == &second);
  EXPECT_EQ(GlobalState::Get()->ListsWithBaseName("test_shared_name").size(), 2u);
  first.reset();  // frees the name string the index keys viewed
  // This lookup compares against the key's text, so it works only if the entry was re-keyed to the
  // second list's string.
  named = GlobalState::Get()->ListsNamed("test_shared_name{k=v}");
  REQUIRE_EQ(named.size(), 1u);
  EXPECT(named[0] == &second);
  const auto by_base = GlobalState::Get()->ListsWithBaseName("test_shared_name");
  REQUIRE_EQ(by_base.size(), 1u);
  EXPECT(by_base[0] == &second);
}

TEST_CASE("Registry ids are reused, the last freed first") {
  const std::string value;
  std::optional<StringVariable> x, y, z;
  x.emplace("test_id_x", &value);
  y.emplace("test_id_y", &value);
  z.emplace("test_id_z", &value);
  const int32_t x_id = x->id();
  const int32_t y_id = y->id();
  EXPECT_NE(x_id, y_id);
  // Freed ids form a stack: x's id is pushed, then y's, so the next registration takes y's and the
  // one after it x's.
  x.reset();
  y.reset();
  StringVariable again1("test_id_again1", &value);
  StringVariable again2("test_id_again2", &value);
  EXPECT_EQ(again1.id(), y_id);
  EXPECT_EQ(again2.id(), x_id);
  // No other list had this name, so its index entry went away with x.
  EXPECT(GlobalState::Get()->ListsNamed("test_id_x").empty());
}

TEST_CASE("Variables print their values: strings, functions and counters") {
  core::Mutex mutex;
  std::string value = "two words";
  // The test must not hold the mutex while printing, because PrintMe locks it.
  StringVariable by_pointer("test_print_string", &value, &mutex, EV_DOC("A string."));
  EXPECT_EQ(Printed(by_pointer), "\"two words\"");
  EXPECT_EQ(std::string_view(by_pointer.doc()), "A string.");
  // The variable keeps a pointer, not a copy, so the next print shows the new value, without
  // quotes as it holds no white space.
  value = "one";
  EXPECT_EQ(Printed(by_pointer), "one");
  StringVariable by_function("test_print_function", [] { return std::string("made"); });
  EXPECT_EQ(Printed(by_function), "made");
  EXPECT(by_function.doc() == nullptr);

  // Must outlive the exported variable below, which stores its address and calls value() at each
  // print.
  stats::ExportedAtomicCounter counter;
  ExportedMemberFunction<stats::ExportedAtomicCounter, int64_t> exported(
      "test_print_counter", &counter, &stats::ExportedAtomicCounter::value);
  counter.IncrementBy(41);
  counter.Increment();
  EXPECT_EQ(Printed(exported), "42");
}

TEST_CASE("A documentation text not made with EV_DOC is ignored with an error") {
  class Errors : public core::LogSink {
   public:
    // Copies the text into a string, so it can be checked after the sink's scope has ended.
    void Send(const core::LogEntry& entry) override { texts.emplace_back(entry.text_message()); }
    std::vector<std::string> texts;
  } errors;
  const std::string value;
  {
    // Installed before the variable is built, because the error is logged from the constructor.
    core::log_internal::ScopedLogSink sink(&errors);
    StringVariable variable("test_doc", &value, nullptr, "no marker");
    EXPECT(variable.doc() == nullptr);
  }
  REQUIRE_EQ(errors.texts.size(), 1u);
  EXPECT_EQ(errors.texts[0],
            "/varz docstrings should be created with the EV_DOC macro.  Ignoring test_doc: "
            "\"no marker\"");
}

TEST_CASE("Misused lists end the process (child process)") {
  struct Case {
    void (*body)();
    const char* text;
    bool aborted;
  } cases[] = {
      {[] {
         const std::string value;
         StringVariable variable("test_destroy_twice", &value);
         // Leaves id_ at -1, so the second call, made by the variable's destructor at the end of
         // the scope, fails the CHECK.
         variable.Destroy();
       },
       "Destroy() called twice, maybe an ODR problem.", true},
      {[] {
         signal(SIGILL, SIG_DFL);  // no report from the test framework's handler
         const std::string value;
         // The mismatch the compiler warns of is the point: a list must never be deleted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
         ExportedVariableList* list = new StringVariable("test_delete", &value);
         // The virtual destructor runs first and unregisters the list; the class's own operator
         // delete then traps.
         delete list;
#pragma GCC diagnostic pop
       },
       "", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.signaled);
    // Only the failed CHECK has to end in an abort; for the trap any fatal signal will do.
    if (c.aborted) EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

}  // namespace
