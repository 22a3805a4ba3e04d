// The worker's threads against the tests' recording Java hub client (testdata/), in the binary's
// JVM. The tests wait for the threads' progress by polling, never for a time.
#include "zuraradi/zuvo/debuglets/java/worker.h"

#include <jni.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/common/callbacks_monitor.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_bridge.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Records what the worker asks of the agent, in order.
class RecordingProvider : public Worker::Provider {
 public:
  bool OnWorkerReady(DebuggeeLabels* labels) override {
    // The value turns up again in the hub's record as "registerDebuggee billing", which is how the
    // tests see that labels filled here reach the registration.
    labels->Set("module", "billing");
    Add("ready");
    return true;
  }
  void OnIdle() override { Add("idle"); }
  // Joins the ids in list order into one event: b1 and b2 give "updated b1 b2", and an empty list
  // gives plain "updated" with no trailing space, the text the empty-list test waits for.
  void OnBreakpointsUpdated(std::vector<std::unique_ptr<BreakpointModel>> breakpoints) override {
    std::string text = "updated";
    for (const auto& b : breakpoints) text += " " + b->id;
    Add(text);
  }
  void EnableDebugger(bool is_enabled) override {
    Add(is_enabled ? "enable true" : "enable false");
  }

  // Returns a copy taken under the lock, so a test can walk the events while the worker's threads
  // go on adding more.
  std::vector<std::string> Events() {
    core::MutexLock lock(&mu_);
    return events_;
  }
  // Compares whole events, not prefixes: "updated b1 b2" does not satisfy a wait for "updated b1".
  bool Saw(const std::string& event) {
    std::vector<std::string> events = Events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }

 private:
  // The lock is needed because events come from the main worker thread as well as from the thread
  // that calls Shutdown.
  void Add(std::string event) {
    core::MutexLock lock(&mu_);
    events_.push_back(std::move(event));
  }
  core::Mutex mu_;
  std::vector<std::string> events_;
};

// A JVMTI agent thread that records the names of the threads started.
class RecordingThread : public AgentThread {
 public:
  // Both pointers lead into the test fixture and are shared by the worker's threads, so the
  // fixture's lock and name list must outlive this object.
  RecordingThread(core::Mutex* mu, std::vector<std::string>* names) : mu_(mu), names_(names) {}
  // The name is recorded before the thread starts, so a test that has seen an effect of the thread
  // also finds its name. The inner block releases the lock before the start.
  bool Start(const std::string& name, std::function<void()> proc) override {
    {
      core::MutexLock lock(mu_);
      names_->push_back(name);
    }
    // The closure keeps `this`, so the object must stay alive until the thread has ended.
    return thread_.Start(name, [this, proc = std::move(proc)] {
      clockid_t clock;
      // The new thread looks up its own CPU clock before it runs `proc`; once any effect of `proc`
      // is visible, the clock can be read. If the lookup fails, the clock stays empty and CpuNanos
      // returns -1.
      if (pthread_getcpuclockid(pthread_self(), &clock) == 0) cpu_clock_ = clock;
      proc();
    });
  }
  // The CPU time the thread has used so far, in nanoseconds; -1 before it has started.
  int64_t CpuNanos() const {
    // Loaded once into a local, because the started thread may store the clock while a test is
    // reading it.
    const std::optional<clockid_t> clock = cpu_clock_.load();
    timespec used;
    if (!clock.has_value() || clock_gettime(*clock, &used) != 0) return -1;
    // The 64-bit factor makes the product 64 bits wide: 2 s and 5 ns give 2000000005, which a
    // 32-bit integer could not hold.
    return used.tv_sec * int64_t{1000000000} + used.tv_nsec;
  }
  bool IsStarted() const override { return thread_.IsStarted(); }
  void Join() override { thread_.Join(); }
  void Sleep(int ms) override { thread_.Sleep(ms); }

 private:
  core::Mutex* const mu_;
  std::vector<std::string>* const names_;
  std::atomic<std::optional<clockid_t>> cpu_clock_;
  JvmtiAgentThread thread_;
};

