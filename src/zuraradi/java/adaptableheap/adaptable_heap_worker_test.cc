/*
 * Exercises the heap-sizing worker from its arithmetic up to real passes inside a JVM. Most cases
 * build a Rig, which feeds the worker performance data held in memory, control files in a
 * temporary directory and two integers in place of JVM flags; Create makes the worker and each
 * Work call runs one pass whose results land in the cells. Cases that change control groups or
 * mounts run in child processes and report through exit statuses. The worker's metrics are static
 * and outlive any one worker, so cases that depend on their starting values run in a fresh
 * process.
 */
#include "zuraradi/java/adaptableheap/adaptable_heap_worker.h"

#include <jni.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/proc_maps.h"
#include "file/base/test_tree_factory.h"
#include "tesk/teskletlib/teskdata_tmpfs_reader.h"
#include "tesk/utils/container.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/public/vm_access.h"

extern "C" {
// These are the JNI entry points that Java calls. Declaring them here lets the cases call them
// directly and, in the JVM case, bind them by address. The names and C linkage must match the
// definitions exactly, or the test does not link.
jdouble Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsComputedTargetGcCpuOverhead0(
    JNIEnv*, jclass);
jdouble Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsFlagTargetGcCpuOverhead0(JNIEnv*,
                                                                                         jclass);
jdouble Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsEffectiveAverageGcCpuOverhead0(
    JNIEnv*, jclass);
}

namespace adaptable_heap_worker {
namespace {

using hsperf_reader::HsperfEntries;
using Options = AhsWorker::AhsOptions;

// The shift is done in 64 bits so that products such as 8 * kGiB = 8589934592 do not overflow an
// int.
constexpr int64_t kGiB = int64_t{1} << 30;

// Calls the natives without a JVM, which works only as long as they touch neither the environment
// nor the class argument. The order is computed target, configured target, effective average; the
// JVM case compares this vector with the array that Java returns, so both must keep the same
// order.
std::vector<double> Natives() {
  return {
      Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsComputedTargetGcCpuOverhead0(
          nullptr, nullptr),
      Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsFlagTargetGcCpuOverhead0(nullptr,
                                                                                       nullptr),
      Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsEffectiveAverageGcCpuOverhead0(
          nullptr, nullptr)};
}

TEST_CASE("the expansion size and the proposal of the worked examples, bit for bit") {
  // One input row drives both computations. `overheads` and `heaps` are histories with the newest
  // entry last, while `heap` is the current size given to the expansion computation.
  struct Case {
    const char* what;
    int64_t limit, usage, heap;
    std::deque<double> overheads;
    std::deque<int64_t> heaps;
    int64_t expansion, proposal;
    double target;
  };
  // The expansion in the first row is 0.8 × (8 − 5) GiB = 2576980377.6, cut to a whole number. In
  // "shrink" the other bound wins: 0.95 × 8 − 7.5 = 0.1 GiB, or 107374182, is below 0.8 × 0.5 GiB.
  // The two "steady" rows differ only in heap size, yet a 9 GiB heap leaves no expansion at all
  // and its proposal is cut to 0.95 × 8 GiB = 8160437862.
  const Case cases[] = {
      // Free ratio 0.375: the target stays; the ratio 2 grows the heap by at most 1 GiB.
      {"grow", 8 * kGiB, 5 * kGiB, 2 * kGiB, {40}, {2 * kGiB}, 2576980377, 3221225472, 20},
      // Free ratio 0.0625: the target rises to 36.875 and the minimum shrinks with the ratio.
      {"shrink", 8 * kGiB, 15 * kGiB / 2, 4 * kGiB, {5}, {4 * kGiB}, 107374182, 1324888216,
       36.875},
      // Ratio exactly 1: the last size, capped at the buffered limit.
      {"steady under the cap", 8 * kGiB, 5 * kGiB, 2 * kGiB, {20}, {2 * kGiB}, 2576980377,
       2 * kGiB, 20},
      {"steady over the cap", 8 * kGiB, 5 * kGiB, 9 * kGiB, {20}, {9 * kGiB}, 0, 8160437862, 20},
      // Usage above the limit: no free space, the target at its maximum, the minimum down to 1.
      {"full", 4 * kGiB, 5 * kGiB, 2 * kGiB, {30}, {2 * kGiB}, 0, 1288490188, 60},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    const Options options;
    EXPECT_EQ(ahs_internal::ComputeNewCurrentMaxExpansionSize(c.limit, c.usage, c.heap, options),
              c.expansion);
    AhsWorker::AhsMetrics metrics;
    // The proposal takes free space rather than usage, so it is clamped here: in "full", 4 − 5 GiB
    // becomes 0 instead of a negative size.
    const int64_t free = c.limit > c.usage ? c.limit - c.usage : 0;
    EXPECT_EQ(ahs_internal::ComputeNewProposedHeapSize(c.limit, free, c.overheads, c.heaps,
                                                       options, metrics),
              c.proposal);
    // The proposal call fills `metrics` as a side effect, so these checks must follow it. Exact
    // comparison works because 36.875 has an exact binary form.
    EXPECT_EQ(metrics.computed_target_gc_cpu_overhead.load(), c.target);
    // With a single entry in the history the weights cancel out, so the average equals that entry
    // exactly.
    EXPECT_EQ(metrics.effective_average_gc_cpu_overhead.load(), c.overheads.back());
  }
}

TEST_CASE("weighted averages count the newest entry fully and each older one 0.9 times less") {
  // The newest entry is the last one: (30 × 1 + 10 × 0.9) / 1.9 = 39 / 1.9 ≈ 20.526. With the
  // weights the other way round the result would be about 19.47. A tolerance is used because 0.9
  // has no exact binary form.
  EXPECT_LT(std::abs(ahs_internal::WeightedAverage(std::deque<double>{10, 30}, 0.9) -
                     20.526315789473685),
            1e-12);
  EXPECT_EQ(ahs_internal::WeightedAverage(std::deque<int64_t>{5 * kGiB}, 0.9), 5.0 * kGiB);
  // An empty history has a total weight of zero, and the result is NaN rather than 0, so a caller
  // has to rule out an empty history before using the average.
  EXPECT(std::isnan(ahs_internal::WeightedAverage(std::deque<double>{}, 0.9)));
}

TEST_CASE("the GC CPU overhead of a pass; none without process CPU time") {
  // The overhead is a percentage: 1 s of GC in 4 s of process CPU time gives 25. No GC time is a
  // real sample of 0, unlike the cases below, which give no sample at all.
  EXPECT_EQ(ahs_internal::GcCpuOverhead(core::Seconds(1), core::Seconds(4)), 25.0);
  EXPECT_EQ(ahs_internal::GcCpuOverhead(core::ZeroDuration(), core::Seconds(4)), 0.0);
  // Zero or negative CPU time gives an empty result even when the GC time is zero too, so 0 / 0
  // never enters the history as a number.
  for (const core::Duration cpu : {core::ZeroDuration(), core::Seconds(-1)}) {
    EXPECT_FALSE(ahs_internal::GcCpuOverhead(core::Seconds(1), cpu).has_value());
    EXPECT_FALSE(ahs_internal::GcCpuOverhead(core::ZeroDuration(), cpu).has_value());
  }
}

// Performance data the test controls; every parse advances the GC thread time by `gc_step` and
// returns only after the process has used some CPU time since the previous one, so that every
// pass has an overhead sample.
struct Perf {
  // Starts as the table the next parse returns. A case may edit it between passes, since the test
  // and the reader share this object.
  HsperfEntries entries;
  // When this is not OK, Parse returns it in place of the entries and the GC thread time does not
  // advance.
  core::Status status;
  int64_t gc_step = 0;
  // The process CPU time seen at the end of the previous parse; the next parse waits until the
  // clock has moved past it.
  core::Duration last_cpu;
};

// The worker takes ownership of the reader, so the test keeps its hold on the data through the
// shared Perf and can change what later parses return.
class FakeHsperf : public hsperf_reader::HsperfReaderInterface {
 public:
  explicit FakeHsperf(std::shared_ptr<Perf> perf) : perf_(std::move(perf)) {}
  core::StatusOr<HsperfEntries> Parse() override {
    // Spinning uses CPU itself, so the loop ends as soon as the CPU clock ticks. Sleeping here
    // would use almost no CPU time and could wait very long.
    while (base::CPUUsage() == perf_->last_cpu) {
    }
    perf_->last_cpu = base::CPUUsage();
    // Checked after the CPU time is recorded, so a failing parse still moves the starting point
    // for the next one.
    if (!perf_->status.ok()) return perf_->status;
    auto& gc = perf_->entries["par_gc_thread_time"];
    // Entries hold either text or integers, and only an integer can be advanced. The sum is stored
    // back, so the time accumulates: a step of 1000 gives 1000, 2000, 3000 over three parses.
    if (std::holds_alternative<int64_t>(gc)) gc = std::get<int64_t>(gc) + perf_->gc_step;
    return perf_->entries;
  }

