// Tests of the debugger agent over the test JVM: the load step with the JVM's properties, the
// capabilities and event modes it asks for, and switching the debugger on and off. The JVMTI
// calls whose effect the tests watch go to a copy of the JVM's function table.
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/commandlineflags.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/epoch_reclaimer.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/worker.h"

namespace zuraradi::zuvo {
namespace {

// The expected log lines are compared as whole texts, so the tests pass this name to LogRecords to
// keep other sources out. Each recorded line begins with a letter for its severity: "I ", "W " or
// "E ".
constexpr char kAgentLogFile[] = "jvmti_agent.cc";

// While alive, the JVM's properties are `properties` (a name mapped to no value fails to read)
// and AddCapabilities and SetEventNotificationMode are recorded, not done.
class AgentJvmtiTable {
 public:
  // Both enums are kept as plain ints. The defaulted equality lets a test compare whole vectors,
  // so a missing, extra or reordered request fails as surely as a wrong one.
  struct EventMode {
    int mode;
    int event;
    bool operator==(const EventMode&) const = default;
  };

  // The comma expression sets the test JVM up before jvmti() is read. `env_` must stay declared
  // before `jvm_functions_`, because members are initialized in declaration order and the second
  // reads the first.
  explicit AgentJvmtiTable(std::map<std::string, const char*> properties = {})
      : env_((testing::DebuggerTestEnv(), jvmti())),
        jvm_functions_(env_->functions),
        properties_(std::move(properties)) {
    // The replacement functions are static and find their table through this one pointer, so a
    // second table alive at the same time is refused here instead of taking over the first one's
    // calls.
    REQUIRE(active_table.exchange(this) == nullptr);
    // Starting from a full copy keeps the functions that are not replaced working against the real
    // JVM. The environment is switched to the copy last, when the four replacements are in place.
    functions_ = *jvm_functions_;
    functions_.GetSystemProperties = &AgentJvmtiTable::GetSystemProperties;
    functions_.GetSystemProperty = &AgentJvmtiTable::GetSystemProperty;
    functions_.AddCapabilities = &AgentJvmtiTable::AddCapabilities;
    functions_.SetEventNotificationMode = &AgentJvmtiTable::SetEventNotificationMode;
    env_->functions = &functions_;
  }
  // The JVM's own table goes back first. If the pointer were cleared first, a call made in between
  // would reach a replacement that dereferences null.
  ~AgentJvmtiTable() {
    env_->functions = jvm_functions_;
    active_table = nullptr;
  }
  // `env_->functions` points into this very object, so a copy would leave the environment tied to
  // the original's lifetime and would restore the table twice.
  AgentJvmtiTable(const AgentJvmtiTable&) = delete;
  AgentJvmtiTable& operator=(const AgentJvmtiTable&) = delete;

  std::vector<jvmtiCapabilities> capabilities;
  std::vector<EventMode> event_modes;

 private:
  // Names come in the map's sorted order and include those mapped to null: such a property is
  // listed but then fails to read, which is how the tests reach the agent's read-error path. Names
  // and array are allocated separately.
  static jvmtiError JNICALL GetSystemProperties(jvmtiEnv*, jint* count, char*** names) {
    AgentJvmtiTable* self = active_table.load();
    *count = static_cast<jint>(self->properties_.size());
    *names = static_cast<char**>(malloc(sizeof(char*) * self->properties_.size()));
    jint i = 0;
    for (const auto& entry : self->properties_) (*names)[i++] = strdup(entry.first.c_str());
    return JVMTI_ERROR_NONE;
  }
  // Three outcomes: an unknown name is "not available", a name mapped to null is an internal error
  // (113, the number the log check expects), and otherwise the caller gets its own copy of the
  // text.
  static jvmtiError JNICALL GetSystemProperty(jvmtiEnv*, const char* name, char** value) {
    AgentJvmtiTable* self = active_table.load();
    auto found = self->properties_.find(name);
    if (found == self->properties_.end()) return JVMTI_ERROR_NOT_AVAILABLE;
    if (found->second == nullptr) return JVMTI_ERROR_INTERNAL;
    *value = strdup(found->second);
    return JVMTI_ERROR_NONE;
  }
  // The struct is copied, since the caller's pointer need not stay valid after the call. Success
  // is reported although the JVM is never asked, so the agent goes on as if it had the
  // capabilities.
  static jvmtiError JNICALL AddCapabilities(jvmtiEnv*, const jvmtiCapabilities* wanted) {
    active_table.load()->capabilities.push_back(*wanted);
    return JVMTI_ERROR_NONE;
  }
  // The request is recorded before the answer is chosen, so refused ones are seen too. VM death is
  // refused to exercise the agent's failure path, and so is a request for a single thread, since
  // the agent must ask for all threads at once.
  static jvmtiError JNICALL SetEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode,
                                                     jvmtiEvent event, jthread thread, ...) {
    AgentJvmtiTable* self = active_table.load();
    self->event_modes.push_back({mode, event});
    return thread == nullptr && event != JVMTI_EVENT_VM_DEATH ? JVMTI_ERROR_NONE
                                                              : JVMTI_ERROR_INVALID_THREAD;
  }

