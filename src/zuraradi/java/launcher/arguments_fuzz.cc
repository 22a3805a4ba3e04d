// Fuzz target: the sorting of one command line, against a reference written from the rules of
// arguments.h, flag_checker.h and the early-exit modes.
//
// Input: one byte of choices (bit 0: the deploy-archive layout, else the classic one; bit 1: a
// CLASSPATH in the environment, bit 5 picking which; bit 2: JMR_PLAIN_FLAGS set; bits 3-4: the
// program path; bits 6-7 both set: a rejected list is sorted in a child), then one byte per
// argument: below kArgumentsFuzzWordCount a word of the vocabulary (options of every kind and
// their near misses, "run", class paths, plain words, the empty string, odd bytes), above it a
// literal of that many following bytes (NULs dropped: an argument holds none).
//
// The reference sorts the list itself: it decides which words are class-path options, "-jar",
// "run" and their values, and asks the checker's pure vocabulary queries (VmFlag, EarlyExitFlag,
// LauncherFlag) only which vocabulary a word belongs to. A list the header says ends the process
// (a class-path option or "-jar" without its value, no program, "-jar" in the deploy layout) is
// sorted in a child process when the input asks, and the child must exit with status 1
// (arguments_test.cc pins the messages). For every other list the sorted result must be the
// reference's: JVM options, native arguments, program arguments, class name, jar file,
// early-exit options, switches, deploy-archive candidates, the memory tracking variable, the
// flag-mixing copies and removals, the command property and the classic layout's re-execution
// vector. The process ending while the launcher sorts such a list is a failure too: _exit is
// wrapped for this program (see CMakeLists.txt) and aborts inside the call.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags/commandlineflag.h"
#include "core/flags/flag.h"
#include "core/flags/reflection.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "core/strings/match.h"
#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/flag_checker.h"

CORE_DECLARE_FLAG(int, minloglevel);
CORE_FLAG(bool, arguments_fuzz_switch, false, "A bool flag the flag-mixing checks look for");
CORE_FLAG(int, arguments_fuzz_level, 0, "An int flag the flag-mixing checks look for");

