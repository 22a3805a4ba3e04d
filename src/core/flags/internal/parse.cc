/*
 * Turns argv into flag values by working through a stack of argument lists, where the command line
 * is the bottom list and the top list is consumed first. Setting flagfile, fromenv or tryfromenv
 * runs an update callback that only marks the flag pending; the parse loop looks at these marks
 * before each argument and pushes the lists they call for. Names that match no flag are collected
 * and filtered by undefok once the loop has ended, and the callers then decide whether to report
 * them and exit. The pending marks and the record of flags that were set are global, each group
 * under its own mutex. WasPresentOnCommandLine reads that record, so a parse must have run first.
 */
#include "core/flags/internal/parse.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/internal/raw_logging.h"
#include "core/flags/flag.h"
#include "core/flags/internal/program_name.h"
#include "core/flags/internal/registry.h"
#include "core/flags/internal/usage.h"
#include "core/flags/reflection.h"
#include "core/flags/usage.h"
#include "core/strings/ascii.h"
#include "core/strings/internal/damerau_levenshtein_distance.h"
#include "core/strings/match.h"
#include "core/strings/str_cat.h"
#include "core/synchronization/mutex.h"

namespace core {
namespace flags_internal {
namespace {

// Constant initialisation matters here: installing an update callback runs it once during static
// initialisation, so nothing this state needs may depend on a dynamic initialiser.
constinit Mutex processing_checks_guard;
bool flagfile_needs_processing = false;    // guarded by processing_checks_guard
bool fromenv_needs_processing = false;     // guarded by processing_checks_guard
bool tryfromenv_needs_processing = false;  // guarded by processing_checks_guard

// Held for a whole parse and for each query, so a query on another thread sees either the previous
// result or the finished new one.
constinit Mutex specified_flags_guard;
// Every flag set by the last parse, once per occurrence, sorted by name.
std::vector<const CommandLineFlag*>* specified_flags = nullptr;  // guarded by the above

// Marks a special flag pending when it receives a non-empty value.
void MarkPending(const std::vector<std::string>& value, bool& needs_processing,
                 const char* set_twice_message) {
  // An empty list asks for no expansion. This covers the run of the callback at its installation
  // while the default is still empty, and the emptying done by ResetGeneratorFlags.
  if (value.empty()) return;
  MutexLock lock(&processing_checks_guard);
  // The mark is a single bool, so two sets before the next expansion lead to one expansion, which
  // uses the value current at that time.
  if (needs_processing) CORE_INTERNAL_LOG(WARNING, set_twice_message);
  needs_processing = true;
}

}  // namespace
}  // namespace flags_internal
}  // namespace core

CORE_FLAG(std::vector<std::string>, flagfile, {},
          "comma-separated list of files to load flags from")
    .OnUpdate([] {
      // GetFlag is evaluated before MarkPending takes its lock.
      core::flags_internal::MarkPending(core::GetFlag(FLAGS_flagfile),
                                        core::flags_internal::flagfile_needs_processing,
                                        "flagfile set twice before it is handled");
    });
CORE_FLAG(std::vector<std::string>, fromenv, {},
          "comma-separated list of flags to set from the environment [use 'export "
          "FLAGS_flag1=value']")
    .OnUpdate([] {
      core::flags_internal::MarkPending(core::GetFlag(FLAGS_fromenv),
                                        core::flags_internal::fromenv_needs_processing,
                                        "fromenv set twice before it is handled.");
    });
CORE_FLAG(std::vector<std::string>, tryfromenv, {},
          "comma-separated list of flags to try to set from the environment if present")
    .OnUpdate([] {
      core::flags_internal::MarkPending(core::GetFlag(FLAGS_tryfromenv),
                                        core::flags_internal::tryfromenv_needs_processing,
                                        "tryfromenv set twice before it is handled.");
    });
// Needs no callback, because its value is read only after the parse loop and when misspelling
// hints are built.
CORE_FLAG(std::vector<std::string>, undefok, {},
          "comma-separated list of flag names that it is okay to specify on the command line "
          "even if the program does not define a flag with that name");

namespace core {
namespace flags_internal {
namespace {

// One list of arguments; its first element is a program name that the parse skips.
class ArgsList {
 public:
  // Copies every element of argv, so an index in this list is also the index in argv. The parse
  // relies on that to hand back the caller's own pointers.
  ArgsList(int argc, char* argv[]) : args_(argv, argv + argc) {}
  explicit ArgsList(std::vector<std::string> args) : args_(std::move(args)) {}

