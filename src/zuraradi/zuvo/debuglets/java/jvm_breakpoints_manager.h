// JvmBreakpointsManager: the debugger's breakpoints manager.
//
// - Applies each list from the backend: creates and initialises a breakpoint for every id it has
//   not seen, keeps those it has, and resets and completes those the backend no longer lists
//   (sending nothing for them). Ids of completed breakpoints are remembered while the backend
//   still lists them, so that a completed breakpoint is not set again; an id is new at most once
//   per list, however often the list repeats it.
// - Multiplexes JVMTI breakpoints: any number of breakpoints may sit at one method and location;
//   the JVM sees one JVMTI breakpoint there, set for the first and cleared after the last.
// - Dispatches hits to the breakpoints at the hit's location, oldest first, and the class
//   indexer's class-prepared events to every active breakpoint. A hit on a thread that is still
//   handling one (in Java code that the handling itself runs) is dropped: handling never nests.
// - Owns the three process-wide cost limiters.
//
// Invariant, outside the JVMTI mutex: every (method, location) in method_map_ has one JVMTI
// breakpoint in the JVM, until the JVM clears the breakpoints of a class it redefines (an agent's
// redefineClasses or retransformClasses); the next list finds that class's redefinition count
// (java.lang.Class.classRedefinedCount) changed since its breakpoints were set, erases its methods
// and has their breakpoints armed again from their lines. A method whose list empties is erased. method_map_ holds a breakpoint from
// its successful SetJvmtiBreakpoint until its ClearJvmtiBreakpoint, which keeps it alive even after
// it has left the active map.
//
// Threads: the worker applies lists and cleans up; application threads deliver hits and events
// and the breakpoints call back from them. The JVMTI mutex serialises SetJvmtiBreakpoint and
// ClearJvmtiBreakpoint whole, JVMTI calls included; the state mutex guards the maps and is held
// only while they are read or changed, never across a JVMTI call (a JVMTI breakpoint change is a
// VM operation, which hits would otherwise wait for) nor while a breakpoint's own operation runs.
// A location is listed before its JVMTI breakpoint is set and unlisted after it is cleared. Hits
// take no lock: they read a copy of method_map_ published at each change, in an epoch section
// (EpochReclaimer), and a replaced copy is retired. The update mutex serialises whole lists. Lock order: a breakpoint's handle mutex, the JVMTI mutex,
// the state mutex.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_BREAKPOINTS_MANAGER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_BREAKPOINTS_MANAGER_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/breakpoints_manager.h"
#include "zuraradi/zuvo/debuglets/java/canary_control.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/leaky_bucket.h"

namespace zuraradi::zuvo {

class JvmBreakpointsManager : public BreakpointsManager {
 public:
  using BreakpointFactory = std::function<std::shared_ptr<Breakpoint>(
      BreakpointsManager* manager, std::unique_ptr<BreakpointModel> definition)>;

  // None of the pointers is owned; `canary_control` may be null. Subscribes to the class-prepared
  // events of `evaluators->class_indexer`.
  JvmBreakpointsManager(BreakpointFactory breakpoint_factory, JvmEvaluators* evaluators,
                        FormatQueue* format_queue, CanaryControl* canary_control);
  JvmBreakpointsManager(const JvmBreakpointsManager&) = delete;
  JvmBreakpointsManager& operator=(const JvmBreakpointsManager&) = delete;
  // Cleanup must have run before.
  ~JvmBreakpointsManager() override;

