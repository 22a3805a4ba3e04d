// Fuzz target: the kernel release parsers against a reader written from the header's rules, on
// std::string and without fixed buffers.
//
// Input: one byte of choices (bit 0: no extended text; bits 1-3 and 4-6: the smallest and largest
// component count for the tuple parse), then up to three NUL-separated fields: a release, an
// extended version text and an earlier release the object parsed before. Checked: the tuple parse
// of the release (count, components, -1 beyond the count, refusal clears), the kind and both
// tuples of ParseKernelVersionString, HaveDunmerrickVersion's lexicographic order, and that a
// failed ParseDunmerrickFromVersionTokens on a reused object leaves it not parsed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "core/strings/str_split.h"
#include "dunmerrick/api/base/kernel_version.h"

namespace {

using dunmerrick::api::base::LinuxKernelVersion;
using dunmerrick::api::base::VersionTuple;

constexpr size_t kKernelVersionFuzzMaxFieldBytes = 300;
// The header's and the tests' limits: texts longer than this are refused, at most four components
// are kept and five dot-separated tokens read, components above kMaxComponent refuse.
constexpr size_t kMaxTextBytes = 128;
constexpr size_t kMaxTupleTokens = 5;
constexpr uint64_t kMaxComponent = 1048576;
constexpr int kMinUpstreamMajor = 2;

struct Tuple {
  int count = 0;
  int components[VersionTuple::kMaxComponents] = {-1, -1, -1, -1};
};

// A decimal component within the limit, or -1.
int Component(std::string_view token) {
  if (token.empty()) return -1;
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kMaxComponent) return -1;
  }
  return static_cast<int>(value);
}

// The tuple parse; ok tells whether the count lies in [min_count, max_count].
Tuple ReferenceTuple(std::string_view text, int min_count, int max_count, bool* ok) {
  Tuple tuple;
  *ok = false;
  if (text.size() > kMaxTextBytes) return tuple;
  if (!text.empty() && text.back() == '+') text.remove_suffix(1);
  const std::vector<std::string_view> tokens = core::StrSplit(text, '.');
  if (tokens.size() > kMaxTupleTokens) return tuple;
  for (std::string_view token : tokens) {
    if (tuple.count == VersionTuple::kMaxComponents) break;
    const int value = Component(token);
    if (value < 0) break;
    tuple.components[tuple.count++] = value;
  }
  if (tuple.count < min_count || tuple.count > max_count) return Tuple();
  *ok = true;
  return tuple;
}

struct Kernel {
  LinuxKernelVersion::Kind kind = LinuxKernelVersion::kNotParsed;
  Tuple upstream;
  Tuple dunmerrick;
};

bool Upstream(std::string_view token, Tuple* upstream) {
  bool ok;
  *upstream = ReferenceTuple(token, 3, 4, &ok);
  if (ok && upstream->components[0] >= kMinUpstreamMajor) return true;
  *upstream = Tuple();
  return false;
}

// The longest "major.minor[...]" segment of the "[a-b-...]" list of the extended text (the
// earliest of equal ones); a last segment that no ']' ends is not read.
Tuple ExtendedDunmerrick(const std::string* extended) {
  Tuple best;
  if (extended == nullptr) return best;
  const size_t open = extended->find('[');
  if (open == std::string::npos) return best;
  std::string_view rest = std::string_view(*extended).substr(open + 1);
  for (;;) {
    const size_t end = rest.find_first_of("-]");
    if (end == std::string_view::npos) return best;
    const std::string_view segment = rest.substr(0, end);
    if (!segment.empty()) {
      bool ok;
      const Tuple candidate = ReferenceTuple(segment, 2, 4, &ok);
      if (ok && candidate.count > best.count) best = candidate;
    }
    if (rest[end] == ']') return best;
    rest.remove_prefix(end + 1);
  }
}

Kernel ReferenceKernel(std::string_view release, const std::string* extended) {
  Kernel kernel;
  if (release.size() > kMaxTextBytes) return kernel;
  const std::vector<std::string_view> tokens = core::StrSplit(release, '-');
  if (tokens.size() == 2 && tokens[1].substr(0, 2) == "qq") {
    bool ok;
    const Tuple corp = ReferenceTuple(tokens[1].substr(2), 1, 1, &ok);
    if (ok && Upstream(tokens[0], &kernel.upstream)) {
      kernel.kind = LinuxKernelVersion::kCorp;
      kernel.dunmerrick = corp;
      return kernel;
    }
  }
  if (tokens.size() == 3 && Upstream(tokens[0], &kernel.upstream)) {
    bool ok;
    kernel.dunmerrick = ReferenceTuple(tokens[2], 2, 4, &ok);
    if (!ok) kernel.dunmerrick = ExtendedDunmerrick(extended);
    if (kernel.dunmerrick.count >= 2) {
      kernel.kind = LinuxKernelVersion::kDunmerrick;
      return kernel;
    }
  }
  kernel.dunmerrick = Tuple();
  if (Upstream(tokens[0], &kernel.upstream)) kernel.kind = LinuxKernelVersion::kOtherLinux;
  return kernel;
}

std::string Describe(const VersionTuple& t) {
  std::string s = std::to_string(t.count) + ":";
  for (int i = 0; i < VersionTuple::kMaxComponents; ++i) {
    s += (i ? "." : "") + std::to_string(t.components[i]);
  }
  return s;
}

