/*
 * Supplies fallback answers for flag classes that don't override these queries, and routes public
 * parsing to the private virtual overload.
 */
#include "core/flags/commandlineflag.h"

namespace core {
namespace flags_internal {

FlagStateInterface::~FlagStateInterface() = default;

}  // namespace flags_internal

bool CommandLineFlag::IsRetired() const { return false; }
bool CommandLineFlag::IsCoreFlag() const { return true; }
bool CommandLineFlag::ValidateDefaultValue() const { return true; }
const char* CommandLineFlag::RawFilename() const { return nullptr; }

// error is dereferenced even when parsing succeeds, so it must not be null.
bool CommandLineFlag::ParseFrom(string_view value, std::string* error) {
  return ParseFrom(value, flags_internal::kSetFlagValue, flags_internal::kSourceProgrammatic,
                   *error);
}

}  // namespace core
