#include "zuraradi/zuvo/debuglets/java/data_visibility_config_reader.h"

namespace zuraradi::zuvo {

// The rules are not read yet: the configuration stays empty.
StructuredDataVisibilityPolicy::Config ReadProtoDataVisibilityConfiguration(ClassPathLookup*) {
  return {};
}

}  // namespace zuraradi::zuvo
