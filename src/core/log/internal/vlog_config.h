// Verbose logging: the per-file levels of VLOG statements and the manager that keeps every site
// (core/log/internal/vlog_site.h) in step with them. The first test of a site links it into the
// manager's list and looks its level up; every change of the global level (flag v) or of the
// pattern list (flag vmodule) rewrites the cached levels of all linked sites.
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
#include "core/log/internal/vlog_site.h"
#include "core/synchronization/mutex.h"

namespace core {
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
