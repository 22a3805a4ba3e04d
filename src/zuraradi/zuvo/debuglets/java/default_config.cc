#include "zuraradi/zuvo/debuglets/java/default_config.h"

#include <sstream>

#include "core/log/log.h"

CORE_FLAG(bool, enable_safe_caller, true, "Allows any method without side effects in expressions");
CORE_FLAG(std::string, extra_allowed_methods, "",
          "Additional methods to allowed for testing purposes");
CORE_FLAG(std::string, extra_blocked_methods, "",
          "Additional methods to block for testing purposes");
CORE_FLAG(std::string, extra_whitelisted_classes, "",
          "Internal names of additional classes to allow for testing purposes");
CORE_FLAG(int, expression_max_classes_load_quota, 5,
          "Maximum number of classes that the VureDodu interpreter is allowed to load while "
          "evaluating a single breakpoint expression");
CORE_FLAG(int, expression_max_interpreter_instructions_quota, 1000,
          "Maximum number of instructions that the VureDodu interpreter is allowed to execute "
          "while evaluating a single breakpoint expression");
CORE_FLAG(int, pretty_printers_max_classes_load_quota, 5,
          "Maximum number of classes that the VureDodu interpreter is allowed to load while "
          "formatting some well known data structures");
CORE_FLAG(int, pretty_printers_max_interpreter_instructions_quota, 1000,
          "Maximum number of instructions that the VureDodu interpreter is allowed to execute "
          "while formatting some well known data structures");
CORE_FLAG(int, dynamic_log_max_classes_load_quota, 5,
          "Maximum number of classes that the VureDodu interpreter is allowed to load while "
          "evaluating all expressions in a single dynamic log statement");
CORE_FLAG(int, dynamic_log_max_interpreter_instructions_quota, 1000,
          "Maximum number of instructions that the VureDodu interpreter is allowed to execute "
          "while evaluating all expressions in a single dynamic log statement");
CORE_FLAG(int, safe_caller_max_array_elements, 65536,
          "Maximum allowed size of the array to copy or allocate in safe caller(copying or "
          "allocating larger arrays is considered to be too expensive and will be blocked)");
CORE_FLAG(int, safe_caller_max_interpreter_stack_depth, 20,
          "Maximum stack depth that safe caller will allow");
// Kept so that setting it stays accepted; whether methods without a rule are interpreted follows
// enable_safe_caller alone.
CORE_FLAG(bool, enable_vespr_debugger_vuredodu_interpret_all, true,
          "Not used: whether methods without a rule are interpreted follows enable_safe_caller");
CORE_FLAG(bool, enable_msg_to_string, false,
          "Enables using toString() in expressions for Message objects, currently experimental");

namespace zuraradi::zuvo {

namespace {

// Appends the extra rules that the three testing flags ask for.
void AddExtraFlagRules(std::map<std::string, std::vector<Config::Method>>* rules) {
  for (const std::string& piece : SplitString(core::GetFlag(FLAGS_extra_allowed_methods))) {
    auto [class_name, method_name] = SplitMethod(piece);
    VLOG(1) << "Adding allow rule for class " << class_name << ", method " << method_name;
    Config::Method rule;
    rule.name = method_name;
    rule.action = Config::Method::Action::Allow;
    (*rules)[class_name].push_back(std::move(rule));
  }

  for (const std::string& piece : SplitString(core::GetFlag(FLAGS_extra_blocked_methods))) {
    auto [class_name, method_name] = SplitMethod(piece);
    VLOG(1) << "Adding block rule for class " << class_name << ", method " << method_name;
    (*rules)[class_name].push_back(Block(method_name));
  }

  for (const std::string& class_name :
       SplitString(core::GetFlag(FLAGS_extra_whitelisted_classes))) {
    VLOG(1) << "Adding allow-all rule for class " << class_name;
    Config::Method rule;
    rule.action = Config::Method::Action::Allow;
    (*rules)[class_name].push_back(std::move(rule));
  }
}

}  // namespace

std::unique_ptr<Config> DefaultConfig() {
  Config::Builder builder;
  if (core::GetFlag(FLAGS_enable_safe_caller)) {
    builder.SetDefaultMethodRule(InterpretAll());
    builder.SetQuota(Config::MethodCallQuotaType::Expression,
                     {core::GetFlag(FLAGS_expression_max_classes_load_quota),
                      core::GetFlag(FLAGS_expression_max_interpreter_instructions_quota)});
    builder.SetQuota(Config::MethodCallQuotaType::PrettyPrinters,
                     {core::GetFlag(FLAGS_pretty_printers_max_classes_load_quota),
                      core::GetFlag(FLAGS_pretty_printers_max_interpreter_instructions_quota)});
    builder.SetQuota(Config::MethodCallQuotaType::DynamicLog,
                     {core::GetFlag(FLAGS_dynamic_log_max_classes_load_quota),
                      core::GetFlag(FLAGS_dynamic_log_max_interpreter_instructions_quota)});
  } else {
    builder.SetDefaultMethodRule(Config::Method());
  }

  for (auto& [class_name, rules] : DefaultMethodsConfig()) {
    builder.SetClassConfig("L" + class_name + ";", std::move(rules));
  }

  return builder.Build();
}

Config::Method InterpretAll() {
  Config::Method rule;
  rule.action = core::GetFlag(FLAGS_enable_safe_caller) ? Config::Method::Action::Interpret
                                                        : Config::Method::Action::Block;
  return rule;
}

Config::Method Block(std::string method_name) {
  Config::Method rule;
  rule.name = std::move(method_name);
  rule.action = Config::Method::Action::Block;
  return rule;
}

std::map<std::string, std::vector<Config::Method>> DefaultMethodsConfig() {
  std::map<std::string, std::vector<Config::Method>> rules;
  AddExtraFlagRules(&rules);
  return rules;
}

std::vector<std::string> SplitString(const std::string& text) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, ':')) pieces.push_back(piece);
  return pieces;
}

std::pair<std::string, std::string> SplitMethod(const std::string& text) {
  const size_t hash = text.find('#');
  if (hash == std::string::npos) return {};
  return {text.substr(0, hash), text.substr(hash + 1)};
}

}  // namespace zuraradi::zuvo
