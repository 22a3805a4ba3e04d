// GC events on their way from the JVM to a waiting Java thread. The JVM pushes each event through
// VornelSendGcEvent on one of its own threads; the event is queued natively (one allocation, one
// short lock, possibly one wake-up), and a Java thread blocked in EventTransfer::WaitForEvents
// receives the queued events in batches, converted on that thread into Java objects.
//
//   EventTransfer  the meeting point: the registered sources, the wake-up flag and the wait.
//   EventSource    what a transfer polls: every call of GetNew hands over the Java objects of the
//                  events that arrived since the last call.
//   EventQueue<E>  a source backed by an unbounded queue of native events; it registers with its
//                  transfer when made and leaves it when destroyed, and notifies the transfer once
//                  it holds at least `notify_threshold_` events.
//   GcEventQueue   the queue of GcEvent with their conversion into AgentBridge$GcEventMetric.
//
// Lock order: a transfer's `sources_mutex_` before a queue's `mutex_`. A producer takes only the
// queue's `mutex_`, then, after releasing it, the transfer's `notify_mutex_`.
#ifndef VUREVURED_JAVA_AGENT_EVENT_TRANSFER_H_
#define VUREVURED_JAVA_AGENT_EVENT_TRANSFER_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/synchronization/mutex.h"
#include "util/java/scoped_local_ref.h"

namespace vurevured_java_agent {

using JavaObjects = std::vector<std::unique_ptr<_jobject, util::java::LocalRefDeleter>>;

class EventSource {
 public:
  virtual ~EventSource() = default;
  // The Java objects of every event that arrived since the last call, as local references of the
  // calling thread.
  virtual JavaObjects GetNew(JNIEnv* env) = 0;
};

class EventTransfer {
 public:
  EventTransfer() = default;
  EventTransfer(const EventTransfer&) = delete;
  EventTransfer& operator=(const EventTransfer&) = delete;

  // Registers `source` (not owned) after the others.
  void AddSource(EventSource* source);
  // Unregisters `source`; one that is not registered is a fatal check failure.
  void RemoveSource(EventSource* source);
  // Wakes a waiter (or the next one to wait).
  void Notify();
  // Whether a notification is still waiting for a waiter to take it.
  bool notified();

  // Blocks until some source yields at least one object and returns them all as a
  // java.lang.Object array (a local reference), or null when the array cannot be made. Each round
  // waits up to `timeout_millis` for a notification (at least 1 ms), then polls every source in
  // registration order. Without a registered source the process ends.
  jobjectArray WaitForEvents(JNIEnv* env, int64_t timeout_millis);

  // A new java.lang.Object array holding `objects` in order, or null (logged).
  static jobjectArray CreateJavaArray(JNIEnv* env, const JavaObjects& objects);

 private:
  bool ShouldWake() const { return notified_; }

  core::Mutex notify_mutex_;
  bool notified_ = false;  // guarded by notify_mutex_
  core::Mutex sources_mutex_;
  std::vector<EventSource*> event_sources_;  // guarded by sources_mutex_; not owned
};

// One GC event as the JVM pushed it: `data` is pointer-sized and never dereferenced.
struct GcEvent {
  int32_t kind;
  uint64_t data;
};

template <typename Event>
class EventQueue : public EventSource {
 public:
  // Registers with `transfer`, which must outlive the queue.
  EventQueue(uint64_t notify_threshold, EventTransfer* transfer)
      : notify_threshold_(notify_threshold), transfer_(transfer) {
    transfer_->AddSource(this);
  }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue() override { transfer_->RemoveSource(this); }

  // Queues `event`; notifies the transfer when the queue then holds at least the threshold.
  void Add(std::unique_ptr<Event> event) {
    size_t queued;
    {
      core::MutexLock lock(&mutex_);
      events_.push_back(std::move(event));
      queued = events_.size();
    }
    if (queued >= notify_threshold_) transfer_->Notify();
  }

  uint64_t notify_threshold() const { return notify_threshold_; }

 protected:
  // Every queued event, in arrival order; the queue is empty afterwards.
  std::vector<std::unique_ptr<Event>> TakeAll() {
    core::MutexLock lock(&mutex_);
    return std::exchange(events_, {});
  }

 private:
  core::Mutex mutex_;
  std::vector<std::unique_ptr<Event>> events_;  // guarded by mutex_
  const uint64_t notify_threshold_;
  EventTransfer* const transfer_;
};

class GcEventQueue : public EventQueue<GcEvent> {
 public:
  using EventQueue<GcEvent>::EventQueue;

  // Queues an event of the JVM.
  void Add(int32_t kind, uint64_t data) {
    EventQueue<GcEvent>::Add(std::make_unique<GcEvent>(GcEvent{kind, data}));
  }

  // Each queued event as an AgentBridge$GcEventMetric made by its static createEventMetric (the
  // kind's 32 bits unsigned, then the data). A null from the factory (or its exception, logged)
  // drops that event and the later ones of the batch; without the class or the factory the
  // whole batch is dropped (logged).
  JavaObjects GetNew(JNIEnv* env) override;
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_EVENT_TRANSFER_H_
