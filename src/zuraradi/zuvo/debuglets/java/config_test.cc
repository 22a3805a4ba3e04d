// Method rules and quotas: the rule lookup over hand-built configurations, the builder, the
// debugger's default configuration from its flags, and the splitting of the flags' texts.
#include "zuraradi/zuvo/debuglets/java/config.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/flags/reflection.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/pre_call_hooks.h"

namespace zuraradi::zuvo {
namespace {

using Action = Config::Method::Action;
using QuotaType = Config::MethodCallQuotaType;

// The order matters: entry i is paired with the flags at 2i and 2i + 1 of
// SafeCallerFlagsSaver::kQuotaFlags when the quotas are checked against the flags.
constexpr QuotaType kAllQuotaTypes[] = {QuotaType::Expression, QuotaType::PrettyPrinters,
                                        QuotaType::DynamicLog};

// Sets just the fields that the lookup reads, plus the action. The hook, new_objects_only and
// result_is_new_object keep their defaults of null and false. An empty name or signature makes the
// rule match any name or any overload.
Config::Method MakeRuleForConfigTest(std::string name, std::string signature, Action action,
                                     bool applies_to_subclasses) {
  Config::Method rule;
  rule.name = std::move(name);
  rule.signature = std::move(signature);
  rule.action = action;
  rule.applies_to_subclasses = applies_to_subclasses;
  return rule;
}

// Puts back every flag of the default configuration that a test changes.
class SafeCallerFlagsSaver {
 public:
  // Runs when the test case's scope is left, so the values a test sets do not leak into the tests
  // that follow it.
  ~SafeCallerFlagsSaver() {
    core::SetFlag(&FLAGS_enable_safe_caller, enable_safe_caller_);
    core::SetFlag(&FLAGS_enable_msg_to_string, enable_msg_to_string_);
    core::SetFlag(&FLAGS_extra_allowed_methods, extra_allowed_methods_);
    core::SetFlag(&FLAGS_extra_blocked_methods, extra_blocked_methods_);
    core::SetFlag(&FLAGS_extra_whitelisted_classes, extra_whitelisted_classes_);
    // quotas_ was filled by walking kQuotaFlags in order, so the same index names the same flag in
    // both.
    for (size_t i = 0; i < std::size(kQuotaFlags); ++i) core::SetFlag(kQuotaFlags[i], quotas_[i]);
  }

  // Two flags for each quota type, classes first and instructions second, with the types in the
  // order of kAllQuotaTypes. The quota test computes its expected numbers from these positions, so
  // a new or moved entry changes them. Being static, the list can be used by a test without going
  // through its saver object.
  static inline core::Flag<int>* const kQuotaFlags[] = {
      &FLAGS_expression_max_classes_load_quota,
      &FLAGS_expression_max_interpreter_instructions_quota,
      &FLAGS_pretty_printers_max_classes_load_quota,
      &FLAGS_pretty_printers_max_interpreter_instructions_quota,
      &FLAGS_dynamic_log_max_classes_load_quota,
      &FLAGS_dynamic_log_max_interpreter_instructions_quota,
  };