 private:
  std::shared_ptr<Perf> perf_;
};

// By default there is no record, so a Rig that leaves this alone is sized by its control files.
// `reads` lets a case prove how often, or that never, the worker asked.
struct Upscaling {
  core::StatusOr<tesk::MemoryUpscalingData> data = core::NotFoundError("no record");
  int reads = 0;
};

class FakeUpscaling : public tesk::MemoryUpscalingDataReader {
 public:
  // The base class gets a null pointer because the overridden method below answers from `state_`
  // alone.
  explicit FakeUpscaling(std::shared_ptr<Upscaling> state)
      : MemoryUpscalingDataReader(nullptr), state_(std::move(state)) {}
  core::StatusOr<tesk::MemoryUpscalingData> GetMemoryUpscalingData() const override {
    // Counting is possible in a const method because the counter lives in the shared object, not
    // in this reader.
    ++state_->reads;
    return state_->data;
  }

 private:
  std::shared_ptr<Upscaling> state_;
};

// Sets an environment variable for the life of a scope. The destructor removes the variable
// instead of putting an earlier value back, so after a nested guard for the same name ends, the
// variable is unset even while the outer guard lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals. The value needs no such care, because setenv copies it.
  const char* name_;
};

// A worker over fake performance data, control files in a temporary directory (AHS_TMPDIR) and
// two cells for the flags.
struct Rig {
  // Declared before `env`, which is initialised from its path. Members are destroyed in reverse
  // order, so the variable is gone before the directory is.
  testing::TempDir dir;
  std::shared_ptr<Perf> perf = std::make_shared<Perf>();
  std::shared_ptr<Upscaling> upscaling = std::make_shared<Upscaling>();
  // cells[0] receives the expansion size and cells[1] the proposal. The starting value -7 is one
  // that no expected result uses, so finding it later shows that the pass never wrote the cell.
  int64_t cells[2] = {-7, -7};
  // Names for which the lookup finds an address. Erasing one makes the lookup return null, as for
  // a JVM that lacks the flag.
  std::set<std::string> flags = {"CurrentMaxExpansionSize", "ProposedHeapSize"};
  Options options;
  ScopedEnv env{"AHS_TMPDIR", dir.path()};

