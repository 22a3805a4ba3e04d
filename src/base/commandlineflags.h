// Older-style flags: plain global variables registered in the core library's flag registry, so
// that the command-line parser, help output, flag files and environment import treat them like
// typed flags.
//
//   VORNEL_DEFINE_int32(max_batch, 100, "Largest batch");   // int32_t FLAGS_max_batch
//   VORNEL_DECLARE_int32(max_batch);                         // in another file
//
// Types: bool, int32, int64, uint64, double, string (a std::string& FLAGS_name). The variable may
// be read and written directly by its owner; the flag layer notices a direct write by comparing
// with the default. Also here: the older programmatic interface (SetCommandLineOption,
// GetCommandLineFlagInfo, validators, BoolFromEnv/Int32FromEnv) and the saved command line.
//
// Thread safety: every function is thread-safe; ResetArgv is meant for the main thread during
// start-up.
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags/commandlineflag.h"

// The description record of the older interface.
struct CommandLineFlagInfo {
  std::string name;
  std::string type;
  std::string description;
  std::string current_value;
  std::string default_value;
  std::string filename;
  bool has_validator_fn = false;
  bool is_default = false;
  const void* flag_ptr = nullptr;  // the variable; null for typed flags
};

// Registers one older-style flag at static construction. `type` is the type's text ("std::string"
// reads as "string"); an unknown type is logged and gives a flag that no value can be set on.
class FlagRegisterer {
 public:
  FlagRegisterer(const char* name, const char* type, const char* help, const char* filename,
                 void* current_storage, void* default_storage);
};

// Validators, called with the flag's name and a proposed value before it is stored. False when the
// flag is unknown or a different validator is already set (which is kept).
bool RegisterFlagValidator(const bool* flag, bool (*validate_fn)(const char*, bool));
bool RegisterFlagValidator(const int32_t* flag, bool (*validate_fn)(const char*, int32_t));
bool RegisterFlagValidator(const int64_t* flag, bool (*validate_fn)(const char*, int64_t));
bool RegisterFlagValidator(const uint64_t* flag, bool (*validate_fn)(const char*, uint64_t));
bool RegisterFlagValidator(const double* flag, bool (*validate_fn)(const char*, double));
bool RegisterFlagValidator(const std::string* flag,
                           bool (*validate_fn)(const char*, const std::string&));

// Sets the flag `name` (of either style) from text with the given mode, as a program would. On
// success "<name> set to <new value>\n"; the empty string when no such flag exists (silently) or
// the value is refused (reported to standard error).
std::string SetCommandLineOptionWithMode(const char* name, const char* value,
                                         core::flags_internal::FlagSettingMode set_mode);
std::string SetCommandLineOption(const char* name, const char* value);

// Describes the flag `name`; false when `info` is null or no (non-retired) flag has that name.
bool GetCommandLineFlagInfo(const char* name, CommandLineFlagInfo* info);

// The environment variable parsed as a flag value, or `default_value` when it is unset. A value
// that does not parse is reported and ends the process with status 1.
bool BoolFromEnv(const char* varname, bool default_value);
int32_t Int32FromEnv(const char* varname, int32_t default_value);

// Parses the command line (flag files and environment import included), leaving the help flags
// for the caller. An undefined flag ends the process unless --undefok names it. With
// `remove_flags` the positional arguments (program path first) become *argv/*argc and the result
// is 1; otherwise the array is reordered to program path, flags, positional arguments, and the
// result is the index of the first positional argument.
int ParseCommandLineNonHelpFlags(int* argc, char*** argv, bool remove_flags);