// The Java semaphore, whose next `*failures` releases fail as a Java call fails on a thread
// without stack left: no permit is added and the call says so.
class FailingReleaseSemaphore : public Semaphore {
 public:
  // The counter belongs to the fixture and is shared by the semaphores of all the worker's events,
  // so whichever event is signalled next uses up a failure.
  explicit FailingReleaseSemaphore(std::atomic<int>* failures) : failures_(failures) {}
  bool Initialize() override { return semaphore_.Initialize(); }
  bool Acquire(int timeout_ms) override { return semaphore_.Acquire(timeout_ms); }
  int DrainPermits() override { return semaphore_.DrainPermits(); }
  bool Release() override {
    int left = failures_->load();
    while (left > 0) {
      // A lost exchange reloads `left`, so the loop goes on with the current count and leaves at
      // zero. With one failure left and two threads releasing together, one gets false and the
      // other reaches the real release; the count cannot drop below zero.
      if (failures_->compare_exchange_weak(left, left - 1)) return false;
    }
    return semaphore_.Release();
  }

 private:
  std::atomic<int>* const failures_;
  JniSemaphore semaphore_;
};

// Polls `condition` until it holds; fails the test when it never does.
template <typename Condition>
void AwaitCondition(Condition condition) {
  bool met = false;
  // Up to 6000 tries with 10 ms sleeps between them give a condition about a minute. It is tested
  // before the first sleep, so one that already holds costs no wait.
  for (int i = 0; i < 6000 && !met; ++i) {
    met = condition();
    if (!met) jniproxy::Thread()->sleep(jlong{10});
  }
  REQUIRE(met);
}

// Runs a real Worker and JniBridge against the recording Java client. The hub's settings are
// static Java fields, so a test can set them before any client object exists; the record of calls
// is a field of the client object, reached through `client_`. Tests set up the hub, call Start,
// poll for progress, and call Shutdown before the fixture goes away.
class WorkerOnTestHub {
 public:
  // By default the last restart counts as no failure, and a draw would give the low end of its
  // range.
  explicit WorkerOnTestHub(Worker::RestartCheck restart_check = {[] { return false; },
                                                                 [](int64_t low, int64_t) {
                                                                   return low;
                                                                 }}) {
    DebuggerTestEnv();
    for (bool (*bind)(jobject) :
         {jniproxy::BindHubClientWithClassLoader,
          jniproxy::BindHubClient_ListActiveBreakpointsResultWithClassLoader}) {
      REQUIRE(bind(GetSystemClassLoader()));
    }
    // Static Java fields outlive a fixture, so settings left by an earlier test are cleared before
    // this one makes its own.
    CallHub("reset");
    // A default pause in each list call; tests that need the hub to answer at once, or that use
    // versioned lists, set it back to 0 after construction.
    SetHubLong("listDelayMillis", 20);
    // Set up before the worker is made, since without a callbacks monitor the worker has no canary
    // control.
    CallbacksMonitor::InitializeSingleton(5000);
    auto bridge = std::make_unique<JniBridge>(
        [this] {
          // Runs when the bridge asks for its client, not at construction: a worker shut down
          // during its start delay leaves `client_` null.
          JniLocalRef client = testing::NewRecordingHubClient();
          // A JNI local reference is valid only on the thread that made it. The global one lets
          // the test's thread read the record, even after the bridge has let go of the client.
          client_ = jni()->NewGlobalRef(client.get());
          return client;
        },
        BreakpointToSerializedProto, SerializedProtoToBreakpoint);
    worker_ = std::make_unique<Worker>(
        &provider,
        [this] {
          return std::make_unique<AutoResetEvent>(
              std::make_unique<FailingReleaseSemaphore>(&failing_releases));
        },
        [this] {
          auto thread = std::make_unique<RecordingThread>(&names_mu_, &thread_names_);
          core::MutexLock lock(&names_mu_);
          // The raw pointer is kept before ownership passes to the worker, so CPU time can be read
          // later. It is valid only as long as the worker lives.
          threads_.push_back(thread.get());
          return thread;
        },
        nullptr,
        std::move(bridge), &format_queue, std::move(restart_check));
  }
  ~WorkerOnTestHub() {
    // The worker goes first because it holds pointers to the provider, the queue and the failure
    // counter. Its destructor joins no thread, so Shutdown must have returned by now.
    worker_.reset();
    CallbacksMonitor::CleanupSingleton();
    CallHub("reset");
    // Null when the worker ended before a client was made, as in the failed-restart test.
    if (client_ != nullptr) jni()->DeleteGlobalRef(client_);
  }

