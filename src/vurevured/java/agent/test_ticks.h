// Ticks of the CPU profiler driven directly by tests, on threads without a JNI environment, so
// that they take the native unwinder's trace; a trace copier that numbers the stored traces; and
// the calling thread's CPU clock.
#ifndef VUREVURED_JAVA_AGENT_TEST_TICKS_H_
#define VUREVURED_JAVA_AGENT_TEST_TICKS_H_

#include <jni.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "vurevured/java/agent/profile_monitor.h"

namespace vurevured_java_agent {

inline double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline jmethodID FakeMethodId(uintptr_t id) { return reinterpret_cast<jmethodID>(id); }

// A tick from `depth` frames down, so that the native trace has frames left after the ones a
// tick skips as signal handling.
__attribute__((noinline)) inline void TickFrom(int depth, ProfileMonitor* monitor) {
  if (depth > 0) {
    TickFrom(depth - 1, monitor);
  } else {
    monitor->ProfilingHandler(nullptr);
  }
  asm volatile("" ::: "memory");  // keeps the call a call
}

// Runs `ticks` ticks of `monitor` on a thread without a JNI environment.
inline void TickOffJvm(ProfileMonitor* monitor, int ticks) {
  std::thread([&] {
    for (int i = 0; i < ticks; ++i) TickFrom(8, monitor);
  }).join();
}

// Stores one frame numbered by arrival: line field and method id both hold the number.
class NumberingCopier : public TraceCopier {
 public:
  void CopyTrace(JVMPI_CallTrace* destination, JVMPI_CallTrace*, int max_frames) override {
    max_frames_seen = max_frames;
    const int n = next.fetch_add(1);
    destination->num_frames = 1;
    destination->frames[0] = {n, FakeMethodId(n)};
  }
  std::atomic<int> next{0};
  std::atomic<int> max_frames_seen{0};
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_TEST_TICKS_H_
