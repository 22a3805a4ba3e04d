// Loading the agent against a recording fake of the JVM's interfaces, which reaches what a real
// JVM never does: a refused JVMTI version, a missing capability, failed callback and event set-up.
#include <jvmti.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "vurevured/java/agent/agent_entry.h"
#include "vurevured/java/agent/jvmti_callbacks.h"
#include "vurevured/java/agent/persistent_data.h"

namespace vurevured_java_agent {
namespace {

constexpr jint kJvmti11 = 0x300B0000;
constexpr jint kJvmti1_2 = 0x30010200;

// What the fake answers and what it saw.
struct Script {
  jint getenv_result = JNI_OK;  // for every JVMTI version the fake accepts
  bool refuse_jvmti_11 = false;
  bool lacks_capability = false;
  jvmtiError callbacks_error = JVMTI_ERROR_NONE;
  jvmtiError events_error = JVMTI_ERROR_NONE;

  std::vector<jint> versions_asked;
  std::vector<int32_t> enabled_events;
  std::vector<int32_t> disabled_events;
  std::vector<int32_t> generated_events;  // the replays asked for
  int disposed = 0;
};

Script* script = nullptr;
jvmtiInterface_1_ fake_functions;
_jvmtiEnv fake_jvmti;
JNIInvokeInterface_ fake_invoke;
JavaVM_ fake_vm;

jint JNICALL FakeGetEnv(JavaVM*, void** env, jint version) {
  *env = nullptr;
  if ((version & 0x30000000) != 0x30000000) return JNI_EDETACHED;  // JNI: no environment
  script->versions_asked.push_back(version);
  if (version == kJvmti11 && script->refuse_jvmti_11) return JNI_EVERSION;
  if (script->getenv_result != JNI_OK) return script->getenv_result;
  *env = &fake_jvmti;
  return JNI_OK;
}

jvmtiError JNICALL FakeGetPotentialCapabilities(jvmtiEnv*, jvmtiCapabilities* caps) {
  memset(caps, 0xff, sizeof(*caps));
  if (script->lacks_capability) caps->can_tag_objects = 0;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeAddCapabilities(jvmtiEnv*, const jvmtiCapabilities*) {
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeSetEventCallbacks(jvmtiEnv*, const jvmtiEventCallbacks*, jint size) {
  if (size != static_cast<jint>(sizeof(jvmtiEventCallbacks))) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
  return script->callbacks_error;
}

jvmtiError JNICALL FakeSetEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode, jvmtiEvent event,
                                                jthread thread, ...) {
  if (script->events_error != JVMTI_ERROR_NONE) return script->events_error;
  if (thread != nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;  // the agent asks for all threads
  (mode == JVMTI_ENABLE ? script->enabled_events : script->disabled_events).push_back(event);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeGenerateEvents(jvmtiEnv*, jvmtiEvent event) {
  script->generated_events.push_back(event);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeDisposeEnvironment(jvmtiEnv*) {
  ++script->disposed;
  return JVMTI_ERROR_NONE;
}

// The contention profiler reads the clock when it is made.
jvmtiError JNICALL FakeGetTime(jvmtiEnv*, jlong* nanos) {
  *nanos = 1;
  return JVMTI_ERROR_NONE;
}

// No system property is set: the debugger stays off.
jvmtiError JNICALL FakeGetSystemProperty(jvmtiEnv*, const char*, char** value) {
  *value = nullptr;
  return JVMTI_ERROR_NOT_AVAILABLE;
}

JavaVM* FakeVm(Script* s) {
  script = s;
  fake_functions = {};
  fake_functions.GetPotentialCapabilities = FakeGetPotentialCapabilities;
  fake_functions.AddCapabilities = FakeAddCapabilities;
  fake_functions.SetEventCallbacks = FakeSetEventCallbacks;
  fake_functions.SetEventNotificationMode = FakeSetEventNotificationMode;
  fake_functions.GenerateEvents = FakeGenerateEvents;
  fake_functions.DisposeEnvironment = FakeDisposeEnvironment;
  fake_functions.GetTime = FakeGetTime;
  fake_functions.GetSystemProperty = FakeGetSystemProperty;
  fake_jvmti.functions = &fake_functions;
  fake_invoke = {};
  fake_invoke.GetEnv = FakeGetEnv;
  fake_vm.functions = &fake_invoke;
  return &fake_vm;
}

std::vector<std::string> Errors(testing::LogRecords& records) {
  std::vector<std::string> errors;
  for (std::string& line : records.Take()) {
    if (line.compare(0, 2, "E ") == 0) errors.push_back(line);
  }
  return errors;
}

constexpr char kLoadTest[] = "the agent's load results against a fake JVM (fresh process)";

TEST_CASE(kLoadTest) {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kLoadTest);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  struct Failure {
    const char* name;
    Script script;
    jint result;
    std::vector<std::string> errors;
    int disposed;
  };
  Script no_env;
  no_env.getenv_result = JNI_ERR;
  Script lacking;
  lacking.refuse_jvmti_11 = true;
  lacking.lacks_capability = true;
  Script callbacks;
  callbacks.callbacks_error = JVMTI_ERROR_INTERNAL;
  Script events;
  events.events_error = JVMTI_ERROR_WRONG_PHASE;
  const std::vector<Failure> failures = {
      {"no environment", no_env, -1, {"E JNI Error -1"}, 0},
      {"missing capability", lacking, 0,
       {"E JVM lacks required JVMTI capability",
        "E Failed to initialize jvmti.  Disabling profiling interfaces.  Please consider "
        "contacting the agent's maintainers. See the monitoring agent's documentation in the "
        "Vornel source tree (src/vurevured/java/agent/)."},
       1},
      {"callbacks refused", callbacks, -1,
       {"E Failed to set event callbacks with error: 113",
        "E Failed to initialize agent callbacks.  You can't use the agent."},
       1},
      {"events refused", events, -1,
       {"E Failed to set event notification mode with error: 112",
        "E Failed to set agent notifications events.  You can't use the agent."},
       1},
  };
  for (const Failure& f : failures) {
    CAPTURE(f.name);
    testing::LogRecords records({"agent_entry.cc", "persistent_data.cc"});
    Script s = f.script;
    EXPECT_EQ(Agent_OnLoad_vornel3agentlib(FakeVm(&s), nullptr, nullptr), f.result);
    EXPECT_EQ(Errors(records), f.errors);
    EXPECT_EQ(s.disposed, f.disposed);
    EXPECT_FALSE(VornelAgentEnabled());
  }

  {
    // Without a state the callbacks answer as if their features were off.
    testing::LogRecords records({"jvmti_callbacks.cc"});
    OnResourceExhausted(nullptr, nullptr, JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP, nullptr, "full");
    OnVMDeath(nullptr, nullptr);
    EXPECT(records.Take().empty());
  }

  // JVMTI 11 refused, 1.2 accepted: the agent loads with every default event.
  Script s;
  s.refuse_jvmti_11 = true;
  EXPECT_EQ(Agent_OnLoad(FakeVm(&s), const_cast<char*>("cpu_samples:50"), nullptr), 0);
  EXPECT(VornelAgentEnabled());
  EXPECT_EQ(s.versions_asked, (std::vector<jint>{kJvmti11, kJvmti1_2}));
  // The listed events, then the collection events of the GC statistics and the generated-code
  // event of the CPU profiles; the compiled-method loads wait for a profile.
  const std::vector<int32_t> at_load = {55, 56, 52, 53, 50, 51, 80, 76, 75, 74, 73, 69, 81, 82, 70};
  EXPECT_EQ(s.enabled_events, at_load);
  REQUIRE(PersistentData::GetData() != nullptr);
  EXPECT_EQ(PersistentData::GetData()->cpu_samples_, 50);
  EXPECT_EQ(s.disposed, 0);
  // Contention profiling is on by default: its monitor receives the four monitor events.
  const PersistentData* loaded = PersistentData::GetData();
  EXPECT(loaded->contentionz_monitor_ != nullptr);
  EXPECT((loaded->callbacks_.MonitorContendedEnter == &OnMonitorContendedEnter));
  EXPECT((loaded->callbacks_.MonitorContendedEntered == &OnMonitorContendedEntered));
  EXPECT((loaded->callbacks_.MonitorWait == &OnMonitorWait));
  EXPECT((loaded->callbacks_.MonitorWaited == &OnMonitorWaited));

  // The end of VM init switches the stubs' event off; the first profile switches it and the
  // compiled-method loads back on, each with a replay of the code made meanwhile, and later
  // profiles change nothing.
  PersistentData* state = PersistentData::GetData();
  state->DeferCodeEvents();
  EXPECT_EQ(s.disabled_events, (std::vector<int32_t>{70}));
  EXPECT(s.generated_events.empty());
  state->EnsureCodeEvents();
  state->EnsureCodeEvents();
  state->DeferCodeEvents();
  std::vector<int32_t> enabled = at_load;
  enabled.insert(enabled.end(), {70, 68});
  EXPECT_EQ(s.enabled_events, enabled);
  EXPECT_EQ(s.generated_events, (std::vector<int32_t>{70, 68}));
  EXPECT_EQ(s.disabled_events, (std::vector<int32_t>{70}));
  s.disabled_events.clear();

  // VM death switches heap profiles off and disables the events in the order they were enabled,
  // the late loads last.
  OnVMDeath(nullptr, nullptr);
  EXPECT_EQ(PersistentData::GetData()->heapz_type_.load(), PersistentData::kDisabled);
  EXPECT_FALSE(PersistentData::GetData()->native_heapz_);
  std::vector<int32_t> disabled = at_load;
  disabled.push_back(68);
  EXPECT_EQ(s.disabled_events, disabled);

  // A VM that dies before its live phase (a SIGTERM in its start) refuses the events' switching
  // off as out of phase: nothing to report. Any other refusal is reported.
  struct Refusal {
    jvmtiError error;
    std::vector<std::string> errors;
  };
  for (const Refusal& r : {Refusal{JVMTI_ERROR_WRONG_PHASE, {}},
                           Refusal{JVMTI_ERROR_INTERNAL,
                                   {"E Failed to set event notification mode with error: 113"}}}) {
    CAPTURE(r.error);
    testing::LogRecords records({"persistent_data.cc"});
    s.events_error = r.error;
    PersistentData::GetData()->Shutdown();
    EXPECT_EQ(Errors(records), r.errors);
  }

  // A second successful load is a broken invariant.
  const testing::ChildResult second = testing::RunInChild([] {
    Script again;
    Agent_OnLoad(FakeVm(&again), nullptr, nullptr);
  });
  EXPECT(second.Aborted());
  EXPECT(second.output.find("g_persistent_data.load() == nullptr") != std::string::npos);
}

}  // namespace
}  // namespace vurevured_java_agent
