// The crumple-zone allowlist: extensions numbered from 525000000 to 529999999 that predate the
// rule requiring a declaration there. They get a warning instead of an error until each is turned
// into a declaration and its row removed here. Numbers from 530000000 up get no relief.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/container/flat_hash_map.h"
#include "core/container/flat_hash_set.h"
#include "msg/internal/extension_declaration.h"

namespace msg {
namespace internal {
namespace {

struct CrumpleZoneEntry {
  std::string_view extendee;  // full name, no leading dot
  int32_t number;
};

constexpr CrumpleZoneEntry kCrumpleZoneAllowlist[] = {
    {"msg.FileOptions", 529999999},
    {"vtest.DeclarationExempt", 529999999},
};

}  // namespace

bool IsCrumpleZoneAllowlisted(const FieldDescriptor& field) {
  using NumbersByExtendee = core::flat_hash_map<std::string, core::flat_hash_set<int32_t>>;
  static const NumbersByExtendee* const m = [] {
    auto* built = new NumbersByExtendee();
    for (const CrumpleZoneEntry& entry : kCrumpleZoneAllowlist) {
      (*built)[std::string(entry.extendee)].insert(entry.number);
    }
    return built;
  }();
  const Descriptor* extendee = field.containing_type();
  if (extendee == nullptr) return false;
  const auto found = m->find(extendee->full_name());
  return found != m->end() && found->second.contains(field.number());
}

}  // namespace internal
}  // namespace msg