namespace {

namespace launcher = zuraradi_java_launcher::internal;
using launcher::Arguments;
using Strings = std::vector<std::string>;

constexpr size_t kArgumentsFuzzMaxArguments = 40;
constexpr size_t kArgumentsFuzzMaxLiteralBytes = 24;
constexpr int kLogSeverityError = 2;
// The choice bits that send a rejected list to a child (a fork costs many sortings).
constexpr uint8_t kArgumentsFuzzChildBits = 0xC0;

constexpr const char* kArgumentsFuzzWords[] = {
    // The words that end or split the options, and class-path and jar values.
    "run", "-cp", "-classpath", "--class-path", "--class-path=a.jar:x_deploy.jar", "--class-path=",
    "--class-path=b_deploy.jar", "-jar", "a.jar", "app.jar", "/abs/app.jar", "lib/b_deploy.jar",
    "x_deploy.jar:y_deploy.jar:z_deploy.jar:w_deploy.jar", "_deploy.jar", "a.jar::c_deploy.jar",
    "com/example/Main", "Main", "x", "", "-", "--", "--=x", "-x", "-cp=x", "-jarx", "-run", "runx",
    "\xff\xfe", "\xc3\xa9t\xc3\xa9",
    // JVM options, and those the launcher reads.
    "-Xmx1g", "-Dk=v", "-D", "-DFLAGS_v=1", "-DFLAGS_", "-DFLAGS_x",
    "-DFLAGS_java_agent_launcher_flags=p", "-Dzad_user=bob", "-Dzad_user=",
    "-Dvornel.mix.lang.flags", "-Dvornel.mix.lang.flags=false", "-Dvornel.mix.lang.flags=true",
    "-Dvornel.mix.lang.flags.other=1", "-Dvornel.mix.lang.flags=",
    "-XX:+DisableHermetic", "-XX:NativeMemoryTracking=summary", "-XX:NativeMemoryTracking=",
    "-XX:+UseG1GC", "-ea", "-verbose:gc", "--add-opens=a/b=c", "--add-opens", "-Xss1m", "-XX",
    // Early-exit options.
    "-version", "-help", "-h", "-?", "--help", "--version", "-J--help", "-J--version",
    "--help-extra", "-X", "-Xinternalversion", "--list-modules", "--validate-modules", "--dry-run",
    "--describe-module=java.base", "--describe-module=", "--describe-module", "--show-version",
    "-showversion", "-XshowSettings", "-XshowSettings:vm", "-XshowSettings:",
    "--show-module-resolution", "-versionx",
    // Launcher options.
    "-server", "-client", "-noverify", "-verify", "-verifyremote", "-Xfuture", "-Xdiag", "-d64",
    "-splash:x", "-version:1.8", "--disable-@files", "-Xno-exec-jar", "--startup_profiling",
    "--startup_profiling_duration=5", "--startup_profiling_duration=x",
    "--startup_profiling_rate=7", "--startup_profiling_rate= -3",
    "--startup_profiling_rate=99999999999", "--startup_profiling_rate",
    // Native flags, registered or not.
    "--java_agent_launcher_flags=a", "-java_agent_launcher_flags=b,c",
    "--java_agent_launcher_flags=", "---java_agent_launcher_flags=z", "--v=1",
    "--arguments_fuzz_level=3", "--arguments_fuzz_switch", "--noarguments_fuzz_switch",
    "--noarguments_fuzz_level", "--arguments_fuzz_level", "--input=x", "-arguments_fuzz_level=1",
};
constexpr size_t kArgumentsFuzzWordCount = std::size(kArgumentsFuzzWords);
static_assert(kArgumentsFuzzWordCount < 200);

constexpr const char* kArgumentsFuzzPrograms[] = {"/p/app", "app", "/p/a_deploy.jar", "bin/l"};
constexpr const char* kArgumentsFuzzClasspaths[] = {"env.jar", "e_deploy.jar:lib/*"};

constexpr char kNmtPrefix[] = "-XX:NativeMemoryTracking=";
constexpr char kClasspathProperty[] = "-Djava.class.path=";
constexpr char kAgentFlag[] = "java_agent_launcher_flags=";

// Whether the launcher is sorting: the wrapped _exit aborts then.
bool in_launcher = false;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool IsOption(std::string_view word) { return !word.empty() && word[0] == '-'; }
bool IsSeparateClasspathOption(std::string_view word) {
  return word == "-cp" || word == "-classpath" || word == "--class-path";
}

std::string Show(const Strings& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + core::CHexEscape(words[i]) + "\"";
  }
  return out + "]";
}

std::string CurrentDirectory() {
  char* cwd = get_current_dir_name();
  CHECK(cwd != nullptr);
  std::string result = cwd;
  free(cwd);
  return result;
}

std::string FullPath(const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : CurrentDirectory() + "/" + path;
}

// Whether `name` may be given as a native flag: a registered flag, or "no" and a bool flag.
bool NativeFlagName(std::string_view name) {
  if (name.empty()) return false;
  const core::CommandLineFlag* flag = core::FindCommandLineFlag(name);
  if (flag != nullptr && !flag->IsRetired()) return true;
  if (!StartsWith(name, "no")) return false;
  flag = core::FindCommandLineFlag(name.substr(2));
  return flag != nullptr && !flag->IsRetired() && flag->IsOfType<bool>();
}

// The name of a "--name[=value]" word; empty for other shapes.
std::string_view DoubleDashName(std::string_view word) {
  if (!StartsWith(word, "--")) return {};
  word.remove_prefix(2);
  return word.substr(0, word.find('='));
}

bool JavaKnows(std::string_view name) { return name == "arguments_fuzz_level"; }