 private:
  // The default member initializers read the flags while the saver is being constructed. A test
  // must therefore declare its saver before its first SetFlag call, or the changed value would be
  // saved and later put back as if it were the old one.
  const bool enable_safe_caller_ = core::GetFlag(FLAGS_enable_safe_caller);
  const bool enable_msg_to_string_ = core::GetFlag(FLAGS_enable_msg_to_string);
  const std::string extra_allowed_methods_ = core::GetFlag(FLAGS_extra_allowed_methods);
  const std::string extra_blocked_methods_ = core::GetFlag(FLAGS_extra_blocked_methods);
  const std::string extra_whitelisted_classes_ = core::GetFlag(FLAGS_extra_whitelisted_classes);
  // The lambda is called on the spot, which lets the vector be filled in a loop and still be
  // const.
  const std::vector<int> quotas_ = [] {
    std::vector<int> values;
    for (core::Flag<int>* flag : kQuotaFlags) values.push_back(core::GetFlag(*flag));
    return values;
  }();
};

// Each case names a call and the one rule that must govern it. The result is compared by address,
// so the test proves which entry was picked and not merely that an equal one was.
TEST_CASE("Config::GetMethodRule picks the governing rule") {
  const std::string kObject = "Ljava/lang/Object;";
  const std::string kList = "Ljava/util/ArrayList;";
  const std::string kOwn = "Lcom/x/Own;";      // rules of its own, none for toString
  const std::string kPlain = "Lcom/x/Plain;";  // no rules
  const std::string kMyList = "Lcom/x/MyList;";
  // This is the signature of toString, not its name; the cases pass the two separately.
  const std::string kToString = "()Ljava/lang/String;";

  Config::Method default_rule;
  default_rule.action = Action::Interpret;
  // Object's rules end with a block rule as the extra flags append it: for any name, no
  // applies_to_subclasses.
  std::unique_ptr<Config> config =
      Config::Builder()
          .SetClassConfig(kObject,
                          {MakeRuleForConfigTest("toString", kToString, Action::Allow, true),
                           MakeRuleForConfigTest("hashCode", "()I", Action::Allow, true),
                           MakeRuleForConfigTest("wait", "()V", Action::Block, true),
                           MakeRuleForConfigTest("toString", "", Action::Block, false)})
          .SetClassConfig(kList, {MakeRuleForConfigTest("size", "", Action::Allow, false),
                                  MakeRuleForConfigTest("", "()Z", Action::Block, false)})
          .SetClassConfig(kOwn, {MakeRuleForConfigTest("hashCode", "()I", Action::Interpret, false),
                                 MakeRuleForConfigTest("helper", "", Action::Allow, false)})
          .SetDefaultMethodRule(default_rule)
          .Build();
  // A reference to the Config's own map. The expected addresses must come from this map, since a
  // copy would hold the same rules at other addresses.
  const auto& classes = config->classes();

  struct Expected {
    std::string key;  // empty: the default rule
    // Position in the class's rule vector, counted in the order given to SetClassConfig. It is not
    // read when key is empty.
    size_t index = 0;
  };
  // Two cases traced: toString with (I) on Object skips rule 0, whose signature differs, then
  // rules 1 and 2, whose names differ, and stops at rule 3, which takes any signature. The same
  // call on Plain finds no rules for Plain, goes on to Object's, and there rule 3 matches but
  // lacks applies_to_subclasses, so the default rule is the answer.
  const struct {
    const char* what;
    // The class that declares the running implementation. When it equals object_class, the
    // object's class either declares or overrides the method, and no other class's rules are
    // consulted.
    std::string method_class;
    std::string object_class;
    std::string name;
    std::string signature;
    Expected expected;
  } kCases[] = {
      {"inherited toString, rule with applies_to_subclasses", kObject, kPlain, "toString",
       kToString, {kObject, 0}},
      {"overridden toString", kPlain, kPlain, "toString", kToString, {}},
      {"toString on Object itself", kObject, kObject, "toString", kToString, {kObject, 0}},
      {"other toString overload on Object: the later any-signature rule", kObject, kObject,
       "toString", "(I)Ljava/lang/String;", {kObject, 3}},
      {"other toString overload inherited: the later rule lacks applies_to_subclasses", kObject,
       kPlain, "toString", "(I)Ljava/lang/String;", {}},
      {"own class's rule wins over the declaring class's", kObject, kOwn, "hashCode", "()I",
       {kOwn, 0}},
      {"own class has rules, none match: the declaring class's", kObject, kOwn, "toString",
       kToString, {kObject, 0}},
      {"own class's rule for a method declared higher up", kObject, kOwn, "helper", "(J)V",
       {kOwn, 1}},
      {"size on ArrayList", kList, kList, "size", "()I", {kList, 0}},
      {"size on a subclass of ArrayList", kList, kMyList, "size", "()I", {}},
      {"rule with any name, one signature", kList, kList, "isEmpty", "()Z", {kList, 1}},
      {"rule with any name, other signature", kList, kList, "get", "(I)Ljava/lang/Object;", {}},
      {"names compare case-sensitively", kObject, kObject, "ToString", kToString, {}},
      {"signatures compare exactly", kObject, kObject, "hashCode", "()J", {}},
      {"wait blocked on a subclass", kObject, kPlain, "wait", "()V", {kObject, 2}},
      {"unknown classes", "Lcom/x/A;", "Lcom/x/B;", "f", "()V", {}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.what);
    const Config::Method* rule =
        config->GetMethodRule(c.method_class, c.object_class, c.name, c.signature);
    // Checked separately because null would mean the lookup broke its promise to return at least
    // the default rule, which is a different failure from picking the wrong rule.
    REQUIRE(rule != nullptr);
    // Object has two rules named toString, at 0 and 3, so a comparison of names could not tell
    // them apart, while addresses can. The at call throws for a key that was never configured,
    // which exposes a mistyped table entry.
    const Config::Method* expected = c.expected.key.empty()
                                         ? &config->default_rule()
                                         : &classes.at(c.expected.key)[c.expected.index];
    EXPECT_EQ(rule, expected);
  }
}

// The first half checks the state before any setter has run. The second half checks that a
// repeated SetClassConfig drops the earlier rules, and that setting two quotas leaves the third
// alone.
TEST_CASE("Config::Builder starts empty and each setter replaces") {
  // The builder is a temporary that dies at the end of this statement. The Config outlives it
  // because Build moves ownership into the returned pointer.
  std::unique_ptr<Config> empty = Config::Builder().Build();
  EXPECT(empty->classes().empty());
  EXPECT_EQ(empty->default_rule().action, Action::Block);
  EXPECT(empty->default_rule().name.empty());
  EXPECT(!empty->default_rule().pre_call);
  for (QuotaType type : kAllQuotaTypes) {
    EXPECT_EQ(empty->quota(type).max_classes_load, 0);
    EXPECT_EQ(empty->quota(type).max_interpreter_instructions, 0);
  }
  // Both classes are the same and have no rules, so the lookup takes its early return. The result
  // must be the address of the Config's own default rule.
  EXPECT_EQ(empty->GetMethodRule("La;", "La;", "f", "()V"), &empty->default_rule());

  // La; is configured twice on purpose. If the second call appended, the class would end up with
  // f, g and h; since it replaces, h alone is left. The quota pairs are all different, so a value
  // stored under the wrong type or in the wrong field would show.
  std::unique_ptr<Config> config =
      Config::Builder()
          .SetClassConfig("La;", {MakeRuleForConfigTest("f", "", Action::Allow, false),
                                  MakeRuleForConfigTest("g", "", Action::Allow, false)})
          .SetClassConfig("La;", {MakeRuleForConfigTest("h", "", Action::Interpret, false)})
          .SetQuota(QuotaType::PrettyPrinters, {7, 700})
          .SetQuota(QuotaType::DynamicLog, {9, 900})
          .Build();
  // The size must be right before the next line indexes element 0, which would be undefined
  // behaviour on an empty vector.
  REQUIRE_EQ(config->classes().at("La;").size(), 1u);
  EXPECT_EQ(config->classes().at("La;")[0].name, "h");
  // Expression was never set, so it still has the zero that the quota array starts with.
  EXPECT_EQ(config->quota(QuotaType::Expression).max_classes_load, 0);
  EXPECT_EQ(config->quota(QuotaType::PrettyPrinters).max_classes_load, 7);
  EXPECT_EQ(config->quota(QuotaType::PrettyPrinters).max_interpreter_instructions, 700);
  EXPECT_EQ(config->quota(QuotaType::DynamicLog).max_classes_load, 9);
  EXPECT_EQ(config->quota(QuotaType::DynamicLog).max_interpreter_instructions, 900);
}

// The cases fix how empty pieces are treated. Empty pieces at the start and in the middle are
// kept, but nothing is added after a final colon: "a:" gives one piece and "::" gives two, not
// three. An empty text gives no pieces at all, which is what makes an empty flag add no rules.
TEST_CASE("SplitString splits at every ':'") {
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } kCases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a::b", {"a", "", "b"}},
      {"a:", {"a"}},
      {":a", {"", "a"}},
      {"::", {"", ""}},
      {"java/lang/A#f:java/lang/B#g", {"java/lang/A#f", "java/lang/B#g"}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.text);
    EXPECT_EQ(SplitString(c.text), c.pieces);
  }
}

