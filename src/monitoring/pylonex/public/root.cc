#include "monitoring/pylonex/public/root.h"

CORE_FLAG(bool, pylonex_strict_sanity_checks, false,
          "If true, broken metric declarations, duplicate metrics and misuse of callback "
          "metrics end the process instead of being logged");

namespace monitoring {
namespace pylonex {

Root* internal_root_make() { return new Root(); }

Root* Root::GetDefault() {
  static Root* const root = internal_root_make();
  return root;
}

namespace internal {

Root* GetMetamonitoringRoot() {
  static Root* const root = internal_root_make();
  return root;
}

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring
