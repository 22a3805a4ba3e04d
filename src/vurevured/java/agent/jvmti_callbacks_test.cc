// JVMTI callbacks reached directly: method-ID creation against a scripted tool interface, and the
// resource-exhaustion reports of the loaded agent.
#include "vurevured/java/agent/jvmti_callbacks.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/profile_monitor.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

// Script and tally for the fakes below: each fake returns its error field when that is set, and
// otherwise allocates what a caller must release. The two counters let a test compare what was
// handed out with what came back.
struct CallbackScript {
  jvmtiError methods_error = JVMTI_ERROR_NONE;
  jvmtiError signature_error = JVMTI_ERROR_NONE;
  int allocated = 0;
  int deallocated = 0;
};

// JVMTI functions are plain C function pointers with no room for user data, so the fakes find
// their script here. It points at a local of the running case and must be set before a fake is
// called.
CallbackScript* callback_script = nullptr;

// Uses malloc because FakeDeallocate releases with free; memory handed out any other way would
// break that pair and the count.
unsigned char* Allocate(size_t bytes) {
  ++callback_script->allocated;
  return static_cast<unsigned char*>(malloc(bytes));
}

jvmtiError JNICALL FakeGetClassMethods(jvmtiEnv*, jclass, jint* count, jmethodID** methods) {
  // Fails before allocating, so a failed call leaves nothing to release and both counters
  // unchanged.
  if (callback_script->methods_error != JVMTI_ERROR_NONE) return callback_script->methods_error;
  *count = 2;
  *methods = reinterpret_cast<jmethodID*>(Allocate(2 * sizeof(jmethodID)));
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeGetClassSignature(jvmtiEnv*, jclass, char** signature, char** generic) {
  if (generic != nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;  // never asked for
  // With both errors set, as in the INVALID_CLASS and WRONG_PHASE case, neither fake allocates and
  // the counters stay at 0.
  if (callback_script->signature_error != JVMTI_ERROR_NONE) return callback_script->signature_error;
  *signature = reinterpret_cast<char*>(Allocate(16));
  // Nine characters and the terminator take 10 of the 16 bytes; a longer name needs a larger
  // allocation above.
  strcpy(*signature, "Lcom/x/Y;");
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL FakeDeallocate(jvmtiEnv*, unsigned char* memory) {
  ++callback_script->deallocated;
  free(memory);
  return JVMTI_ERROR_NONE;
}

TEST_CASE("CreateJMethodIDsForClass reports failures other than an unprepared class and the "
          "VM's end") {
  // Entries not filled in stay null, so code under test that starts using another JVMTI function
  // crashes here until a fake is added for it.
  jvmtiInterface_1_ functions = {};
  functions.GetClassMethods = FakeGetClassMethods;
  functions.GetClassSignature = FakeGetClassSignature;
  functions.Deallocate = FakeDeallocate;
  _jvmtiEnv jvmti;
  jvmti.functions = &functions;
  struct Case {
    jvmtiError methods_error;
    jvmtiError signature_error;
    std::vector<std::string> logs;
    bool go_on = true;  // worth trying the next class
  };
  // The expected texts carry the numeric JVMTI codes: 21 is JVMTI_ERROR_INVALID_CLASS and 112 is
  // JVMTI_ERROR_WRONG_PHASE. An unprepared class is silent yet lets the caller go on, while
  // WRONG_PHASE from GetClassMethods is silent and stops it.
  for (const Case& c :
       {Case{JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, {}},
        Case{JVMTI_ERROR_CLASS_NOT_PREPARED, JVMTI_ERROR_NONE, {}},
        Case{JVMTI_ERROR_INVALID_CLASS, JVMTI_ERROR_NONE,
             {"E Failed to create method IDs for methods in class Lcom/x/Y; with error: 21"}},
        Case{JVMTI_ERROR_INVALID_CLASS, JVMTI_ERROR_WRONG_PHASE,
             {"E Failed to create method IDs for methods in class with error 21 and failed to "
              "GetClassSignature with error 112"}},
        // A signal ended the VM while the agent went through the loaded classes.
        Case{JVMTI_ERROR_WRONG_PHASE, JVMTI_ERROR_WRONG_PHASE, {}, false}}) {
    CAPTURE(c.methods_error);
    CAPTURE(c.signature_error);
    CallbackScript s;
    s.methods_error = c.methods_error;
    s.signature_error = c.signature_error;
    callback_script = &s;
    testing::LogRecords records({"jvmti_callbacks.cc"});
    // The class handle is a made-up value, which works because the fakes ignore their class
    // argument.
    EXPECT_EQ(CreateJMethodIDsForClass(&jvmti, reinterpret_cast<jclass>(0x10)), c.go_on);
    EXPECT_EQ(records.Take(), c.logs);
    EXPECT_EQ(s.deallocated, s.allocated);  // the method list and the signature are released
  }
}

TEST_CASE("JVM: resource exhaustion reports the heap, then the threads, each by its own bit") {
  // Brings up the JVM with the agent first, since the callback does nothing without the agent's
  // state.
  AgentJvmEnv();
  struct Case {
    jint flags;
    std::vector<std::string> logs;
  };
  // The flags are a bit set, so one call can yield two lines, heap before threads. The general
  // out-of-memory bit adds no line of its own: alone it logs nothing, and with the heap bit only
  // the heap line appears.
  for (const Case& c :
       {Case{JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR, {}},
        Case{JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP,
             {"E JVM heap exhausted: no room"}},
        Case{JVMTI_RESOURCE_EXHAUSTED_THREADS, {"E Unable to create thread: no room"}},
        Case{JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP | JVMTI_RESOURCE_EXHAUSTED_THREADS,
             {"E JVM heap exhausted: no room", "E Unable to create thread: no room"}}}) {
    CAPTURE(c.flags);
    testing::LogRecords records({"jvmti_callbacks.cc"});
    OnResourceExhausted(nullptr, nullptr, c.flags, nullptr, "no room");
    EXPECT_EQ(records.Take(), c.logs);
  }
}

TEST_CASE("JVM: VM init leaves the start-up method IDs to their own thread only while nothing "
          "walks stacks") {
  AgentJvmEnv();
  jvmtiEnv* jvmti = PersistentData::GetData()->jvmti_;
  enum class Cpu { kNone, kRunning, kStopped };
  struct Case {
    const char* what;
    Cpu cpu;
    bool continuous;
    bool native_heapz;
    int32_t on_exit_dump;
    bool walks;
  };
  // The last two rows differ only in the on-exit dump: enabling native heap profiles does not
  // count by itself, as they then wait for a Java call, but an on-exit dump of them makes VM init
  // start them.
  const Case cases[] = {
      {"nothing", Cpu::kNone, false, false, PersistentData::kNone, false},
      {"a CPU profile started before VM init", Cpu::kRunning, false, false,
       PersistentData::kNone, true},
      {"a CPU profile stopped before VM init", Cpu::kStopped, false, false,
       PersistentData::kNone, false},
      {"the continuous profile", Cpu::kNone, true, false, PersistentData::kNone, true},
      {"native heap profiles for the on-exit dump", Cpu::kNone, false, true,
       PersistentData::kNative, true},
      {"native heap profiles a Java call starts", Cpu::kNone, false, true,
       PersistentData::kNone, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // A separate state for each case, so the settings below don't touch those of the loaded agent.
    PersistentData data(nullptr, nullptr);  // disposes of no environment
    // Keeps Java heap sampling out of the answer, leaving each row to its own setting.
    data.heapz_type_ = PersistentData::kDisabled;
    data.profile_monitor_ = new ProfileMonitor(jvmti, 64);  // the data's to delete
    // REQUIRE rather than EXPECT: if the profile did not start, the running and stopped rows would
    // test nothing.
    if (c.cpu != Cpu::kNone) REQUIRE(data.profile_monitor_->Start(100, 1, nullptr));
    if (c.cpu == Cpu::kStopped) data.profile_monitor_->Stop();
    data.continuous_profile_ = c.continuous;
    data.native_heapz_ = c.native_heapz;
    data.dump_heapz_on_exit_ = c.on_exit_dump;
    EXPECT_EQ(WalksStacksFromVmInit(data), c.walks);
    // Stopped only after the check, which needs it running, and before `data` goes out of scope
    // and deletes the monitor.
    if (c.cpu == Cpu::kRunning) data.profile_monitor_->Stop();
  }
}

TEST_CASE("the agent-presence class file is the 109-byte empty public class") {
  EXPECT_EQ(agent_present_bytes_.size(), 109u);
  // These 13 bytes end with the length of the name that follows, 57, so the name starts at offset
  // 13.
  const unsigned char head[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 50, 0, 5, 1, 0, 57};
  EXPECT_EQ(memcmp(agent_present_bytes_.data(), head, sizeof(head)), 0);
  const std::string name(reinterpret_cast<const char*>(agent_present_bytes_.data()) + 13, 57);
  EXPECT_EQ(name, agent_present_class_name_);
  const unsigned char tail[] = {7, 0, 1, 1, 0, 16, 'j', 'a', 'v', 'a', '/', 'l', 'a', 'n', 'g',
                                '/', 'O', 'b', 'j', 'e', 'c', 't', 7, 0, 3, 0, 1, 0, 2, 0, 4,
                                0, 0, 0, 0, 0, 0, 0, 0};
  // The name ends at 13 + 57 = 70, and the 39 bytes compared here reach 70 + 39 = 109, so the
  // three checks cover the whole array. Renaming the class to another length moves this offset and
  // changes the length byte and the total size.
  EXPECT_EQ(memcmp(agent_present_bytes_.data() + 70, tail, sizeof(tail)), 0);
}

}  // namespace
}  // namespace vurevured_java_agent
