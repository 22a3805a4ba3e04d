// The structured data-visibility policy: which classes it restricts, and how its per-class answers
// follow the rules of the package, the enclosing classes and the class itself.
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

#include <jni.h>

#include <memory>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {
namespace {

using PolicyConfig = StructuredDataVisibilityPolicy::Config;

// Rules that show every question: the field "secret" is hidden by the first of two rules of that
// name, the variable "token" of run()V by the first of two method rules, and no rule of run(I)V
// exists.
PolicyConfig::Class ClassWithRules(bool invisible) {
  PolicyConfig::Class rules;
  rules.invisible = invisible;
  // The two rules for "secret" contradict each other, so a look-up in which the last rule wins
  // would give a different answer. The two entries for run()V do the same for methods.
  rules.fields = {{"secret", true}, {"secret", false}, {"open", false}};
  rules.methods = {{"run", "()V", {{"token", true}}}, {"run", "()V", {{"token", false}}}};
  return rules;
}

// Which of com/example's (or the default package's) classes Outer and Outer$Inner are configured.
struct Shape {
  bool package_invisible = false;
  bool outer = false;
  bool outer_invisible = false;
  bool outer_rules = false;
  bool inner = false;  // nested in Outer
  bool inner_invisible = false;
  bool inner_rules = false;
};

// Builds the configuration from the outside in: the package entry exists for every shape, Outer
// only when asked for, and Inner only inside Outer, so a shape with inner but not outer has no
// classes at all.
PolicyConfig MakeConfig(const std::string& package, const Shape& shape) {
  PolicyConfig config;
  // Indexing creates the entry, so the package is configured even when the function returns before
  // adding a class.
  PolicyConfig::Package& rules = config.packages[package];
  rules.invisible = shape.package_invisible;
  if (!shape.outer) return config;
  PolicyConfig::Class outer = shape.outer_rules ? ClassWithRules(shape.outer_invisible) : PolicyConfig::Class();
  // Set again because the branch without rules starts from a default class, whose flag is false.
  outer.invisible = shape.outer_invisible;
  if (shape.inner) {
    PolicyConfig::Class inner =
        shape.inner_rules ? ClassWithRules(shape.inner_invisible) : PolicyConfig::Class();
    inner.invisible = shape.inner_invisible;
    // Inner has to be in place before Outer is moved into the package below.
    outer.nested_classes.emplace("Inner", std::move(inner));
  }
  rules.classes.emplace("Outer", std::move(outer));
  return config;
}

// What GetClassVisibility gives: no restriction, a hidden class, the rules above, or a configured
// class without rules.
enum class Answer { kUnrestricted, kHidden, kRules, kNoRules };

// The answers to the questions the rules above tell apart, in a line.
std::string Describe(const DataVisibilityPolicy::Class& answer) {
  // Returned at the end of the line, so an answer that wrote a reason would change the text and
  // fail the comparison.
  std::string reason = "untouched";
  std::string text;
  auto add = [&](const char* question, bool visible) {
    text += std::string(question) + (visible ? "=shown " : "=hidden ");
  };
  add("secret", answer.IsFieldVisible("secret", 0));
  add("open", answer.IsFieldVisible("open", 0));
  add("run", answer.IsMethodVisible("run", "()V", 0));
  add("token", answer.IsVariableVisible("run", "()V", "token"));
  // The same method name with another signature: under the rules above it is shown while the
  // variable of run()V is hidden.
  add("token(I)", answer.IsVariableVisible("run", "(I)V", "token"));
  add("other", answer.IsVariableVisible("run", "()V", "other"));
  // The variable is asked about only when the field's data is visible, so "shown" stands for both
  // answers.
  add("data", answer.IsFieldDataVisible("secret", 0, &reason) &&
                  answer.IsVariableDataVisible("run", "()V", "token", &reason));
  return text + reason;
}

std::string Expected(Answer answer) {
  switch (answer) {
    case Answer::kHidden:
      // Even a hidden class answers "shown" for data, because hiding works on names and the data
      // questions do not depend on it.
      return "secret=hidden open=hidden run=hidden token=hidden token(I)=hidden other=hidden "
             "data=shown untouched";
    case Answer::kRules:
      return "secret=hidden open=shown run=shown token=hidden token(I)=shown other=shown "
             "data=shown untouched";
    case Answer::kNoRules:
      return "secret=shown open=shown run=shown token=shown token(I)=shown other=shown "
             "data=shown untouched";
    case Answer::kUnrestricted:
      // Leads to the text that the table test uses for a null answer, so both sides compare as
      // strings.
      break;
  }
  return "unrestricted";
}

TEST_CASE("The policy restricts a class by its package, enclosing classes and own rules") {
  struct Case {
    const char* name;
    const char* package;
    Shape shape;
    const char* signature;
    Answer answer;
  };
  // Flags that a row does not name stay false. The rows for a nested class hold the main
  // distinction: an Inner without an entry is unrestricted when Outer has rules but hidden when
  // Outer is invisible, because only hiding is inherited. An Inner with an empty entry gives
  // kNoRules, an answer that shows everything, and not the null of an unrestricted class.
  const Case kCases[] = {
      {"package not named", "com/example", {}, "Lorg/other/Outer;", Answer::kUnrestricted},
      {"invisible package without classes",
       "com/example",
       {.package_invisible = true},
       "Lcom/example/Outer;",
       Answer::kHidden},
      {"unconfigured class of a visible package",
       "com/example",
       {.outer = true},
       "Lcom/example/Other;",
       Answer::kUnrestricted},
      {"unconfigured class of an invisible package",
       "com/example",
       {.package_invisible = true, .outer = true, .outer_rules = true},
       "Lcom/example/Other;",
       Answer::kHidden},
      {"top-level class with rules",
       "com/example",
       {.outer = true, .outer_rules = true},
       "Lcom/example/Outer;",
       Answer::kRules},
      {"top-level class of an invisible package",
       "com/example",
       {.package_invisible = true, .outer = true, .outer_rules = true},
       "Lcom/example/Outer;",
       Answer::kHidden},
      {"nested class not configured, enclosing class with rules",
       "com/example",
       {.outer = true, .outer_rules = true},
       "Lcom/example/Outer$Inner;",
       Answer::kUnrestricted},
      {"nested class not configured, enclosing class invisible",
       "com/example",
       {.outer = true, .outer_invisible = true, .outer_rules = true},
       "Lcom/example/Outer$Inner;",
       Answer::kHidden},
      {"nested class configured: its own rules, not its enclosing class's",
       "com/example",
       {.outer = true, .outer_rules = true, .inner = true},
       "Lcom/example/Outer$Inner;",
       Answer::kNoRules},
      {"nested class with rules",
       "com/example",
       {.outer = true, .inner = true, .inner_rules = true},
       "Lcom/example/Outer$Inner;",
       Answer::kRules},
      {"nested class of an invisible package",
       "com/example",
       {.package_invisible = true, .outer = true, .inner = true, .inner_rules = true},
       "Lcom/example/Outer$Inner;",
       Answer::kHidden},
      {"nested class of an invisible enclosing class",
       "com/example",
       {.outer = true, .outer_invisible = true, .inner = true, .inner_rules = true},
       "Lcom/example/Outer$Inner;",
       Answer::kHidden},
      {"invisible nested class",
       "com/example",
       {.outer = true, .inner = true, .inner_invisible = true, .inner_rules = true},
       "Lcom/example/Outer$Inner;",
       Answer::kHidden},
      {"a package does not cover its sub-packages",
       "com/example",
       {.package_invisible = true},
       "Lcom/example/sub/Outer;",
       Answer::kUnrestricted},
      {"default package", "", {.outer = true, .outer_rules = true}, "LOuter;", Answer::kRules},
      {"the default package is no other package",
       "",
       {.package_invisible = true},
       "Lcom/example/Outer;",
       Answer::kUnrestricted},
      {"array class",
       "com/example",
       {.package_invisible = true},
       "[Lcom/example/Outer;",
       Answer::kUnrestricted},
      {"primitive type", "", {.package_invisible = true}, "I", Answer::kUnrestricted},
      {"signature without a name", "", {.package_invisible = true}, "L;", Answer::kUnrestricted},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.name);
    // A new policy for each row, so nothing carries over from the row before.
    StructuredDataVisibilityPolicy policy;
    policy.SetConfig(MakeConfig(c.package, c.shape));
    std::unique_ptr<DataVisibilityPolicy::Class> answer =
        policy.GetClassVisibilityBySignature(c.signature);
    // Null is handled first, since Describe needs an answer to ask.
    EXPECT_EQ(answer == nullptr ? "unrestricted" : Describe(*answer), Expected(c.answer));
  }
}