  Rig() {
    file_testing::InitLocalFiles();
    options.thread_sleep_time_ms = 0;
    // The worker adds the two generation capacities, so this heap is 2 GiB. The policy name must
    // be exactly this text for Create to accept the collector.
    perf->entries = {{"sun.gc.policy.name", std::string("GarbageFirst")},
                     {"sun.gc.generation.0.capacity", kGiB},
                     {"sun.gc.generation.1.capacity", kGiB},
                     {"par_gc_thread_time", int64_t{0}}};
    // With 5 GiB used and a limit of 8 GiB, 3 GiB are free, which leads to the expansion size
    // 2576980377 that many cases expect.
    dir.Write("memory.memsw.usage_in_bytes", std::to_string(5 * kGiB) + "\n");
    // The memory limit of 1 byte is a decoy: the memory-and-swap limit must win over it. That key
    // is followed by a tab and the other keys by a space, so the parser has to accept both as
    // separators.
    dir.Write("memory.stat", "cache 4096\nhierarchical_memory_limit 1\n"
                             "hierarchical_memsw_limit\t" + std::to_string(8 * kGiB) + "\nswap 0\n");
  }
  // Options are handed over here, so a case has to change them before this call, while the flags,
  // the files and the performance data can still be changed between passes.
  core::StatusOr<std::unique_ptr<AhsWorker>> Create() {
    return AhsWorker::Create(options, std::make_unique<FakeHsperf>(perf),
                             std::make_unique<FakeUpscaling>(upscaling),
                             [this](std::string_view name) -> void* {
                               if (flags.count(std::string(name)) == 0) return nullptr;
                               return name == "CurrentMaxExpansionSize" ? &cells[0] : &cells[1];
                             });
  }
};

TEST_CASE("a pass writes both cells; the limit is the larger of memory.stat and the potential") {
  struct Case {
    const char* what;
    core::StatusOr<tesk::MemoryUpscalingData> data;
    int64_t expansion;
  };
  tesk::MemoryUpscalingData twelve;
  // With 12 GiB the potential exceeds the 8 GiB of memory.stat and becomes the limit, while 4 GiB
  // is below it and changes nothing.
  twelve.set_memory_bytes_potential(12 * kGiB);
  tesk::MemoryUpscalingData four;
  four.set_memory_bytes_potential(4 * kGiB);
  const Case cases[] = {
      {"no upscaling data", core::NotFoundError("none"), 2576980377},
      {"a potential of 12 GiB", twelve, 6012954214},  // 0.8 × 7 GiB
      {"a potential below the stat limit", four, 2576980377},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    Rig rig;
    rig.upscaling->data = c.data;
    rig.perf->gc_step = 1000;
    auto worker = rig.Create();
    REQUIRE(worker.ok());
    EXPECT((*worker)->Work().ok());
    EXPECT_EQ(rig.cells[0], c.expansion);
    // Only a lower bound is checked, because the proposal depends on the overhead, and that
    // depends on how much CPU time the process really used.
    EXPECT_GE(rig.cells[1], 1);
    EXPECT_EQ(rig.upscaling->reads, 1);
  }
}

TEST_CASE("a memory limit without a memory-and-swap limit bounds the heap") {
  struct Case {
    const char* what;
    std::string stat;
    int64_t expansion;
  };
  // This is 2^63 − 4096, the largest signed 64-bit value rounded down to a 4096-byte page, which
  // the kernel reports when no limit is set. Taken literally it would leave the heap practically
  // unbounded, so the first case must fall back to the memory limit of 6 GiB.
  const std::string unlimited = "9223372036854771712";
  const Case cases[] = {
      // 6 GiB limit, 5 GiB used: 0.95 × 6 GiB − 5 GiB, below 0.8 × 1 GiB.
      {"memory limit only", "hierarchical_memory_limit " + std::to_string(6 * kGiB) +
                                "\nhierarchical_memsw_limit " + unlimited + "\n",
       751619276},
      // A memory-and-swap limit, when set, is the limit: 0.8 × (8 − 5) GiB.
      {"both limited", "hierarchical_memory_limit " + std::to_string(6 * kGiB) +
                           "\nhierarchical_memsw_limit " + std::to_string(8 * kGiB) + "\n",
       2576980377},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    Rig rig;
    // Replaces the file that the Rig wrote; the usage file stays at 5 GiB.
    rig.dir.Write("memory.stat", c.stat);
    rig.upscaling->data = core::NotFoundError("none");
    rig.perf->gc_step = 1000;
    auto worker = rig.Create();
    REQUIRE(worker.ok());
    EXPECT((*worker)->Work().ok());
    EXPECT_EQ(rig.cells[0], c.expansion);
  }
}

TEST_CASE("the limit override: memory.stat and the upscaling data unread, usage still read") {
  Rig rig;
  rig.options.container_limit_override = 4 * kGiB;
  // The file is gone before the worker exists, so neither Create nor the pass can depend on it
  // when an override is set.
  REQUIRE(unlink((rig.dir.path() + "/memory.stat").c_str()) == 0);
  auto worker = rig.Create();
  REQUIRE(worker.ok());
  core::Status pass = (*worker)->Work();
  EXPECT(pass.ok());
  // 5 GiB used of 4 GiB: no room at all, written as 1; the target at its maximum.
  EXPECT_EQ(rig.cells[0], 1);
  // The metrics are static members of the worker class, so the target computed by the last pass
  // can be read without the worker object.
  EXPECT_EQ(AhsWorker::ahs_metrics_.computed_target_gc_cpu_overhead.load(), 60);
  EXPECT_EQ(rig.upscaling->reads, 0);
  // Removing the usage file between passes shows that it is read again in each pass and that the
  // override does not replace it.
  REQUIRE(unlink((rig.dir.path() + "/memory.memsw.usage_in_bytes").c_str()) == 0);
  EXPECT_EQ((*worker)->Work().code(), core::StatusCode::kNotFound);
}

TEST_CASE("every failure of a pass, with its status") {
  struct Case {
    const char* what;
    // Runs before Create, for options, which are passed there, and for setups that Create accepts
    // but a pass does not.
    std::function<void(Rig&)> before_create;
    // Runs between Create and Work. Data that Create checks as well, such as the generation
    // capacities, can only be broken here; otherwise Create would fail first and no pass would
    // run.
    std::function<void(Rig&)> after_create;
    core::StatusCode code;
    std::string message;  // "{dir}" stands for the control directory; a prefix when it ends "…"
    int64_t expansion_cell;  // -7: untouched
  };
  // Returns a setup step for the table. The inner lambda copies the two pointers, so the arguments
  // must stay valid until the step runs; string literals do.
  auto write = [](const char* name, const char* text) {
    return [=](Rig& rig) { rig.dir.Write(name, text); };
  };
  auto remove = [](const char* name) {
    return [=](Rig& rig) { unlink((rig.dir.path() + "/" + name).c_str()); };
  };
  auto nothing = [](Rig&) {};
  // The cases also fix the order of a pass: the expansion size is written before the proposal is
  // computed. A failure up to the first flag leaves -7 in cells[0], while a later one finds the
  // expansion size already there. The limit key must match as a whole word
  // ("hierarchical_memsw_limits" does not), and "8G" is refused instead of being read as 8.
  const Case cases[] = {
      {"unreadable performance data", nothing,
       [](Rig& rig) { rig.perf->status = core::InvalidArgumentError("torn"); },
       core::StatusCode::kInvalidArgument, "torn", -7},
      {"no old generation", nothing,
       [](Rig& rig) { rig.perf->entries.erase("sun.gc.generation.1.capacity"); },
       core::StatusCode::kNotFound, "Heap size metrics not found!", -7},
      {"no usage file", nothing, remove("memory.memsw.usage_in_bytes"),
       core::StatusCode::kNotFound,
       "Error for GetContainerParam(): {dir}/memory.memsw.usage_in_bytes", -7},
      {"usage no number", nothing, write("memory.memsw.usage_in_bytes", "many\n"),
       core::StatusCode::kNotFound, "Error for GetContainerParam(): …", -7},
      {"no memory.stat", nothing, remove("memory.stat"), core::StatusCode::kNotFound,
       "Error for GetContainerParam(): {dir}/memory.stat", -7},
      {"no limit key", nothing, write("memory.stat", "cache 1\nhierarchical_memsw_limits 9\n"),
       core::StatusCode::kNotFound,
       "Could not find entry for `hierarchical_memsw_limit` within the stat file: "
       "{dir}/memory.stat",
       -7},
      {"key last", nothing, write("memory.stat", "cache 1\nhierarchical_memsw_limit"),
       core::StatusCode::kNotFound, "Could not obtain valid container limit", -7},
      {"limit no number", nothing, write("memory.stat", "hierarchical_memsw_limit 8G\n"),
       core::StatusCode::kNotFound, "Could not obtain valid container limit", -7},
      {"negative expansion", [](Rig& rig) { rig.options.max_expansion_buffer_ratio = -1; },
       nothing, core::StatusCode::kFailedPrecondition, "Maximum expansion size is negative", -7},
      {"no CurrentMaxExpansionSize", [](Rig& rig) { rig.flags.erase("CurrentMaxExpansionSize"); },
       nothing, core::StatusCode::kNotFound, "Failed to set CurrentMaxExpansionSize to: 2576980377",
       -7},
      {"negative free ratio",
       [](Rig& rig) {
         // Both limits are negative and the usage is lower still, so free space is positive while
         // its share of the limit is negative: with -1 as the larger limit, -1 − (-100) = 99 free,
         // and 99 / -1 = -99. There is no room for expansion beside a 2 GiB heap, so 1 is written
         // before the proposal fails.
         tesk::MemoryUpscalingData data;
         data.set_memory_bytes_potential(-1);
         rig.upscaling->data = data;
         rig.dir.Write("memory.memsw.usage_in_bytes", "-100\n");
         rig.dir.Write("memory.stat", "hierarchical_memsw_limit -50\n");
       },
       nothing, core::StatusCode::kFailedPrecondition, "Proposed heap size is negative", 1},
      {"infinite change ratio",
       [](Rig& rig) {
         // A positive overhead divided by a target of 0 is infinite. The GC step below is needed
         // to make the overhead positive, since 0 / 0 would be NaN instead and test something
         // else.
         rig.options.target_gc_cpu_overhead = 0;
         rig.perf->gc_step = 1000000;
       },
       nothing, core::StatusCode::kFailedPrecondition, "Proposed heap size is negative",
       2576980377},
      {"no ProposedHeapSize", [](Rig& rig) { rig.flags.erase("ProposedHeapSize"); }, nothing,
       core::StatusCode::kNotFound, "Failed to set ProposedHeapSize to: …", 2576980377},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    Rig rig;
    c.before_create(rig);
    auto worker = rig.Create();
    REQUIRE(worker.ok());
    c.after_create(rig);
    const core::Status pass = (*worker)->Work();
    EXPECT_EQ(pass.code(), c.code);
    std::string want = c.message;
    // The placeholder is filled in here because each Rig has its own temporary directory, unknown
    // when the table is built. A message with "{dir}" must have a slash right after it, or the
    // search for "//" below finds nothing.
    if (const size_t at = want.find("{dir}"); at != std::string::npos) {
      want.replace(at, 5, rig.dir.path() + "/");
      // The control directory ends in "/" and the file name follows it.
      want.replace(want.find("//"), 2, "/");
    }
    const std::string got(pass.message());
    // The ellipsis takes three bytes in UTF-8, hence the 3. Such a message stands for a prefix,
    // and the text received must be longer than it, so an empty detail fails.
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "…") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(got.substr(0, want.size()), want);
      EXPECT_GT(got.size(), want.size());
    } else {
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(rig.cells[0], c.expansion_cell);
    // No failure in the table may leave a proposal behind, not even one that happens after the
    // expansion size was written.
    EXPECT_EQ(rig.cells[1], -7);
  }
}