  Worker& worker() { return *worker_; }
  std::vector<std::string> ThreadNames() {
    core::MutexLock lock(&names_mu_);
    return thread_names_;
  }
  // The CPU time of the worker's main thread (the first one it made) so far, in nanoseconds.
  int64_t MainThreadCpuNanos() {
    core::MutexLock lock(&names_mu_);
    return threads_.empty() ? -1 : threads_[0]->CpuNanos();
  }
  // The hub's record of its calls, or "" before the hub client exists.
  std::string HubCalls() {
    // An empty record lets tests poll with find or CountOf from the moment of Start: the text is
    // simply not there yet.
    if (client_ == nullptr) return "";
    JNIEnv* env = jni();
    jclass klass = testing::RecordingHubClientClass();
    JniLocalRef list(
        env->GetObjectField(client_, env->GetFieldID(klass, "calls", "Ljava/util/List;")));
    // Java's list format, "[a, b]", is what the tests compare with, brackets and ", " included.
    return jniproxy::Object()->toString(list.get()).Release();
  }
  static void SetHubInt(const char* field, jint value) {
    JNIEnv* env = jni();
    jclass klass = testing::RecordingHubClientClass();
    env->SetStaticIntField(klass, env->GetStaticFieldID(klass, field, "I"), value);
  }
  // The JNI descriptor must match the Java field's type: "J" is long, "I" int and "Z" boolean. A
  // lookup with the wrong one finds no field, hence a setter for each type.
  static void SetHubLong(const char* field, jlong value) {
    JNIEnv* env = jni();
    jclass klass = testing::RecordingHubClientClass();
    env->SetStaticLongField(klass, env->GetStaticFieldID(klass, field, "J"), value);
  }
  static void SetHubBool(const char* field, bool value) {
    JNIEnv* env = jni();
    jclass klass = testing::RecordingHubClientClass();
    env->SetStaticBooleanField(klass, env->GetStaticFieldID(klass, field, "Z"), value);
  }
  // The serialized breakpoints of these ids, a Java byte[][].
  static JniLocalRef HubElements(const std::vector<std::string>& ids) {
    JNIEnv* env = jni();
    JavaClass byte_array;
    // "[B" names byte[]; an object array with that element type is the byte[][] the hub's fields
    // expect.
    REQUIRE(byte_array.FindWithJNI("[B"));
    JniLocalRef elements(
        env->NewObjectArray(static_cast<jsize>(ids.size()), byte_array.get(), nullptr));
    for (size_t i = 0; i < ids.size(); ++i) {
      // Only the id is set, as the tests tell breakpoints apart by nothing else.
      BreakpointModel model;
      model.id = ids[i];
      JniLocalRef bytes = JniToByteArray(BreakpointToSerializedProto(model).data);
      env->SetObjectArrayElement(static_cast<jobjectArray>(elements.get()),
                                 static_cast<jsize>(i), bytes.get());
    }
    return elements;
  }
  // Makes the hub list these breakpoints.
  static void SetHubList(const std::vector<std::string>& ids) {
    // Writes elements and format as two separate fields, so the tests call it before Start. To
    // change the list under a running worker they use PublishHubList, which passes both in one
    // call.
    JNIEnv* env = jni();
    JniLocalRef elements = HubElements(ids);
    jclass klass = testing::RecordingHubClientClass();
    env->SetStaticObjectField(klass, env->GetStaticFieldID(klass, "listElements", "[[B"),
                              elements.get());
    JniLocalRef format = JniToJavaString("v2proto");
    env->SetStaticObjectField(
        klass, env->GetStaticFieldID(klass, "listFormat", "Ljava/lang/String;"), format.get());
  }
  // Publishes a new version of the versioned list, waking the client waiting for one.
  static void PublishHubList(const std::vector<std::string>& ids) {
    JNIEnv* env = jni();
    JniLocalRef elements = HubElements(ids);
    JniLocalRef format = JniToJavaString("v2proto");
    jclass klass = testing::RecordingHubClientClass();
    env->CallStaticVoidMethod(
        klass, env->GetStaticMethodID(klass, "publishList", "(Ljava/lang/String;[[B)V"),
        format.get(), elements.get());
    // A Java exception stays pending after a JNI call, and most further JNI calls are not allowed
    // until it is cleared, so the test stops here.
    REQUIRE_FALSE(env->ExceptionCheck());
  }
  static bool IsHubTransmitInFlight() {
    JNIEnv* env = jni();
    jclass klass = testing::RecordingHubClientClass();
    const bool in_flight = env->CallStaticBooleanMethod(
        klass, env->GetStaticMethodID(klass, "isTransmitInFlight", "()Z"));
    // Checked before the value is used: after a Java exception the returned boolean means nothing.
    REQUIRE_FALSE(env->ExceptionCheck());
    return in_flight;
  }

