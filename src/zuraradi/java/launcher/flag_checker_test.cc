/*
 * Runs a table of single arguments through the three FlagChecker queries and compares each answer
 * with the row's own column. No row expects more than one yes, so a text that strays into a second
 * vocabulary fails just as one that is missed. Many rows stand beside a near miss, which pins
 * where an exact text ends or a prefix begins.
 */
#include "zuraradi/java/launcher/flag_checker.h"

#include <string>

#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

// Which vocabularies claim an argument: the exact texts must match whole, the prefixes only at the
// start (the prefix alone included).
TEST_CASE("the vocabularies answer exact texts and prefixes") {
  // A new row must fill all three answers. Near misses show the kind of match: "-eax" is refused
  // though "-ea" and "-ea:com.x..." are claimed, and "--startup_profiling_rate" is refused because
  // its prefix includes the "=".
  struct Case {
    const char* arg;
    bool vm;
    bool early_exit;
    bool launcher;
  } cases[] = {
      {"-verbose", true, false, false},
      {"-verbose:gc", true, false, false},
      {"-verbose:foo", false, false, false},
      {"-verbosegc", false, false, false},
      {"-ea", true, false, false},
      {"-ea:com.x...", true, false, false},
      {"-eax", false, false, false},
      {"-D", true, false, false},
      {"-Dk=v", true, false, false},
      {"-XX", false, false, false},
      {"-XX:", true, false, false},
      {"-XX:+UseG1GC", true, false, false},
      {"-Xss1m", true, false, false},
      {"-Xs", false, false, false},
      {"-Xshare:off", true, false, false},
      {"-Xshare", false, false, false},
      {"-Xlog", true, false, false},
      {"-Xlogx", false, false, false},
      {"-Xdebugger", true, false, false},
      {"--enable-preview", true, false, false},
      {"--add-opens", false, false, false},
      {"--add-opens=a/b=c", true, false, false},
      {"-version", false, true, false},
      {"-version:1.8", false, false, true},
      {"-versionx", false, false, false},
      {"-X", false, true, false},
      {"-XshowSettings", false, true, false},
      {"-XshowSettings:vm", false, true, false},
      {"-XshowSettingsvm", false, false, false},
      {"--describe-module=java.base", false, true, false},
      {"--describe-module", false, false, false},
      {"--help", false, true, false},
      {"--helpfull", false, false, false},
      {"-server", false, false, true},
      {"-servers", false, false, false},
      {"-splash:", false, false, true},
      {"--startup_profiling", false, false, true},
      {"--startup_profiling_rate=5", false, false, true},
      {"--startup_profiling_rate", false, false, false},
      {"-Xno-exec-jar", false, false, true},
      {"", false, false, false},
      {"-", false, false, false},
      {"Main", false, false, false},
  };
  const FlagChecker checker;
  for (const Case& c : cases) {
    CAPTURE(c.arg);
    // VmFlag takes an array of writable strings, so the literal is copied first; the copy must
    // outlive the three queries.
    std::string arg = c.arg;
    // The null ends the array right after the argument, so VmFlag is asked about a last argument
    // with nothing following it.
    char* argv[] = {arg.data(), nullptr};
    EXPECT_EQ(checker.VmFlag(argv), c.vm);
    EXPECT_EQ(checker.EarlyExitFlag(c.arg), c.early_exit);
    EXPECT_EQ(checker.LauncherFlag(c.arg), c.launcher);
  }
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
