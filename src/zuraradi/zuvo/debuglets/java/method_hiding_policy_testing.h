// A data visibility policy for tests that hides the methods it names in one class, leaving every
// field, variable and value visible.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_HIDING_POLICY_TESTING_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_HIDING_POLICY_TESTING_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo::testing {

// Hides the methods named in `hidden` of the class whose signature is `ruled_class`.
class MethodHidingPolicy : public DataVisibilityPolicy {
 public:
  class Rules : public DataVisibilityPolicy::Class {
   public:
    explicit Rules(const std::set<std::string>* hidden) : hidden_(hidden) {}
    bool IsFieldVisible(const std::string&, int32_t) const override { return true; }
    bool IsFieldDataVisible(const std::string&, int32_t, std::string*) const override {
      return true;
    }
    bool IsMethodVisible(const std::string& name, const std::string&, int32_t) const override {
      return hidden_->count(name) == 0;
    }
    bool IsVariableVisible(const std::string&, const std::string&,
                           const std::string&) const override {
      return true;
    }
    bool IsVariableDataVisible(const std::string&, const std::string&, const std::string&,
                               std::string*) const override {
      return true;
    }

   private:
    const std::set<std::string>* hidden_;
  };

  std::unique_ptr<Class> GetClassVisibility(jclass cls) override {
    if (GetClassSignature(cls) != ruled_class) return nullptr;
    return std::make_unique<Rules>(&hidden);
  }
  bool HasSetupError(std::string*) const override { return false; }

  std::string ruled_class;
  std::set<std::string> hidden;
};

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_METHOD_HIDING_POLICY_TESTING_H_
