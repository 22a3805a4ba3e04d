// GC events from native threads to a Java thread waiting in WaitForEvents, converted by the test
// stand-in of AgentBridge$GcEventMetric (which answers null for the data 13).
#include "vurevured/java/agent/event_transfer.h"

#include <jni.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/exported_functions.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

using KindAndData = std::pair<jlong, jlong>;

constexpr jlong kRefusedData = 13;
// So long that a waiter returning during the test must have been notified, not timed out.
constexpr int64_t kHourMillis = 3600 * 1000;

// The (kind, data) of each metric of `array`, which this deletes.
std::vector<KindAndData> TakeMetrics(JNIEnv* env, jobjectArray array) {
  std::vector<KindAndData> out;
  REQUIRE(array != nullptr);
  jclass metric = env->FindClass("com/vornel/monitoring/runtime/AgentBridge$GcEventMetric");
  REQUIRE(metric != nullptr);
  jfieldID kind = env->GetFieldID(metric, "kind", "J");
  jfieldID data = env->GetFieldID(metric, "data", "J");
  for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
    jobject element = env->GetObjectArrayElement(array, i);
    out.emplace_back(env->GetLongField(element, kind), env->GetLongField(element, data));
    // Dropped one by one, so a large batch does not fill the local reference table.
    env->DeleteLocalRef(element);
  }
  env->DeleteLocalRef(metric);
  env->DeleteLocalRef(array);
  return out;
}

FRESH_PROCESS_TEST_CASE(SentBeforeFetch,
                        "JVM: GC events sent before a fetch arrive in one array, in order; "
                        "without the queue they are dropped") {
  JNIEnv* env = AgentJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  // Holds only while nothing in the process has created the queues, hence the fresh process.
  REQUIRE(data->gc_event_queue() == nullptr);
  VornelSendGcEvent(1, reinterpret_cast<void*>(0x11));  // no queue yet: dropped

  data->LazilyInitializeEventQueues();
  GcEventQueue* queue = data->gc_event_queue();
  REQUIRE(queue != nullptr);
  EXPECT_EQ(queue->notify_threshold(), 1u);
  // A second call must keep the queue, since events and pointers to it may already be in use.
  data->LazilyInitializeEventQueues();
  EXPECT_EQ(data->gc_event_queue(), queue);

  // Both events are queued before the fetch, so a single poll takes them together although each
  // one reaches the threshold of 1.
  VornelSendGcEvent(-1, reinterpret_cast<void*>(0x1234));
  VornelSendGcEvent(7, reinterpret_cast<void*>(0x56));
  jclass bridge = env->FindClass("com/vornel/monitoring/runtime/AgentBridge");
  REQUIRE(bridge != nullptr);
  auto array = static_cast<jobjectArray>(env->CallStaticObjectMethod(
      bridge, env->GetStaticMethodID(bridge, "waitForEvents", "(J)[Ljava/lang/Object;"),
      jlong{0}));
  REQUIRE_FALSE(env->ExceptionCheck());
  // The kind's 32 bits without sign extension.
  EXPECT_EQ(TakeMetrics(env, array),
            (std::vector<KindAndData>{{0xffffffffLL, 0x1234}, {7, 0x56}}));
  env->DeleteLocalRef(bridge);
}

TEST_CASE("JVM: with a threshold of 5 the fifth queued event wakes the waiter, not the fourth") {
  JNIEnv* env = AgentJvmEnv();
  EventTransfer transfer;
  GcEventQueue queue(5, &transfer);

  // A waiter that times out still fetches what is queued.
  for (int i = 1; i <= 4; ++i) {
    // The queue holds 1 to 4 events here, below the threshold of 5, so Add does not notify.
    queue.Add(i, 100 + i);
    EXPECT_FALSE(transfer.notified());
  }
  // The flag is unset, so the wait runs out after 5 ms and the round polls anyway.
  EXPECT_EQ(TakeMetrics(env, transfer.WaitForEvents(env, 5)),
            (std::vector<KindAndData>{{1, 101}, {2, 102}, {3, 103}, {4, 104}}));

  // A waiter that would wait an hour returns once the fifth event is queued.
  JavaVM* vm = testing::TestJvm();
  // Written by the waiter thread and read after join, so it needs no lock.
  std::vector<KindAndData> got;
  std::thread waiter([&] {
    // A JNIEnv belongs to one thread, so the waiter gets its own instead of capturing `env`.
    JNIEnv* waiter_env = testing::TestJvmEnv();
    got = TakeMetrics(waiter_env, transfer.WaitForEvents(waiter_env, kHourMillis));
    // JNI requires an attached native thread to detach before it ends.
    vm->DetachCurrentThread();
  });
  // The first fetch emptied the queue, so the count starts again and these four stay below 5.
  for (int i = 1; i <= 4; ++i) queue.Add(i, 200 + i);
  EXPECT_FALSE(transfer.notified());
  // If the waiter is not waiting yet, the flag stays set and its wait returns at once, so the
  // result does not depend on which thread is faster.
  queue.Add(5, 205);
  waiter.join();
  EXPECT_EQ(got, (std::vector<KindAndData>{{1, 201}, {2, 202}, {3, 203}, {4, 204}, {5, 205}}));
  // The waiter cleared the flag when it woke.
  EXPECT_FALSE(transfer.notified());
}

