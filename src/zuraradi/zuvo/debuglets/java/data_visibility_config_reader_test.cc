// The data-visibility configuration reader: copies of the resource merged in the order of their
// texts, packages by either spelling, hiding as an "or", nested classes at any depth, and a copy
// that does not parse.
#include "zuraradi/zuvo/debuglets/java/data_visibility_config_reader.h"

#include <set>
#include <string>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_sink.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

namespace zuraradi::zuvo {
namespace {

using VisibilityConfig = StructuredDataVisibilityPolicy::Config;

// Serves the copies it holds for the rules' resource, nothing for any other.
class ResourceLookup : public ClassPathLookup {
 public:
  // Moving the copies into a set sorts them and drops duplicates, whatever order a test lists them
  // in.
  explicit ResourceLookup(std::vector<std::string> copies)
      : copies_(copies.begin(), copies.end()) {}
  void ResolveSourceLocation(const std::string&, int, ResolvedSourceLocation*) override {}
  std::vector<std::string> FindClassesByName(const std::string&) override { return {}; }
  std::string ComputeDebuggeeUniquifier(const std::string&) override { return ""; }
  // Records each path asked for, so that Read can check the number of reads.
  std::set<std::string> ReadApplicationResource(const std::string& path) override {
    asked.push_back(path);
    if (path != "META-INF/metadata/vespr-debugger-invisible.qdf") return {};
    return copies_;
  }
  std::vector<std::string> asked;

