// Fuzz target: the structured data-visibility policy (structured_data_visibility_policy.h), a
// configuration of packages, classes and their members against class signatures.
//
// Input: the first part builds a configuration from a small vocabulary of names (so that rules
// meet the signatures asked about): packages, each perhaps invisible, holding classes nested up
// to three deep, each perhaps invisible with field and method rules (repeated names included),
// and perhaps a setup error. The rest gives signatures: built from the same names (nested with
// "$", in sub-packages, as arrays, cut or without their ";") or raw bytes. For each one, the
// policy's answers about every field, method and variable of the vocabulary must be those of a
// model written from the header: hidden when the package, an enclosing class or the class is
// invisible; otherwise the class's own rules if it is configured, the first rule naming a member
// deciding, and nothing restricted for a class that is not; names match exactly. A null answer
// counts as no restriction; a hidden class must get an answer.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

namespace {

using Policy = zuraradi::zuvo::StructuredDataVisibilityPolicy;
using Config = Policy::Config;

constexpr const char* kPolicyFuzzPackages[] = {"", "a", "a/b", "b"};
constexpr const char* kPolicyFuzzClasses[] = {"A", "B", "1", ""};
constexpr const char* kPolicyFuzzMembers[] = {"f", "g", "h"};
constexpr const char* kPolicyFuzzMethods[] = {"m", "n"};
constexpr const char* kPolicyFuzzSignatures[] = {"()V", "(I)V"};
constexpr size_t kPolicyFuzzMaxPackages = 3;
constexpr size_t kPolicyFuzzMaxClasses = 3;
constexpr size_t kPolicyFuzzMaxDepth = 3;
constexpr size_t kPolicyFuzzMaxRules = 3;
constexpr size_t kPolicyFuzzMaxSignatures = 16;
constexpr size_t kPolicyFuzzMaxRawBytes = 24;

template <typename T, size_t N>
const T& Pick(const T (&table)[N], uint8_t choice) {
  return table[choice % N];
}

// Reads choices from the input bytes; zeros once they are used up.
class PolicyFuzzInput {
 public:
  PolicyFuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

Config::Class BuildClass(PolicyFuzzInput* in, size_t depth) {
  Config::Class rules;
  const uint8_t shape = in->Next();
  rules.invisible = (shape & 1) != 0;
  const size_t fields = (shape >> 1) % (kPolicyFuzzMaxRules + 1);
  for (size_t i = 0; i < fields; ++i) {
    const uint8_t choice = in->Next();
    rules.fields.push_back({Pick(kPolicyFuzzMembers, choice >> 1), (choice & 1) != 0});
  }
  const size_t methods = (shape >> 3) % kPolicyFuzzMaxRules;
  for (size_t i = 0; i < methods; ++i) {
    const uint8_t choice = in->Next();
    Config::Method method{Pick(kPolicyFuzzMethods, choice),
                          Pick(kPolicyFuzzSignatures, choice >> 1), {}};
    const size_t variables = (choice >> 2) % kPolicyFuzzMaxRules;
    for (size_t v = 0; v < variables; ++v) {
      const uint8_t variable = in->Next();
      method.variables.push_back({Pick(kPolicyFuzzMembers, variable >> 1), (variable & 1) != 0});
    }
    rules.methods.push_back(std::move(method));
  }
  const size_t nested = depth + 1 < kPolicyFuzzMaxDepth ? (shape >> 5) % kPolicyFuzzMaxClasses : 0;
  for (size_t i = 0; i < nested; ++i) {
    const std::string name = Pick(kPolicyFuzzClasses, in->Next());
    rules.nested_classes.emplace(name, BuildClass(in, depth + 1));
  }
  return rules;
}

Config BuildConfig(PolicyFuzzInput* in) {
  Config config;
  const uint8_t shape = in->Next();
  const size_t packages = 1 + shape % kPolicyFuzzMaxPackages;
  for (size_t p = 0; p < packages; ++p) {
    const uint8_t choice = in->Next();
    Config::Package& package = config.packages[Pick(kPolicyFuzzPackages, choice)];
    package.invisible = (choice & 0x80) != 0;
    const size_t classes = (choice >> 2) % (kPolicyFuzzMaxClasses + 1);
    for (size_t c = 0; c < classes; ++c) {
      const std::string name = Pick(kPolicyFuzzClasses, in->Next());
      package.classes.emplace(name, BuildClass(in, 0));
    }
  }
  if ((shape & 0x80) != 0) config.setup_error = "broken rules";
  return config;
}

std::string BuildSignature(PolicyFuzzInput* in) {
  const uint8_t shape = in->Next();
  if ((shape & 7) == 7) {
    std::string raw;
    const size_t length = in->Next() % (kPolicyFuzzMaxRawBytes + 1);
    for (size_t i = 0; i < length; ++i) raw.push_back(static_cast<char>(in->Next()));
    return raw;
  }
  std::string name = Pick(kPolicyFuzzPackages, shape >> 3);
  if ((shape & 1) != 0) name += name.empty() ? "a" : "/c";  // a sub-package of a configured one
  if (!name.empty()) name += '/';
  const size_t depth = 1 + (shape >> 5) % kPolicyFuzzMaxDepth;
  for (size_t d = 0; d < depth; ++d) {
    if (d > 0) name += '$';
    name += Pick(kPolicyFuzzClasses, in->Next());
  }
  switch ((shape >> 1) & 3) {
    case 0:
      return "[L" + name + ";";
    case 1:
      return "L" + name;
    default:
      return "L" + name + ";";
  }
}

// What the model says of a class: whether it is hidden, and its own rules (null: none).
struct ModelAnswer {
  bool hidden = false;
  const Config::Class* rules = nullptr;
};

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

ModelAnswer ModelVisibility(const Config& config, std::string_view signature) {
  ModelAnswer answer;
  if (signature.size() < 3 || signature.front() != 'L' || signature.back() != ';') return answer;
  const std::string_view name = signature.substr(1, signature.size() - 2);
  const size_t slash = name.rfind('/');
  const std::string package(slash == std::string_view::npos ? "" : name.substr(0, slash));
  const std::string_view class_name =
      slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto package_it = config.packages.find(package);
  if (package_it == config.packages.end() || class_name.empty()) return answer;

  bool hidden = package_it->second.invisible;
  const std::map<std::string, Config::Class>* scope = &package_it->second.classes;
  const std::vector<std::string> path = Split(class_name, '$');
  for (size_t i = 0; i < path.size(); ++i) {
    const auto it = scope->find(path[i]);
    if (it == scope->end()) break;  // not configured: the hiding so far, no rules
    hidden = hidden || it->second.invisible;
    if (i + 1 == path.size()) return {hidden, &it->second};
    scope = &it->second.nested_classes;
  }
  answer.hidden = hidden;
  return answer;
}

bool ModelFieldVisible(const ModelAnswer& answer, const std::string& field) {
  if (answer.hidden) return false;
  if (answer.rules == nullptr) return true;
  for (const Config::Field& rule : answer.rules->fields) {
    if (rule.name == field) return !rule.invisible;
  }
  return true;
}

bool ModelVariableVisible(const ModelAnswer& answer, const std::string& method,
                          const std::string& signature, const std::string& variable) {
  if (answer.hidden) return false;
  if (answer.rules == nullptr) return true;
  for (const Config::Method& rule : answer.rules->methods) {
    if (rule.name != method || rule.signature != signature) continue;
    for (const Config::Variable& variable_rule : rule.variables) {
      if (variable_rule.name == variable) return !variable_rule.invisible;
    }
    return true;  // the first rule of the method decides
  }
  return true;
}

void CheckSignature(const Policy& policy, std::string_view signature) {
  const std::string shown = "\"" + core::CHexEscape(signature) + "\"";
  const std::unique_ptr<zuraradi::zuvo::DataVisibilityPolicy::Class> answer =
      policy.GetClassVisibilityBySignature(signature);
  const ModelAnswer model = ModelVisibility(policy.config(), signature);
  if (model.hidden) CHECK(answer != nullptr) << shown << " is hidden but gets no answer";
  for (const char* field : kPolicyFuzzMembers) {
    const bool visible = answer == nullptr || answer->IsFieldVisible(field, 0);
    CHECK_EQ(visible, ModelFieldVisible(model, field)) << shown << " field " << field;
    std::string reason = "untouched";
    CHECK(answer == nullptr || answer->IsFieldDataVisible(field, 0, &reason)) << shown;
    CHECK_EQ(reason, "untouched");
  }
  for (const char* method : kPolicyFuzzMethods) {
    for (const char* method_signature : kPolicyFuzzSignatures) {
      const bool method_visible =
          answer == nullptr || answer->IsMethodVisible(method, method_signature, 0);
      CHECK_EQ(method_visible, !model.hidden) << shown << " method " << method;
      for (const char* variable : kPolicyFuzzMembers) {
        const bool visible =
            answer == nullptr || answer->IsVariableVisible(method, method_signature, variable);
        CHECK_EQ(visible, ModelVariableVisible(model, method, method_signature, variable))
            << shown << " variable " << variable << " of " << method << method_signature;
        std::string reason = "untouched";
        CHECK(answer == nullptr ||
              answer->IsVariableDataVisible(method, method_signature, variable, &reason));
        CHECK_EQ(reason, "untouched");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PolicyFuzzInput in(data, size);
  Policy policy;
  std::string error = "untouched";
  CHECK(!policy.HasSetupError(&error) && error == "untouched");
  CHECK(policy.GetClassVisibilityBySignature("La/A;") == nullptr);  // nothing configured yet
  Config config = BuildConfig(&in);
  const bool broken = config.setup_error.has_value();
  policy.SetConfig(std::move(config));
  CHECK_EQ(policy.HasSetupError(&error), broken);
  CHECK_EQ(error, broken ? "broken rules" : "untouched");
  for (size_t i = 0; i < kPolicyFuzzMaxSignatures && !in.done(); ++i) {
    CheckSignature(policy, BuildSignature(&in));
  }
  return 0;
}