// What a sorted command line should be.
struct Sorted {
  bool accepted = true;
  Strings vm;
  Strings native;
  Strings java;
  std::string classname;
  std::string jar_file;
  int32_t mode = 0;
  int32_t show_version = 0;
  std::string show_settings;
  std::string describe_module;
  bool show_module_resolution = false;
  bool reexec_allowed = false;
  bool hermetic_disabled = false;
  Strings candidates;
  bool mixing = false;
  std::string nmt_level;  // empty: the variable is not set

  // Startup profiling.
  bool profiling = false;
  bool duration_given = false;
  int32_t duration = 0;
  bool rate_given = false;
  int32_t rate = 0;
};

// A list the header says ends the process.
Sorted Rejected() {
  Sorted s;
  s.accepted = false;
  return s;
}

// The early-exit modes (early_exit.cc names them); the first one given counts, and once one is
// recorded every later early-exit option is ignored.
struct ModeRow {
  const char* option;
  int32_t mode;
};
constexpr ModeRow kModeRows[] = {
    {"-J--help", 1},  {"-h", 2},           {"-help", 2},          {"-?", 2},
    {"--help-extra", 3}, {"-X", 4},        {"-J--version", 5},    {"-version", 6},
    {"-Xinternalversion", 7}, {"--list-modules", 9}, {"--validate-modules", 10},
    {"--dry-run", 11}, {"--help", 12},     {"--version", 12},
};

void EarlyExit(const std::string& word, Sorted* s) {
  if (s->mode != 0) return;
  for (const ModeRow& row : kModeRows) {
    if (word != row.option) continue;
    s->mode = row.mode;
    // The JVM prints its own version when given the option; module validation and the native
    // answers to --help and --version need their options passed on.
    if (row.mode == 7) s->vm.push_back(word);
    if (row.mode == 10) {
      s->vm.push_back("-Djdk.module.minimumBoot=true");
      s->vm.push_back("-Djdk.module.validation=true");
    }
    if (row.mode == 12) s->native.push_back(word);
    return;
  }
  if (StartsWith(word, "--describe-module=")) {
    s->mode = 8;
    s->describe_module = word.substr(strlen("--describe-module="));
  } else if (word == "--show-version") {
    s->show_version = 1;
  } else if (word == "-showversion") {
    s->show_version = 2;
  } else if (word == "-XshowSettings") {
    s->show_settings = "all";
  } else if (StartsWith(word, "-XshowSettings:")) {
    s->show_settings = word.substr(strlen("-XshowSettings:"));
  } else if (word == "--show-module-resolution") {
    s->show_module_resolution = true;
    s->vm.push_back("-Djdk.module.showModuleResolution=true");
  } else {
    CHECK(false) << "the checker calls " << core::CHexEscape(word)
                 << " an early-exit option, which is none";
  }
}

// The whole text is a decimal int32, ASCII whitespace around it and a sign allowed.
bool ReadInt32(std::string_view text, int32_t* value) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) number = -number;
  if (number < INT32_MIN || number > INT32_MAX) return false;
  *value = static_cast<int32_t>(number);
  return true;
}

void LauncherOption(const std::string& word, Sorted* s) {
  struct Rewrite {
    const char* option;
    const char* vm_option;
  };
  static constexpr Rewrite kRewrites[] = {
      {"-noverify", "-Xverify:none"},     {"-verify", "-Xverify:all"},
      {"-verifyremote", "-Xverify:remote"}, {"-Xfuture", "-Xverify:all"},
      {"-Xdiag", "-Dsun.java.launcher.diag=true"},
  };
  for (const Rewrite& r : kRewrites) {
    if (word == r.option) {
      s->vm.push_back(r.vm_option);
      return;
    }
  }
  if (word == "--startup_profiling") {
    s->profiling = true;
  } else if (StartsWith(word, "--startup_profiling_duration=")) {
    if (ReadInt32(std::string_view(word).substr(29), &s->duration)) s->duration_given = true;
  } else if (StartsWith(word, "--startup_profiling_rate=")) {
    if (ReadInt32(std::string_view(word).substr(25), &s->rate)) s->rate_given = true;
  }
  // Every other launcher option is accepted and has no effect on the sorting.
}

