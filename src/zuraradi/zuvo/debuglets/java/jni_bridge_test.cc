// The hub bridge over the tests' recording Java hub client (testdata/), in the binary's JVM.
#include "zuraradi/zuvo/debuglets/java/jni_bridge.h"

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent_thread.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// The recording hub's static settings.
void SetHubInt(const char* field, jint value) {
  JNIEnv* env = jni();
  jclass klass = testing::RecordingHubClientClass();
  // "I" is the JNI signature of int, so `field` must name a static int of the Java class.
  env->SetStaticIntField(klass, env->GetStaticFieldID(klass, field, "I"), value);
}

// Reads a setting back after the hub has changed it: "transmitFailures" goes down by one with each
// refused send.
jint HubInt(const char* field) {
  JNIEnv* env = jni();
  jclass klass = testing::RecordingHubClientClass();
  return env->GetStaticIntField(klass, env->GetStaticFieldID(klass, field, "I"));
}

void SetHubBool(const char* field, bool value) {
  JNIEnv* env = jni();
  jclass klass = testing::RecordingHubClientClass();
  // "Z" is the JNI signature of boolean.
  env->SetStaticBooleanField(klass, env->GetStaticFieldID(klass, field, "Z"), value);
}

bool CallHubStaticBool(const char* method) {
  JNIEnv* env = jni();
  jclass klass = testing::RecordingHubClientClass();
  const bool result =
      env->CallStaticBooleanMethod(klass, env->GetStaticMethodID(klass, method, "()Z"));
  // With a Java exception pending, most JNI calls are not allowed and `result` means nothing, so
  // the test stops here.
  REQUIRE_FALSE(env->ExceptionCheck());
  return result;
}

void CallHubStaticVoid(const char* method) {
  JNIEnv* env = jni();
  jclass klass = testing::RecordingHubClientClass();
  // "()V" is a method without arguments or result; the name must be that of a static method.
  env->CallStaticVoidMethod(klass, env->GetStaticMethodID(klass, method, "()V"));
  REQUIRE_FALSE(env->ExceptionCheck());
}

// A bridge over a new recording hub client, which the test can inspect.
class BridgeOnTestHub {
 public:
  // The lambdas only capture `this` here and run when the bridge is used. No hub client exists
  // until a test calls Bind, which reaches MakeClient, so a test must bind before it asks for
  // Calls.
  BridgeOnTestHub()
      : bridge_(
            [this] { return MakeClient(); },
            [](const BreakpointModel& model) {
              // Final updates carry one byte, interim ones two.
              return SerializedBreakpoint{"v2proto", model.id, model.is_final_state ? "F" : "II"};
            },
            [this](const SerializedBreakpoint& serialized) { return Parse(serialized); }) {
    DebuggerTestEnv();
    // The bridge reaches the hub class and the class of its list results through these proxies, so
    // both must be bound before its first Java call.
    for (bool (*bind)(jobject) :
         {jniproxy::BindHubClientWithClassLoader,
          jniproxy::BindHubClient_ListActiveBreakpointsResultWithClassLoader}) {
      REQUIRE(bind(GetSystemClassLoader()));
    }
    // The hub's settings are static Java fields and outlive this object, hence a reset at both
    // ends of its life.
    ResetHub();
  }
  ~BridgeOnTestHub() {
    ResetHub();
    // Deletes the reference held by this class alone. The bridge has its own, which goes when
    // `bridge_` is destroyed after this body.
    if (client_ != nullptr) jni()->DeleteGlobalRef(client_);
  }

  JniBridge& bridge() { return bridge_; }
  // The calls the hub client recorded, "[isEnabled, shutdown]".
  std::string Calls() {
    JNIEnv* env = jni();
    jclass klass = testing::RecordingHubClientClass();
    // `calls` belongs to the object, not to the class, so this shows what the client of the latest
    // Bind recorded. Java's List prints as "[]" when empty, which tests use to check that no call
    // was recorded.
    JniLocalRef list(
        env->GetObjectField(client_, env->GetFieldID(klass, "calls", "Ljava/util/List;")));
    return jniproxy::Object()->toString(list.get()).Release();
  }
  std::vector<std::string> parsed_formats;

 private:
  static void ResetHub() {
    JNIEnv* env = jni();
    jclass klass = testing::RecordingHubClientClass();
    env->CallStaticVoidMethod(klass, env->GetStaticMethodID(klass, "reset", "()V"));
    REQUIRE_FALSE(env->ExceptionCheck());
  }

