// Reads the structured data-visibility rules from the resources on the application's class path:
// every copy of "META-INF/metadata/vespr-debugger-invisible.qdf", in the text format of the
// configuration schema (zuraradi/zuvo/annotations/data_visibility_config.schema), merged into one
// configuration.
//
// Stateless; runs once, on the thread that binds the debugger to the class path.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_CONFIG_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_CONFIG_READER_H_

#include "zuraradi/zuvo/annotations/data_visibility_config.msg.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

namespace zuraradi::zuvo {

// The class path's resource that holds the rules.
inline constexpr char kDataVisibilityConfigResource[] =
    "META-INF/metadata/vespr-debugger-invisible.qdf";
// The setup error of a configuration of which a copy did not parse.
inline constexpr char kDataVisibilityConfigParseError[] =
    "Failed to parse data visibility configuration file";

// The rules found through `class_path_lookup`, copies merged in the order of their texts; empty
// when there are none. A copy that does not parse adds nothing, is logged as a WARNING and sets
// the configuration's setup error, so that captures refuse to run instead of showing data that
// the broken rules meant to hide.
StructuredDataVisibilityPolicy::Config ReadProtoDataVisibilityConfiguration(
    ClassPathLookup* class_path_lookup);

// Folds one class entry of the text into `target`: hiding is an "or", field and method rules are
// appended after those already there, nested classes merge by name at any depth.
void MergeClass(const configuration::Class& rule,
                StructuredDataVisibilityPolicy::Config::Class* target);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_CONFIG_READER_H_
