// The built-in extension declarations of the descriptor schema's options messages, the map built
// from them, and the list of messages whose extensions need no declaration.
#include "msg/internal/extension_declaration.h"

#include <string>
#include <string_view>

#include "core/container/flat_hash_map.h"
#include "core/container/flat_hash_set.h"
#include "core/log/check.h"
#include "core/types/span.h"

namespace msg {

// Sorted by strcmp; the checks on first use hold it to that.
const char* const enforce_undeclared_extension_range_list[] = {
    "msg.EnumOptions",
    "msg.EnumValueOptions",
    "msg.ExtensionRangeOptions",
    "msg.FieldOptions",
    "msg.FileOptions",
    "msg.MessageOptions",
    "msg.MethodOptions",
    "msg.OneofOptions",
    "msg.ServiceOptions",
    "msg.StreamOptions",
    "vtest.DeclarationExempt",
    nullptr,
};

namespace internal {

// The option extensions this program's own schemas declare on the options messages. Every table
// starts at kFirstDeclaredExtensionNumber.
constexpr ExtensionDeclaration kEnumOptionExtensions[] = {
    {525000000, ".vornel.msg.enum_case_style", ".vornel.msg.CaseStyle", false, false},
};
constexpr ExtensionDeclaration kEnumValueOptionExtensions[] = {
    {525000000, ".vornel.msg.value_display_name", "string", false, false},
    {525000001, ".vornel.msg.value_hidden", "bool", false, false},
};
constexpr ExtensionDeclaration kExtensionRageOptionExtensions[] = {
    {525000000, ".vornel.msg.range_owner", "string", false, false},
    {525000001, "", "", false, true},
};
// Rows run in steps of one from 525000000 to 525000011, then jump to 535800914. The gap costs
// nothing, because the map is keyed by number and not by position in the table. The type column
// holds either a bare word such as "int64" or a full name with a leading dot, such as
// ".vornel.msg.Redaction"; IsNonMessageType returns true for the first form and false for the
// second.
constexpr ExtensionDeclaration kFieldOptionExtensions[] = {
    {525000000, ".vornel.msg.field_redaction", ".vornel.msg.Redaction", false, false},
    {525000001, ".vornel.msg.field_unit", "string", false, false},
    {525000002, ".vornel.msg.field_min", "int64", false, false},
    {525000003, ".vornel.msg.field_max", "int64", false, false},
    {525000004, ".vornel.msg.field_metric", "bool", false, false},
    {525000005, ".vornel.msg.field_java_name", "string", false, false},
    {525000006, ".vornel.msg.field_flag_name", "string", false, false},
    {525000007, ".vornel.msg.field_scale", "double", false, false},
    {525000008, ".vornel.msg.field_max_bytes", "uint32", false, false},
    {525000009, ".vornel.msg.field_since", ".vornel.msg.Release", false, false},
    {525000010, ".vornel.msg.field_env_var", "string", false, false},
    {525000011, ".vornel.msg.field_trace", "bool", false, false},
    {535800914, ".vornel.msg.field_experiment", "fixed32", false, false},
};
constexpr ExtensionDeclaration kFileOptionExtensions[] = {
    {525000000, ".vornel.msg.file_owner", "string", false, false},
};
constexpr ExtensionDeclaration kMessageOptionExtensions[] = {
    {525000000, ".vornel.msg.message_table", "string", false, false},
    {525000001, ".vornel.msg.message_tags", "string", true, false},
    {525000002, ".vornel.msg.message_java_class", "string", false, false},
    {525000003, ".vornel.msg.message_sampling", ".vornel.msg.Sampling", false, false},
};
constexpr ExtensionDeclaration kMethodOptionExtensions[] = {
    {525000000, ".vornel.msg.method_deadline_ms", "uint32", false, false},
};
constexpr ExtensionDeclaration kOneofOptionExtensions[] = {
    {525000000, ".vornel.msg.oneof_required", "bool", false, false},
};
constexpr ExtensionDeclaration kServiceOptionExtensions[] = {
    {525000000, ".vornel.msg.service_agent", "string", false, false},
};
constexpr ExtensionDeclaration kStreamOptions[] = {
    {525000000, ".vornel.msg.stream_window", "uint32", false, false},
};

namespace {

// Files each row of one table under the extendee's name and then under its number. The map keeps
// pointers into `list`, so the array behind the span must outlive the map; the constexpr tables
// above do, having static storage.
void AddToDeclarationMap(std::string_view extendee, core::Span<const ExtensionDeclaration> list,
                         ExtensionDeclarationMap& map) {
  // The reference stays good through the loop because nothing is inserted into the outer map
  // meanwhile; a flat hash map may move its values when it grows.
  auto& by_number = map[std::string(extendee)];
  for (const ExtensionDeclaration& declaration : list) {
    // Iterating by reference matters here: the address stored is that of the table's own row,
    // where a by-value loop variable would leave a dangling pointer.
    const auto result = by_number.emplace(declaration.number, &declaration);
    // emplace keeps the earlier row when a number is already present and reports false, so a
    // number repeated within one extendee stops the program. The same number under different
    // extendees is fine: 525000000 opens all ten tables.
    CHECK(result.second);
  }
}

}  // namespace

// The first call builds the map, and the static's initialisation makes concurrent first calls wait
// for it. It is never deleted, so references to it stay usable during shutdown.
const ExtensionDeclarationMap& GetExtensionDeclarationMap() {
  static const ExtensionDeclarationMap* const map = [] {
    auto* built = new ExtensionDeclarationMap();
    // Extendee keys carry no leading dot, unlike the extension names in the rows, and a lookup
    // must use the same spelling.
    AddToDeclarationMap("msg.EnumOptions", kEnumOptionExtensions, *built);
    AddToDeclarationMap("msg.EnumValueOptions", kEnumValueOptionExtensions, *built);
    AddToDeclarationMap("msg.ExtensionRangeOptions", kExtensionRageOptionExtensions, *built);
    AddToDeclarationMap("msg.FieldOptions", kFieldOptionExtensions, *built);
    AddToDeclarationMap("msg.FileOptions", kFileOptionExtensions, *built);
    AddToDeclarationMap("msg.MessageOptions", kMessageOptionExtensions, *built);
    AddToDeclarationMap("msg.MethodOptions", kMethodOptionExtensions, *built);
    AddToDeclarationMap("msg.OneofOptions", kOneofOptionExtensions, *built);
    AddToDeclarationMap("msg.ServiceOptions", kServiceOptionExtensions, *built);
    AddToDeclarationMap("msg.StreamOptions", kStreamOptions, *built);
    return built;
  }();
  return *map;
}

// The match is exact and case-sensitive: "enum" is found, but the dotted name of a particular enum
// is not.
bool IsNonMessageType(std::string_view type) {
  // The views point at string literals, so the set needs no copies of the names.
  static const core::flat_hash_set<std::string_view>* const non_message_types =
      new core::flat_hash_set<std::string_view>{
          "double", "float",  "int64", "uint64",   "int32",    "fixed32", "fixed64", "bool",
          "string", "bytes",  "uint32", "enum",    "sfixed32", "sfixed64", "sint32", "sint64"};
  return non_message_types->contains(type);
}

}  // namespace internal
}  // namespace msg