  // The JVMTI function signatures have no room for a pointer to the test's object, so the static
  // functions reach it here. It is null whenever no table is alive.
  static inline std::atomic<AgentJvmtiTable*> active_table{nullptr};

  jvmtiEnv* const env_;
  const jvmtiInterface_1_* const jvm_functions_;
  jvmtiInterface_1_ functions_;
  const std::map<std::string, const char*> properties_;
};

// A bridge that is never reached: the tests start no worker.
class IdleAgentBridge : public Bridge {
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
  bool RegisterBreakpointCanary(const std::string&) override { return false; }
  bool ApproveBreakpointCanary(const std::string&) override { return false; }
  bool IsEnabled(bool*) override { return false; }
};

// A call-stack reader that records the compiled-method unloads it is told of.
class UnloadRecordingCallStack : public JvmEvalCallStack {
 public:
  // Stores the event instead of passing it to the base class. The list has no lock: the test that
  // reads it also delivers the unloads, on one thread.
  void JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address) override {
    unloads.emplace_back(method, code_address);
  }
  std::vector<std::pair<jmethodID, const void*>> unloads;
};

// The two switches come first so that a test can leave the rest to the defaults: no binders, no
// policy, an idle bridge. Both provider factories give null references. `internals` is borrowed,
// so tests declare it before the agent and it is destroyed after it.
std::unique_ptr<JvmtiAgent> NewTestAgent(
    JvmInternals* internals, bool acquire_capabilities, bool enable_notifications,
    std::unique_ptr<EvalCallStack> call_stack = std::make_unique<JvmEvalCallStack>(),
    std::unique_ptr<Bridge> bridge = std::make_unique<IdleAgentBridge>(),
    std::vector<JvmtiAgent::ClassLoaderBinder> binders = {},
    JvmtiAgent::DataVisibilityPolicyFn policy_fn = [](ClassPathLookup*, DebuggeeLabels*) {
      return std::unique_ptr<DataVisibilityPolicy>();
    }) {
  return std::make_unique<JvmtiAgent>(internals, std::move(call_stack), std::move(binders),
                                      std::move(bridge), [] { return JniLocalRef(); },
                                      [] { return JniLocalRef(); }, std::move(policy_fn),
                                      acquire_capabilities, enable_notifications);
}

