/*
 * Checks the tuple parser, the release parser, the version comparison and the environment
 * overrides against tables of worked cases. Tuples are compared as text through Describe, where
 * "0:" is a cleared tuple. The table tests for plain parsing use a fresh object per case, while
 * the overlong-release and three-token tests also parse over an object that already held a kernel,
 * to show that its kind and Dunmerrick version do not survive. The override test changes
 * environment variables, so it works in a child process and compares what the child prints.
 */
#include "dunmerrick/api/base/kernel_version.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using dunmerrick::api::base::LinuxKernelVersion;
using dunmerrick::api::base::VersionTuple;

// Puts the count first, so 5.10.0 reads "3:5.10.0". Components past the count are left out, so a
// value stored there would not show in a comparison.
std::string Describe(const VersionTuple& t) {
  std::string s = std::to_string(t.count) + ":";
  for (int i = 0; i < t.count; ++i) s += (i ? "." : "") + std::to_string(t.components[i]);
  return s;
}

TEST_CASE("VersionTuple counts the leading components that are not -1") {
  // The first -1 ends the count, whatever valid numbers follow it.
  EXPECT_EQ(VersionTuple(-1, 2, 3, 4).count, 0);
  EXPECT_EQ(VersionTuple(5, -1, 3, 4).count, 1);
  EXPECT_EQ(VersionTuple(5, 10, 0, -1).count, 3);
  EXPECT_EQ(VersionTuple(5, 10, 0, 7).count, 4);
}

