// Logging against plain fprintf to /dev/null.
//
// A disabled VLOG costs one load of its site's cached level and one comparison; the peer writes
// the same number of short lines with fprintf, so the ratio shows how much cheaper a statement
// that is turned off is than any real output. An enabled record (prefix with the civil time,
// encoded values, formatting, one delivery) goes to a sink that drops it, against fprintf of the
// same values.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "bench/harness.h"
#include "core/log/initialize.h"
#include "core/log/log.h"
#include "core/log/log_sink.h"
#include "core/time/clock.h"

namespace {

constexpr int kDisabled = 1 << 20;
constexpr int kRecords = 1 << 14;

class NullSink : public core::LogSink {
 public:
  void Send(const core::LogEntry& entry) override { bytes += entry.text_message().size(); }
  uint64_t bytes = 0;
};

}  // namespace

int main() {
  core::InitializeLog();
  // Records read the wall clock; let it calibrate first, as it has in any program that has run
  // for a second, so that the measured reads interpolate instead of asking the kernel.
  core::GetCurrentTimeNanos();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  core::GetCurrentTimeNanos();
  FILE* devnull = fopen("/dev/null", "w");
  if (devnull == nullptr) return 1;
  NullSink sink;

  bench::Compare(
      "disabled VLOG(3)", "fprintf to /dev/null", kDisabled,
      [] {
        int64_t sum = 0;
        for (int i = 0; i < kDisabled; ++i) {
          VLOG(3) << "value " << i;
          sum += i;
          asm volatile("" ::: "memory");
        }
        return sum;
      },
      [&] {
        int64_t sum = 0;
        for (int i = 0; i < kDisabled; ++i) sum += fprintf(devnull, "value %d\n", i);
        return sum;
      });
  bench::Compare(
      "LOG(INFO) to a null sink", "fprintf to /dev/null", kRecords,
      [&] {
        for (int i = 0; i < kRecords; ++i) {
          LOG(INFO).OutputToSink(&sink, false) << "value " << i << " of " << kRecords;
        }
        return sink.bytes;
      },
      [&] {
        int64_t sum = 0;
        for (int i = 0; i < kRecords; ++i) {
          sum += fprintf(devnull, "value %d of %d\n", i, kRecords);
        }
        return sum;
      },
      bench::Options{2, 11, 2.0});
  fclose(devnull);
  return 0;
}
