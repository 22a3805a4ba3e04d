/*
 * Checks the JVM option list, its size parser and its logging against exact expected results. Most
 * list tests build a JvmOptions, change it through insertion, removal or in-place replacement,
 * then read it back as a vector of strings, so a wrong order fails as surely as a wrong text. Log
 * output is caught by a sink that lives for one scope and also sets the verbosity there. The case
 * that must end the process runs in a child, whose output is searched for the failed condition.
 */
#include "zuraradi/java/launcher/jvm_options.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/vlog_config.h"
#include "core/log/log_sink.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace {

std::vector<std::string> Contents(const JvmOptions& options) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < options.size(); ++i) out.emplace_back(options.GetOption(i));
  return out;
}

TEST_CASE("default options per JDK major version") {
  const std::string serial_filter =
      "-Djceks.key.serialFilter=java.base/java.lang.Enum;java.base/java.security.KeyRep;"
      "java.base/java.security.KeyRep$Type;java.base/javax.crypto.spec.SecretKeySpec;!*";
  // These follow the version's own options for all versions tested. The user option stands last
  // although it is added first, so the defaults must go in front of what the list already holds.
  const std::vector<std::string> common = {
      "-Djava.locale.useOldISOCodes=true",         serial_filter,
      "-Djava.lang.Integer.IntegerCache.high=3000", "-Djavax.net.ssl.trustStoreType=JKS",
      "-XX:+AlwaysActAsServerClassMachine",        "-XX:-TieredCompilation",
      "-XX:+UnlockDiagnosticVMOptions",             "-user-option"};
  struct Case {
    int version;
    std::vector<std::string> head;  // what stands before `common`
  };
  const std::string clock = "-Djava.time.Clock.microsecondPrecision=true";
  // Neighbouring versions pin where a default starts or stops: 24 drops the security manager
  // option that 23 still has, and 17 has it while 16 does not. The illegal-access option is
  // expected for 11 but for neither 8 nor 16.
  const Case cases[] = {
      {25, {clock, "-Dfile.encoding=COMPAT"}},
      {24, {clock, "-Dfile.encoding=COMPAT"}},
      {23, {clock, "-Dfile.encoding=COMPAT", "-Djava.security.manager=allow"}},
      {21, {clock, "-Dfile.encoding=COMPAT", "-Djava.security.manager=allow"}},
      {17, {clock, "-Djava.security.manager=allow"}},
      {16, {clock}},
      {11, {clock, "--illegal-access=deny"}},
      {8, {clock}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.version);
    JvmOptions options;
    options.AddOption("-user-option", -1);
    options.AddDefaultJvmOptions(c.version);
    std::vector<std::string> want = c.head;
    want.insert(want.end(), common.begin(), common.end());
    EXPECT_EQ(Contents(options), want);
  }
}

TEST_CASE("AddOption inserts, appends and grows keeping the order") {
  JvmOptions options;
  std::vector<std::string> want;
  // Appends one option more than 32; the capacity expected afterwards is 64, so a change in how
  // the list grows shows up here.
  for (int i = 0; i < 33; ++i) {
    std::string option = "-Dn=" + std::to_string(i);
    options.AddOption(option.c_str(), -1);
    want.push_back(option);
  }
  EXPECT_EQ(options.capacity(), 64);
  options.AddOption("front", 0);
  want.insert(want.begin(), "front");
  // With "front" at 0, "-Dn=0" to "-Dn=3" take 1 to 4, so "middle" lands before "-Dn=4" and pushes
  // it to 6.
  options.AddOption("middle", 5);
  want.insert(want.begin() + 5, "middle");
  // An index equal to size() is still valid and appends, as -1 does.
  options.AddOption("end", options.size());
  want.push_back("end");
  EXPECT_EQ(Contents(options), want);
  EXPECT_EQ(options.GetOption(-1), nullptr);
  EXPECT_EQ(options.GetOption(options.size()), nullptr);

  JavaVMInitArgs args{};
  options.Construct(&args);
  REQUIRE_EQ(args.nOptions, static_cast<jint>(want.size()));
  EXPECT_EQ(std::string(args.options[5].optionString), "middle");
}

