// The label lists of the roots: the operator's label flag syntax, validation, and the three
// generators the root module attaches to its roots (default, metamonitoring, preset). The default
// list is computed once per process, at the first request, and shared by the other generators.
//
// Label flag syntax (--pylonex_default_root_labels): declarations "<name>:<type>:<value>" separated
// by ','; <type> is "string", "int" or "bool"; a string value escapes ',' and ':' (and '\') with a
// backslash. A declaration naming a label already in the list replaces its value in place.
//
// Bad operator declarations only cost their own label (a WARNING); a broken preset configuration,
// a wrong preset count and a reserved label name end the process quietly.
#ifndef MONITORING_PYLONEX_INTERNAL_ROOT_LABELS_H_
#define MONITORING_PYLONEX_INTERNAL_ROOT_LABELS_H_

#include <string_view>

#include "monitoring/pylonex/public/preset_roots_config.msg.h"
#include "monitoring/pylonex/public/root_label.h"

namespace monitoring {
namespace pylonex {

// Reserved for the metamonitoring root.
inline constexpr char kCommonProcessRoleLabel[] = "common_process_role";
inline constexpr char kIncludeInMetamonitoringSchemaLabel[] = "include_in_metamonitoring_schema";
// The name of the text metric that shows the preset-roots flag.
inline constexpr char kPresetRootsFlagMetricName[] = "/pylonex/pylonex_preset_roots_flag";

// A copy of the default root's labels: the standard labels of the host and the operator's.
PylonexRootLabels GetDefaultPylonexRootLabels();

namespace internal {

// Parses `raw_flag_val` and merges its labels into *labels; true when every declaration parsed.
bool ParsePylonexRootLabels(std::string_view raw_flag_val, PylonexRootLabels* labels);

// Whether `labels` is usable (every label set, names unique, non-empty and UTF-8, text values
// UTF-8); logs every problem at ERROR.
bool ValidateRootLabels(const PylonexRootLabels& labels);

// The default list, computed afresh; fatal when it does not validate.
PylonexRootLabels GenerateDefaultPylonexRootLabelsInternal();

// The metamonitoring root's labels made from the default list `defaults`.
PylonexRootLabels MetamonitoringRootLabelsFrom(const PylonexRootLabels& defaults);
// The metamonitoring root's generator.
PylonexRootLabels GetMetamonitoringPylonexRootLabels();

// The preset-roots configuration decoded from --pylonex_preset_roots_base64.
PresetRootsConfig GetPresetRootsFlag();
// The labels of preset root `index` from `config`, where `num_preset_roots` roots were asked for
// and `defaults` is the default list. Index 0 also sets the preset-roots flag metric.
PylonexRootLabels PresetRootLabelsFrom(const PresetRootsConfig& config, int num_preset_roots,
                                       int index, const PylonexRootLabels& defaults);
// The preset root generator for `index`.
PylonexRootLabels GetPresetPylonexRootLabels(int index);

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_INTERNAL_ROOT_LABELS_H_