  JniLocalRef MakeClient() {
    JniLocalRef client = testing::NewRecordingHubClient();
    if (client_ != nullptr) jni()->DeleteGlobalRef(client_);
    // Two references to one object: the local one is returned to the bridge, the global one stays
    // here so that Calls can read the object later. A second Bind drops the reference to the
    // earlier client.
    client_ = jni()->NewGlobalRef(client.get());
    return client;
  }

  // "id:<id>" is a breakpoint, "noid" one without an id, anything else unreadable.
  std::unique_ptr<BreakpointModel> Parse(const SerializedBreakpoint& serialized) {
    // Recorded before the data is examined, so elements that turn out unreadable are counted too.
    parsed_formats.push_back(serialized.format);
    if (serialized.data == "noid") return std::make_unique<BreakpointModel>();
    // A search backwards from position 0 can match only at the start, which makes this a prefix
    // test: "id:bp7" passes and substr(3) leaves "bp7".
    if (serialized.data.rfind("id:", 0) != 0) return nullptr;
    return BreakpointBuilder().set_id(serialized.data.substr(3)).build();
  }

  jobject client_ = nullptr;
  JniBridge bridge_;
};

// The final flag also sets the length of the serialized data, so a recorded call ending in 1 was a
// final update and one ending in 2 an interim one.
std::unique_ptr<BreakpointModel> Update(const std::string& id, bool is_final) {
  return BreakpointBuilder().set_id(id).set_is_final_state(is_final).build();
}

TEST_CASE("The transmit queue takes 100 updates and drops the 101st (JVM)") {
  ScopedLocalFrame frame(16);
  BridgeOnTestHub hub;
  ::testing::LogRecords log({"transmit_queue.h"});
  EXPECT_FALSE(hub.bridge().HasPendingMessages());
  // Queueing makes no Java call, so the queue can be filled before Bind; only the transmit needs
  // the hub client.
  hub.bridge().EnqueueBreakpointUpdate(Update("b0", false));
  EXPECT(hub.bridge().HasPendingMessages());
  // With b0 already queued, b1 to b99 bring the queue to exactly 100, still without a log line.
  for (int i = 1; i < 100; ++i)
    hub.bridge().EnqueueBreakpointUpdate(Update("b" + std::to_string(i), false));
  EXPECT(log.Take().empty());
  hub.bridge().EnqueueBreakpointUpdate(Update("b100", false));
  EXPECT(log.Take() ==
         std::vector<std::string>{"E Transmission queue is full, discarding new item..."});
  REQUIRE(hub.bridge().Bind(nullptr));
  hub.bridge().TransmitBreakpointUpdates();
  const std::string calls = hub.Calls();
  // Recorded calls end in the id and the data length, so this finds the last accepted update, b99,
  // with its two interim bytes.
  EXPECT(calls.find("b99 2") != std::string::npos);
  EXPECT(calls.find("b100") == std::string::npos);
  EXPECT_FALSE(hub.bridge().HasPendingMessages());
}

TEST_CASE("Final updates are all kept past the bound that drops interim ones (JVM)") {
  // Hundreds of breakpoints made final at once, behind a queue that interim updates fill.
  ScopedLocalFrame frame(16);
  BridgeOnTestHub hub;
  ::testing::LogRecords log({"transmit_queue.h"});
  for (int i = 0; i < 100; ++i)
    hub.bridge().EnqueueBreakpointUpdate(Update("i" + std::to_string(i), false));
  // These ids differ from the interim ones, so no final update displaces a queued one: the queue
  // grows to 400 items and nothing is logged.
  for (int i = 0; i < 300; ++i)
    hub.bridge().EnqueueBreakpointUpdate(Update("f" + std::to_string(i), true));
  EXPECT(log.Take().empty());
  // The bound still holds for interim updates while the queue is past it.
  hub.bridge().EnqueueBreakpointUpdate(Update("late", false));
  EXPECT(log.Take() ==
         std::vector<std::string>{"E Transmission queue is full, discarding new item..."});
  REQUIRE(hub.bridge().Bind(nullptr));
  hub.bridge().TransmitBreakpointUpdates();
  const std::string calls = hub.Calls();
  for (int i = 0; i < 300; ++i) {
    CAPTURE(i);
    // The trailing " 1" also closes the id: "f1 1" cannot be found inside "f10 1".
    EXPECT(calls.find("v2proto f" + std::to_string(i) + " 1") != std::string::npos);
  }
  EXPECT(calls.find("i99 2") != std::string::npos);
  EXPECT(calls.find("late") == std::string::npos);
  EXPECT_FALSE(hub.bridge().HasPendingMessages());
}

