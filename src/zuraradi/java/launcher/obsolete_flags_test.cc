/*
 * Checks the matching and removal of obsolete options from three sides. A table of handwritten
 * answers fixes the results for chosen options and versions, a generated set compares the matcher
 * with the two patterns applied directly, and a short list shows what removal leaves behind. The
 * handwritten table matters because the generated comparison takes its answers from the patterns
 * and so would share a mistake in them.
 */
#include "zuraradi/java/launcher/obsolete_flags.h"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "rex/rex.h"
#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

TEST_CASE("obsolete -XX: options by JDK version") {
  struct Case {
    int32_t version;
    const char* option;
    bool removed;
  };
  // The version boundary lies between 16 and 17: "-XX:+UseBiasedLocking" stays at 16, while the
  // same flag goes at 17. The refused spellings show that the whole option must match, with exact
  // case and at most one sign. A bare "=" still counts as a value, but one containing a newline
  // does not, since "." stops there.
  const Case cases[] = {
      {17, "-XX:+UseConcMarkSweepGC", true},
      {17, "-XX:-UseBiasedLocking", true},
      {17, "-XX:UseParallelOldGC", true},
      {17, "-XX:G1MaxMutatorUtilizationPercent=95", true},
      {17, "-XX:UseConcMarkSweepGC=true", true},
      {21, "-XX:+G1UseMutatorUtilization", true},
      {11, "-XX:+UseConcMarkSweepGC", false},
      {11, "-XX:G1MaxMutatorUtilizationPercent=95", false},
      {16, "-XX:+UseBiasedLocking", false},
      {11, "-XX:+PrintGCDateStamps", true},
      {17, "-XX:+PrintGCDateStamps", true},
      {8, "-XX:CMSInitiatingOccupancyFraction=70", true},
      {11, "-XX:-UseBiasedLocking", false},
      {11, "-XX:UseParallelOldGC", false},
      {11, "-XX:CMSInitiatingOccupancyFraction=70", true},
      {16, "-XX:+PrintGCDateStamps", true},
      {16, "-XX:UseConcMarkSweepGC=true", false},
      // The first and last name of each list.
      {11, "-XX:+PrintGCTimeStamps", true},
      {11, "-XX:-CMSIncrementalPacing", true},
      {17, "-XX:+UseConcMarkSweepGC", true},
      {17, "-XX:+UseParallelOldGC", true},
      {17, "-XX:+PrintGCDateStamps=", true},
      {17, "-XX:+PrintGCDetails", true},
      {11, "-XX:+PrintGCDetails", false},
      {11, "-XX:+PrintGCDetailsX", false},
      {17, "-XX:+PrintGCDetailsX", false},
      {17, "-XX:+XPrintGCDetails", false},
      {17, "-XX:+PrintGCDetails|UseG1GC", false},
      {11, "-Xlog:gc", false},
      {17, "-Xlog:gc", false},
      {17, " -XX:+UseBiasedLocking", false},
      {17, "-XX:+-UseBiasedLocking", false},
      {17, "XX:+UseBiasedLocking", false},
      {17, "-XX:+usebiasedlocking", false},
      {17, "-XX:CycleTime=1\n2", false},
      {17, "", false},
      {17, nullptr, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.version);
    // A null pointer cannot be shown as text, so a readable word takes its place.
    CAPTURE(c.option == nullptr ? "(null)" : c.option);
    EXPECT_EQ(MatchObsoleteFlags(c.version, c.option), c.removed);
  }
}

// The names of a pattern text, split here at run time, independently of the matcher's own table.
std::vector<std::string> NamesOf(std::string_view pattern) {
  // The names sit in the pattern's only parentheses before "(=.*)?", so the first "(" and the next
  // ")" enclose exactly the list.
  const size_t open = pattern.find('(') + 1;
  std::string_view list = pattern.substr(open, pattern.find(')', open) - open);
  std::vector<std::string> names;
  while (true) {
    const size_t bar = list.find('|');
    // Without a further bar the length is npos and substr takes the rest, so the last name is
    // stored before the loop ends: "A|B" gives "A", then "B".
    names.emplace_back(list.substr(0, bar));
    if (bar == std::string_view::npos) break;
    list.remove_prefix(bar + 1);
  }
  return names;
}

