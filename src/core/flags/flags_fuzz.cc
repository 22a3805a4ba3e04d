// Fuzz target: flag values, command lines and flag files.
//
// Every line of the input is a flag value for each type: a value that parses must print to text
// that parses back to it. The input is then parsed twice, as a command line (one argument a line)
// and as a flag file, against flags of every type.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log_severity.h"
#include "core/flags/flag.h"
#include "core/flags/internal/parse.h"
#include "core/flags/marshalling.h"
#include "core/log/check.h"
#include "core/time/duration.h"

CORE_FLAG(bool, fuzz_bool, false, "a bool");
CORE_FLAG(int, fuzz_int, 0, "an int");
CORE_FLAG(int64_t, fuzz_int64, 0, "an int64");
CORE_FLAG(uint64_t, fuzz_uint64, 0, "a uint64");
CORE_FLAG(double, fuzz_double, 0, "a double");
CORE_FLAG(std::string, fuzz_string, "", "a string");
CORE_FLAG(std::vector<std::string>, fuzz_list, {}, "a list");
CORE_FLAG(std::optional<bool>, fuzz_optional, std::nullopt, "an optional bool");
CORE_FLAG(core::Duration, fuzz_duration, core::Seconds(1), "a duration");
CORE_FLAG(core::LogSeverity, fuzz_severity, core::LogSeverity::kInfo, "a severity");

namespace {

template <typename T>
void CheckFlagValueRoundTrip(std::string_view text) {
  T value;
  std::string error;
  if (!core::flags_internal::InvokeParseFlag(text, &value, &error)) return;
  const std::string printed = core::flags_internal::Unparse(value);
  T again;
  CHECK(core::flags_internal::InvokeParseFlag(printed, &again, &error)) << printed << ": " << error;
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) {
      CHECK(std::isnan(again)) << printed;
      return;
    }
  }
  CHECK(again == value) << "'" << text << "' printed as '" << printed << "'";
}

// A flag file of the process's own, rewritten for every input.
const std::string& FlagsFuzzFilePath() {
  static const std::string* path = [] {
    char name[] = "/tmp/flags_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    CHECK(fd >= 0);
    close(fd);
    auto* result = new std::string(name);
    std::atexit([] { unlink(FlagsFuzzFilePath().c_str()); });
    return result;
  }();
  return *path;
}

// Where the parses below print: a refused argument's "ERROR: " line and the usage text that
// follows every failed parse are what the parser does with such input, not findings, and they
// would fill the fuzzer's log. The standard streams are plain variables in this C library, so the
// parse gets a sink in their place while the fuzzer's own reports and the sanitizers', which hold
// the real stream or write to the descriptor, still reach standard error.
FILE* ParseOutputSink() {
  static FILE* const sink = [] {
    FILE* file = std::fopen("/dev/null", "w");
    CHECK(file != nullptr);
    return file;
  }();
  return sink;
}

void ParseFlagArguments(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> positional;
  std::vector<core::UnrecognizedFlag> unrecognized;
  FILE* const out = stdout;
  FILE* const err = stderr;
  stdout = ParseOutputSink();
  stderr = ParseOutputSink();
  core::flags_internal::ParseCoreFlagsOnlyImpl(
      static_cast<int>(argv.size() - 1), argv.data(), positional, unrecognized,
      core::flags_internal::UsageFlagsAction::kUsageIgnore);
  stdout = out;
  stderr = err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = {"flags_fuzz"};
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    CheckFlagValueRoundTrip<bool>(line);
    CheckFlagValueRoundTrip<int>(line);
    CheckFlagValueRoundTrip<int64_t>(line);
    CheckFlagValueRoundTrip<uint64_t>(line);
    CheckFlagValueRoundTrip<double>(line);
    CheckFlagValueRoundTrip<std::string>(line);
    CheckFlagValueRoundTrip<std::optional<bool>>(line);
    CheckFlagValueRoundTrip<core::Duration>(line);
    CheckFlagValueRoundTrip<core::LogSeverity>(line);
    std::vector<std::string> list;
    std::string error;
    core::flags_internal::InvokeParseFlag(line, &list, &error);
    // Arguments are C strings: an embedded NUL would only end one early.
    if (line.find('\0') == std::string_view::npos) args.emplace_back(line);
    start = end + 1;
  }
  // Reading files the input names, or the environment, is not this target's business.
  for (std::string& arg : args) {
    if (arg.find("flagfile") != std::string::npos || arg.find("fromenv") != std::string::npos) {
      arg = "--fuzz_string=" + arg;
    }
  }
  ParseFlagArguments(args);

  FILE* file = std::fopen(FlagsFuzzFilePath().c_str(), "wb");
  CHECK(file != nullptr);
  std::fwrite(input.data(), 1, input.size(), file);
  std::fclose(file);
  ParseFlagArguments({"flags_fuzz", "--flagfile=" + FlagsFuzzFilePath()});
  return 0;
}
