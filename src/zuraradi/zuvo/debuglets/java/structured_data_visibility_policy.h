// StructuredDataVisibilityPolicy: the data-visibility policy of the rules that the application
// ships on its class path, arranged by package, top-level class and nested class. Made with an
// empty configuration (nothing restricted); the configuration is replaced as a whole once it has
// been read, before captures consult the policy, and never changed afterwards.
//
// A class is hidden when its package, an enclosing class or the class itself is marked invisible.
// Field and variable rules apply only to a class that is itself configured; a nested class that
// is not configured inherits its enclosing classes' hiding and nothing else. Names match exactly:
// no wildcards, no prefixes, and a package's entry does not cover its sub-packages. Where several
// rules name the same member, the first decides.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STRUCTURED_DATA_VISIBILITY_POLICY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STRUCTURED_DATA_VISIBILITY_POLICY_H_

#include <jni.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"

namespace zuraradi::zuvo {

class StructuredDataVisibilityPolicy : public DataVisibilityPolicy {
 public:
  struct Config {
    struct Field {
      std::string name;
      bool invisible = false;
    };
    struct Variable {
      std::string name;  // a local variable or argument
      bool invisible = false;
    };
    struct Method {
      std::string name;
      std::string signature;  // JNI form, "(Ljava/lang/String;)V"
      std::vector<Variable> variables;
    };
    struct Class {
      bool invisible = false;
      std::vector<Field> fields;
      std::vector<Method> methods;
      // By the nested class's simple name (the part of the binary name after a '$').
      std::map<std::string, Class> nested_classes;
    };
    struct Package {
      bool invisible = false;
      std::map<std::string, Class> classes;  // by the top-level class's simple name
    };

    // By the package's internal name, "com/example/app"; "" for the default package.
    std::map<std::string, Package> packages;
    // Why reading the configuration failed, when it did.
    std::optional<std::string> setup_error;
  };

  StructuredDataVisibilityPolicy() = default;

  // Replaces the whole configuration; answers made earlier must be gone.
  void SetConfig(Config config) { config_ = std::move(config); }
  const Config& config() const { return config_; }

  std::unique_ptr<Class> GetClassVisibility(jclass cls) override;
  // The answers for the class of JNI signature `signature` ("Lcom/example/Outer$Inner;").
  std::unique_ptr<Class> GetClassVisibilityBySignature(std::string_view signature) const;
  // The configuration's setup error, when it carries one.
  bool HasSetupError(std::string* error) const override;

 private:
  Config config_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_STRUCTURED_DATA_VISIBILITY_POLICY_H_