// Text after the first '#' belongs to the method name even if it contains another '#', so "x#y#z"
// gives x and y#z. Without any '#' both parts come back empty, and the text is not taken as a
// class name. A later test relies on this for flag pieces that lack a '#'.
TEST_CASE("SplitMethod splits at the first '#'") {
  const struct {
    const char* text;
    const char* class_name;
    const char* method_name;
  } kCases[] = {
      {"x#y#z", "x", "y#z"},     {"com/x/A#f", "com/x/A", "f"}, {"com/x/A", "", ""},
      {"", "", ""},              {"#f", "", "f"},               {"com/x/A#", "com/x/A", ""},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.text);
    const auto [class_name, method_name] = SplitMethod(c.text);
    EXPECT_EQ(class_name, c.class_name);
    EXPECT_EQ(method_name, c.method_name);
  }
}

// Builds one Config with the safe caller on and one with it off, from the same quota flags. This
// shows that the switch alone decides whether the default rule interprets and whether the quota
// flags count.
TEST_CASE("DefaultConfig follows enable_safe_caller and the quota flags") {
  SafeCallerFlagsSaver saver;
  // Six different values, so that a quota read from the wrong flag shows.
  for (size_t i = 0; i < std::size(SafeCallerFlagsSaver::kQuotaFlags); ++i) {
    // The flags get 11, 22, 33, 44, 55 and 66 in list order.
    core::SetFlag(SafeCallerFlagsSaver::kQuotaFlags[i], static_cast<int>(11 * (i + 1)));
  }

  core::SetFlag(&FLAGS_enable_safe_caller, true);
  std::unique_ptr<Config> on = DefaultConfig();
  EXPECT_EQ(on->default_rule().action, Action::Interpret);
  EXPECT(on->default_rule().name.empty());
  EXPECT(on->default_rule().signature.empty());
  // InterpretAll is called again under each setting because the action of the rule it makes
  // depends on the flag at the time of the call.
  EXPECT_EQ(InterpretAll().action, Action::Interpret);
  for (size_t i = 0; i < std::size(kAllQuotaTypes); ++i) {
    CAPTURE(i);
    // Type i takes its class quota from flag 2i and its instruction quota from flag 2i + 1. With
    // 11 * (index + 1) in each flag that is 22i + 11 and 22i + 22: for PrettyPrinters, where i is
    // 1, the values are 33 and 44.
    EXPECT_EQ(on->quota(kAllQuotaTypes[i]).max_classes_load, static_cast<int>(22 * i + 11));
    EXPECT_EQ(on->quota(kAllQuotaTypes[i]).max_interpreter_instructions,
              static_cast<int>(22 * i + 22));
  }

  core::SetFlag(&FLAGS_enable_safe_caller, false);
  std::unique_ptr<Config> off = DefaultConfig();
  EXPECT_EQ(off->default_rule().action, Action::Block);
  EXPECT_EQ(InterpretAll().action, Action::Block);
  // The quota flags still hold 11 to 66 here, so the zeros show that a disabled safe caller
  // ignores them and does not merely read small values.
  for (QuotaType type : kAllQuotaTypes) {
    EXPECT_EQ(off->quota(type).max_classes_load, 0);
    EXPECT_EQ(off->quota(type).max_interpreter_instructions, 0);
  }
  // A built Config keeps what the flags said when it was built.
  EXPECT_EQ(on->default_rule().action, Action::Interpret);
}

