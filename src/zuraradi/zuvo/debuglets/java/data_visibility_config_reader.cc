/*
 * Turns the text of each resource copy into a parsed message and folds it into one configuration
 * keyed by package, then class, then nested class. ReadProtoDataVisibilityConfiguration walks
 * copies and packages and hands each class to MergeClass, which calls itself for nested classes.
 * Flags are combined, while field and method rules pile up in reading order.
 */
#include "zuraradi/zuvo/debuglets/java/data_visibility_config_reader.h"

#include <algorithm>
#include <set>
#include <string>

#include "core/log/log.h"
#include "msg/text_format.h"

namespace zuraradi::zuvo {

void MergeClass(const configuration::Class& rule,
                StructuredDataVisibilityPolicy::Config::Class* target) {
  target->invisible = target->invisible || rule.invisible();
  for (int i = 0; i < rule.fields_size(); ++i) {
    const configuration::Field& field = rule.fields(i);
    target->fields.push_back({field.name(), field.invisible()});
  }
  for (int i = 0; i < rule.methods_size(); ++i) {
    const configuration::Method& method = rule.methods(i);
    // Methods are not matched by name: the same name and signature in two copies gives two
    // entries, each with its own variables.
    StructuredDataVisibilityPolicy::Config::Method& merged = target->methods.emplace_back();
    merged.name = method.name();
    merged.signature = method.signature();
    for (int j = 0; j < method.variables_size(); ++j) {
      const configuration::Variable& variable = method.variables(j);
      merged.variables.push_back({variable.name(), variable.invisible()});
    }
  }
  for (int i = 0; i < rule.nested_classes_size(); ++i) {
    const configuration::Class& nested = rule.nested_classes(i);
    // The lookup creates an empty, visible entry the first time a name is seen and returns the
    // existing one later.
    MergeClass(nested, &target->nested_classes[nested.name()]);
  }
}

StructuredDataVisibilityPolicy::Config ReadProtoDataVisibilityConfiguration(
    ClassPathLookup* class_path_lookup) {
  StructuredDataVisibilityPolicy::Config config;
  // A set, so copies come sorted by text and identical ones are merged once.
  const std::set<std::string> contents =
      class_path_lookup->ReadApplicationResource(kDataVisibilityConfigResource);
  for (const std::string& content : contents) {
    configuration::Root root;
    if (!msg::TextFormat::ParseFromString(content, &root)) {
      LOG(WARNING) << "Failed to parse data visibility configuration file";
      config.setup_error = kDataVisibilityConfigParseError;
      // Later copies are still merged, but the setup error stays set.
      continue;
    }
    for (int i = 0; i < root.packages_size(); ++i) {
      const configuration::Package& package = root.packages(i);
      std::string key = package.binary_name();
      // Makes "com.example.app" and "com/example/app" the same key.
      std::replace(key.begin(), key.end(), '.', '/');
      StructuredDataVisibilityPolicy::Config::Package& merged = config.packages[key];
      merged.invisible = merged.invisible || package.invisible();
      for (int j = 0; j < package.classes_size(); ++j) {
        const configuration::Class& cls = package.classes(j);
        MergeClass(cls, &merged.classes[cls.name()]);
      }
    }
  }
  return config;
}

}  // namespace zuraradi::zuvo
