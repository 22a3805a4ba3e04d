// Fuzz target: ParseOpenMode against the mode grammar in file_util.h.
//
// Input: the bytes are the mode. "r", "w" or "a" followed by at most one each of '+', 'b' and
// 't' in any order, not both 'b' and 't', or "s" or "p" alone, is valid; everything else gives
// the all-false mode. A valid "r" reads (and writes with '+'); "w" writes, creates and
// truncates, "a" writes, creates and appends (both read with '+'); "s" and "p" set only their
// own flag.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "file/base/file_util.h"
#include "testing/fuzz_log.h"

namespace {

constexpr size_t kOpenModeFuzzMaxBytes = 16;

std::string Describe(const file::OpenMode& m) {
  std::string s;
  for (bool b : {m.valid, m.read, m.write, m.create, m.truncate, m.append, m.mode_s, m.mode_p}) {
    s += b ? '1' : '0';
  }
  return s;
}

file::OpenMode ReferenceMode(std::string_view mode) {
  file::OpenMode m;
  if (mode.size() == 1 && (mode[0] == 's' || mode[0] == 'p')) {
    m.valid = true;
    m.mode_s = mode[0] == 's';
    m.mode_p = mode[0] == 'p';
    return m;
  }
  if (mode.empty() || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return m;
  int plus = 0, binary = 0, text = 0;
  for (char c : mode.substr(1)) {
    if (c == '+') {
      ++plus;
    } else if (c == 'b') {
      ++binary;
    } else if (c == 't') {
      ++text;
    } else {
      return m;
    }
  }
  if (plus > 1 || binary > 1 || text > 1 || (binary == 1 && text == 1)) return m;
  m.valid = true;
  m.read = mode[0] == 'r' || plus == 1;
  m.write = mode[0] != 'r' || plus == 1;
  m.create = mode[0] != 'r';
  m.truncate = mode[0] == 'w';
  m.append = mode[0] == 'a';
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser logs every mode it refuses.
  testing::QuietFuzzLog();
  if (size > kOpenModeFuzzMaxBytes) return 0;
  const std::string_view mode(reinterpret_cast<const char*>(data), size);
  CHECK_EQ(Describe(file::ParseOpenMode(mode)), Describe(ReferenceMode(mode)))
      << core::CHexEscape(mode);
  return 0;
}
