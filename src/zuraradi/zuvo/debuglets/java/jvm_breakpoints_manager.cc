/*
 * Turns successive lists of breakpoint definitions into armed JVMTI breakpoints and routes JVM
 * hits back to the breakpoints that share a method and location. ApplyList sorts a list under the
 * state mutex, then initialises new breakpoints and resets dropped ones with that mutex free,
 * because they call back into SetJvmtiBreakpoint, ClearJvmtiBreakpoint and CompleteBreakpoint. A
 * change of method_map_ is followed by publishing an immutable copy, which JvmtiOnBreakpoint reads
 * in an epoch section. The class recorded when a method is armed lets RearmRedefinedClasses notice
 * a redefinition and hand the affected breakpoints back through OnClassRedefined.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoints_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "zuraradi/zuvo/common/callbacks_monitor.h"
#include "zuraradi/zuvo/debuglets/java/epoch_reclaimer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/rate_limit.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

namespace zuraradi::zuvo {

namespace {

// Set while this thread handles a breakpoint hit.
thread_local bool breakpoint_hit_in_progress = false;

// One phase of applying a list, registered with the callbacks monitor (when there is one) for its
// duration, so that a stuck phase shows.
class ManagerMonitoredPhase {
 public:
  // The monitor is looked up once and kept, so the destructor completes the call on the same
  // monitor that registered it, or does nothing if there was none.
  explicit ManagerMonitoredPhase(const char* tag) : monitor_(CallbacksMonitor::GetInstance()) {
    if (monitor_ != nullptr) call_ = monitor_->RegisterCall(tag);
  }
  ~ManagerMonitoredPhase() {
    if (monitor_ != nullptr) monitor_->CompleteCall(call_);
  }
  // A copy would complete the same call handle twice.
  ManagerMonitoredPhase(const ManagerMonitoredPhase&) = delete;
  ManagerMonitoredPhase& operator=(const ManagerMonitoredPhase&) = delete;

 private:
  CallbacksMonitor* const monitor_;
  CallbacksMonitor::CallHandle call_{};
};

// "0x" and the value in hexadecimal.
std::string ManagerHex(int64_t value) {
  // The longest result is "0x" with sixteen digits and the terminating zero, 19 bytes. A negative
  // value prints as its unsigned 64-bit pattern: -1 becomes 0xffffffffffffffff.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, static_cast<uint64_t>(value));
  return text;
}

std::string ManagerHex(const void* pointer) {
  return ManagerHex(static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer)));
}

// The JVM's count of the redefinitions of `klass` (java.lang.Class.classRedefinedCount, which
// it raises in the operation that clears the class's breakpoints); -1 when it cannot be read.
jint RedefinedCount(JNIEnv* env, jclass klass) {
  // Looked up by the first caller and kept for the process. A failed lookup is kept too, as null,
  // so the warning is logged once and later calls go straight to -1.
  static const jfieldID field = [env]() -> jfieldID {
    jclass class_class = env->FindClass("java/lang/Class");
    jfieldID found =
        class_class != nullptr ? env->GetFieldID(class_class, "classRedefinedCount", "I") : nullptr;
    // A failed FindClass or GetFieldID leaves a Java exception pending, which must be cleared
    // before further JNI calls and before returning to Java.
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      found = nullptr;
    }
    if (class_class != nullptr) env->DeleteLocalRef(class_class);
    if (found == nullptr) LOG(WARNING) << "Class redefinitions cannot be followed";
    return found;
  }();
  // If the field is missing, both the recorded and the current count are -1. They compare equal,
  // so no class then looks redefined.
  return field != nullptr ? env->GetIntField(klass, field) : -1;
}

}  // namespace

JvmBreakpointsManager::JvmBreakpointsManager(BreakpointFactory breakpoint_factory,
                                             JvmEvaluators* evaluators,
                                             FormatQueue* format_queue,
                                             CanaryControl* canary_control)
    : breakpoint_factory_(std::move(breakpoint_factory)),
      evaluators_(evaluators),
      format_queue_(format_queue),
      canary_control_(canary_control),
      condition_cost_limiter_(CreateGlobalCostLimiter(kConditionCost)),
      dynamic_log_limiter_(CreateGlobalCostLimiter(kDynamicLogCalls)),
      dynamic_log_bytes_limiter_(CreateGlobalCostLimiter(kDynamicLogBytes)) {
  // The callback captures this, so the subscription must end before the manager is destroyed;
  // Cleanup ends it.
  on_class_prepared_subscription_ = evaluators_->class_indexer->SubscribeOnClassPreparedEvents(
      [this](const std::string& type_name, const std::string& signature) {
        OnClassPrepared(type_name, signature);
      });
}

JvmBreakpointsManager::~JvmBreakpointsManager() = default;

// Copies the shared pointers under mu_ so that callers can use the breakpoints with the mutex
// free. A breakpoint that completes meanwhile leaves the map but stays alive in the copy.
std::vector<std::shared_ptr<Breakpoint>> JvmBreakpointsManager::GetActiveBreakpoints() {
  core::MutexLock lock(&mu_);
  std::vector<std::shared_ptr<Breakpoint>> breakpoints;
  breakpoints.reserve(active_breakpoints_.size());
  for (const auto& [id, breakpoint] : active_breakpoints_) breakpoints.push_back(breakpoint);
  return breakpoints;
}

void JvmBreakpointsManager::OnClassPrepared(const std::string& type_name,
                                            const std::string& signature) {
  for (const std::shared_ptr<Breakpoint>& breakpoint : GetActiveBreakpoints()) {
    breakpoint->OnClassPrepared(type_name, signature);
  }
}

void JvmBreakpointsManager::SetActiveBreakpointsList(
    std::vector<std::unique_ptr<BreakpointModel>> list) {
  Stopwatch stopwatch;
  ApplyList(std::move(list));
  // The measured time includes waiting for update_mu_ behind another list. The statistician is
  // process-wide and may be null, in which case the time is dropped.
  if (statBreakpointsUpdateTime != nullptr) {
    statBreakpointsUpdateTime->add(static_cast<double>(stopwatch.GetElapsedMicros()));
  }
}

void JvmBreakpointsManager::ApplyList(std::vector<std::unique_ptr<BreakpointModel>> list) {
  core::MutexLock update_lock(&update_mu_);

  ActiveMap removed;
  std::vector<std::unique_ptr<BreakpointModel>> new_models;
  {
    ManagerMonitoredPhase phase("BreakpointsManager:SetActiveBreakpoints:Scan");
    ActiveMap listed;
    std::set<std::string> still_completed;
    // Every id this list names, to find repeats: a repeat would make a second breakpoint of one
    // id, armed and held only by method_map_, that would report again when it completed.
    std::set<std::string> seen;
    core::MutexLock lock(&mu_);
    for (std::unique_ptr<BreakpointModel>& model : list) {
      if (model == nullptr) continue;
      const std::string& id = model->id;
      if (!seen.insert(id).second) {
        LOG(ERROR) << "Breakpoint " << id
                   << " is listed more than once in the active breakpoints list, "
                      "ignoring the repeat";
        continue;
      }
      // Tested before the active map: a completed id is carried to the next set and its model is
      // ignored. An id this list omits is not carried over, so a later list can make it anew.
      if (completed_breakpoints_.count(id) != 0) {
        still_completed.insert(id);
        continue;
      }
      auto active = active_breakpoints_.find(id);
      if (active != active_breakpoints_.end()) {
        // Moves the map node out, so that what stays in active_breakpoints_ after the loop is
        // exactly what the list did not name.
        listed.insert(active_breakpoints_.extract(active));
        continue;
      }
      new_models.push_back(std::move(model));
    }
    // With a and b active and a list of b and c, the loop leaves a in active_breakpoints_, b in
    // listed and c in new_models. The first swap makes b the active set, and the last one moves a
    // into removed.
    active_breakpoints_.swap(listed);
    completed_breakpoints_.swap(still_completed);
    removed.swap(listed);  // what the backend no longer lists
  }

  for (std::unique_ptr<BreakpointModel>& model : new_models) {
    // Read now because the factory call below takes the model away.
    const bool is_canary = model->is_canary;
    std::shared_ptr<Breakpoint> breakpoint = breakpoint_factory_(this, std::move(model));
    // The id is then neither active nor completed, so the next list that names it tries again.
    if (breakpoint == nullptr) continue;
    if (is_canary) {
      if (canary_control_ != nullptr) {
        // The callback holds a shared pointer, so the breakpoint can still be completed through it
        // after leaving the active map. Registration comes before Initialize, so a refused canary
        // is never armed.
        const bool registered = canary_control_->RegisterBreakpointCanary(
            breakpoint->id(), [breakpoint](std::unique_ptr<StatusMessageModel> status) {
              breakpoint->CompleteBreakpointWithStatus(std::move(status));
            });
        if (!registered) {
          LOG(WARNING) << "Failed to register canary breakpoint, skipping...";
          continue;
        }
      } else {
        LOG(ERROR) << "Breakpoint canary ignored";
      }
    }
    ManagerMonitoredPhase phase("BreakpointsManager:SetActiveBreakpoints:SetNewBreakpoint");
    LOG(INFO) << "Setting new breakpoint: " << breakpoint->id();
    {
      core::MutexLock lock(&mu_);
      // Listed before Initialize: if the breakpoint completes itself in there, CompleteBreakpoint
      // finds the entry to erase. In the other order the id would end up both completed and
      // active. The mutex is released first because arming takes it again.
      active_breakpoints_.emplace(breakpoint->id(), breakpoint);
    }
    breakpoint->Initialize();
  }

  for (auto& [id, breakpoint] : removed) {
    ManagerMonitoredPhase phase("BreakpointsManager:SetActiveBreakpoints:RemoveCompletedBreakpoint");
    if (breakpoint == nullptr) continue;
    LOG(INFO) << "Completing breakpoint " << id << " (removed from active list by backend)";
    breakpoint->ResetToPending();
    // The id has already left the active map, so this tells the canary control and marks it
    // completed. If the very next list names it again it still counts as completed; it takes a
    // list without it to forget it.
    CompleteBreakpoint(id);
  }
  removed.clear();
  new_models.clear();
}

// Waits for a list being applied, and holds the next one back, while breakpoints are armed again.
// Hits and completions can still run meanwhile.
void JvmBreakpointsManager::FollowRedefinedClasses() {
  core::MutexLock update_lock(&update_mu_);
  RearmRedefinedClasses();
}

// Does not touch method_map_: the JVMTI breakpoint has to be given up separately through
// ClearJvmtiBreakpoint. The id is taken by value because a caller may pass the breakpoint's own
// string, which the erase below could destroy. A second call for the same id changes nothing in
// the two sets.
void JvmBreakpointsManager::CompleteBreakpoint(std::string id) {
  if (canary_control_ != nullptr) canary_control_->BreakpointCompleted(id);
  core::MutexLock lock(&mu_);
  auto active = active_breakpoints_.find(id);
  if (active != active_breakpoints_.end()) {
    LOG(INFO) << "Breakpoint " << id << " removed from active breakpoints list";
    active_breakpoints_.erase(active);
  }
  completed_breakpoints_.insert(std::move(id));
}

void JvmBreakpointsManager::JvmtiOnBreakpoint(jthread thread, jmethodID method,
                                              jlocation location) {
  // A hit on a thread that is already handling one comes from the Java code that handling runs
  // (the stack walker, a method an expression calls): it is not a hit of the application.
  if (breakpoint_hit_in_progress) return;
  breakpoint_hit_in_progress = true;
  // Resets the flag on every way out, including the early returns below. Left set, it would make
  // this thread drop its later hits.
  struct HitInProgressReset {
    ~HitInProgressReset() { breakpoint_hit_in_progress = false; }
  } reset;
  // Every application thread may hit at once: the hit reads the published map and writes nothing
  // that another thread writes. The map's lists hold their breakpoints until the section ends.
  EpochReclaimer::Section section;
  // The acquire pairs with the release store in PublishHitMapLocked, so a thread that sees the
  // pointer also sees the finished map. It is null until the first publication.
  const MethodMap* map = published_hit_map_.load(std::memory_order_acquire);
  const auto entry = map != nullptr ? map->find(method) : MethodMap::const_iterator();
  if (map == nullptr || entry == map->end()) {
    LOG(INFO) << "Breakpoint hit on a method without breakpoints, method = " << ManagerHex(method)
              << ", location: " << ManagerHex(location);
    return;
  }
  const std::vector<std::shared_ptr<Breakpoint>>* hit = nullptr;
  for (const auto& [at, breakpoints] : entry->second) {
    if (at == location) hit = breakpoints.get();
  }
  if (hit == nullptr) {
    LOG(WARNING) << "No locations matched on breakpoint hit, method = " << ManagerHex(method)
                 << ", location: " << ManagerHex(location);
    return;
  }
  // The list is immutable. A breakpoint that clears itself here causes a new list to be published,
  // while this loop goes on over the old one, so the breakpoints after it still get the hit.
  for (const std::shared_ptr<Breakpoint>& breakpoint : *hit) {
    breakpoint->OnJvmBreakpointHit(thread, method, location);
  }
}

// Copies the map and its location vectors but shares the breakpoint lists, which is why those must
// be replaced and not edited. Hits may still be reading the copy returned here through the raw
// pointer, so the caller must retire it and not simply drop it.
std::shared_ptr<const JvmBreakpointsManager::MethodMap>
JvmBreakpointsManager::PublishHitMapLocked() {
  std::shared_ptr<const MethodMap> replaced = std::move(hit_map_);
  hit_map_ = std::make_shared<const MethodMap>(method_map_);
  published_hit_map_.store(hit_map_.get(), std::memory_order_release);
  return replaced;
}

void JvmBreakpointsManager::JvmtiOnCompiledMethodUnload(jmethodID method) {
  // The JVM discards the compiled code of a method it recompiles or deoptimizes, as setting a
  // breakpoint in it or in a method it inlined does: the method and its JVMTI breakpoints stay,
  // and the interpreter goes on stopping at them.
  core::MutexLock lock(&mu_);
  if (method_map_.count(method) != 0) {
    VLOG(1) << "The compiled code of a method with breakpoints was discarded; its breakpoints "
               "stay set, method = "
            << ManagerHex(method);
  }
}

// Holds jvmti_mu_ from listing to the JVMTI result. A location found listed is therefore one whose
// SetBreakpoint has already succeeded, and joining it needs no JVMTI call: of two breakpoints at
// one location, the first traps it and the second is just appended.
bool JvmBreakpointsManager::SetJvmtiBreakpoint(jmethodID method, jlocation location,
                                               std::shared_ptr<Breakpoint> breakpoint) {
  core::MutexLock jvmti_lock(&jvmti_mu_);
  bool listed_before = false;
  std::shared_ptr<const MethodMap> replaced;
  {
    core::MutexLock lock(&mu_);
    auto [entry, created] = method_map_.try_emplace(method);
    MethodBreakpoints& at_method = entry->second;
    for (auto& [at, breakpoints] : at_method) {
      if (at != location) continue;
      // The current list is shared with the published copy, so the new breakpoint is appended to a
      // copy of it.
      auto grown = std::make_shared<std::vector<std::shared_ptr<Breakpoint>>>(*breakpoints);
      grown->push_back(std::move(breakpoint));
      breakpoints = std::move(grown);
      listed_before = true;
      break;
    }
    if (!listed_before) {
      // Listed before the JVM traps there: no hit finds its location unknown.
      LocationList listed = std::make_shared<const std::vector<std::shared_ptr<Breakpoint>>>(
          1, std::move(breakpoint));
      at_method.emplace_back(location, std::move(listed));
    }
    replaced = PublishHitMapLocked();
  }
  EpochReclaimer::Retire(std::move(replaced));
  if (listed_before) return true;
  LOG(INFO) << "Setting new JVMTI breakpoint, method = " << ManagerHex(method)
            << ", location = " << ManagerHex(location);
  const jvmtiError err = jvmti()->SetBreakpoint(method, location);
  if (err == JVMTI_ERROR_NONE) {
    RecordArmedClassLocked(method);
    return true;
  }
  LOG(ERROR) << "Failed to set a breakpoint, method = " << ManagerHex(method)
             << ", location = " << ManagerHex(location) << ", err = " << ManagerHex(err);
  core::ReleasableMutexLock lock(&mu_);
  // The mutex was free during the JVMTI call, but jvmti_mu_ was not, so the entry and the location
  // listed above are still there and hold this breakpoint alone. That is why neither search is
  // checked.
  auto entry = method_map_.find(method);
  MethodBreakpoints& at_method = entry->second;
  at_method.erase(std::find_if(at_method.begin(), at_method.end(),
                               [location](const auto& at) { return at.first == location; }));
  // Drops the method that try_emplace may have created, so that no method stays with an empty
  // vector.
  if (at_method.empty()) method_map_.erase(entry);
  replaced = PublishHitMapLocked();
  lock.Release();
  EpochReclaimer::Retire(std::move(replaced));
  return false;
}

// Works in three steps: count under the reader lock, call JVMTI with mu_ free, then rebuild the
// method's vector. With b1 and b2 at one location, clearing b1 leaves one there and the JVM is not
// called; clearing b2 leaves none and the JVMTI breakpoint goes.
void JvmBreakpointsManager::ClearJvmtiBreakpoint(jmethodID method, jlocation location,
                                                 std::shared_ptr<Breakpoint> breakpoint) {
  core::MutexLock jvmti_lock(&jvmti_mu_);
  // The maps change only under jvmti_mu_: what is read here holds until the removal below.
  int removed = 0;
  int left_at_location = 0;
  {
    core::ReaderMutexLock lock(&mu_);
    auto entry = method_map_.find(method);
    // An unknown method means nothing to undo, as after RearmRedefinedClasses has erased it.
    if (entry == method_map_.end()) return;
    for (const auto& [at, breakpoints] : entry->second) {
      // Counted at every location of the method, not just the given one, so that a breakpoint
      // listed elsewhere is found and removed too.
      const auto count = std::count(breakpoints->begin(), breakpoints->end(), breakpoint);
      removed += static_cast<int>(count);
      if (at == location) {
        left_at_location += static_cast<int>(breakpoints->size()) - static_cast<int>(count);
      }
    }
  }
  if (removed != 1) {
    LOG(WARNING) << "Code location found " << removed
                 << " times in method_map_ (only once expected)";
  }
  // Cleared while the breakpoint is still listed: a hit during the VM operation finds its
  // breakpoints (which ignore it) instead of an unknown location.
  if (left_at_location == 0) {
    LOG(INFO) << "Clearing JVMTI breakpoint, method = " << ManagerHex(method)
              << ", location = " << location;
    const jvmtiError err = jvmti()->ClearBreakpoint(method, location);
    if (err != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "Failed to clear the breakpoint, method = " << ManagerHex(method)
                 << ", location = " << ManagerHex(location) << ", err = " << ManagerHex(err)
                 << ", ignoring...";
    }
  }
  // Nothing was listed, so the map is unchanged and needs no new publication.
  if (removed == 0) return;
  core::ReleasableMutexLock lock(&mu_);
  auto entry = method_map_.find(method);
  MethodBreakpoints kept;
  kept.reserve(entry->second.size());
  for (auto& [at, breakpoints] : entry->second) {
    const auto count = std::count(breakpoints->begin(), breakpoints->end(), breakpoint);
    if (count == 0) {
      // Moving the pointer out of the live map is harmless to hits, since the published copy holds
      // its own reference to the list.
      kept.emplace_back(at, std::move(breakpoints));
      continue;
    }
    // The breakpoint was alone here, so the location is left out altogether; an empty list is
    // never stored.
    if (breakpoints->size() == static_cast<size_t>(count)) continue;
    auto shrunk = std::make_shared<std::vector<std::shared_ptr<Breakpoint>>>();
    shrunk->reserve(breakpoints->size() - static_cast<size_t>(count));
    for (const std::shared_ptr<Breakpoint>& other : *breakpoints) {
      if (other != breakpoint) shrunk->push_back(other);
    }
    kept.emplace_back(at, std::move(shrunk));
  }
  entry->second.swap(kept);
  if (entry->second.empty()) method_map_.erase(entry);
  std::shared_ptr<const MethodMap> replaced = PublishHitMapLocked();
  lock.Release();
  EpochReclaimer::Retire(std::move(replaced));
}

void JvmBreakpointsManager::RecordArmedClassLocked(jmethodID method) {
  JNIEnv* env = jni();
  jclass klass = nullptr;
  if (env == nullptr || jvmti()->GetMethodDeclaringClass(method, &klass) != JVMTI_ERROR_NONE ||
      klass == nullptr) {
    return;
  }
  // A record made before keeps its count: a redefinition since then cleared the method's older
  // breakpoints, which the next look must still find, though this one is set in the new code.
  auto [armed, created] = armed_classes_.try_emplace(method);
  if (created) {
    // The weak reference does not keep the class from being unloaded. It belongs to the record and
    // must be deleted through JNI when the record is erased.
    armed->second.klass = env->NewWeakGlobalRef(klass);
    armed->second.redefined_count = RedefinedCount(env, klass);
  }
  env->DeleteLocalRef(klass);
}

// Finds records whose class count changed, clears what the JVM may still hold, unlists those
// methods and, with the locks it took itself released, has each breakpoint arm itself again.
void JvmBreakpointsManager::RearmRedefinedClasses() {
  std::vector<std::shared_ptr<Breakpoint>> redefined;
  std::shared_ptr<const MethodMap> replaced;
  {
    core::MutexLock jvmti_lock(&jvmti_mu_);
    JNIEnv* env = jni();
    if (env == nullptr || armed_classes_.empty()) return;
    std::set<jmethodID> listed;
    {
      core::ReaderMutexLock lock(&mu_);
      for (const auto& [method, locations] : method_map_) listed.insert(method);
    }
    std::vector<jmethodID> changed;
    for (auto it = armed_classes_.begin(); it != armed_classes_.end();) {
      // A record also goes when its method has no breakpoints left; that case is not a
      // redefinition and does not enter changed.
      bool drop = listed.count(it->first) == 0;
      if (!drop) {
        // Gives null once the class has been collected; the record then stays until its method
        // leaves method_map_.
        jobject klass = env->NewLocalRef(it->second.klass);
        if (klass != nullptr) {
          drop = RedefinedCount(env, static_cast<jclass>(klass)) != it->second.redefined_count;
          if (drop) changed.push_back(it->first);
          env->DeleteLocalRef(klass);
        }
      }
      if (!drop) {
        ++it;
        continue;
      }
      // The record must go before the breakpoints are armed again: RecordArmedClassLocked keeps an
      // existing count, and with the old one the class would look redefined at every later look.
      env->DeleteWeakGlobalRef(it->second.klass);
      it = armed_classes_.erase(it);
    }
    if (changed.empty()) return;
    // The JVM cleared the breakpoints set before the redefinition; one set in the new code since
    // is cleared here too, so that all are set again alike (the JVM refuses a second breakpoint
    // at one location). The maps change only under jvmti_mu_.
    std::vector<std::pair<jmethodID, jlocation>> locations;
    {
      core::ReaderMutexLock lock(&mu_);
      for (jmethodID method : changed) {
        auto entry = method_map_.find(method);
        if (entry == method_map_.end()) continue;
        for (const auto& [at, breakpoints] : entry->second) locations.emplace_back(method, at);
      }
    }
    for (const auto& [method, at] : locations) {
      const jvmtiError err = jvmti()->ClearBreakpoint(method, at);
      // Not found is the expected answer for a breakpoint the redefinition already cleared, so it
      // is not logged.
      if (err != JVMTI_ERROR_NONE && err != JVMTI_ERROR_NOT_FOUND) {
        LOG(ERROR) << "Failed to clear the breakpoint, method = " << ManagerHex(method)
                   << ", location = " << ManagerHex(at) << ", err = " << ManagerHex(err)
                   << ", ignoring...";
      }
    }
    core::MutexLock lock(&mu_);
    for (jmethodID method : changed) {
      auto entry = method_map_.find(method);
      if (entry == method_map_.end()) continue;
      LOG(INFO) << "The class of method " << ManagerHex(method)
                << " was redefined, which cleared its JVMTI breakpoints";
      for (const auto& [at, breakpoints] : entry->second) {
        redefined.insert(redefined.end(), breakpoints->begin(), breakpoints->end());
      }
      method_map_.erase(entry);
    }
    replaced = PublishHitMapLocked();
  }
  EpochReclaimer::Retire(std::move(replaced));
  // Runs after jvmti_mu_ is released, because arming again goes through SetJvmtiBreakpoint, which
  // takes it. The vector keeps the breakpoints alive although method_map_ no longer lists them.
  for (const std::shared_ptr<Breakpoint>& breakpoint : redefined) breakpoint->OnClassRedefined();
}

void JvmBreakpointsManager::Cleanup() {
  // Resetting comes first so that the breakpoints give up their JVMTI breakpoints while the
  // manager is whole. They stay in the active map.
  for (const std::shared_ptr<Breakpoint>& breakpoint : GetActiveBreakpoints()) {
    breakpoint->ResetToPending();
  }
  evaluators_->class_indexer->UnsubscribeOnClassPreparedEvents(
      std::move(on_class_prepared_subscription_));
  format_queue_->RemoveAll();
  core::MutexLock jvmti_lock(&jvmti_mu_);
  if (JNIEnv* env = jni(); env != nullptr) {
    // Erasing a record does not free its weak global reference, so the references are deleted
    // before the map is cleared.
    for (const auto& [method, armed] : armed_classes_) env->DeleteWeakGlobalRef(armed.klass);
  }
  armed_classes_.clear();
}

}  // namespace zuraradi::zuvo
