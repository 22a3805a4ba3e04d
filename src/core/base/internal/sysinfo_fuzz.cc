// Fuzz target: the readers of the kernel's one-number files and CPU lists in sysinfo.h.
//
// Input: the bytes are the contents of a file and the text of a CPU list.
// - ReadLongFromFile against the header's rule: a decimal long (as strtol reads it: leading white
//   space and a sign allowed) that makes up the whole file, one trailing newline allowed; a number
//   that does not fit in a long, or a file that fills the reader's 1023 bytes, is refused.
// - CpuCountFromList against a reader of the list syntax: elements "N" or "N-M" (M >= N) of
//   decimal digits separated by ',', each number below INT_MAX, one trailing newline allowed;
//   the highest CPU plus one, else 0. CpuCountFromPossibleFile over the same file (its first 1024
//   bytes) gives that count, or the configured count when it is 0.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/internal/sysinfo.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "testing/fuzz_file.h"

namespace {

using core::base_internal::sysinfo_internal::CpuCountFromList;
using core::base_internal::sysinfo_internal::CpuCountFromPossibleFile;
using core::base_internal::sysinfo_internal::ReadLongFromFile;

using Int128 = __int128;

constexpr size_t kSysinfoFuzzMaxBytes = 2048;
// The readers' buffer; the number reader leaves its last byte for the NUL.
constexpr size_t kFileBufferBytes = 1024;

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<long> ReferenceLong(std::string_view text) {
  if (text.size() >= kFileBufferBytes - 1) return std::nullopt;
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  Int128 value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > Int128{LONG_MAX} + 1) return std::nullopt;
  }
  if (i == digits) return std::nullopt;
  if (negative) value = -value;
  if (value < LONG_MIN || value > LONG_MAX) return std::nullopt;
  const std::string_view rest = text.substr(i);
  if (!rest.empty() && rest != "\n") return std::nullopt;
  return static_cast<long>(value);
}

// A run of digits below INT_MAX at *i.
std::optional<int64_t> ListNumber(std::string_view text, size_t* i) {
  const size_t start = *i;
  int64_t value = 0;
  for (; *i < text.size() && text[*i] >= '0' && text[*i] <= '9'; ++*i) {
    value = value * 10 + (text[*i] - '0');
    if (value >= INT_MAX) return std::nullopt;
  }
  if (*i == start) return std::nullopt;
  return value;
}

int ReferenceCpuCount(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  int64_t highest = -1;
  size_t i = 0;
  for (;;) {
    const std::optional<int64_t> first = ListNumber(text, &i);
    if (!first.has_value()) return 0;
    int64_t last = *first;
    if (i < text.size() && text[i] == '-') {
      ++i;
      const std::optional<int64_t> end = ListNumber(text, &i);
      if (!end.has_value() || *end < *first) return 0;
      last = *end;
    }
    if (last > highest) highest = last;
    if (i == text.size()) return static_cast<int>(highest + 1);
    if (text[i] != ',') return 0;
    ++i;
  }
}

const testing::FuzzFile& NumberFile() {
  static const testing::FuzzFile file("sysinfo_fuzz", "number");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kSysinfoFuzzMaxBytes) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const int want_count = ReferenceCpuCount(input);
  // A copy of its own, so that a read past the end shows.
  const std::string list(input);
  CHECK_EQ(CpuCountFromList(list.data(), list.size()), want_count) << core::CHexEscape(input);

  const std::string& path = NumberFile().path();
  NumberFile().Write(input);

  const std::optional<long> want = ReferenceLong(input);
  long value = -12345;
  const bool ok = ReadLongFromFile(path.c_str(), &value);
  CHECK_EQ(ok, want.has_value()) << core::CHexEscape(input);
  CHECK_EQ(value, want.value_or(-12345)) << core::CHexEscape(input);

  const int file_count = ReferenceCpuCount(input.substr(0, kFileBufferBytes));
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  CHECK_EQ(CpuCountFromPossibleFile(path.c_str()),
           file_count > 0 ? file_count : configured > 0 ? static_cast<int>(configured) : 1)
      << core::CHexEscape(input);
  return 0;
}
