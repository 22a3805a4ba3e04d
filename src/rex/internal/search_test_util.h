// Test helpers shared by the matcher tests: compiling a pattern and describing submatches.
#ifndef REX_INTERNAL_SEARCH_TEST_UTIL_H_
#define REX_INTERNAL_SEARCH_TEST_UTIL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rex/prog.h"
#include "rex/regexp.h"
#include "testing/test.h"

namespace rex {
namespace testing_util {

// The forward program of a Perl-like pattern; the test stops when it does not parse or compile.
inline std::unique_ptr<Prog> Compile(std::string_view pattern) {
  RegexpStatus status;
  Regexp* re = Regexp::Parse(pattern, Regexp::kParsePerlLike, &status);
  REQUIRE(re != nullptr);
  std::unique_ptr<Prog> prog(re->CompileToProg(0));
  re->Decref();
  REQUIRE(prog != nullptr);
  return prog;
}

// The submatches as offsets into text, "b-e" each, "none" for a group that did not take part,
// or "no match".
inline std::string Describe(std::string_view text, bool matched,
                            const std::vector<std::string_view>& m) {
  if (!matched) return "no match";
  std::string out;
  for (const std::string_view& s : m) {
    if (!out.empty()) out += ' ';
    if (s.data() == nullptr) {
      out += "none";
    } else {
      out += std::to_string(s.data() - text.data()) + "-" +
             std::to_string(s.data() + s.size() - text.data());
    }
  }
  return out;
}

}  // namespace testing_util
}  // namespace rex

#endif  // REX_INTERNAL_SEARCH_TEST_UTIL_H_