// Compares the whole line, severity letter included, so a message logged at another level does not
// count as found.
bool Logged(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Reads a flag by name as text, which serves for flags that this test has no declaration of, such
// as minloglevel. An unknown name stops the test instead of giving an empty value.
std::string FlagValue(const char* name) {
  CommandLineFlagInfo info;
  REQUIRE(GetCommandLineFlagInfo(name, &info));
  return info.current_value;
}

TEST_CASE("The agent's properties set the debugger's own flags and no other (JVM)") {
  testing::DebuggerTestEnv();
  // Flags belong to the whole process and OnLoad really changes this one, so its value is put back
  // at the end. The log level is saved merely to show that it did not change.
  const int32_t saved_delay = FLAGS_hub_retry_delay_ms;
  const std::string saved_minloglevel = FlagValue("minloglevel");
  {
    // The first entry is the valid one. The others each miss in one way: no dot after "agent"
    // (agentX, agenthub_...), a capital C, a flag of another unit, an empty flag name, a value
    // that cannot be read, and a name with no common prefix.
    AgentJvmtiTable table({{"com.vornel.zuvo.agent.hub_retry_delay_ms", "5000"},
                           {"com.vornel.zuvo.agentX", "1"},
                           {"com.vornel.zuvo.agenthub_retry_delay_ms", "7"},
                           {"Com.vornel.zuvo.agent.hub_retry_delay_ms", "8"},
                           {"com.vornel.zuvo.agent.minloglevel", "3"},
                           {"com.vornel.zuvo.agent.", "x"},
                           {"com.vornel.zuvo.agent.zuvo_extra_class_path", nullptr},
                           {"java.home", "/somewhere"}});
    ::testing::LogRecords records({kAgentLogFile});
    JvmInternals internals;
    std::unique_ptr<JvmtiAgent> agent = NewTestAgent(&internals, false, false);
    EXPECT(agent->OnLoad());
    EXPECT_EQ(FLAGS_hub_retry_delay_ms, 5000);
    EXPECT_EQ(FlagValue("minloglevel"), saved_minloglevel);
    EXPECT(agent->config() != nullptr);
    // The agent was built with both switches off, so loading must ask the JVM for neither
    // capabilities nor events.
    EXPECT(table.capabilities.empty());
    EXPECT(table.event_modes.empty());

    const std::vector<std::string> lines = records.Take();
    EXPECT(Logged(lines, "I Setting flag from system property: FLAG_hub_retry_delay_ms = 5000"));
    EXPECT(Logged(lines, "W Ignoring system property com.vornel.zuvo.agent.minloglevel: it names "
                         "no flag of the debugger"));
    EXPECT(Logged(lines, "W Ignoring system property com.vornel.zuvo.agent.: it names no flag of "
                         "the debugger"));
    EXPECT(Logged(lines, "E GetSystemProperty failed, property = "
                         "com.vornel.zuvo.agent.zuvo_extra_class_path, err = 113"));
    // A name outside the exact prefix is passed over without a word, unlike minloglevel, which has
    // the prefix and earns a warning. "= 8" would show that the capitalized name had been taken as
    // a setting.
    for (const std::string& line : lines) {
      CAPTURE(line);
      EXPECT(line.find("agentX") == std::string::npos);
      EXPECT(line.find("agenthub") == std::string::npos);
      EXPECT(line.find("= 8") == std::string::npos);
      EXPECT(line.find("java.home") == std::string::npos);
    }
    // Recording began before the agent was built, so the first line being OnLoad's also shows that
    // the constructor logged nothing from this source.
    EXPECT_EQ(lines.front(), "I Java debuglet initialization started");
    EXPECT_EQ(lines.back(), "I Java debuglet initialization completed");
  }
  FLAGS_hub_retry_delay_ms = saved_delay;
}

TEST_CASE("Capabilities and event modes are asked for only when the agent was told to (JVM)") {
  testing::DebuggerTestEnv();
  AgentJvmtiTable table;
  JvmInternals internals;
  ::testing::LogRecords records({kAgentLogFile});
  std::unique_ptr<JvmtiAgent> agent = NewTestAgent(&internals, true, true);
  EXPECT(agent->OnLoad());
  REQUIRE(table.capabilities.size() == 1);
  jvmtiCapabilities expected;
  // The struct is made of bit fields and is compared as raw memory below, so the bits not named
  // here must be zero. The comparison therefore also fails when the agent asks for one capability
  // too many.
  memset(&expected, 0, sizeof(expected));
  expected.can_get_source_file_name = 1;
  expected.can_get_line_numbers = 1;
  expected.can_access_local_variables = 1;
  expected.can_maintain_original_method_order = 1;
  expected.can_generate_breakpoint_events = 1;
  expected.can_generate_compiled_method_load_events = 1;
  EXPECT(memcmp(&table.capabilities[0], &expected, sizeof(expected)) == 0);
  // VM death is refused by the table: logged, and the load still completes.
  EXPECT(table.event_modes == (std::vector<AgentJvmtiTable::EventMode>{
                                  {JVMTI_ENABLE, JVMTI_EVENT_VM_INIT},
                                  {JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH}}));
  const std::vector<std::string> lines = records.Take();
  // The numbers are the JVMTI values of what the table refused: mode 1 is JVMTI_ENABLE, event 51
  // is VM death and error 10 is an invalid thread.
  EXPECT(Logged(lines, "E SetEventNotificationMode failed, mode: 1, event_type: 51, error: 10"));
  EXPECT_EQ(lines.back(), "I Java debuglet initialization completed");

  // Clears the first agent's requests so that the check below sees those of the second alone. The
  // capabilities are not cleared, which is why their count is still expected to be 1.
  table.event_modes.clear();
  std::unique_ptr<JvmtiAgent> quiet = NewTestAgent(&internals, false, false);
  quiet->OnLoad();
  quiet->EnableJvmtiNotifications(JVMTI_ENABLE, {JVMTI_EVENT_BREAKPOINT});
  // Switching the debugger on and off changes event modes in an agent built for it. Here the same
  // calls must leave no trace, so the switch has to hold for them and not just for OnLoad.
  quiet->EnableDebugger(true);
  quiet->EnableDebugger(false);
  EXPECT(table.capabilities.size() == 1);
  EXPECT(table.event_modes.empty());
}

TEST_CASE("Enabling makes one debugger, disabling drops it while a holder keeps it (JVM)") {
  testing::DebuggerTestEnv();
  AgentJvmtiTable table;
  JvmInternals internals;
  auto call_stack = std::make_unique<UnloadRecordingCallStack>();
  // The agent takes ownership of the reader, so this plain pointer is good for as long as the
  // agent lives.
  UnloadRecordingCallStack* unloads = call_stack.get();
  std::unique_ptr<JvmtiAgent> agent = NewTestAgent(&internals, false, true, std::move(call_stack));
  agent->OnLoad();
  // Drops the VM start and death requests that OnLoad made, so that the comparisons below can name
  // the complete list of what EnableDebugger asks for.
  table.event_modes.clear();
  ::testing::LogRecords records({kAgentLogFile});

  // Disabling without a debugger changes nothing.
  agent->EnableDebugger(false);
  EXPECT(table.event_modes.empty());
  EXPECT(agent->debugger() == nullptr);

  agent->EnableDebugger(true);
  std::shared_ptr<Debugger> first = agent->debugger();
  REQUIRE(first != nullptr);
  agent->EnableDebugger(true);
  EXPECT(agent->debugger() == first);
  size_t attaching = 0;
  // Each comparison adds 0 or 1, so this counts the attach lines over both enable calls. One line
  // means that the second call found a debugger and kept it.
  for (const std::string& line : records.Take()) attaching += line == "I Attaching Java debuglet";
  EXPECT_EQ(attaching, 1u);
  // Three requests after two enable calls: the repeated one did not ask for the events again.
  EXPECT(table.event_modes == (std::vector<AgentJvmtiTable::EventMode>{
                                  {JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE},
                                  {JVMTI_ENABLE, JVMTI_EVENT_COMPILED_METHOD_UNLOAD},
                                  {JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT}}));

  // Events reach the current debugger: an unload reaches the call-stack reader.
  int code = 0;
  // The address of a local serves as a distinct value to compare. It names no real method, and the
  // recorder just stores it.
  jmethodID method = reinterpret_cast<jmethodID>(&code);
  agent->JvmtiOnCompiledMethodUnload(method, &code);
  REQUIRE(unloads->unloads.size() == 1);
  EXPECT(unloads->unloads[0] == std::make_pair(method, static_cast<const void*>(&code)));

  // A handler's reference outlives the disable; nothing reaches the dropped debugger after.
  table.event_modes.clear();
  // A weak reference watches the debugger without keeping it alive, so from here on `first` plays
  // the part of a handler that took its own reference before the disable.
  std::weak_ptr<Debugger> watch = first;
  agent->EnableDebugger(false);
  EXPECT(agent->debugger() == nullptr);
  EXPECT_FALSE(watch.expired());
  EXPECT(table.event_modes == (std::vector<AgentJvmtiTable::EventMode>{
                                  {JVMTI_DISABLE, JVMTI_EVENT_CLASS_PREPARE},
                                  {JVMTI_DISABLE, JVMTI_EVENT_COMPILED_METHOD_UNLOAD},
                                  {JVMTI_DISABLE, JVMTI_EVENT_BREAKPOINT}}));
  // Disabling hands the agent's reference to EpochReclaimer::Retire. No epoch section is open
  // here, so that reference has already gone, and letting go of `first` must destroy the debugger
  // at once.
  first.reset();
  EXPECT(watch.expired());
  // The agent has no debugger now, so the handler drops the event and the count stays at 1.
  agent->JvmtiOnCompiledMethodUnload(method, &code);
  EXPECT_EQ(unloads->unloads.size(), 1u);

  // Enabling again makes a new debugger.
  agent->EnableDebugger(true);
  std::shared_ptr<Debugger> second = agent->debugger();
  EXPECT(second != nullptr);
  agent->JvmtiOnCompiledMethodUnload(method, &code);
  EXPECT_EQ(unloads->unloads.size(), 2u);
  second.reset();
  agent->EnableDebugger(false);
}

TEST_CASE("The extra class path splits at every colon but a final one") {
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  };
  // Each colon ends a piece, empty or not, and what follows the last colon counts only if it is
  // not empty. So "a::b:" gives "a", the empty piece between the colons and "b", while "::" gives
  // the two empty pieces before its colons.
  const Case kCases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a::b:", {"a", "", "b"}},
      {":a", {"", "a"}},
      {"a:", {"a"}},
      {"::", {"", ""}},
      {"/x/y.jar:/z", {"/x/y.jar", "/z"}},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.text);
    EXPECT(JvmtiAgent::SplitExtraClassPath(c.text) == c.parts);
  }
}

