// Reads the structured data-visibility rules from the resources on the application's class path.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_CONFIG_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_CONFIG_READER_H_

#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

namespace zuraradi::zuvo {

// The rules found through `class_path_lookup`; empty when there are none.
StructuredDataVisibilityPolicy::Config ReadProtoDataVisibilityConfiguration(
    ClassPathLookup* class_path_lookup);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_CONFIG_READER_H_
