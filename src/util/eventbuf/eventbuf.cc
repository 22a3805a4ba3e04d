// The event ring and its process-wide instance; see the header.
#include "util/eventbuf/eventbuf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/vornel_initializer.h"
#include "core/base/internal/cycleclock.h"
#include "core/log/log.h"
#include "util/time/cycle_timer.h"

// 0, the default, means that start-up makes no buffer.
VORNEL_DEFINE_int32(event_buffer_size, 0, "Size of the event buffer to allocate");

EventBuffer* eventbuf = nullptr;

EventBuffer::EventBuffer(int capacity) : slots_(new Event[capacity]), capacity_(capacity) {
  Clear();
}

// Takes no lock, so no other thread may still be using the buffer. Owned texts are released with
// free and therefore have to come from malloc or its relatives.
EventBuffer::~EventBuffer() {
  for (int i = 0; i < capacity_; ++i) {
    if (slots_[i].owns_text) free(const_cast<char*>(slots_[i].text));
  }
  delete[] slots_;
}

// Resets both fields that mark a slot as used and restarts the time base. The args keep their old
// values, which the dump does not read while text is null.
void EventBuffer::Clear() {
  core::MutexLock lock(&mutex_);
  next_ = 0;
  for (int i = 0; i < capacity_; ++i) {
    Event& e = slots_[i];
    if (e.owns_text) free(const_cast<char*>(e.text));
    e.owns_text = false;
    e.cycles = 0;
    e.text = nullptr;
  }
  start_cycles_ = core::base_internal::CycleClock::Now();
}

void EventBuffer::DumpLastN(std::string* out, int n, bool newest_first) const {
  core::MutexLock lock(&mutex_);
  CycleTimerRoot::Init();
  char line[256];
  snprintf(line, sizeof line, "Cycles/Sec: %lld\n",
           static_cast<long long>(std::llround(CycleTimerRoot::cycles_per_usec_ * 1e6)));
  out->append(line);
  // The clamp keeps a slot from being visited twice. With no slots, or n at 0 or below, the loop
  // does not run, so the modulo never divides by 0.
  const int m = n < capacity_ ? n : capacity_;
  for (int k = 0; k < m; ++k) {
    // With capacity 8, next_ 3 and m 3, newest first visits slots 2, 1, 0 and oldest first 0, 1,
    // 2. Adding the capacity keeps the dividend from going negative when next_ is small.
    const int slot = newest_first ? (capacity_ + next_ - 1 - k) % capacity_
                                  : (capacity_ + next_ - m + k) % capacity_;
    const Event& e = slots_[slot];
    if (e.cycles == 0 && e.text == nullptr) continue;
    // The difference is 64 bits wide: printed in full.
    snprintf(line, sizeof line, "E %lld ", static_cast<long long>(e.cycles - start_cycles_));
    out->append(line);
    if (e.owns_text) {
      out->append(e.text);
    } else if (e.text != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // A formatted event is cut to 255 characters, whereas an owned text is appended whole and
      // its percent signs are left alone. A format may use at most these four 64-bit arguments.
      snprintf(line, sizeof line, e.text, e.args[0], e.args[1], e.args[2], e.args[3]);
#pragma GCC diagnostic pop
      out->append(line);
    }
    out->append("\n");
  }
}

void InitEventBuffer(int capacity) {
  delete eventbuf;
  // Cleared so that a failure during the logging or the allocation below finds no buffer instead
  // of a deleted one.
  eventbuf = nullptr;
  LOG(INFO) << "New global event buffer: " << capacity << " entries";
  eventbuf = new EventBuffer(capacity);
}

void FailureHandlerDumpGlobalEventbuf(FailureContext) {
  if (core::GetFlag(FLAGS_suppress_failure_output) || eventbuf == nullptr) return;
  std::string text = "Global EventBuffer:\n";
  if (EventBuffer* buffer = eventbuf) {
    // The huge count relies on DumpLastN's clamp and asks for the whole ring, newest first.
    buffer->DumpLastN(&text, static_cast<int>(1u << 30), true);
  } else {
    text += "(no event buffer)";
  }
  text += "\nDone";
  LOG(INFO) << text;
}

// Referred to by the library's link options, so that every program has the initialiser.
extern "C" const int VornelRuntimeEventbufLinked = 0;

// The callback is registered whatever the flag says, so a buffer made later through
// InitEventBuffer is dumped as well.
REGISTER_MODULE_INITIALIZER(global_eventbuf_initialized, {
  if (FLAGS_event_buffer_size > 0) InitEventBuffer(FLAGS_event_buffer_size);
  RunOnFailure(FailureHandlerDumpGlobalEventbuf, nullptr);
});