// A policy that only records what it was made from.
class MarkedPolicy : public DataVisibilityPolicy {
 public:
  // Null for whatever class is asked about. The tests compare this object's address and never need
  // a real answer.
  std::unique_ptr<Class> GetClassVisibility(jclass) override { return nullptr; }
  bool HasSetupError(std::string*) const override { return false; }
};

// Sets a flag for the scope's life.
template <typename T>
class ScopedAgentFlag {
 public:
  // The old value is saved in the initializer list, before the body overwrites it. Scopes on one
  // flag can nest: they end in reverse order, so the inner one restores the outer one's value and
  // the outer one the original.
  ScopedAgentFlag(T* flag, T value) : flag_(flag), saved_(*flag) { *flag = value; }
  ~ScopedAgentFlag() { *flag_ = saved_; }
  ScopedAgentFlag(const ScopedAgentFlag&) = delete;
  ScopedAgentFlag& operator=(const ScopedAgentFlag&) = delete;

 private:
  T* const flag_;
  const T saved_;
};

TEST_CASE("Worker readiness loads the internals, runs the binders in order and builds the lookup "
          "over the extra class path (JVM)") {
  testing::DebuggerTestEnv();
  testing::ScopedLocalFrame frame;
  ScopedAgentFlag<bool> system_loader(&FLAGS_zuvo_use_system_class_loader, true);
  // Besides the directory that matters, the text holds an entry that does not exist, an empty
  // piece and a final colon. The log check below expects a complaint about the first and none
  // about the others.
  ScopedAgentFlag<std::string> extra(
      &FLAGS_zuvo_extra_class_path,
      std::string("/no/such/entry::") + VORNEL_ZUVO_LOOKUP_CLASSES + ":");

  // `binder_results` is what the binders answer in turn, and `binders_run` is how many are called
  // before the agent stops.
  struct Case {
    const char* name;
    std::vector<bool> binder_results;
    bool ready;
    size_t binders_run;
  };
  const Case kCases[] = {
      {"every binder succeeds", {true, true}, true, 2},
      {"the first binder fails", {false, true}, false, 1},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.name);
    JvmInternals internals;
    std::vector<jobject> loaders;
    std::vector<JvmtiAgent::ClassLoaderBinder> binders;
    for (bool result : c.binder_results) {
      // `result` is copied because the loop variable is gone when the agent calls the binder.
      // `loaders` is captured by reference and is declared before the agent, so it outlives the
      // binders.
      binders.push_back([&loaders, result](jobject loader) {
        loaders.push_back(loader);
        return result;
      });
    }
    // These three stay null until the agent calls the policy function, so they show both whether
    // it was called and with what.
    ClassPathLookup* policy_lookup = nullptr;
    DebuggeeLabels* policy_labels = nullptr;
    MarkedPolicy* made = nullptr;
    auto policy_fn = [&](ClassPathLookup* lookup, DebuggeeLabels* labels) {
      policy_lookup = lookup;
      policy_labels = labels;
      auto policy = std::make_unique<MarkedPolicy>();
      made = policy.get();
      return std::unique_ptr<DataVisibilityPolicy>(std::move(policy));
    };
    std::unique_ptr<JvmtiAgent> agent =
        NewTestAgent(&internals, false, false, std::make_unique<JvmEvalCallStack>(),
                     std::make_unique<IdleAgentBridge>(), std::move(binders), policy_fn);
    DebuggeeLabels labels;
    ::testing::LogRecords records({kAgentLogFile});
    EXPECT_EQ(agent->OnWorkerReady(&labels), c.ready);
    REQUIRE_EQ(loaders.size(), c.binders_run);
    // The binders of the monitoring agent get the internals' class loader, after the built-in
    // ones have bound the Java side with it.
    REQUIRE(internals.internals_class_loader() != nullptr);
    EXPECT(jni()->IsSameObject(internals.internals_class_loader(), GetSystemClassLoader()));
    // IsSameObject above asks whether two references name one object, since their values may
    // differ. Here the values themselves are compared: the binder must be handed the very
    // reference that the internals hold.
    for (jobject loader : loaders) EXPECT(loader == internals.internals_class_loader());
    // Checked in the failing case too: the built-in classes are bound before the first of the
    // agent's own binders runs.
    EXPECT(jniproxy::QelDebugletVersion() != nullptr);
    const std::vector<std::string> lines = records.Take();
    // A failed binder ends the preparation before the version is logged, the extra class path is
    // checked or the policy is made.
    if (!c.ready) {
      EXPECT(agent->data_visibility_policy() == nullptr);
      EXPECT(policy_lookup == nullptr);
      EXPECT(lines.empty());
      continue;
    }
    EXPECT(agent->data_visibility_policy() == made);
    EXPECT(policy_lookup == &internals);
    EXPECT(policy_labels == &labels);
    REQUIRE_EQ(lines.size(), 2u);
    EXPECT(std::regex_match(lines[0],
                            std::regex("I Initializing Vespr Debugger Java agent version: .+")));
    // An extra entry that names nothing is reported (empty ones are no entries).
    EXPECT_EQ(lines[1], "W Extra class path entry /no/such/entry does not exist");
    // The lookup reads the class files of the extra directory, which the JVM's class path lacks.
    EXPECT_FALSE(internals.FindClassesByName("Lines").empty());
  }

  // Without the extra entries the same classes are not found.
  ScopedAgentFlag<std::string> none(&FLAGS_zuvo_extra_class_path, "");
  // New internals, so that nothing the loop's lookups built can answer here. The system class
  // loader flag is still set, which leaves the extra class path as the one difference from the
  // ready case.
  JvmInternals internals;
  std::unique_ptr<JvmtiAgent> agent = NewTestAgent(&internals, false, false);
  DebuggeeLabels labels;
  REQUIRE(agent->OnWorkerReady(&labels));
  EXPECT(internals.FindClassesByName("Lines").empty());
}

