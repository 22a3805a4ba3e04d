// core::VLogSite: the per-statement state of a verbose log statement.
//
// Each verbose statement owns one static site holding the level in force for its file, so that a
// disabled statement costs one relaxed load and one comparison. The first test of a site links it
// into the verbose-logging manager's list (core/log/internal/vlog_config.h), which rewrites the
// cached level whenever the flags v or vmodule change. Sites are constant-initialised, never
// destroyed, and safe to test from any thread.
#ifndef CORE_LOG_INTERNAL_VLOG_SITE_H_
#define CORE_LOG_INTERNAL_VLOG_SITE_H_

#include <atomic>
#include <climits>

namespace core {
namespace log_internal {
class VLogSiteManager;
}  // namespace log_internal

class VLogSite final {
 public:
  // `file` is the statement's __FILE__; it must live as long as the process.
  explicit constexpr VLogSite(const char* file)
      : file_(file), cached_level_(kUninitialized), next_(nullptr) {}
  VLogSite(const VLogSite&) = delete;
  VLogSite& operator=(const VLogSite&) = delete;

  // Whether a statement of this level is enabled for the site's file.
  bool IsEnabled(int level) {
    const int stale_v = cached_level_.load(std::memory_order_relaxed);
    if (__builtin_expect(level > stale_v, 1)) return false;
    if (__builtin_constant_p(level)) {
      switch (level) {
        case 0:
          return SlowIsEnabled0(stale_v);
        case 1:
          return SlowIsEnabled1(stale_v);
        case 2:
          return SlowIsEnabled2(stale_v);
        case 3:
          return SlowIsEnabled3(stale_v);
        case 4:
          return SlowIsEnabled4(stale_v);
        case 5:
          return SlowIsEnabled5(stale_v);
        default:
          break;
      }
    }
    return SlowIsEnabled(stale_v, level);
  }

 private:
  friend class log_internal::VLogSiteManager;

  // The cached level of a site that has not been looked up yet.
  static constexpr int kUninitialized = INT_MAX;

  bool SlowIsEnabled(int stale_v, int level);
  __attribute__((noinline)) bool SlowIsEnabled0(int stale_v);
  __attribute__((noinline)) bool SlowIsEnabled1(int stale_v);
  __attribute__((noinline)) bool SlowIsEnabled2(int stale_v);
  __attribute__((noinline)) bool SlowIsEnabled3(int stale_v);
  __attribute__((noinline)) bool SlowIsEnabled4(int stale_v);
  __attribute__((noinline)) bool SlowIsEnabled5(int stale_v);

  const char* const file_;
  std::atomic<int> cached_level_;
  // Null until the site is linked into the manager's list, then the next site or the list's end
  // marker.
  std::atomic<VLogSite*> next_;
};

}  // namespace core

#endif  // CORE_LOG_INTERNAL_VLOG_SITE_H_