TEST_CASE("VersionTuple parses dotted decimal text within the component limits") {
  struct Case {
    const char* text;
    int min, max;
    bool ok;
    const char* want;  // Describe() of the result
  };
  // One character over the limit of 128. The table keeps only a pointer into this string, so it
  // must outlive the cases.
  const std::string long_text(129, '1');
  // The minimum decides what a parse that stops early is worth. Both "5..0" and "5.1x.0" yield a
  // single 5: with a minimum of 1 that is accepted as "1:5", with a minimum of 2 it is refused and
  // cleared to "0:".
  const Case cases[] = {
      {"5.10.0", 3, 4, true, "3:5.10.0"},
      {"5.10.0+", 3, 4, true, "3:5.10.0"},
      {"906.17", 2, 4, true, "2:906.17"},
      {"1.2.3.4", 1, 4, true, "4:1.2.3.4"},
      {"1.2.3.4.5", 1, 4, true, "4:1.2.3.4"},  // five tokens: the first four are read
      {"1.2.3.4.5.6", 1, 4, false, "0:"},      // six tokens are refused
      {"1.1048576.3", 3, 3, true, "3:1.1048576.3"},
      {"1.1048577.3", 1, 4, true, "1:1"},  // the parse stops at the oversized component
      {"1.1048577.3", 3, 4, false, "0:"},
      {"5..0", 1, 4, true, "1:5"},  // an empty token stops the parse
      {"5.1x.0", 2, 4, false, "0:"},
      {"", 1, 4, false, "0:"},
      {"7", 1, 1, true, "1:7"},
      {"7.1", 1, 1, false, "0:"},  // more components than allowed
      {"5.10.0++", 1, 4, true, "2:5.10"},  // only one '+' is dropped
      {long_text.c_str(), 1, 4, false, "0:"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    VersionTuple t;
    EXPECT_EQ(t.InitFromVersionString(c.text, c.min, c.max), c.ok);
    // Compared after a refusal too, since a failed parse must leave count 0 and not the components
    // read so far.
    EXPECT_EQ(Describe(t), c.want);
  }
}

TEST_CASE("ParseKernelVersionString tells Dunmerrick, corp and other kernels apart") {
  struct Case {
    const char* release;
    const char* extended;
    bool ok;
    LinuxKernelVersion::Kind kind;
    const char* upstream;
    const char* dunmerrick;
  };
  // In "5.10.0-smp-bad" the third token is no version, which forces the parser to the extended
  // text. "1.2.3-smp-906.17" has a good third token, but major 1 fails both the three-token
  // reading and the upstream fallback, so no number is kept. "5.10" fails because an upstream
  // version needs at least three components.
  const Case cases[] = {
      {"5.10.0-smp-906.17.0.0", nullptr, true, LinuxKernelVersion::kDunmerrick, "3:5.10.0",
       "4:906.17.0.0"},
      {"5.10.0-smp-bad", "#1 SMP [906.17-907.1.2] x", true, LinuxKernelVersion::kDunmerrick,
       "3:5.10.0", "3:907.1.2"},
      {"5.10.0-smp-bad", "[907.1-906.17]", true, LinuxKernelVersion::kDunmerrick, "3:5.10.0",
       "2:907.1"},  // a tie keeps the earlier segment
      {"5.10.0-smp-bad", "[--906.17.2--]", true, LinuxKernelVersion::kDunmerrick, "3:5.10.0",
       "3:906.17.2"},  // empty segments are skipped
      {"5.10.0-smp-bad", "[906.17]-907.1.2", true, LinuxKernelVersion::kDunmerrick, "3:5.10.0",
       "2:906.17"},  // the list ends at the closing bracket
      // An unterminated last segment is not read: the release is then plain Linux.
      {"5.10.0-smp-bad", "[906.17", true, LinuxKernelVersion::kOtherLinux, "3:5.10.0", "0:"},
      {"5.10.0-qq7", nullptr, true, LinuxKernelVersion::kCorp, "3:5.10.0", "1:7"},
      {"5.10.0-qq7.1", nullptr, true, LinuxKernelVersion::kOtherLinux, "3:5.10.0", "0:"},
      {"4.15.0-91-generic", "#100-Ubuntu SMP", true, LinuxKernelVersion::kOtherLinux,
       "3:4.15.0", "0:"},
      {"6.18.44-fc-v1607", "#1 SMP", true, LinuxKernelVersion::kOtherLinux, "3:6.18.44", "0:"},
      {"6.1.0", nullptr, true, LinuxKernelVersion::kOtherLinux, "3:6.1.0", "0:"},
      {"1.2.3", nullptr, false, LinuxKernelVersion::kNotParsed, "0:", "0:"},
      {"1.2.3-smp-906.17", nullptr, false, LinuxKernelVersion::kNotParsed, "0:", "0:"},
      {"5.10", nullptr, false, LinuxKernelVersion::kNotParsed, "0:", "0:"},
      // Eleven tokens: only the upstream reading applies.
      {"5.10.0-a-b-c-d-e-f-g-h-i-906.17", nullptr, true, LinuxKernelVersion::kOtherLinux,
       "3:5.10.0", "0:"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.release);
    LinuxKernelVersion v;
    EXPECT_EQ(v.ParseKernelVersionString(c.release, c.extended), c.ok);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(Describe(v.upstream()), c.upstream);
    EXPECT_EQ(Describe(v.dunmerrick()), c.dunmerrick);
  }
}

TEST_CASE("A release longer than 128 characters is refused") {
  LinuxKernelVersion v;
  // The prefix has 11 characters, so 118 more make 129, one over the limit. The upstream part is
  // valid by itself, so only the length can cause the refusal; a shorter release of this form
  // would count as another Linux kernel.
  const std::string release = "5.10.0-smp-" + std::string(118, '1');
  REQUIRE_EQ(release.size(), 129u);
  EXPECT_FALSE(v.ParseKernelVersionString(release.c_str(), nullptr));
  EXPECT_EQ(v.kind(), LinuxKernelVersion::kNotParsed);

  // Over an object that held a kernel, nothing of that kernel is left.
  LinuxKernelVersion reused;
  // Must succeed, or the checks below would pass on an object that never held anything.
  REQUIRE(reused.ParseKernelVersionString("5.10.0-smp-906.17.0.0", nullptr));
  EXPECT_FALSE(reused.ParseKernelVersionString(release.c_str(), nullptr));
  EXPECT_EQ(reused.kind(), LinuxKernelVersion::kNotParsed);
  EXPECT_EQ(Describe(reused.upstream()), "0:");
  EXPECT_EQ(Describe(reused.dunmerrick()), "0:");
}

TEST_CASE("A failed three-token parse leaves an object that held a kernel not parsed") {
  struct Case {
    std::vector<std::string> tokens;
    const char* extended;
  };
  const Case cases[] = {
      {{"5.10.0", "qq7"}, nullptr},               // not three tokens
      {{"1.2.3", "smp", "906.17"}, nullptr},     // upstream major below 2
      {{"5.10.0", "smp", "bad"}, "no list"},     // no Dunmerrick version anywhere
      {{"5.10.0", "smp", "bad"}, "[906.17"},     // the only segment is unterminated
  };
  for (const Case& c : cases) {
    CAPTURE(c.tokens.size());
    CAPTURE(c.tokens.back());
    LinuxKernelVersion v;
    REQUIRE(v.ParseKernelVersionString("5.10.0-smp-906.17.0.0", nullptr));
    // The parser takes writable char pointers, so each case works on its own copy of the strings.
    // The pointers lead into text, which must not change or go away before the call.
    std::vector<std::string> text = c.tokens;
    std::vector<char*> tokens;
    for (std::string& t : text) tokens.push_back(t.data());
    // Called directly because ParseKernelVersionString would fall back to the upstream number for
    // "5.10.0-smp-bad" and report another Linux kernel, hiding this failure.
    EXPECT_FALSE(v.ParseDunmerrickFromVersionTokens(tokens.data(), static_cast<int>(tokens.size()),
                                                    c.extended));
    EXPECT_EQ(v.kind(), LinuxKernelVersion::kNotParsed);
    EXPECT_EQ(Describe(v.dunmerrick()), "0:");
    EXPECT_FALSE(v.HaveDunmerrickVersion(0, 0));
  }
}

TEST_CASE("HaveDunmerrickVersion compares major and minor lexicographically") {
  struct Case {
    const char* release;
    int major, minor;
    bool want;
  };
  // The minor counts only when the majors are equal: 906.17 satisfies 905.99 because 906 is above
  // 905, but fails 907.0 even though 17 is above 0. For "5.10.0-qq906" the kind check answers
  // before a number is compared.
  const Case cases[] = {
      {"5.10.0-smp-906.17.0.0", 906, 17, true},  {"5.10.0-smp-906.17.0.0", 906, 16, true},
      {"5.10.0-smp-906.17.0.0", 906, 18, false}, {"5.10.0-smp-906.17.0.0", 905, 99, true},
      {"5.10.0-smp-906.17.0.0", 907, 0, false},  {"5.10.0-smp-906.17.0.0", 906, -1, true},
      {"5.10.0-qq906", 906, 0, false},  // only Dunmerrick kernels answer
      {"5.10.0", 0, 0, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.release);
    CAPTURE(c.major);
    CAPTURE(c.minor);
    LinuxKernelVersion v;
    v.ParseKernelVersionString(c.release, nullptr);
    EXPECT_EQ(v.HaveDunmerrickVersion(c.major, c.minor), c.want);
  }
}

TEST_CASE("FillLinuxKernelVersion reads the overrides in a child process") {
  struct Case {
    const char* release;   // null: unset
    const char* extended;  // null: unset
    const char* want;      // kind, upstream, Dunmerrick
  };
  // The expected text for cases without a release override is worked out from this machine's own
  // uname, so the test does not depend on which kernel runs it, as long as that release parses.
  utsname name;
  REQUIRE_EQ(uname(&name), 0);
  LinuxKernelVersion here;
  REQUIRE(here.ParseKernelVersionString(name.release, name.version));
  const std::string running = std::to_string(here.kind()) + " " + Describe(here.upstream()) +
                              " " + Describe(here.dunmerrick());
  // A wanted text such as "1 3:5.10.0 3:906.17.1" is the kind's number, the upstream tuple and the
  // Dunmerrick tuple. The entries borrow the characters of running, which must stay alive and
  // unchanged.
  const Case cases[] = {
      {nullptr, nullptr, running.c_str()},
      {nullptr, "[906.17]", running.c_str()},  // an extended override alone is ignored
      {"5.10.0-smp-906.17.1", nullptr, "1 3:5.10.0 3:906.17.1"},
      {"5.10.0-smp-bad", "[906.17-907.1.2]", "1 3:5.10.0 3:907.1.2"},
      {"5.10.0-smp-bad", nullptr, "3 3:5.10.0 0:"},  // no extended text at all
      {"1.0", nullptr, "0 0: 0:"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.release);
    CAPTURE(c.extended);
    testing::ChildResult r = testing::RunInChild([&] {
      // Both variables are removed first, so that a value inherited from the surrounding
      // environment cannot take the place of a case's null.
      unsetenv("DUNMERRICK_OVERRIDE_KERNEL_VERSION");
      unsetenv("DUNMERRICK_OVERRIDE_KERNEL_EXTENDED_VERSION");
      if (c.release) setenv("DUNMERRICK_OVERRIDE_KERNEL_VERSION", c.release, 1);
      if (c.extended) setenv("DUNMERRICK_OVERRIDE_KERNEL_EXTENDED_VERSION", c.extended, 1);
      LinuxKernelVersion v;
      const bool ok = LinuxKernelVersion::FillLinuxKernelVersion(&v);
      fprintf(stderr, "%d %d %s %s", ok, v.kind(), Describe(v.upstream()).c_str(),
              Describe(v.dunmerrick()).c_str());
    });
    EXPECT_EQ(r.exit_status, 0);
    // Kind 0 is kNotParsed, the one kind that goes with a false result, so the first character
    // also gives the expected flag. The child prints that flag first: "1.0" must give "0 0 0: 0:".
    const bool want_ok = std::string(c.want)[0] != '0';
    EXPECT_EQ(r.output, std::to_string(want_ok) + " " + c.want);
  }
}

}  // namespace