TEST_CASE("AddOption past the end is fatal") {
  testing::ChildResult result = testing::RunInChild([] {
    JvmOptions options;
    // On an empty list the valid indexes are -1 and 0, so 2 breaks the condition. The check kills
    // the process, hence the child.
    options.AddOption("a", 2);
  });
  EXPECT_FALSE(result.exited);
  EXPECT_NE(result.output.find("index >= -1 && index <= next_index_"), std::string::npos);
}

TEST_CASE("RemoveMatches, PostProcess and FindLastPrefixMatch") {
  JvmOptions options;
  for (const char* o : {"-Xss1m", "-Xmx1g", "-Xss2m", "-Dx=1"}) options.AddOption(o, -1);
  // "-Xss" matches at 0 and 2 and the later index is returned; a prefix without a match gives -1.
  EXPECT_EQ(options.FindLastPrefixMatch("-Xss"), 2);
  EXPECT_EQ(options.FindLastPrefixMatch("-Xms"), -1);
  EXPECT_FALSE(options.RemoveMatches([](char*) { return false; }));
  EXPECT_EQ(options.size(), 4);
  EXPECT(options.RemoveMatches([](char* o) { return strncmp(o, "-Xss", 4) == 0; }));
  EXPECT_EQ(Contents(options), (std::vector<std::string>{"-Xmx1g", "-Dx=1"}));
  options.PostProcess([](char** text) {
    if (strcmp(*text, "-Dx=1") != 0) return;
    // The callback owns the swap: it frees the old string and stores a heap copy in its place.
    free(*text);
    *text = strdup("-Dx=2");
  });
  EXPECT_EQ(Contents(options), (std::vector<std::string>{"-Xmx1g", "-Dx=2"}));
}

TEST_CASE("launcher marks follow their option through insertion, removal and replacement") {
  JvmOptions options;
  options.AddOption("-XX:+User", -1);
  options.AddLauncherOption("-XX:+Front", 0);
  options.AddLauncherOption("-XX:+Back", -1);
  // The defaults count as launcher options too, so "-XX:+User" is the one text expected without a
  // mark.
  options.AddDefaultJvmOptions(17);
  for (int32_t i = 0; i < options.size(); ++i) {
    const std::string text = options.GetOption(i);
    CAPTURE(text);
    EXPECT_EQ(options.IsLauncherOption(i), text != "-XX:+User");
  }
  // Replacing a marked text keeps the mark on the new text.
  options.PostProcess([](char** text) {
    if (strcmp(*text, "-XX:+Back") != 0) return;
    free(*text);
    *text = strdup("-XX:+Back2");
  });
  const int32_t back = options.FindLastPrefixMatch("-XX:+Back2");
  REQUIRE(back >= 0);
  EXPECT(options.IsLauncherOption(back));
  // A removed option's mark goes with it, so a later user option at a reused address is unmarked.
  options.RemoveMatches([](char* o) { return strcmp(o, "-XX:+User") != 0; });
  REQUIRE_EQ(options.size(), 1);
  // Many allocations of the removed text's length make reuse of a freed address likely. Using the
  // same text also shows that a mark is not tied to an option's content.
  for (int i = 0; i < 64; ++i) options.AddOption("-XX:+Back2", -1);
  for (int32_t i = 0; i < options.size(); ++i) {
    EXPECT_FALSE(options.IsLauncherOption(i));
  }
}