TEST_CASE("A ready worker makes each provider's Java side once, off the hit threads (JVM)") {
  testing::DebuggerTestEnv();
  testing::ScopedLocalFrame frame;
  ScopedAgentFlag<bool> system_loader(&FLAGS_zuvo_use_system_class_loader, true);
  // `makes` is how often each factory must have run by the time OnWorkerReady returns.
  struct Case {
    const char* name;
    bool binder_result;
    int makes;
  };
  const Case kCases[] = {{"ready", true, 1}, {"a binder fails", false, 0}};
  for (const Case& c : kCases) {
    CAPTURE(c.name);
    int labels_made = 0;
    int user_made = 0;
    JvmInternals internals;
    std::vector<JvmtiAgent::ClassLoaderBinder> binders = {
        [&c](jobject) { return c.binder_result; }};
    // Built directly, because NewTestAgent fixes the two provider factories that this test has to
    // count.
    auto agent = std::make_unique<JvmtiAgent>(
        &internals, std::make_unique<JvmEvalCallStack>(), std::move(binders),
        std::make_unique<IdleAgentBridge>(),
        [&labels_made] {
          ++labels_made;
          return JniLocalRef();
        },
        [&user_made] {
          ++user_made;
          return JniLocalRef();
        },
        [](ClassPathLookup*, DebuggeeLabels*) { return std::unique_ptr<DataVisibilityPolicy>(); },
        false, false);
    DebuggeeLabels labels;
    // Both factories return null references, yet the answer follows the binder alone: a provider
    // that could not be made does not keep the worker from being ready.
    EXPECT_EQ(agent->OnWorkerReady(&labels), c.binder_result);
    EXPECT_EQ(labels_made, c.makes);
    EXPECT_EQ(user_made, c.makes);
  }
}

