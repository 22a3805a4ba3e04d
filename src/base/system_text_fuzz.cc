// Fuzz target: the process runtime's readers of text the kernel and the environment supply.
//
// Input: the bytes are, all at once, a kernel version text (NULs included), the contents of a
// version file, and (up to the first NUL) the value of CPU_FEATURE_MASK and of
// TESK_TASK_MIGRATION_ENABLED. Checked:
// - ParseKernelVersionString against a reader of the same rules written here: the numbers start
//   after the last blank before the first '.', "major.minor[.revision]" read as the C library's
//   %d reads them, none negative, the revision 0 when absent; after the first '#' from that blank,
//   "DEV" or "VN" mean patch 0, else "patch[.subpatch]" (subpatch 0 when absent) must be there.
//   Texts with a number outside int are left out (the C library leaves their value undefined).
// - ReadAndParseKernelVersionString over a file holding the bytes: the record keeps the first
//   line (at most 1023 bytes, up to a NUL) and its numbers, all -1 when they do not parse.
// - ParseFeatureMask against strtoull in base 16 (which saturates as the header says).
// - ParseMigrationEnabledEnvVar: true exactly for "true".

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/cpu_id_info.h"
#include "base/migration.h"
#include "base/process_state.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "testing/fuzz_file.h"
#include "testing/fuzz_log.h"

namespace {

constexpr size_t kSystemTextFuzzMaxBytes = 2048;
// fgets into a buffer of this many bytes.
constexpr size_t kVersionLineBytes = 1024;

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads like %d: white space, a sign, at least one digit. Fills *out_of_range when the number
// does not fit in an int.
std::optional<int> ScanInt(std::string_view text, size_t* pos, bool* out_of_range) {
  size_t i = *pos;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value <= int64_t{INT_MAX} + 1) value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == digits) return std::nullopt;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) *out_of_range = true;
  *pos = i;
  return static_cast<int>(value);
}

// Like sscanf(text, "%d.%d..."): how many of up to `max` dot-separated numbers were read.
int ScanDotted(std::string_view text, int max, int* values, bool* out_of_range) {
  size_t pos = 0;
  int n = 0;
  while (n < max) {
    if (n > 0) {
      if (pos >= text.size() || text[pos] != '.') break;
      ++pos;
    }
    const std::optional<int> v = ScanInt(text, &pos, out_of_range);
    if (!v.has_value()) break;
    values[n++] = *v;
  }
  return n;
}

// The reference reading; nullopt result when a number is out of range.
std::optional<bool> ReferenceKernelVersion(std::string_view text, KernelVersion* version) {
  *version = KernelVersion();
  bool out_of_range = false;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  const size_t blank = text.rfind(' ', dot);
  if (blank == std::string_view::npos) return false;
  int numbers[3] = {-1, -1, 0};
  const int n = ScanDotted(text.substr(blank + 1), 3, numbers, &out_of_range);
  if (out_of_range) return std::nullopt;
  if (n < 2 || numbers[0] < 0 || numbers[1] < 0 || numbers[2] < 0) return false;
  version->major = numbers[0];
  version->minor = numbers[1];
  version->revision = numbers[2];
  const size_t hash = text.find('#', blank);
  if (hash == std::string_view::npos) return true;
  const std::string_view patch = text.substr(hash + 1);
  if (patch.substr(0, 3) == "DEV" || patch.substr(0, 2) == "VN") {
    version->patch = 0;
    return true;
  }
  int parts[2] = {-1, 0};
  const int m = ScanDotted(patch, 2, parts, &out_of_range);
  if (out_of_range) return std::nullopt;
  if (m == 0) return false;
  version->patch = parts[0];
  version->subpatch = parts[1];
  return true;
}

std::string Describe(const KernelVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.revision) + " #" + std::to_string(v.patch) + "." +
         std::to_string(v.subpatch);
}

void CheckKernelVersionText(std::string_view text) {
  KernelVersion want;
  const std::optional<bool> want_ok = ReferenceKernelVersion(text, &want);
  if (!want_ok.has_value()) return;
  KernelVersion got;
  const bool ok = base::internal::ParseKernelVersionString(std::string(text), &got);
  CHECK_EQ(ok, *want_ok) << core::CHexEscape(text);
  if (ok) CHECK_EQ(Describe(got), Describe(want)) << core::CHexEscape(text);
}

const testing::FuzzFile& VersionFile() {
  static const testing::FuzzFile file("system_text_fuzz", "version");
  return file;
}

void CheckVersionFile(std::string_view contents) {
  // An empty file is fatal by design: the reader insists on one line.
  if (contents.empty()) return;
  const std::string& path = VersionFile().path();
  VersionFile().Write(contents);

  std::string_view line = contents.substr(0, kVersionLineBytes - 1);
  const size_t newline = line.find('\n');
  if (newline != std::string_view::npos) line = line.substr(0, newline + 1);
  line = line.substr(0, line.find('\0'));
  KernelVersion want;
  const std::optional<bool> want_ok = ReferenceKernelVersion(line, &want);

  base::internal::KernelVersionInfo* info =
      base::internal::ReadAndParseKernelVersionString(path.c_str());
  CHECK_EQ(info->version_string, std::string(line)) << core::CHexEscape(contents);
  if (want_ok.has_value()) {
    if (!*want_ok) want = KernelVersion();
    CHECK_EQ(Describe(info->version), Describe(want)) << core::CHexEscape(contents);
  }
  delete info;
}

void CheckFeatureMask(const std::string& text) {
  const char* p = text.c_str();
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  uint64_t want = 0;
  if (*p != '+' && *p != '-') want = strtoull(p, nullptr, 16);
  CHECK_EQ(base_internal::ParseFeatureMask(text.c_str()), want) << core::CHexEscape(text);
}

void CheckMigrationSwitch(const std::string& value) {
  constexpr char kVariable[] = "TESK_TASK_MIGRATION_ENABLED";
  CHECK_EQ(setenv(kVariable, value.c_str(), 1), 0);
  CHECK_EQ(tesk::ParseMigrationEnabledEnvVar(), value == "true") << core::CHexEscape(value);
  CHECK_EQ(unsetenv(kVariable), 0);
  CHECK(!tesk::ParseMigrationEnabledEnvVar());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The version reader logs every text it refuses.
  testing::QuietFuzzLog();
  if (size > kSystemTextFuzzMaxBytes) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string first(input.substr(0, input.find('\0')));
  CheckKernelVersionText(input);
  CheckVersionFile(input);
  CheckFeatureMask(first);
  CheckMigrationSwitch(first);
  return 0;
}
