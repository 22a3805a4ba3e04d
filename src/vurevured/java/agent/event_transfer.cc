/*
 * Hands queued GC events to a waiting Java thread. Producers append to a queue and set the flag
 * under `notify_mutex_`; the waiter takes the flag, lets go of that mutex and only then polls the
 * sources under `sources_mutex_`, so the JNI conversion runs on the waiter. The flag says only
 * that a poll is worthwhile: a round that times out polls too, so events below a queue's threshold
 * are delivered as well.
 */
#include "vurevured/java/agent/event_transfer.h"

#include <algorithm>

#include "core/log/check.h"
#include "core/time/duration.h"
#include "util/java/jni_helper.h"

namespace vurevured_java_agent {

namespace {

constexpr char kEventMetricClass[] = "com/vornel/monitoring/runtime/AgentBridge$GcEventMetric";
constexpr char kEventMetricFactory[] = "createEventMetric";
constexpr char kEventMetricSignature[] =
    "(JJ)Lcom/vornel/monitoring/runtime/AgentBridge$GcEventMetric;";
// A round never polls without waiting at all: a timeout of 0 or below waits this long.
constexpr int64_t kMinEventWaitMillis = 1;

}  // namespace

void EventTransfer::AddSource(EventSource* source) {
  core::MutexLock lock(&sources_mutex_);
  event_sources_.push_back(source);
}

void EventTransfer::RemoveSource(EventSource* source) {
  core::MutexLock lock(&sources_mutex_);
  auto element = std::find(event_sources_.begin(), event_sources_.end(), source);
  CHECK(element != event_sources_.end());
  event_sources_.erase(element);
}

// The flag stays set until a waiter clears it, so several notifications before a wait collapse
// into one wake-up.
void EventTransfer::Notify() {
  core::MutexLock lock(&notify_mutex_);
  notified_ = true;
}

bool EventTransfer::notified() {
  core::MutexLock lock(&notify_mutex_);
  return notified_;
}

jobjectArray EventTransfer::WaitForEvents(JNIEnv* env, int64_t timeout_millis) {
  const core::Duration timeout =
      core::Milliseconds(std::max(timeout_millis, kMinEventWaitMillis));
  for (;;) {
    {
      core::MutexLock lock(&notify_mutex_);
      notify_mutex_.AwaitWithTimeout(core::Condition(&notified_), timeout);
      // Cleared before the poll: an event queued later sets the flag again and the next wait
      // returns at once. Clearing after the poll could erase the notification of an event the poll
      // had missed.
      notified_ = false;
    }
    // Held through the whole poll, so RemoveSource blocks until no GetNew is running.
    core::MutexLock lock(&sources_mutex_);
    CHECK(!event_sources_.empty());
    JavaObjects objects;
    for (EventSource* source : event_sources_) {
      JavaObjects fresh = source->GetNew(env);
      for (auto& object : fresh) objects.push_back(std::move(object));
    }
    // A wake-up can find nothing, for example when an earlier round took the event between its
    // queuing and its notification. The next round waits the full timeout again, so the timeout
    // does not bound the call.
    if (objects.empty()) continue;
    return CreateJavaArray(env, objects);
  }
}

jobjectArray EventTransfer::CreateJavaArray(JNIEnv* env, const JavaObjects& objects) {
  util::java::LoggingJniHelper helper(env, core::LogSeverity::kError);
  util::java::ScopedLocalRef<jclass> object_class = helper.FindClass("java/lang/Object");
  if (object_class == nullptr) return nullptr;
  util::java::ScopedLocalRef<jobjectArray> array =
      helper.NewObjectArray(static_cast<jsize>(objects.size()), object_class.get(), nullptr);
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < objects.size(); ++i) {
    helper.SetObjectArrayElement(array.get(), static_cast<jsize>(i), objects[i].get());
  }
  return array.release();
}

JavaObjects GcEventQueue::GetNew(JNIEnv* env) {
  // The queue's mutex is held just for this swap, so producers are not held up by the JNI calls
  // below.
  std::vector<std::unique_ptr<GcEvent>> events = TakeAll();
  JavaObjects objects;
  if (events.empty()) return objects;
  util::java::LoggingJniHelper helper(env, core::LogSeverity::kError);
  util::java::ScopedLocalRef<jclass> metric_class = helper.FindClass(kEventMetricClass);
  if (metric_class == nullptr) return objects;
  jmethodID factory =
      helper.GetStaticMethodID(metric_class.get(), kEventMetricFactory, kEventMetricSignature);
  if (factory == nullptr) return objects;
  for (const std::unique_ptr<GcEvent>& event : events) {
    // The kind's 32-bit pattern in the low half, zeros above.
    const jlong kind = static_cast<jlong>(static_cast<uint32_t>(event->kind));
    util::java::ScopedLocalRef<jobject> metric = helper.CallStaticObjectMethod(
        metric_class.get(), factory, kind, static_cast<jlong>(event->data));
    if (metric == nullptr) break;
    objects.emplace_back(metric.release(), util::java::LocalRefDeleter(env));
  }
  return objects;
}

}  // namespace vurevured_java_agent
