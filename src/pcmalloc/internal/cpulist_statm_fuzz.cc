// Fuzz target: the allocator's readers of kernel text, the CPU list of a NUMA node and statm.
//
// Input: one byte that is the largest piece a read hands out (1 to 32 bytes), one byte that, with
// its high bit set, makes the read fail once that many bytes (low seven bits) have been handed
// out, then the CPU list up to the first NUL, then the contents of a statm file.
// - ParseCpulist against a reader of the kernel's list syntax: elements separated by ',', each a
//   CPU or "first-last" with first <= last, every CPU below CPU_SETSIZE, ASCII white space around
//   a number allowed, "" and "\n" the empty list, a comma at the end of a list taken as its end
//   (the parser stops when the input does); nothing when the text is anything else, when a
//   read fails, or when a piece between separators is 16 bytes or longer (the parser's buffer).
//   The answer must not depend on the size of the reads.
// - ReadMemoryStats over a file holding the rest: seven numbers separated by single spaces
//   (anything may follow a space after the seventh), the file shorter than 1024 bytes, and the
//   byte counts kept (pages times the page size) must fit in int64.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "core/strings/str_split.h"
#include "pcmalloc/internal/memory_stats.h"
#include "pcmalloc/internal/numa.h"
#include "testing/fuzz_file.h"

namespace {

using pcmalloc::pcmalloc_internal::MemoryStats;
using pcmalloc::pcmalloc_internal::ParseCpulist;
using pcmalloc::pcmalloc_internal::ReadMemoryStats;

using Uint128 = unsigned __int128;
using Int128 = __int128;

constexpr size_t kCpulistFuzzMaxBytes = 4096;
constexpr size_t kMaxPieceBytes = 32;
constexpr uint8_t kFailReadBit = 0x80;
// The parser holds at most this many bytes of one number with the white space around it.
constexpr size_t kMaxTokenBytes = 15;
constexpr size_t kStatmBufferBytes = 1024;
constexpr int kStatmFields = 7;

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal int64 with an optional sign and white space around it.
std::optional<int64_t> ParseInt64(std::string_view s) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  Uint128 magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > (Uint128{1} << 63)) return std::nullopt;
  }
  if (!negative && magnitude == (Uint128{1} << 63)) return std::nullopt;
  return negative ? static_cast<int64_t>(-static_cast<Int128>(magnitude))
                  : static_cast<int64_t>(magnitude);
}

std::optional<int64_t> Cpu(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return std::nullopt;
  const std::optional<int64_t> cpu = ParseInt64(token);
  if (!cpu.has_value() || *cpu < 0 || *cpu >= CPU_SETSIZE) return std::nullopt;
  return cpu;
}

std::optional<std::vector<int>> ReferenceCpulist(std::string_view text) {
  std::vector<bool> set(CPU_SETSIZE, false);
  // A comma that ends the text, or the text's last line, ends the list: what follows it is the
  // end of the input.
  std::string_view list = text;
  if (list.size() > 2 && list.substr(list.size() - 2) == ",\n") {
    list.remove_suffix(2);
  } else if (list.size() > 1 && list.back() == ',') {
    list.remove_suffix(1);
  }
  if (text != "" && text != "\n") {
    for (std::string_view element : core::StrSplit(list, ',')) {
      const std::vector<std::string_view> ends = core::StrSplit(element, '-');
      if (ends.size() > 2) return std::nullopt;
      const std::optional<int64_t> first = Cpu(ends[0]);
      const std::optional<int64_t> last = Cpu(ends.back());
      if (!first.has_value() || !last.has_value() || *last < *first) return std::nullopt;
      for (int64_t cpu = *first; cpu <= *last; ++cpu) set[static_cast<size_t>(cpu)] = true;
    }
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (set[static_cast<size_t>(cpu)]) cpus.push_back(cpu);
  }
  return cpus;
}