// Writes a message of at most 255 characters to standard error; at the fatal level it also becomes
// the task's status message. The caller decides whether to exit.
enum FlagsReportLevel { kFlagsInfo = 0, kFlagsWarning = 1, kFlagsError = 2, kFlagsFatal = 3 };
void ReportError(FlagsReportLevel level, std::string_view text);
void ReportErrorF(FlagsReportLevel level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

namespace base {

// Saves the command line: the program invocation name and a copy of every argument.
void ResetArgv(int argc, char** argv);
const std::vector<std::string>& GetArgvs();
// The first saved argument, "UNKNOWN" before ResetArgv.
const char* GetArgv0();
const char* ProgramInvocationName();
// The part of the invocation name after its last '/'.
const char* ProgramInvocationShortName();
// Whether the last parse of the command line set the flag.
bool WasPresentOnCommandLine(std::string_view flag_name);

}  // namespace base

namespace base_flags_internal {

// The parser entry behind ParseCommandLineNonHelpFlags; `handle_help` answers the help flags.
int ParseCommandLineFlagsInternal(int* argc, char*** argv, bool remove_flags, bool handle_help);

// The usage configuration installed by every parse, in parts.
bool ContainsHelpshortFlags(std::string_view filename);
bool ContainsHelppackageFlags(std::string_view filename);
std::string VersionString();
std::string CleanFileName(std::string_view path);
void InstallFlagsUsageConfig();

}  // namespace base_flags_internal

#define VORNEL_FLAG_INTERNAL_DEFINE(cpp_type, type_text, ns, name, value, help)               \
  namespace ns {                                                                             \
  cpp_type FLAGS_##name = value;                                                             \
  static cpp_type FLAGS_no##name = value;                                                    \
  static ::FlagRegisterer o_##name(#name, type_text, help, __FILE__, &FLAGS_##name,           \
                                   &FLAGS_no##name);                                         \
  }                                                                                          \
  using ns::FLAGS_##name

#define VORNEL_DEFINE_bool(name, value, help) \
  VORNEL_FLAG_INTERNAL_DEFINE(bool, "bool", fLB, name, value, help)
#define VORNEL_DEFINE_int32(name, value, help) \
  VORNEL_FLAG_INTERNAL_DEFINE(int32_t, "int32", fLI, name, value, help)
#define VORNEL_DEFINE_int64(name, value, help) \
  VORNEL_FLAG_INTERNAL_DEFINE(int64_t, "int64", fLI64, name, value, help)
#define VORNEL_DEFINE_uint64(name, value, help) \
  VORNEL_FLAG_INTERNAL_DEFINE(uint64_t, "uint64", fLU64, name, value, help)
#define VORNEL_DEFINE_double(name, value, help) \
  VORNEL_FLAG_INTERNAL_DEFINE(double, "double", fLD, name, value, help)

// A string flag keeps its current value and a copy of its default side by side in one record.
#define VORNEL_DEFINE_string(name, value, help)                                              \
  namespace fLS {                                                                            \
  static std::string FLAGS_record_##name[2] = {value, value};                                \
  std::string& FLAGS_##name = FLAGS_record_##name[0];                                        \
  static std::string& FLAGS_no##name = FLAGS_record_##name[1];                               \
  static ::FlagRegisterer o_##name(#name, "std::string", help, __FILE__, &FLAGS_##name,       \
                                   &FLAGS_no##name);                                         \
  }                                                                                          \
  using fLS::FLAGS_##name

#define VORNEL_FLAG_INTERNAL_DECLARE(cpp_type, ns, name) \
  namespace ns {                                         \
  extern cpp_type FLAGS_##name;                          \
  }                                                      \
  using ns::FLAGS_##name

#define VORNEL_DECLARE_bool(name) VORNEL_FLAG_INTERNAL_DECLARE(bool, fLB, name)
#define VORNEL_DECLARE_int32(name) VORNEL_FLAG_INTERNAL_DECLARE(int32_t, fLI, name)
#define VORNEL_DECLARE_int64(name) VORNEL_FLAG_INTERNAL_DECLARE(int64_t, fLI64, name)
#define VORNEL_DECLARE_uint64(name) VORNEL_FLAG_INTERNAL_DECLARE(uint64_t, fLU64, name)
#define VORNEL_DECLARE_double(name) VORNEL_FLAG_INTERNAL_DECLARE(double, fLD, name)
#define VORNEL_DECLARE_string(name) VORNEL_FLAG_INTERNAL_DECLARE(std::string&, fLS, name)

#endif  // BASE_COMMANDLINEFLAGS_H_
