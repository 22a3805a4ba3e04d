// Fuzz target: SafeFNMatch against a table-driven glob matcher, and the vmodule list of a private
// VLogSiteManager against a reference reading of the flag and of the lookup.
//
// Input: one byte, the global level as a signed byte; then NUL-separated fields: the vmodule text,
// then up to kVLogFuzzMaxFiles file names. Every field also serves as a glob, matched against
// every field as text. A manager of its own per input keeps the runs independent: no global state
// is touched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/log/internal/vlog_config.h"
#include "core/strings/escaping.h"

namespace {

using core::log_internal::VLogSiteManager;
using core::log_internal::VModuleInfo;

constexpr size_t kVLogFuzzMaxFiles = 8;
constexpr size_t kVLogFuzzMaxFieldBytes = 256;

// Whether `pattern` matches all of `text`: matched[j] says whether the pattern read so far
// matches the first j bytes of the text.
bool ReferenceMatch(std::string_view pattern, std::string_view text) {
  std::vector<char> matched(text.size() + 1, 0);
  matched[0] = 1;
  for (const char p : pattern) {
    std::vector<char> next(text.size() + 1, 0);
    for (size_t j = 0; j <= text.size(); ++j) {
      if (p == '*') {
        next[j] = matched[j] || (j > 0 && next[j - 1]);
      } else if (j > 0) {
        next[j] = matched[j - 1] && (p == '?' || p == text[j - 1]);
      }
    }
    matched.swap(next);
  }
  return matched[text.size()] != 0;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The level of one "<glob>=<level>" item: an int32 in decimal, an optional sign in front,
// ASCII whitespace around.
bool ReferenceLevel(std::string_view text, int* level) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) return false;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return false;
  *level = static_cast<int>(value);
  return true;
}

// The pieces of `text` between separators, at most `max_pieces` (the last one holds the rest).
std::vector<std::string_view> Split(std::string_view text, char separator, size_t max_pieces) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t at =
        pieces.size() + 1 < max_pieces ? text.find(separator) : std::string_view::npos;
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The list the manager should hold for `vmodule`: the items in order, an item skipped when it has
// no '=' or no valid level, or when an earlier kept glob matches it as text.
std::vector<VModuleInfo> ReferenceModules(std::string_view vmodule) {
  std::vector<VModuleInfo> modules;
  for (const std::string_view item : Split(vmodule, ',', SIZE_MAX)) {
    const size_t eq = item.rfind('=');
    int level = 0;
    if (eq == std::string_view::npos || !ReferenceLevel(item.substr(eq + 1), &level)) continue;
    const std::string_view glob = item.substr(0, eq);
    bool covered = false;
    for (const VModuleInfo& kept : modules) covered = covered || ReferenceMatch(kept.pattern, glob);
    if (covered) continue;
    modules.push_back(VModuleInfo{std::string(glob), glob.find('/') != std::string_view::npos,
                                  level});
  }
  return modules;
}

// The level of `file`: a glob with a '/' is matched against the path without the base name's
// extension, any other against the base name without it; "-inl" at the end of the base name
// so cut is dropped as well. The first glob that matches decides.
int ReferenceLevelOf(std::string_view file, const std::vector<VModuleInfo>& modules,
                     int global_level) {
  const size_t slash = file.rfind('/');
  const size_t base_start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t base_end = file.find('.', base_start);
  if (base_end == std::string_view::npos) base_end = file.size();
  const std::string_view kInl = "-inl";
  if (base_end - base_start >= kInl.size() &&
      file.substr(base_end - kInl.size(), kInl.size()) == kInl) {
    base_end -= kInl.size();
  }
  const std::string_view path = file.substr(0, base_end);
  const std::string_view base = file.substr(base_start, base_end - base_start);
  for (const VModuleInfo& info : modules) {
    if (!ReferenceMatch(info.pattern, info.is_path ? path : base)) continue;
    return info.level == VModuleInfo::kUseFlag ? global_level : info.level;
  }
  return global_level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int global_level = static_cast<int8_t>(data[0]);
  std::vector<std::string_view> fields = Split(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0',
      kVLogFuzzMaxFiles + 1);
  for (std::string_view& field : fields) field = field.substr(0, kVLogFuzzMaxFieldBytes);

  for (const std::string_view pattern : fields) {
    for (const std::string_view text : fields) {
      CHECK(core::log_internal::SafeFNMatch(pattern, text) == ReferenceMatch(pattern, text))
          << "glob " << core::CHexEscape(pattern) << " text " << core::CHexEscape(text);
    }
  }

  const std::string_view vmodule = fields[0];
  const std::vector<VModuleInfo> modules = ReferenceModules(vmodule);
  VLogSiteManager manager;
  manager.UpdateGlobalV(global_level);
  manager.UpdateVModule(vmodule);
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string_view file = fields[i];
    const int expected = ReferenceLevelOf(file, modules, global_level);
    CHECK_EQ(VLogSiteManager::LogLevel(file, modules, global_level), expected)
        << "lookup of " << core::CHexEscape(file) << " in " << core::CHexEscape(vmodule);
    CHECK_EQ(manager.LogLevel(file), expected)
        << "file " << core::CHexEscape(file) << " under vmodule " << core::CHexEscape(vmodule);
  }
  return 0;
}
