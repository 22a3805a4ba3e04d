// Command-line parsing: turns the process's arguments into flag values.
//
// Arguments are "-name=value", "--name=value", "--name value" (not for bool flags), "--name" and
// "--noname" for bool flags; "--" ends the flags. The special flags --flagfile, --fromenv and
// --tryfromenv pull in more arguments from files and the environment, and --undefok lists names
// that may be given without being defined. One parse runs at a time (a process-wide lock is held
// throughout); every user error is reported to standard error before the parse fails.
#ifndef CORE_FLAGS_INTERNAL_PARSE_H_
#define CORE_FLAGS_INTERNAL_PARSE_H_

#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/flags/internal/usage.h"
#include "core/strings/string_view.h"

namespace core {

// A flag name on the command line that no flag defines.
struct UnrecognizedFlag {
  enum Source { kFromCommandLineArgs = 0, kFromFlagfileOrEnv = 1 };

  UnrecognizedFlag(Source s, string_view f) : source(s), flag_name(f) {}

  Source source;
  std::string flag_name;  // as written: without dashes and value, a "no" prefix included
};

namespace flags_internal {

enum class UsageFlagsAction { kUsageHandle = 0, kUsageIgnore = 1 };
enum class OnUndefinedFlag { kUndefinedIgnore = 0, kUndefinedReport = 1, kUndefinedAbort = 2 };

// Parses, reports unrecognised flags by `undef_flag_action`, and ends the process when help was
// asked for or the parse failed (status 1; with kUndefinedAbort also for an unrecognised flag of
// the command line, after printing usage to `error_help_output`). Returns the positional
// arguments, argv[0] first, as pointers into argv.
std::vector<char*> ParseCommandLineImpl(int argc, char* argv[], UsageFlagsAction usage_flag_action,
                                        OnUndefinedFlag undef_flag_action,
                                        std::ostream& error_help_output);
// The same, printing that usage through stdio: no standard stream is made.
std::vector<char*> ParseCommandLineImpl(int argc, char* argv[], UsageFlagsAction usage_flag_action,
                                        OnUndefinedFlag undef_flag_action,
                                        FILE* error_help_output);

// The parse proper: sets flags, collects positional arguments and unrecognised names, and returns
// the help mode to act on (kFull when the parse failed). Ends nothing.
HelpMode ParseCoreFlagsOnlyImpl(int argc, char* argv[], std::vector<char*>& positional_args,
                                std::vector<UnrecognizedFlag>& unrecognized_flags,
                                UsageFlagsAction usage_flag_action);

// Whether the last parse set the named flag. Must not be called before the first parse.
bool WasPresentOnCommandLine(string_view flag_name);

// The defined names (and "no" forms of bool flags, and --undefok entries) closest to a mistyped
// name.
std::vector<std::string> GetMisspellingHints(string_view flag);

}  // namespace flags_internal
}  // namespace core

#endif  // CORE_FLAGS_INTERNAL_PARSE_H_
