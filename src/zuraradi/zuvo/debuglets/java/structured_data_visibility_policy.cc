/*
 * Answers what a capture may show of a class by looking up its JNI signature in the configured
 * packages and classes. The signature is split into package and class name, and the class name is
 * followed through its '$' components while hiding is gathered from the outside in. A null answer
 * means no restriction; otherwise a ClassImpl answers the questions on fields, methods and
 * variables from the rules of the class found. Such an answer points into the configuration, so
 * SetConfig must not run while one is in use.
 */
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

#include <string>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {

namespace {

using Config = StructuredDataVisibilityPolicy::Config;

// The rules of classes that are hidden without rules of their own: none. Lives for the process.
const Config::Class& DefaultClassRules() {
  static const Config::Class* const kDefaultRules = new Config::Class();
  return *kDefaultRules;
}

// The answers about one class: hidden as a whole, or by its own rules. `rules` points into the
// policy's configuration (or to the default rules) and must not outlive it.
class ClassImpl : public DataVisibilityPolicy::Class {
 public:
  ClassImpl(bool invisible, const Config::Class* rules) : invisible_(invisible), rules_(rules) {}

  bool IsFieldVisible(const std::string& name, int32_t) const override {
    if (invisible_) return false;
    // The search ends at the first rule of that name: with "secret" hidden and then shown, the
    // field is hidden. A field without a rule is visible.
    for (const Config::Field& field : rules_->fields) {
      if (field.name == name) return !field.invisible;
    }
    return true;
  }

  // Data is never withheld separately from its name, so the reason string is left untouched.
  bool IsFieldDataVisible(const std::string&, int32_t, std::string*) const override { return true; }

  bool IsMethodVisible(const std::string&, const std::string&, int32_t) const override {
    return !invisible_;
  }

  bool IsVariableVisible(const std::string& method_name, const std::string& method_signature,
                         const std::string& variable_name) const override {
    if (invisible_) return false;
    for (const Config::Method& method : rules_->methods) {
      // Overloads are told apart by signature, so a rule for run()V says nothing about run(I)V.
      if (method.name != method_name || method.signature != method_signature) continue;
      for (const Config::Variable& variable : method.variables) {
        if (variable.name == variable_name) return !variable.invisible;
      }
      // The first matching method settles the matter even without a rule for this variable; a
      // later entry for the same method is not consulted.
      return true;
    }
    return true;
  }

  bool IsVariableDataVisible(const std::string&, const std::string&, const std::string&,
                             std::string*) const override {
    return true;
  }

 private:
  const bool invisible_;
  const Config::Class* const rules_;
};

}  // namespace

std::unique_ptr<DataVisibilityPolicy::Class> StructuredDataVisibilityPolicy::GetClassVisibility(
    jclass cls) {
  return GetClassVisibilityBySignature(GetClassSignature(cls));
}

std::unique_ptr<DataVisibilityPolicy::Class>
StructuredDataVisibilityPolicy::GetClassVisibilityBySignature(std::string_view signature) const {
  // Arrays, primitive types and unreadable signatures are never restricted.
  if (signature.size() <= 2 || signature.front() != 'L' || signature.back() != ';') {
    return nullptr;
  }
  // For "Lcom/example/Outer$Inner;" the name is com/example/Outer$Inner, the package com/example
  // and the class name Outer$Inner. Without a slash the package is "", the default package.
  const std::string_view name = signature.substr(1, signature.size() - 2);
  const size_t slash = name.rfind('/');
  const std::string package(slash == std::string_view::npos ? std::string_view()
                                                            : name.substr(0, slash));
  std::string_view class_name = slash == std::string_view::npos ? name : name.substr(slash + 1);

  const auto package_it = config_.packages.find(package);
  if (package_it == config_.packages.end()) return nullptr;
  if (class_name.empty()) return nullptr;

  bool hidden = package_it->second.invisible;
  const std::map<std::string, Config::Class>* current = &package_it->second.classes;
  const Config::Class* enclosing = nullptr;
  // Each pass handles one '$' component. For Outer$Inner the first finds Outer and descends into
  // its nested classes; the second adds Outer's hiding and looks up Inner.
  for (;;) {
    const size_t dollar = class_name.find('$');
    // Without a '$' the position is npos, and substr then takes the whole rest of the name.
    const std::string component(class_name.substr(0, dollar));
    // Added before the look-up, so that a nested class without an entry still inherits the hiding
    // when the loop breaks.
    if (enclosing != nullptr) hidden = hidden || enclosing->invisible;
    const auto class_it = current->find(component);
    if (class_it == current->end()) break;
    const Config::Class& found = class_it->second;
    if (dollar == std::string_view::npos) {
      return std::make_unique<ClassImpl>(hidden || found.invisible, &found);
    }
    enclosing = &found;
    current = &found.nested_classes;
    class_name = class_name.substr(dollar + 1);
  }
  // Reached when some component has no entry. The rules of the enclosing class are not passed on,
  // only the hiding; the default rules merely fill the pointer, as a hidden class answers before
  // reading them.
  if (hidden) return std::make_unique<ClassImpl>(true, &DefaultClassRules());
  return nullptr;
}

// The caller's string is written only when there is an error to report.
bool StructuredDataVisibilityPolicy::HasSetupError(std::string* error) const {
  if (!config_.setup_error.has_value()) return false;
  *error = *config_.setup_error;
  return true;
}

}  // namespace zuraradi::zuvo
