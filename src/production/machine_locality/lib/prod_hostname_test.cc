// Production host names: the scheme's edge cases as a table, and the scanner against std::regex
// of the same syntax over random names.
#include "production/machine_locality/lib/prod_hostname.h"

#include <optional>
#include <random>
#include <regex>
#include <string>

#include "testing/test.h"

namespace production {
namespace machine_locality {
namespace {

constexpr char kNone[] = "<none>";

// The "!" prefix sets errors apart from values, so one column of the table can hold either; no
// accepted piece can contain a "!".
std::string Text(const core::StatusOr<std::string>& s) {
  return s.ok() ? *s : "!" + std::string(s.status().message());
}
std::string Text(const std::optional<std::string>& s) { return s.has_value() ? *s : kNone; }

TEST_CASE("ProdHostname answers the scheme's edge cases") {
  const std::string dflt(DefaultProdDomain());
  // Pins the default domain itself; the rows below only compare against whatever DefaultProdDomain
  // returns.
  EXPECT_EQ(dflt, "prod.vornel.net");
  const struct {
    const char* name;
    const char* cluster;
    const char* basename;
    const char* hostname;
    const char* suffix;
    std::string domain;
  } cases[] = {
      {"abc12", "ab", "abc12", "abc12", "!no suffix", dflt},
      {"ABCdefgh-XY12", "abcdefgh", "abcdefgh-xy12", "abcdefgh-xy12", "!no suffix", dflt},
      {"abc12-foo.domain:8080", "ab", "abc12", "abc12-foo", "-foo", "domain"},
      {"abc12x:80", "ab", "abc12", "abc12x", "x", dflt},
      {"abc12.", "ab", "abc12", "abc12", "!no suffix", "!no domain name"},
      {"abc0", "ab", "abc0", "abc0", "!no suffix", dflt},
      {"abcdef-g0-X.A.B.:0", "abcdef", "abcdef-g0", "abcdef-g0-x", "-x", "a.b."},
      {"abcdefghijkl7Zz-9.Ex-Ample", "ab", "abcdefghijkl7", "abcdefghijkl7zz-9", "zz-9",
       "ex-ample"},
      {"abcdefghij-q1:1", "abcdefghij", "abcdefghij-q1", "abcdefghij-q1", "!no suffix", dflt},
      {"abc12.:5", "ab", "abc12", "abc12", "!no suffix", "!no domain name"},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    const ProdHostname p(c.name);
    EXPECT_EQ(Text(p.Cluster()), c.cluster);
    EXPECT_EQ(Text(p.Basename()), c.basename);
    EXPECT_EQ(Text(p.Hostname()), c.hostname);
    EXPECT_EQ(Text(p.Suffix()), c.suffix);
    // An expected error in the Suffix column doubles as the expectation that the optional form is
    // empty, so the table needs no extra column.
    EXPECT_EQ(Text(p.OptionalSuffix()), *c.suffix == '!' ? kNone : c.suffix);
    EXPECT_EQ(Text(p.Domain()), c.domain);
    EXPECT_EQ(Text(p.OptionalDomain()), c.domain[0] == '!' ? kNone : c.domain);
  }

  const char* const invalid[] = {
      "abcdefghijk-xy12",  // eleven letters before the "-"
      "abcde-xy12",        // five
      "ab12", "abc012", "abc12:", "x", "", "abc", "abc12:01", "abc12:8a", "abcdef-12",
      "abcdef--x1", "abc12.a:1:2", "abc12 ", "abc-12", "abc1\xc3\xa9",
  };
  // Each literal is converted to a std::string, which the expected message is then built from.
  for (const std::string name : invalid) {
    CAPTURE(name);
    const ProdHostname p(name);
    const std::string want = name + " is not a valid prod hostname";
    EXPECT_EQ(Text(p.Hostname()), "!" + want);
    EXPECT_EQ(Text(p.Basename()), "!" + want);
    EXPECT_EQ(Text(p.Cluster()), "!" + want);
    EXPECT_EQ(Text(p.Suffix()), "!no suffix");
    EXPECT_EQ(Text(p.Domain()), "!no domain name");
  }
  // Longer than the scanner's positions reach.
  EXPECT_EQ(Text(ProdHostname("abc1" + std::string(32763, 'x')).Basename()), "abc1");
  // 4 + 32763 bytes is 32767, the last length accepted; one more gives 32768, which an int16_t
  // cannot hold.
  EXPECT(!ProdHostname("abc1" + std::string(32764, 'x')).Basename().ok());
}

// A name of letters, digits, "-", "." and ":", up to 20 bytes, often close to the scheme.
std::string RandomName(std::mt19937* rng) {
  // Callers pass sizeof - 1 for these arrays so that the terminating NUL is never picked.
  static constexpr char kLetters[] = "abcXYZ";
  static constexpr char kAll[] = "aZ09-.:15qQ";
  auto pick = [&](const char* from, size_t n) { return from[(*rng)() % n]; };
  std::string name;
  // One name in four is drawn without structure; the rest are built piece by piece, as purely
  // random text would seldom fit the scheme.
  if ((*rng)() % 4 == 0) {
    const size_t length = (*rng)() % 21;
    while (name.size() < length) name += pick(kAll, sizeof(kAll) - 1);
    return name;
  }
  // 0 to 11 letters covers heads that are too short, the 6 to 10 allowed before a "-", and eleven,
  // which is one too many.
  for (int i = (*rng)() % 12; i > 0; --i) name += pick(kLetters, sizeof(kLetters) - 1);
  // A third of the structured names get a "-" followed by 0 to 2 letters, so the missing letters
  // after a dash are tried as well.
  if ((*rng)() % 3 == 0) {
    name += '-';
    for (int i = (*rng)() % 3; i > 0; --i) name += pick(kLetters, sizeof(kLetters) - 1);
  }
  // With no digits here the name is refused unless the random tail happens to supply a number.
  for (int i = (*rng)() % 3; i > 0; --i) name += pick("0123456789", 10);
  for (int i = (*rng)() % 7; i > 0; --i) name += pick(kAll, sizeof(kAll) - 1);
  // The pieces can add up to 11 + 1 + 2 + 2 + 6 = 22 bytes.
  if (name.size() > 20) name.resize(20);
  return name;
}

TEST_CASE("the scanner accepts exactly what a regular expression of the scheme matches") {
  // Group 1 or group 2 matches, never both: the first alternative needs the number right after the
  // letters, the second needs a "-" there. Groups 5 and 6 include their "." and ":", so their
  // positions are directly the dot and colon offsets.
  const std::regex scheme(
      "(?:([A-Za-z]{2})[A-Za-z]+|([A-Za-z]{6,10})-[A-Za-z]+)"  // 1, 2: the cluster
      "(0|[1-9][0-9]*)"                                        // 3: the number
      "([A-Za-z-][A-Za-z0-9-]*)?"                              // 4: the suffix
      "(\\.[A-Za-z0-9.-]*)?"                                   // 5: "." domain
      "(:(?:0|[1-9][0-9]*))?");                                // 6: ":" port
  // The fixed seed makes a failure repeatable. RandomName takes plain remainders of the
  // generator's output instead of library distributions, whose results may differ between standard
  // libraries.
  std::mt19937 rng(20261215);
  int accepted = 0;
  constexpr int kNames = 100000;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = RandomName(&rng);
    std::smatch m;
    const bool matches = std::regex_match(name, m, scheme);
    gen::ProdHostnamePositions got;
    const bool parsed = gen::ProdHostnameParser::Parse(name, &got);
    if (parsed != matches) {
      CAPTURE(name);
      REQUIRE_EQ(parsed, matches);
    }
    if (!matches) {
      REQUIRE_EQ(got.host_end, 0);
      continue;
    }
    ++accepted;
    gen::ProdHostnamePositions want;
    // A plain head has a fixed cluster of two letters, while for a dashed head the cluster is all
    // of group 2.
    want.cluster_end = static_cast<int16_t>(m[1].matched ? 2 : m.length(2));
    want.base_end = static_cast<int16_t>(m.position(3) + m.length(3));
    want.host_end = want.base_end;
    if (m[4].matched) {
      // The suffix begins where the number ends, so base_end serves for both; without a suffix
      // host_end stays at base_end and suffix_start at 0.
      want.suffix_start = want.base_end;
      want.host_end = static_cast<int16_t>(m.position(4) + m.length(4));
    }
    if (m[5].matched) want.dot = static_cast<int16_t>(m.position(5));
    if (m[6].matched) want.colon = static_cast<int16_t>(m.position(6));
    // Both arrays list the fields in the same order, so the captured k tells which offset differs.
    const int16_t got_all[] = {got.cluster_end, got.base_end, got.suffix_start,
                               got.host_end,    got.dot,      got.colon};
    const int16_t want_all[] = {want.cluster_end, want.base_end, want.suffix_start,
                                want.host_end,    want.dot,      want.colon};
    for (int k = 0; k < 6; ++k) {
      if (got_all[k] != want_all[k]) {
        CAPTURE(name);
        CAPTURE(k);
        REQUIRE_EQ(got_all[k], want_all[k]);
      }
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, kNames / 10);
  // Between 10000 and 90000 of the 100000 names must be accepted; otherwise a change to RandomName
  // could leave one outcome almost untested.
  EXPECT_LT(accepted, kNames * 9 / 10);
}

}  // namespace
}  // namespace machine_locality
}  // namespace production