TEST_CASE("An update the hub always refuses is sent 10 times, then dropped (JVM)") {
  ScopedLocalFrame frame(16);
  BridgeOnTestHub hub;
  REQUIRE(hub.bridge().Bind(nullptr));
  ::testing::LogRecords log({"transmit_queue.h"});
  ::testing::LogRecords bridge_log({"jni_bridge.cc"});
  // Far more refusals than the attempts of one update, so the hub never accepts during this test.
  SetHubInt("transmitFailures", 1000);
  // A final update passes the bound on queue length, but the limit on attempts applies to it as
  // well.
  hub.bridge().EnqueueBreakpointUpdate(Update("b1", true));
  for (int call = 1; call <= 10; ++call) {
    CAPTURE(call);
    hub.bridge().TransmitBreakpointUpdates();
    EXPECT_EQ(HubInt("transmitFailures"), 1000 - call);  // one send per call
    // Each failed round puts the update back, so it is pending after calls 1 to 9. After the tenth
    // failure the queue discards it instead.
    EXPECT_EQ(hub.bridge().HasPendingMessages(), call < 10);
  }
  EXPECT(log.Take() ==
         std::vector<std::string>{"E Item retry count exceeded maximum, discarding..."});
  // The failing sends are reported once, when they start failing.
  EXPECT(bridge_log.Take() ==
         std::vector<std::string>{"E Could not write the update of breakpoint b1 to the hub; "
                                  "trying again, 10 attempts at most for each update"});
  // An eleventh round finds nothing to send, so the counter stays at 1000 - 10 = 990.
  hub.bridge().TransmitBreakpointUpdates();
  EXPECT_EQ(HubInt("transmitFailures"), 990);
  // The refusals were Java exceptions; none may be left pending on this thread.
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("A failed update goes behind the others and is sent after them (JVM)") {
  ScopedLocalFrame frame(16);
  BridgeOnTestHub hub;
  REQUIRE(hub.bridge().Bind(nullptr));
  for (const char* id : {"A", "B", "C"}) hub.bridge().EnqueueBreakpointUpdate(Update(id, true));
  // A single refusal, which falls on A because it is at the head of the queue.
  SetHubInt("transmitFailures", 1);
  ::testing::LogRecords log({"jni_bridge.cc"});
  // The round ends at the failure of A, so B and C are not tried although the hub would accept
  // them now. A refused send is not recorded, hence the empty list of calls.
  hub.bridge().TransmitBreakpointUpdates();
  EXPECT_EQ(hub.Calls(), "[]");
  EXPECT(hub.bridge().HasPendingMessages());
  EXPECT(log.Take() ==
         std::vector<std::string>{"E Could not write the update of breakpoint A to the hub; "
                                  "trying again, 10 attempts at most for each update"});
  // A was put back behind B and C, so this round sends B, C and then A.
  hub.bridge().TransmitBreakpointUpdates();
  EXPECT_EQ(hub.Calls(),
            "[transmitBreakpointUpdate v2proto B 1, transmitBreakpointUpdate v2proto C 1, "
            "transmitBreakpointUpdate v2proto A 1]");
  // Three sends succeed but one line is logged: the first success clears the failing flag.
  EXPECT(log.Take() == std::vector<std::string>{"I Breakpoint updates are written to the hub again"});
}

TEST_CASE("A final update drops the queued interim updates of its breakpoint (JVM)") {
  ScopedLocalFrame frame(16);
  BridgeOnTestHub hub;
  REQUIRE(hub.bridge().Bind(nullptr));
  hub.bridge().EnqueueBreakpointUpdate(Update("b1", false));
  hub.bridge().EnqueueBreakpointUpdate(Update("b2", false));
  hub.bridge().EnqueueBreakpointUpdate(Update("b1", false));
  // Removes both queued interim updates of b1 and leaves b2 in its place. Of the five updates
  // queued in this test, three are sent: b2, the final b1 and the interim b1 that follows it.
  hub.bridge().EnqueueBreakpointUpdate(Update("b1", true));
  hub.bridge().EnqueueBreakpointUpdate(Update("b1", false));  // after the final: kept
  hub.bridge().TransmitBreakpointUpdates();
  EXPECT_EQ(hub.Calls(),
            "[transmitBreakpointUpdate v2proto b2 2, transmitBreakpointUpdate v2proto b1 1, "
            "transmitBreakpointUpdate v2proto b1 2]");
}

TEST_CASE("Listing: a timeout reads nothing more; bad elements are logged and skipped (JVM)") {
  ScopedLocalFrame frame(32);
  BridgeOnTestHub hub;
  REQUIRE(hub.bridge().Bind(nullptr));
  JNIEnv* env = jni();
  jclass result_class = testing::RecordingHubClientClass();
  jfieldID reads = env->GetStaticFieldID(result_class, "contentReads", "I");
  // Zeroed here so that the count checked below comes from the timed-out call alone.
  env->SetStaticIntField(result_class, reads, 0);
  std::vector<std::unique_ptr<BreakpointModel>> breakpoints;
  // An entry from before the call, to show that the output is cleared even when no list arrives.
  breakpoints.push_back(Update("stale", false));

  SetHubBool("listTimeout", true);
  EXPECT(hub.bridge().ListActiveBreakpoints(&breakpoints) == HubResult::kTimeout);
  EXPECT(breakpoints.empty());
  // On a timeout the bridge returns before it asks for the format or the elements.
  EXPECT_EQ(env->GetStaticIntField(result_class, reads), 0);
  SetHubBool("listTimeout", false);

  ::testing::LogRecords log({"jni_bridge.cc"});
  // The recording hub's default list: {1, 0, 2} (unreadable) and an empty element (unreadable).
  EXPECT(hub.bridge().ListActiveBreakpoints(&breakpoints) == HubResult::kSuccess);
  // Unreadable elements do not make the call fail: it succeeds with an empty list and one log line
  // for each of them.
  EXPECT(breakpoints.empty());
  EXPECT(log.Take() == std::vector<std::string>{
                          "E Breakpoint could not be deserialized: element 1 of 2 in the list",
                          "E Breakpoint could not be deserialized: element 2 of 2 in the list"});

  // A list of an element without id, one that does not parse, and a good one.
  JavaClass byte_array;
  // "[B" is the JNI name of byte[], so the array built from it is a byte[][], as the "[[B" field
  // set below requires.
  REQUIRE(byte_array.FindWithJNI("[B"));
  JniLocalRef elements(env->NewObjectArray(3, byte_array.get(), nullptr));
  const char* const kData[] = {"noid", "junk", "id:bp7"};
  for (int i = 0; i < 3; ++i) {
    JniLocalRef bytes = JniToByteArray(kData[i]);
    env->SetObjectArrayElement(static_cast<jobjectArray>(elements.get()), i, bytes.get());
  }
  jclass hub_class = testing::RecordingHubClientClass();
  env->SetStaticObjectField(hub_class, env->GetStaticFieldID(hub_class, "listElements", "[[B"),
                            elements.get());
  JniLocalRef format = JniToJavaString("v2proto");
  env->SetStaticObjectField(hub_class,
                            env->GetStaticFieldID(hub_class, "listFormat", "Ljava/lang/String;"),
                            format.get());
  // Drops the formats recorded while the default list was parsed, so that the count below covers
  // this list only.
  hub.parsed_formats.clear();
  EXPECT(hub.bridge().ListActiveBreakpoints(&breakpoints) == HubResult::kSuccess);
  REQUIRE_EQ(breakpoints.size(), 1u);
  EXPECT_EQ(breakpoints[0]->id, "bp7");
  // The parser saw all three elements, "junk" and "noid" included, each with the one format of the
  // list.
  EXPECT(hub.parsed_formats == std::vector<std::string>(3, "v2proto"));
  // The lines follow the order of the list. "noid" parses and fails on its empty id; "junk", at
  // index 1, is reported as element 2 of 3.
  EXPECT(log.Take() ==
         std::vector<std::string>{"E Missing ID in breakpoint definition",
                                  "E Breakpoint could not be deserialized: element 2 of 3 in "
                                  "the list"});

  SetHubBool("failing", true);
  EXPECT(hub.bridge().ListActiveBreakpoints(&breakpoints) == HubResult::kFail);
  // The bp7 of the previous call is gone: a failed call also leaves the output empty.
  EXPECT(breakpoints.empty());
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_CASE("A hub that stops answering is logged once with its reason, and again when it answers (JVM)") {
  ScopedLocalFrame frame(32);
  BridgeOnTestHub hub;
  REQUIRE(hub.bridge().Bind(nullptr));
  ::testing::LogRecords log({"jni_bridge.cc"});
  std::vector<std::unique_ptr<BreakpointModel>> breakpoints;
  DebuggeeLabels labels;
  labels.Set("module", "billing");
  bool enabled = false;
  // The text in parentheses is the toString of the Java exception: its class name, a colon and its
  // message.
  const std::vector<std::string> refused = {
      "E Could not list the breakpoints of the hub (java.lang.IllegalStateException: list "
      "refused); asking it again until it answers"};
  // The second round shows that an answer rearms the logging, since the same failure is reported
  // again. The rounds also end differently: round 0 with a timeout, round 1 with a list.
  for (int round = 0; round < 2; ++round) {
    CAPTURE(round);
    SetHubBool("listFailing", true);
    EXPECT(hub.bridge().ListActiveBreakpoints(&breakpoints) == HubResult::kFail);
    EXPECT(log.Take() == refused);
    // The registration that follows fails too, and so do the next lists: no more lines.
    SetHubBool("failing", true);
    EXPECT_FALSE(hub.bridge().RegisterDebuggee(&enabled, labels));
    EXPECT(hub.bridge().ListActiveBreakpoints(&breakpoints) == HubResult::kFail);
    EXPECT(log.Take().empty());
    SetHubBool("failing", false);
    SetHubBool("listFailing", false);
    // Succeeds, but does not end the run of failures; the list call below does, and logs it.
    EXPECT(hub.bridge().RegisterDebuggee(&enabled, labels));
    SetHubBool("listTimeout", round == 0);
    EXPECT(hub.bridge().ListActiveBreakpoints(&breakpoints) ==
           (round == 0 ? HubResult::kTimeout : HubResult::kSuccess));
    // The answer's own lines (its unreadable elements) come after it.
    const std::vector<std::string> answered = log.Take();
    REQUIRE_FALSE(answered.empty());
    // In round 0 this line stands alone, as a timeout reads no elements. In round 1 others follow
    // it, so only the first is compared.
    EXPECT_EQ(answered[0], "I The hub answers again: its breakpoints are listed");
    SetHubBool("listTimeout", false);
  }
  // A registration that fails first is the one logged.
  SetHubBool("failing", true);
  // Round 1 ended with an answered list, so the flag is clear and this failure starts a new run.
  EXPECT_FALSE(hub.bridge().RegisterDebuggee(&enabled, labels));
  EXPECT(log.Take() == std::vector<std::string>{
                           "E Could not list the breakpoints of the hub "
                           "(java.lang.IllegalStateException: registerDebuggee billing refused); "
                           "asking it again until it answers"});
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("Registration, enabling and canaries report the hub's answers (JVM)") {
  ScopedLocalFrame frame(32);
  BridgeOnTestHub hub;
  REQUIRE(hub.bridge().Bind(nullptr));
  DebuggeeLabels labels;
  labels.Set("module", "billing");
  bool enabled = false;
  EXPECT(hub.bridge().RegisterDebuggee(&enabled, labels));
  EXPECT(enabled);
  EXPECT(hub.bridge().IsEnabled(&enabled));
  EXPECT(enabled);
  EXPECT(hub.bridge().RegisterBreakpointCanary("c1"));
  EXPECT(hub.bridge().ApproveBreakpointCanary("c1"));
  // Each call reaches the hub once and in order, and the label's value arrives with the
  // registration.
  EXPECT_EQ(hub.Calls(),
            "[registerDebuggee billing, isEnabled, registerBreakpointCanary c1, "
            "approveBreakpointCanary c1]");

  ::testing::LogRecords log({"jni_utils.h"});
  SetHubBool("failing", true);
  EXPECT_FALSE(hub.bridge().RegisterDebuggee(&enabled, labels));
  // `enabled` was true from the calls above, so the failed registration must have cleared it.
  EXPECT_FALSE(enabled);
  // Set back to true so that the next check shows IsEnabled clearing it, not a leftover false.
  enabled = true;
  EXPECT_FALSE(hub.bridge().IsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  // Registration and IsEnabled return their failures without calling LogException; the two canary
  // calls below do call it, which gives the two lines.
  EXPECT(log.Take().empty());
  EXPECT_FALSE(hub.bridge().RegisterBreakpointCanary("c2"));
  EXPECT_FALSE(hub.bridge().ApproveBreakpointCanary("c2"));
  const std::vector<std::string> lines = log.Take();
  REQUIRE_EQ(lines.size(), 2u);
  // A search from position 0 that returns 0 is a prefix match, so whatever follows the message in
  // the line is left open.
  EXPECT_EQ(lines[0].rfind("E HubClient.registerBreakpointCanary: "
                           "java.lang.IllegalStateException: registerBreakpointCanary c2 refused",
                           0),
            0u);
  EXPECT_EQ(lines[1].rfind("E HubClient.approveBreakpointCanary: ", 0), 0u);
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("Shutdown stops the hub client, and Bind is refused after it (JVM)") {
  ScopedLocalFrame frame(16);
  BridgeOnTestHub hub;
  REQUIRE(hub.bridge().Bind(nullptr));
  hub.bridge().Shutdown();
  // Shutdown passes through to the Java client once, and Bind by itself records no call.
  EXPECT_EQ(hub.Calls(), "[shutdown]");
  ::testing::LogRecords log({"jni_bridge.cc"});
  // Refused by the shutdown flag before the factory is asked for a client.
  EXPECT_FALSE(hub.bridge().Bind(nullptr));
  EXPECT(log.Take() == std::vector<std::string>{"E Bind not allowed after Shutdown"});
}

TEST_CASE("Shutdown stops a hub that waits for the send in flight without holding the bridge's "
          "lock (JVM)") {
  ScopedLocalFrame frame(16);
  BridgeOnTestHub hub;
  REQUIRE(hub.bridge().Bind(nullptr));
  // The send stays in flight until the hub's shutdown begins, and the hub's shutdown waits until
  // the sending thread has finished its round, which takes the bridge's lock once the send returns.
  SetHubBool("blockingShutdown", true);
  SetHubBool("shutdownAwaitsRoundEnd", true);
  hub.bridge().EnqueueBreakpointUpdate(Update("A", true));
  JvmtiAgentThread sender;
  REQUIRE(sender.Start("bridge_test_sender", [&hub] {
    hub.bridge().TransmitBreakpointUpdates();
    // Reached only after TransmitBreakpointUpdates has taken the bridge's lock again and released
    // it. If Shutdown held that lock while the hub waits for this signal, neither thread could go
    // on.
    CallHubStaticVoid("endTransmissionRound");
  }));
  bool in_flight = false;
  // The number of polls is bounded, so a send that never starts fails the REQUIRE below instead of
  // hanging the test.
  for (int i = 0; i < 6000 && !in_flight; ++i) {
    in_flight = CallHubStaticBool("isTransmitInFlight");
    if (!in_flight) sender.Sleep(10);
  }
  REQUIRE(in_flight);
  // Called only once the send is known to be in flight; an earlier Shutdown would not meet the
  // case under test.
  hub.bridge().Shutdown();
  // The sender uses `hub` by reference, so it must have ended before the last checks and before
  // `hub` is destroyed.
  sender.Join();
  // A lock held around either Java call would have stalled the other side, which records so.
  EXPECT_EQ(hub.Calls(), "[transmitBreakpointUpdate v2proto A 1, shutdown]");
  EXPECT_FALSE(hub.bridge().HasPendingMessages());
}

TEST_CASE("Debuggee labels become a Java map, empty ones an empty map (JVM)") {
  ScopedLocalFrame frame(16);
  DebuggerTestEnv();
  DebuggeeLabels labels;
  JniLocalRef empty = labels.Get();
  REQUIRE(empty != nullptr);
  EXPECT_EQ(jniproxy::Object()->toString(empty.get()).GetData(), "{}");
  labels.Set("b", "2");
  labels.Set("a", "\xF0\x9F\x98\x80");
  // Replaces the "2" set above: the map holds one entry for each name.
  labels.Set("b", "3");
  JniLocalRef map = labels.Get();
  // The value of `a` goes in as four bytes of UTF-8 and comes back as six: JNI's modified UTF-8
  // writes a character outside the basic plane as two surrogates of three bytes each. `a` is
  // printed before `b` although `b` was set first.
  EXPECT_EQ(jniproxy::Object()->toString(map.get()).GetData(), "{a=\xED\xA0\xBD\xED\xB8\x80, b=3}");
}

}  // namespace
}  // namespace zuraradi::zuvo
