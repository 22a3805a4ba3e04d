// The saved command line, the usage configuration and the parser entry of the older flag layer.

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/build_data.h"
#include "base/commandlineflags.h"
#include "core/flags/internal/parse.h"
#include "core/flags/internal/program_name.h"
#include "core/flags/internal/registry.h"
#include "core/flags/reflection.h"
#include "core/flags/usage_config.h"
#include "core/strings/match.h"
#include "core/strings/str_cat.h"
#include "core/synchronization/mutex.h"

namespace {

constexpr char kUnknownProgram[] = "UNKNOWN";

// The saved command line; written during start-up by the main thread.
core::Mutex argv_lock;
// Guarded by argv_lock. It is allocated by whichever of ResetArgv and GetArgvs runs first and is
// never deleted, so a reference from GetArgvs stays valid until the process ends. A later
// ResetArgv changes the contents behind that reference.
std::vector<std::string>* argvs = nullptr;
const char* argv0 = kUnknownProgram;
// Set by the first parse, not by ResetArgv. A direct ResetArgv call beforehand therefore does not
// stop the first parse from saving its own arguments, while later parses leave the saved ones
// alone.
bool argv_saved_by_parser = false;

// Keeps the trailing slash, so that a prefix comparison ends at a directory boundary: "base/x.cc"
// gives "base/", which is no prefix of "base2/". Without a slash the result is empty. It is a view
// into `path` and lives no longer than that text.
std::string_view DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

}  // namespace

namespace base {

void ResetArgv(int argc, char** argv) {
  core::MutexLock lock(&argv_lock);
  // With no arguments the program name stays as it was, while the saved list below still becomes
  // empty.
  if (argc > 0) {
    core::flags_internal::SetProgramInvocationName(argv[0]);
    // An earlier copy is not freed here, because callers may still hold the pointer that GetArgv0
    // gave them.
    argv0 = strdup(argv[0]);  // kept for the life of the process
  }
  if (argvs == nullptr) argvs = new std::vector<std::string>;
  argvs->assign(argv, argv + argc);
}

// The lock covers only finding or creating the vector. The caller reads through the reference
// after the lock is released, which is why ResetArgv has to stay within start-up.
const std::vector<std::string>& GetArgvs() {
  core::MutexLock lock(&argv_lock);
  if (argvs == nullptr) argvs = new std::vector<std::string>;
  return *argvs;
}

const char* GetArgv0() {
  core::MutexLock lock(&argv_lock);
  return argv0;
}

const char* ProgramInvocationName() { return GetArgv0(); }

// Returns a pointer into the saved name, not a new string: "/bin/prog" gives its tail "prog".
const char* ProgramInvocationShortName() {
  const char* name = GetArgv0();
  const char* slash = strrchr(name, '/');
  return slash == nullptr ? name : slash + 1;
}

bool WasPresentOnCommandLine(std::string_view flag_name) {
  return core::flags_internal::WasPresentOnCommandLine(flag_name);
}

}  // namespace base

