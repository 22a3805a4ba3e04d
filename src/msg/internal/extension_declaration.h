// Declared extension numbers. A message may reserve extension numbers in advance: each declaration
// names a number, the full name of the one extension allowed to use it and that extension's type.
// Declarations of ordinary messages live in the options of their extension ranges; those of the
// descriptor schema's own options messages live in the built-in tables behind
// GetExtensionDeclarationMap(), built once on first use and never freed (read-only afterwards, so
// any thread may read them).
//
// Numbers from kFirstDeclaredExtensionNumber up need a declaration in a pool that enforces them;
// below kFirstStrictExtensionNumber an extension named in the crumple-zone allowlist gets a
// warning instead of an error.
#ifndef MSG_INTERNAL_EXTENSION_DECLARATION_H_
#define MSG_INTERNAL_EXTENSION_DECLARATION_H_

#include <cstdint>
#include <string_view>

#include "msg/descriptor.h"

namespace msg {
namespace internal {

// One built-in declaration. `full_name` has a leading "."; `type` is a scalar type name or the
// leading-"." full name of a message or enum; both are empty for a reserved number.
struct ExtensionDeclaration {
  int32_t number;
  std::string_view full_name;
  std::string_view type;
  bool is_repeated;
  bool reserved;
};

// The lowest extension number that needs a declaration, and the lowest a built-in one may use.
inline constexpr int32_t kFirstDeclaredExtensionNumber = 525000000;
// From here up the crumple-zone allowlist gives no relief.
inline constexpr int32_t kFirstStrictExtensionNumber = 530000000;

// Extendee full name (no leading dot) -> number -> declaration, over the ten built-in tables. A
// number declared twice for one extendee ends the process when the map is built.
const ExtensionDeclarationMap& GetExtensionDeclarationMap();

// Whether `type` is one of the 16 scalar type names ("group" and "message" are not).
bool IsNonMessageType(std::string_view type);

// Whether the field's extendee and number are in the crumple-zone allowlist.
bool IsCrumpleZoneAllowlisted(const FieldDescriptor& field);

// Where the reports of undeclared extension numbers send their readers: this header, and the
// allowlist's own file.
inline constexpr std::string_view kExtensionDeclarationDocs =
    "src/msg/internal/extension_declaration.h";
inline constexpr std::string_view kCrumpleZoneAllowlistDocs =
    "src/msg/extension_declaration_crumple_zone_allowlist.cc";

}  // namespace internal

// Sorted (by strcmp), null-terminated lists searched through LazyInitializedWhitelist: messages
// whose extensions need no declaration even where declarations are enforced, and schema files
// that may still turn UTF-8 enforcement off.
extern const char* const enforce_undeclared_extension_range_list[];
extern const char* const enforce_utf8_white_list[];

}  // namespace msg

#endif  // MSG_INTERNAL_EXTENSION_DECLARATION_H_
