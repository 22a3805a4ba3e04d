/*
 * Decides what happens when an operation that needs a finished start-up is called too early. The
 * check returns at once if start-up is over or both action flags are 0. Otherwise it collects the
 * running module initialisers, looks for an allow-list entry that covers the call, derives an
 * action from flag and entry, and logs one line whose severity may end the process. The reported
 * mark in an entry is shared by all threads under one mutex and keeps a covered call from being
 * logged again.
 */
#include "base/init_vornel_guard.h"

#include <algorithm>
#include <string>

#include "base/init_vornel.h"
#include "base/internal/startup_hooks.h"
#include "base/vornel_initializer.h"
#include "core/log/internal/log_message.h"
#include "core/synchronization/mutex.h"

namespace base {
namespace internal {
namespace {

constexpr int kActionIgnore = 0;
constexpr int kActionInfo = 1;
constexpr int kActionError = 2;
// Value of the grandfathered flag that defers to the matching entry's own action; other values
// override the entry.
constexpr int kUseEntryAction = -1;

core::Mutex allowlist_mu;

AllowlistedItem* FindInSorted(core::Span<AllowlistedItem> list, std::string_view name) {
  const AllowlistedItem key{name, 0, false};
  AllowlistedItem* it = std::lower_bound(list.begin(), list.end(), key, AllowlistedItemLt);
  // lower_bound gives the first entry not less than the name, so equality still has to be tested:
  // a search for "b" in {a, c} lands on c.
  return it != list.end() && it->name == name ? it : nullptr;
}

void SortOnce(core::Span<AllowlistedItem> list) {
  // Each distinct list is sorted the first time it is searched.
  static core::Mutex sort_mu;
  core::MutexLock lock(&sort_mu);
  // A list already in order is left untouched, so entry pointers returned by earlier searches keep
  // naming the same entries.
  if (!std::is_sorted(list.begin(), list.end(), AllowlistedItemLt)) {
    std::sort(list.begin(), list.end(), AllowlistedItemLt);
  }
}

}  // namespace

bool AllowlistedItemLt(const AllowlistedItem& a, const AllowlistedItem& b) {
  return a.name < b.name;  // string_view compares bytes, the shorter first on a common prefix
}

Allowlists BuiltinAllowlists() { return Allowlists{}; }

AllowlistedItem* FindAllowListedItem(const char* caller, const std::set<std::string_view>& running,
                                     const Allowlists& lists) {
  SortOnce(lists.initializers);
  if (caller != nullptr && std::string_view(caller) == "RPC") {
    for (std::string_view name : running) {
      if (AllowlistedItem* item = FindInSorted(lists.rpc, name)) return item;
    }
    return nullptr;
  }
  for (std::string_view name : running) {
    if (AllowlistedItem* item = FindInSorted(lists.initializers, name)) return item;
  }
  if (lists.functions.empty()) return nullptr;
  const std::string stack = base::CurrentStackTrace();
  for (AllowlistedItem& item : lists.functions) {
    // This is a plain substring match, so an entry also matches inside a longer function name.
    // List order, not stack depth, picks the winner.
    if (stack.find(item.name) != std::string::npos) return &item;
  }
  return nullptr;
}

void CheckInitVornelIsDoneWith(const char* caller, const Allowlists& lists) {
  if (GetInitVornelState() == AFTER_INIT_VORNEL) return;
  const int bad_action = FLAGS_temp_bad_calls_before_init_vornel_returns_action;
  const int grandfathered_action =
      FLAGS_temp_grandfathered_bad_calls_before_init_vornel_returns_action;
  if (bad_action == 0 && grandfathered_action == 0) return;

  std::set<std::string_view> running;
  VornelInitializerGetModuleRunning(&running);
  AllowlistedItem* item = FindAllowListedItem(caller, running, lists);
  int action = bad_action;
  if (item != nullptr) {
    core::MutexLock lock(&allowlist_mu);
    // Reading and setting the mark under one lock lets a single thread report. With the flag at -1
    // and an entry action of 2, the first call logs at ERROR and the next one is ignored.
    action = item->reported ? kActionIgnore : grandfathered_action;
    item->reported = true;
    if (action == kUseEntryAction) action = item->action;
  }
  if (action == kActionIgnore) return;
  // Any action other than 0, 1 or 2 ends up as FATAL.
  const core::LogSeverity severity = action == kActionInfo    ? core::LogSeverity::kInfo
                                     : action == kActionError ? core::LogSeverity::kError
                                                              : core::LogSeverity::kFatal;
  std::string text = std::string(caller == nullptr ? "" : caller) +
                     ": InitVornel() has not finished yet.  Initializers running: { ";
  bool first = true;
  for (std::string_view name : running) {
    if (!first) text += ' ';
    text.append(name);
    first = false;
  }
  text += " }   ";
  if (item != nullptr) {
    text += "grandfathered: ";
    text.append(item->name);
    text += "  ";
  }
  text += base::CurrentStackTrace();
  core::log_internal::LogMessage(__FILE__, __LINE__, severity) << text;
}

}  // namespace internal
}  // namespace base

void CheckInitVornelIsDone(const char* caller) {
  static base::internal::Allowlists lists = base::internal::BuiltinAllowlists();
  base::internal::CheckInitVornelIsDoneWith(caller, lists);
}