namespace base_flags_internal {

// Matches the file name against the program's short name plus a fixed continuation. For the
// program "prog", the files "prog.cc", "prog-main.cc" and "prog_main.cc" match, but "program.cc"
// and "prog_util.cc" do not.
bool ContainsHelpshortFlags(std::string_view filename) {
  const size_t sep = filename.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? filename : filename.substr(sep + 1);
  const std::string_view program = base::ProgramInvocationShortName();
  if (!core::StartsWith(base, program)) return false;
  base.remove_prefix(program.size());
  return core::StartsWith(base, ".") || core::StartsWith(base, "-main.") ||
         core::StartsWith(base, "_main.");
}

bool ContainsHelppackageFlags(std::string_view filename) {
  // The package directories of the program: that of its build target, and those of the files
  // holding its short-help flags. Built once.
  static const std::set<std::string>* const kCandidatePackageDirs = [] {
    auto* dirs = new std::set<std::string>;
    const std::string_view target = BuildData::BuildTarget();
    const size_t colon = target.find(':');
    // "//base/tools:prog" gives "base/tools/": the two slashes and everything from the colon on
    // are cut. A target of another shape adds nothing.
    if (core::StartsWith(target, "//") && colon != std::string_view::npos) {
      dirs->insert(core::StrCat(target.substr(2, colon - 2), "/"));
    }
    // This runs once, on the first query, so it sees the flags registered and the program name
    // known at that moment. The arguments must be saved before then for ContainsHelpshortFlags to
    // match.
    core::flags_internal::ForEachFlag([dirs](core::CommandLineFlag& flag) {
      if (flag.IsRetired()) return;
      const std::string file = flag.Filename();
      if (ContainsHelpshortFlags(file)) dirs->insert(std::string(DirectoryOf(file)));
    });
    return dirs;
  }();
  const std::string_view dir = DirectoryOf(filename);
  for (const std::string& candidate : *kCandidatePackageDirs) {
    // A prefix is enough, so files in subdirectories of a package directory count as part of the
    // package too.
    if (core::StartsWith(dir, candidate)) return true;
  }
  return false;
}

std::string VersionString() {
  std::string version = core::StrCat(base::ProgramInvocationShortName(), "\n",
                                     BuildData::Timestamp(), "\nBuilt by ",
                                     BuildData::BuildInfo(), "\nBuilt as ",
                                     BuildData::TargetName());
  if (!BuildData::ClientInfo().empty()) {
    core::StrAppend(&version, "\nBuilt from ", BuildData::ClientInfo());
  }
  if (!BuildData::BuildLabel().empty()) {
    core::StrAppend(&version, "\nBuild label: ", BuildData::BuildLabel());
  }
  core::StrAppend(&version, "\nBuild tool: ", BuildData::BuildTool(), "\nBuild target ",
                  BuildData::BuildTarget(), "\nBuilt with --verifiable=",
                  BuildData::IsVerifiable() ? "true" : "false");
  core::StrAppend(&version, "\nBuild FDO type: ", BuildData::FdoType(),
                  "\nBuild LTO type: ", BuildData::LtoType(),
                  "\nBuild Propeller type: ", BuildData::PropellerType(),
                  "\nNo Drovan version info", "\n");
  return version;
}

// Cuts after the last tree marker, since the marker may occur more than once in a path. The marker
// includes both slashes, so a path that merely ends in the directory name loses only its leading
// slashes. A path of nothing but slashes gives an empty string.
std::string CleanFileName(std::string_view path) {
  constexpr std::string_view kTreeMarker = "/vornel3/";
  const size_t marker = path.rfind(kTreeMarker);
  if (marker != std::string_view::npos) path.remove_prefix(marker + kTreeMarker.size());
  const size_t start = path.find_first_not_of('/');
  return start == std::string_view::npos ? std::string() : std::string(path.substr(start));
}

void InstallFlagsUsageConfig() {
  core::FlagsUsageConfig config;
  config.contains_helpshort_flags = &ContainsHelpshortFlags;
  config.contains_help_flags = &ContainsHelppackageFlags;
  config.contains_helppackage_flags = &ContainsHelppackageFlags;
  config.version_string = &VersionString;
  config.normalize_filename = &CleanFileName;
  core::SetFlagsUsageConfig(std::move(config));
}

int ParseCommandLineFlagsInternal(int* argc, char*** argv, bool remove_flags, bool handle_help) {
  InstallFlagsUsageConfig();
  bool first_parse;
  {
    // The flag is tested and set in one locked step, so only one caller can see a first parse. The
    // scope ends before ResetArgv is called because ResetArgv takes the same lock.
    core::MutexLock lock(&argv_lock);
    first_parse = !argv_saved_by_parser;
    argv_saved_by_parser = true;
  }
  // Has to precede the parse, which may need the program name for help output, and the rewriting
  // of the array below, so that the saved copy keeps the original order.
  if (first_parse) base::ResetArgv(*argc, *argv);
  using core::flags_internal::OnUndefinedFlag;
  using core::flags_internal::UsageFlagsAction;
  std::vector<char*> positional = core::flags_internal::ParseCommandLineImpl(
      *argc, *argv,
      handle_help ? UsageFlagsAction::kUsageHandle : UsageFlagsAction::kUsageIgnore,
      OnUndefinedFlag::kUndefinedAbort, stdout);

  const int count = *argc;
  char** const args = *argv;
  if (remove_flags) {
    // The positional arguments, program path first, move to the end of the array.
    const int first = count - static_cast<int>(positional.size());
    // With four arguments of which three are positional, `first` is 1: entries 1 to 3 are
    // overwritten, *argv advances by one and *argc becomes 3. Filling the end of the array leaves
    // the entry after the last argument, usually the null terminator, in its place.
    for (size_t i = 0; i < positional.size(); ++i) args[first + static_cast<int>(i)] = positional[i];
    *argv = args + first;
    *argc = static_cast<int>(positional.size());
    return 1;
  }
  // Program path, then every argument that is not positional in its order, then the positional
  // ones after the program path in theirs.
  std::set<char*> positional_set(positional.begin() + (positional.empty() ? 0 : 1),
                                 positional.end());
  std::vector<char*> reordered;
  reordered.reserve(count);
  if (count > 0) reordered.push_back(args[0]);
  for (int i = 1; i < count; ++i) {
    // Compares pointers, not text, so an argument that merely reads the same as a positional one
    // is still kept among the flags.
    if (positional_set.count(args[i]) == 0) reordered.push_back(args[i]);
  }
  // Taken before the positional arguments are appended, so it is the index of the first of them,
  // or the new *argc when there are none.
  const int first_positional = static_cast<int>(reordered.size());
  for (size_t i = 1; i < positional.size(); ++i) reordered.push_back(positional[i]);
  for (size_t i = 0; i < reordered.size(); ++i) args[i] = reordered[i];
  *argc = static_cast<int>(reordered.size());
  return first_positional;
}

}  // namespace base_flags_internal

int ParseCommandLineNonHelpFlags(int* argc, char*** argv, bool remove_flags) {
  return base_flags_internal::ParseCommandLineFlagsInternal(argc, argv, remove_flags, false);
}