TEST_CASE("Without the system class loader the internals come from the archive beside the "
          "agent (JVM)") {
  // The test binary is the agent here, and the build puts the archive beside it.
  testing::DebuggerTestEnv();
  testing::ScopedLocalFrame frame;
  ScopedAgentFlag<bool> system_loader(&FLAGS_zuvo_use_system_class_loader, false);
  JvmInternals internals;
  std::unique_ptr<JvmtiAgent> agent = NewTestAgent(&internals, false, false);
  DebuggeeLabels labels;
  EXPECT(agent->OnWorkerReady(&labels));
  REQUIRE(internals.internals_class_loader() != nullptr);
  // A loader other than the system one shows that the flag was obeyed, and its class, checked
  // next, that the classes came through the debugger's own loader.
  EXPECT_FALSE(jni()->IsSameObject(internals.internals_class_loader(), GetSystemClassLoader()));
  JniLocalRef loader_class(jni()->GetObjectClass(internals.internals_class_loader()));
  EXPECT_EQ(GetClassSignature(loader_class.get()),
            "Lcom/vornel/zuraradi/zuvo/debuglets/java/InternalsClassLoader;");
}

// A backend that enables the debugger at once and then answers every list with a timeout.
class EnablingAgentBridge : public IdleAgentBridge {
 public:
  bool RegisterDebuggee(bool* is_enabled, const DebuggeeLabels&) override {
    *is_enabled = true;
    return true;
  }
  // The short sleep stands in for a backend that holds the request and keeps the worker from
  // spinning through its lists. The count is what tells the test that the worker is still asking.
  HubResult ListActiveBreakpoints(std::vector<std::unique_ptr<BreakpointModel>>*) override {
    ++lists;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return HubResult::kTimeout;
  }
  void Shutdown() override { shut_down = true; }
  bool IsEnabled(bool* is_enabled) override {
    *is_enabled = true;
    return true;
  }
  // Atomic because the worker's threads call the bridge while the test reads these.
  std::atomic<int> lists{0};
  std::atomic<bool> shut_down{false};
};

