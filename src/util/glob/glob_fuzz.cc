// Fuzz target: GlobToRegexp against a small backtracking glob matcher, and the escapes.
//
// Input: one byte whose low three bits are the options (leading dot, leading underscore, double
// star), then the glob up to the first NUL, then the text. The translation, compiled by Rex as
// Latin-1, must fully match the text exactly when the reference matcher does; the engine may
// refuse it only where the header allows (a bracket expression without members, a reversed
// range). The text escaped as a glob must match exactly the text, and unescape back to it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "rex/rex.h"
#include "util/glob/glob.h"
#include "util/glob/glob_reference_matcher.h"

namespace {

using util::glob_reference::GlobToken;
using util::glob_reference::ReadGlob;
using util::glob_reference::ReferenceMatcher;

constexpr size_t kGlobFuzzMaxGlobBytes = 96;
constexpr size_t kGlobFuzzMaxTextBytes = 96;

Rex::Options GlobFuzzRexOptions() {
  Rex::Options options(Rex::kCannedLatin1);
  options.set_report_errors(false);
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  util::GlobOptions options;
  options.match_leading_dot = (data[0] & 1) != 0;
  options.match_leading_underscore = (data[0] & 2) != 0;
  options.match_double_star = (data[0] & 4) != 0;
  const size_t nul = input.find('\0');
  const std::string_view glob = input.substr(0, nul);
  const std::string_view text =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  if (glob.size() > kGlobFuzzMaxGlobBytes || text.size() > kGlobFuzzMaxTextBytes) return 0;
  static const Rex::Options rex_options = GlobFuzzRexOptions();

  const std::string expression = util::GlobToRegexp(glob, options);
  CHECK(expression.size() >= 2 && expression.front() == '^' && expression.back() == '$')
      << core::CHexEscape(expression);
  bool may_refuse = false;
  const std::vector<GlobToken> tokens = ReadGlob(glob, options, &may_refuse);
  const Rex rex(expression, rex_options);
  if (!rex.ok()) {
    CHECK(may_refuse || rex.error_code() == Rex::kErrorPatternTooLarge)
        << "glob " << core::CHexEscape(glob) << " gives " << core::CHexEscape(expression)
        << ", which the engine refuses: " << rex.error();
  } else {
    const bool ours = Rex::FullMatchN(text, rex, nullptr, 0);
    const bool reference = ReferenceMatcher(tokens, text, options).Matches();
    CHECK(ours == reference) << "glob " << core::CHexEscape(glob) << " as "
                             << core::CHexEscape(expression) << " on text "
                             << core::CHexEscape(text) << ": " << ours << ", the reference "
                             << reference << " (options " << (data[0] & 7) << ")";
  }

  // A glob without wildcards matches exactly its unescaped text.
  std::string unescaped;
  if (util::GlobUnescape(glob, &unescaped) && rex.ok()) {
    CHECK(Rex::FullMatchN(unescaped, rex, nullptr, 0))
        << "glob " << core::CHexEscape(glob) << " does not match its text "
        << core::CHexEscape(unescaped);
  }

  // The escaped text is a glob matching exactly the text.
  const std::string escaped = util::GlobEscape(text);
  std::string back = "stale";
  CHECK(util::GlobUnescape(escaped, &back)) << core::CHexEscape(escaped);
  CHECK(back == text) << core::CHexEscape(escaped) << " unescapes to " << core::CHexEscape(back);
  const std::string literal_expression = util::GlobToRegexp(escaped, options);
  const Rex literal(literal_expression, rex_options);
  CHECK(literal.ok()) << core::CHexEscape(literal_expression) << ": " << literal.error();
  CHECK(Rex::FullMatchN(text, literal, nullptr, 0))
      << core::CHexEscape(literal_expression) << " misses " << core::CHexEscape(text);
  std::array<std::string, 2> near = {std::string(text) + static_cast<char>(data[0]),
                                     std::string(text.substr(0, text.size() - 1))};
  for (const std::string& other : near) {
    if (other == text) continue;
    CHECK(!Rex::FullMatchN(other, literal, nullptr, 0))
        << core::CHexEscape(literal_expression) << " matches " << core::CHexEscape(other)
        << " as well as " << core::CHexEscape(text);
  }
  return 0;
}
