/*
 * Turns the text of a kernel release into a kind and two number tuples. FillLinuxKernelVersion
 * picks the text from uname or the environment and hands it to ParseKernelVersionString, which
 * cuts a stack copy at '-'. Two tokens get the corp reading, other counts go to
 * ParseDunmerrickFromVersionTokens, and a release that neither accepts is judged by its upstream
 * number alone. These readings share InitFromVersionString, which cuts at '.'. They write straight
 * into the object's tuples, so kind_ is set last, once the tuples it describes are filled.
 */
#include "dunmerrick/api/base/kernel_version.h"

#include <sys/utsname.h>

#include <cstring>

#include "dunmerrick/api/base/signal_safe_io.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace {

// Longest release, tuple or extended-version segment that is parsed at all.
constexpr size_t kMaxVersionTextLen = 128;
// Release tokens kept; one more marks the count as unusable.
constexpr int kMaxReleaseTokens = 10;
// More dot-separated components than this refuse the tuple.
constexpr int kMaxTupleTokens = 5;
// No component may exceed this value.
constexpr int kMaxComponentValue = 1048576;
// The upstream major must be at least this (a "1.x" release is no kernel we know).
constexpr int kMinUpstreamMajor = 2;

// Parses one decimal component of [begin, end); false for an empty or non-decimal token or a
// value above kMaxComponentValue.
bool ParseComponent(const char* begin, const char* end, int* value) {
  if (begin == end) return false;
  int v = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Checked after each digit, so v is at most 1048576 before the next step and 10485769 after
    // it; a long run of digits cannot overflow the int.
    if (v > kMaxComponentValue) return false;
  }
  *value = v;
  return true;
}

}  // namespace

VersionTuple::VersionTuple(int a, int b, int c, int d) : count(0), components{a, b, c, d} {
  while (count < kMaxComponents && components[count] != -1) ++count;
}

bool VersionTuple::InitFromVersionString(const char* text, int min_count, int max_count) {
  Clear();
  size_t len = strlen(text);
  // Measured before the '+' is dropped, so 128 characters plus a '+' are refused. The buffer has
  // one more byte for the terminating zero copied below.
  if (len > kMaxVersionTextLen) return false;
  char copy[kMaxVersionTextLen + 1];
  memcpy(copy, text, len + 1);
  if (len > 0 && copy[len - 1] == '+') copy[--len] = '\0';

  const char* starts[kMaxTupleTokens + 1];
  const char* ends[kMaxTupleTokens + 1];
  int tokens = 0;
  const char* start = copy;
  for (const char* p = copy;; ++p) {
    if (*p == '.' || *p == '\0') {
      if (tokens == kMaxTupleTokens) return false;
      starts[tokens] = start;
      ends[tokens] = p;
      ++tokens;
      if (*p == '\0') break;
      start = p + 1;
    }
  }

  int parsed = 0;
  const int to_parse = tokens < kMaxComponents ? tokens : kMaxComponents;
  // A bad component ends the reading without failing it: "5.10.x" leaves count 2, and the range
  // check below decides. Slots not reached keep the -1 from Clear().
  while (parsed < to_parse && ParseComponent(starts[parsed], ends[parsed], &components[parsed])) {
    ++parsed;
  }
  count = parsed;
  if (count < min_count || count > max_count) {
    Clear();
    return false;
  }
  return true;
}

bool LinuxKernelVersion::FillLinuxKernelVersion(LinuxKernelVersion* out) {
  utsname name;
  if (uname(&name) != 0) return false;
  if (strncmp(name.sysname, "Linux", 5) != 0) return false;
  // The extended text comes from the same source as the release, so this machine's own version
  // text is never combined with an overridden release. It may be null.
  const char* release = internal::thread_safe_getenv("DUNMERRICK_OVERRIDE_KERNEL_VERSION");
  const char* extended;
  if (release != nullptr) {
    extended = internal::thread_safe_getenv("DUNMERRICK_OVERRIDE_KERNEL_EXTENDED_VERSION");
  } else {
    release = name.release;
    extended = name.version;
  }
  return out->ParseKernelVersionString(release, extended);
}