void VmOption(const std::string& word, Sorted* s) {
  // An option that begins with the mixing property's name turns flag mixing on, unless it is the
  // property with the value "false".
  if (word == "-Dvornel.mix.lang.flags=false") {
    s->mixing = false;
  } else if (StartsWith(word, "-Dvornel.mix.lang.flags")) {
    s->mixing = true;
  }
  if (StartsWith(word, "-DFLAGS_") && word.size() > 8) s->native.push_back("--" + word.substr(8));
  if (StartsWith(word, "-Dzad_user=") && word.size() > 11)
    s->native.push_back("--" + word.substr(2));
  if (StartsWith(word, kNmtPrefix) && word.size() > strlen(kNmtPrefix)) {
    s->nmt_level = word.substr(strlen(kNmtPrefix));
  }
  s->vm.push_back(word);
}

// Turns the startup profiling options into the agent's flag, after the last agent flag given.
void FinishProfiling(Sorted* s) {
  if (!s->profiling) return;
  std::string given;
  for (size_t i = s->native.size(); i-- > 1;) {
    std::string_view word = s->native[i];
    if (StartsWith(word, "--")) {
      word.remove_prefix(2);
    } else if (StartsWith(word, "-")) {
      word.remove_prefix(1);
    }
    if (!StartsWith(word, kAgentFlag)) continue;
    given = word.substr(strlen(kAgentFlag));
    break;
  }
  std::string flag = "--java_agent_launcher_flags=";
  if (!given.empty()) flag += given + ",";
  flag += "startup_profiling";
  if (s->duration_given) flag += ",startup_profiling_duration:" + std::to_string(s->duration);
  if (s->rate_given) flag += ",startup_profiling_rate:" + std::to_string(s->rate);
  s->native.push_back(flag);
}

Sorted ReferenceClassic(const Strings& argv, const char* env_classpath) {
  const launcher::FlagChecker checker;
  Sorted s;
  s.vm.push_back(std::string(kClasspathProperty) +
                 (env_classpath != nullptr ? env_classpath : "."));
  s.native.push_back(argv[0]);
  s.reexec_allowed = true;
  std::string last_classpath;
  size_t java_begin = argv.size();
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    const bool has_value = i + 1 < argv.size() && !IsOption(argv[i + 1]);
    if (!IsOption(word)) {
      s.classname = word;
      java_begin = i + 1;
      break;
    }
    if (word == "-jar") {
      if (!has_value) return Rejected();
      s.vm.push_back(kClasspathProperty + argv[i + 1]);
      s.jar_file = FullPath(argv[i + 1]);
      java_begin = i + 2;
      break;
    }
    if (IsSeparateClasspathOption(word)) {
      if (!has_value) return Rejected();
      last_classpath = argv[++i];
      s.vm.push_back(kClasspathProperty + last_classpath);
      continue;
    }
    if (StartsWith(word, "--class-path=")) {
      last_classpath = word.substr(strlen("--class-path="));
      s.vm.push_back(kClasspathProperty + last_classpath);
      continue;
    }
    char* cursor[] = {const_cast<char*>(word.c_str()), nullptr};
    if (checker.VmFlag(cursor)) {
      VmOption(word, &s);
    } else if (checker.EarlyExitFlag(word.c_str())) {
      EarlyExit(word, &s);
    } else if (checker.LauncherFlag(word.c_str())) {
      if (word == "-Xno-exec-jar") {
        s.reexec_allowed = false;
      } else {
        LauncherOption(word, &s);
      }
    } else {
      s.native.push_back(word);
    }
  }
  FinishProfiling(&s);
  const bool early_exit = s.mode != 0 || s.show_version != 0 || !s.show_settings.empty() ||
                          !s.describe_module.empty() || s.show_module_resolution;
  if (s.classname.empty() && s.jar_file.empty() && !early_exit) return Rejected();
  s.java.assign(argv.begin() + static_cast<std::ptrdiff_t>(java_begin), argv.end());
  // The first three entries of the last class path given that name a deploy archive.
  size_t start = 0;
  for (int n = 0; n < 3; ++n) {
    const size_t colon = last_classpath.find(':', start);
    const std::string entry = last_classpath.substr(start, colon - start);
    if (EndsWith(entry, "_deploy.jar") && entry.size() > strlen("_deploy.jar")) {
      s.candidates.push_back(entry);
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return s;
}

// The position of the "run" that ends the launcher's arguments: the first before which all are
// options or the separate value of -cp, -classpath, --class-path or -jar; 0 when none.
size_t ReferenceSeparatingRun(const Strings& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "run") return i;
    if (!IsOption(argv[i])) return 0;
    if ((IsSeparateClasspathOption(argv[i]) || argv[i] == "-jar") && i + 1 < argv.size() &&
        !IsOption(argv[i + 1])) {
      ++i;
    }
  }
  return 0;
}