// Pins text that users of the command line see. Renaming a flag or changing its default or help
// text makes this test fail, so the table has to be changed along with the definition.
TEST_CASE("The safe-call flags are registered with their names, defaults and help texts") {
  const struct {
    const char* name;
    const char* default_value;
    // Null means that the help text is not compared; the name and default are still checked.
    const char* help;
  } kFlags[] = {
      {"enable_safe_caller", "true", "Allows any method without side effects in expressions"},
      {"extra_allowed_methods", "", "Additional methods to allowed for testing purposes"},
      {"extra_blocked_methods", "", "Additional methods to block for testing purposes"},
      {"extra_whitelisted_classes", "",
       "Internal names of additional classes to allow for testing purposes"},
      {"expression_max_classes_load_quota", "5",
       "Maximum number of classes that the VureDodu interpreter is allowed to load while "
       "evaluating a single breakpoint expression"},
      {"expression_max_interpreter_instructions_quota", "1000",
       "Maximum number of instructions that the VureDodu interpreter is allowed to execute while "
       "evaluating a single breakpoint expression"},
      {"pretty_printers_max_classes_load_quota", "5",
       "Maximum number of classes that the VureDodu interpreter is allowed to load while "
       "formatting some well known data structures"},
      {"pretty_printers_max_interpreter_instructions_quota", "1000",
       "Maximum number of instructions that the VureDodu interpreter is allowed to execute while "
       "formatting some well known data structures"},
      {"dynamic_log_max_classes_load_quota", "5",
       "Maximum number of classes that the VureDodu interpreter is allowed to load while "
       "evaluating all expressions in a single dynamic log statement"},
      {"dynamic_log_max_interpreter_instructions_quota", "1000",
       "Maximum number of instructions that the VureDodu interpreter is allowed to execute while "
       "evaluating all expressions in a single dynamic log statement"},
      {"safe_caller_max_array_elements", "65536",
       "Maximum allowed size of the array to copy or allocate in safe caller(copying or "
       "allocating larger arrays is considered to be too expensive and will be blocked)"},
      {"safe_caller_max_interpreter_stack_depth", "20",
       "Maximum stack depth that safe caller will allow"},
      {"enable_vespr_debugger_vuredodu_interpret_all", "true", nullptr},
      {"enable_msg_to_string", "false",
       "Enables using toString() in expressions for Message objects, currently experimental"},
  };
  for (const auto& f : kFlags) {
    CAPTURE(f.name);
    // The lookup is by name at run time, so it depends on the flag's definition being linked into
    // the test, and a renamed flag shows up as a null result here instead of a compile error.
    const core::CommandLineFlag* flag = core::FindCommandLineFlag(f.name);
    REQUIRE(flag != nullptr);
    // The default is compared as text, which is why numbers and booleans are written as strings in
    // the table.
    EXPECT_EQ(flag->DefaultValue(), f.default_value);
    if (f.help != nullptr) EXPECT_EQ(flag->Help(), f.help);
  }
}

// Follows the three extra flags through both stages: first the table from DefaultMethodsConfig,
// keyed by internal names such as com/x/A, then the Config from DefaultConfig, keyed by signatures
// such as Lcom/x/A;.
TEST_CASE("The extra flags append rules after a class's own and log each at verbosity 1") {
  SafeCallerFlagsSaver saver;
  core::SetFlag(&FLAGS_enable_safe_caller, true);
  // The colon separates two entries and the '#' separates class from method in each. Class A also
  // appears in the block flag below, so its rules come from two flags.
  core::SetFlag(&FLAGS_extra_allowed_methods, std::string("com/x/A#f:com/x/B#g"));
  core::SetFlag(&FLAGS_extra_blocked_methods, std::string("com/x/A#h"));
  core::SetFlag(&FLAGS_extra_whitelisted_classes, std::string("com/x/C"));

  ::testing::LogRecords logs({"default_config.cc"}, "default_config=1");
  const std::map<std::string, std::vector<Config::Method>> table = DefaultMethodsConfig();
  // The lines must come in the order allow, block, allow-all, which is also the order in which
  // rules are appended. As the first match wins in a lookup, an allow entry is tried before a
  // block entry for the same class.
  EXPECT_EQ(logs.Take(), (std::vector<std::string>{
                             "V1 Adding allow rule for class com/x/A, method f",
                             "V1 Adding allow rule for class com/x/B, method g",
                             "V1 Adding block rule for class com/x/A, method h",
                             "V1 Adding allow-all rule for class com/x/C",
                         }));

  const struct {
    const char* class_name;
    // Listed in the order in which the lookup will try them. The empty name under com/x/C stands
    // for any method of that class.
    std::vector<std::pair<std::string, Action>> rules;  // (name, action)
  } kExpected[] = {
      {"com/x/A", {{"f", Action::Allow}, {"h", Action::Block}}},
      {"com/x/B", {{"g", Action::Allow}}},
      {"com/x/C", {{"", Action::Allow}}},
  };
  for (const auto& e : kExpected) {
    CAPTURE(e.class_name);
    // The entry must exist before at is called, and the sizes must agree before the loop indexes
    // both vectors with the same i.
    REQUIRE(table.count(e.class_name) == 1);
    const std::vector<Config::Method>& rules = table.at(e.class_name);
    REQUIRE_EQ(rules.size(), e.rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].name, e.rules[i].first);
      EXPECT_EQ(rules[i].action, e.rules[i].second);
      // The flags have no syntax for a signature, so each of these rules covers every overload of
      // its method.
      EXPECT(rules[i].signature.empty());
      EXPECT(!rules[i].pre_call);
      // With this flag false, a class named in an extra flag does not open or close the method for
      // objects of its subclasses. The lookup for com/x/Sub below depends on it.
      EXPECT_FALSE(rules[i].applies_to_subclasses);
      EXPECT_FALSE(rules[i].new_objects_only);
      EXPECT_FALSE(rules[i].result_is_new_object);
    }
  }

  // In the Config the classes are keyed by JNI signature and govern their own objects only.
  std::unique_ptr<Config> config = DefaultConfig();
  EXPECT_EQ(config->GetMethodRule("Lcom/x/A;", "Lcom/x/A;", "f", "()V"),
            &config->classes().at("Lcom/x/A;")[0]);
  EXPECT_EQ(config->GetMethodRule("Lcom/x/A;", "Lcom/x/A;", "h", "(I)I"),
            &config->classes().at("Lcom/x/A;")[1]);
  // The rule has neither name nor signature, so even an invented method name is matched.
  EXPECT_EQ(config->GetMethodRule("Lcom/x/C;", "Lcom/x/C;", "anything", "()V"),
            &config->classes().at("Lcom/x/C;")[0]);
  // Sub has no rules of its own. The rule for f on A matches by name, but it does not apply to
  // subclasses, so the search ends at the default rule.
  EXPECT_EQ(config->GetMethodRule("Lcom/x/A;", "Lcom/x/Sub;", "f", "()V"), &config->default_rule());
  // The method g was allowed on com/x/B, not on com/x/A; the entries of one flag must not mix
  // classes and methods.
  EXPECT_EQ(config->GetMethodRule("Lcom/x/A;", "Lcom/x/A;", "g", "()V"), &config->default_rule());
}

