// Starting the debugger agent: against a real JVM, one forked child per row of system properties
// (a process creates one JVM only), and against a recording fake of JVMTI for the steps a real
// JVM never refuses.
#include "vurevured/java/agent/debugger_enabling.h"

#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/jvmti_callbacks.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"
#include "zuraradi/zuvo/common/callbacks_monitor.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_scrubbed_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jni_bridge.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

namespace vurevured_java_agent {
namespace {

namespace zuvo = zuraradi::zuvo;

// Start and end are compared separately, which leaves the notice text between them free to change.
// The leading "I " is the severity in a recorded line.
constexpr char kDeprecationStart[] =
    "I The Tesk Debugger is disabled as it has been deprecated, please see ";
constexpr char kDeprecationEnd[] = " for more information";

// The first two outcomes leave the debugger off and differ in the log: no line against exactly
// one.
enum class Outcome { kNothing, kDeprecated, kEnabled };
enum class Ending { kVmDeath, kUnload };

struct DebuggerRow {
  const char* name;
  // Written without the "-D", which RunDebuggerRow puts in front.
  std::vector<std::string> properties;  // -D options
  Outcome outcome;
  int max_callback_time_ms = 0;  // kEnabled only
  Ending ending = Ending::kVmDeath;
};

// In the child: a failed check is a line the parent finds.
void ChildCheck(bool ok, const char* what) {
  // A failure neither stops the child nor changes its exit status, so callers that go on to use a
  // pointer must return by themselves when it is null.
  if (!ok) fprintf(stderr, "FAIL: %s\n", what);
}

// Holds for both switched-off outcomes: the gates return before the flag, the capabilities, the
// callback table, the event list or the singletons are touched.
void CheckSwitchedOff(PersistentData* data) {
  ChildCheck(data->debugger_agent_ == nullptr, "no agent");
  ChildCheck(data->debugger_internals_ == nullptr, "no internals");
  ChildCheck(!FLAGS_zuvo_use_system_class_loader, "class loader flag untouched");
  ChildCheck(data->capabilities_.can_generate_breakpoint_events == 0, "no breakpoint capability");
  ChildCheck(data->capabilities_.can_access_local_variables == 0, "no locals capability");
  ChildCheck(data->callbacks_.Breakpoint == nullptr, "no breakpoint callback");
  // Looking at the last entry is enough because the start appends Breakpoint at the end. back()
  // needs a list that is not empty, which the agent's own events provide.
  ChildCheck(data->enabled_events_.back() != JVMTI_EVENT_BREAKPOINT, "no breakpoint event");
  ChildCheck(zuvo::CallbacksMonitor::GetInstance() == nullptr, "no callbacks monitor");
  ChildCheck(zuvo::statCaptureTime == nullptr, "no statisticians");
}

// The agent was built from the debugger's objects, in the constructor's order.
void CheckAgentArguments(PersistentData* data, zuvo::JvmtiAgent* agent) {
  ChildCheck(agent->internals() == data->debugger_internals_.get(), "internals");
  auto* scrubbed = dynamic_cast<zuvo::DataVisibilityScrubbedEvalCallStack*>(
      agent->eval_call_stack());
  ChildCheck(scrubbed != nullptr, "a scrubbed call stack");
  if (scrubbed == nullptr) return;
  ChildCheck(dynamic_cast<zuvo::JvmEvalCallStack*>(scrubbed->wrapped()) != nullptr,
             "wrapping the JVM's call stack");
  using Binder = bool (*)(jobject);
  const Binder binders[] = {jniproxy::BindTeskBreakpointLabelsProviderWithClassLoader,
                            jniproxy::BindTeskUserIdProviderWithClassLoader,
                            jniproxy::BindCravelHubClientV2WithClassLoader};
  ChildCheck(agent->fn_load_internals().size() == 3, "three binders");
  for (size_t i = 0; i < 3 && i < agent->fn_load_internals().size(); ++i) {
    // target gives a pointer only when the std::function holds exactly this function pointer type,
    // so the stored address can be compared with the expected binder. The double loop bound turns
    // a wrong count into a failed check instead of an access out of range.
    const Binder* target = agent->fn_load_internals()[i].target<Binder>();
    ChildCheck(target != nullptr && *target == binders[i], "binders in order");
  }
  auto* bridge = dynamic_cast<zuvo::JniBridge*>(agent->worker()->bridge());
  ChildCheck(bridge != nullptr, "a JNI bridge");
  if (bridge != nullptr) {
    using Serializer = zuvo::SerializedBreakpoint (*)(const zuvo::BreakpointModel&);
    using Parser =
        std::unique_ptr<zuvo::BreakpointModel> (*)(const zuvo::SerializedBreakpoint&);
    const Serializer* serializer = bridge->serializer().target<Serializer>();
    const Parser* parser = bridge->parser().target<Parser>();
    ChildCheck(serializer != nullptr && *serializer == &zuvo::BreakpointToSerializedProto,
               "the bridge's serializer");
    ChildCheck(parser != nullptr && *parser == &zuvo::SerializedProtoToBreakpoint,
               "the bridge's parser");
    // The hub client's Java class is not bound: the factory gives null.
    ChildCheck(bridge->hub_client_factory() && bridge->hub_client_factory()() == nullptr,
               "the hub client factory");
  }
  // The provider classes are not bound either, so both factories must exist and yet give null when
  // called.
  ChildCheck(agent->breakpoint_labels_provider_factory() &&
                 agent->breakpoint_labels_provider_factory()() == nullptr,
             "the labels provider factory");
  ChildCheck(agent->user_id_provider_factory() && agent->user_id_provider_factory()() == nullptr,
             "the user id provider factory");
  // The policy factory hands over the very policy the call stack filters through, once.
  std::unique_ptr<zuvo::DataVisibilityPolicy> policy =
      agent->data_visibility_policy_fn()(agent->internals(), nullptr);
  // Equal addresses prove that the call stack filters through the same object the agent receives,
  // not through a copy.
  ChildCheck(policy != nullptr && policy.get() == scrubbed->policy(), "one policy");
  auto* structured = dynamic_cast<zuvo::StructuredDataVisibilityPolicy*>(policy.get());
  ChildCheck(structured != nullptr && structured->config().packages.empty(), "an empty structured policy");
  // The first call emptied the shared holder, so a second one finds nothing to hand over.
  ChildCheck(agent->data_visibility_policy_fn()(agent->internals(), nullptr) == nullptr,
             "the policy is handed over once");
  policy.release();  // the call stack still points to it; the child ends soon
  ChildCheck(!agent->acquire_capabilities(), "no capabilities asked");
  ChildCheck(!agent->enable_notifications(), "no notifications changed");
}

// Checks the state the start left, then drives events through the agent's callbacks, then ends the
// agent the way the row asks. The order matters: the agent pointer taken here dangles after the
// ending, and the log is read last so that it includes the ending's lines.
void CheckEnabledAndForwarding(JNIEnv* env, PersistentData* data, const DebuggerRow& row,
                               testing::LogRecords* agent_records) {
  zuvo::JvmtiAgent* agent = data->debugger_agent_.get();
  ChildCheck(agent != nullptr, "an agent");
  if (agent == nullptr) return;
  ChildCheck(FLAGS_zuvo_use_system_class_loader, "class loader flag set");
  ChildCheck(data->capabilities_.can_access_local_variables == 1 &&
                 data->capabilities_.can_maintain_original_method_order == 1 &&
                 data->capabilities_.can_generate_breakpoint_events == 1,
             "the three capabilities");
  ChildCheck(data->callbacks_.Breakpoint == &OnBreakpoint, "the breakpoint callback");
  ChildCheck(data->enabled_events_.back() == JVMTI_EVENT_BREAKPOINT, "event 62 appended");
  zuvo::CallbacksMonitor* monitor = zuvo::CallbacksMonitor::GetInstance();
  ChildCheck(monitor != nullptr && monitor->max_callback_time_ms() == row.max_callback_time_ms,
             "the callbacks monitor's time");
  ChildCheck(zuvo::statCaptureTime != nullptr &&
                 zuvo::statCaptureTime->name() == "capture_time_micros",
             "the statisticians");
  // This uses up the one policy hand-over, so it can run once per child.
  CheckAgentArguments(data, agent);

  // A breakpoint hit and a compiled-method unload reach the agent.
  jclass nested = env->FindClass("com/vornel/agenttest/TraceProbe$Nested");
  ChildCheck(nested != nullptr, "the probe class");
  if (nested == nullptr) return;
  jmethodID hot = env->GetStaticMethodID(nested, "hot", "(I)I");
  // Location 0 is the method's first bytecode, so the call below is sure to hit the breakpoint.
  // Its result, 7 for the argument 2, shows that the method still runs normally after the hit.
  ChildCheck(data->jvmti_->SetBreakpoint(hot, 0) == JVMTI_ERROR_NONE, "a breakpoint set");
  ChildCheck(env->CallStaticIntMethod(nested, hot, 2) == 7, "the probe ran");
  int code = 0;
  // Sets a known environment first, so the check after the callback can tell whether it was put
  // back. The variable code merely lends an address to stand for compiled code.
  zuvo::set_thread_jni(env);
  OnCompiledMethodUnload(data->jvmti_, hot, &code);
  ChildCheck(zuvo::jni() == env, "the JNI environment restored after an unload");

  if (row.ending == Ending::kVmDeath) {
    // The callback is called directly, so the JVM itself is still alive for the checks that
    // follow.
    OnVMDeath(data->jvmti_, env);
    ChildCheck(data->debugger_agent_ == nullptr && data->debugger_internals_ == nullptr,
               "VM death takes the agent down");
  } else {
    // The worker's main thread ends at once (the debugger's Java side is not on the class path);
    // the agent goes only once it has.
    for (int i = 0; i < 3000 && agent->worker()->IsRunning(); ++i) usleep(10000);
    ChildCheck(!agent->worker()->IsRunning(), "the worker ended by itself");
    Agent_OnUnload(testing::TestJvm());
    ChildCheck(data->debugger_agent_ == nullptr && data->debugger_internals_ == nullptr,
               "unloading takes the agent down");
    ChildCheck(zuvo::CallbacksMonitor::GetInstance() == nullptr, "unloading ends the monitor");
    ChildCheck(zuvo::statCaptureTime == nullptr, "unloading ends the statisticians");
  }

  // The agent loaded, saw the VM start, and the VM death when the row ends with it.
  const std::vector<std::string> lines = agent_records->Take();
  // Looks for a whole line anywhere in the log, so other lines from the agent do not disturb the
  // checks.
  auto logged = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  ChildCheck(logged("I Java debuglet initialization completed"), "the agent loaded");
  ChildCheck(logged("I Java VM started"), "the VM start reached the agent");
  // The equality works both ways: the line must be there after a VM death and must be missing in
  // the unloading row.
  ChildCheck(logged("I Java VM termination") == (row.ending == Ending::kVmDeath),
             "the VM death reached the agent only when it came");
}

void RunDebuggerRow(const DebuggerRow& row) {
  // Both recorders have to exist before the JVM is created, since the debugger starts while the
  // agent loads. They are kept apart by source file, so the agent's own lines do not count against
  // a row that expects no line from the start.
  testing::LogRecords records({"debugger_enabling.cc"});
  testing::LogRecords agent_records({"jvmti_agent.cc"});
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  settings.options = {kTestAgentOption};
  // The property "com.vornel.zuvo.enable=1", for example, becomes the option
  // "-Dcom.vornel.zuvo.enable=1".
  for (const std::string& p : row.properties) settings.options.push_back("-D" + p);
  testing::TestJvm(settings);
  JNIEnv* env = testing::TestJvmEnv();
  PersistentData* data = PersistentData::GetData();
  ChildCheck(data != nullptr, "an agent state");
  if (data == nullptr) return;
  const std::vector<std::string> logs = records.Take();
  switch (row.outcome) {
    case Outcome::kNothing:
      ChildCheck(logs.empty(), "no log line");
      CheckSwitchedOff(data);
      break;
    case Outcome::kDeprecated: {
      ChildCheck(logs.size() == 1, "one log line");
      const std::string line = logs.empty() ? "" : logs[0];
      // rfind from position 0 can match at the very start alone, which makes this a prefix test.
      ChildCheck(line.rfind(kDeprecationStart, 0) == 0, "the deprecation line's start");
      // The size is compared first because the subtraction below would wrap around on a shorter
      // line.
      ChildCheck(line.size() > strlen(kDeprecationEnd) &&
                     line.compare(line.size() - strlen(kDeprecationEnd), std::string::npos,
                                  kDeprecationEnd) == 0,
                 "the deprecation line's end");
      CheckSwitchedOff(data);
      break;
    }
    case Outcome::kEnabled:
      ChildCheck(logs.empty(), "no log line");
      CheckEnabledAndForwarding(env, data, row, &agent_records);
      break;
  }
  // Tells the parent that the child came to its end; a crash or the early return without an agent
  // state leaves this line out.
  fprintf(stderr, "ROW DONE\n");
}

FRESH_PROCESS_TEST_CASE(DebuggerRows,
                        "JVM: the debugger starts only when both properties are 1 or true") {
  // Ends with the equals sign, so that each row appends the value it tries.
  const char* enable = "com.vornel.zuvo.enable=";
  const char* override_on = "com.vornel.zuvo.disabled_override=true";
  // The "TRUE" and "yes" rows set the override too, so it is the exact match on the first property
  // that keeps them off. The two enabled rows swap "1" and "true" between the properties, and they
  // cover the default of 5000 ms and an explicit 1234 ms as well as both endings.
  const std::vector<DebuggerRow> rows = {
      {"no property", {}, Outcome::kNothing},
      {"TRUE", {std::string(enable) + "TRUE", override_on}, Outcome::kNothing},
      {"yes", {std::string(enable) + "yes", override_on}, Outcome::kNothing},
      {"true without the override", {std::string(enable) + "true"}, Outcome::kDeprecated},
      {"1 with the override, VM death",
       {std::string(enable) + "1", override_on}, Outcome::kEnabled, 5000, Ending::kVmDeath},
      {"true with the override 1 and a callback time, unloading",
       {std::string(enable) + "true", "com.vornel.zuvo.disabled_override=1",
        "com.vornel.zuvo.canary.max_callback_time_ms=1234"},
       Outcome::kEnabled, 1234, Ending::kUnload},
  };
  for (const DebuggerRow& row : rows) {
    CAPTURE(row.name);
    const testing::ChildResult r = testing::RunInChild([&] { RunDebuggerRow(row); });
    CAPTURE(r.output);
    // Failed checks do not show in the exit status, so the parent also searches the output for the
    // final line and for any "FAIL:".
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT(r.output.find("ROW DONE") != std::string::npos);
    EXPECT(r.output.find("FAIL:") == std::string::npos);
  }
}

// ---- against a recording fake of JVMTI ----

struct FakeDebuggerJvmti {
  // What the fake answers comes first: the properties, the missing capability and the two error
  // codes. The last two fields record what the code under test did.
  std::map<std::string, std::string> properties;
  bool lacks_capability = false;
  jvmtiError callbacks_error = JVMTI_ERROR_NONE;
  jvmtiError events_error = JVMTI_ERROR_NONE;
  std::vector<int32_t> enabled;
  // Borrowed from the caller's PersistentData, so it may be read only while that object lives.
  const jvmtiEventCallbacks* callbacks = nullptr;
};

// JVMTI functions carry no user data, so the fakes find the current row's state through this
// pointer. It must be set before any of them is called.
FakeDebuggerJvmti* fake_debugger_jvmti = nullptr;

jvmtiError JNICALL FakeDebuggerGetSystemProperty(jvmtiEnv*, const char* name, char** value) {
  auto found = fake_debugger_jvmti->properties.find(name);
  // The answer a real JVM gives for an unknown property; the code under test reads it as false.
  if (found == fake_debugger_jvmti->properties.end()) return JVMTI_ERROR_NOT_AVAILABLE;
  *value = strdup(found->second.c_str());
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeDebuggerGetSystemProperties(jvmtiEnv*, jint* count, char*** names) {
  *count = static_cast<jint>(fake_debugger_jvmti->properties.size());
  *names = static_cast<char**>(malloc(sizeof(char*) * fake_debugger_jvmti->properties.size()));
  jint i = 0;
  for (const auto& [name, value] : fake_debugger_jvmti->properties) {
    (*names)[i++] = strdup(name.c_str());
  }
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeDebuggerDeallocate(jvmtiEnv*, unsigned char* memory) {
  // Matches the strdup and malloc of the property fakes above. Memory from new would not be
  // allowed here.
  free(memory);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeDebuggerPotentialCapabilities(jvmtiEnv*, jvmtiCapabilities* caps) {
  // Setting every bit offers all capabilities; the lacking row then takes away one that the
  // debugger requires.
  memset(caps, 0xff, sizeof(*caps));
  if (fake_debugger_jvmti->lacks_capability) caps->can_generate_breakpoint_events = 0;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeDebuggerAddCapabilities(jvmtiEnv*, const jvmtiCapabilities*) {
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeDebuggerSetEventCallbacks(jvmtiEnv*, const jvmtiEventCallbacks* callbacks,
                                                 jint) {
  // The table is recorded even when the call is going to be refused.
  fake_debugger_jvmti->callbacks = callbacks;
  return fake_debugger_jvmti->callbacks_error;
}

jvmtiError JNICALL FakeDebuggerSetEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode,
                                                        jvmtiEvent event, jthread, ...) {
  // A refusal returns before anything is recorded, so the list stays empty in the row where events
  // are refused.
  if (fake_debugger_jvmti->events_error != JVMTI_ERROR_NONE) {
    return fake_debugger_jvmti->events_error;
  }
  // Requests to disable an event succeed but leave no trace in the list.
  if (mode == JVMTI_ENABLE) fake_debugger_jvmti->enabled.push_back(event);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeDebuggerDisposeEnvironment(jvmtiEnv*) { return JVMTI_ERROR_NONE; }

TEST_CASE("The debugger's start re-enables every event with Breakpoint, or logs the refusal") {
  // The table starts zeroed, so a JVMTI function that is not filled in below is a null pointer,
  // and calling it would crash the test.
  jvmtiInterface_1_ functions = {};
  functions.GetSystemProperty = FakeDebuggerGetSystemProperty;
  functions.GetSystemProperties = FakeDebuggerGetSystemProperties;
  functions.Deallocate = FakeDebuggerDeallocate;
  functions.GetPotentialCapabilities = FakeDebuggerPotentialCapabilities;
  functions.AddCapabilities = FakeDebuggerAddCapabilities;
  functions.SetEventCallbacks = FakeDebuggerSetEventCallbacks;
  functions.SetEventNotificationMode = FakeDebuggerSetEventNotificationMode;
  functions.DisposeEnvironment = FakeDebuggerDisposeEnvironment;
  // The C++ environment type calls through its function table, so pointing it at this table is
  // enough to make a fake.
  _jvmtiEnv env;
  env.functions = &functions;

  struct Row {
    const char* name;
    FakeDebuggerJvmti fake;
    std::vector<std::string> errors;
    std::vector<int32_t> enabled;
    bool agent;
  };
  const std::map<std::string, std::string> wanted = {
      {"com.vornel.zuvo.enable", "true"}, {"com.vornel.zuvo.disabled_override", "true"}};
  // Each refusing fake is a copy of the good one with a single change, so a row fails for one
  // reason only.
  FakeDebuggerJvmti ok;
  ok.properties = wanted;
  FakeDebuggerJvmti lacking = ok;
  lacking.lacks_capability = true;
  FakeDebuggerJvmti no_callbacks = ok;
  no_callbacks.callbacks_error = JVMTI_ERROR_INTERNAL;
  FakeDebuggerJvmti no_events = ok;
  no_events.events_error = JVMTI_ERROR_WRONG_PHASE;
  // The started row expects the three events set beforehand plus 62, Breakpoint. The numbers in
  // the messages are the JVMTI codes: 113 is JVMTI_ERROR_INTERNAL and 112 is
  // JVMTI_ERROR_WRONG_PHASE.
  const std::vector<Row> rows = {
      {"started", ok, {}, {55, 56, 50, 62}, true},
      {"a capability missing", lacking,
       {"E JVM lacks required JVMTI capability",
        "E Failed to obtain JVMTI capabilities for Vespr Debugger"},
       {}, false},
      {"callbacks refused", no_callbacks,
       {"E Failed to set event callbacks with error: 113",
        "E Failed to register breakpoint callback for Vespr Debugger"},
       {}, false},
      {"events refused", no_events,
       {"E Failed to set event notification mode with error: 112",
        "E Failed to enable JVMTI_EVENT_BREAKPOINT notification for Vespr Debugger"},
       {}, false},
  };
  for (const Row& row : rows) {
    CAPTURE(row.name);
    // A copy, because the rows are const and the fake writes down what it sees.
    FakeDebuggerJvmti fake = row.fake;
    fake_debugger_jvmti = &fake;
    // The missing capability is logged in two lines, and the first does not come from
    // debugger_enabling.cc, so persistent_data.cc is recorded as well.
    testing::LogRecords records({"debugger_enabling.cc", "persistent_data.cc"});
    {
      PersistentData data(&env, nullptr);
      // Stands for the events the monitoring agent had enabled before, so the test can see that
      // they are enabled again ahead of Breakpoint.
      data.enabled_events_ = {55, 56, 50};
      data.MaybeEnableVesprDebugger();
      // True in the refused rows too, since the environment is set before anything can fail.
      EXPECT(zuvo::jvmti() == &env);
      EXPECT_EQ(fake.enabled, row.enabled);
      EXPECT_EQ(data.debugger_agent_ != nullptr, row.agent);
      EXPECT_EQ(data.debugger_internals_ != nullptr, row.agent);
      // Without the property the callbacks monitor gets 5000 ms.
      zuvo::CallbacksMonitor* monitor = zuvo::CallbacksMonitor::GetInstance();
      // The value -1 stands for no monitor, which lets one comparison cover the started and the
      // refused rows.
      EXPECT_EQ(monitor != nullptr ? monitor->max_callback_time_ms() : -1, row.agent ? 5000 : -1);
      EXPECT_EQ(zuvo::statCaptureTime != nullptr, row.agent);
      if (row.agent) {
        EXPECT((fake.callbacks != nullptr && fake.callbacks->Breakpoint == &OnBreakpoint));
      }
      // In the refused rows this returns at once, and the checks below hold because nothing was
      // created. In the started row they need the worker not to be running, or the monitor would
      // be left in place.
      UnloadDebugger(&data);
      EXPECT(data.debugger_agent_ == nullptr);
      EXPECT(zuvo::CallbacksMonitor::GetInstance() == nullptr);
      EXPECT(zuvo::statCaptureTime == nullptr);
    }
    std::vector<std::string> errors;
    for (const std::string& line : records.Take()) {
      // INFO and WARNING lines are dropped, so only errors are compared, in the order they were
      // logged.
      if (line.rfind("E ", 0) == 0) errors.push_back(line);
    }
    EXPECT_EQ(errors, row.errors);
    // The start sets this process-wide flag and UnloadDebugger does not clear it, so it is put
    // back before the next row.
    FLAGS_zuvo_use_system_class_loader = false;
  }
  // The environment and the fakes are locals of this test case, so both global pointers would
  // dangle in the tests that run after it.
  zuvo::set_jvmti(nullptr);
  fake_debugger_jvmti = nullptr;
}

}  // namespace
}  // namespace vurevured_java_agent
