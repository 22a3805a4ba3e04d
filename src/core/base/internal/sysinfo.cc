#include "core/base/internal/sysinfo.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/base/internal/call_once.h"
#include "core/base/internal/unscaledcycleclock.h"

namespace core {
namespace base_internal {

namespace {

constexpr char kTscFrequencyFile[] = "/sys/devices/system/cpu/cpu0/tsc_freq_khz";
constexpr size_t kFileBufferBytes = 1024;
constexpr int kTimeTscPairSamples = 10;
// Every process measures once, at its first allocation, and waits for it before anything else of
// its start runs: the first window is short. The clock and counter pair of each end is read within
// tens of nanoseconds, a few tenths of a percent of 50 us; where reading the clock costs more, two
// windows disagree and the next doubles, up to a last window of 51 ms with eleven tries.
constexpr int64_t kFirstMeasurementWindowNanos = 50000;  // doubled up to ten times
constexpr int kMaxMeasurements = 11;
// Windows up to this long are spun through on the clock: a sleep overshoots a short window by the
// timer slack and the wake-up (125 us took some 200, 250 us some 320, on the start's critical
// path). Longer windows, reached only when short ones disagree, are slept.
constexpr int64_t kMaxSpunWindowNanos = 1000000;

constinit std::atomic<int> num_cpus{0};

once_flag frequency_once;
double nominal_cpu_frequency = 1.0;

int64_t MonotonicRawNanos() {
  struct timespec t;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &t) != 0) {
    perror("clock_gettime() failed");
    abort();
  }
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Ticks of the time-stamp counter per second over one window of `window_nanos`.
double MeasureTscFrequencyOver(int64_t window_nanos) {
  auto [t0, tsc0] = GetTimeTscPair();
  if (window_nanos <= kMaxSpunWindowNanos) {
    while (MonotonicRawNanos() - t0 < window_nanos) {
    }
  } else {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(window_nanos / 1000000000);
    ts.tv_nsec = static_cast<long>(window_nanos % 1000000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  auto [t1, tsc1] = GetTimeTscPair();
  double elapsed_seconds = static_cast<double>(t1 - t0) * 1e-9;
  return static_cast<double>(tsc1 - tsc0) / elapsed_seconds;
}

double MeasureTscFrequency() {
  double last_measurement = -1.0;
  int64_t window_nanos = kFirstMeasurementWindowNanos;
  for (int i = 0; i < kMaxMeasurements; ++i) {
    double measurement = MeasureTscFrequencyOver(window_nanos);
    if (measurement * 0.99 < last_measurement && last_measurement < measurement * 1.01) {
      return measurement;  // two consecutive measurements agree within 1%
    }
    last_measurement = measurement;
    window_nanos *= 2;
  }
  return last_measurement;
}

double ComputeNominalCPUFrequency() {
  long khz = 0;
  if (sysinfo_internal::ReadLongFromFile(kTscFrequencyFile, &khz)) {
    return static_cast<double>(khz) * 1e3;
  }
  return MeasureTscFrequency();
}

}  // namespace

namespace sysinfo_internal {

bool ReadLongFromFile(const char* file, long* value) {
  bool ret = false;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char line[kFileBufferBytes];
  memset(line, 0, sizeof(line));
  ssize_t len;
  do {
    len = read(fd, line, sizeof(line) - 1);
  } while (len < 0 && errno == EINTR);
  // A read that fills the buffer may have left part of the file unread.
  if (len > 0 && static_cast<size_t>(len) < sizeof(line) - 1) {
    char* err;
    errno = 0;
    const long temp_value = strtol(line, &err, 10);
    const bool out_of_range = errno == ERANGE;
    // A file holding only a newline parses no digits; it must not read as 0 Hz. After the number
    // the file may hold one newline and nothing else.
    const char* end = line + len;
    const bool whole = err == end || (*err == '\n' && err + 1 == end);
    if (line[0] != '\0' && err != line && !out_of_range && whole) {
      *value = temp_value;
      ret = true;
    }
  }
  close(fd);
  return ret;
}

int CpuCountFromList(const char* text, size_t length) {
  size_t i = 0;
  long highest = -1;
  auto read_number = [&](long* out) {
    const size_t start = i;
    long v = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + (text[i] - '0');
      if (v > std::numeric_limits<int>::max() - 1) return false;
      ++i;
    }
    *out = v;
    return i > start;
  };
  while (true) {
    long first;
    if (!read_number(&first)) return 0;
    long last = first;
    if (i < length && text[i] == '-') {
      ++i;
      if (!read_number(&last) || last < first) return 0;
    }
    if (last > highest) highest = last;
    if (i < length && text[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  if (i < length && text[i] == '\n') ++i;
  if (i != length) return 0;
  return static_cast<int>(highest + 1);
}

int CachedCpuCount(std::atomic<int>* cache, const char* file) {
  const int cached = cache->load(std::memory_order_relaxed);
  if (cached > 0) return cached;
  // Counted without a run-once: a signal that interrupts the first count (the allocator's start
  // counts the CPUs) and whose handler counts too, as a failure report's allocations do, would wait
  // for the interrupted count on its own thread without end. Every count of the file gives the
  // same answer, so threads that count at once store the same value.
  const int count = CpuCountFromPossibleFile(file);
  cache->store(count, std::memory_order_relaxed);
  return count;
}

int CpuCountFromPossibleFile(const char* file) {
  int count = 0;
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[kFileBufferBytes];
    ssize_t len;
    do {
      len = read(fd, text, sizeof(text));
    } while (len < 0 && errno == EINTR);
    close(fd);
    if (len > 0) count = CpuCountFromList(text, static_cast<size_t>(len));
  }
  if (count > 0) return count;
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  return configured > 0 ? static_cast<int>(configured) : 1;
}

}  // namespace sysinfo_internal

int NumCPUs() {
  return sysinfo_internal::CachedCpuCount(&num_cpus, "/sys/devices/system/cpu/possible");
}

double NominalCPUFrequency() {
  LowLevelCallOnce(&frequency_once, [] { nominal_cpu_frequency = ComputeNominalCPUFrequency(); });
  return nominal_cpu_frequency;
}

pid_t GetTID() { return static_cast<pid_t>(syscall(SYS_gettid)); }

namespace {

thread_local pid_t cached_thread_id = 0;

// Only the forking thread lives on in a child, and the handler runs on it: forgetting its id is
// enough to keep every cached id in the child correct.
void ForgetCachedTIDInChild() { cached_thread_id = 0; }

// Registered among the static initialisers, while the program has one thread. Registered at the
// first call instead, a fork while another thread was inside that registration left the child's
// copy of the once flag taken for good, and each thread the child started waited at its first
// call for ever.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, &ForgetCachedTIDInChild);

}  // namespace

pid_t GetCachedTID() {
  if (cached_thread_id == 0) cached_thread_id = GetTID();
  return cached_thread_id;
}

std::pair<int64_t, int64_t> GetTimeTscPair() {
  int64_t best_latency = std::numeric_limits<int64_t>::max();
  std::pair<int64_t, int64_t> best(0, 0);
  for (int i = 0; i < kTimeTscPairSamples; ++i) {
    int64_t t0 = MonotonicRawNanos();
    int64_t tsc = UnscaledCycleClock::Now();
    int64_t t1 = MonotonicRawNanos();
    int64_t latency = t1 - t0;
    if (latency < best_latency) {
      best_latency = latency;
      best = {t0, tsc};
    }
  }
  return best;
}

}  // namespace base_internal
}  // namespace core
