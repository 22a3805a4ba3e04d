// Help flags and the help listing.
//
// While the command line is parsed, DeduceUsageFlags records which help flag was asked for (the
// last one wins); HandleUsageFlags then prints the listing it selects and MaybeExit ends the
// process with the status that belongs to it. The help state is process-wide and guarded by its
// own lock; printing runs without any lock held.
#ifndef CORE_FLAGS_INTERNAL_USAGE_H_
#define CORE_FLAGS_INTERNAL_USAGE_H_

#include <cstdio>
#include <iosfwd>
#include <string>

#include "core/flags/commandlineflag.h"
#include "core/strings/string_view.h"

namespace core {
namespace flags_internal {

enum class HelpMode {
  kNone = 0,
  kImportant = 1,  // --help without a value
  kShort = 2,      // --helpshort
  kFull = 3,       // --helpfull, and every failed parse
  kPackage = 4,    // --helppackage
  kMatch = 5,      // --help=text, --helpmatch, --helpon, --helpxml
  kVersion = 6,    // --version
  kOnlyCheckArgs = 7,
};

enum class HelpFormat {
  kHumanReadable = 0,
  kXml = 1,
};

// Recognises a help flag name, records the request and returns true; false for other names.
bool DeduceUsageFlags(string_view name, string_view value);

void SetFlagsHelpMatchSubstr(string_view substr);

// Prints what the recorded help mode asks for and returns the mode.
HelpMode HandleUsageFlags(std::ostream& out, string_view program_usage_message);
// The same through stdio, flushed: a program that prints its help this way neither carries nor
// constructs the standard streams, and a mode that prints nothing makes no stream at all.
HelpMode HandleUsageFlags(FILE* out, string_view program_usage_message);

// Returns for kNone; otherwise exits: status 0 for kVersion and kOnlyCheckArgs, 1 for the rest.
void MaybeExit(HelpMode mode);

// Lists every flag whose defining file name contains `filter` (all for an empty filter).
void FlagsHelp(std::ostream& out, string_view filter, HelpFormat format,
               string_view program_usage_message);

// One flag's entry.
void FlagHelp(std::ostream& out, const CommandLineFlag& flag,
              HelpFormat format = HelpFormat::kHumanReadable);

// Writes "ERROR: " and the message to standard error; a fatal one is also handed to the process
// runtime's fatal-usage hook. Never ends the process itself.
void ReportUsageError(string_view msg, bool is_fatal);

}  // namespace flags_internal
}  // namespace core

#endif  // CORE_FLAGS_INTERNAL_USAGE_H_
