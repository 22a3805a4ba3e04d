// The running kernel's identity: whether it is a Dunmerrick kernel (the production kernel), the
// corp kernel or another Linux kernel, with its upstream and Dunmerrick version numbers.
//
// LinuxKernelVersion and VersionTuple are plain values. Parsing works on stack copies only: it
// allocates nothing, takes no lock and never fails loudly (a failed parse answers false and
// leaves kind kNotParsed and the failed tuple's count 0), so it may run in signal handlers.
#ifndef DUNMERRICK_API_BASE_KERNEL_VERSION_H_
#define DUNMERRICK_API_BASE_KERNEL_VERSION_H_

#include <cstdint>

namespace dunmerrick {
namespace api {
namespace base {

// Up to four numeric components, `count` of them valid; components beyond count are -1.
struct VersionTuple {
  static constexpr int kMaxComponents = 4;

  VersionTuple() : VersionTuple(-1, -1, -1, -1) {}
  // Stores the four values; count is the number of leading values that are not -1.
  VersionTuple(int a, int b, int c, int d);

  // Parses dot-separated decimal components ("5.10.0", a trailing '+' dropped); true when the
  // number of components read lies in [min_count, max_count], else count becomes 0.
  bool InitFromVersionString(const char* text, int min_count, int max_count);

  // Component i, or -1 when it is missing.
  int Component(int i) const { return i < count ? components[i] : -1; }
  void Clear() { *this = VersionTuple(); }

  int32_t count;
  int32_t components[kMaxComponents];
};

class LinuxKernelVersion {
 public:
  enum Kind : int32_t {
    kNotParsed = 0,
    kDunmerrick = 1,
    kCorp = 2,
    kOtherLinux = 3,
  };

  // Fills *out from uname, or from DUNMERRICK_OVERRIDE_KERNEL_VERSION (and, only together with
  // it, DUNMERRICK_OVERRIDE_KERNEL_EXTENDED_VERSION). False when the system is not Linux or the
  // release does not parse.
  static bool FillLinuxKernelVersion(LinuxKernelVersion* out);

  // Parses a kernel release ("5.10.0-smp-906.17.0.0") and, for Dunmerrick kernels whose release
  // does not carry the version, the extended version text (may be null).
  bool ParseKernelVersionString(const char* release, const char* extended);

  // Three '-'-separated release tokens: upstream, anything, Dunmerrick version (or the version
  // taken from the "[...]" list of the extended text).
  bool ParseDunmerrickFromVersionTokens(char** tokens, int count, const char* extended);

  // A Dunmerrick kernel whose (major, minor) is at least the given pair.
  bool HaveDunmerrickVersion(int major, int minor) const;

  Kind kind() const { return kind_; }
  const VersionTuple& upstream() const { return upstream_; }
  const VersionTuple& dunmerrick() const { return dunmerrick_; }

 private:
  Kind kind_ = kNotParsed;
  VersionTuple upstream_;
  VersionTuple dunmerrick_;
};

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_KERNEL_VERSION_H_