Sorted ReferenceDeploy(const Strings& argv) {
  const launcher::FlagChecker checker;
  Sorted s;
  const std::string& self = argv[0];
  s.jar_file = FullPath(self);
  s.vm.push_back(kClasspathProperty + self);
  s.native.push_back(self);
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-XX:+DisableHermetic") s.hermetic_disabled = true;
  }
  const size_t run = ReferenceSeparatingRun(argv);
  if (run != 0) {
    for (size_t i = 1; i < run; ++i) {
      const std::string& word = argv[i];
      if (IsSeparateClasspathOption(word)) {
        if (i + 1 >= argv.size() || IsOption(argv[i + 1])) return Rejected();
        // A class path given here extends the executable's.
        s.vm.push_back(kClasspathProperty + self + ":" + argv[++i]);
        continue;
      }
      if (StartsWith(word, "--class-path=")) {
        s.vm.push_back(kClasspathProperty + self + ":" + word.substr(strlen("--class-path=")));
        continue;
      }
      char* cursor[] = {const_cast<char*>(word.c_str()), nullptr};
      if (checker.VmFlag(cursor)) {
        VmOption(word, &s);
      } else if (checker.EarlyExitFlag(word.c_str())) {
        EarlyExit(word, &s);
      } else if (checker.LauncherFlag(word.c_str())) {
        if (word != "-Xno-exec-jar") LauncherOption(word, &s);
      } else if (word == "-jar") {
        return Rejected();
      } else {
        s.native.push_back(word);
      }
    }
    s.java.assign(argv.begin() + static_cast<std::ptrdiff_t>(run) + 1, argv.end());
    FinishProfiling(&s);
  } else if (argv.size() == 2 && checker.EarlyExitFlag(argv[1].c_str())) {
    EarlyExit(argv[1], &s);
  } else {
    s.java.assign(argv.begin() + 1, argv.end());
  }
  return s;
}