  RecordingProvider provider;
  FormatQueue format_queue;
  // The number of the events' next signals that fail.
  std::atomic<int> failing_releases{0};

 private:
  static void CallHub(const char* method) {
    JNIEnv* env = jni();
    jclass klass = testing::RecordingHubClientClass();
    env->CallStaticVoidMethod(klass, env->GetStaticMethodID(klass, method, "()V"));
    REQUIRE_FALSE(env->ExceptionCheck());
  }

  jobject client_ = nullptr;
  // Guards `thread_names_` and `threads_`. The recording threads hold its address, so it is
  // declared before `worker_` and destroyed after it.
  core::Mutex names_mu_;
  std::vector<std::string> thread_names_;
  std::vector<RecordingThread*> threads_;  // owned by the worker, in the order it made them
  std::unique_ptr<Worker> worker_;
};

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Restores the worker's flags at the end of a test.
struct WorkerFlags {
  // The tests create this before the fixture, so the old values come back only after the worker is
  // gone.
  WorkerFlags() {
    FLAGS_hub_retry_delay_ms = 20;
    FLAGS_tesk_restart_check_seconds = 0;
  }
  ~WorkerFlags() {
    FLAGS_hub_retry_delay_ms = saved_retry;
    FLAGS_tesk_restart_check_seconds = saved_restart;
  }
  // Member initializers run before the constructor's body, so these hold the values from before
  // the test's changes.
  const int32_t saved_retry = FLAGS_hub_retry_delay_ms;
  const int32_t saved_restart = FLAGS_tesk_restart_check_seconds;
};

