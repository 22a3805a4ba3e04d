// Config: the rules that say, for every Java method the debugger is asked to call, whether the
// call is refused, made directly through JNI, or run by the bytecode interpreter; which check runs
// before a direct call; and how much interpretation one method caller may spend.
//
// A Config is built once, while the agent loads (DefaultConfig in default_config.h), and is then
// only read, concurrently and without a lock, by the method callers of every application thread.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CONFIG_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CONFIG_H_

#include <jni.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"

namespace zuraradi::zuvo {

class SafeMethodCaller;

class Config {
 public:
  // One method rule. A default rule has empty name and signature (so it matches every method),
  // blocks, has no hook and all flags false.
  struct Method {
    enum class Action : int32_t {
      Block = 0,      // refused ("Calling $0 is not allowed")
      Allow = 1,      // called directly through JNI, after `pre_call`
      Interpret = 2,  // run by the interpreter under the caller's supervision
    };

    // Runs before a direct call with the caller, the object called on and the arguments, which
    // it may rewrite in place. A Success of void lets the call go on; anything else is the call's
    // result.
    using PreCall = MethodCallResult (*)(SafeMethodCaller* caller, jobject source,
                                         std::vector<JVariant>* arguments);

    std::string name;       // empty: every method
    std::string signature;  // JNI method signature; empty: every overload
    Action action = Action::Block;
    PreCall pre_call = nullptr;  // none when null
    // Also governs calls on objects of classes that inherit the method without overriding it.
    bool applies_to_subclasses = false;
    // Only called directly on objects created during the current evaluation; refused otherwise.
    bool new_objects_only = false;
    // The object a direct call returns counts as created during the current evaluation.
    bool result_is_new_object = false;
  };

  // The budget of one method caller. {0, 0} disables interpretation.
  struct MethodCallQuota {
    int32_t max_classes_load = 0;              // class files it may load into the cache
    int32_t max_interpreter_instructions = 0;  // bytecode instructions it may interpret
  };

  // The kind of call site, which selects the quota.
  enum class MethodCallQuotaType : int32_t {
    Expression = 0,      // breakpoint conditions and watched expressions
    PrettyPrinters = 1,  // formatting well-known data structures during capture
    DynamicLog = 2,      // all expressions of one log point
  };
  static constexpr int kQuotaTypeCount = 3;

  class Builder;

  // The rule that governs a call of `method_name` with `method_signature`, whose running
  // implementation is declared by `method_class_signature`, on an object of
  // `object_class_signature` (for static and non-virtual calls, the class the call names). Both
  // classes are JNI signatures ("Ljava/lang/String;"). Never null; valid as long as the Config.
  //
  // A rule of the object's own class wins; a rule of the declaring class governs a subclass's
  // object only when it has applies_to_subclasses (the subclass did not override the method,
  // otherwise it would be the declaring class). Within a class the first matching rule wins.
  const Method* GetMethodRule(const std::string& method_class_signature,
                              const std::string& object_class_signature,
                              const std::string& method_name,
                              const std::string& method_signature) const;

  const MethodCallQuota& quota(MethodCallQuotaType type) const {
    return quotas_[static_cast<int>(type)];
  }

  // Rules per JNI class signature, in the order they are tried.
  const std::map<std::string, std::vector<Method>>& classes() const { return classes_; }
  const Method& default_rule() const { return default_rule_; }

 private:
  Config() = default;

  std::map<std::string, std::vector<Method>> classes_;
  Method default_rule_;
  std::array<MethodCallQuota, kQuotaTypeCount> quotas_{};
};

// Assembles a Config: no class rules, a blocking default rule and quotas {0, 0} until set.
class Config::Builder {
 public:
  Builder();

  // The rules of `class_signature` become `rules`, replacing any it had.
  Builder& SetClassConfig(const std::string& class_signature, std::vector<Method> rules);
  Builder& SetDefaultMethodRule(Method rule);
  Builder& SetQuota(MethodCallQuotaType type, const MethodCallQuota& quota);

  // Hands the Config over; the builder must not be used afterwards.
  std::unique_ptr<Config> Build();

 private:
  std::unique_ptr<Config> config_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CONFIG_H_