// An empty text splits into no pieces. If it gave one empty piece instead, the table would gain an
// entry under an empty class name, which the last check looks for.
TEST_CASE("Empty extra flags add nothing and log nothing") {
  SafeCallerFlagsSaver saver;
  core::SetFlag(&FLAGS_extra_allowed_methods, std::string());
  core::SetFlag(&FLAGS_extra_blocked_methods, std::string());
  core::SetFlag(&FLAGS_extra_whitelisted_classes, std::string());
  ::testing::LogRecords logs({"default_config.cc"}, "default_config=1");
  const auto table = DefaultMethodsConfig();
  // This also needs enable_msg_to_string to be off, which is its default: together with
  // enable_safe_caller it logs a line from the same source file.
  EXPECT(logs.Take().empty());
  EXPECT_EQ(table.count(""), 0u);
}

// The text "a::b" yields the pieces a, an empty one and b. None has a '#', so each becomes an
// empty class with an empty method, and all three rules gather under the same key.
TEST_CASE("Extra flag pieces without '#' land under a key that matches no class") {
  SafeCallerFlagsSaver saver;
  core::SetFlag(&FLAGS_extra_allowed_methods, std::string("a::b"));
  core::SetFlag(&FLAGS_extra_blocked_methods, std::string());
  core::SetFlag(&FLAGS_extra_whitelisted_classes, std::string());
  std::unique_ptr<Config> config = DefaultConfig();
  // The signature is the class name between L and a semicolon, so the empty name becomes "L;".
  REQUIRE(config->classes().count("L;") == 1);
  EXPECT_EQ(config->classes().at("L;").size(), 3u);
  // The names a and b are looked up as classes to show that a piece without '#' is not read as a
  // class name. Object stands for a class that has built-in rules.
  for (const char* object_class : {"La;", "Lb;", "Ljava/lang/Object;"}) {
    CAPTURE(object_class);
    // The stray rules have empty names and signatures and would match any call if they were ever
    // consulted. An Allow here would mean that they had reached a real class.
    const Config::Method* rule = config->GetMethodRule(object_class, object_class, "", "");
    // Only Allow is ruled out, because the default rule may interpret or block depending on
    // enable_safe_caller, which this test does not set.
    EXPECT_NE(rule->action, Action::Allow);
  }
}

// The rule that Block makes does not reach subclasses. The built-in rules for Object's wait do, as
// the table of governed calls further down expects "block S", so that flag has to be set in
// addition to what Block returns.
TEST_CASE("Block makes a blocking rule for every overload of one method") {
  const Config::Method rule = Block("wait");
  EXPECT_EQ(rule.name, "wait");
  EXPECT(rule.signature.empty());
  EXPECT_EQ(rule.action, Action::Block);
  EXPECT(!rule.pre_call);
  EXPECT_FALSE(rule.applies_to_subclasses);
  EXPECT_FALSE(rule.new_objects_only);
  EXPECT_FALSE(rule.result_is_new_object);
}

// Adds up the rules of all classes. Together with the number of classes this catches a rule that
// was lost, doubled or added by accident without listing the whole table.
size_t CountTableRules(const std::map<std::string, std::vector<Config::Method>>& table) {
  size_t rules = 0;
  for (const auto& [class_name, class_rules] : table) rules += class_rules.size();
  return rules;
}

