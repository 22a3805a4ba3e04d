/*
 * Defines the flag that selects a page-locking style and the check of its spelling against a fixed
 * list.
 */
#include "base/mlock_flags.h"

CORE_FLAG(std::string, mlock_style, "",
          "This flag determines how memory will be locked:\n"
          " 'none' means no memory will be locked.\n"
          " 'startup' means the memory in use at startup will be locked.\n"
          " 'all' means current and all future memory will be locked.\n"
          " 'executable-all' means all file-backed pages.\n"
          " 'executable-hot' means likely hot set of file-backed pages.\n"
          " 'executable' is equivalent to executable-hot.\n"
          "The empty default will take a hint regarding the mlock style from the environment var "
          "VORNEL_MLOCK_HINT set by the tesklet for latency sensitive jobs at production "
          "priority.");

namespace base {
namespace internal {

// The comparison is exact and case-sensitive, so "Executable" is refused. The empty string has to
// stay in the list because it is the flag's default. A new style needs an entry here as well as in
// the flag's help text.
bool IsValidMlockStyle(std::string_view style) {
  constexpr std::string_view kStyles[] = {
      "", "none", "all", "startup", "executable", "executable-hot", "executable-all"};
  for (std::string_view s : kStyles) {
    if (style == s) return true;
  }
  return false;
}

}  // namespace internal
}  // namespace base