TEST_CASE("Create: collector checks, missing capacities, the control directory") {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
    core::StatusCode code;
    std::string message;
  };
  // The collector name is compared whole, so "GarbageFirst2" is refused although it begins with an
  // accepted name. Missing capacities already fail here, but missing GC thread times do not stop a
  // worker from being made.
  const Case cases[] = {
      {"no collector name",
       [](Rig& rig) { rig.perf->entries.erase("sun.gc.policy.name"); },
       core::StatusCode::kFailedPrecondition,
       "Could not find sun.gc.policy.name in hsperf file entries. Cannot identify garbage "
       "collector."},
      {"serial", [](Rig& rig) { rig.perf->entries["sun.gc.policy.name"] = std::string("Copy:MSC"); },
       core::StatusCode::kFailedPrecondition, "Provided GC: Copy:MSC is not compatible with AHS."},
      {"G1 prefix only",
       [](Rig& rig) { rig.perf->entries["sun.gc.policy.name"] = std::string("GarbageFirst2"); },
       core::StatusCode::kFailedPrecondition,
       "Provided GC: GarbageFirst2 is not compatible with AHS."},
      {"no old generation",
       [](Rig& rig) { rig.perf->entries.erase("sun.gc.generation.1.capacity"); },
       core::StatusCode::kNotFound, "Heap size metrics not found!"},
      {"no GC thread times",
       [](Rig& rig) { rig.perf->entries.erase("par_gc_thread_time"); }, core::StatusCode::kOk,
       ""},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    Rig rig;
    c.setup(rig);
    auto worker = rig.Create();
    EXPECT_EQ(worker.status().code(), c.code);
    // For the case that succeeds, the status is OK and its message is empty, so the same two
    // checks serve all rows.
    EXPECT_EQ(std::string(worker.status().message()), c.message);
  }

  // The control directory: AHS_TMPDIR with "/" added when missing; when empty, the process's
  // memory control group.
  testing::TempDir root;
  tesk::utils::SetCgroupRootForTesting(root.path());
  for (const auto& [value, want] : std::vector<std::pair<std::string, std::string>>{
           {"/some/dir", "/some/dir/"}, {"/some/dir/", "/some/dir/"}, {"", root.path() + "/"}}) {
    Rig rig;
    // Must come after the Rig, whose own guard sets the same variable: the later setenv wins.
    // Create reads the variable, and the first two directories need not exist for it to succeed.
    ScopedEnv env("AHS_TMPDIR", value);
    auto worker = rig.Create();
    REQUIRE(worker.ok());
    EXPECT_EQ((*worker)->container_path(), want);
  }
  tesk::utils::SetCgroupRootForTesting("");
}

