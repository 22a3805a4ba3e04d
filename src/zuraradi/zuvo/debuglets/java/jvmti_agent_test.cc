// Tests of the debugger agent over the test JVM: the load step with the JVM's properties, the
// capabilities and event modes it asks for, and switching the debugger on and off. The JVMTI
// calls whose effect the tests watch go to a copy of the JVM's function table.
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/commandlineflags.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/worker.h"

namespace zuraradi::zuvo {
namespace {

constexpr char kAgentLogFile[] = "jvmti_agent.cc";

// While alive, the JVM's properties are `properties` (a name mapped to no value fails to read)
// and AddCapabilities and SetEventNotificationMode are recorded, not done.
class AgentJvmtiTable {
 public:
  struct EventMode {
    int mode;
    int event;
    bool operator==(const EventMode&) const = default;
  };

  explicit AgentJvmtiTable(std::map<std::string, const char*> properties = {})
      : env_((testing::DebuggerTestEnv(), jvmti())),
        jvm_functions_(env_->functions),
        properties_(std::move(properties)) {
    REQUIRE(active_table.exchange(this) == nullptr);
    functions_ = *jvm_functions_;
    functions_.GetSystemProperties = &AgentJvmtiTable::GetSystemProperties;
    functions_.GetSystemProperty = &AgentJvmtiTable::GetSystemProperty;
    functions_.AddCapabilities = &AgentJvmtiTable::AddCapabilities;
    functions_.SetEventNotificationMode = &AgentJvmtiTable::SetEventNotificationMode;
    env_->functions = &functions_;
  }
  ~AgentJvmtiTable() {
    env_->functions = jvm_functions_;
    active_table = nullptr;
  }
  AgentJvmtiTable(const AgentJvmtiTable&) = delete;
  AgentJvmtiTable& operator=(const AgentJvmtiTable&) = delete;

  std::vector<jvmtiCapabilities> capabilities;
  std::vector<EventMode> event_modes;

 private:
  static jvmtiError JNICALL GetSystemProperties(jvmtiEnv*, jint* count, char*** names) {
    AgentJvmtiTable* self = active_table.load();
    *count = static_cast<jint>(self->properties_.size());
    *names = static_cast<char**>(malloc(sizeof(char*) * self->properties_.size()));
    jint i = 0;
    for (const auto& entry : self->properties_) (*names)[i++] = strdup(entry.first.c_str());
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL GetSystemProperty(jvmtiEnv*, const char* name, char** value) {
    AgentJvmtiTable* self = active_table.load();
    auto found = self->properties_.find(name);
    if (found == self->properties_.end()) return JVMTI_ERROR_NOT_AVAILABLE;
    if (found->second == nullptr) return JVMTI_ERROR_INTERNAL;
    *value = strdup(found->second);
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL AddCapabilities(jvmtiEnv*, const jvmtiCapabilities* wanted) {
    active_table.load()->capabilities.push_back(*wanted);
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL SetEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode,
                                                     jvmtiEvent event, jthread thread, ...) {
    AgentJvmtiTable* self = active_table.load();
    self->event_modes.push_back({mode, event});
    return thread == nullptr && event != JVMTI_EVENT_VM_DEATH ? JVMTI_ERROR_NONE
                                                              : JVMTI_ERROR_INVALID_THREAD;
  }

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
  void JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address) override {
    unloads.emplace_back(method, code_address);
  }
  std::vector<std::pair<jmethodID, const void*>> unloads;
};

std::unique_ptr<JvmtiAgent> NewTestAgent(JvmInternals* internals, bool acquire_capabilities,
                                         bool enable_notifications,
                                         std::unique_ptr<EvalCallStack> call_stack =
                                             std::make_unique<JvmEvalCallStack>()) {
  return std::make_unique<JvmtiAgent>(
      internals, std::move(call_stack), std::vector<JvmtiAgent::ClassLoaderBinder>{},
      std::make_unique<IdleAgentBridge>(), [] { return JniLocalRef(); },
      [] { return JniLocalRef(); },
      [](ClassPathLookup*, DebuggeeLabels*) { return std::unique_ptr<DataVisibilityPolicy>(); },
      acquire_capabilities, enable_notifications);
}

bool Logged(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

std::string FlagValue(const char* name) {
  CommandLineFlagInfo info;
  REQUIRE(GetCommandLineFlagInfo(name, &info));
  return info.current_value;
}

TEST_CASE("The agent's properties set the debugger's own flags and no other (JVM)") {
  testing::DebuggerTestEnv();
  const int32_t saved_delay = FLAGS_hub_retry_delay_ms;
  const std::string saved_minloglevel = FlagValue("minloglevel");
  {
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
    for (const std::string& line : lines) {
      CAPTURE(line);
      EXPECT(line.find("agentX") == std::string::npos);
      EXPECT(line.find("agenthub") == std::string::npos);
      EXPECT(line.find("= 8") == std::string::npos);
      EXPECT(line.find("java.home") == std::string::npos);
    }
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
  EXPECT(Logged(lines, "E SetEventNotificationMode failed, mode: 1, event_type: 51, error: 10"));
  EXPECT_EQ(lines.back(), "I Java debuglet initialization completed");

  table.event_modes.clear();
  std::unique_ptr<JvmtiAgent> quiet = NewTestAgent(&internals, false, false);
  quiet->OnLoad();
  quiet->EnableJvmtiNotifications(JVMTI_ENABLE, {JVMTI_EVENT_BREAKPOINT});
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
  UnloadRecordingCallStack* unloads = call_stack.get();
  std::unique_ptr<JvmtiAgent> agent = NewTestAgent(&internals, false, true, std::move(call_stack));
  agent->OnLoad();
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
  for (const std::string& line : records.Take()) attaching += line == "I Attaching Java debuglet";
  EXPECT_EQ(attaching, 1u);
  EXPECT(table.event_modes == (std::vector<AgentJvmtiTable::EventMode>{
                                  {JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE},
                                  {JVMTI_ENABLE, JVMTI_EVENT_COMPILED_METHOD_UNLOAD},
                                  {JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT}}));

  // Events reach the current debugger: an unload reaches the call-stack reader.
  int code = 0;
  jmethodID method = reinterpret_cast<jmethodID>(&code);
  agent->JvmtiOnCompiledMethodUnload(method, &code);
  REQUIRE(unloads->unloads.size() == 1);
  EXPECT(unloads->unloads[0] == std::make_pair(method, static_cast<const void*>(&code)));

  // A handler's reference outlives the disable; nothing reaches the dropped debugger after.
  table.event_modes.clear();
  std::weak_ptr<Debugger> watch = first;
  agent->EnableDebugger(false);
  EXPECT(agent->debugger() == nullptr);
  EXPECT_FALSE(watch.expired());
  EXPECT(table.event_modes == (std::vector<AgentJvmtiTable::EventMode>{
                                  {JVMTI_DISABLE, JVMTI_EVENT_CLASS_PREPARE},
                                  {JVMTI_DISABLE, JVMTI_EVENT_COMPILED_METHOD_UNLOAD},
                                  {JVMTI_DISABLE, JVMTI_EVENT_BREAKPOINT}}));
  first.reset();
  EXPECT(watch.expired());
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

}  // namespace
}  // namespace zuraradi::zuvo