// Waits (at most a minute) until `done` holds.
template <typename Predicate>
bool AgentEventually(Predicate done) {
  // 6000 waits of 10 ms make the minute. The condition is asked once more after the loop, so one
  // that turns true during the last wait still counts; it must therefore be fit to be called
  // repeatedly.
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_CASE("The VM start binds the JDK classes and starts the worker; the VM death stops it and "
          "releases them (JVM)") {
  testing::DebuggerTestEnv();
  ScopedAgentFlag<bool> system_loader(&FLAGS_zuvo_use_system_class_loader, true);
  ScopedAgentFlag<int32_t> no_restart_check(&FLAGS_tesk_restart_check_seconds, 0);
  JvmInternals internals;
  auto bridge = std::make_unique<EnablingAgentBridge>();
  EnablingAgentBridge* backend = bridge.get();
  std::unique_ptr<JvmtiAgent> agent = NewTestAgent(
      &internals, false, false, std::make_unique<JvmEvalCallStack>(), std::move(bridge));
  agent->OnLoad();
  // The VM start binds the classes itself.
  CleanupSystemClasses();
  // Without this check, classes left bound by the environment would make the same test after
  // JvmtiOnVMInit pass by itself.
  REQUIRE(jniproxy::Throwable() == nullptr);
  ::testing::LogRecords records({kAgentLogFile, "worker.cc"});

  agent->JvmtiOnVMInit(nullptr);
  EXPECT(jniproxy::Throwable() != nullptr);
  EXPECT(GetSystemClassLoader() != nullptr);
  // The worker makes the debugger and keeps listing breakpoints.
  EXPECT(AgentEventually([&] { return agent->debugger() != nullptr && backend->lists > 2; }));
  EXPECT(agent->worker()->IsRunning());

  // Leaves an update waiting, so that the empty queue below shows that the VM's death discards
  // what was not sent.
  agent->format_queue()->Enqueue(BreakpointBuilder().set_id("waiting").build(), nullptr);
  agent->JvmtiOnVMDeath();
  EXPECT_FALSE(agent->worker()->IsRunning());
  EXPECT(backend->shut_down);
  EXPECT(agent->debugger() == nullptr);
  EXPECT_EQ(agent->format_queue()->size(), 0u);
  EXPECT(jniproxy::Throwable() == nullptr);
  EXPECT(GetSystemClassLoader() == nullptr);

  std::vector<std::string> lines = records.Take();
  // These must appear in this order, but other lines may lie between them, since the worker logs
  // from its own threads at moments the test does not control.
  const std::vector<std::regex> expected = {
      std::regex("I Java VM started"),
      std::regex("I JvmtiAgent::JvmtiOnVMInit initialization time: [0-9]+ microseconds"),
      std::regex("I Java VM termination"),
      std::regex("I Debugger threads terminated"),
      std::regex("I JvmtiAgent::JvmtiOnVMDeath cleanup time: [0-9]+ microseconds")};
  size_t next = 0;
  for (const std::string& line : lines) {
    // `next` moves on only when a line matches the pattern being waited for, so it reaches 5 just
    // when the patterns were met in order. A line out of turn is skipped and leaves it short.
    if (next < expected.size() && std::regex_match(line, expected[next])) ++next;
  }
  std::string all_lines;
  for (const std::string& line : lines) all_lines += line + "\n";
  CAPTURE(all_lines);
  EXPECT_EQ(next, expected.size());
  // The worker attaches on its own thread: before or after the start's timing line, but before
  // the termination.
  const auto attached = std::find(lines.begin(), lines.end(), "I Attaching Java debuglet");
  EXPECT(attached < std::find(lines.begin(), lines.end(), "I Java VM termination"));
  // The VM's death has unbound the JDK classes, so the environment is set up again for the tests
  // that follow.
  testing::DebuggerTestEnv();
}

TEST_CASE("The VM death releases the JDK classes only once a breakpoint hit still running lets "
          "the debugger go (JVM)") {
  testing::DebuggerTestEnv();
  JavaVM* vm = nullptr;
  REQUIRE(jni()->GetJavaVM(&vm) == JNI_OK);
  ScopedAgentFlag<bool> system_loader(&FLAGS_zuvo_use_system_class_loader, true);
  ScopedAgentFlag<int32_t> no_restart_check(&FLAGS_tesk_restart_check_seconds, 0);
  // `hold_for_ms` < 0: the hit ends once the VM death dropped the debugger; otherwise it lasts
  // that long past the drop. A hit reads the debugger in an epoch section and owns no reference.
  for (const int hold_for_ms : {-1, JvmtiAgent::kVmDeathHitWaitMillis + 500}) {
    CAPTURE(hold_for_ms);
    JvmInternals internals;
    std::unique_ptr<JvmtiAgent> agent =
        NewTestAgent(&internals, false, false, std::make_unique<JvmEvalCallStack>(),
                     std::make_unique<EnablingAgentBridge>());
    agent->OnLoad();
    CleanupSystemClasses();
    agent->JvmtiOnVMInit(nullptr);
    REQUIRE(AgentEventually([&] { return agent->debugger() != nullptr; }));
    ::testing::LogRecords records({kAgentLogFile});
    // Written by the hit's thread and read by the test's, some of them while the hit is still
    // running.
    std::atomic<bool> in_hit{false};
    std::atomic<bool> dropped_in_hit{false};
    std::atomic<bool> bound_when_dropped{false};
    std::thread hit([&] {
      JNIEnv* env = nullptr;
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
      set_thread_jni(env);
      {
        // The section is open before `in_hit` is set, and the test waits for `in_hit` before it
        // declares the VM dead. So the hit is sure to be under way when the debugger is dropped.
        EpochReclaimer::Section section;
        in_hit = true;
        // The debugger must become null while the section is still open: dropping it does not wait
        // for hits, only releasing the JDK classes does.
        dropped_in_hit = AgentEventually([&] { return agent->debugger() == nullptr; });
        bound_when_dropped = jniproxy::Logger() != nullptr;
        // With -1 the section ends as soon as the drop is seen, well within the 1000 ms wait. The
        // other case holds it for 1500 ms, some 500 ms past the end of the wait.
        if (hold_for_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_for_ms));
      }
      set_thread_jni(nullptr);
      vm->DetachCurrentThread();
    });
    REQUIRE(AgentEventually([&] { return in_hit.load(); }));
    // True: every hit has left the agent, which may be freed.
    EXPECT_EQ(agent->JvmtiOnVMDeath(), hold_for_ms < 0);
    // Read before the join, while the long hit is still in its section: this is the state that
    // such a hit would find.
    const bool bound_after_death = jniproxy::Logger() != nullptr;
    const std::vector<std::string> lines = records.Take();
    const bool warned =
        std::find(lines.begin(), lines.end(),
                  "W A breakpoint hit still runs " +
                      std::to_string(JvmtiAgent::kVmDeathHitWaitMillis) +
                      " ms after the VM's death: the JDK classes it may call stay bound") !=
        lines.end();
    // The hit uses the agent until it ends, so its thread is joined before the agent goes out of
    // scope at the end of the round. That is the caller's duty whenever JvmtiOnVMDeath answers
    // false.
    hit.join();
    EXPECT(dropped_in_hit);
    EXPECT(bound_when_dropped);
    // A hit that ended within the wait: released after it. One that did not: left bound, said.
    EXPECT_EQ(bound_after_death, hold_for_ms > 0);
    EXPECT_EQ(warned, hold_for_ms > 0);
    EXPECT_EQ(GetSystemClassLoader() != nullptr, hold_for_ms > 0);
  }
  // The second round leaves the classes bound on purpose, so they are released here before the
  // environment is set up anew.
  CleanupSystemClasses();
  testing::DebuggerTestEnv();
}