TEST_CASE("The worker waits for isEnabled, registers, and lists without a transmission thread "
          "while the list is empty (JVM)") {
  ScopedLocalFrame frame;
  WorkerFlags flags;
  ::testing::LogRecords log({"worker.cc"});
  WorkerOnTestHub hub;
  hub.SetHubInt("isEnabledFailures", 3);
  hub.SetHubList({});
  hub.worker().Start();
  AwaitCondition([&] { return hub.provider.Saw("updated"); });
  hub.worker().Shutdown();

  const std::vector<std::string> events = hub.provider.Events();
  // Comes before the slice below, which needs at least five events to exist.
  REQUIRE_GE(events.size(), 6u);
  // Each failed isEnabled attempt makes one idle pass: three failures give three "idle" events,
  // and the next attempt, which is answered, leads straight to "enable true".
  EXPECT(std::vector<std::string>(events.begin(), events.begin() + 5) ==
         std::vector<std::string>{"ready", "idle", "idle", "idle", "enable true"});
  EXPECT_EQ(events.back(), "enable false");
  EXPECT(hub.ThreadNames() == std::vector<std::string>{"VesprDebugger_main_worker_thread"});
  const std::vector<std::string> lines = log.Take();
  EXPECT(std::find(lines.begin(), lines.end(),
                   "I Debugger had 3 unsuccessful IsEnabled attempts.") != lines.end());
  EXPECT_EQ(lines.back(), "I Debugger threads terminated");
  // Compares just the start of the record, since the number of list calls before shutdown varies.
  // The failed isEnabled attempts leave no entries of their own.
  EXPECT_EQ(hub.HubCalls().rfind("[isEnabled, registerDebuggee billing, listActiveBreakpoints", 0),
            0u);
}

TEST_CASE("A disabled debugger neither registers nor starts the transmission thread (JVM)") {
  ScopedLocalFrame frame;
  WorkerFlags flags;
  ::testing::LogRecords log({"worker.cc"});
  WorkerOnTestHub hub;
  hub.SetHubBool("enabled", false);
  hub.worker().Start();
  AwaitCondition([&] {
    for (const std::string& line : log.Take()) {
      if (line == "W The debugger is disabled on this process.") return true;
    }
    return false;
  });
  hub.worker().Shutdown();
  // The hub client is shut down even though the debuggee was never registered.
  EXPECT_EQ(hub.HubCalls(), "[isEnabled, shutdown]");
  EXPECT(hub.ThreadNames() == std::vector<std::string>{"VesprDebugger_main_worker_thread"});
  // No "enable true" comes first: the single "enable false" is the one Shutdown sends.
  EXPECT(hub.provider.Events() == std::vector<std::string>{"ready", "enable false"});
}

TEST_CASE("A non-empty list starts the transmission thread, which sends enqueued hits (JVM)") {
  ScopedLocalFrame frame;
  WorkerFlags flags;
  WorkerOnTestHub hub;
  hub.SetHubList({"b1", "b2"});
  hub.worker().Start();
  AwaitCondition([&] { return hub.provider.Saw("updated b1 b2"); });
  // Checked as soon as the update is seen, so the worker must start the transmission thread before
  // it hands the list to the provider; the other order would make this check a race.
  EXPECT(hub.ThreadNames() == std::vector<std::string>{"VesprDebugger_main_worker_thread",
                                                       "VesprDebugger_transmission_thread"});
  hub.format_queue.Enqueue(BreakpointBuilder().set_id("b1").set_is_final_state(true).build(),
                           nullptr);
  AwaitCondition([&] {
    return hub.HubCalls().find("transmitBreakpointUpdate v2proto b1") != std::string::npos;
  });
  hub.worker().Shutdown();
  EXPECT_EQ(hub.provider.Events().back(), "enable false");
}

TEST_CASE("A hit whose thread could not signal the transmission thread is sent all the same "
          "(JVM)") {
  ScopedLocalFrame frame;
  WorkerFlags flags;
  FLAGS_hub_retry_delay_ms = 600000;  // longer than the test: no wait may run its course
  WorkerOnTestHub hub;
  hub.SetHubList({"b1", "b2"});
  hub.worker().Start();
  AwaitCondition([&] { return hub.provider.Saw("updated b1 b2"); });
  // Two rounds, so that recovering from one missed signal must leave the worker able to recover
  // from the next.
  for (const char* id : {"b1", "b2"}) {
    hub.failing_releases = 1;  // the signal of the enqueuing thread
    hub.format_queue.Enqueue(BreakpointBuilder().set_id(id).set_is_final_state(true).build(),
                             nullptr);
    // Zero straight after Enqueue shows that the failing release has been used up, so the send
    // awaited below cannot be credited to that signal.
    REQUIRE_EQ(hub.failing_releases.load(), 0);
    AwaitCondition([&] {
      return hub.HubCalls().find(std::string("transmitBreakpointUpdate v2proto ") + id) !=
             std::string::npos;
    });
  }
  hub.worker().Shutdown();
  // Signalling in the enqueuing thread's stead must not send the hit twice.
  EXPECT_EQ(CountOf(hub.HubCalls(), "transmitBreakpointUpdate v2proto b1"), 1u);
  EXPECT_EQ(hub.provider.Events().back(), "enable false");
}

