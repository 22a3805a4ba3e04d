// The safe-call configuration the debugger runs with: DefaultConfig builds it once, while the agent
// loads and after the agent has copied its JVM system properties into flags, from the table of
// method rules (DefaultMethodsConfig) and the flags below. Flags changed later do not change a
// built Config; enable_safe_caller, safe_caller_max_array_elements and
// safe_caller_max_interpreter_stack_depth are also read afresh by the method caller at each use.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DEFAULT_CONFIG_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DEFAULT_CONFIG_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/flags/flag.h"
#include "zuraradi/zuvo/debuglets/java/config.h"

CORE_DECLARE_FLAG(bool, enable_safe_caller);
CORE_DECLARE_FLAG(std::string, extra_allowed_methods);
CORE_DECLARE_FLAG(std::string, extra_blocked_methods);
CORE_DECLARE_FLAG(std::string, extra_whitelisted_classes);
CORE_DECLARE_FLAG(int, expression_max_classes_load_quota);
CORE_DECLARE_FLAG(int, expression_max_interpreter_instructions_quota);
CORE_DECLARE_FLAG(int, pretty_printers_max_classes_load_quota);
CORE_DECLARE_FLAG(int, pretty_printers_max_interpreter_instructions_quota);
CORE_DECLARE_FLAG(int, dynamic_log_max_classes_load_quota);
CORE_DECLARE_FLAG(int, dynamic_log_max_interpreter_instructions_quota);
CORE_DECLARE_FLAG(int, safe_caller_max_array_elements);
CORE_DECLARE_FLAG(int, safe_caller_max_interpreter_stack_depth);
CORE_DECLARE_FLAG(bool, enable_vespr_debugger_vuredodu_interpret_all);
CORE_DECLARE_FLAG(bool, enable_msg_to_string);

namespace zuraradi::zuvo {

// The debugger's Config: the default rule interprets and the quotas come from the flags when
// enable_safe_caller is set; otherwise the default rule blocks and every quota is {0, 0}. The
// class rules are those of DefaultMethodsConfig, keyed by JNI class signature.
std::unique_ptr<Config> DefaultConfig();

// A rule for every method: Interpret when enable_safe_caller is set, Block otherwise.
Config::Method InterpretAll();

// A rule that refuses every overload of `method_name`.
Config::Method Block(std::string method_name);

// The table of method rules by internal class name ("java/lang/Object"), each class's rules in
// the order they are tried: the built-in rules of JDK classes and of the immutable collections
// (113 classes, 464 rules), the two message classes' toString when enable_msg_to_string and
// enable_safe_caller are both set, then the extra rules. Interpreting rules block while
// enable_safe_caller is false. The rules of extra_allowed_methods, extra_blocked_methods and
// extra_whitelisted_classes come after any the class already has, so they never override an
// earlier rule that matches the same call.
std::map<std::string, std::vector<Config::Method>> DefaultMethodsConfig();

// The pieces of `text` between ':' characters: "a::b" gives "a", "", "b"; a trailing ':' adds no
// empty piece; "" gives none.
std::vector<std::string> SplitString(const std::string& text);

// ("class", "method") split at the first '#' of "class#method"; ("", "") without a '#'.
std::pair<std::string, std::string> SplitMethod(const std::string& text);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DEFAULT_CONFIG_H_