// The counts are exact, so adding or removing a built-in rule means changing the numbers here. The
// extra flags are cleared first because their rules would be counted too.
TEST_CASE("The built-in table's size follows enable_msg_to_string and enable_safe_caller") {
  SafeCallerFlagsSaver saver;
  core::SetFlag(&FLAGS_extra_allowed_methods, std::string());
  core::SetFlag(&FLAGS_extra_blocked_methods, std::string());
  core::SetFlag(&FLAGS_extra_whitelisted_classes, std::string());
  // Only the case with both flags on differs: it has two more classes and two more rules, 115 and
  // 467 against 113 and 465, and logs a single line for both. Switching the safe caller off leaves
  // the counts alone, since rules that would interpret turn into blocking ones and are not
  // removed.
  const struct {
    bool safe_caller;
    bool msg_to_string;
    size_t classes;
    size_t rules;
    size_t log_lines;
  } kCases[] = {
      {true, false, 113, 465, 0},
      {true, true, 115, 467, 1},
      {false, true, 113, 465, 0},
      {false, false, 113, 465, 0},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.safe_caller);
    CAPTURE(c.msg_to_string);
    // Both flags must be set before DefaultMethodsConfig runs, as it reads them while it builds
    // the table.
    core::SetFlag(&FLAGS_enable_safe_caller, c.safe_caller);
    core::SetFlag(&FLAGS_enable_msg_to_string, c.msg_to_string);
    ::testing::LogRecords logs({"default_config.cc"});
    const auto table = DefaultMethodsConfig();
    const std::vector<std::string> lines = logs.Take();
    EXPECT_EQ(table.size(), c.classes);
    EXPECT_EQ(CountTableRules(table), c.rules);
    // This constructor repeats the text log_lines times, so a count of 0 gives an empty vector and
    // the same check covers the silent cases.
    EXPECT_EQ(lines, std::vector<std::string>(c.log_lines, "I Enabling message toString()."));
    // The class is present exactly when the line is logged, so the 0 or 1 in log_lines serves as
    // the expected count here as well.
    EXPECT_EQ(table.count("com/vornel/msg/AbstractMessage$Builder"), c.log_lines);
  }
  // The extra rules come after the built-in ones of the same class.
  core::SetFlag(&FLAGS_enable_safe_caller, true);
  // Brings the table back to its base of 465 rules, so that the single extra block rule makes it
  // 466.
  core::SetFlag(&FLAGS_enable_msg_to_string, false);
  core::SetFlag(&FLAGS_extra_blocked_methods, std::string("java/lang/Object#toString"));
  const auto table = DefaultMethodsConfig();
  EXPECT_EQ(CountTableRules(table), 466u);
  // The new rule must be the last one of its class. The built-in rules are then tried first, and
  // one of them that matches the call keeps the extra rule from being reached.
  EXPECT_EQ(table.at("java/lang/Object").back().name, "toString");
  EXPECT_EQ(table.at("java/lang/Object").back().action, Action::Block);
}

// What a governing rule says, or "default" for the default rule.
std::string DescribeRule(const Config& config, const Config::Method* rule) {
  // Compared by address, because a rule of some class could have the same contents as the default
  // rule and still has to be reported as a rule of its own.
  if (rule == &config.default_rule()) return "default";
  std::string text;
  switch (rule->action) {
    case Action::Allow: text = "allow"; break;
    case Action::Block: text = "block"; break;
    case Action::Interpret: text = "interpret"; break;
  }
  // Hooks are plain function pointers, so they can be compared directly and given a short name for
  // the expected texts. A new hook needs a row here before a case can name it.
  const struct {
    Config::Method::PreCall hook;
    const char* name;
  } kHooks[] = {
      {&ObjectClonePre, "clone"},
      {&SystemArraycopyPre, "arraycopy"},
      {&StringFormatPre, "format"},
      {&StringResultLengthPre, "string-length"},
      {&StringBuilderAppendPre, "append-length"},
  };
  for (const auto& h : kHooks) {
    if (rule->pre_call == h.hook) text += std::string(" hook=") + h.name;
  }
  // A hook missing from the list above is reported as "hook=?" instead of being left out, so that
  // a case expecting no hook fails.
  if (rule->pre_call != nullptr && text.find("hook=") == std::string::npos) text += " hook=?";
  // The letters stand for the three flags and are added in a fixed order. A rule with the clone
  // hook that applies to subclasses and returns a new object reads "allow hook=clone S R"; the
  // expected texts must keep that order and spacing.
  if (rule->applies_to_subclasses) text += " S";
  if (rule->new_objects_only) text += " N";
  if (rule->result_is_new_object) text += " R";
  return text;
}