TEST_CASE("JVM: a null from the event factory drops that event and the later ones of its batch") {
  JNIEnv* env = AgentJvmEnv();
  EventTransfer transfer;
  GcEventQueue queue(1, &transfer);
  queue.Add(1, 100);
  queue.Add(2, kRefusedData);
  queue.Add(3, 300);
  // The notifications are already set, so this does not wait. Conversion stops at the second
  // event, and the third is gone because the whole queue had been taken first.
  EXPECT_EQ(TakeMetrics(env, transfer.WaitForEvents(env, 0)),
            (std::vector<KindAndData>{{1, 100}}));
  // Shows that the queue goes on working and that the dropped events do not come back.
  queue.Add(4, 400);
  EXPECT_EQ(TakeMetrics(env, transfer.WaitForEvents(env, 0)),
            (std::vector<KindAndData>{{4, 400}}));
}

TEST_CASE("Waiting without a source, or removing an unknown one, ends the process") {
  const testing::ChildResult wait = testing::RunInChild([] {
    EventTransfer transfer;
    // The null env is not used: the check for registered sources fails before a GetNew could
    // receive it.
    transfer.WaitForEvents(nullptr, 0);
  });
  EXPECT(wait.Aborted());
  EXPECT(wait.output.find("!event_sources_.empty()") != std::string::npos);

  const testing::ChildResult remove = testing::RunInChild([] {
    EventTransfer transfer;
    GcEventQueue registered(1, &transfer);
    transfer.RemoveSource(&registered);
    // The first removal succeeds. This one finds nothing and aborts before the destructor of
    // `registered` would remove it once more.
    transfer.RemoveSource(&registered);
  });
  EXPECT(remove.Aborted());
  EXPECT(remove.output.find("element != event_sources_.end()") != std::string::npos);
}

TEST_CASE("JVM: GC events sent from native threads all arrive, each thread's in order") {
  JNIEnv* env = AgentJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  // Keeps a queue that already exists, so the test does not depend on being the first to need one.
  data->LazilyInitializeEventQueues();
  constexpr int kSenders = 4;
  constexpr int kEventsPerSender = 300;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      for (int i = 0; i < kEventsPerSender; ++i) {
        // Data from 1000 on: never the factory's refused value.
        VornelSendGcEvent(s, reinterpret_cast<void*>(static_cast<uintptr_t>(1000 + i)));
      }
    });
  }
  std::vector<std::vector<jlong>> seen(kSenders);
  size_t total = 0;
  // Ends once 4 * 300 = 1200 events have arrived. A lost event would show as a hang, since
  // WaitForEvents does not return without objects.
  while (total < kSenders * kEventsPerSender) {
    jobjectArray batch = data->event_transfer_.WaitForEvents(env, 10);
    for (const auto& [kind, value] : TakeMetrics(env, batch)) {
      REQUIRE(kind >= 0);
      REQUIRE(kind < kSenders);
      // The kind carries the sender's number, so a batch that mixes threads is split per sender;
      // the order between senders is left open.
      seen[static_cast<size_t>(kind)].push_back(value);
      ++total;
    }
  }
  for (std::thread& t : senders) t.join();
  // What each sender sent, in order: 1000 to 1299.
  std::vector<jlong> in_order(kEventsPerSender);
  for (int i = 0; i < kEventsPerSender; ++i) in_order[static_cast<size_t>(i)] = 1000 + i;
  for (int s = 0; s < kSenders; ++s) {
    CAPTURE(s);
    EXPECT_EQ(seen[static_cast<size_t>(s)], in_order);
  }
}

}  // namespace
}  // namespace vurevured_java_agent