TEST_CASE("A new policy restricts nothing and reports a setup error only when it carries one") {
  StructuredDataVisibilityPolicy policy;
  EXPECT(policy.GetClassVisibilityBySignature("Lcom/example/Outer;") == nullptr);
  // A known starting value shows that the string is left alone when there is no error.
  std::string error = "untouched";
  EXPECT_FALSE(policy.HasSetupError(&error));
  EXPECT_EQ(error, "untouched");

  PolicyConfig config = MakeConfig("com/example", {.package_invisible = true});
  // An error and usable rules are put into one configuration, to show that neither suppresses the
  // other.
  config.setup_error = "Failed to parse data visibility configuration file";
  policy.SetConfig(std::move(config));
  EXPECT(policy.HasSetupError(&error));
  EXPECT_EQ(error, "Failed to parse data visibility configuration file");
  // The rules read still apply.
  EXPECT(policy.GetClassVisibilityBySignature("Lcom/example/Outer;") != nullptr);
}

TEST_CASE("The policy asks the JVM for a class's signature (JVM)") {
  testing::DebuggerTestEnv();
  testing::ScopedLocalFrame frame;
  PolicyConfig config;
  PolicyConfig::Class subjects;
  // Indexing creates the nested entry, and only that entry is marked; Subjects itself stays
  // visible and without rules.
  subjects.nested_classes["BadToString"].invisible = true;
  // Keys are internal names with slashes, matching the signature that the JVM gives for a class.
  config.packages["com/vornel/zuvotest"].classes.emplace("Subjects", std::move(subjects));
  StructuredDataVisibilityPolicy policy;
  policy.SetConfig(std::move(config));

  JavaClass hidden, shown, array;
  // JNI takes the binary name, in which '$' separates the nested class; the policy splits at the
  // same character.
  REQUIRE(hidden.FindWithJNI("com/vornel/zuvotest/Subjects$BadToString"));
  REQUIRE(shown.FindWithJNI("com/vornel/zuvotest/Subjects"));
  REQUIRE(array.FindWithJNI("[Lcom/vornel/zuvotest/Subjects;"));
  // Goes through the signature Lcom/vornel/zuvotest/Subjects$BadToString; and so takes two passes
  // of the look-up, one for each component.
  std::unique_ptr<DataVisibilityPolicy::Class> answer = policy.GetClassVisibility(hidden.get());
  REQUIRE(answer != nullptr);
  EXPECT_EQ(Describe(*answer), Expected(Answer::kHidden));
  answer = policy.GetClassVisibility(shown.get());
  // Subjects is configured, so it gets an answer object although nothing about it is restricted.
  REQUIRE(answer != nullptr);
  EXPECT_EQ(Describe(*answer), Expected(Answer::kNoRules));
  // The array's signature begins with '[', so it gets no answer even though its element class is
  // configured.
  EXPECT(policy.GetClassVisibility(array.get()) == nullptr);
}

}  // namespace
}  // namespace zuraradi::zuvo