// The directory of this process's memory control group and its hierarchy's version, read as
// the kernel reports them; empty when there is none.
std::pair<std::string, int> OwnMemoryGroupForTest() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line, unified, memory;
  while (std::getline(cgroups, line)) {
    // Each line has the form id:controllers:path. "4:memory:/a" gives the controllers "memory" and
    // the path "/a". Splitting at the first two colons only keeps any further colon inside the
    // path.
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // The version 2 hierarchy is reported with id 0 and an empty controller list, as in
    // "0::/user".
    if (line.substr(0, first) == "0" && controllers.empty()) unified = path;
    // Commas are added at both ends so that "memory" matches only as a whole item, wherever it
    // stands in a list such as "cpu,memory".
    if (("," + controllers + ",").find(",memory,") != std::string::npos) memory = path;
  }
  std::ifstream mounts("/proc/mounts");
  std::string device, point, type, options, rest;
  std::string unified_mount, memory_mount;
  // The four fields are read by whitespace, and getline then drops the rest of the line, so the
  // next round starts on a new mount.
  while (mounts >> device >> point >> type >> options && std::getline(mounts, rest)) {
    if (type == "cgroup2" && unified_mount.empty()) unified_mount = point;
    // The first mount of each, as the worker takes it: a bind mount of the hierarchy elsewhere
    // (a chroot's /sys) comes later in the table.
    if (type == "cgroup" && memory_mount.empty() &&
        ("," + options + ",").find(",memory,") != std::string::npos) {
      memory_mount = point;
    }
  }
  if (!unified_mount.empty()) {
    // A system may mount both versions at once while the memory controller belongs to version 1.
    // Version 2 is therefore chosen only when its root lists "memory"; otherwise the search falls
    // through to version 1.
    std::ifstream controllers(unified_mount + "/cgroup.controllers");
    std::string name;
    while (controllers >> name) {
      if (name == "memory") return {unified_mount + unified, 2};
    }
  }
  if (!memory_mount.empty() && !memory.empty()) return {memory_mount + memory, 1};
  return {"", 0};
}

bool WriteControl(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The flush hands the text to the kernel now, so a refused write shows up in the stream state.
  // Without it the write would happen in the destructor, after the result had been returned. A
  // file that cannot be opened gives false too.
  out.flush();
  return static_cast<bool>(out);
}

