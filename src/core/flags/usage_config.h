// The usage configuration: which defining files hold a program's important flags (for --help,
// --helpshort and --helppackage), the text --version prints, and the form in which defining file
// names are stored. The process start-up installs its own; members left empty take the defaults.
// Thread-safe: the configuration is copied out under its lock.
#ifndef CORE_FLAGS_USAGE_CONFIG_H_
#define CORE_FLAGS_USAGE_CONFIG_H_

#include <functional>
#include <string>

#include "core/strings/string_view.h"

namespace core {

using FlagKindFilter = std::function<bool(string_view)>;

struct FlagsUsageConfig {
  // The file's flags belong to the --helpshort listing.
  FlagKindFilter contains_helpshort_flags;
  // The file's flags belong to the --help listing.
  FlagKindFilter contains_help_flags;
  // The file's flags belong to the --helppackage listing.
  FlagKindFilter contains_helppackage_flags;
  // The text --version prints.
  std::function<std::string()> version_string;
  // The stored form of a flag's defining file name.
  std::function<std::string(string_view)> normalize_filename;
};

// Replaces the configuration, each empty member by its default.
void SetFlagsUsageConfig(FlagsUsageConfig usage_config);

namespace flags_internal {

// A copy of the configuration in force (the default one until SetFlagsUsageConfig).
FlagsUsageConfig GetUsageConfig();

// The defaults.
// A file holds the short flags of program P when its base name is P followed by ".", "-main."
// or "_main." (any file when the program name is empty).
bool ContainsHelpshortFlags(string_view filename);
bool ContainsHelppackageFlags(string_view filename);
// The short program name and a newline.
std::string VersionString();
// The name without its leading '/' and '\' characters.
std::string NormalizeFilename(string_view filename);

}  // namespace flags_internal
}  // namespace core

#endif  // CORE_FLAGS_USAGE_CONFIG_H_
