/*
 * Drives the manager with fake breakpoints placed on methods of a live test JVM, while the tests
 * deliver hits and class events by direct calls. The fakes append to an event list, which shows
 * the order and number of callbacks, and the counting JVMTI shows how many breakpoint calls the
 * manager made. ManagerFixture ties these together: a test fills placements before it applies a
 * list, since the factory reads them when it makes a breakpoint, and TakeEvents empties the list
 * so that each check covers just the steps since the last. The final test checks
 * AutoJvmtiBreakpoint alone against a recording manager.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoints_manager.h"

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/auto_jvmti_breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/counting_jvmti.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"

namespace zuraradi::zuvo {
namespace {

using Events = std::vector<std::string>;

constexpr char kManagerLogFile[] = "jvm_breakpoints_manager.cc";
// Must match the warning of ClearJvmtiBreakpoint word for word, with the severity letter in front.
// Some tests look for its absence, so a change of wording there would let them pass without
// checking anything.
constexpr char kZeroTimesWarning[] =
    "W Code location found 0 times in method_map_ (only once expected)";

// A class indexer that only has subscribers, fired by the test.
class SubscribersOnlyClassIndexer : public ClassIndexer {
 public:
  OnClassPreparedEventHandle SubscribeOnClassPreparedEvents(OnClassPreparedEvent fn) override {
    ++subscribed;
    return observable.Subscribe(std::move(fn));
  }
  void UnsubscribeOnClassPreparedEvents(OnClassPreparedEventHandle handle) override {
    // A null handle is not counted, so the count shows real subscriptions given up even when
    // Cleanup runs twice.
    if (handle != nullptr) ++unsubscribed;
    observable.Unsubscribe(std::move(handle));
  }
  jclass FindClassBySignature(const std::string&) override { return nullptr; }
  jclass FindClassByName(const std::string&) override { return nullptr; }
  std::shared_ptr<Type> GetPrimitiveType(JType) override { return nullptr; }
  std::shared_ptr<Type> GetReference(const std::string&) override { return nullptr; }

  Observable observable;
  int subscribed = 0;
  int unsubscribed = 0;
};

// Where a fake breakpoint puts its JVMTI breakpoint when initialised (nowhere for a null method).
struct Placement {
  jmethodID method = nullptr;
  jlocation location = 0;
};

// A breakpoint that records what is done to it in a shared list of events, and holds its JVMTI
// breakpoint through the manager like the real one.
class FakeBreakpoint : public Breakpoint, public std::enable_shared_from_this<FakeBreakpoint> {
 public:
  // Must be created through make_shared, because arming and clearing pass shared_from_this() to
  // the manager.
  FakeBreakpoint(BreakpointsManager* manager, std::unique_ptr<BreakpointModel> definition,
                 Placement placement, Events* events)
      : manager_(manager),
        definition_(std::move(definition)),
        placement_(placement),
        events_(events),
        jvmti_breakpoint_(manager) {}

  const std::string& id() const override { return definition_->id; }
  void Initialize() override {
    events_->push_back("init " + id());
    // A breakpoint without a placement is active but never armed, which lets a test list ids that
    // cause no JVMTI call.
    if (placement_.method == nullptr) return;
    if (!jvmti_breakpoint_.Set(placement_.method, placement_.location, shared_from_this())) {
      events_->push_back("set failed " + id());
    }
  }
  void ResetToPending() override {
    events_->push_back("reset " + id());
    // Goes through the handle, which calls the manager only if it holds a location. Resetting an
    // unarmed breakpoint is therefore silent.
    jvmti_breakpoint_.Clear(shared_from_this());
  }
  void OnClassPrepared(const std::string& type_name, const std::string&) override {
    events_->push_back("prepared " + id() + " " + type_name);
  }
  void OnClassRedefined() override {
    events_->push_back("redefined " + id());
    // The manager has already unlisted this breakpoint, so the handle must let go of its location
    // without a clear. Otherwise Set would take the location as still held and make no call,
    // leaving the breakpoint unarmed.
    jvmti_breakpoint_.Forget();
    if (!jvmti_breakpoint_.Set(placement_.method, placement_.location, shared_from_this())) {
      events_->push_back("set failed " + id());
    }
  }
  void OnJvmBreakpointHit(jthread, jmethodID, jlocation) override {
    events_->push_back("hit " + id());
    if (complete_on_hit) CompleteBreakpointWithStatus(nullptr);
  }
  void CompleteBreakpointWithStatus(std::unique_ptr<StatusMessageModel>) override {
    events_->push_back("complete " + id());
    // The JVMTI breakpoint is given up before the manager is told, since CompleteBreakpoint itself
    // leaves method_map_ alone. The status is ignored.
    jvmti_breakpoint_.Clear(shared_from_this());
    manager_->CompleteBreakpoint(id());
  }

  bool complete_on_hit = false;  // completes, giving up its JVMTI breakpoint, at its hit

 private:
  BreakpointsManager* const manager_;
  const std::unique_ptr<BreakpointModel> definition_;
  const Placement placement_;
  Events* const events_;
  AutoJvmtiBreakpoint jvmti_breakpoint_;
};

// A bridge whose canary registrations fail while `refuse` is set.
class ManagerCanaryBridge : public Bridge {
 public:
  bool Bind(ClassPathLookup*) override { return true; }
  void Shutdown() override {}
  bool RegisterDebuggee(bool*, const DebuggeeLabels&) override { return false; }
  HubResult ListActiveBreakpoints(std::vector<std::unique_ptr<BreakpointModel>>*) override {
    return HubResult::kFail;
  }
  void EnqueueBreakpointUpdate(std::unique_ptr<BreakpointModel>) override {}
  void TransmitBreakpointUpdates() override {}
  bool HasPendingMessages() const override { return false; }
  // The one answer the tests vary; the other methods do nothing or return fixed results.
  bool RegisterBreakpointCanary(const std::string&) override { return !refuse; }
  bool ApproveBreakpointCanary(const std::string&) override { return true; }
  bool IsEnabled(bool*) override { return false; }

  bool refuse = false;
};

// A manager over fake breakpoints placed on real methods of the test JVM, whose JVMTI breakpoint
// calls are counted.
struct ManagerFixture {
  explicit ManagerFixture(CanaryControl* canary_control = nullptr) {
    JNIEnv* env = testing::DebuggerTestEnv();
    jclass subjects = env->FindClass("com/vornel/zuvotest/Subjects");
    REQUIRE(subjects != nullptr);
    make = env->GetStaticMethodID(subjects, "make", "(I)Ljava/lang/String;");
    describe = env->GetStaticMethodID(subjects, "describe", "(Ljava/lang/String;)Ljava/lang/String;");
    env->DeleteLocalRef(subjects);
    REQUIRE(make != nullptr);
    REQUIRE(describe != nullptr);
    evaluators.class_indexer = &indexer;
    // An id missing from placements gets a default one, with a null method. Every breakpoint made
    // is kept under its id, so a test can count how often an id was made and reach the latest with
    // back().
    manager = std::make_unique<JvmBreakpointsManager>(
        [this](BreakpointsManager* owner, std::unique_ptr<BreakpointModel> definition) {
          const std::string id = definition->id;
          auto breakpoint = std::make_shared<FakeBreakpoint>(owner, std::move(definition),
                                                             placements[id], &events);
          made[id].push_back(breakpoint);
          return breakpoint;
        },
        &evaluators, &format_queue, canary_control);
  }
  ~ManagerFixture() {
    // Clears the JVMTI breakpoints still set, so that they do not stay in the JVM after the test,
    // and ends the subscription whose callback points to the manager.
    manager->Cleanup();
    manager.reset();
  }

  static std::unique_ptr<BreakpointModel> Model(const std::string& id) {
    auto model = std::make_unique<BreakpointModel>();
    model->id = id;
    return model;
  }

  // A canary id takes effect only if it is also in ids, as the second argument just marks models
  // of the first.
  static std::vector<std::unique_ptr<BreakpointModel>> List(
      const std::vector<std::string>& ids, const std::vector<std::string>& canaries = {}) {
    std::vector<std::unique_ptr<BreakpointModel>> list;
    for (const std::string& id : ids) {
      list.push_back(Model(id));
      list.back()->is_canary =
          std::find(canaries.begin(), canaries.end(), id) != canaries.end();
    }
    return list;
  }

  void Apply(const std::vector<std::string>& ids) { manager->SetActiveBreakpointsList(List(ids)); }

  std::vector<std::string> ActiveIds() {
    std::vector<std::string> ids;
    for (const auto& breakpoint : manager->GetActiveBreakpoints()) ids.push_back(breakpoint->id());
    return ids;
  }

  Events TakeEvents() { return std::exchange(events, {}); }

  testing::CountingJvmti counting;
  jmethodID make = nullptr;
  jmethodID describe = nullptr;
  SubscribersOnlyClassIndexer indexer;
  JvmEvaluators evaluators;
  FormatQueue format_queue;
  std::map<std::string, Placement> placements;
  std::map<std::string, std::vector<std::shared_ptr<FakeBreakpoint>>> made;
  Events events;
  std::unique_ptr<JvmBreakpointsManager> manager;
};

TEST_CASE("Breakpoints manager shares one JVMTI breakpoint per location (JVM)") {
  ::testing::LogRecords records({kManagerLogFile});
  ManagerFixture f;
  f.placements["b1"] = {f.make, 0};
  f.placements["b2"] = {f.make, 0};
  f.placements["other"] = {f.make, 1};
  f.Apply({"b2", "b1", "other"});  // b2 is set first
  EXPECT(f.TakeEvents() == (Events{"init b2", "init b1", "init other"}));
  // Three breakpoints at two locations need two JVMTI calls: b2 sets location 0, b1 joins it, and
  // other sets location 1.
  EXPECT_EQ(f.counting.set_breakpoint_calls.load(), 2);

  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(f.TakeEvents() == (Events{"hit b2", "hit b1"}));  // oldest first, not by id

  // Leaving the first keeps the JVMTI breakpoint for the second.
  f.Apply({"b1", "other"});
  EXPECT(f.TakeEvents() == Events{"reset b2"});
  // With b2 gone one breakpoint is left at location 0, so the JVMTI breakpoint has to stay.
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 0);
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(f.TakeEvents() == Events{"hit b1"});

  f.Apply({"other"});
  EXPECT(f.TakeEvents() == Events{"reset b1"});
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 1);
  // The JVM no longer has a breakpoint there: setting one anew succeeds.
  EXPECT_EQ(f.counting.real_set_breakpoint(f.make, 0), JVMTI_ERROR_NONE);
  // Undoes the direct set above, which the manager's map knows nothing about.
  EXPECT_EQ(f.counting.real_clear_breakpoint(f.make, 0), JVMTI_ERROR_NONE);
  // The method is still listed because of location 1, so this hit takes the path for an unknown
  // location, unlike the later one at location 1, which finds no method.
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(f.TakeEvents().empty());
  records.Take();

  // The last breakpoint of the method leaves: the method is dropped altogether.
  f.Apply({});
  EXPECT(f.TakeEvents() == Events{"reset other"});
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 2);
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 1);
  EXPECT(f.TakeEvents().empty());
  bool method_unknown = false;
  for (const std::string& line : records.Take()) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    method_unknown |= line.rfind("I Breakpoint hit on a method without breakpoints", 0) == 0;
  }
  EXPECT(method_unknown);
  EXPECT_EQ(f.format_queue.size(), 0u);  // nothing was sent for the removed breakpoints
}

TEST_CASE("Breakpoints manager: a breakpoint leaving during a hit, the others there still hear "
          "it (JVM)") {
  ManagerFixture f;
  for (const char* id : {"b1", "b2", "b3"}) f.placements[id] = {f.make, 0};
  f.Apply({"b1", "b2", "b3"});
  f.TakeEvents();
  // Both leave from inside the manager's dispatch loop, and each departure replaces the list of
  // location 0. The hit must go on over the list it started with, or b3 could be missed.
  f.made["b1"].back()->complete_on_hit = true;
  f.made["b2"].back()->complete_on_hit = true;

  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(f.TakeEvents() == (Events{"hit b1", "complete b1", "hit b2", "complete b2", "hit b3"}));
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 0);  // b3 still holds it
  // The second hit reads the newly published map, in which b3 is the only one left.
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(f.TakeEvents() == Events{"hit b3"});
  f.made["b3"].back()->complete_on_hit = true;
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(f.TakeEvents() == (Events{"hit b3", "complete b3"}));
  // The last breakpoint gives up the location during its own hit, so the JVMTI breakpoint is
  // cleared while the dispatch is still running.
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 1);
  EXPECT(f.ActiveIds().empty());
}

// The process-wide statisticians for one test.
struct ManagerTestStatisticians {
  // Without this the statBreakpointsUpdateTime pointer may be null and the manager records no
  // time. Declared before the fixture in a test, it is cleaned up after the manager has gone.
  ManagerTestStatisticians() { InitializeStatisticians(); }
  ~ManagerTestStatisticians() { CleanupStatisticians(); }
};

TEST_CASE("Breakpoints manager: a list naming the active set again changes nothing (JVM)") {
  ManagerTestStatisticians statisticians;
  ManagerFixture f;
  f.placements["a"] = {f.make, 0};
  f.placements["b"] = {f.describe, 0};
  f.Apply({"a", "b"});
  f.TakeEvents();
  // The order is reversed on purpose: ids are matched, not positions.
  f.Apply({"b", "a"});
  EXPECT(f.TakeEvents().empty());
  // Two lists were applied, and the second is timed although it changed nothing.
  EXPECT_EQ(statBreakpointsUpdateTime->count(), 2);  // each list's time is recorded
  EXPECT_EQ(f.made["a"].size(), 1u);
  EXPECT_EQ(f.made["b"].size(), 1u);
  EXPECT_EQ(f.counting.set_breakpoint_calls.load(), 2);
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 0);
  EXPECT(f.ActiveIds() == (std::vector<std::string>{"a", "b"}));
}

TEST_CASE("Breakpoints manager remembers completed ids only while the backend lists them (JVM)") {
  ::testing::LogRecords records({kManagerLogFile});
  ManagerFixture f;
  f.placements["a"] = {f.make, 0};
  f.Apply({"a"});
  f.Apply({});  // omitted: reset and completed, nothing sent
  EXPECT(f.TakeEvents() == (Events{"init a", "reset a"}));
  EXPECT(f.ActiveIds().empty());
  EXPECT_EQ(f.format_queue.size(), 0u);
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 1);
  const std::vector<std::string> lines = records.Take();
  EXPECT(std::find(lines.begin(), lines.end(),
                   "I Completing breakpoint a (removed from active list by backend)") !=
         lines.end());

  // The first of these lists must carry the completed id over to its own set; the second shows
  // that it was carried and not used up.
  f.Apply({"a"});  // completed and listed: not made again
  f.Apply({"a"});
  EXPECT(f.TakeEvents().empty());
  EXPECT_EQ(f.made["a"].size(), 1u);

  // An empty list drops the id from the completed set, so the list after it makes a second
  // breakpoint, and made holds two.
  f.Apply({});  // the backend forgot it: so does the manager
  f.Apply({"a"});
  EXPECT(f.TakeEvents() == Events{"init a"});
  EXPECT_EQ(f.made["a"].size(), 2u);

  // A breakpoint that completes itself is not made again while listed either.
  f.made["a"].back()->CompleteBreakpointWithStatus(nullptr);
  f.TakeEvents();
  f.Apply({"a"});
  EXPECT(f.TakeEvents().empty());
  EXPECT(f.ActiveIds().empty());
}

TEST_CASE("Breakpoints manager makes one breakpoint of an id repeated in one list (JVM)") {
  ::testing::LogRecords records({kManagerLogFile});
  ManagerFixture f;
  f.placements["d"] = {f.make, 0};
  f.Apply({"d", "x", "d", "d"});
  EXPECT(f.TakeEvents() == (Events{"init d", "init x"}));
  EXPECT_EQ(f.made["d"].size(), 1u);
  // x has no placement, so the single call is for d; a second d would have joined the same
  // location without a call, which is why the events and made are checked as well.
  EXPECT_EQ(f.counting.set_breakpoint_calls.load(), 1);
  int errors = 0;
  for (const std::string& line : records.Take()) errors += line.rfind("E Breakpoint d ", 0) == 0;
  // d is named three times: the first makes the breakpoint and each of the two repeats logs one
  // error.
  EXPECT_EQ(errors, 2);

  // Repeats of an active id make nothing either, and the breakpoint stays.
  f.Apply({"d", "d"});
  // x is missing from this list and goes, while d is moved to the kept set at its first mention
  // and its repeat is ignored.
  EXPECT(f.TakeEvents() == Events{"reset x"});
  EXPECT(f.ActiveIds() == std::vector<std::string>{"d"});
  // Once gone, its JVMTI breakpoint is cleared once and no one else holds the location.
  f.Apply({});
  EXPECT(f.TakeEvents() == Events{"reset d"});
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 1);
  const std::vector<std::string> lines = records.Take();
  EXPECT(std::find(lines.begin(), lines.end(), std::string(kZeroTimesWarning)) == lines.end());
  // The JVM refuses a second breakpoint at one location, so success here shows that none was left
  // behind. The next line removes it again.
  EXPECT_EQ(f.counting.real_set_breakpoint(f.make, 0), JVMTI_ERROR_NONE);
  EXPECT_EQ(f.counting.real_clear_breakpoint(f.make, 0), JVMTI_ERROR_NONE);
}

TEST_CASE("Breakpoints manager records nothing for a failed JVMTI SetBreakpoint (JVM)") {
  ::testing::LogRecords records({kManagerLogFile});
  ManagerFixture f;
  f.placements["f"] = {f.make, 0};
  f.placements["g"] = {f.make, 0};
  f.counting.set_breakpoint_error = JVMTI_ERROR_INVALID_LOCATION;
  f.Apply({"f"});
  // The failure concerns arming alone: f stays in the active map, which matters for the list
  // applied further down.
  EXPECT(f.TakeEvents() == (Events{"init f", "set failed f"}));
  records.Take();
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(f.TakeEvents().empty());
  const std::vector<std::string> lines = records.Take();
  REQUIRE_EQ(lines.size(), 1u);
  // The message names the method and not the location, which shows that the rollback erased the
  // method's entry and did not leave an empty one.
  EXPECT_EQ(lines[0].rfind("I Breakpoint hit on a method without breakpoints", 0), 0u);

  // The next breakpoint there sets the JVMTI breakpoint itself.
  f.counting.set_breakpoint_error = JVMTI_ERROR_NONE;
  f.Apply({"f", "g"});
  // f is still active and is not initialised again, so g is the first to be listed at the
  // location.
  EXPECT(f.TakeEvents() == Events{"init g"});
  // One call failed for f and one succeeded for g. Had f been left listed, g would have joined it
  // without a call.
  EXPECT_EQ(f.counting.set_breakpoint_calls.load(), 2);
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(f.TakeEvents() == Events{"hit g"});
  // f holds nothing: resetting it clears nothing.
  f.Apply({"g"});
  EXPECT(f.TakeEvents() == Events{"reset f"});
  // The handle of f holds nothing after its failed Set, so the manager is not asked to clear and
  // the JVMTI breakpoint of g stays.
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 0);
}

TEST_CASE("Breakpoints manager warns when a breakpoint to clear is not at its method (JVM)") {
  ::testing::LogRecords records({kManagerLogFile});
  ManagerFixture f;
  Events events;
  // Made outside the fixture's factory, with its own event list and no placement, so that the test
  // can call the manager's set and clear directly.
  auto held = std::make_shared<FakeBreakpoint>(f.manager.get(), ManagerFixture::Model("h"),
                                               Placement{}, &events);
  auto absent = std::make_shared<FakeBreakpoint>(f.manager.get(), ManagerFixture::Model("n"),
                                                 Placement{}, &events);
  REQUIRE(f.manager->SetJvmtiBreakpoint(f.make, 0, held));
  records.Take();

  // Not there, and nobody at location 1: the JVMTI breakpoint there is cleared (the JVM has none).
  f.manager->ClearJvmtiBreakpoint(f.make, 1, absent);
  // The breakpoint is found 0 times and 0 others are at location 1, so the manager still asks the
  // JVM to clear there, and the JVM's error is logged after the warning.
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 1);
  std::vector<std::string> lines = records.Take();
  REQUIRE_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], kZeroTimesWarning);
  EXPECT_EQ(lines.back().rfind("E Failed to clear the breakpoint, method = 0x", 0), 0u);

  // Not there, with another breakpoint at the location: only the warning.
  f.manager->ClearJvmtiBreakpoint(f.make, 0, absent);
  // Here held remains at location 0, so the count stays at 1 and the JVMTI breakpoint is
  // untouched.
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 1);
  EXPECT(records.Take() == std::vector<std::string>{kZeroTimesWarning});
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(events == Events{"hit h"});

  f.manager->ClearJvmtiBreakpoint(f.make, 0, held);
  // Found once with no other there, so this is the second call and no warning is logged.
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 2);
  lines = records.Take();
  EXPECT(std::find(lines.begin(), lines.end(), std::string(kZeroTimesWarning)) == lines.end());
}

TEST_CASE("Breakpoints manager keeps a breakpoint whose method's compiled code goes (JVM)") {
  ::testing::LogRecords records({kManagerLogFile}, "jvm_breakpoints_manager=1");
  ManagerFixture f;
  Events events;
  auto held = std::make_shared<FakeBreakpoint>(f.manager.get(), ManagerFixture::Model("h"),
                                               Placement{}, &events);
  REQUIRE(f.manager->SetJvmtiBreakpoint(f.make, 0, held));
  records.Take();

  // Discarded code of a method without breakpoints says nothing; of one with them, no error:
  // the breakpoint stays, and its next hit reaches it.
  f.manager->JvmtiOnCompiledMethodUnload(f.describe);
  // The message is written with VLOG(1), which is why the log records above are given a verbosity
  // for this source file.
  EXPECT(records.Take().empty());
  f.manager->JvmtiOnCompiledMethodUnload(f.make);
  const std::vector<std::string> lines = records.Take();
  REQUIRE_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("V1 The compiled code of a method with breakpoints was discarded; its "
                           "breakpoints stay set, method = 0x",
                           0),
            0u);
  // The map is unchanged by the unload event, so the hit still finds the breakpoint.
  f.manager->JvmtiOnBreakpoint(nullptr, f.make, 0);
  EXPECT(events == Events{"hit h"});
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 0);

  f.manager->ClearJvmtiBreakpoint(f.make, 0, held);
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 1);
}

TEST_CASE("Breakpoints manager sets a canary without canary control, after an error (JVM)") {
  ::testing::LogRecords records({kManagerLogFile});
  ManagerFixture f;
  f.placements["c"] = {f.make, 0};
  // c is both listed and marked as a canary, and the fixture's canary control is null by default.
  f.manager->SetActiveBreakpointsList(ManagerFixture::List({"c"}, {"c"}));
  EXPECT(f.TakeEvents() == Events{"init c"});
  EXPECT_EQ(f.counting.set_breakpoint_calls.load(), 1);
  const std::vector<std::string> lines = records.Take();
  REQUIRE_GE(lines.size(), 1u);
  // It is the first line because the canary check comes before the message about setting the
  // breakpoint. The error does not stop the breakpoint from being set.
  EXPECT_EQ(lines[0], "E Breakpoint canary ignored");
}

TEST_CASE("Breakpoints manager skips a canary that cannot be registered (JVM)") {
  ::testing::LogRecords records({kManagerLogFile});
  // The function returns a constant, so real time has no part in the test.
  CallbacksMonitor monitor(5000, [] { return int64_t{1000}; });
  ManagerCanaryBridge bridge;
  // Declared before the fixture, whose manager keeps a plain pointer to it.
  CanaryControl canaries(&monitor, &bridge);
  ManagerFixture f(&canaries);
  f.placements["c"] = {f.make, 0};
  bridge.refuse = true;
  f.manager->SetActiveBreakpointsList(ManagerFixture::List({"c", "plain"}, {"c"}));
  // c was made by the factory but left the loop before being listed or initialised, and plain,
  // which follows it in the list, is still set.
  EXPECT(f.TakeEvents() == Events{"init plain"});
  EXPECT(f.ActiveIds() == std::vector<std::string>{"plain"});
  const std::vector<std::string> lines = records.Take();
  EXPECT(std::find(lines.begin(), lines.end(),
                   "W Failed to register canary breakpoint, skipping...") != lines.end());
  // Not active and not completed: the next list tries again.
  bridge.refuse = false;
  f.manager->SetActiveBreakpointsList(ManagerFixture::List({"c", "plain"}, {"c"}));
  // plain is already active, so c alone is new to this list.
  EXPECT(f.TakeEvents() == Events{"init c"});
  EXPECT(f.ActiveIds() == (std::vector<std::string>{"c", "plain"}));
  // The manager registered it with the canary control.
  EXPECT_FALSE(canaries.RegisterBreakpointCanary("c", nullptr));  // registered already
}

TEST_CASE("Breakpoints manager forwards class-prepared events and cleans up (JVM)") {
  ManagerFixture f;
  f.placements["b"] = {f.make, 0};
  f.Apply({"b", "a"});
  f.TakeEvents();
  EXPECT_EQ(f.indexer.subscribed, 1);
  f.indexer.observable.Fire("com.x.Y", "Lcom/x/Y;");
  // The list named b first, but events go out in id order because the active map is sorted.
  EXPECT(f.TakeEvents() == (Events{"prepared a com.x.Y", "prepared b com.x.Y"}));

  // Gives Cleanup something to remove, so that the size of 0 checked below means something.
  f.format_queue.Enqueue(ManagerFixture::Model("queued"), nullptr);
  // The fixture's destructor calls Cleanup again, so a second run has to do no harm.
  f.manager->Cleanup();
  EXPECT(f.TakeEvents() == (Events{"reset a", "reset b"}));
  // Both are reset, but a had no placement, so just one JVMTI breakpoint is cleared.
  EXPECT_EQ(f.counting.clear_breakpoint_calls.load(), 1);
  EXPECT_EQ(f.indexer.unsubscribed, 1);
  EXPECT_EQ(f.format_queue.size(), 0u);
  // The breakpoints are still in the active map after Cleanup, so silence here shows that the
  // subscription itself has ended.
  f.indexer.observable.Fire("com.x.Z", "Lcom/x/Z;");
  EXPECT(f.TakeEvents().empty());
}

// A manager that records the JVMTI breakpoint calls of a handle and fails them on demand.
class HandleRecordingManager : public BreakpointsManager {
 public:
  void Cleanup() override {}
  void SetActiveBreakpointsList(std::vector<std::unique_ptr<BreakpointModel>>) override {}
  void JvmtiOnCompiledMethodUnload(jmethodID) override {}
  void FollowRedefinedClasses() override {}
  void JvmtiOnBreakpoint(jthread, jmethodID, jlocation) override {}
  bool SetJvmtiBreakpoint(jmethodID method, jlocation location,
                          std::shared_ptr<Breakpoint> breakpoint) override {
    // Recorded before the result is decided, so that a failed attempt shows in the calls too.
    calls.push_back("set " + Name(method, location, breakpoint));
    return !fail_set;
  }
  void ClearJvmtiBreakpoint(jmethodID method, jlocation location,
                            std::shared_ptr<Breakpoint> breakpoint) override {
    calls.push_back("clear " + Name(method, location, breakpoint));
  }
  void CompleteBreakpoint(std::string) override {}
  LeakyBucket* GetGlobalConditionCostLimiter() override { return nullptr; }
  LeakyBucket* GetGlobalDynamicLogLimiter() override { return nullptr; }
  LeakyBucket* GetGlobalDynamicLogBytesLimiter() override { return nullptr; }

  static std::string Name(jmethodID method, jlocation location,
                          const std::shared_ptr<Breakpoint>& breakpoint) {
    // The method id is printed as a decimal number: id 16 at location 5 for the breakpoint o gives
    // "16@5 o".
    return std::to_string(reinterpret_cast<uintptr_t>(method)) + "@" + std::to_string(location) +
           " " + breakpoint->id();
  }

  bool fail_set = false;
  Events calls;
};

TEST_CASE("AutoJvmtiBreakpoint holds one location and gives up the old one first") {
  HandleRecordingManager manager;
  Events events;
  auto owner = std::make_shared<FakeBreakpoint>(&manager, ManagerFixture::Model("o"),
                                                Placement{}, &events);
  // Made-up ids are enough because the recording manager just prints them and no JVMTI call is
  // made with them.
  const auto m1 = reinterpret_cast<jmethodID>(uintptr_t{16});
  const auto m2 = reinterpret_cast<jmethodID>(uintptr_t{32});
  AutoJvmtiBreakpoint handle(&manager);
  handle.Clear(owner);  // holds nothing: no call
  EXPECT(manager.calls.empty());
  EXPECT(handle.Set(m1, 5, owner));
  EXPECT(handle.Set(m1, 5, owner));  // already held: no call
  EXPECT(manager.calls == Events{"set 16@5 o"});
  EXPECT(handle.Set(m1, 6, owner));
  EXPECT(handle.Set(m2, 6, owner));
  // Changing the location or the method alone counts as a move, and each move clears the old place
  // before setting the new one.
  EXPECT(manager.calls == (Events{"set 16@5 o", "clear 16@5 o", "set 16@6 o", "clear 16@6 o",
                                  "set 32@6 o"}));
  manager.calls.clear();
  manager.fail_set = true;
  // The handle holds 32@6 at this point. It gives that up before trying the new place, so a failed
  // Set does not fall back to the old one.
  EXPECT_FALSE(handle.Set(m1, 1, owner));
  handle.Clear(owner);  // the failed Set left it holding nothing
  // Two entries in all: the clear and the failed set, with nothing added by the Clear after them.
  EXPECT(manager.calls == (Events{"clear 32@6 o", "set 16@1 o"}));
}

}  // namespace
}  // namespace zuraradi::zuvo