std::optional<std::vector<int>> ParseInPieces(std::string_view text, size_t piece,
                                              std::optional<size_t> fail_at) {
  size_t pos = 0;
  const std::optional<cpu_set_t> set = ParseCpulist([&](char* buf, size_t count) -> ssize_t {
    if (fail_at.has_value() && pos >= *fail_at) return -1;
    size_t n = std::min({count, piece, text.size() - pos});
    if (fail_at.has_value()) n = std::min(n, *fail_at - pos);
    memcpy(buf, text.data() + pos, n);
    pos += n;
    return static_cast<ssize_t>(n);
  });
  if (!set.has_value()) return std::nullopt;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &*set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string Describe(const std::optional<std::vector<int>>& cpus) {
  if (!cpus.has_value()) return "(none)";
  std::string s = "{";
  for (int cpu : *cpus) s += std::to_string(cpu) + " ";
  return s + "}";
}

void CheckCpulist(std::string_view text, size_t piece, std::optional<size_t> fail_at) {
  std::optional<std::vector<int>> want = ReferenceCpulist(text);
  // A read that fails before the end of the text (the parser reads on until a read returns 0).
  if (fail_at.has_value()) want.reset();
  const std::optional<std::vector<int>> got = ParseInPieces(text, piece, fail_at);
  CHECK_EQ(Describe(got), Describe(want))
      << core::CHexEscape(text) << " in pieces of " << piece
      << (fail_at.has_value() ? " failing after " + std::to_string(*fail_at) : "");
  // Whole reads agree with small ones.
  if (!fail_at.has_value()) {
    CHECK_EQ(Describe(ParseInPieces(text, 1, std::nullopt)), Describe(got))
        << core::CHexEscape(text);
    CHECK_EQ(Describe(ParseInPieces(text, 4096, std::nullopt)), Describe(got))
        << core::CHexEscape(text);
  }
}

// The seven page counts turned into bytes, or nothing.
std::optional<MemoryStats> ReferenceStatm(std::string_view text) {
  if (text.size() >= kStatmBufferBytes) return std::nullopt;
  int64_t fields[kStatmFields];
  for (int i = 0; i < kStatmFields; ++i) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos && i < kStatmFields - 1) return std::nullopt;
    const std::optional<int64_t> value = ParseInt64(text.substr(0, space));
    if (!value.has_value()) return std::nullopt;
    fields[i] = *value;
    if (space != std::string_view::npos) text.remove_prefix(space + 1);
  }
  const Int128 page = sysconf(_SC_PAGESIZE);
  int64_t bytes[kStatmFields] = {};
  for (int i : {0, 1, 2, 3, 5}) {  // the fields kept
    const Int128 b = fields[i] * page;
    if (b < INT64_MIN || b > INT64_MAX) return std::nullopt;
    bytes[i] = static_cast<int64_t>(b);
  }
  return MemoryStats{bytes[0], bytes[1], bytes[2], bytes[3], bytes[5]};
}

const testing::FuzzFile& StatmFile() {
  static const testing::FuzzFile file("cpulist_statm_fuzz", "statm");
  return file;
}

std::string Describe(const std::optional<MemoryStats>& s) {
  if (!s.has_value()) return "(none)";
  return std::to_string(s->vss) + " " + std::to_string(s->rss) + " " + std::to_string(s->shared) +
         " " + std::to_string(s->code) + " " + std::to_string(s->data);
}

void CheckStatm(std::string_view contents) {
  const std::string& path = StatmFile().path();
  StatmFile().Write(contents);
  MemoryStats stats;
  std::optional<MemoryStats> got;
  if (ReadMemoryStats(path.c_str(), &stats)) got = stats;
  CHECK_EQ(Describe(got), Describe(ReferenceStatm(contents))) << core::CHexEscape(contents);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kCpulistFuzzMaxBytes) return 0;
  const size_t piece = 1 + data[0] % kMaxPieceBytes;
  std::optional<size_t> fail_at;
  if ((data[1] & kFailReadBit) != 0) fail_at = data[1] & ~kFailReadBit;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t nul = input.find('\0');
  const std::string_view list = input.substr(0, nul);
  if (fail_at.has_value() && *fail_at > list.size()) fail_at.reset();
  CheckCpulist(list, piece, fail_at);
  if (nul != std::string_view::npos) CheckStatm(input.substr(nul + 1));
  return 0;
}