TEST_CASE("the flag-name pre-filter agrees with the patterns alone") {
  const Rex every(kObsoleteFlagsPattern);
  const Rex from17(kObsoleteFlagsPatternJDK17);
  // A pattern that did not compile could not serve as the reference, so the test stops here.
  REQUIRE(every.ok());
  REQUIRE(from17.ok());
  // Options with an empty or unlisted flag name, and one that carries a listed flag inside a -D
  // value, where only a match of part of the text would succeed.
  std::vector<std::string> options = {"",       "-XX:",          "-XX:+", "-XX:-",
                                      "-XX:=",  "-XX:+=1",       "-Xlog:gc", "-XX:+UseG1GC",
                                      "-XX:+UseG1GC=true", "-Dx=-XX:+UseBiasedLocking"};
  std::vector<std::string> names = NamesOf(kObsoleteFlagsPattern);
  const std::vector<std::string> names17 = NamesOf(kObsoleteFlagsPatternJDK17);
  // Joined so that names obsolete only above 16 are also tried at the older versions, where they
  // must be kept.
  names.insert(names.end(), names17.begin(), names17.end());
  // Guards against a split that yields too few names, which would let the loops below pass while
  // testing little.
  REQUIRE(names.size() > 60);
  for (const std::string& name : names) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string shorter = name.substr(0, name.size() - 1);
    // The exact name and four near misses, in seven forms with seven values, make 5 * 7 * 7 = 245
    // options for each name.
    for (const std::string& flag : {name, shorter, name + "X", "X" + name, lower}) {
      for (const char* form : {"-XX:+", "-XX:-", "-XX:", "-XX:++", "-XX:+-", " -XX:+", "XX:+"}) {
        for (const char* value : {"", "=", "=value", "=1=2", "=1\n2", "|UseG1GC", " "}) {
          options.push_back(form + flag + value);
        }
      }
    }
  }
  int removed = 0;
  for (const int32_t version : {8, 11, 16, 17, 21}) {
    for (const std::string& option : options) {
      CAPTURE(version);
      CAPTURE(option);
      // The answer comes from the patterns without any name lookup, so a listed name absent from
      // the matcher's table would show up as a difference.
      const bool expected = (version > 16 && Rex::FullMatchN(option, from17, nullptr, 0)) ||
                            Rex::FullMatchN(option, every, nullptr, 0);
      EXPECT_EQ(MatchObsoleteFlags(version, option.c_str()), expected);
      removed += expected ? 1 : 0;
    }
  }
  // The table reaches matching options of both lists, not only misses.
  EXPECT_GT(removed, 5 * 3 * 4 * 43);
  // Tested separately because a std::string cannot hold null.
  EXPECT_FALSE(MatchObsoleteFlags(17, nullptr));
}

TEST_CASE("RemoveObsoleteFlags keeps the order of the rest") {
  JvmOptions options;
  for (const char* o : {"-Xmx1g", "-XX:+UseBiasedLocking", "-Dx=1", "-XX:+PrintGCTimeStamps",
                        "-XX:+UseG1GC"}) {
    options.AddOption(o, -1);
  }
  // Version 17 brings both patterns into play: one removed option comes from each. They stand
  // between kept ones, so reading the list by index also shows that the gaps are closed.
  RemoveObsoleteFlags(&options, 17);
  std::vector<std::string> kept;
  for (int32_t i = 0; i < options.size(); ++i) kept.emplace_back(options.GetOption(i));
  EXPECT_EQ(kept, (std::vector<std::string>{"-Xmx1g", "-Dx=1", "-XX:+UseG1GC"}));
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