std::string Describe(const Tuple& t) {
  VersionTuple v;
  v.count = t.count;
  for (int i = 0; i < VersionTuple::kMaxComponents; ++i) v.components[i] = t.components[i];
  return Describe(v);
}

void CheckTuple(std::string_view text, int min_count, int max_count) {
  bool want_ok;
  const Tuple want = ReferenceTuple(text, min_count, max_count, &want_ok);
  const std::string terminated(text);
  VersionTuple got;
  const bool ok = got.InitFromVersionString(terminated.c_str(), min_count, max_count);
  CHECK_EQ(ok, want_ok) << core::CHexEscape(text) << " [" << min_count << ", " << max_count << "]";
  CHECK_EQ(Describe(got), Describe(want))
      << core::CHexEscape(text) << " [" << min_count << ", " << max_count << "]";
  for (int i = 0; i < VersionTuple::kMaxComponents; ++i) {
    CHECK_EQ(got.Component(i), i < want.count ? want.components[i] : -1) << core::CHexEscape(text);
  }
}

void CheckKernel(const LinuxKernelVersion& got, bool ok, std::string_view release,
                 const std::string* extended) {
  const Kernel want = ReferenceKernel(release, extended);
  const std::string shown = core::CHexEscape(release) + " extended " +
                            (extended == nullptr ? "(none)" : core::CHexEscape(*extended));
  CHECK_EQ(ok, want.kind != LinuxKernelVersion::kNotParsed) << shown;
  CHECK_EQ(static_cast<int>(got.kind()), static_cast<int>(want.kind)) << shown;
  CHECK_EQ(Describe(got.upstream()), Describe(want.upstream)) << shown;
  CHECK_EQ(Describe(got.dunmerrick()), Describe(want.dunmerrick)) << shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choices = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> fields = core::StrSplit(input, '\0');
  if (fields.size() > 3) return 0;
  for (std::string_view field : fields) {
    if (field.size() > kKernelVersionFuzzMaxFieldBytes) return 0;
  }
  const std::string release(fields[0]);
  const std::string extended_text(fields.size() > 1 ? fields[1] : std::string_view());
  const std::string earlier(fields.size() > 2 ? fields[2] : std::string_view());
  const std::string* extended = (choices & 1) != 0 ? nullptr : &extended_text;

  CheckTuple(release, (choices >> 1) & 7, (choices >> 4) & 7);

  LinuxKernelVersion version;
  const bool ok = version.ParseKernelVersionString(
      release.c_str(), extended == nullptr ? nullptr : extended->c_str());
  CheckKernel(version, ok, release, extended);

  // Parsing again over an object that held another kernel gives the same answer.
  LinuxKernelVersion reused;
  reused.ParseKernelVersionString(earlier.c_str(), extended_text.c_str());
  const bool reused_ok = reused.ParseKernelVersionString(
      release.c_str(), extended == nullptr ? nullptr : extended->c_str());
  CheckKernel(reused, reused_ok, release, extended);

  // Lexicographic (major, minor) against the Dunmerrick version, for a few pairs around it.
  if (version.kind() == LinuxKernelVersion::kDunmerrick) {
    const int major = version.dunmerrick().Component(0);
    const int minor = version.dunmerrick().Component(1);
    for (int dmajor = -1; dmajor <= 1; ++dmajor) {
      for (int dminor = -1; dminor <= 1; ++dminor) {
        const int m = major + dmajor, n = minor + dminor;
        const bool want = major > m || (major == m && minor >= n);
        CHECK_EQ(version.HaveDunmerrickVersion(m, n), want)
            << core::CHexEscape(release) << " against " << m << "." << n;
      }
    }
  } else {
    CHECK(!version.HaveDunmerrickVersion(0, 0)) << core::CHexEscape(release);
  }

  // The three-token reading on its own, over an object that parsed the earlier release.
  std::vector<std::string> token_text;
  for (std::string_view token : core::StrSplit(release, '-')) token_text.emplace_back(token);
  std::vector<char*> tokens;
  for (std::string& token : token_text) tokens.push_back(token.data());
  LinuxKernelVersion direct;
  direct.ParseKernelVersionString(earlier.c_str(), extended_text.c_str());
  const bool direct_ok = direct.ParseDunmerrickFromVersionTokens(
      tokens.data(), static_cast<int>(tokens.size()),
      extended == nullptr ? nullptr : extended->c_str());
  const std::string shown = core::CHexEscape(release) + " after " + core::CHexEscape(earlier);
  if (direct_ok) {
    CHECK_EQ(static_cast<int>(direct.kind()), static_cast<int>(LinuxKernelVersion::kDunmerrick))
        << shown;
    if (release.size() <= kMaxTextBytes) {
      CHECK_EQ(static_cast<int>(version.kind()),
               static_cast<int>(LinuxKernelVersion::kDunmerrick))
          << shown;
      CHECK_EQ(Describe(direct.dunmerrick()), Describe(version.dunmerrick())) << shown;
    }
  } else {
    CHECK_EQ(static_cast<int>(direct.kind()), static_cast<int>(LinuxKernelVersion::kNotParsed))
        << shown;
    CHECK_EQ(direct.dunmerrick().count, 0) << shown;
    CHECK(!direct.HaveDunmerrickVersion(0, 0)) << shown;
  }
  return 0;
}
