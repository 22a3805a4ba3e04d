/*
 * Keeps an optional process-wide set of five callbacks and supplies a default for each.
 * SetFlagsUsageConfig fills the empty members before it stores the set, and GetUsageConfig returns
 * either a copy of that set or a fresh set of defaults, so both routes deliver five callable
 * members. The copy lets a caller run the callbacks without holding the lock.
 */
#include "core/flags/usage_config.h"

#include <memory>
#include <string>
#include <utility>

#include "core/flags/internal/program_name.h"
#include "core/strings/match.h"
#include "core/synchronization/mutex.h"

namespace core {
namespace flags_internal {
namespace {

constinit Mutex custom_usage_config_guard;
FlagsUsageConfig* custom_usage_config = nullptr;  // guarded by custom_usage_config_guard

// The part of a path behind its last '/' or '\'.
string_view Basename(string_view filename) {
  // Both separators count, so "a/b\c.cc" gives "c.cc". A name that ends in a separator gives an
  // empty view.
  size_t pos = filename.find_last_of("/\\");
  return pos == string_view::npos ? filename : filename.substr(pos + 1);
}

}  // namespace

bool ContainsHelpshortFlags(string_view filename) {
  string_view suffix = Basename(filename);
  // The string needs its own variable because the view below points into it.
  std::string program_name = ShortProgramInvocationName();
  string_view program = program_name;
  if (!program.empty() && !StartsWith(suffix, program)) return false;
  // What is left must mark the end of the program name. For program "server", "server.cc" leaves
  // ".cc" and "server_main.cc" leaves "_main.cc", which both match, while "server_util.cc" leaves
  // "_util.cc" and does not.
  suffix.remove_prefix(program.size());
  constexpr size_t kMainSuffixLength = 6;  // "-main."
  return StartsWith(suffix, ".") ||
         (suffix.size() >= kMainSuffixLength &&
          (StartsWith(suffix, "-main.") || StartsWith(suffix, "_main.")));
}

// By default the help, helpshort and helppackage filters therefore accept the same files.
bool ContainsHelppackageFlags(string_view filename) { return ContainsHelpshortFlags(filename); }

std::string VersionString() { return ShortProgramInvocationName() + "\n"; }

std::string NormalizeFilename(string_view filename) {
  size_t start = filename.find_first_not_of("/\\");
  // An empty name, or one made only of separators, has no character to start from, and npos is no
  // valid start for substr.
  if (start == string_view::npos) return "";
  return std::string(filename.substr(start));
}

FlagsUsageConfig GetUsageConfig() {
  MutexLock lock(&custom_usage_config_guard);
  if (custom_usage_config != nullptr) {
    FlagsUsageConfig copy;
    copy.contains_helpshort_flags = custom_usage_config->contains_helpshort_flags;
    copy.contains_help_flags = custom_usage_config->contains_help_flags;
    copy.contains_helppackage_flags = custom_usage_config->contains_helppackage_flags;
    copy.version_string = custom_usage_config->version_string;
    copy.normalize_filename = custom_usage_config->normalize_filename;
    return copy;
  }
  FlagsUsageConfig defaults;
  defaults.contains_helpshort_flags = &ContainsHelpshortFlags;
  defaults.contains_help_flags = &ContainsHelppackageFlags;
  defaults.contains_helppackage_flags = &ContainsHelppackageFlags;
  defaults.version_string = &VersionString;
  defaults.normalize_filename = &NormalizeFilename;
  return defaults;
}

}  // namespace flags_internal

void SetFlagsUsageConfig(FlagsUsageConfig usage_config) {
  if (!usage_config.contains_helpshort_flags) {
    usage_config.contains_helpshort_flags = &flags_internal::ContainsHelpshortFlags;
  }
  if (!usage_config.contains_help_flags) {
    usage_config.contains_help_flags = &flags_internal::ContainsHelppackageFlags;
  }
  if (!usage_config.contains_helppackage_flags) {
    usage_config.contains_helppackage_flags = &flags_internal::ContainsHelppackageFlags;
  }
  if (!usage_config.version_string) {
    usage_config.version_string = &flags_internal::VersionString;
  }
  if (!usage_config.normalize_filename) {
    usage_config.normalize_filename = &flags_internal::NormalizeFilename;
  }
  // Taken only once the new set is complete, so a concurrent reader gets either the old set or the
  // new one, never a half-filled one.
  MutexLock lock(&flags_internal::custom_usage_config_guard);
  // The object is allocated on the first call and assigned in place afterwards. Earlier readers
  // are not disturbed, since they hold copies.
  if (flags_internal::custom_usage_config != nullptr) {
    *flags_internal::custom_usage_config = std::move(usage_config);
  } else {
    flags_internal::custom_usage_config = new FlagsUsageConfig(std::move(usage_config));
  }
}

}  // namespace core