 private:
  std::set<std::string> copies_;
};

// Collects the texts of WARNING entries while it lives. It registers itself on construction and
// must unregister on destruction, or the log would keep a pointer to a dead object.
class ConfigWarningCapture : public core::LogSink {
 public:
  ConfigWarningCapture() { core::log_internal::AddLogSink(this); }
  ~ConfigWarningCapture() override { core::log_internal::RemoveLogSink(this); }
  void Send(const core::LogEntry& entry) override {
    if (entry.log_severity() == core::LogSeverity::kWarning) {
      texts.emplace_back(entry.text_message());
    }
  }
  std::vector<std::string> texts;
};

// Runs the reader over the given copies and requires that it asked for exactly one resource.
VisibilityConfig Read(std::vector<std::string> copies) {
  ResourceLookup lookup(std::move(copies));
  VisibilityConfig config = ReadProtoDataVisibilityConfiguration(&lookup);
  REQUIRE_EQ(lookup.asked.size(), 1u);
  return config;
}

// The field rules of a class as "name=invisible" words.
std::string FieldRules(const VisibilityConfig::Class& rules) {
  std::string text;
  for (const VisibilityConfig::Field& field : rules.fields) {
    text += field.name + "=" + (field.invisible ? "1" : "0") + " ";
  }
  return text;
}

// The method rules as name, signature and variables in parentheses, so "run" with "()V" and a
// hidden "token" reads "run()V(token=1 ) ".
std::string MethodRules(const VisibilityConfig::Class& rules) {
  std::string text;
  for (const VisibilityConfig::Method& method : rules.methods) {
    text += method.name + method.signature + "(";
    for (const VisibilityConfig::Variable& variable : method.variables) {
      text += variable.name + "=" + (variable.invisible ? "1" : "0") + " ";
    }
    text += ") ";
  }
  return text;
}

// Covers no copy at all, an empty copy and a copy with just a comment; the last two parse as a
// configuration without packages.
TEST_CASE("Without the resource the configuration is empty and carries no setup error") {
  for (const std::vector<std::string>& copies :
       {std::vector<std::string>{}, std::vector<std::string>{""},
        std::vector<std::string>{"# only a comment\n"}}) {
    CAPTURE(copies.size());
    const VisibilityConfig config = Read(copies);
    EXPECT(config.packages.empty());
    EXPECT_FALSE(config.setup_error.has_value());
  }
}

TEST_CASE("Copies merge in the order of their texts; identical copies count once") {
  // The two texts first differ after "com", where '.' sorts before '/', so this one is merged
  // first.
  const std::string first =
      "packages { binary_name: \"com.example.app\" classes { name: \"Outer\" "
      "fields { name: \"secret\" invisible: true } } }";
  const std::string second =
      "packages { binary_name: \"com/example/app\" classes { name: \"Outer\" "
      "fields { name: \"secret\" invisible: false } fields { name: \"other\" invisible: true } "
      "methods { name: \"run\" signature: \"()V\" variables { name: \"token\" invisible: true } }"
      " } }";
  // The copy whose text sorts first ("packages { binary_name: \"com.") comes first.
  REQUIRE(first < second);
  // Passed in the wrong order and with a duplicate; the set behind the lookup puts that right
  // before the reader sees it.
  const VisibilityConfig config = Read({second, first, first});
  REQUIRE_EQ(config.packages.size(), 1u);
  const VisibilityConfig::Package& package = config.packages.at("com/example/app");
  REQUIRE_EQ(package.classes.size(), 1u);
  const VisibilityConfig::Class& outer = package.classes.at("Outer");
  // Both rules for "secret" are kept, the first copy's ahead of the second's. A duplicate that
  // counted twice would show another "secret=1".
  EXPECT_EQ(FieldRules(outer), "secret=1 secret=0 other=1 ");
  EXPECT_EQ(MethodRules(outer), "run()V(token=1 ) ");
  EXPECT_FALSE(config.setup_error.has_value());

  // The first rule of a name decides in the policy.
  StructuredDataVisibilityPolicy policy;
  policy.SetConfig(config);
  auto answers = policy.GetClassVisibilityBySignature("Lcom/example/app/Outer;");
  REQUIRE(answers != nullptr);
  EXPECT_FALSE(answers->IsFieldVisible("secret", 0));
  EXPECT_FALSE(answers->IsFieldVisible("other", 0));
  EXPECT_FALSE(answers->IsVariableVisible("run", "()V", "token"));
  // The variable rule belongs to "()V"; the overload taking an int has no rule, so its "token"
  // stays visible.
  EXPECT(answers->IsVariableVisible("run", "(I)V", "token"));
}

TEST_CASE("Hiding is an or over copies, for packages and classes at any depth") {
  // The second entry for "a.b" leaves `invisible` unset, which must not undo the hiding by the
  // first.
  const std::string hides =
      "packages { binary_name: \"a.b\" invisible: true classes { name: \"C\" invisible: true "
      "nested_classes { name: \"D\" nested_classes { name: \"E\" invisible: true } } } }\n"
      "packages { binary_name: \"a.b\" }";
  const std::string shows =
      "packages { binary_name: \"a.b\" invisible: false classes { name: \"C\" invisible: false "
      "nested_classes { name: \"D\" fields { name: \"f\" invisible: true } nested_classes { name: "
      "\"E\" invisible: false fields { name: \"g\" } } } } }";
  // Both orders are listed, though the lookup sorts them alike; the outcome must be the same.
  for (const std::vector<std::string>& copies :
       {std::vector<std::string>{hides, shows}, std::vector<std::string>{shows, hides}}) {
    const VisibilityConfig config = Read(copies);
    const VisibilityConfig::Package& package = config.packages.at("a/b");
    EXPECT(package.invisible);
    const VisibilityConfig::Class& c = package.classes.at("C");
    EXPECT(c.invisible);
    const VisibilityConfig::Class& d = c.nested_classes.at("D");
    // D sits between the hidden C and the hidden E yet stays false: merging does not spread a flag
    // to nested or enclosing classes.
    EXPECT_FALSE(d.invisible);
    EXPECT_EQ(FieldRules(d), "f=1 ");
    const VisibilityConfig::Class& e = d.nested_classes.at("E");
    EXPECT(e.invisible);
    // A field rule without `invisible` is still recorded, with the flag false.
    EXPECT_EQ(FieldRules(e), "g=0 ");
  }
}

TEST_CASE("A package's name changes only its dots") {
  // Three odd names: one with spaces around it, the empty name of the default package and one
  // ending in a star.
  const VisibilityConfig config =
      Read({"packages { binary_name: \" x.y \" } packages { binary_name: \"\" classes { name: "
            "\"Main\" invisible: true } } packages { binary_name: \"p.*\" invisible: true }"});
  std::string keys;
  for (const auto& [key, package] : config.packages) keys += "[" + key + "]";
  // The spaces survive and the star is kept as an ordinary character; only dots became slashes.
  // The keys come in sorted order, the empty one first.
  EXPECT_EQ(keys, "[][ x/y ][p/*]");
  StructuredDataVisibilityPolicy policy;
  policy.SetConfig(config);
  // A signature without a slash belongs to the default package, whose key is the empty string.
  auto main_answers = policy.GetClassVisibilityBySignature("LMain;");
  REQUIRE(main_answers != nullptr);
  // No rule names this method; it is hidden because its whole class is.
  EXPECT_FALSE(main_answers->IsMethodVisible("main", "([Ljava/lang/String;)V", 0));
  EXPECT(policy.GetClassVisibilityBySignature("Lp/q/R;") == nullptr);
}

TEST_CASE("A copy that does not parse adds nothing, warns once and sets the setup error") {
  const std::string good = "packages { binary_name: \"ok\" invisible: true }";
  // Three ways to fail: a missing closing brace, a value that is no boolean and a field the schema
  // does not have.
  for (const std::string& bad :
       {std::string("packages { binary_name: \"broken\" invisible: true "),
        std::string("packages { binary_name: \"broken\" invisible: maybe }"),
        std::string("packages { binary_name: \"broken\" colour: 1 }")}) {
    CAPTURE(bad);
    ConfigWarningCapture capture;
    // "broken" sorts before "ok", so the bad copy is read first and the good one must still be
    // merged after it.
    const VisibilityConfig config = Read({bad, good});
    // Even though the package name came before the faulty part of the text, nothing of that copy
    // may remain.
    EXPECT_EQ(config.packages.count("broken"), 0u);
    EXPECT_EQ(config.packages.count("ok"), 1u);
    REQUIRE(config.setup_error.has_value());
    EXPECT_EQ(*config.setup_error, "Failed to parse data visibility configuration file");
    // Counts just the reader's own message, so an unrelated warning cannot upset the result.
    size_t warnings = 0;
    for (const std::string& text : capture.texts) {
      warnings += text == "Failed to parse data visibility configuration file" ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u);
    StructuredDataVisibilityPolicy policy;
    policy.SetConfig(config);
    std::string error;
    // The policy passes on the error of the configuration it was given.
    EXPECT(policy.HasSetupError(&error));
    EXPECT_EQ(error, "Failed to parse data visibility configuration file");
  }
}

TEST_CASE("MergeClass appends rules after those already there") {
  configuration::Class rule;
  rule.set_name("C");
  rule.set_invisible(false);
  configuration::Field* field = rule.add_fields();
  field->set_name("b");
  field->set_invisible(true);
  configuration::Method* method = rule.add_methods();
  method->set_name("m");
  method->set_signature("()V");
  // `invisible` is left unset, so the variable shows up below as "v=0".
  method->add_variables()->set_name("v");
  rule.add_nested_classes()->set_name("N");
  VisibilityConfig::Class target;
  // Already hidden, while the rule says visible: merging must not reveal the class.
  target.invisible = true;
  target.fields = {{"a", false}};
  target.methods = {{"m", "()V", {}}};
  MergeClass(rule, &target);
  // Merging the same rule twice shows which parts accumulate: field and method rules double, while
  // the nested class N stays a single entry.
  MergeClass(rule, &target);
  EXPECT(target.invisible);
  EXPECT_EQ(FieldRules(target), "a=0 b=1 b=1 ");
  // The method that was there keeps its empty variable list; the rule's "m()V" is added beside it,
  // not folded into it.
  EXPECT_EQ(MethodRules(target), "m()V() m()V(v=0 ) m()V(v=0 ) ");
  REQUIRE_EQ(target.nested_classes.size(), 1u);
  EXPECT_FALSE(target.nested_classes.at("N").invisible);
}

}  // namespace
}  // namespace zuraradi::zuvo
