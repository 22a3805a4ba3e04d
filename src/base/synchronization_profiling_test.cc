/*
 * Checks sampling, eviction from the table, and where and how trace lines are written. The
 * sampling test drives the process's own table and hook slots, while the eviction test fills a
 * private table. Trace tests run their reports in a child, because the directory list is accepted
 * once per process and the opened file stays open. In a child, tracing has to be turned on before
 * the directories are handed over, or the list is discarded; the parent then inspects the files
 * and the child's output.
 */
#include "base/synchronization_profiling.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/locales.h"
#include "testing/test.h"

namespace {

using base::internal::ContentionEntry;
using base::internal::ContentionTable;
using base::internal::kContentionEntriesPerBucket;

struct HookCalls {
  int calls = 0;
  const void* lock = nullptr;
  int period = 0;
  int64_t cycles = 0;
};
// Global because a hook is a plain function pointer and cannot carry state of its own. Only the
// latest call's arguments are kept.
HookCalls lock_calls;

void CountingHook(const void* lock, int period, int64_t cycles) {
  ++lock_calls.calls;
  lock_calls.lock = lock;
  lock_calls.period = period;
  lock_calls.cycles = cycles;
}

// `n` distinct one-frame stacks that fall into one bucket.
std::vector<void*> StacksInOneBucket(int n) {
  std::vector<void*> out;
  void* first = reinterpret_cast<void*>(0x100000);
  const int bucket = ContentionTable::BucketOf(&first, 1);
  // The scan starts at the address that defined the bucket, so that address is the first result.
  // An even hash over 128 buckets needs about 1 + 8 * 128 = 1025 candidates for nine stacks. The
  // addresses are only hashed and compared, never read.
  for (uintptr_t a = 0x100000; static_cast<int>(out.size()) < n; a += 8) {
    void* pc = reinterpret_cast<void*>(a);
    if (ContentionTable::BucketOf(&pc, 1) == bucket) out.push_back(pc);
  }
  return out;
}

// Returns a pointer into the caller's array, or null when the one-frame stack has no entry there.
const ContentionEntry* Find(const ContentionEntry* entries, void* pc) {
  for (int i = 0; i < kContentionEntriesPerBucket; ++i) {
    if (entries[i].depth == 1 && entries[i].stack[0] == pc) return &entries[i];
  }
  return nullptr;
}

using testing::ReadFile;

std::string TempDir() {
  // A writable array, since mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/synch_traceXXXXXX";
  return mkdtemp(dir);
}

TEST_CASE("Sampling period 0 records nothing and calls no hook; period 1 records every report") {
  // Takes the second and last lock slot for the rest of the process, so this registration can
  // succeed only once.
  REQUIRE(base::internal::AddMutexLockProfilingHook(&CountingHook));
  // The unit registered one hook at load; a third is refused.
  EXPECT(!base::internal::AddMutexLockProfilingHook(&CountingHook));
  int lock_object = 0;

  core::SetFlag(&FLAGS_synch_profile_period, 0);
  // The process's table may already hold reports, so the checks compare against this starting
  // total.
  const int64_t before = base::internal::ProcessContentionTable().TotalCycles();
  for (int i = 0; i < 100; ++i) {
    base::SubmitMutexProfileData(1000);
    base::SubmitMutexLockProfileData(&lock_object, 5);
  }
  EXPECT_EQ(base::internal::ProcessContentionTable().TotalCycles(), before);
  EXPECT_EQ(lock_calls.calls, 0);

  core::SetFlag(&FLAGS_synch_profile_period, 1);
  for (int i = 0; i < 10; ++i) {
    base::SubmitMutexProfileData(1000);
    base::SubmitMutexLockProfileData(&lock_object, 5);
  }
  // Only the ten reports of 1000 cycles count here; the 5-cycle reports go to the hooks and never
  // reach the table.
  EXPECT_EQ(base::internal::ProcessContentionTable().TotalCycles(), before + 10 * 1000);
  EXPECT_EQ(lock_calls.calls, 10);
  EXPECT(lock_calls.lock == &lock_object);
  EXPECT_EQ(lock_calls.period, 1);
  EXPECT_EQ(lock_calls.cycles, 5);
  // Puts the default back, as the flag is shared with whatever runs later in this process.
  core::SetFlag(&FLAGS_synch_profile_period, 100);
}

TEST_CASE("The ninth stack of a bucket evicts the entry with the smallest cycle sum") {
  // A table of its own: the process's table also records the real contention of other threads.
  auto table = std::make_unique<ContentionTable>();
  // Nine stacks for the eight entries of one bucket, so the last one has to replace another.
  const std::vector<void*> stacks = StacksInOneBucket(9);
  const int bucket = ContentionTable::BucketOf(&stacks[0], 1);
  // The smallest value sits at index 3, neither first nor last, so a choice by position would pick
  // the wrong entry.
  const int64_t cycles[8] = {50, 30, 70, 20, 90, 40, 60, 80};
  for (int i = 0; i < 8; ++i) table->Record(&stacks[i], 1, false, cycles[i]);
  // Repeats add to the same entry, in the pair of their kind; negative cycles record nothing.
  table->Record(&stacks[3], 1, true, 1);
  table->Record(&stacks[0], 1, false, 5);
  table->Record(&stacks[0], 1, false, -7);
  // Eight stacks fit exactly, and taking an unused entry adds nothing to the evicted sums.
  EXPECT_EQ(table->Evicted().count, 0);
  // By now the sums are 55, 30, 70, 21, 90, 40, 60 and 80. The new report is smaller than all of
  // them and still gets in, at the cost of the 21.
  table->Record(&stacks[8], 1, false, 7);

  ContentionEntry entries[kContentionEntriesPerBucket];
  table->CopyBucket(bucket, entries);
  EXPECT(Find(entries, stacks[3]) == nullptr);  // 20 + 1: the smallest sum
  const ContentionEntry* newest = Find(entries, stacks[8]);
  REQUIRE(newest != nullptr);
  EXPECT_EQ(newest->plain.cycles, 7);
  EXPECT_EQ(newest->plain.count, 1);
  const ContentionEntry* first = Find(entries, stacks[0]);
  REQUIRE(first != nullptr);
  EXPECT_EQ(first->plain.cycles, 55);
  EXPECT_EQ(first->plain.count, 2);
  const base::internal::ContentionPair evicted = table->Evicted();
  // Both pairs of the replaced entry are added up: 20 plain and 1 with a root, from two reports.
  EXPECT_EQ(evicted.cycles, 21);
  EXPECT_EQ(evicted.count, 2);
  // Eviction takes nothing off the total: 432 cycles still in the bucket plus 21 evicted make 453.
  // The report of -7 is absent.
  EXPECT_EQ(table->TotalCycles(), 50 + 30 + 70 + 20 + 90 + 40 + 60 + 80 + 1 + 5 + 7);
}

// Turns contended-mutex tracing on for every report.
void TraceEverything() {
  core::SetFlag(&FLAGS_synch_trace_to_file, true);
  core::SetFlag(&FLAGS_synch_contend_trace, 1);
}

TEST_CASE("Tracing writes nothing before the logging directories are handed over (child)") {
  const std::string dir = TempDir();
  testing::ChildResult r = testing::RunInChild([&] {
    TraceEverything();
    // A name with a slash needs no directory to be opened, so the missing directory list is all
    // that holds the file back.
    core::SetFlag(&FLAGS_synch_trace_file, dir + "/direct.trace");
    base::SampledTraceMutex("slow release", &r, 100);
  });
  EXPECT(r.exited);
  EXPECT_NE(access((dir + "/direct.trace").c_str(), F_OK), 0);
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST_CASE("A trace file that opens in no directory: one message per directory, then off (child)") {
  testing::ChildResult r = testing::RunInChild([] {
    TraceEverything();
    base::internal::SetProfilingDirectories({"/nonexistent/a", "/nonexistent/b"});
    // The first report tries both directories and turns tracing off; the other two must stay
    // silent.
    for (int i = 0; i < 3; ++i) base::SampledTraceMutex("slow release", nullptr, 100);
  });
  EXPECT(r.exited);
  const std::string first =
      "synchronization.cc: failed to open trace file /nonexistent/a/vornel_synch.trace, errno 2\n";
  const std::string second =
      "synchronization.cc: failed to open trace file /nonexistent/b/vornel_synch.trace, errno 2\n";
  // Searching for the joined text also checks that the directories are tried in order, with
  // nothing printed between.
  EXPECT_NE(r.output.find(first + second), std::string::npos);
  // Looks for a second copy starting one character past the first; finding none shows that there
  // was no retry.
  EXPECT_EQ(r.output.find(first, r.output.find(first) + 1), std::string::npos);
}

TEST_CASE("A planted link or FIFO is neither followed nor waited on; the next directory gets the "
          "trace (child)") {
  struct Case {
    const char* name;
    bool link;  // else a FIFO, whose open for writing would wait for a reader
  };
  const Case kCases[] = {{"a symbolic link", true}, {"a FIFO", false}};
  for (const Case& c : kCases) {
    CAPTURE(c.link);
    const std::string planted = TempDir();
    const std::string good = TempDir();
    const std::string victim = planted + "/victim";
    { std::ofstream(victim) << "keep me"; }
    const std::string trace_path = planted + "/vornel_synch.trace";
    if (c.link) {
      REQUIRE_EQ(symlink(victim.c_str(), trace_path.c_str()), 0);
    } else {
      REQUIRE_EQ(mkfifo(trace_path.c_str(), 0644), 0);
    }
    testing::ChildResult r = testing::RunInChild(
        [&] {
          TraceEverything();
          // The planted directory comes first, so the good one is used only if opening there
          // fails.
          base::internal::SetProfilingDirectories({planted, good});
          base::SampledTraceMutex("slow release", reinterpret_cast<void*>(0x1234), 100);
          base::SampledTraceMutex("slow release", reinterpret_cast<void*>(0x1234), 200);
        },
        60);
    // An open that waited for the FIFO's reader would show up here as a timeout.
    EXPECT_FALSE(r.timed_out);
    EXPECT(r.exited);
    // Following the link would have truncated this file.
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_NE(r.output.find("failed to open trace file " + trace_path), std::string::npos);
    const std::string trace = ReadFile(good + "/vornel_synch.trace");
    // Searching backwards from position 0 matches only at the start, so the memory map must open
    // the file.
    EXPECT_EQ(trace.rfind("--- Memory map: ---\n", 0), 0u);
    EXPECT_NE(trace.find("--- Trace: ---\nsampling period = 1\n"), std::string::npos);
    EXPECT_NE(trace.find(" slow release  obj 0x1234 thread "), std::string::npos);
    // The second report lands in the same file, which shows that the file stays open between
    // reports.
    EXPECT_NE(trace.find(" 200 "), std::string::npos);
    struct stat st;
    REQUIRE_EQ(stat((good + "/vornel_synch.trace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(system(("rm -rf " + planted + " " + good).c_str()), 0);
  }
}

TEST_CASE("A trace's seconds are written with a decimal point under any locale (child)") {
  // The JVM sets the process's locale from the environment: under LC_ALL=de_DE.UTF-8 the lines
  // traced after its start read "1797831358,103088 Signal wakeup  obj ...", beside
  // "1797831358.054116 Wait  obj ..." before it.
  const int comma_locales =
      testing::UnderEachLocale(testing::kCAndCommaLocales, [](const char* locale) {
        CAPTURE(locale);
        const std::string dir = TempDir();
        testing::ChildResult r = testing::RunInChild([&] {
          TraceEverything();
          // With compression on, the two reports give one full line and one short line, so both
          // formats are checked.
          core::SetFlag(&FLAGS_synch_use_stack_pointer_for_compression, true);
          base::internal::SetProfilingDirectories({dir});
          // The same stack position twice: the second line is the short one.
          for (int i = 0; i < 2; ++i) base::SampledTraceMutex("slow release", nullptr, 100);
        });
        EXPECT(r.exited);
        const std::string trace = ReadFile(dir + "/vornel_synch.trace");
        const std::string head = "--- Trace: ---\nsampling period = 1\n";
        const size_t start = trace.find(head);
        REQUIRE(start != std::string::npos);
        // What follows the header is trace lines only, so each remaining line can be parsed as
        // one.
        std::istringstream lines(trace.substr(start + head.size()));
        std::string line;
        int traced = 0;
        while (std::getline(lines, line)) {
          CAPTURE(line);
          ++traced;
          // "%17.6f": the seconds right-aligned in 17 columns, six digits after a point.
          REQUIRE(line.size() > 17);
          const std::string seconds = line.substr(0, 17);
          const size_t digits = seconds.find_first_not_of(' ');
          REQUIRE(digits != std::string::npos);
          const size_t point = seconds.find('.');
          REQUIRE(point != std::string::npos);
          // The point and six digits make 7 characters: in 1797831358.054116 the point is at index
          // 10, and 17 - 10 = 7.
          EXPECT_EQ(seconds.size() - point, 7u);
          for (size_t i = digits; i < seconds.size(); ++i) {
            // Apart from the point only digits may follow the padding, so a grouping separator
            // would fail too.
            if (i != point) EXPECT(std::isdigit(static_cast<unsigned char>(seconds[i])));
          }
          EXPECT_EQ(line[17], ' ');
        }
        EXPECT_EQ(traced, 2);
        EXPECT_NE(trace.find(" slow release  obj "), std::string::npos);
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
      });
  if (comma_locales == 0) MESSAGE("no locale with a decimal comma installed: checked in C only");
}

}  // namespace
