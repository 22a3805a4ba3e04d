#include "zuraradi/zuvo/debuglets/java/data_visibility_config_reader.h"

namespace zuraradi::zuvo {

// The class-path lookup finds no rule resources yet, so there are no rules to read.
StructuredDataVisibilityPolicy::ConfigMap ReadProtoDataVisibilityConfiguration(ClassPathLookup*) {
  return {};
}

}  // namespace zuraradi::zuvo