// The classic layout's re-execution vector for `deploy_jar`.
Strings ReferenceRearranged(const std::string& deploy_jar, const Strings& argv) {
  Strings out = {deploy_jar};
  bool saw_jar = false;
  size_t i = 1;
  for (; i < argv.size() && IsOption(argv[i]); ++i) {
    if (argv[i] == "-jar") {
      saw_jar = true;
      continue;
    }
    out.push_back(argv[i]);
    if (IsSeparateClasspathOption(argv[i]) && i + 1 < argv.size()) out.push_back(argv[++i]);
  }
  if (i < argv.size()) {
    if (!saw_jar) out.push_back("--jar_main_class=" + argv[i]);
    ++i;
  }
  out.push_back("run");
  out.insert(out.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return out;
}

Strings Vector(int32_t count, char** array) { return Strings(array, array + count); }

Strings VmOptions(const Arguments& args) {
  Strings out;
  for (int32_t i = 0; i < args.vm_args()->size(); ++i) {
    out.emplace_back(args.vm_args()->GetOption(i));
  }
  return out;
}

// The memory tracking variable's value; unsets it and frees its text (the launcher hands putenv a
// copy it never frees: it sets the variable once per process, this program once per input).
std::string TakeNmtVariable() {
  const std::string name = "NMT_LEVEL_" + std::to_string(getpid());
  char* value = getenv(name.c_str());
  if (value == nullptr) return "";
  std::string level = value;
  char* text = value - name.size() - 1;
  CHECK(strncmp(text, name.c_str(), name.size()) == 0 && text[name.size()] == '=');
  unsetenv(name.c_str());
  free(text);
  return level;
}

struct FuzzInput {
  bool deploy = false;
  const char* env_classpath = nullptr;
  bool plain_flags = false;
  bool rejection_in_child = false;
  Strings argv;
};

FuzzInput ReadInput(const uint8_t* data, size_t size) {
  FuzzInput input;
  const uint8_t choices = data[0];
  input.deploy = (choices & 1) != 0;
  if ((choices & 2) != 0) input.env_classpath = kArgumentsFuzzClasspaths[(choices >> 5) & 1];
  input.plain_flags = (choices & 4) != 0;
  input.rejection_in_child = (choices & kArgumentsFuzzChildBits) == kArgumentsFuzzChildBits;
  input.argv.push_back(kArgumentsFuzzPrograms[(choices >> 3) & 3]);
  bool nmt_seen = false;
  for (size_t at = 1; at < size && input.argv.size() <= kArgumentsFuzzMaxArguments;) {
    const uint8_t token = data[at++];
    std::string word;
    if (token < kArgumentsFuzzWordCount) {
      word = kArgumentsFuzzWords[token];
    } else {
      const size_t length = std::min<size_t>(token - kArgumentsFuzzWordCount,
                                             kArgumentsFuzzMaxLiteralBytes);
      for (size_t k = 0; k < length && at < size; ++k, ++at) {
        if (data[at] != 0) word.push_back(static_cast<char>(data[at]));
      }
    }
    // One memory tracking option per list: a second one would leave the first's environment
    // text unreachable, which the leak checker reports for every input.
    if (StartsWith(word, kNmtPrefix)) {
      if (nmt_seen) continue;
      nmt_seen = true;
    }
    input.argv.push_back(word);
  }
  return input;
}

void CheckSorted(const Arguments& got, const Sorted& want, const FuzzInput& in) {
  const std::string shown = std::string(in.deploy ? "deploy " : "classic ") + Show(in.argv);
  CHECK(VmOptions(got) == want.vm) << shown << ": JVM options " << Show(VmOptions(got))
                                   << ", the reference " << Show(want.vm);
  const Strings native = Vector(got.native_argc(), got.native_argv());
  CHECK(native == want.native) << shown << ": native arguments " << Show(native)
                               << ", the reference " << Show(want.native);
  const Strings java = Vector(got.java_argc(), got.java_argv());
  CHECK(java == want.java) << shown << ": Java arguments " << Show(java) << ", the reference "
                           << Show(want.java);
  CHECK(got.native_argv()[got.native_argc()] == nullptr) << shown;
  CHECK(got.java_argv()[got.java_argc()] == nullptr) << shown;
  CHECK(got.classname() == want.classname) << shown << ": class \""
                                           << core::CHexEscape(got.classname()) << "\"";
  CHECK(got.HasClassname() == !want.classname.empty()) << shown;
  CHECK(got.jar_file() == want.jar_file)
      << shown << ": jar file \"" << core::CHexEscape(got.jar_file()) << "\", the reference \""
      << core::CHexEscape(want.jar_file) << "\"";
  const Arguments::EarlyExitOptions& early = got.early_exit();
  CHECK(early.mode == want.mode) << shown << ": mode " << early.mode << ", the reference "
                                 << want.mode;
  CHECK(early.show_version == want.show_version) << shown << ": show_version "
                                                 << early.show_version;
  CHECK(early.show_settings == want.show_settings) << shown << ": show_settings \""
                                                   << core::CHexEscape(early.show_settings) << "\"";
  CHECK(early.describe_module == want.describe_module) << shown;
  CHECK(early.show_module_resolution == want.show_module_resolution) << shown;
  CHECK(got.reexec_allowed() == want.reexec_allowed) << shown << ": re-execution "
                                                     << got.reexec_allowed();
  CHECK(got.hermetic_disabled() == want.hermetic_disabled) << shown << ": hermetic disabled "
                                                           << got.hermetic_disabled();
  CHECK(got.deploy_jar_candidates() == want.candidates)
      << shown << ": candidates " << Show(got.deploy_jar_candidates()) << ", the reference "
      << Show(want.candidates);
  CHECK(got.classname_encoding() ==
        (in.deploy ? launcher::kEncodingModifiedUtf8 : launcher::kEncodingPlatform))
      << shown;
  const bool mixing = in.plain_flags || want.mixing;
  CHECK(got.MixingEnabled() == mixing) << shown << ": mixing " << got.MixingEnabled();
}

// Flag mixing: the Java arguments naming native flags are copied to the native arguments, and
// those Java does not know are then dropped from the Java arguments.
void CheckMixing(Arguments* got, const Sorted& want, const FuzzInput& in) {
  const std::string shown = std::string(in.deploy ? "deploy " : "classic ") + Show(in.argv);
  const bool mixing = in.plain_flags || want.mixing;
  Strings native = want.native;
  Strings java;
  for (const std::string& word : want.java) {
    const bool native_flag = NativeFlagName(DoubleDashName(word));
    if (mixing && native_flag) native.push_back(word);
    if (!mixing || !native_flag || JavaKnows(DoubleDashName(word))) java.push_back(word);
  }
  got->MaybeCopyJavaArgvCppFlagsToCppArgv();
  const Strings got_native = Vector(got->native_argc(), got->native_argv());
  CHECK(got_native == native) << shown << ": native arguments after mixing " << Show(got_native)
                              << ", the reference " << Show(native);
  got->RemoveNativeOnlyFlagsFromJavaArgv(JavaKnows);
  const Strings got_java = Vector(got->java_argc(), got->java_argv());
  CHECK(got_java == java) << shown << ": Java arguments after mixing " << Show(got_java)
                          << ", the reference " << Show(java);
  CHECK(got->java_argv()[got->java_argc()] == nullptr) << shown;
}

// The command property names the class (with dots) or the jar file, then the program's arguments.
void CheckCommandProperty(Arguments* got, const FuzzInput& in) {
  std::string command = "-Dsun.java.command=";
  if (!got->classname().empty()) {
    for (const char c : got->classname()) command.push_back(c == '/' ? '.' : c);
  } else {
    command += got->jar_file();
  }
  for (int32_t i = 0; i < got->java_argc(); ++i) command += std::string(" ") + got->java_argv()[i];
  const int32_t before = got->vm_args()->size();
  got->AddJavaProperties();
  CHECK(got->vm_args()->size() > before) << Show(in.argv);
  CHECK(command == got->vm_args()->GetOption(before))
      << Show(in.argv) << ": command property \""
      << core::CHexEscape(got->vm_args()->GetOption(before)) << "\", the reference \""
      << core::CHexEscape(command) << "\"";
}

// The re-execution vector is the reference's, and the deploy archive sorting it sees the same
// program arguments and early-exit options as this sorting, and the class as its main class.
void CheckRearranged(const FuzzInput& in, char** argv, const Sorted& classic) {
  constexpr char kDeployJar[] = "/p/r_deploy.jar";
  in_launcher = true;
  char** out = launcher::RearrangeArgvForExec(kDeployJar, static_cast<int>(in.argv.size()), argv);
  in_launcher = false;
  Strings got;
  int argc = 0;
  for (char** p = out; *p != nullptr; ++p, ++argc) got.emplace_back(*p);
  const Strings want = ReferenceRearranged(kDeployJar, in.argv);
  CHECK(got == want) << Show(in.argv) << ": re-execution vector " << Show(got)
                     << ", the reference " << Show(want);

  in_launcher = true;
  std::unique_ptr<Arguments> again(Arguments::ProcessJarExecArguments(argc, out));
  in_launcher = false;
  TakeNmtVariable();
  const std::string shown = Show(in.argv) + " re-executed as " + Show(got);
  const Strings java = Vector(again->java_argc(), again->java_argv());
  CHECK(java == classic.java) << shown << ": Java arguments " << Show(java);
  const Arguments::EarlyExitOptions& early = again->early_exit();
  CHECK(early.mode == classic.mode && early.show_version == classic.show_version &&
        early.show_settings == classic.show_settings &&
        early.describe_module == classic.describe_module &&
        early.show_module_resolution == classic.show_module_resolution)
      << shown << ": other early-exit options";
  const Strings native = Vector(again->native_argc(), again->native_argv());
  const bool main_class_passed =
      std::find(native.begin(), native.end(), "--jar_main_class=" + classic.classname) !=
      native.end();
  CHECK(classic.classname.empty() || main_class_passed)
      << shown << ": native arguments " << Show(native) << " do not name the main class";
  for (char** p = out; *p != nullptr; ++p) free(*p);
  free(out);
}

// A list the reference rejects ends the process quietly with status 1: sorted in a child.
void CheckEndsProcess(const FuzzInput& in, int argc, char** argv) {
  fflush(stderr);
  const pid_t child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    delete (in.deploy ? Arguments::ProcessJarExecArguments(argc, argv)
                      : Arguments::ProcessLauncherArguments(argc, argv));
    _exit(0);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  CHECK(waited == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << (in.deploy ? "deploy " : "classic ") << Show(in.argv)
      << ": the reference ends the process, the launcher "
      << (WIFEXITED(status) ? "exits with status " + std::to_string(WEXITSTATUS(status))
                            : "dies of signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

// The launcher ends the process on a command-line error; while it sorts a list the reference
// accepted, that is a disagreement.
extern "C" [[noreturn]] void __real__exit(int status);
extern "C" [[noreturn]] void __wrap__exit(int status) {
  if (in_launcher) {
    fprintf(stderr, "the launcher ended the process (status %d) on a list the reference accepts\n",
            status);
    abort();
  }
  __real__exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = [] {
    // Warnings about ignored options would fill the output.
    core::SetFlag(&FLAGS_minloglevel, kLogSeverityError);
    return true;
  }();
  (void)initialised;
  if (size == 0) return 0;
  const FuzzInput in = ReadInput(data, size);
  if (in.env_classpath != nullptr) {
    setenv("CLASSPATH", in.env_classpath, 1);
  } else {
    unsetenv("CLASSPATH");
  }
  if (in.plain_flags) {
    setenv("JMR_PLAIN_FLAGS", "", 1);
  } else {
    unsetenv("JMR_PLAIN_FLAGS");
  }

  const Sorted want =
      in.deploy ? ReferenceDeploy(in.argv) : ReferenceClassic(in.argv, in.env_classpath);
  Strings storage = in.argv;
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());
  if (!want.accepted) {
    if (in.rejection_in_child) CheckEndsProcess(in, argc, argv.data());
    return 0;
  }

  in_launcher = true;
  std::unique_ptr<Arguments> got(in.deploy
                                     ? Arguments::ProcessJarExecArguments(argc, argv.data())
                                     : Arguments::ProcessLauncherArguments(argc, argv.data()));
  in_launcher = false;
  CHECK(Strings(argv.begin(), argv.end() - 1) == in.argv) << "the launcher changed its argv";
  const std::string nmt_level = TakeNmtVariable();
  CHECK(nmt_level == want.nmt_level) << Show(in.argv) << ": NMT_LEVEL \""
                                     << core::CHexEscape(nmt_level) << "\", the reference \""
                                     << core::CHexEscape(want.nmt_level) << "\"";
  CheckSorted(*got, want, in);
  CheckMixing(got.get(), want, in);
  CheckCommandProperty(got.get(), in);
  if (!in.deploy) CheckRearranged(in, argv.data(), want);
  return 0;
}
