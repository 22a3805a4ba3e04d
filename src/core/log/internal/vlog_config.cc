#include "core/log/internal/vlog_config.h"

#include <utility>

#include "core/strings/numbers.h"
#include "core/strings/str_split.h"

namespace core {
namespace log_internal {
namespace {

// Marks the end of the site list, so that a null `next_` can mean "not linked yet".
constinit VLogSite end_of_sites(nullptr);

std::atomic<VLogSiteManager*> manager{nullptr};

VLogSiteManager* CurrentManager() { return manager.load(std::memory_order_acquire); }

}  // namespace

bool SafeFNMatch(std::string_view pattern, std::string_view text) {
  // On a mismatch only the latest '*' is retried, one text byte further on: whatever an earlier
  // star would absorb instead, the latest one can absorb too. So the match takes at most
  // pattern-by-text steps, where retrying every star would take exponential time.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  return pattern.find_first_not_of('*', p) == std::string_view::npos;
}

VLogSiteManager::VLogSiteManager() : sites_head_(&end_of_sites) {}

int VLogSiteManager::RegisterAndInitialize(VLogSite* site) {
  VLogSite* head = sites_head_.load(std::memory_order_acquire);
  VLogSite* unlinked = nullptr;
  if (site->next_.compare_exchange_strong(unlinked, head, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    // This thread took the site: push it onto the list.
    while (!sites_head_.compare_exchange_weak(head, site, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      site->next_.store(head, std::memory_order_release);
    }
  }
  const int level = LogLevel(site->file_ != nullptr ? site->file_ : "");
  int expected = VLogSite::kUninitialized;
  if (!site->cached_level_.compare_exchange_strong(expected, level, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
    // Another thread initialised the site, or an update rewrote it with a newer level.
    return expected;
  }
  return level;
}

int VLogSiteManager::LogLevel(std::string_view file) {
  base_internal::SpinLockHolder holder(&lock_);
  return LogLevel(file, modules_, global_level_);
}

int VLogSiteManager::LogLevel(std::string_view file, const std::vector<VModuleInfo>& modules,
                              int global_level) {
  if (modules.empty()) return global_level;
  std::string_view basename = file;
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    basename.remove_prefix(slash + 1);
  }
  std::string_view stem = file;
  std::string_view stem_basename = basename;
  if (const size_t dot = basename.find('.'); dot != std::string_view::npos) {
    stem_basename = basename.substr(0, dot);
    stem = file.substr(0, file.size() - basename.size() + dot);
  }
  constexpr std::string_view kInlSuffix = "-inl";
  if (stem_basename.size() >= kInlSuffix.size() &&
      stem_basename.substr(stem_basename.size() - kInlSuffix.size()) == kInlSuffix) {
    stem_basename.remove_suffix(kInlSuffix.size());
    stem.remove_suffix(kInlSuffix.size());
  }
  for (const VModuleInfo& info : modules) {
    if (SafeFNMatch(info.pattern, info.is_path ? stem : stem_basename)) {
      return info.level == VModuleInfo::kUseFlag ? global_level : info.level;
    }
  }
  return global_level;
}

void VLogSiteManager::AppendVModuleLocked(std::string_view pattern, int level) {
  for (const VModuleInfo& info : modules_) {
    // An earlier pattern that covers this one wins, so this one would never be reached.
    if (SafeFNMatch(info.pattern, pattern)) return;
  }
  modules_.push_back(VModuleInfo{std::string(pattern),
                                 pattern.find('/') != std::string_view::npos, level});
}

void VLogSiteManager::UpdateVModule(std::string_view vmodule) {
  std::vector<std::pair<std::string_view, int>> glob_levels;
  for (std::string_view piece : StrSplit(vmodule, ',')) {
    const size_t eq = piece.rfind('=');
    if (eq == std::string_view::npos) continue;
    int32_t level = 0;
    if (!numbers_internal::safe_strto32_base(piece.substr(eq + 1), &level, 10)) continue;
    glob_levels.emplace_back(piece.substr(0, eq), level);
  }
  lock_.Lock();
  modules_.clear();
  for (const auto& [pattern, level] : glob_levels) AppendVModuleLocked(pattern, level);
  UpdateLogSites();
}

int VLogSiteManager::UpdateGlobalV(int level) {
  lock_.Lock();
  const int previous = global_level_;
  if (level == previous) {
    lock_.Unlock();
    return previous;
  }
  global_level_ = level;
  UpdateLogSites();
  return previous;
}

void VLogSiteManager::UpdateLogSites() {
  const std::vector<VModuleInfo> modules = modules_;
  const int global_level = global_level_;
  sites_update_mutex_.Lock();
  lock_.Unlock();
  const char* previous_file = nullptr;
  int previous_level = 0;
  bool have_previous = false;
  for (VLogSite* site = sites_head_.load(std::memory_order_acquire); site != &end_of_sites;
       site = site->next_.load(std::memory_order_acquire)) {
    // Sites of one file tend to be registered one after the other.
    if (!have_previous || site->file_ != previous_file) {
      previous_file = site->file_;
      previous_level =
          LogLevel(site->file_ != nullptr ? site->file_ : "", modules, global_level);
      have_previous = true;
    }
    site->cached_level_.exchange(previous_level, std::memory_order_acq_rel);
  }
  sites_update_mutex_.Unlock();
}

VLogSiteManager& GetVLogManager() {
  if (VLogSiteManager* current = CurrentManager()) return *current;
  VLogSiteManager* created = new VLogSiteManager;
  VLogSiteManager* expected = nullptr;
  if (manager.compare_exchange_strong(expected, created, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    return *created;
  }
  delete created;
  return *expected;
}

void InitializeVLogging() { GetVLogManager(); }

}  // namespace log_internal

bool VLogSite::SlowIsEnabled(int stale_v, int level) {
  if (stale_v != kUninitialized) return true;
  log_internal::VLogSiteManager* const m = log_internal::CurrentManager();
  // Without a manager only level 0 is on; the site stays unlinked and is tested again next time.
  if (m == nullptr) return level <= 0;
  return m->RegisterAndInitialize(this) >= level;
}

bool VLogSite::SlowIsEnabled0(int stale_v) { return SlowIsEnabled(stale_v, 0); }
bool VLogSite::SlowIsEnabled1(int stale_v) { return SlowIsEnabled(stale_v, 1); }
bool VLogSite::SlowIsEnabled2(int stale_v) { return SlowIsEnabled(stale_v, 2); }
bool VLogSite::SlowIsEnabled3(int stale_v) { return SlowIsEnabled(stale_v, 3); }
bool VLogSite::SlowIsEnabled4(int stale_v) { return SlowIsEnabled(stale_v, 4); }
bool VLogSite::SlowIsEnabled5(int stale_v) { return SlowIsEnabled(stale_v, 5); }

}  // namespace core