TEST_CASE("JvmFlagAtoi reads sizes with suffixes and rejects the rest") {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // The limit applies to the product, not just the digits: 16777215T fits in 64 bits, while
  // 16777216T overflows although its number alone is small. For hexadecimal with a suffix, 0X1fK
  // is 31 * 1024 = 31744.
  const Case cases[] = {
      {"512k", true, 524288},
      {"2g", true, 2147483648ULL},
      {"1024", true, 1024},
      {"1T", true, 1099511627776ULL},
      {"10K", true, 10240},
      {"3M", true, 3 * 1048576ULL},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"16777216T", false, 0},  // 2^64 bytes
      {"16777215T", true, 16777215ULL << 40},
      {"1x", false, 0},
      {"12q", false, 0},
      {"k", false, 0},
      {"-1k", false, 0},
      // Hexadecimal after "0x", as the JVM reads it, with a suffix too; no blank or sign.
      {"0x200000", true, 2097152},
      {"0X1fK", true, 31744},
      {"0xffffffffffffffff", true, UINT64_MAX},
      {"0x10000000000000000", false, 0},
      {"0x", false, 0},
      {"0xg", false, 0},
      {" 12", false, 0},
      {"+12", false, 0},
      {"1.5m", false, 0},
      {"12 ", false, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    uint64_t value = 0;
    EXPECT_EQ(internal::JvmFlagAtoi(c.text, &value), c.ok);
    // The value is compared on success only; nothing is pinned about the output after a failure.
    if (c.ok) EXPECT_EQ(value, c.value);
  }
}

// Collects log messages while it is in scope. The constructor sets the global verbosity and keeps
// the former level, which the destructor puts back, so nested instances must end in reverse order.
class CapturedLog : public core::LogSink {
 public:
  explicit CapturedLog(int v) : previous_v_(core::log_internal::GetVLogManager().UpdateGlobalV(v)) {
    core::log_internal::AddLogSink(this);
  }
  ~CapturedLog() override {
    // Unregisters before the members are destroyed; otherwise the log would keep a pointer to a
    // dead sink.
    core::log_internal::RemoveLogSink(this);
    core::log_internal::GetVLogManager().UpdateGlobalV(previous_v_);
  }
  void Send(const core::LogEntry& entry) override {
    lines.emplace_back(entry.text_message());
  }
  std::vector<std::string> lines;

 private:
  int previous_v_;
};

TEST_CASE("an invalid suffix is logged") {
  CapturedLog log(0);
  uint64_t value = 0;
  EXPECT_FALSE(internal::JvmFlagAtoi("12q", &value));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Invalid multiplier suffix 'q'"}));
}

TEST_CASE("VerboseLog shortens or splits long class paths") {
  std::string piece(7399, 'a');
  // 18 characters of option name, 7399, a colon and 7382 make 14800, the shortest length this test
  // expects to be treated as long.
  std::string long_cp = "-Djava.class.path=" + piece + ":" + piece.substr(0, 7382);  // 14800
  REQUIRE_EQ(long_cp.size(), 14800u);
  // One character less, 14799, is expected in full at both verbosity levels that print.
  std::string whole = long_cp.substr(0, 14799);
  JvmOptions options;
  options.AddOption("-Xmx1g", -1);
  options.AddOption(long_cp.c_str(), -1);
  options.AddOption(whole.c_str(), -1);
  {
    CapturedLog log(1);
    // The argument is the verbosity at which the list starts to print, so at level 1 nothing
    // appears.
    options.VerboseLog(2);
    EXPECT(log.lines.empty());
  }
  {
    CapturedLog log(2);
    options.VerboseLog(2);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"VM[0]:-Xmx1g",
                                                   "VM[1]:-Djava.class.path=<tl;dr>",
                                                   "VM[2]:" + whole}));
  }
  {
    // One level above the argument, the long path is split at its colon instead of being replaced
    // by a placeholder; the first part keeps the colon.
    CapturedLog log(3);
    options.VerboseLog(2);
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"VM[0]:-Xmx1g", "VM[1]:-Djava.class.path=",
                                        "  CP[0] " + piece + ":",
                                        "  CP[1] " + piece.substr(0, 7382), "VM[2]:" + whole}));
  }
}

}  // namespace
}  // namespace zuraradi_java_launcher
