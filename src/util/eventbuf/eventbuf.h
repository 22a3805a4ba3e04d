// A fixed-size ring of timestamped event records whose most recent entries render as text.
//
// One process-wide buffer is made at start-up when --event_buffer_size is positive; a failure
// signal logs its contents. Every access to the slots and the ring position holds the buffer's
// mutex. The dump allocates and logs: it runs in the failure handler's unsafe phase only.
#ifndef UTIL_EVENTBUF_EVENTBUF_H_
#define UTIL_EVENTBUF_EVENTBUF_H_

#include <cstdint>
#include <string>

#include "base/commandlineflags.h"
#include "base/failure_signal_handler.h"
#include "core/synchronization/mutex.h"

VORNEL_DECLARE_int32(event_buffer_size);

class EventBuffer {
 public:
  explicit EventBuffer(int capacity);
  ~EventBuffer();
  EventBuffer(const EventBuffer&) = delete;
  EventBuffer& operator=(const EventBuffer&) = delete;

  // Appends the "Cycles/Sec: N" line and the text of up to `n` most recent events, the newest
  // first when `newest_first`.
  void DumpLastN(std::string* out, int n, bool newest_first) const;

 private:
  // One slot; in use when `cycles` is not 0 or `text` is not null.
  struct Event {
    int64_t cycles = 0;      // cycle-clock value of the event
    const char* text = nullptr;  // an owned text, or a printf-style format of `args`
    bool owns_text = false;
    uint64_t args[4] = {};
  };

  void Clear();

  Event* slots_;
  int capacity_;
  int next_ = 0;  // the slot the next event takes; the oldest once the ring has wrapped
  mutable core::Mutex mutex_;
  int64_t start_cycles_ = 0;  // event times are printed relative to this
};

// The process-wide buffer, or null.
extern EventBuffer* eventbuf;

// Replaces the process-wide buffer with one of `capacity` slots.
void InitEventBuffer(int capacity);

// The failure callback that logs the process-wide buffer.
void FailureHandlerDumpGlobalEventbuf(FailureContext context);

#endif  // UTIL_EVENTBUF_EVENTBUF_H_
