// StructuredDataVisibilityPolicy: the data-visibility policy of the rules that the application
// ships on its class path. Made with an empty configuration; the configuration is replaced as a
// whole once it has been read.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STRUCTURED_DATA_VISIBILITY_POLICY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STRUCTURED_DATA_VISIBILITY_POLICY_H_

#include <map>
#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"

namespace zuraradi::zuvo {

class StructuredDataVisibilityPolicy : public DataVisibilityPolicy {
 public:
  // The rules of one name (a package, class or member).
  struct Config {};
  using ConfigMap = std::map<std::string, Config>;

  StructuredDataVisibilityPolicy() = default;

  void SetConfig(ConfigMap config) { config_ = std::move(config); }
  const ConfigMap& config() const { return config_; }

 private:
  ConfigMap config_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_STRUCTURED_DATA_VISIBILITY_POLICY_H_