// Runs one list of calls against the built-in rules twice, with the safe caller on and then off,
// and compares a short description of each governing rule.
TEST_CASE("The built-in rules govern the calls of their classes") {
  SafeCallerFlagsSaver saver;
  core::SetFlag(&FLAGS_extra_allowed_methods, std::string());
  core::SetFlag(&FLAGS_extra_blocked_methods, std::string());
  core::SetFlag(&FLAGS_extra_whitelisted_classes, std::string());
  // Stays on for both passes, so that the message case at the end of the list shows
  // enable_safe_caller alone making the difference between "allow S" and "default".
  core::SetFlag(&FLAGS_enable_msg_to_string, true);
  const std::string kObject = "Ljava/lang/Object;";
  const std::string kApp = "Lcom/x/App;";
  const std::string kString = "Ljava/lang/String;";
  const std::string kBuilder = "Ljava/lang/StringBuilder;";
  const std::string kArrayList = "Ljava/util/ArrayList;";
  const std::string kIndexed = "Lcom/vornel/common/collect/AbstractIndexedListIterator;";
  const std::string kMessage = "Lcom/vornel/msg/AbstractMessage;";
  // An S in the text matters when the two classes differ: the lookup returns a declaring class's
  // rule only if it applies to subclasses. A plain "allow" for hasNext on HashMap$KeyIterator,
  // declared by HashMap$HashIterator, therefore means that KeyIterator has a rule of its own. The
  // same holds for size on LinkedHashMap.
  const struct {
    std::string method_class;
    // App, MyList and MyMessage are invented classes without rules, so what governs their objects
    // is either a rule of the declaring class or the default.
    std::string object_class;
    const char* name;
    const char* signature;
    const char* on;   // with enable_safe_caller
    // A rule that interprets with the safe caller on is expected to block with it off, while
    // allowing rules stay as they are. "default" on both sides still covers a change, because the
    // default rule itself goes from interpreting to blocking.
    const char* off;  // without
  } kCases[] = {
      // Object's rules reach the classes that inherit the method.
      {kObject, kApp, "hashCode", "()I", "allow S", "allow S"},
      {kApp, kApp, "hashCode", "()I", "default", "default"},
      {kObject, kApp, "toString", "()Ljava/lang/String;", "allow S", "allow S"},
      {kApp, kApp, "toString", "()Ljava/lang/String;", "default", "default"},
      {kObject, kApp, "wait", "()V", "block S", "block S"},
      {kObject, kApp, "wait", "(J)V", "block S", "block S"},
      {kObject, kApp, "notifyAll", "()V", "block S", "block S"},
      {kObject, "[I", "clone", "()Ljava/lang/Object;", "allow hook=clone S R",
       "allow hook=clone S R"},
      {kObject, kApp, "getClass", "()Ljava/lang/Class;", "allow S", "allow S"},
      // Collections, iterators and entries.
      {kArrayList, kArrayList, "size", "()I", "allow", "allow"},
      {kArrayList, "Lcom/x/MyList;", "size", "()I", "default", "default"},
      {kArrayList, kArrayList, "iterator", "()Ljava/util/Iterator;", "allow R", "allow R"},
      {kArrayList, kArrayList, "add", "(Ljava/lang/Object;)Z", "default", "default"},
      {"Ljava/util/ArrayList$Itr;", "Ljava/util/ArrayList$Itr;", "next", "()Ljava/lang/Object;",
       "allow N", "allow N"},
      {"Ljava/util/ArrayList$Itr;", "Ljava/util/ArrayList$Itr;", "hasNext", "()Z", "allow",
       "allow"},
      {"Ljava/util/HashMap$HashIterator;", "Ljava/util/HashMap$KeyIterator;", "hasNext", "()Z",
       "allow", "allow"},
      {"Ljava/util/ArrayList$Itr;", "Ljava/util/ArrayList$Itr;", "remove", "()V", "default",
       "default"},
      {"Ljava/util/HashMap;", "Ljava/util/HashMap;", "get",
       "(Ljava/lang/Object;)Ljava/lang/Object;", "allow", "allow"},
      {"Ljava/util/LinkedHashMap;", "Ljava/util/LinkedHashMap;", "get",
       "(Ljava/lang/Object;)Ljava/lang/Object;", "interpret", "block"},
      // A WeakHashMap drops collected keys' entries when get, size or isEmpty looks.
      {"Ljava/util/WeakHashMap;", "Ljava/util/WeakHashMap;", "get",
       "(Ljava/lang/Object;)Ljava/lang/Object;", "interpret", "block"},
      {"Ljava/util/WeakHashMap;", "Ljava/util/WeakHashMap;", "size", "()I", "interpret", "block"},
      {"Ljava/util/WeakHashMap;", "Ljava/util/WeakHashMap;", "entrySet", "()Ljava/util/Set;",
       "allow", "allow"},
      {"Ljava/util/WeakHashMap$EntrySet;", "Ljava/util/WeakHashMap$EntrySet;", "iterator",
       "()Ljava/util/Iterator;", "interpret", "block"},
      {"Ljava/util/HashMap;", "Ljava/util/LinkedHashMap;", "size", "()I", "allow", "allow"},
      {"Ljava/util/HashMap$Node;", "Ljava/util/HashMap$Node;", "getValue", "()Ljava/lang/Object;",
       "allow", "allow"},
      {"Ljava/util/HashMap$Node;", "Ljava/util/HashMap$Node;", "setValue",
       "(Ljava/lang/Object;)Ljava/lang/Object;", "default", "default"},
      {kIndexed, "Lcom/vornel/common/collect/Iterators$9;", "next", "()Ljava/lang/Object;",
       "allow S N", "allow S N"},
      {kIndexed, "Lcom/vornel/common/collect/Iterators$9;", "hasNext", "()Z", "allow S", "allow S"},
      {"Lcom/vornel/common/collect/RegularImmutableList;",
       "Lcom/vornel/common/collect/RegularImmutableList;", "get", "(I)Ljava/lang/Object;", "allow",
       "allow"},
      // Boxes and Math allow everything.
      {"Ljava/lang/Integer;", "Ljava/lang/Integer;", "parseInt", "(Ljava/lang/String;)I", "allow",
       "allow"},
      {"Ljava/lang/Math;", "Ljava/lang/Math;", "max", "(II)I", "allow", "allow"},
      // Class.
      {"Ljava/lang/Class;", "Ljava/lang/Class;", "forName", "(Ljava/lang/String;)Ljava/lang/Class;",
       "block", "block"},
      {"Ljava/lang/Class;", "Ljava/lang/Class;", "getName", "()Ljava/lang/String;", "allow",
       "allow"},
      {"Ljava/lang/Class;", "Ljava/lang/Class;", "getMethods", "()[Ljava/lang/reflect/Method;",
       "default", "default"},
      // String and StringBuilder.
      {kString, kString, "format", "(Ljava/lang/String;[Ljava/lang/Object;)Ljava/lang/String;",
       "allow hook=format", "allow hook=format"},
      {kString, kString, "valueOf", "(I)Ljava/lang/String;", "allow hook=string-length",
       "allow hook=string-length"},
      {kString, kString, "valueOf", "(Ljava/lang/Object;)Ljava/lang/String;", "interpret", "block"},
      {kString, kString, "join", "(Ljava/lang/CharSequence;Ljava/lang/Iterable;)Ljava/lang/String;",
       "interpret", "block"},
      {kString, kString, "getChars", "(II[CI)V", "interpret", "block"},
      {kString, kString, "repeat", "(I)Ljava/lang/String;", "allow hook=string-length",
       "allow hook=string-length"},
      {kBuilder, kBuilder, "append", "(I)Ljava/lang/StringBuilder;", "allow hook=append-length N",
       "allow hook=append-length N"},
      {kBuilder, kBuilder, "append", "(Ljava/lang/Object;)Ljava/lang/StringBuilder;", "interpret",
       "block"},
      {kBuilder, kBuilder, "toString", "()Ljava/lang/String;", "default", "default"},
      // System, threads, throwables, dates, big numbers.
      {"Ljava/lang/System;", "Ljava/lang/System;", "arraycopy",
       "(Ljava/lang/Object;ILjava/lang/Object;II)V", "allow hook=arraycopy",
       "allow hook=arraycopy"},
      {"Ljava/lang/System;", "Ljava/lang/System;", "getenv",
       "(Ljava/lang/String;)Ljava/lang/String;", "allow", "allow"},
      {"Ljava/lang/System;", "Ljava/lang/System;", "exit", "(I)V", "default", "default"},
      {"Ljava/lang/Thread;", "Ljava/lang/Thread;", "currentThread", "()Ljava/lang/Thread;", "allow",
       "allow"},
      {"Ljava/lang/ThreadLocal;", "Ljava/lang/ThreadLocal;", "get", "()Ljava/lang/Object;", "allow",
       "allow"},
      {"Ljava/lang/ThreadLocal;", "Ljava/lang/ThreadLocal;", "set", "(Ljava/lang/Object;)V",
       "default", "default"},
      {"Ljava/lang/Throwable;", "Ljava/lang/IllegalStateException;", "fillInStackTrace",
       "()Ljava/lang/Throwable;", "allow S N", "allow S N"},
      {"Ljava/util/Date;", "Ljava/util/Date;", "compareTo", "(Ljava/util/Date;)I", "allow",
       "allow"},
      {"Ljava/util/Date;", "Ljava/sql/Timestamp;", "getTime", "()J", "default", "default"},
      {"Ljava/math/BigInteger;", "Ljava/math/BigInteger;", "toString", "(I)Ljava/lang/String;",
       "allow", "allow"},
      {"Ljava/math/BigInteger;", "Ljava/math/BigInteger;", "add",
       "(Ljava/math/BigInteger;)Ljava/math/BigInteger;", "default", "default"},
      // The message classes' toString only with enable_safe_caller (and enable_msg_to_string).
      {kMessage, "Lcom/x/MyMessage;", "toString", "()Ljava/lang/String;", "allow S", "default"},
  };
  for (bool safe_caller : {true, false}) {
    CAPTURE(safe_caller);
    // The flag is set before the Config is built because a built Config does not follow later
    // changes. Each pass therefore needs a new one.
    core::SetFlag(&FLAGS_enable_safe_caller, safe_caller);
    std::unique_ptr<Config> config = DefaultConfig();
    EXPECT_EQ(config->default_rule().action, safe_caller ? Action::Interpret : Action::Block);
    for (const auto& c : kCases) {
      CAPTURE(c.object_class);
      CAPTURE(c.name);
      CAPTURE(c.signature);
      EXPECT_EQ(DescribeRule(*config, config->GetMethodRule(c.method_class, c.object_class, c.name,
                                                            c.signature)),
                safe_caller ? c.on : c.off);
    }
    // No interpreting rule is left without enable_safe_caller.
    size_t interpreting = 0;
    // Covers every class in the Config, including those without a case in the list above.
    for (const auto& [signature, rules] : config->classes()) {
      // The comparison adds 1 for an interpreting rule and 0 for any other.
      for (const Config::Method& rule : rules) interpreting += rule.action == Action::Interpret;
    }
    // The 14 is an exact count of the built-in interpreting rules, so it changes whenever one is
    // added or removed. The default rule is not part of classes() and is not counted.
    EXPECT_EQ(interpreting, safe_caller ? 14u : 0u);
  }
}

