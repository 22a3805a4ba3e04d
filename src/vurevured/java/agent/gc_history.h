// GcHistory: the garbage-collection history of a JVM that exports none (the stock JDK), kept from
// the JVMTI collection start and finish events, as the long arrays GcExporter turns into history
// and event objects (format 2). Each collection the events bracket (a stop-the-world pause) is one
// event record:
//   long 0   the collection's number, from 1
//   long 1   its start, Unix nanoseconds (never 0: a 0 would mark the record skipped)
//   long 2   its end, Unix nanoseconds
//   long 3   its length in nanoseconds
//   long 9   0: no value pairs; every other long is 0
// and the history block of the full details is:
//   long 0   the number of collections since recording began
//   long 1   their summed length in nanoseconds
//   long 2   when recording began, Unix nanoseconds
//   long 3   the cycle the caller asked with, unchanged
// Only the last kCapacity collections are kept as records; the totals count every one.
//
// Thread safety: OnStart and OnFinish run in the collector (one at a time, no JNI, no allocation);
// readers copy under the same spin lock, which no collector waits on for long.
#ifndef VUREVURED_JAVA_AGENT_GC_HISTORY_H_
#define VUREVURED_JAVA_AGENT_GC_HISTORY_H_

#include <cstdint>
#include <vector>

namespace vurevured_java_agent {

class GcHistory {
 public:
  static constexpr int kCapacity = 256;
  static constexpr int kHeaderLongs = 13;  // format 2
  static constexpr int kRecentCount = 16;  // collections in the last occurrences

  // Recording begins (the time of long 2 of the history block); later calls change nothing.
  static void Begin();
  // The collection events, with the time they carry (Unix nanoseconds).
  static void OnStart(int64_t now_nanos);
  static void OnFinish(int64_t now_nanos);
  // Whether any event arrived since Begin: only then does the stand-in answer.
  static bool Recording();

  // The full details: the history block, every kept record oldest first, an end record.
  static std::vector<int64_t> FullDetails(int32_t cycle);
  // The last kRecentCount records, oldest first, and an end record.
  static std::vector<int64_t> LastOccurrences();

  // Forgets everything (tests).
  static void Reset();
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_GC_HISTORY_H_