// Creates `group` (of a hierarchy of `version`) limited to `limit` bytes and moves this process
// into it; false, said on stderr, when that cannot be done here.
bool EnterLimitedGroup(const std::string& group, int version, int64_t limit) {
  if (mkdir(group.c_str(), 0755) != 0) {
    fprintf(stderr, "cannot create %s: %s\n", group.c_str(), strerror(errno));
    return false;
  }
  // In version 1 the memory limit has to come first, because the kernel refuses a memory-and-swap
  // limit below the memory limit. The memory-and-swap file is absent when swap accounting is off,
  // and then the memory limit alone is enough.
  const bool limited =
      version == 2 ? WriteControl(group + "/memory.max", std::to_string(limit))
                   : WriteControl(group + "/memory.limit_in_bytes", std::to_string(limit)) &&
                         (access((group + "/memory.memsw.limit_in_bytes").c_str(), F_OK) != 0 ||
                          WriteControl(group + "/memory.memsw.limit_in_bytes",
                                       std::to_string(limit)));
  // Writing 0 to cgroup.procs moves the writing process itself. It happens last, so the process
  // never runs in the group before the limit is set.
  if (!limited || !WriteControl(group + "/cgroup.procs", "0")) {
    fprintf(stderr, "cannot limit %s or move into it: %s\n", group.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// The mount point of the first mount in /proc/self/mountinfo of the hierarchy of `version` that
// holds the memory controller; empty when there is none.
std::string FirstMemoryMount(int version) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    fields >> id >> parent >> device >> root >> point;
    // A varying number of optional fields sits between the mount point and the lone "-", so the
    // fields after it cannot be found by position. The loop has no body: it reads up to the
    // separator.
    while (fields >> word && word != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    // In version 1 each hierarchy is a mount of its own type with its controllers among the
    // options. Version 2 has one hierarchy, so the type alone decides.
    if (version == 2 ? type == "cgroup2"
                     : type == "cgroup" && ("," + options + ",").find(",memory,") !=
                                               std::string::npos) {
      return point;
    }
  }
  return "";
}

// In a child process: a worker over the performance data of a GC-bound program (the heap
// should grow) that writes the expansion size into cells[0] and the proposal into cells[1], with
// the process's own files; the child ends with status 3 when it cannot be made.
std::unique_ptr<AhsWorker> GcBoundWorkerInChild(int64_t (&cells)[2]) {
  file_testing::InitLocalFiles();
  // With the variable set, the worker would use that directory instead of looking for the group of
  // this process.
  unsetenv("AHS_TMPDIR");
  auto perf = std::make_shared<Perf>();
  // The two capacities add up to a 64 MiB heap, and they stay the same in every pass because
  // nothing here resizes them.
  perf->entries = {{"sun.gc.policy.name", std::string("GarbageFirst")},
                   {"sun.gc.generation.0.capacity", int64_t{32} << 20},
                   {"sun.gc.generation.1.capacity", int64_t{32} << 20},
                   {"par_gc_thread_time", int64_t{0}}};
  perf->gc_step = 1000000000;
  Options options;
  options.thread_sleep_time_ms = 0;
  // The null upscaling reader leaves the control files as the only source of the limit.
  auto worker = AhsWorker::Create(options, std::make_unique<FakeHsperf>(perf), nullptr,
                                  [&cells](std::string_view name) -> void* {
                                    return name == "CurrentMaxExpansionSize" ? &cells[0]
                                                                             : &cells[1];
                                  });
  if (!worker.ok()) {
    fprintf(stderr, "Create: %s\n", std::string(worker.status().message()).c_str());
    // Uses _exit so that the child runs no exit handlers or static destructors belonging to the
    // test program.
    _exit(3);
  }
  return std::move(*worker);
}

// A child process moves itself into a new control group limited to 512 MiB, below its own, and
// sizes a heap there with no upscaling data: the proposal stays within the limit.
TEST_CASE("outside a cluster task the worker sizes the heap within its own control group's limit "
          "(child process in a control group it creates)") {
  constexpr int64_t kLimit = int64_t{512} << 20;
  // A status of its own for "cannot be set up here", which the parent reports as skipped. The
  // other statuses mean real failures: 3 no worker, 4 wrong group, 5 failed pass, 6 sizes out of
  // range.
  constexpr int kCannotCreate = 77;
  const auto [parent, version] = OwnMemoryGroupForTest();
  if (parent.empty()) {
    MESSAGE("skipped: this process is in no memory control group");
    return;
  }
  // Built in the parent, with the parent's process id, so both sides know the name: the child
  // creates the group and the parent removes it.
  const std::string group = parent + "/ahs_limit_test." + std::to_string(getpid());
  // `version` is a structured binding, which a lambda could not capture by default before C++20,
  // so it is copied under the same name.
  const testing::ChildResult r = testing::RunInChild([&, version = version] {
    if (!EnterLimitedGroup(group, version, kLimit)) _exit(kCannotCreate);
    int64_t cells[2] = {-7, -7};
    const std::unique_ptr<AhsWorker> worker = GcBoundWorkerInChild(cells);
    if (worker->container_path() != group + "/" || worker->cgroup_version() != version) {
      fprintf(stderr, "group %s version %d\n", worker->container_path().c_str(),
              worker->cgroup_version());
      _exit(4);
    }
    for (int pass = 0; pass < 3; ++pass) {
      const core::Status status = worker->Work();
      if (!status.ok()) {
        fprintf(stderr, "Work: %s\n", std::string(status.message()).c_str());
        _exit(5);
      }
    }
    fprintf(stderr, "proposal %lld expansion %lld\n", static_cast<long long>(cells[1]),
            static_cast<long long>(cells[0]));
    // The heap starts at 64 MiB, so a proposal above that shows growth, and the upper bound of 512
    // MiB shows that the new group's limit was respected rather than that of the machine or the
    // parent group.
    _exit(cells[1] > (int64_t{64} << 20) && cells[1] <= kLimit && cells[0] > 0 &&
                  cells[0] <= kLimit
              ? 0
              : 6);
  });
  // A group can be removed only once no process is in it, so this waits for the child to end. It
  // comes before the checks, so a failing REQUIRE does not leave the group behind.
  rmdir(group.c_str());
  CAPTURE(r.output);
  REQUIRE(r.exited);
  if (r.exit_status == kCannotCreate) {
    const std::string why =
        "skipped: no memory control group could be created and limited here: " + r.output;
    MESSAGE(why);
    return;
  }
  EXPECT_EQ(r.exit_status, 0);
}

// As a container sees its own group without a control-group namespace: the hierarchy mounted
// with that group at the mount point (its root in /proc/self/mountinfo), while /proc/self/cgroup
// still names the group's full path. The worker must take the mount point as the group's
// directory, not the full path under it, which does not exist there.
TEST_CASE("a mount that shows the process's own group at its mount point (child process in a "
          "mount namespace of its own)") {
  constexpr int64_t kLimit = int64_t{512} << 20;
  constexpr int kCannotCreate = 77;
  const auto [parent, version] = OwnMemoryGroupForTest();
  if (parent.empty()) {
    MESSAGE("skipped: this process is in no memory control group");
    return;
  }
  const std::string group = parent + "/ahs_mount_test." + std::to_string(getpid());
  testing::TempDir view;
  const testing::ChildResult r = testing::RunInChild([&, version = version] {
    // Entered while the hierarchy is still mounted at its usual place; afterwards the path in
    // `group` no longer leads to it.
    if (!EnterLimitedGroup(group, version, kLimit)) _exit(kCannotCreate);
    // Order matters: the child gets its own mount table, then marks every mount private so that
    // nothing done below spreads back to the system, and only then binds the group's directory at
    // `view`.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(group.c_str(), view.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      fprintf(stderr, "cannot mount %s at %s: %s\n", group.c_str(), view.path().c_str(),
              strerror(errno));
      _exit(kCannotCreate);
    }
    // The hierarchy's other mounts go, so that the group's own is the first one.
    for (std::string point = FirstMemoryMount(version); point != view.path();
         point = FirstMemoryMount(version)) {
      // A lazy unmount detaches the mount at once even while something still uses it, which an
      // ordinary unmount would refuse.
      if (point.empty() || umount2(point.c_str(), MNT_DETACH) != 0) {
        fprintf(stderr, "cannot unmount %s: %s\n", point.c_str(), strerror(errno));
        _exit(kCannotCreate);
      }
    }
    int64_t cells[2] = {-7, -7};
    const std::unique_ptr<AhsWorker> worker = GcBoundWorkerInChild(cells);
    // Joining the mount point with the full path from /proc/self/cgroup would give a directory
    // that does not exist, so the expected path is the mount point alone.
    if (worker->container_path() != view.path() + "/") {
      fprintf(stderr, "group %s\n", worker->container_path().c_str());
      _exit(4);
    }
    const core::Status status = worker->Work();
    if (!status.ok()) {
      fprintf(stderr, "Work: %s\n", std::string(status.message()).c_str());
      _exit(5);
    }
    fprintf(stderr, "expansion %lld\n", static_cast<long long>(cells[0]));
    _exit(cells[0] > 0 && cells[0] <= kLimit ? 0 : 6);
  });
  // The mount namespace ended with the child and took the bind mount along, so only the group
  // itself is left to remove.
  rmdir(group.c_str());
  CAPTURE(r.output);
  REQUIRE(r.exited);
  if (r.exit_status == kCannotCreate) {
    const std::string why = "skipped: no group and mount of it could be made here: " + r.output;
    MESSAGE(why);
    return;
  }
  EXPECT_EQ(r.exit_status, 0);
}