// While alive, the calling thread's JNI FindClass finds no java.lang.ArithmeticException (the
// first JDK class the agent binds).
class ArithmeticExceptionHidden {
 public:
  ArithmeticExceptionHidden() : env_(jni()), saved_(env_->functions) {
    functions_ = *saved_;
    // Stored before the table is swapped, since FindClass relies on it from the first call. It is
    // static because the JNI signature carries no pointer to this object.
    original_find_class = saved_->FindClass;
    functions_.FindClass = &ArithmeticExceptionHidden::FindClass;
    env_->functions = &functions_;
  }
  // Only the table pointer needs restoring. It must happen before the object goes, because the
  // environment points at `functions_` inside it.
  ~ArithmeticExceptionHidden() { env_->functions = saved_; }
  ArithmeticExceptionHidden(const ArithmeticExceptionHidden&) = delete;
  ArithmeticExceptionHidden& operator=(const ArithmeticExceptionHidden&) = delete;

 private:
  static jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    // Null comes back with no exception pending, whereas the JVM's own FindClass would also raise
    // an error. Other names go through to the JVM.
    if (strcmp(name, "java/lang/ArithmeticException") == 0) return nullptr;
    return original_find_class(env, name);
  }
  static inline jclass(JNICALL* original_find_class)(JNIEnv*, const char*) = nullptr;

  JNIEnv* const env_;
  const JNINativeInterface_* const saved_;
  JNINativeInterface_ functions_;
};

TEST_CASE("Without the JDK classes the VM start leaves the worker unstarted (JVM)") {
  testing::DebuggerTestEnv();
  JvmInternals internals;
  auto bridge = std::make_unique<EnablingAgentBridge>();
  EnablingAgentBridge* backend = bridge.get();
  std::unique_ptr<JvmtiAgent> agent = NewTestAgent(
      &internals, false, false, std::make_unique<JvmEvalCallStack>(), std::move(bridge));
  // Classes still bound from an earlier test could hide the failure, so the VM start has to look
  // them up afresh.
  CleanupSystemClasses();
  ::testing::LogRecords records({kAgentLogFile});
  {
    // The block ends the hiding right after the VM start, so the environment set up at the end of
    // the test can find the class again.
    ArithmeticExceptionHidden hidden;
    agent->JvmtiOnVMInit(nullptr);
  }
  EXPECT_FALSE(agent->worker()->IsRunning());
  EXPECT(records.Take() ==
         std::vector<std::string>{"I Java VM started", "E One of system classes not found"});
  // Zero lists confirm from the backend's side that no worker ran, not even briefly.
  EXPECT_EQ(backend->lists.load(), 0);
  CleanupSystemClasses();
  testing::DebuggerTestEnv();
}

}  // namespace
}  // namespace zuraradi::zuvo