  void Cleanup() override;
  void SetActiveBreakpointsList(std::vector<std::unique_ptr<BreakpointModel>> list) override;
  void JvmtiOnCompiledMethodUnload(jmethodID method) override;
  void FollowRedefinedClasses() override;
  void JvmtiOnBreakpoint(jthread thread, jmethodID method, jlocation location) override;
  bool SetJvmtiBreakpoint(jmethodID method, jlocation location,
                          std::shared_ptr<Breakpoint> breakpoint) override;
  void ClearJvmtiBreakpoint(jmethodID method, jlocation location,
                            std::shared_ptr<Breakpoint> breakpoint) override;
  void CompleteBreakpoint(std::string id) override;
  LeakyBucket* GetGlobalConditionCostLimiter() override { return condition_cost_limiter_.get(); }
  LeakyBucket* GetGlobalDynamicLogLimiter() override { return dynamic_log_limiter_.get(); }
  LeakyBucket* GetGlobalDynamicLogBytesLimiter() override {
    return dynamic_log_bytes_limiter_.get();
  }

  // Forwards a class-prepared event to every active breakpoint, in id order.
  void OnClassPrepared(const std::string& type_name, const std::string& signature);
  // The active breakpoints, in id order.
  std::vector<std::shared_ptr<Breakpoint>> GetActiveBreakpoints();

 private:
  using ActiveMap = std::map<std::string, std::shared_ptr<Breakpoint>>;
  // The breakpoints at one location, in order of setting. A list is never changed once shared:
  // a hit takes the list under the shared lock and dispatches from it outside the lock, so a
  // change replaces the list.
  using LocationList = std::shared_ptr<const std::vector<std::shared_ptr<Breakpoint>>>;
  // The locations of one method with breakpoints, in order of their first setting; no list empty.
  using MethodBreakpoints = std::vector<std::pair<jlocation, LocationList>>;
  using MethodMap = std::map<jmethodID, MethodBreakpoints>;

  // Publishes a copy of method_map_ for hits; returns the copy it replaces, to be retired outside
  // the state mutex. Called under mu_ after each change of method_map_.
  std::shared_ptr<const MethodMap> PublishHitMapLocked();

  // SetActiveBreakpointsList under the update mutex.
  void ApplyList(std::vector<std::unique_ptr<BreakpointModel>> list);

  // Records the class of `method` and its redefinition count, under the JVMTI mutex, once its
  // first JVMTI breakpoint is set.
  void RecordArmedClassLocked(jmethodID method);

  // FollowRedefinedClasses under the update mutex: erases the methods whose class was redefined
  // since their breakpoints were set, and tells those breakpoints, outside the other locks.
  void RearmRedefinedClasses();

  // The class of a method with breakpoints (a weak global reference) and its redefinition count
  // when the first of them was set.
  struct ArmedClass {
    jweak klass = nullptr;
    jint redefined_count = 0;
  };

  const BreakpointFactory breakpoint_factory_;
  JvmEvaluators* const evaluators_;
  FormatQueue* const format_queue_;
  CanaryControl* const canary_control_;
  ClassIndexer::OnClassPreparedEventHandle on_class_prepared_subscription_;
  core::Mutex jvmti_mu_;   // the JVMTI mutex
  core::Mutex mu_;         // the state mutex
  core::Mutex update_mu_;  // held for the whole of SetActiveBreakpointsList
  ActiveMap active_breakpoints_;                    // guarded by mu_
  std::set<std::string> completed_breakpoints_;     // guarded by mu_
  MethodMap method_map_;  // guarded by mu_, in order of setting
  std::map<jmethodID, ArmedClass> armed_classes_;  // guarded by jvmti_mu_
  // What hits read: a copy of method_map_ made at each change, read in an epoch section without
  // a lock (every hitting thread writing the lock's word made hits on several threads wait on
  // one another's cache misses) and retired when replaced.
  std::shared_ptr<const MethodMap> hit_map_;  // guarded by mu_
  std::atomic<const MethodMap*> published_hit_map_{nullptr};
  std::unique_ptr<LeakyBucket> condition_cost_limiter_;
  std::unique_ptr<LeakyBucket> dynamic_log_limiter_;
  std::unique_ptr<LeakyBucket> dynamic_log_bytes_limiter_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_BREAKPOINTS_MANAGER_H_