// With no mount of its hierarchy, the process's memory group cannot be read: the worker is not
// made, and says that the group is there but not mounted.
TEST_CASE("a memory group whose hierarchy is not mounted (child process in a mount namespace of "
          "its own)") {
  constexpr int kCannotUnmount = 77;
  if (OwnMemoryGroupForTest().first.empty()) {
    MESSAGE("skipped: this process is in no memory control group");
    return;
  }
  const testing::ChildResult r = testing::RunInChild([] {
    // As before, the mounts must be private before anything is unmounted, or the unmounting could
    // reach the system's own mounts.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fprintf(stderr, "cannot make a mount namespace: %s\n", strerror(errno));
      _exit(kCannotUnmount);
    }
    // Both versions are cleared, because the worker might otherwise find the memory group through
    // the one left mounted. Each inner loop ends when no such mount remains, since the same
    // hierarchy can be mounted more than once.
    for (int version : {1, 2}) {
      for (std::string point = FirstMemoryMount(version); !point.empty();
           point = FirstMemoryMount(version)) {
        if (umount2(point.c_str(), MNT_DETACH) != 0) {
          fprintf(stderr, "cannot unmount %s: %s\n", point.c_str(), strerror(errno));
          _exit(kCannotUnmount);
        }
      }
    }
    file_testing::InitLocalFiles();
    unsetenv("AHS_TMPDIR");
    auto perf = std::make_shared<Perf>();
    perf->entries = {{"sun.gc.policy.name", std::string("GarbageFirst")},
                     {"sun.gc.generation.0.capacity", int64_t{32} << 20},
                     {"sun.gc.generation.1.capacity", int64_t{32} << 20}};
    // The lookup may return null for everything, because flags are looked up during a pass and
    // this worker is expected never to be made.
    auto worker = AhsWorker::Create(Options(), std::make_unique<FakeHsperf>(perf), nullptr,
                                    [](std::string_view) -> void* { return nullptr; });
    const std::string message(worker.status().message());
    fprintf(stderr, "%s\n", message.c_str());
    // The text must go on with "(/", which shows that the group's path was found and is named in
    // the message, and that only the mount was missing. Had Create succeeded, the code would be OK
    // and the child would end with 3.
    _exit(worker.status().code() == core::StatusCode::kNotFound &&
                  message.find("No mounted control-group hierarchy holds this process's memory "
                               "group (/") != std::string::npos
              ? 0
              : 3);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  if (r.exit_status == kCannotUnmount) {
    MESSAGE("skipped: the control-group hierarchies could not be unmounted here");
    return;
  }
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("each history keeps its newest entries; a history size below 1 keeps one") {
  for (const int size : {50, 0}) {
    CAPTURE(size);
    Rig rig;
    rig.options.history_size = size;
    rig.perf->gc_step = 1000;
    auto worker = rig.Create();
    REQUIRE(worker.ok());
    testing::LogRecords logs({"adaptable_heap_worker.cc"}, "adaptable_heap_worker=1");
    // One pass more than the larger history size, so exactly one entry has to drop out of it.
    for (int pass = 1; pass <= 51; ++pass) {
      // Each pass gets a heap size of its own, 2 GiB + pass, which makes it possible to tell which
      // entries were kept.
      rig.perf->entries["sun.gc.generation.1.capacity"] = kGiB + pass;
      REQUIRE((*worker)->Work().ok());
    }
    const size_t kept = size < 1 ? 1 : 50;
    const auto& heaps = (*worker)->previous_heap_sizes();
    EXPECT_EQ(heaps.size(), kept);
    // With 50 kept after 51 passes, the oldest left is from pass 2: 2 GiB + 52 − 50. With one
    // kept, front and back are both from pass 51.
    EXPECT_EQ(heaps.front(), 2 * kGiB + 52 - static_cast<int64_t>(kept));
    EXPECT_EQ(heaps.back(), 2 * kGiB + 51);
    EXPECT_EQ((*worker)->previous_gc_cpu_overheads().size(), kept);
    bool logged = false;
    for (const std::string& line : logs.Take()) {
      // The log gives the size both rounded and in exact bytes; the exact number ties the line to
      // the last pass.
      logged |= line == "V1 New CurrentHeapSize: 2.00G (" + std::to_string(2 * kGiB + 51) + ")";
    }
    EXPECT(logged);
  }
}

TEST_CASE("the natives: zeros before any worker, then the configured target (fresh process)") {
  // In the parent this only starts the same case again in a new process, found by its name, so the
  // string below must equal the case's title. Earlier cases in this process would already have
  // changed the static metrics.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "the natives: zeros before any worker, then the configured target (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  EXPECT_EQ(Natives(), (std::vector<double>{0, 0, 0}));
  Rig rig;
  rig.perf->entries["sun.gc.policy.name"] = std::string("Parallel");
  auto worker = rig.Create();
  EXPECT_EQ(std::string(worker.status().message()),
            "Provided GC: Parallel is not compatible with AHS.");
  // Create refuses this collector, yet both targets are already published, so the configured
  // values are stored before the collector is checked. The average stays 0 because no pass has
  // run.
  EXPECT_EQ(Natives(), (std::vector<double>{20, 20, 0}));
}

TEST_CASE("A performance-data file is taken only when private, and a gone one is named as gone") {
  testing::TempDir dir;
  // Sets the mode outright, so the result does not depend on how the temporary directory was
  // created.
  REQUIRE(chmod(dir.path().c_str(), 0755) == 0);
  dir.Write("own", "data");
  REQUIRE(mkdir((dir.path() + "/sub").c_str(), 0700) == 0);
  REQUIRE(symlink((dir.path() + "/own").c_str(), (dir.path() + "/link").c_str()) == 0);
  const std::string not_private =
      "it or its directory is not this user's own, or others may write the directory";
  struct Case {
    std::string path;
    std::string problem;
  };
  // A missing file and a missing directory give the same text, so the caller need not tell them
  // apart. The link points at a file that is accepted under its own name, which shows that the
  // link itself is examined and not its target.
  const Case cases[] = {
      {dir.path() + "/own", ""},
      {dir.path() + "/gone", "it no longer exists"},
      {dir.path() + "/gone_dir/123", "it no longer exists"},
      {dir.path() + "/sub", not_private},   // not a regular file
      {dir.path() + "/link", not_private},  // a link, whatever it points at
  };
  for (const Case& c : cases) {
    CAPTURE(c.path);
    EXPECT_EQ(ahs_internal::HsperfFileProblem(c.path), c.problem);
  }
  // Others may write the directory: nothing in it is taken.
  REQUIRE(chmod(dir.path().c_str(), 0775) == 0);
  EXPECT_EQ(ahs_internal::HsperfFileProblem(dir.path() + "/own"),
            not_private);
}

// A candidate file in a directory of its own that sorts before every real user's.
struct Planted {
  std::string dir;
  // HotSpot keeps performance data in /tmp/hsperfdata_<user>/<pid>, so a file named after this
  // process looks like its own data to a search over those directories.
  Planted(const std::string& name, mode_t mode, uid_t owner) : dir("/tmp/hsperfdata_" + name) {
    REQUIRE(mkdir(dir.c_str(), 0700) == 0);
    // The mode given to mkdir is reduced by the umask, which would usually turn 0777 into 0755;
    // chmod sets it in full.
    REQUIRE(chmod(dir.c_str(), mode) == 0);
    const std::string path = dir + "/" + std::to_string(getpid());
    std::ofstream(path) << "not performance data";
    REQUIRE(chown(path.c_str(), owner, owner) == 0);
    REQUIRE(chown(dir.c_str(), owner, owner) == 0);
  }
  ~Planted() {
    // Rebuilds the name from the process id, so the object must be destroyed in the process that
    // made it. The file goes first, because rmdir removes only an empty directory.
    unlink((dir + "/" + std::to_string(getpid())).c_str());
    rmdir(dir.c_str());
  }
};

TEST_CASE("with a JVM in this process: its file, a pass, Java's view, the real flags (fresh "
          "process)") {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "with a JVM in this process: its file, a pass, Java's view, the real flags (fresh "
        "process)",
        300);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  file_testing::InitLocalFiles();
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AHS_TEST_CLASSES;
  // The worker accepts this collector, and the performance data file exists only when the JVM is
  // told to keep such data.
  settings.options = {"-XX:+UseG1GC", "-XX:+UsePerfData"};
  settings.global_scope = true;  // the flag lookup reads the JVM library's exported tables
  JNIEnv* env = testing::TestJvm(settings) != nullptr ? testing::TestJvmEnv() : nullptr;
  REQUIRE(env != nullptr);

  const std::string tag = "0vornel" + std::to_string(getpid());
  // Only root can give a file to another user, so the foreign candidate is planted only then.
  const uid_t other = geteuid() == 0 ? 65534 : geteuid();
  // Sorted before the real one: one in a directory others may write, one of another user.
  Planted writable(tag + "a", 0777, geteuid());
  std::unique_ptr<Planted> foreign;
  if (geteuid() == 0) foreign = std::make_unique<Planted>(tag + "b", 0755, other);

  auto reader = AhsWorker::CreateHsperfReader();
  REQUIRE(reader.ok());
  auto entries = (*reader)->Parse();
  REQUIRE(entries.ok());
  // Neither planted file holds performance data, so reading the collector's name shows that the
  // reader passed over them and took the JVM's own file.
  EXPECT_EQ(std::get<std::string>(entries->at("sun.gc.policy.name")), "GarbageFirst");

  // This process's memory control directory when it has the two control files, else stand-ins.
  testing::TempDir stand_in;
  std::string control_dir;
  tesk::utils::ContainerError error;
  // These file names belong to version 1 of control groups, so a process in a version 2 group
  // takes the other branch. There, 1 GiB used of 4 GiB leaves clear room for a positive expansion
  // size.
  if (tesk::utils::GetBaseContainerPathForResource(tesk::utils::kResourceTypeMemory, "",
                                                   &control_dir, &error) &&
      access((control_dir + "/memory.stat").c_str(), R_OK) == 0 &&
      access((control_dir + "/memory.memsw.usage_in_bytes").c_str(), R_OK) == 0) {
    MESSAGE("control directory " << control_dir);
  } else {
    control_dir = stand_in.path();
    stand_in.Write("memory.memsw.usage_in_bytes", std::to_string(kGiB) + "\n");
    stand_in.Write("memory.stat", "hierarchical_memsw_limit " + std::to_string(4 * kGiB) + "\n");
  }
  ScopedEnv tmpdir("AHS_TMPDIR", control_dir);
  Options options;
  options.thread_sleep_time_ms = 0;
  int64_t cells[2] = {0, 0};
  // The reader is moved into the worker and cannot be used again, which is why the last part of
  // this case makes a second one.
  auto worker = AhsWorker::Create(options, *std::move(reader), nullptr, [&](std::string_view name) {
    return static_cast<void*>(name == "CurrentMaxExpansionSize" ? &cells[0] : &cells[1]);
  });
  REQUIRE(worker.ok());
  EXPECT((*worker)->Work().ok());
  // The cells start at 0 here, so a positive value shows both that the pass wrote them and that
  // the size makes sense. Exact numbers would depend on the machine.
  EXPECT_GT(cells[0], 0);
  EXPECT_GT(cells[1], 0);

  // Java reads the same figures through the natives.
  jclass export_class = env->FindClass("com/vornel/zuraradi/java/ahs/AdaptableHeapExport");
  REQUIRE(export_class != nullptr);
  const JNINativeMethod natives[] = {
      {const_cast<char*>("ahsComputedTargetGcCpuOverhead0"), const_cast<char*>("()D"),
       reinterpret_cast<void*>(
           &Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsComputedTargetGcCpuOverhead0)},
      {const_cast<char*>("ahsFlagTargetGcCpuOverhead0"), const_cast<char*>("()D"),
       reinterpret_cast<void*>(
           &Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsFlagTargetGcCpuOverhead0)},
      {const_cast<char*>("ahsEffectiveAverageGcCpuOverhead0"), const_cast<char*>("()D"),
       reinterpret_cast<void*>(
           &Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsEffectiveAverageGcCpuOverhead0)},
  };
  // The functions are linked into this program rather than loaded by Java as a library, so they
  // are bound by address. This has to come before `figures` runs, or the first native call would
  // throw UnsatisfiedLinkError.
  REQUIRE(env->RegisterNatives(export_class, natives, 3) == 0);
  jmethodID figures = env->GetStaticMethodID(export_class, "figures", "()[D");
  REQUIRE(figures != nullptr);
  auto array = static_cast<jdoubleArray>(env->CallStaticObjectMethod(export_class, figures));
  REQUIRE(array != nullptr);
  std::vector<double> seen(3);
  env->GetDoubleArrayRegion(array, 0, 3, seen.data());
  // No pass runs between the two readings, so the values must be equal exactly, and in the same
  // order.
  EXPECT_EQ(seen, Natives());
  EXPECT_EQ(seen[1], 20);

  // This JVM has no "CurrentMaxExpansionSize": with the real flag lookup the pass fails there.
  auto real_reader = AhsWorker::CreateHsperfReader();
  REQUIRE(real_reader.ok());
  vurevured_java_agent::VMAccess* access = vurevured_java_agent::VMAccess::CreateInstance();
  auto real = AhsWorker::Create(options, *std::move(real_reader), nullptr,
                                [access](std::string_view name) {
                                  // A string_view need not end in a zero byte, so the name is
                                  // copied into a string before it is passed as a C string.
                                  return access->HotSpotFlagValueAddress(std::string(name).c_str());
                                });
  REQUIRE(real.ok());
  const core::Status pass = (*real)->Work();
  EXPECT_EQ(pass.code(), core::StatusCode::kNotFound);
  const std::string prefix = "Failed to set CurrentMaxExpansionSize to: ";
  const std::string message(pass.message());
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_GT(message.size(), prefix.size());
  // After the prefix there may be nothing but digits, so a minus sign, a fraction or trailing text
  // fails. The number itself is left open, since it depends on the control directory in use.
  EXPECT_EQ(message.find_first_not_of("0123456789", prefix.size()), std::string::npos);
}

}  // namespace
}  // namespace adaptable_heap_worker
