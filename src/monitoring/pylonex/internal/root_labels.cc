/*
 * Builds the label sets that describe the process's metric roots: the default root, the
 * meta-monitoring root and the preset roots. The default set starts from the standard labels, is
 * overlaid with labels parsed from a text flag, validated, and then kept for the life of the
 * process. The other sets derive from it: meta-monitoring extends a copy, and a preset root may
 * borrow single labels by name. A malformed declaration in the text flag is logged and skipped,
 * whereas an undecodable preset flag or an invalid default set ends the process. Flags must be
 * parsed before the default set is first requested, since later changes to them are not picked up.
 */
#include "monitoring/pylonex/internal/root_labels.h"

#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/vornel_initializer.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "core/strings/numbers.h"
#include "monitoring/pylonex/internal/standard_labels.h"
#include "monitoring/pylonex/public/metric.h"
#include "monitoring/pylonex/public/root.h"
#include "util/strings/split.h"
#include "util/utf8/internal/unilib.h"

namespace monitoring {
namespace pylonex {
namespace {

constexpr char kEnvelopeLabel[] = "envelope";
constexpr char kDaskelLabel[] = "daskel";
constexpr char kLabelTypeString[] = "string";
constexpr char kLabelTypeInt[] = "int";
constexpr char kLabelTypeBool[] = "bool";
constexpr int kLabelDeclarationFields = 3;
// The field numbers of the members of an entity label's value.
constexpr uint32_t kEntityStringValueField = 21;
constexpr uint32_t kEntityInt64ValueField = 22;
constexpr uint32_t kEntityBoolValueField = 23;
constexpr uint32_t kEntityFromDefaultLabelField = 25;

// The text metric of the preset-roots flag, in the default root; undefined until preset root 0
// generates its labels.
Metric<std::string>* PresetRootsFlagMetric() {
  // Made on the first call, which the module initializer at the end of the file triggers; later
  // calls return the same metric.
  static Metric<std::string>* const metric = Metric<std::string>::New(
      kPresetRootsFlagMetricName,
      Metadata("The parsed value of the '--pylonex_preset_roots_base64' flag.")
          .SetConstant()
          .SetForEyesOnly());
  return metric;
}

// Replaces the value of the first label named like `label`, or appends `label`.
void MergeRootLabel(PylonexRootLabel label, std::string_view value_text,
                    PylonexRootLabels* labels) {
  for (PylonexRootLabel& existing : *labels) {
    if (existing.name() != label.name()) continue;
    LOG(INFO) << "[pylonex] pylonex root label: " << label.name()
              << " overridden by flag to: " << value_text;
    // Only the value changes, so the label keeps its place in the list. With "a:int:1,a:int:2" the
    // later declaration wins and a single `a` remains.
    existing.set_value(label.value());
    return;
  }
  labels->push_back(std::move(label));
}

bool IsWellFormedLabelUtf8(const std::string& text) {
  return UniLib::IsStructurallyValid(text.data(), static_cast<int>(text.size()));
}

}  // namespace

namespace internal {

// Reads comma-separated name:type:value declarations and merges them into `labels`. A bad
// declaration does not stop the rest: "x:string:y,n:int:q" adds `x`, logs `n` and returns false. A
// false result therefore does not mean that `labels` is unchanged.
bool ParsePylonexRootLabels(std::string_view raw_flag_val, PylonexRootLabels* labels) {
  if (!base_logging::logging_internal::LoggingFlagsParsed()) {
    LOG(WARNING) << "ParsePylonexRootLabels should never run before flags are parsed.";
  }
  // An unset flag is normal and succeeds with `labels` untouched, while text that yields no
  // declaration at all is a failure.
  if (raw_flag_val.empty()) return true;
  std::vector<std::string> declarations;
  strings::SplitStringWithEscaping(raw_flag_val, ',', &declarations);
  if (declarations.empty()) {
    LOG(WARNING) << "[pylonex] No labels in raw_flag_val: " << raw_flag_val;
    return false;
  }
  bool parsed = true;
  for (const std::string& declaration : declarations) {
    std::vector<std::string> fields;
    // Empty fields are kept, so "name:string:" still has three fields and gives an empty string
    // value.
    strings::SplitStringWithEscapingAllowEmpty(declaration, ':', &fields);
    if (fields.size() != kLabelDeclarationFields) {
      LOG(WARNING) << "[pylonex] Unparseable pylonex root label decl: " << declaration;
      parsed = false;
      continue;
    }
    const std::string& name = fields[0];
    const std::string& type = fields[1];
    const std::string& value_text = fields[2];
    PylonexRootLabel label;
    if (type == kLabelTypeInt) {
      int64_t value;
      // Decimal only: a 0x prefix, stray characters or a number beyond 64 bits makes the parse
      // fail, and the declaration is skipped.
      if (!core::numbers_internal::safe_strto64_base(value_text, &value, 10)) {
        LOG(WARNING) << "[pylonex] Could not parse int64: " << value_text;
        parsed = false;
        continue;
      }
      label = PylonexRootLabel::Int64(name, value);
    } else if (type == kLabelTypeBool) {
      // Only these exact lower-case words count. Something like "True" or "1" is rejected rather
      // than quietly read as false.
      if (value_text != "true" && value_text != "false") {
        LOG(WARNING) << "[pylonex] Could not parse bool: " << value_text;
        parsed = false;
        continue;
      }
      label = PylonexRootLabel(name, value_text == "true");
    } else if (type == kLabelTypeString) {
      std::string value;
      // Comma and colon separate declarations and fields, so a string value that contains one must
      // escape it; the escapes are removed here.
      strings::BackslashUnescape(value_text, ",:", &value);
      label = PylonexRootLabel::String(name, value);
    } else {
      LOG(WARNING) << "[pylonex] Unknown pylonex root label type: " << type;
      parsed = false;
      continue;
    }
    MergeRootLabel(std::move(label), value_text, labels);
  }
  return parsed;
}

// Goes through the whole list and logs what it finds instead of stopping at the first problem, so
// one run reports the faults of several labels.
bool ValidateRootLabels(const PylonexRootLabels& labels) {
  bool valid = true;
  std::set<std::string> names;
  for (const PylonexRootLabel& label : labels) {
    if (label.is_invalid()) {
      LOG(ERROR) << "[pylonex] Uninitialized root label provided";
      valid = false;
      // An uninitialized label is not examined further, and its name never enters `names`.
      continue;
    }
    // The insertion fails when the name was seen before. The repeat then skips the remaining
    // checks, so a second empty name is reported as a duplicate.
    if (!names.insert(label.name()).second) {
      LOG(ERROR) << "[pylonex] Duplicate root label provided for \"" << core::CEscape(label.name())
                 << "\"";
      valid = false;
      continue;
    }
    if (label.name().empty() || !IsWellFormedLabelUtf8(label.name())) {
      // The text may not be valid UTF-8, so it is escaped before it goes into the log.
      LOG(ERROR) << "[pylonex] Invalid root label name \"" << core::CEscape(label.name())
                 << "\" provided";
      valid = false;
    }
    if (label.is_string() && !IsWellFormedLabelUtf8(label.string_value())) {
      LOG(ERROR) << "[pylonex] Invalid root label value \"" << core::CEscape(label.string_value())
                 << "\" for label \"" << core::CEscape(label.name()) << "\"";
      valid = false;
    }
    if (!label.is_string() && !label.is_int64() && !label.is_bool()) {
      LOG(ERROR) << "[pylonex] Invalid root label type provided";
      valid = false;
    }
  }
  return valid;
}

PylonexRootLabels GenerateDefaultPylonexRootLabelsInternal() {
  PylonexRootLabels labels;
  // The standard labels go in first so that a flag declaration of the same name can replace their
  // values.
  GetStandardRootLabels(&labels);
  const std::string default_labels = FLAGS_pylonex_default_root_labels;
  const std::string belltor_fields = FLAGS_custom_belltor_fields;
  if (!default_labels.empty() && !belltor_fields.empty()) {
    // Under strict checks, setting both flags ends the process. Otherwise it is only a warning,
    // and --pylonex_default_root_labels wins below.
    if (StrictSanityChecks()) {
      LOG(FATAL) << "[pylonex] --pylonex_default_root_labels and "
                 << "--custom_belltor_fields both specified.";
    }
    LOG(WARNING) << "[pylonex] --pylonex_default_root_labels and "
                 << "--custom_belltor_fields both specified.";
  }
  ParsePylonexRootLabels(default_labels.empty() ? belltor_fields : default_labels, &labels);
  // Catches what parsing lets through: ":int:5" parses as a label with an empty name, which
  // validation rejects, and the process ends here.
  CHECK(ValidateRootLabels(labels)) << "Invalid root labels generated for default root.";
  return labels;
}

PylonexRootLabels MetamonitoringRootLabelsFrom(const PylonexRootLabels& defaults) {
  PylonexRootLabels labels = defaults;
  std::string role;
  for (const PylonexRootLabel& label : defaults) {
    const std::string_view name = label.name();
    const std::string_view reserved = kCommonProcessRoleLabel;
    // A written-out inequality check: a non-null result is the failure text, and the fatal message
    // in the body ends the process, so the loop never goes round again.
    while (std::string* failure = core::log_internal::Check_NEImpl(
               name, reserved, "label.name != kCommonProcessRoleLabel"))
      core::log_internal::LogMessageQuietlyFatal(__FILE__, __LINE__, *failure)
          << "Do not set the '" << kCommonProcessRoleLabel
          << "' root label. It is reserved for meta-monitoring.";
    // The pieces are joined in the order of `defaults` with nothing between them: envelope "x"
    // followed by daskel "y" gives "envelope_xdaskel_y". A label of either name that is not a
    // string is left out.
    if ((label.name() == kEnvelopeLabel || label.name() == kDaskelLabel) && label.is_string()) {
      role += label.name() + "_" + label.string_value();
    }
  }
  // With neither label present there is no role label, but the schema label below is added
  // regardless.
  if (!role.empty()) labels.push_back(PylonexRootLabel::String(kCommonProcessRoleLabel, role));
  labels.push_back(PylonexRootLabel(kIncludeInMetamonitoringSchemaLabel, true));
  return labels;
}

PylonexRootLabels GetMetamonitoringPylonexRootLabels() {
  return MetamonitoringRootLabelsFrom(GetDefaultPylonexRootLabels());
}

PresetRootsConfig GetPresetRootsFlag() {
  std::string unescaped_string;
  // The flag holds a serialized message as base64 text. Failure of either decoding step ends the
  // process, so the caller always gets a parsed config.
  QCHECK(core::Base64Unescape(core::GetFlag(FLAGS_pylonex_preset_roots_base64),
                              &unescaped_string));
  PresetRootsConfig output;
  QCHECK(output.ParseFromString(unescaped_string));
  return output;
}

// Turns the config entry at `index` into labels, in the order configured. `index` must lie from 0
// to num_preset_roots - 1; the count check below does not test it.
PylonexRootLabels PresetRootLabelsFrom(const PresetRootsConfig& preset_roots_config,
                                       int num_preset_roots, int index,
                                       const PylonexRootLabels& defaults) {
  // Done for the first root only, so the config is published and logged once however many roots
  // there are. It comes before the count check, so the log shows the content even when that check
  // ends the process.
  if (index == 0) {
    const std::string text = preset_roots_config.ShortDebugString();
    PresetRootsFlagMetric()->cell()->UpdateValueWithTimestamp(text, 0);
    LOG(INFO) << "Unpacked content of the '--pylonex_preset_roots_base64' flag: " << text;
  }
  QCHECK_EQ(preset_roots_config.preset_root_size(), num_preset_roots)
      << "The value of '" << kNumPresetRootsEnvName
      << "' environment variable must match the number of preset roots in the "
         "'pylonex_preset_roots_base64' flag.\n Env variable is set to "
      << num_preset_roots;
  std::set<std::string> configured_labels;
  PylonexRootLabels labels;
  const PresetRootsConfig_PresetRootConfig& preset_root = preset_roots_config.preset_root(index);
  for (int i = 0; i < preset_root.entity_label_size(); ++i) {
    const PresetRootsConfig_PresetRootConfig_EntityLabel& entity_label =
        preset_root.entity_label(i);
    const std::string& name = entity_label.name();
    // Unlike in the text flag, a repeated name is fatal here. The name is recorded before its
    // value is examined, so a repeat is caught even if the first entry was skipped.
    CORE_CHECK_INTERNAL_IMPL(LogMessageQuietlyFatal, configured_labels.emplace(name).second,
                             "configured_labels.emplace(pylonex_root_label.name).second")
        << "The [" << name << "] label is defined more than once.\n"
        << "Check out the --pylonex_preset_roots_base64 flag.";
    // The case of a protobuf oneof equals the field number of the member that is set, which is why
    // the constants are field numbers. An entry with no value set reaches the default branch and
    // ends the process.
    switch (entity_label.value_case()) {
      case kEntityStringValueField:
        labels.push_back(PylonexRootLabel::String(name, entity_label.string_value()));
        break;
      case kEntityInt64ValueField:
        labels.push_back(PylonexRootLabel::Int64(name, entity_label.int64_value()));
        break;
      case kEntityBoolValueField:
        labels.push_back(PylonexRootLabel(name, entity_label.bool_value()));
        break;
      case kEntityFromDefaultLabelField: {
        // The member only works as a request to borrow, so an explicit false is refused rather
        // than treated as absent.
        QCHECK(entity_label.from_default_label()) << "'from_default_label' must be True.";
        const PylonexRootLabel* found = nullptr;
        for (const PylonexRootLabel& label : defaults) {
          if (label.name() == name) {
            found = &label;
            break;
          }
        }
        if (found == nullptr) {
          LOG(ERROR) << "Skipping the [" << name << "] root label - no matching standard label.\n"
                     << "Unless it is a local run where the 'tesk_(user|cell|job_task_num)' are "
                        "obviously missing this is most likle a misconfiguration.";
          // Leaves the switch, not the loop: only this label is missing from the root, and the
          // entries after it are still handled.
          break;
        }
        // Copies the whole default label, so type and value both come from the default set,
        // including any override made by a flag.
        labels.push_back(*found);
        break;
      }
      default:
        LOG(QFATAL) << "Missing value.";
    }
  }
  return labels;
}

PylonexRootLabels GetPresetPylonexRootLabels(int index) {
  const int num_preset_roots = Root::GetNumPresetRoots();
  // The flag is decoded again on each call, while the defaults passed below are computed once per
  // process.
  const PresetRootsConfig config = GetPresetRootsFlag();
  return PresetRootLabelsFrom(config, num_preset_roots, index, GetDefaultPylonexRootLabels());
}

}  // namespace internal

PylonexRootLabels GetDefaultPylonexRootLabels() {
  // Initialised once even if several threads arrive together, and never deleted, so it stays
  // usable during exit. Callers get a copy that they may change freely.
  static const PylonexRootLabels* const labels =
      new PylonexRootLabels(internal::GenerateDefaultPylonexRootLabelsInternal());
  return *labels;
}

}  // namespace pylonex
}  // namespace monitoring

// Makes the metric exist from start-up, even in a process that never generates labels for a preset
// root.
REGISTER_MODULE_INITIALIZER(pylonex_root_labels, {
  monitoring::pylonex::PresetRootsFlagMetric();
});
