/*
 * Connects flags held in plain variables to the core flag registry: registration wraps a variable
 * in a CommandLineV1Flag, validators are attached through the variable's address, and setting or
 * querying goes by flag name. Environment variables are read with the core flag parser, falling
 * back to a default when unset. Error texts are cut to a fixed length and written to stderr, and a
 * fatal one is also passed to WorkQueueStatusMessage.
 */
#include "base/commandlineflags.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/internal/commandlineflag_v1.h"
#include "base/logging.h"
#include "core/flags/internal/flag.h"
#include "core/flags/internal/registry.h"
#include "core/flags/internal/usage.h"
#include "core/flags/marshalling.h"
#include "core/flags/reflection.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"

using base_flags_internal::CommandLineV1Flag;
using base_flags_internal::ValidatorFn;

namespace {

// Longest text ReportError writes.
constexpr size_t kMaxReportChars = 255;

// Only the text after the last colon counts, so "x::int32" selects the int32 operations. An
// unknown type is logged and gets the opaque operations instead of stopping the program.
core::flags_internal::FlagOpFn OpsForType(std::string_view type) {
  const size_t colon = type.rfind(':');
  if (colon != std::string_view::npos) type.remove_prefix(colon + 1);
  using core::flags_internal::FlagOps;
  if (type == "bool") return &FlagOps<bool>;
  if (type == "int32") return &FlagOps<int32_t>;
  if (type == "int64") return &FlagOps<int64_t>;
  if (type == "uint64") return &FlagOps<uint64_t>;
  if (type == "double") return &FlagOps<double>;
  if (type == "string") return &FlagOps<std::string>;
  LOG(ERROR) << "Unknown flag type '" << type << "'";
  return &base_flags_internal::OpaqueFlagOps;
}

// The flag is found by the address of its variable, so it must be registered before its validator;
// otherwise the result is false.
bool SetValidatorFor(const void* flag, ValidatorFn fn) {
  CommandLineV1Flag* v1 = base_flags_internal::FindV1FlagByValue(flag);
  return v1 != nullptr && v1->SetValidator(fn);
}

template <typename T>
T FromEnv(const char* varname, T default_value) {
  // Only an unset variable yields the default; one set to empty text still goes to the parser.
  const char* value = getenv(varname);
  if (value == nullptr) return default_value;
  T result;
  std::string error;
  if (!core::flags_internal::CoreParseFlag(value, &result, &error)) {
    ReportErrorF(kFlagsFatal, "ERROR: error parsing env variable '%s' with value '%s'%s%s\n",
                 varname, value, error.empty() ? "" : "; ", error.c_str());
    // Ends the process here, so that a result that failed to parse is never returned.
    std::exit(1);
  }
  return result;
}

}  // namespace

FlagRegisterer::FlagRegisterer(const char* name, const char* type, const char* help,
                               const char* filename, void* current_storage,
                               void* default_storage) {
  // Not freed here, because the registry is given the flag by reference.
  auto* flag = new CommandLineV1Flag(name, filename, OpsForType(type), help, current_storage,
                                     default_storage);
  core::flags_internal::RegisterCommandLineFlag(*flag, nullptr);
}

// In each overload the cast only erases the type for storage. The function must be cast back to
// its exact signature before a call, since calling through a different function type is undefined.
bool RegisterFlagValidator(const bool* flag, bool (*validate_fn)(const char*, bool)) {
  return SetValidatorFor(flag, reinterpret_cast<ValidatorFn>(validate_fn));
}
bool RegisterFlagValidator(const int32_t* flag, bool (*validate_fn)(const char*, int32_t)) {
  return SetValidatorFor(flag, reinterpret_cast<ValidatorFn>(validate_fn));
}
bool RegisterFlagValidator(const int64_t* flag, bool (*validate_fn)(const char*, int64_t)) {
  return SetValidatorFor(flag, reinterpret_cast<ValidatorFn>(validate_fn));
}
bool RegisterFlagValidator(const uint64_t* flag, bool (*validate_fn)(const char*, uint64_t)) {
  return SetValidatorFor(flag, reinterpret_cast<ValidatorFn>(validate_fn));
}
bool RegisterFlagValidator(const double* flag, bool (*validate_fn)(const char*, double)) {
  return SetValidatorFor(flag, reinterpret_cast<ValidatorFn>(validate_fn));
}
bool RegisterFlagValidator(const std::string* flag,
                           bool (*validate_fn)(const char*, const std::string&)) {
  return SetValidatorFor(flag, reinterpret_cast<ValidatorFn>(validate_fn));
}

// Empty text means failure: an unknown or retired flag, or a value that did not parse.
std::string SetCommandLineOptionWithMode(const char* name, const char* value,
                                         core::flags_internal::FlagSettingMode set_mode) {
  core::CommandLineFlag* flag = core::FindCommandLineFlag(name);
  if (flag == nullptr || flag->IsRetired()) return "";
  std::string error;
  if (!core::flags_internal::PrivateHandleAccessor::ParseFrom(
          *flag, value, set_mode, core::flags_internal::kSourceProgrammatic, error)) {
    core::flags_internal::ReportUsageError(error, false);
    return "";
  }
  // The value is read back from the flag, so the message shows what is now in effect and not the
  // text passed in.
  return core::StrCat(name, " set to ", flag->CurrentValue(), "\n");
}

std::string SetCommandLineOption(const char* name, const char* value) {
  return SetCommandLineOptionWithMode(name, value, core::flags_internal::kSetFlagValue);
}

// On false, *info is left untouched, because the checks come before the first assignment.
bool GetCommandLineFlagInfo(const char* name, CommandLineFlagInfo* info) {
  if (info == nullptr) return false;
  core::CommandLineFlag* flag = core::FindCommandLineFlag(name);
  if (flag == nullptr || flag->IsRetired()) return false;
  info->name = std::string(flag->Name());
  info->description = flag->Help();
  info->filename = flag->Filename();
  if (core::flags_internal::PrivateHandleAccessor::IsCoreFlag(*flag)) {
    info->has_validator_fn = false;
    info->flag_ptr = nullptr;
  } else {
    // The cast relies on every flag that is not a core flag being a CommandLineV1Flag; registering
    // another kind would break it.
    static_cast<CommandLineV1Flag*>(flag)->FillInfo(info);
  }
  info->current_value = flag->CurrentValue();
  info->default_value = flag->DefaultValue();
  info->is_default = !core::flags_internal::PrivateHandleAccessor::IsModified(*flag);
  return true;
}

bool BoolFromEnv(const char* varname, bool default_value) {
  return FromEnv<bool>(varname, default_value);
}

int32_t Int32FromEnv(const char* varname, int32_t default_value) {
  return FromEnv<int32_t>(varname, default_value);
}

void ReportError(FlagsReportLevel level, std::string_view text) {
  if (text.size() > kMaxReportChars) text = text.substr(0, kMaxReportChars);
  // Written by length, since a string_view need not end in a null character.
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
  if (level == kFlagsFatal) WorkQueueStatusMessage(text);
}

void ReportErrorF(FlagsReportLevel level, const char* format, ...) {
  // One byte more than the longest report, for the terminating null that vsnprintf writes.
  char buffer[kMaxReportChars + 1];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buffer, sizeof(buffer), format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had: for 300 characters the buffer holds
  // 255, and the minimum keeps the view inside it.
  ReportError(level, std::string_view(buffer, std::min<size_t>(n, kMaxReportChars)));
}
