// TemplateFilterSlotInternal: the slot through which the tracing code may filter the annotations
// of one message type before a tracer records them. A filter is a caller {function, user data};
// its function gets the annotation and returns a replacement (owned by the recorder, which
// deletes it) or null to record the annotation as it is. No component of this program installs
// one. The slot is an atomic pointer: reading and installing are thread-safe, and an installed
// caller must live for the rest of the process.
#ifndef THREAD_TRACE_FILTER_SLOT_H_
#define THREAD_TRACE_FILTER_SLOT_H_

#include <atomic>

namespace rpc {

template <typename Message>
class TemplateFilterSlotInternal {
 public:
  struct Caller {
    Message* (*function)(void* user_data, const Message& message);
    void* user_data;
  };

  // The installed caller, or null.
  static const Caller* Get() { return slot_.load(std::memory_order_acquire); }
  // Installs `caller` (null removes the filter).
  static void Install(const Caller* caller) { slot_.store(caller, std::memory_order_release); }

 private:
  static inline std::atomic<const Caller*> slot_{nullptr};
};

}  // namespace rpc

#endif  // THREAD_TRACE_FILTER_SLOT_H_