TEST_CASE("After a failed list the worker waits before it registers again (JVM)") {
  ScopedLocalFrame frame;
  WorkerFlags flags;
  FLAGS_hub_retry_delay_ms = 600000;  // longer than the test: only shutdown ends the wait
  WorkerOnTestHub hub;
  hub.SetHubBool("listFailing", true);
  hub.worker().Start();
  AwaitCondition([&] { return hub.HubCalls().find("listActiveBreakpoints") != std::string::npos; });
  hub.worker().Shutdown();
  // The exact record is the proof: had the wait been skipped, a second registerDebuggee would
  // stand before "shutdown".
  EXPECT_EQ(hub.HubCalls(),
            "[isEnabled, registerDebuggee billing, listActiveBreakpoints, shutdown]");
}

TEST_CASE("A failed last restart delays the start; shutdown cuts the delay short (JVM)") {
  ScopedLocalFrame frame;
  WorkerFlags flags;
  FLAGS_tesk_restart_check_seconds = 60;
  ::testing::LogRecords log({"worker.cc", "jni_bridge.cc"});
  // Declared before the fixture, whose draw function writes them on the main worker thread. They
  // are read after Shutdown has waited for that thread, so they need no lock.
  int64_t drawn_low = 0, drawn_high = 0;
  WorkerOnTestHub hub({[] { return true; },
                       [&](int64_t low, int64_t high) {
                         drawn_low = low;
                         drawn_high = high;
                         // Lies within the expected range of 60 to 120 and yields the "1m5s" of
                         // the log line awaited below.
                         return int64_t{65};
                       }});
  hub.worker().Start();
  AwaitCondition([&] {
    std::vector<std::string> lines = log.Take();
    return std::find(lines.begin(), lines.end(),
                     "I Last restart was a failure.  Sleeping for 1m5s.") != lines.end();
  });
  hub.worker().Shutdown();  // returns once the main thread has ended
  EXPECT_EQ(drawn_low, 60);
  // The range runs from the flag's value to twice that value: 60 gives [60, 120).
  EXPECT_EQ(drawn_high, 120);
  // A shutdown that comes before the hub client is made (a program that ends at once) is no
  // failure of the hub: the thread ends without an ERROR line.
  for (const std::string& line : log.Take()) EXPECT_NE(line[0], 'E');
  EXPECT(hub.provider.Events() == std::vector<std::string>{"ready", "enable false"});
  EXPECT_EQ(hub.HubCalls(), "");  // no hub client was made
}

TEST_CASE("Long-polled lists that time out change nothing; a new version is delivered (JVM)") {
  ScopedLocalFrame frame;
  WorkerFlags flags;
  WorkerOnTestHub hub;
  hub.SetHubLong("listDelayMillis", 0);
  hub.SetHubBool("versioned", true);
  hub.PublishHubList({"b1"});
  hub.worker().Start();
  AwaitCondition([&] { return hub.provider.Saw("updated b1"); });
  // Two more polls, each answered by a timeout after the hub's long poll.
  AwaitCondition([&] { return CountOf(hub.HubCalls(), "listActiveBreakpoints") >= 3; });
  // Published while the worker is polling, so it has to arrive through a list call that is waiting
  // or about to be made.
  hub.PublishHubList({"b1", "b2"});
  AwaitCondition([&] { return hub.provider.Saw("updated b1 b2"); });
  hub.worker().Shutdown();
  std::vector<std::string> updates;
  for (const std::string& event : hub.provider.Events()) {
    if (event.rfind("updated", 0) == 0) updates.push_back(event);
  }
  // Exactly two updates: the polls that timed out in between handed nothing to the provider.
  EXPECT(updates == std::vector<std::string>{"updated b1", "updated b1 b2"});
  // A timeout is not a failed list, which would have led to another registration.
  EXPECT_EQ(CountOf(hub.HubCalls(), "registerDebuggee"), 1u);
}