  // Reads the arguments of a flag file: one per line that starts with '-', after leading white
  // space; '#' lines and empty lines are skipped. False (reporting every problem) when the file
  // cannot be used; its arguments must then be ignored.
  bool ReadFromFlagfile(const std::string& flag_file_name);

  // Counts the front argument too: 1 means that nothing follows it. Front() may be used only while
  // this is above 0, and popping past the end would make the subtraction wrap.
  size_t Size() const { return args_.size() - next_arg_; }
  size_t FrontIndex() const { return next_arg_; }
  string_view Front() const { return args_[next_arg_]; }
  void PopFront() { next_arg_++; }

  // For a list read from a flag file: the file's identity, to refuse reading it again while its
  // arguments are still being consumed.
  const std::string& Source() const { return source_; }
  void SetSource(std::string source) { source_ = std::move(source); }

 private:
  std::vector<std::string> args_;
  // Index of the front argument. Consumed arguments stay in args_, so popping never shifts the
  // indexes.
  size_t next_arg_ = 0;
  // Empty for lists that come from the command line or the environment.
  std::string source_;
};

bool ArgsList::ReadFromFlagfile(const std::string& flag_file_name) {
  std::ifstream flag_file(flag_file_name);
  if (!flag_file) {
    ReportUsageError(StrCat("Can't open flagfile ", flag_file_name), true);
    return false;
  }
  // Takes the place of the program name, since the parse loop pops one element before it looks at
  // the first argument.
  args_.emplace_back("");
  bool success = true;
  std::string line;
  while (std::getline(flag_file, line)) {
    // Only leading white space goes; trailing blanks stay part of the argument.
    string_view stripped = StripLeadingAsciiWhitespace(line);
    if (stripped.empty() || stripped[0] == '#') continue;
    if (stripped[0] == '-') {
      // Reading stops here, while an unexpected line further down only marks the failure and lets
      // later lines be checked as well.
      if (stripped == "--") {
        ReportUsageError("Flagfile can't contain position arguments or --", true);
        success = false;
        break;
      }
      // The whole line becomes one argument and is not split at blanks: "--port 80" would be
      // looked up as a flag named "port 80", so a value on the same line needs "=".
      args_.emplace_back(stripped);
      continue;
    }
    ReportUsageError(StrCat("Unexpected line in the flagfile ", flag_file_name, ": ", line), true);
    success = false;
  }
  return success;
}

// The identity of a flag file: its resolved path, or the name as given when it does not resolve.
std::string FlagfileIdentity(const std::string& name) {
  // Lets different spellings of one path, such as "a.flags" and "./a.flags", compare equal when
  // they resolve to the same file.
  char resolved[PATH_MAX];
  if (realpath(name.c_str(), resolved) != nullptr) return resolved;
  return name;
}

// Pushes one list per readable file. A file that fails is reported and skipped, and the others are
// still pushed, but the result is false.
bool ReadFlagfiles(const std::vector<std::string>& flagfiles, std::vector<ArgsList>& input_args) {
  // Files whose arguments are still being consumed; naming one of them again would never end.
  std::vector<std::string> being_read;
  // Only lists still on the stack count, so a file may be named again once its arguments are used
  // up. A file that names itself on its last line is caught too, because expansion runs before the
  // exhausted list is popped.
  for (const ArgsList& list : input_args) {
    if (!list.Source().empty()) being_read.push_back(list.Source());
  }
  bool success = true;
  // Pushed in reverse so that the first file's arguments are consumed first.
  for (auto it = flagfiles.rbegin(); it != flagfiles.rend(); ++it) {
    // For the value "a,b" this visits b and then a, which leaves a on top of the stack.
    std::string identity = FlagfileIdentity(*it);
    if (std::find(being_read.begin(), being_read.end(), identity) != being_read.end()) {
      ReportUsageError(StrCat("Flagfile ", *it,
                              " is already being read: a flagfile must not name itself, "
                              "directly or through other flagfiles"),
                       true);
      success = false;
      continue;
    }
    ArgsList list({});
    // A file with a single bad line contributes none of its arguments.
    if (list.ReadFromFlagfile(*it)) {
      list.SetSource(std::move(identity));
      input_args.push_back(std::move(list));
    } else {
      success = false;
    }
  }
  return success;
}

// Builds one list of "--name=value" arguments from the FLAGS_ variables and pushes it only if no
// name failed. With fail_on_absent_in_env false, an absent variable is skipped silently.
bool ReadFlagsFromEnv(const std::vector<std::string>& flag_names,
                      std::vector<ArgsList>& input_args, bool fail_on_absent_in_env) {
  bool success = true;
  std::vector<std::string> args;
  args.emplace_back("");
  for (const std::string& flag_name : flag_names) {
    // Reading these from the environment could make them name themselves again without end.
    if (flag_name == "fromenv" || flag_name == "tryfromenv") {
      ReportUsageError(StrCat("Infinite recursion on flag ", flag_name), true);
      success = false;
      continue;
    }
    std::string env_name = StrCat("FLAGS_", flag_name);
    const char* value = std::getenv(env_name.c_str());
    if (value == nullptr) {
      if (fail_on_absent_in_env) {
        ReportUsageError(StrCat(env_name, " not found in environment"), true);
        success = false;
      }
      continue;
    }
    // The "=" form keeps a variable that is set but empty as an explicit empty value: "--name="
    // does not take the next argument as its value.
    args.push_back(StrCat("--", flag_name, "=", value));
  }
  // The list may hold just the placeholder, when every name was absent; the parse loop then drops
  // it at once.
  if (success) input_args.emplace_back(std::move(args));
  return success;
}

// Expands the special flags set since the last look. Runs before every argument.
bool HandleGeneratorFlags(std::vector<ArgsList>& input_args,
                          std::vector<std::string>& flagfile_value) {
  bool success = true;
  MutexLock lock(&processing_checks_guard);
  if (flagfile_needs_processing) {
    std::vector<std::string> flagfiles = GetFlag(FLAGS_flagfile);
    // Must be tested before anything is pushed. With one list on the stack the value does not come
    // from a flag file or the environment, so these names are kept for restoring flagfile after
    // the parse.
    if (input_args.size() == 1) {
      flagfile_value.insert(flagfile_value.end(), flagfiles.begin(), flagfiles.end());
    }
    success &= ReadFlagfiles(flagfiles, input_args);
    // Cleared even after a failure, so the same files are not read and reported again before the
    // next argument.
    flagfile_needs_processing = false;
  }
  if (fromenv_needs_processing) {
    success &= ReadFlagsFromEnv(GetFlag(FLAGS_fromenv), input_args, true);
    fromenv_needs_processing = false;
  }
  // When several flags are pending together, this list is pushed last and so consumed first;
  // values from the lists beneath it are applied later and win for the same flag.
  if (tryfromenv_needs_processing) {
    success &= ReadFlagsFromEnv(GetFlag(FLAGS_tryfromenv), input_args, false);
    tryfromenv_needs_processing = false;
  }
  return success;
}

// After a parse: flagfile keeps the top-level files, the environment lists are emptied, and no
// special flag is pending.
void ResetGeneratorFlags(const std::vector<std::string>& flagfile_value) {
  // SetFlag comes before the lock because its callback takes the same mutex in MarkPending. That
  // callback marks flagfile pending again, and without the reset below the next parse would read
  // the files once more.
  if (!flagfile_value.empty()) {
    SetFlag(&FLAGS_flagfile, flagfile_value);
    MutexLock lock(&processing_checks_guard);
    flagfile_needs_processing = false;
  }
  if (!GetFlag(FLAGS_fromenv).empty()) SetFlag(&FLAGS_fromenv, std::vector<std::string>{});
  if (!GetFlag(FLAGS_tryfromenv).empty()) {
    SetFlag(&FLAGS_tryfromenv, std::vector<std::string>{});
  }
  MutexLock lock(&processing_checks_guard);
  fromenv_needs_processing = false;
  tryfromenv_needs_processing = false;
}

// Name, value, and whether the value was given as "name=" exactly.
std::tuple<string_view, string_view, bool> SplitNameAndValue(string_view arg) {
  arg.remove_prefix(1);
  if (StartsWith(arg, "-")) arg.remove_prefix(1);
  // Only the first '=' separates, so "--opts=a=b" has the value "a=b". Without one, equal is npos
  // and the name is the whole rest.
  size_t equal = arg.find('=');
  string_view name = arg.substr(0, equal);
  string_view value;
  bool is_empty_value = false;
  if (equal != string_view::npos) {
    value = arg.substr(equal + 1);
    is_empty_value = value.empty();
  }
  return {name, value, is_empty_value};
}

// The flag of that name, else the flag named by the rest of a "no" name (a negative form).
std::tuple<CommandLineFlag*, bool> LocateFlag(string_view flag_name) {
  CommandLineFlag* flag = FindCommandLineFlag(flag_name);
  bool is_negative = false;
  // The exact name was tried first, so a flag called "notify" is never taken for the negation of
  // "tify". The type is not checked here; DeduceFlagValue refuses the negative form for flags that
  // are not boolean.
  if (flag == nullptr && flag_name.size() > 1 && StartsWith(flag_name, "no")) {
    flag = FindCommandLineFlag(flag_name.substr(2));
    is_negative = flag != nullptr;
  }
  return {flag, is_negative};
}

// The text to parse for a flag argument; may take the next argument of the list. On failure the
// error is reported and the empty text returned.
std::tuple<bool, string_view> DeduceFlagValue(const CommandLineFlag& flag, string_view value,
                                              bool is_negative, bool is_empty_value,
                                              ArgsList* curr_list) {
  // A boolean never takes the next argument: "--verbose false" sets verbose to "1" and leaves
  // "false" to be read as an argument of its own.
  if (flag.IsOfType<bool>()) {
    if (value.empty()) {
      if (is_empty_value) {
        ReportUsageError(StrCat("Missing the value after assignment for the boolean flag '",
                                flag.Name(), "'"),
                         true);
        return {false, ""};
      }
      // "--verbose" becomes "1" and "--noverbose" becomes "0".
      value = is_negative ? "0" : "1";
    } else if (is_negative) {
      ReportUsageError(StrCat("Negative form with assignment is not valid for the boolean flag '",
                              flag.Name(), "'"),
                       true);
      return {false, ""};
    }
    return {true, value};
  }
  if (is_negative) {
    ReportUsageError(StrCat("Negative form is not valid for the flag '", flag.Name(), "'"), true);
    return {false, ""};
  }
  // "--name=" skips this branch and passes on the empty text; only a bare "--name" looks for its
  // value in the next argument.
  if (value.empty() && !is_empty_value) {
    // The flag itself is the last argument. A value is never taken from another list, so a flag at
    // the end of a flag file cannot swallow a command-line argument.
    if (curr_list->Size() == 1) {
      ReportUsageError(StrCat("Missing the value for the flag '", flag.Name(), "'"), true);
      return {false, ""};
    }
    // Drops the flag name and leaves the value at the front, where the next turn of the parse loop
    // pops it.
    curr_list->PopFront();
    value = curr_list->Front();
    // A string flag swallowing what looks like another flag is most likely a missing value.
    if (!value.empty() && value[0] == '-' && flag.IsOfType<std::string>()) {
      string_view maybe_flag_name = std::get<0>(SplitNameAndValue(value));
      // This only warns; the value is used all the same. "-5" draws the warning only if a flag of
      // that name, or its negative form, can be found.
      if (maybe_flag_name.empty() || std::get<0>(LocateFlag(maybe_flag_name)) != nullptr) {
        CORE_INTERNAL_LOG(WARNING, StrCat("Did you really mean to set flag '", flag.Name(),
                                          "' to the value '", value, "'?"));
      }
    }
  }
  return {true, value};
}

// Goes on after a failure, so one run reports each flag that fails.
bool ValidateDefaultValuesOfUnspecifiedFlags() {
  bool all_valid = true;
  ForEachFlag([&](CommandLineFlag& flag) {
    if (!PrivateHandleAccessor::ValidateDefaultValue(flag)) {
      ReportUsageError(StrCat("Flag ", flag.Name(),
                              " must be set on the commandline (default value fails validation)"),
                       true);
      all_valid = false;
    }
  });
  return all_valid;
}

HelpMode HandleUsageFlagsTo(FILE* out) { return HandleUsageFlags(out, ProgramUsageMessage()); }

bool ContainsName(const std::vector<std::string>& names, string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void ReportUnrecognizedFlags(const std::vector<UnrecognizedFlag>& unrecognized_flags,
                             bool report_as_fatal_error) {
  for (const UnrecognizedFlag& unrecognized : unrecognized_flags) {
    std::vector<std::string> hints;
    // Hints are worked out only for names typed on the command line.
    if (unrecognized.source == UnrecognizedFlag::kFromCommandLineArgs) {
      hints = GetMisspellingHints(unrecognized.flag_name);
    }
    std::string message = StrCat("Unknown command line flag '", unrecognized.flag_name, "'");
    if (!hints.empty()) {
      StrAppend(&message, ". Did you mean: ");
      for (size_t i = 0; i < hints.size(); ++i) {
        if (i != 0) StrAppend(&message, ", ");
        StrAppend(&message, hints[i]);
      }
      StrAppend(&message, " ?");
    }
    ReportUsageError(message, report_as_fatal_error);
  }
}

// The hints at the smallest distance seen, in the order offered.
struct BestHints {
  explicit BestHints(uint8_t max) : best_distance(max + 1) {}

  // An equal distance joins the list, a smaller one replaces it and a larger one changes nothing:
  // distances 3, 2, 2, 4 leave the two hints at 2. False means the list was already full.
  bool AddHint(string_view hint, uint8_t distance) {
    if (hints.size() >= kMaxHints) return false;
    if (distance == best_distance) {
      hints.emplace_back(hint);
    } else if (distance < best_distance) {
      best_distance = distance;
      hints.assign(1, std::string(hint));
    }
    return true;
  }

  static constexpr size_t kMaxHints = 100;
  uint8_t best_distance;
  std::vector<std::string> hints;
};

}  // namespace

std::vector<std::string> GetMisspellingHints(string_view flag) {
  constexpr size_t kMaxDistance = 3;
  // Short names tolerate fewer edits: a length of 1 gives 1, a length of 2 gives 2, and from 4 on
  // the limit is 3.
  const size_t max_cutoff = std::min(flag.size() / 2 + 1, kMaxDistance);
  BestHints best_hints(static_cast<uint8_t>(max_cutoff));
  ForEachFlag([&](const CommandLineFlag& f) {
    if (best_hints.hints.size() >= BestHints::kMaxHints) return;
    // The best distance so far is the cap, so the limit tightens as nearer names turn up.
    uint8_t distance = strings_internal::CappedDamerauLevenshteinDistance(
        flag, f.Name(), best_hints.best_distance);
    best_hints.AddHint(f.Name(), distance);
    // A boolean flag can also be written with "no" in front, so that spelling is offered too. The
    // cap is read again because the hint just added may have lowered it.
    if (f.IsOfType<bool>()) {
      std::string negated = StrCat("no", f.Name());
      distance = strings_internal::CappedDamerauLevenshteinDistance(flag, negated,
                                                                   best_hints.best_distance);
      best_hints.AddHint(negated, distance);
    }
  });
  for (const std::string& undefok : GetFlag(FLAGS_undefok)) {
    if (best_hints.hints.size() >= BestHints::kMaxHints) break;
    uint8_t distance = strings_internal::CappedDamerauLevenshteinDistance(
        flag, undefok, best_hints.best_distance);
    // The distance is measured on the bare name; the suffix only tells the reader where the hint
    // comes from.
    best_hints.AddHint(StrCat(undefok, " (undefok)"), distance);
  }
  return best_hints.hints;
}

// Appends argv[0] and the positional arguments to positional_args as the caller's own pointers,
// and unknown names to unrecognized_flags. Unknown names alone do not make the parse fail; that is
// left to the caller. Any other failure prints usage to stderr and returns kFull.
HelpMode ParseCoreFlagsOnlyImpl(int argc, char* argv[], std::vector<char*>& positional_args,
                                std::vector<UnrecognizedFlag>& unrecognized_flags,
                                UsageFlagsAction usage_flag_action) {
  if (argc <= 0) {
    CORE_INTERNAL_LOG(FATAL, "Check argc > 0 failed: Missing argv[0]");
    std::abort();
  }
  FinalizeRegistry();

  std::vector<ArgsList> input_args;
  input_args.emplace_back(argc, argv);

  // Replaces only the "UNKNOWN" placeholder, so a name set earlier by the program is kept.
  if (ProgramInvocationName() == "UNKNOWN") SetProgramInvocationName(argv[0]);
  positional_args.push_back(argv[0]);

  // Held until the function returns, so code that runs within the parse, such as an update
  // callback, must not call WasPresentOnCommandLine.
  MutexLock specified_lock(&specified_flags_guard);
  if (specified_flags == nullptr) {
    specified_flags = new std::vector<const CommandLineFlag*>;
  } else {
    // Each parse starts afresh, so later queries answer for the latest parse alone.
    specified_flags->clear();
  }

  std::vector<std::string> flagfile_value;  // the top-level flag files of this parse
  bool success = true;
  // For "--flagfile=f --x=1" the list of f is pushed after the first argument and used up before
  // "--x=1" is read, so the command line overrides an x set in f. Placed after it, the file would
  // win.
  while (!input_args.empty()) {
    success &= HandleGeneratorFlags(input_args, flagfile_value);

    // Taken only after the expansion, which may push lists and so move the elements of input_args.
    ArgsList& curr_list = input_args.back();
    // Drops the program name on the first visit and the argument handled last on later ones, which
    // is why each "continue" below moves on by one argument.
    curr_list.PopFront();
    if (curr_list.Size() == 0) {
      input_args.pop_back();
      continue;
    }

    string_view arg = curr_list.Front();
    // The command line stays at the bottom until it is used up, so a single remaining list is
    // always argv.
    bool arg_from_argv = input_args.size() == 1;

    if (arg.empty() || arg[0] != '-' || arg == "-") {
      if (arg_from_argv) {
        // A lone "-" also counts as positional. The pointer comes from argv and not from the
        // list's copy, which is destroyed with input_args.
        positional_args.push_back(argv[curr_list.FrontIndex()]);
        continue;
      }
      ReportUsageError("Flagfile cannot contain positional argument", true);
      success = false;
      continue;
    }

    auto [flag_name, value, is_empty_value] = SplitNameAndValue(arg);
    if (flag_name.empty()) {
      if (arg_from_argv) {
        // Leaves the front index just after "--": for {prog, --x=1, --, a} it is 3. Breaking out
        // keeps the list on the stack, and that is how the code after the loop knows there is a
        // remainder.
        curr_list.PopFront();  // the "--" itself
        break;
      }
      ReportUsageError("Flagfile cannot contain positional argument", true);
      success = false;
      continue;
    }

    auto [flag, is_negative] = LocateFlag(flag_name);
    if (flag == nullptr) {
      // Usage flags are not found by LocateFlag, so they get their chance before the name counts
      // as unknown. The argument after an unknown name is not consumed: in "--typo 5" the 5
      // becomes positional.
      if (DeduceUsageFlags(flag_name, value)) continue;
      unrecognized_flags.emplace_back(arg_from_argv ? UnrecognizedFlag::kFromCommandLineArgs
                                                    : UnrecognizedFlag::kFromFlagfileOrEnv,
                                      flag_name);
      continue;
    }

    auto [value_success, flag_value] =
        DeduceFlagValue(*flag, value, is_negative, is_empty_value, &curr_list);
    success &= value_success;

    std::string error;
    // Values from flag files and the environment are given the command-line source as well, since
    // they pass through this same call.
    if (!PrivateHandleAccessor::ParseFrom(*flag, flag_value, kSetFlagValue, kSourceCommandLine,
                                          error)) {
      // A retired flag whose value does not parse is ignored without an error and is not recorded
      // as specified.
      if (flag->IsRetired()) continue;
      ReportUsageError(error, true);
      success = false;
    } else {
      specified_flags->push_back(flag);
    }
  }

  bool first_validation = ValidateDefaultValuesOfUnspecifiedFlags();

  ResetGeneratorFlags(flagfile_value);

  // The loop stopped at "--": the rest of the command line is positional.
  if (!input_args.empty()) {
    // The list left here is the command line, because only an argument from argv can break the
    // loop; its front index is therefore valid for argv.
    for (size_t i = input_args.back().FrontIndex(); i < static_cast<size_t>(argc); ++i) {
      positional_args.push_back(argv[i]);
    }
  }

  specified_flags->shrink_to_fit();
  // WasPresentOnCommandLine does a binary search by name and depends on this order.
  std::sort(specified_flags->begin(), specified_flags->end(),
            [](const CommandLineFlag* a, const CommandLineFlag* b) {
              return a->Name() < b->Name();
            });

  // --undefok is applied once every argument was read, so it may come after the names it lists.
  std::vector<std::string> undefok = GetFlag(FLAGS_undefok);
  unrecognized_flags.erase(
      std::remove_if(unrecognized_flags.begin(), unrecognized_flags.end(),
                     [&](const UnrecognizedFlag& f) {
                       string_view name = f.flag_name;
                       // Listing "foo" excuses "--nofoo" as well as "--foo".
                       return ContainsName(undefok, name) ||
                              (StartsWith(name, "no") && ContainsName(undefok, name.substr(2)));
                     }),
      unrecognized_flags.end());

  bool second_validation = ValidateDefaultValuesOfUnspecifiedFlags();

  if (first_validation && second_validation && success) {
    // Usage flags are then not acted on after a good parse; a failed parse prints usage whatever
    // the action.
    if (usage_flag_action == UsageFlagsAction::kUsageIgnore) return HelpMode::kNone;
    return HandleUsageFlagsTo(stdout);
  }
  HandleUsageFlagsTo(stderr);
  return HelpMode::kFull;
}

namespace {

// ParseCommandLineImpl, printing the usage of an unrecognised command-line flag by `print_usage`.
template <typename PrintUsage>
std::vector<char*> ParseCommandLineThen(int argc, char* argv[], UsageFlagsAction usage_flag_action,
                                        OnUndefinedFlag undef_flag_action,
                                        const PrintUsage& print_usage) {
  std::vector<char*> positional_args;
  std::vector<UnrecognizedFlag> unrecognized_flags;
  HelpMode help_mode = ParseCoreFlagsOnlyImpl(argc, argv, positional_args, unrecognized_flags,
                                              usage_flag_action);
  // With kUndefinedIgnore the unknown names are dropped without a report.
  if (undef_flag_action != OnUndefinedFlag::kUndefinedIgnore) {
    ReportUnrecognizedFlags(unrecognized_flags,
                            undef_flag_action == OnUndefinedFlag::kUndefinedAbort);
    // Unknown names from flag files or the environment are reported but do not end the process
    // here; only those from the command line do.
    if (undef_flag_action == OnUndefinedFlag::kUndefinedAbort &&
        std::any_of(unrecognized_flags.begin(), unrecognized_flags.end(),
                    [](const UnrecognizedFlag& f) {
                      return f.source == UnrecognizedFlag::kFromCommandLineArgs;
                    })) {
      print_usage();
      std::exit(1);
    }
  }
  // Comes after the report above, so unknown flags are still named when the help mode ends the
  // process.
  MaybeExit(help_mode);
  return positional_args;
}

}  // namespace

// The stream receives only the usage printed for an unrecognised command-line flag; usage printed
// by the parse itself goes to stdout or stderr.
std::vector<char*> ParseCommandLineImpl(int argc, char* argv[], UsageFlagsAction usage_flag_action,
                                        OnUndefinedFlag undef_flag_action,
                                        std::ostream& error_help_output) {
  return ParseCommandLineThen(argc, argv, usage_flag_action, undef_flag_action, [&] {
    HandleUsageFlags(error_help_output, ProgramUsageMessage());
  });
}

std::vector<char*> ParseCommandLineImpl(int argc, char* argv[], UsageFlagsAction usage_flag_action,
                                        OnUndefinedFlag undef_flag_action,
                                        FILE* error_help_output) {
  return ParseCommandLineThen(argc, argv, usage_flag_action, undef_flag_action,
                              [&] { HandleUsageFlagsTo(error_help_output); });
}

// True for a flag whose value was parsed successfully, including one set through a flag file or
// the environment. "--nofoo" counts under the name "foo", provided it was taken as the negative
// form. Calling this before any parse ends the process.
bool WasPresentOnCommandLine(string_view flag_name) {
  MutexLock lock(&specified_flags_guard);
  if (specified_flags == nullptr) {
    CORE_INTERNAL_LOG(FATAL,
                      "Check specified_flags != nullptr failed: ParseCommandLine is not invoked "
                      "yet");
    std::abort();
  }
  return std::binary_search(
      specified_flags->begin(), specified_flags->end(), flag_name,
      [](const auto& a, const auto& b) {
        // The search compares flag pointers with the name in both argument orders, so each side is
        // reduced to a name first.
        auto name = [](const auto& x) -> string_view {
          if constexpr (std::is_convertible_v<decltype(x), string_view>) {
            return x;
          } else {
            return x->Name();
          }
        };
        return name(a) < name(b);
      });
}

}  // namespace flags_internal
}  // namespace core
