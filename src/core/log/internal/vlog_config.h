// Verbose logging: per-file levels for VLOG statements.
//
// Each verbose statement owns one static core::VLogSite holding the level in force for its file,
// so that a disabled statement costs one relaxed load and one comparison. The first test of a site
// links it into the manager's list and looks its level up; every change of the global level (flag
// v) or of the pattern list (flag vmodule) rewrites the cached levels of all linked sites.
//
// Everything here is thread-safe. Tests of sites and their registration take no lock; updates are
// serialised. The manager is created on first use and never destroyed.
#ifndef CORE_LOG_INTERNAL_VLOG_CONFIG_H_
#define CORE_LOG_INTERNAL_VLOG_CONFIG_H_

#include <atomic>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "core/synchronization/mutex.h"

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

namespace log_internal {

// One entry of the vmodule pattern list.
struct VModuleInfo {
  // The level that defers to the global one.
  static constexpr int kUseFlag = -32768;

  std::string pattern;
  bool is_path;  // the pattern contains a '/' and is matched against the whole path
  int level;
};

class VLogSiteManager {
 public:
  VLogSiteManager();
  VLogSiteManager(const VLogSiteManager&) = delete;
  VLogSiteManager& operator=(const VLogSiteManager&) = delete;

  // Links the site into the list (once) and returns its level.
  int RegisterAndInitialize(VLogSite* site);

  // The level of a file under the current settings.
  int LogLevel(std::string_view file);
  // The lookup itself: the first entry of `modules` that matches the file's stem decides; the
  // global level applies when none does. Takes no lock and allocates nothing.
  static int LogLevel(std::string_view file, const std::vector<VModuleInfo>& modules,
                      int global_level);

  // Replaces the pattern list by the comma-separated "<glob>=<level>" pieces of `vmodule`
  // (pieces without '=' or with a level that is not a number are skipped) and rewrites all sites.
  void UpdateVModule(std::string_view vmodule);
  // Sets the global level, rewriting all sites when it changed; returns the previous level.
  int UpdateGlobalV(int level);

 private:
  // lock_ must be held.
  void AppendVModuleLocked(std::string_view pattern, int level);
  // Entered with lock_ held; releases it.
  void UpdateLogSites();

  // Guards global_level_ and modules_; taken before sites_update_mutex_.
  base_internal::SpinLock lock_{base_internal::SchedulingMode::kKernelOnly};
  // Serialises the rewriting of the sites' levels.
  Mutex sites_update_mutex_;
  int global_level_ = 0;
  std::atomic<VLogSite*> sites_head_;
  std::vector<VModuleInfo> modules_;
};

// The manager, created on first use.
VLogSiteManager& GetVLogManager();
// Creates the manager; from then on sites look their levels up.
void InitializeVLogging();

// Glob match where '*' matches any sequence and '?' any one character, '/' included; no
// character classes, no escapes.
bool SafeFNMatch(std::string_view pattern, std::string_view text);

}  // namespace log_internal
}  // namespace core

#endif  // CORE_LOG_INTERNAL_VLOG_CONFIG_H_