TEST_CASE("A hub that answers at once with nothing new is asked less and less often: the worker "
          "stays nearly idle (JVM)") {
  struct Case {
    const char* name;
    bool timeout;  // otherwise the same list again
  };
  for (const Case c : {Case{"timeout", true}, Case{"same list", false}}) {
    CAPTURE(c.name);
    ScopedLocalFrame frame;
    WorkerFlags flags;
    WorkerOnTestHub hub;
    hub.SetHubLong("listDelayMillis", 0);
    hub.SetHubList({"b1"});
    hub.SetHubBool("listTimeout", c.timeout);
    hub.worker().Start();
    // Two list calls must be on record before measuring, which keeps the cost of starting and
    // registering out of the CPU figure.
    AwaitCondition([&] { return CountOf(hub.HubCalls(), "listActiveBreakpoints") >= 2; });
    const size_t first_calls = CountOf(hub.HubCalls(), "listActiveBreakpoints");
    const int64_t first_cpu = hub.MainThreadCpuNanos();
    REQUIRE_GE(first_cpu, 0);
    const Stopwatch wall;
    // Five more answers: the worker waits out its back-off between them.
    AwaitCondition(
        [&] { return CountOf(hub.HubCalls(), "listActiveBreakpoints") >= first_calls + 5; });
    const int64_t cpu = hub.MainThreadCpuNanos() - first_cpu;
    const int64_t elapsed = wall.GetElapsedNanos();
    hub.worker().Shutdown();
    MESSAGE("the main thread used " << cpu / 1000 << " us of CPU in " << elapsed / 1000
                                    << " us");
    // Demands less than a twentieth of the elapsed time, or 5%: over 1,550,000 us the thread may
    // use just under 77,500 us of CPU.
    EXPECT_LT(cpu * 20, elapsed);
  }
}

TEST_CASE("Shutdown ends a long poll and a send that the hub's shutdown waits for (JVM)") {
  ScopedLocalFrame frame;
  WorkerFlags flags;
  FLAGS_hub_retry_delay_ms = 600000;  // longer than the test: no wait may run its course
  WorkerOnTestHub hub;
  hub.SetHubLong("listDelayMillis", 0);
  hub.SetHubBool("versioned", true);
  hub.SetHubBool("blockingShutdown", true);
  hub.PublishHubList({"b1"});
  hub.worker().Start();
  AwaitCondition([&] { return hub.provider.Saw("updated b1"); });
  hub.format_queue.Enqueue(BreakpointBuilder().set_id("b1").set_is_final_state(true).build(),
                           nullptr);
  // Shutdown must find the send still under way; called earlier, it could come before the send and
  // the test would not cover that case.
  AwaitCondition([&] { return hub.IsHubTransmitInFlight(); });
  hub.worker().Shutdown();  // returns once both threads have ended
  const std::string calls = hub.HubCalls();
  EXPECT(calls.find("stalled") == std::string::npos);
  EXPECT(calls.find("never released") == std::string::npos);
  EXPECT_EQ(CountOf(calls, "transmitBreakpointUpdate v2proto b1"), 1u);
  // Compares the end of the record: no hub call may be recorded after the shutdown.
  EXPECT_EQ(calls.substr(calls.size() - std::string("shutdown]").size()), "shutdown]");
  // Together with the single transmit entry, this shows that the update was sent and not kept back
  // for another try.
  EXPECT_FALSE(hub.worker().bridge()->HasPendingMessages());
  EXPECT_EQ(hub.provider.Events().back(), "enable false");
}

}  // namespace
}  // namespace zuraradi::zuvo