bool LinuxKernelVersion::ParseKernelVersionString(const char* release, const char* extended) {
  // Reset before the length check, so that an overlong release leaves nothing of an earlier parse.
  kind_ = kNotParsed;
  upstream_.Clear();
  dunmerrick_.Clear();
  const size_t len = strlen(release);
  if (len > kMaxVersionTextLen) return false;
  char copy[kMaxVersionTextLen + 1];
  memcpy(copy, release, len + 1);

  char* tokens[kMaxReleaseTokens];
  int count = 0;
  char* start = copy;
  for (char* p = copy;; ++p) {
    if (*p == '-' || *p == '\0') {
      // Read before the separator is overwritten with zero; afterwards a '-' would look like the
      // end of the text.
      const bool last = *p == '\0';
      *p = '\0';
      if (count == kMaxReleaseTokens) {
        count = kMaxReleaseTokens + 1;  // unusable: only the upstream parse below applies
        break;
      }
      // Even an empty release yields one token, so tokens[0] is valid in the fallback below.
      tokens[count++] = start;
      if (last) break;
      start = p + 1;
    }
  }

  if (count == 2) {
    if (strncmp(tokens[1], "qq", 2) == 0 && upstream_.InitFromVersionString(tokens[0], 3, 4) &&
        dunmerrick_.InitFromVersionString(tokens[1] + 2, 1, 1) &&
        upstream_.components[0] >= kMinUpstreamMajor) {
      kind_ = kCorp;
      return true;
    }
  } else if (ParseDunmerrickFromVersionTokens(tokens, count, extended)) {
    return true;
  }

  // A failed corp reading can leave a number here: "1.2.3-qq7" stores 7 before major 1 is
  // rejected.
  dunmerrick_.Clear();
  if (upstream_.InitFromVersionString(tokens[0], 3, 4) &&
      upstream_.components[0] >= kMinUpstreamMajor) {
    kind_ = kOtherLinux;
    return true;
  }
  upstream_.Clear();
  kind_ = kNotParsed;
  return false;
}

bool LinuxKernelVersion::ParseDunmerrickFromVersionTokens(char** tokens, int count,
                                                          const char* extended) {
  // Nothing of an earlier parse survives a failed one.
  kind_ = kNotParsed;
  upstream_.Clear();
  dunmerrick_.Clear();
  if (count != 3) return false;
  if (!upstream_.InitFromVersionString(tokens[0], 3, 4) ||
      upstream_.components[0] < kMinUpstreamMajor) {
    return false;
  }
  // A version in the third token wins, and the extended text is then not read.
  if (dunmerrick_.InitFromVersionString(tokens[2], 2, 4)) {
    kind_ = kDunmerrick;
    return true;
  }
  const char* open = extended != nullptr ? strchr(extended, '[') : nullptr;
  if (open != nullptr) {
    const char* start = open + 1;
    for (const char* p = start; *p != '\0'; ++p) {
      if (*p != '-' && *p != ']') continue;
      const size_t seg_len = static_cast<size_t>(p - start);
      // An empty or overlong segment is skipped and the scan goes on; the bound also protects the
      // copy into segment.
      if (seg_len > 0 && seg_len <= kMaxVersionTextLen) {
        char segment[kMaxVersionTextLen + 1];
        memcpy(segment, start, seg_len);
        segment[seg_len] = '\0';
        VersionTuple candidate;
        // The number of components decides, not their value: in "[906.17-907.1.2]" the count goes
        // from 2 to 3. The strict comparison keeps the earlier of equals.
        if (candidate.InitFromVersionString(segment, 2, 4) &&
            candidate.count > dunmerrick_.count) {
          dunmerrick_ = candidate;
        }
      }
      if (*p == ']') break;
      start = p + 1;
    }
  }
  if (dunmerrick_.count >= 2) {
    kind_ = kDunmerrick;
    return true;
  }
  return false;
}

bool LinuxKernelVersion::HaveDunmerrickVersion(int major, int minor) const {
  // A corp number sits in the same tuple, so without this test qq906 would pass for 905.0. Past
  // it, major and minor both exist, as this kind needs at least two components.
  if (kind_ != kDunmerrick) return false;
  const int have_major = dunmerrick_.Component(0);
  const int have_minor = dunmerrick_.Component(1);
  if (have_major != major) return have_major > major;
  return have_minor >= minor;
}

}  // namespace base
}  // namespace api
}  // namespace dunmerrick