// Extra rules are appended and the first match wins, so the flag can add a restriction only where
// no built-in rule already matches the call.
TEST_CASE("An extra block rule for Object's toString never overrides the built-in allow rule") {
  SafeCallerFlagsSaver saver;
  core::SetFlag(&FLAGS_enable_safe_caller, true);
  core::SetFlag(&FLAGS_extra_allowed_methods, std::string());
  // The entry names no signature, so the rule it creates would match any overload of toString on
  // Object.
  core::SetFlag(&FLAGS_extra_blocked_methods, std::string("java/lang/Object#toString"));
  core::SetFlag(&FLAGS_extra_whitelisted_classes, std::string());
  std::unique_ptr<Config> config = DefaultConfig();
  const std::string kObject = "Ljava/lang/Object;";
  // The built-in rule for toString without parameters matches first and ends the search, so the
  // appended block rule is not reached.
  EXPECT_EQ(DescribeRule(*config, config->GetMethodRule(kObject, kObject, "toString",
                                                        "()Ljava/lang/String;")),
            "allow S");
  // Another overload on Object itself meets the extra rule; on a subclass it does not apply.
  EXPECT_EQ(DescribeRule(*config, config->GetMethodRule(kObject, kObject, "toString", "(I)V")),
            "block");
  // App has no rules, so Object's are searched next. The built-in toString rule has another
  // signature, and the extra rule matches but does not apply to subclasses, which leaves the
  // default.
  EXPECT_EQ(DescribeRule(*config, config->GetMethodRule(kObject, "Lcom/x/App;", "toString",
                                                        "(I)V")),
            "default");
}

}  // namespace
}  // namespace zuraradi::zuvo
