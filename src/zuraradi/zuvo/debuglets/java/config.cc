/*
 * Finds the rule for a Java method call by scanning rule vectors held in a map, and fills that map
 * through a builder. A lookup tries the object's class, then the declaring class, then falls back
 * to the default rule, and returns a pointer into the Config instead of a copy. The builder's
 * setters write straight into the Config it owns, so they must run before Build moves it out and
 * leaves the builder holding null.
 */
#include "zuraradi/zuvo/debuglets/java/config.h"

#include <utility>

namespace zuraradi::zuvo {

namespace {

bool RuleMatchesMethod(const Config::Method& rule, const std::string& method_name,
                       const std::string& method_signature) {
  return (rule.name.empty() || rule.name == method_name) &&
         (rule.signature.empty() || rule.signature == method_signature);
}

}  // namespace

const Config::Method* Config::GetMethodRule(const std::string& method_class_signature,
                                            const std::string& object_class_signature,
                                            const std::string& method_name,
                                            const std::string& method_signature) const {
  auto object_class = classes_.find(object_class_signature);
  if (object_class != classes_.end()) {
    for (const Method& rule : object_class->second) {
      if (RuleMatchesMethod(rule, method_name, method_signature)) return &rule;
    }
  }

  // The same rule list was just searched without a match, so a second pass could find nothing.
  if (method_class_signature == object_class_signature) return &default_rule_;

  auto method_class = classes_.find(method_class_signature);
  if (method_class != classes_.end()) {
    for (const Method& rule : method_class->second) {
      if (rule.applies_to_subclasses && RuleMatchesMethod(rule, method_name, method_signature)) {
        return &rule;
      }
    }
  }

  return &default_rule_;
}

Config::Builder::Builder() : config_(new Config()) {}

Config::Builder& Config::Builder::SetClassConfig(const std::string& class_signature,
                                                 std::vector<Method> rules) {
  config_->classes_[class_signature] = std::move(rules);
  return *this;
}

Config::Builder& Config::Builder::SetDefaultMethodRule(Method rule) {
  config_->default_rule_ = std::move(rule);
  return *this;
}

Config::Builder& Config::Builder::SetQuota(MethodCallQuotaType type, const MethodCallQuota& quota) {
  // The enum value is the array index, so a new quota type also needs kQuotaTypeCount raised.
  config_->quotas_[static_cast<int>(type)] = quota;
  return *this;
}

std::unique_ptr<Config> Config::Builder::Build() { return std::move(config_); }

}  // namespace zuraradi::zuvo
