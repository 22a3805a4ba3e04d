// A core of a busy process, written from inside with WriteCoreDumpWith and from outside with
// gcore (Debian gdb), both to tmpfs: wall time, MB/s of the image and how long the process's
// threads stood still (the longest pause a spinning watcher thread saw during the dump).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/coredump.h"
#include "bench/harness.h"

namespace {

constexpr size_t kTouchedBytes = size_t{512} << 20;
constexpr int kThreads = 8;  // the main thread, the watcher and six idle workers
constexpr int kRepetitions = 5;
constexpr char kDirectory[] = "/dev/shm";

using Clock = std::chrono::steady_clock;

// Shared by the watcher and the idle workers; main sets it once, after the last dump.
std::atomic<bool> stop{false};
std::atomic<int64_t> longest_pause_ns{0};

// Two successive clock reads normally lie close together. If the thread is halted between them,
// the next gap covers the whole halt. Ordinary preemption by the scheduler counts too.
void Watch() {
  auto last = Clock::now();
  while (!stop.load(std::memory_order_relaxed)) {
    const auto now = Clock::now();
    const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
    if (gap > longest_pause_ns.load(std::memory_order_relaxed)) {
      longest_pause_ns.store(gap, std::memory_order_relaxed);
    }
    last = now;
  }
}

struct Sample {
  double seconds;
  double pause_seconds;
  double bytes;
};

// Removing the file first keeps a leftover from passing as this dump's result. The pause is reset
// just before the clock starts, so gaps recorded between dumps are dropped. A failed dump or
// absent file ends the whole process.
template <typename Dump>
Sample Measure(const std::string& file, Dump dump) {
  unlink(file.c_str());
  longest_pause_ns.store(0);
  const auto start = Clock::now();
  const bool ok = dump();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  struct stat st = {};
  if (!ok || stat(file.c_str(), &st) != 0) {
    fprintf(stderr, "dump to %s failed\n", file.c_str());
    exit(1);
  }
  // Files in tmpfs occupy memory, so the image is dropped before the next dump needs room.
  unlink(file.c_str());
  return {seconds, static_cast<double>(longest_pause_ns.load()) / 1e9,
          static_cast<double>(st.st_size)};
}

// Each column's median is taken separately, so the three may come from different samples. A
// 536870912-byte file written in 0.5 s gives 1074 MB/s. The 512 MiB in the text is a literal and
// must follow kTouchedBytes.
void Report(const char* who, const std::vector<Sample>& samples) {
  std::vector<double> seconds, pauses, rates;
  for (const Sample& s : samples) {
    seconds.push_back(s.seconds);
    pauses.push_back(s.pause_seconds);
    rates.push_back(s.bytes / 1e6 / s.seconds);
  }
  printf("core of 512 MiB touched, %d threads, %-22s wall %.3f s, %.0f MB/s, stopped %.3f s\n",
         kThreads, who, bench::Median(seconds), bench::Median(rates), bench::Median(pauses));
}

}  // namespace

int main() {
  std::vector<char> touched(kTouchedBytes);
  // One write per 64 bytes puts varied data in every page: offset 0 gets 1, offset 64 gets 2, and
  // offset 16320 wraps to 0.
  for (size_t i = 0; i < touched.size(); i += 64) touched[i] = static_cast<char>(i / 64 + 1);
  std::vector<std::thread> threads;
  threads.emplace_back(Watch);
  // Starts at 2 because main and the watcher already count towards kThreads.
  for (int i = 2; i < kThreads; ++i) {
    threads.emplace_back([] {
      while (!stop.load()) usleep(1000);
    });
  }
  const std::string ours_file = std::string(kDirectory) + "/vornel_bench_core";
  const std::string gcore_prefix = std::string(kDirectory) + "/vornel_bench_gcore";
  // gcore appends a dot and the process id to its -o prefix, so this is the name Measure must look
  // for.
  const std::string gcore_file = gcore_prefix + "." + std::to_string(getpid());
  const std::string gcore_command =
      "gcore -o " + gcore_prefix + " " + std::to_string(getpid()) + " > /dev/null 2>&1";

  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  const auto ours = [&] { return WriteCoreDumpWith(&params, ours_file.c_str()) == 0; };
  const auto gcore = [&] { return system(gcore_command.c_str()) == 0; };
  // One discarded run of each, so first-time costs stay out of the samples.
  Measure(ours_file, ours);
  Measure(gcore_file, gcore);
  std::vector<Sample> ours_samples, gcore_samples;
  for (int i = 0; i < kRepetitions; ++i) {
    // Rounds 0, 2 and 4 run ours first, 1 and 3 gcore first, which evens out the effect of order.
    if (i % 2 == 0) {
      ours_samples.push_back(Measure(ours_file, ours));
      gcore_samples.push_back(Measure(gcore_file, gcore));
    } else {
      gcore_samples.push_back(Measure(gcore_file, gcore));
      ours_samples.push_back(Measure(ours_file, ours));
    }
  }
  Report("WriteCoreDumpWith:", ours_samples);
  Report("gcore:", gcore_samples);
  std::vector<double> ratios;
  for (int i = 0; i < kRepetitions; ++i) {
    // Index i holds the same round in both vectors, so each ratio pairs neighbouring runs; below 1
    // means ours was faster.
    ratios.push_back(ours_samples[i].seconds / gcore_samples[i].seconds);
  }
  printf("wall time ratio (ours / gcore): %.3f\n", bench::Median(ratios));
  // Must precede the joins, since the threads loop until they see it.
  stop.store(true);
  for (auto& t : threads) t.join();
  bench::DoNotOptimize(touched.data());
  return 0;
}
