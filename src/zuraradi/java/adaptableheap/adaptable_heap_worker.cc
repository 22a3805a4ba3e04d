/*
 * Steers the heap size of the G1 Java virtual machine it runs in. AhsWorker::Create locates the
 * memory control group, checks the collector and takes the first readings of garbage-collection
 * time, CPU time and heap size; each Work call then sleeps, reads them again and stores two values
 * into JVM flags, the largest expansion allowed now and a proposed heap size. The proposal
 * compares a decaying average of GC CPU overhead with a target that rises as the container fills
 * up. Work depends on the readings and the group path left by Create. The figures behind the
 * proposal go into static atomics, which the JNI functions at the end read without a worker.
 */
#include "zuraradi/java/adaptableheap/adaptable_heap_worker.h"

#include <errno.h>
#include <jni.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/proc_maps.h"
#include "core/base/internal/platform_hooks.h"
#include "core/log/log.h"
#include "core/strings/ascii.h"
#include "core/strings/numbers.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_format.h"
#include "core/strings/str_split.h"
#include "file/base/file_stat.h"
#include "file/base/helpers.h"
#include "file/base/options.h"
#include "file/base/path.h"
#include "stats/strings/human_readable.h"
#include "tesk/utils/container.h"

namespace adaptable_heap_worker {

// One set for the process, not one per worker: a later Create starts these figures afresh.
AhsWorker::AhsMetrics AhsWorker::ahs_metrics_;

namespace {

using hsperf_reader::HsperfEntries;

constexpr char kHsperfDirPrefix[] = "/tmp/hsperfdata_";
constexpr char kHsperfGlob[] = "/tmp/hsperfdata_*/*";
constexpr char kPolicyName[] = "sun.gc.policy.name";
constexpr char kG1[] = "GarbageFirst";
constexpr char kYoungCapacity[] = "sun.gc.generation.0.capacity";
constexpr char kOldCapacity[] = "sun.gc.generation.1.capacity";
// Cumulative counters that ObtainGCThreadTimes adds up; a JVM that lacks one of them simply
// contributes nothing for it.
constexpr const char* kGcThreadTimes[] = {"par_gc_thread_time", "g1_conc_mark_thread_time",
                                          "g1_conc_refine_thread_time",
                                          "g1_conc_dedup_thread_time"};
constexpr char kMaxExpansionFlag[] = "CurrentMaxExpansionSize";
constexpr char kProposedHeapFlag[] = "ProposedHeapSize";
// Named without the "memory." prefix, which Work puts in front when it looks for the file itself.
constexpr char kUsageParam[] = "memsw.usage_in_bytes";
constexpr char kStatParam[] = "stat";
constexpr char kLimitKey[] = "hierarchical_memsw_limit";
constexpr char kMemoryLimitKey[] = "hierarchical_memory_limit";
// Overhead and heap-size entries logged per pass, the newest ones.
constexpr size_t kLoggedHistory = 10;

std::string ToHumanReadableBytes(int64_t bytes) {
  return strings::HumanReadableNumBytes::ToString(bytes) + " (" + std::to_string(bytes) + ")";
}

// Truncation towards zero; NaN and values outside the int64 range give the smallest int64, which
// the sign checks of a pass reject.
int64_t Trunc(double x) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper bound is exclusive because 2^63 itself does not fit an int64, and converting an
  // out-of-range double is undefined behaviour. The condition is written as a negation so that
  // NaN, for which every comparison is false, is caught too.
  if (!(x >= -kLimit && x < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// max(0, x), 0 for NaN.
double AtLeastZero(double x) { return x > 0.0 ? x : 0.0; }

// The lines of a small text file; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path) {
  std::string text;
  if (!file::GetContents(path, &text, file::Defaults()).ok()) return {};
  std::vector<std::string> lines = core::StrSplit(text, '\n', core::SkipEmpty());
  return lines;
}

// A control-group mount: where it is, and the group of its hierarchy it shows there ("/" for
// the hierarchy's root).
struct CgroupMount {
  std::string point;
  std::string root;
};

// The first mount of `type` ("cgroup2", or "cgroup" with the memory controller among its
// options) in /proc/self/mountinfo; none when there is none.
std::optional<CgroupMount> FindCgroupMount(std::string_view type) {
  for (const std::string& line : ReadLines("/proc/self/mountinfo")) {
    // "ID parent-ID major:minor root mount-point options [tag...] - type source super-options"
    const std::vector<std::string_view> fields = core::StrSplit(line, ' ');
    // Six fixed fields, the dash and the three fields after it make ten; the optional tags only
    // add to that.
    if (fields.size() < 10) continue;
    // The number of optional tags varies, so the fields after them can only be found from the
    // dash, and the search starts past the six fixed fields.
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash < 4 || dash[1] != type) continue;
    if (type != "cgroup2") {
      const std::vector<std::string_view> options = core::StrSplit(dash[3], ',');
      if (std::find(options.begin(), options.end(), "memory") == options.end()) continue;
    }
    // The fields are views into `line`, which ends with the loop, so they are copied into strings
    // here.
    return CgroupMount{std::string(fields[4]), std::string(fields[3])};
  }
  return std::nullopt;
}

// The directory of `group`, a path from its hierarchy's root, under `mount`. A mount of a group
// below the root (a container's view of its own group, without a control-group namespace of its
// own) shows that group at its mount point, so the part of the path the mount's root covers is
// dropped.
std::string GroupDirectory(const CgroupMount& mount, std::string_view group) {
  const std::string_view root = mount.root;
  // The root must match whole path components: with root "/a/b", group "/a/b/c" becomes "/c" and
  // "/a/b" becomes empty, the mount point itself, while "/a/bc" stays as it is.
  if (root != "/" && group.starts_with(root) &&
      (group.size() == root.size() || group[root.size()] == '/')) {
    group.remove_prefix(root.size());
  }
  return file::JoinPath(mount.point, group);
}

// The process's own memory control group, outside a cluster task: the unified hierarchy's group
// when that hierarchy has the memory controller, else the memory hierarchy's group.
core::StatusOr<std::pair<std::string, int>> OwnMemoryGroup() {
  std::string unified_path, memory_path;
  bool has_unified = false, has_memory = false;
  for (const std::string& line : ReadLines("/proc/self/cgroup")) {
    // "hierarchy-ID:controller-list:group-path"; the path may itself hold colons.
    const size_t first = line.find(':');
    // Only the first two colons separate fields, so the third keeps any colons in the path. A line
    // with fewer than two colons is skipped.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string fields[3] = {line.substr(0, first),
                                   line.substr(first + 1, second - first - 1),
                                   line.substr(second + 1)};
    // The unified hierarchy's line has ID 0 and no controllers, as in "0::/some/group".
    if (fields[0] == "0" && fields[1].empty()) {
      unified_path = fields[2];
      has_unified = true;
    }
    const std::vector<std::string_view> controllers = core::StrSplit(fields[1], ',');
    // Version 1 may mount several controllers together, as in "cpu,memory", so the name is
    // compared entry by entry.
    if (std::find(controllers.begin(), controllers.end(), "memory") != controllers.end()) {
      memory_path = fields[2];
      has_memory = true;
    }
  }
  bool unified_mounted = false;
  if (has_unified) {
    // Both hierarchies can be present at once with the memory controller in version 1. The unified
    // group is therefore used only if cgroup.controllers lists "memory"; otherwise the version-1
    // group below gets its turn.
    const std::optional<CgroupMount> mount = FindCgroupMount("cgroup2");
    unified_mounted = mount.has_value();
    std::string controllers;
    if (mount.has_value() &&
        file::GetContents(mount->point + "/cgroup.controllers", &controllers, file::Defaults())
            .ok()) {
      const std::vector<std::string_view> names =
          core::StrSplit(controllers, core::ByAnyChar(" \n"), core::SkipEmpty());
      if (std::find(names.begin(), names.end(), "memory") != names.end()) {
        return std::make_pair(GroupDirectory(*mount, unified_path), 2);
      }
    }
  }
  if (has_memory) {
    const std::optional<CgroupMount> mount = FindCgroupMount("cgroup");
    if (mount.has_value()) return std::make_pair(GroupDirectory(*mount, memory_path), 1);
  }
  // The process has a group whose hierarchy may hold the memory controller, but that hierarchy
  // is not mounted here, so neither its usage nor its limit can be read.
  if (has_memory || (has_unified && !unified_mounted)) {
    return core::NotFoundError(
        "No mounted control-group hierarchy holds this process's memory group (" +
        (has_memory ? memory_path : unified_path) + ")");
  }
  // Also reached when the unified hierarchy is mounted but does not show the memory controller and
  // no version-1 memory group exists.
  return core::NotFoundError("This process is in no memory control group");
}

// The memory control directory and its hierarchy's version (1 or 2): AHS_TMPDIR (version-1
// files) when set, else the cluster task's container, else the process's own memory group.
core::StatusOr<std::pair<std::string, int>> GetContainerPath() {
  std::string path;
  int version = 1;
  const char* test_dir = getenv("AHS_TMPDIR");
  // A variable that is set but empty counts as unset.
  if (test_dir != nullptr && test_dir[0] != '\0') {
    VLOG(1) << "Detected we are running in an AHS testing environment!";
    path = test_dir;
  } else {
    VLOG(1) << "Detected we are not running in an AHS testing environment!";
    tesk::utils::ContainerError error;
    // The cluster lookup goes first. When it fails, its message is kept, so that if the process's
    // own group cannot be found either, the error explains both attempts.
    if (!tesk::utils::GetBaseContainerPathForResource(tesk::utils::kResourceTypeMemory, "",
                                                      &path, &error)) {
      core::StatusOr<std::pair<std::string, int>> own = OwnMemoryGroup();
      if (!own.ok()) {
        return core::NotFoundError("Error getting base container path: " + error.message + "; " +
                                   std::string(own.status().message()));
      }
      // The only way to version 2; the other two sources keep the initial 1.
      std::tie(path, version) = *own;
    }
  }
  // Callers append file names such as "memory.current" directly, so the path must end in a slash.
  if (path.empty() || path.back() != '/') path += '/';
  return std::make_pair(path, version);
}

// A limit this large stands for none: the machine's memory bounds the process instead.
constexpr int64_t kNoLimitBytes = int64_t{1} << 62;

// The machine's memory in bytes (MemTotal), or 0.
int64_t MachineMemoryBytes() {
  for (const std::string& line : ReadLines("/proc/meminfo")) {
    const std::vector<std::string_view> words =
        core::StrSplit(line, core::ByAnyChar(" \t"), core::SkipEmpty());
    int64_t kib;
    if (words.size() >= 2 && words[0] == "MemTotal:" &&
        core::numbers_internal::safe_strto64_base(words[1], &kib, 10)) {
      // The file counts in units of 1024 bytes: 16384 there is 16777216 here.
      return kib * 1024;
    }
  }
  return 0;
}

// The version-2 group's usage (memory.current) and limit: the smallest memory.max of the group
// and its ancestors below `mount`, or the machine's memory when none is set.
core::Status ReadUnifiedGroup(const std::string& group, int64_t* usage, int64_t* limit) {
  std::string text;
  core::Status status = file::GetContents(group + "memory.current", &text, file::Defaults());
  if (!status.ok()) return status;
  if (!core::numbers_internal::safe_strto64_base(core::StripAsciiWhitespace(text), usage, 10)) {
    return core::NotFoundError("Invalid value in " + group + "memory.current: " + text);
  }
  // This value is returned unchanged when no limit is found; putting in the machine's memory is
  // left to Work.
  int64_t smallest = kNoLimitBytes;
  // A limit on an ancestor binds the group as well: with 8 GiB on the group and 4 GiB on its
  // parent, 4 GiB counts. The walk goes upwards and ends at the first directory without a readable
  // memory.max, as at the root of the hierarchy.
  for (std::string dir = group; dir.size() > 1;) {
    std::string max;
    if (!file::GetContents(dir + "memory.max", &max, file::Defaults()).ok()) break;
    int64_t value;
    // An unset limit reads "max", which does not parse as a number and so leaves `smallest` alone.
    if (core::numbers_internal::safe_strto64_base(core::StripAsciiWhitespace(max), &value, 10)) {
      smallest = std::min(smallest, value);
    }
    // The parent is taken from the path without its final slash, which is then put back so that
    // file names can be appended again.
    dir.pop_back();
    dir = std::string(file::Dirname(dir)) + "/";
  }
  *limit = smallest;
  return core::Status();
}

// Returns a running total, so only the difference between two calls means anything. Missing or
// non-integer entries are skipped, and with none at all the result is zero rather than an error.
core::Duration ObtainGCThreadTimes(const HsperfEntries& entries) {
  core::Duration total = core::ZeroDuration();
  for (const char* name : kGcThreadTimes) {
    const auto it = entries.find(name);
    if (it == entries.end()) continue;
    if (const int64_t* nanos = std::get_if<int64_t>(&it->second)) {
      total += core::Nanoseconds(*nanos);
    }
  }
  return total;
}

// Unlike the thread times, both capacities are required: half a heap size would mislead the
// proposal, so a missing or non-integer entry is an error.
core::StatusOr<double> ObtainCurrentHeapSize(const HsperfEntries& entries) {
  const auto young = entries.find(kYoungCapacity);
  const auto old = entries.find(kOldCapacity);
  if (young == entries.end() || old == entries.end() ||
      !std::holds_alternative<int64_t>(young->second) ||
      !std::holds_alternative<int64_t>(old->second)) {
    return core::NotFoundError("Heap size metrics not found!");
  }
  // Each part is converted before the addition, so the sum cannot overflow an int64.
  const double size = static_cast<double>(std::get<int64_t>(young->second)) +
                      static_cast<double>(std::get<int64_t>(old->second));
  VLOG(1) << "Current heap size obtained: " << ToHumanReadableBytes(Trunc(size));
  return size;
}

// Keeps the newest `capacity` values, oldest at the front. A capacity of at least 1, which Create
// guarantees, keeps the value just added.
template <typename T>
void Append(std::deque<T>& history, T value, int capacity) {
  history.push_back(value);
  while (history.size() > static_cast<size_t>(capacity)) history.pop_front();
}

// The newest value has weight 1 and each older one `decay` times the weight of its successor. For
// {10, 20} and decay 0.5 that is (20 + 5) / 1.5, about 16.7. An empty history gives 0 / 0, which
// is NaN; ComputeNewProposedHeapSize then keeps the current heap size.
template <typename T>
double WeightedAverageOf(const std::deque<T>& history, double decay) {
  double sum = 0;
  double total = 0;
  double weight = 1.0;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    sum = static_cast<double>(*it) * weight + sum;
    total = total + weight;
    weight *= decay;
  }
  return sum / total;
}

// One aligned 8-byte store, which the JVM's threads read at any time.
void StoreFlag(void* address, int64_t value) {
  // Atomicity keeps a reader from seeing half of an old and half of a new value. Relaxed order is
  // enough because the store does not publish any other data.
  __atomic_store_n(static_cast<int64_t*>(address), value, __ATOMIC_RELAXED);
}

}  // namespace

namespace ahs_internal {

double WeightedAverage(const std::deque<double>& history, double decay) {
  return WeightedAverageOf(history, decay);
}

std::optional<double> GcCpuOverhead(core::Duration gc_time, core::Duration cpu_time) {
  // Without process CPU time the quotient is no number or infinite, and an infinite sample would
  // end heap sizing for good through the proposal's sign check.
  if (cpu_time <= core::ZeroDuration()) return std::nullopt;
  // A percentage, the same scale as the target it is compared with: 50 ms of GC within 1 s of
  // process CPU time is 5.
  return 100.0 * core::FDivDuration(gc_time, cpu_time);
}
double WeightedAverage(const std::deque<int64_t>& history, double decay) {
  return WeightedAverageOf(history, decay);
}

// Finds the limit for a version-1 group. A positive override wins before any file is read;
// otherwise the limit comes from the stat file, and the memory-upscaling reader may raise it. A
// failing or absent reader is no error, but a stat file without a usable limit is.
core::StatusOr<int64_t> GetContainerLimit(
    const std::unique_ptr<tesk::MemoryUpscalingDataReader>& reader,
    const AhsWorker::AhsOptions& options, const std::string& container_path) {
  if (options.container_limit_override > 0) {
    VLOG(1) << "Container limit override set, so using override value as container limit: "
            << options.container_limit_override;
    return options.container_limit_override;
  }
  std::string stat;
  tesk::utils::ContainerError error;
  if (!tesk::utils::GetContainerParam(tesk::utils::kResourceTypeMemory, container_path,
                                      kStatParam, &stat, &error)) {
    return core::NotFoundError("Error for GetContainerParam(): " + error.message);
  }
  // The stat file holds a key and a value per line, so after splitting on all white space the
  // value is the word right after its key.
  const std::vector<std::string_view> words =
      core::StrSplit(stat, core::ByAnyChar(" \t\n\r\v\f"), core::SkipEmpty());
  auto key = std::find(words.begin(), words.end(), kLimitKey);
  // Without swap accounting there is no memory-and-swap limit: the memory limit is the limit.
  if (key == words.end()) key = std::find(words.begin(), words.end(), kMemoryLimitKey);
  if (key == words.end()) {
    return core::NotFoundError(
        "Could not find entry for `hierarchical_memsw_limit` within the stat file: " +
        tesk::utils::GetFullPathForParam(container_path, tesk::utils::kResourceTypeMemory,
                                         kStatParam));
  }
  int64_t stat_limit;
  // The end check must come first, as a key that is the last word has no value to read.
  if (key + 1 == words.end() ||
      !core::numbers_internal::safe_strto64_base(*(key + 1), &stat_limit, 10)) {
    return core::NotFoundError("Could not obtain valid container limit");
  }
  // A group limited in memory alone (memory.limit_in_bytes set, memory-and-swap left unlimited)
  // is still bounded by its memory limit.
  if (stat_limit >= kNoLimitBytes) {
    const auto memory_key = std::find(words.begin(), words.end(), kMemoryLimitKey);
    int64_t memory_limit;
    if (memory_key != words.end() && memory_key + 1 != words.end() &&
        core::numbers_internal::safe_strto64_base(*(memory_key + 1), &memory_limit, 10) &&
        memory_limit < stat_limit) {
      stat_limit = memory_limit;
    }
  }
  int64_t potential = 0;
  // No reader is treated like a reader that failed: the potential stays 0 and cannot win the
  // maximum below.
  core::StatusOr<tesk::MemoryUpscalingData> data =
      reader != nullptr ? reader->GetMemoryUpscalingData()
                        : core::StatusOr<tesk::MemoryUpscalingData>(
                              core::FailedPreconditionError("no memory-upscaling reader"));
  if (data.ok()) {
    potential = data->memory_bytes_potential();
  } else {
    VLOG(1) << "Memory upscaling data not obtained: " << data.status()
            << ". Defaulting to tesk container limit: " << stat_limit;
  }
  VLOG(1) << "`memory_bytes_potential`: " << potential
          << ". `hierarchical_memory_limit`: " << stat_limit;
  // The potential can only raise the limit, never lower it.
  return Trunc(std::max(static_cast<double>(stat_limit), static_cast<double>(potential)));
}

// Returns the smaller of two allowances. Example: limit 1000, usage 600, heap 500, buffer ratio
// 0.8, reserve 0.1. Free space is 400 and room above the heap 500, so the first allowance is 400 *
// 0.8 = 320. Against the reduced limit of 900 the same two figures are 300 and 400, so the second
// is 300, and 300 is returned.
int64_t ComputeNewCurrentMaxExpansionSize(int64_t container_limit, int64_t container_usage,
                                          int64_t current_heap_size,
                                          const AhsWorker::AhsOptions& options) {
  // Usage above the limit counts as no free space, not as a negative amount.
  const int64_t free = Trunc(AtLeastZero(static_cast<double>(container_limit - container_usage)));
  VLOG(1) << "New current max heap increase (aka free container space): "
          << ToHumanReadableBytes(free);
  // Heap capacity can include memory that has not been touched and so is not yet charged to the
  // group. Free space alone could then let the heap outgrow the limit, so growth is bounded by the
  // limit minus the heap as well.
  const int64_t room =
      Trunc(AtLeastZero(static_cast<double>(container_limit - current_heap_size)));
  const int64_t increase =
      Trunc(static_cast<double>(std::min(free, room)) * options.max_expansion_buffer_ratio);
  VLOG(1) << "Max heap increase after multiplying by buffer ratio: "
          << ToHumanReadableBytes(increase);
  // Despite its name the option is used as a fraction: 0.1 holds back a tenth of the container.
  const double buffered_limit =
      (1.0 - options.container_reserve_percentage) * static_cast<double>(container_limit);
  VLOG(1) << "Buffered Container limit: " << ToHumanReadableBytes(Trunc(buffered_limit));
  const int64_t buffered_free =
      Trunc(AtLeastZero(buffered_limit - static_cast<double>(container_usage)));
  VLOG(1) << "Buffered current max heap increase: " << ToHumanReadableBytes(buffered_free);
  const int64_t buffered_room =
      Trunc(AtLeastZero(buffered_limit - static_cast<double>(current_heap_size)));
  const int64_t buffered_increase = std::min(buffered_room, buffered_free);
  VLOG(1) << "Max heap increase assuming smaller container: "
          << ToHumanReadableBytes(buffered_increase);
  return std::min(increase, buffered_increase);
}

// The ratio of average GC overhead to target decides the direction: above 1 the heap grows, below
// 1 it shrinks, each within bounds taken from the last heap size. `heap_sizes` must not be empty,
// since its last entry is the starting point; `overheads` may be. Besides returning the proposal
// it updates the exported metrics, and a negative result tells Work to fail the pass.
int64_t ComputeNewProposedHeapSize(int64_t container_limit, int64_t free_container_space,
                                   std::deque<double> overheads, std::deque<int64_t> heap_sizes,
                                   const AhsWorker::AhsOptions& options,
                                   AhsWorker::AhsMetrics& metrics) {
  // The sizes are unsigned, so the comparison keeps a short history from wrapping around. With 25
  // entries, 15 to 24 are logged.
  for (size_t i = overheads.size() > kLoggedHistory ? overheads.size() - kLoggedHistory : 0;
       i < overheads.size(); ++i) {
    VLOG(1) << "Previous gc cpu overhead: " << i << ": " << overheads[i];
  }
  for (size_t i = heap_sizes.size() > kLoggedHistory ? heap_sizes.size() - kLoggedHistory : 0;
       i < heap_sizes.size(); ++i) {
    VLOG(1) << "Previous heap size: " << i << ": " << ToHumanReadableBytes(heap_sizes[i]);
  }
  const double average = WeightedAverageOf(overheads, options.average_decay_factor);
  VLOG(1) << "Effective average gc cpu overhead: " << average;
  metrics.effective_average_gc_cpu_overhead.store(average, std::memory_order_relaxed);
  const int64_t average_heap = Trunc(WeightedAverageOf(heap_sizes, options.average_decay_factor));
  VLOG(1) << "Effective average heap size: " << ToHumanReadableBytes(average_heap);

  double target_overhead = static_cast<double>(options.target_gc_cpu_overhead);
  VLOG(1) << "Free container space: " << ToHumanReadableBytes(free_container_space);
  const double free_ratio =
      static_cast<double>(free_container_space) / static_cast<double>(container_limit);
  VLOG(1) << "Free container space ratio: " << free_ratio;
  // The average has already been published at this point, but the computed target keeps its
  // earlier value.
  if (free_ratio < 0) {
    LOG(ERROR) << "`free_container_space_ratio` should be nonnegative: " << free_ratio;
    return -1;
  }
  const double threshold = options.container_free_threshold;
  if (free_ratio < threshold) {
    // The cube makes the target climb slowly at first and steeply near a full container. With
    // threshold 0.4, free ratio 0.2, target 10 and maximum 90, the shortfall is 0.5 and the target
    // becomes 10 + 0.125 * 80 = 20. With nothing free it reaches the maximum, which favours a
    // smaller heap at the price of more GC work.
    const double shortfall = (threshold - free_ratio) / threshold;
    target_overhead += shortfall * shortfall * shortfall *
                       (options.max_target_gc_cpu_overhead -
                        static_cast<double>(options.target_gc_cpu_overhead));
  }
  VLOG(1) << "target_overhead: " << target_overhead;
  metrics.computed_target_gc_cpu_overhead.store(target_overhead, std::memory_order_relaxed);
  const double heap_change_ratio = average / target_overhead;
  VLOG(1) << "heap_change_ratio: " << heap_change_ratio;

  const int64_t cap = Trunc((1.0 - options.container_reserve_percentage) *
                            static_cast<double>(container_limit));
  const int64_t last = heap_sizes.back();
  // The scaling factor damps the correction. An average of 15 against a target of 10 is a ratio of
  // 1.5; with factor 0.5 and an average heap of 800 the wanted size is 1.25 * 800 = 1000.
  const int64_t wanted = Trunc(((heap_change_ratio - 1) * options.scaling_factor + 1) *
                               static_cast<double>(average_heap));
  // This value stands when the ratio is exactly 1, and also when it is NaN for lack of samples,
  // since both comparisons below are then false.
  int64_t proposal = last;
  if (heap_change_ratio > 1) {
    // One pass may add only part of the free space and only part of the present heap. With last
    // 1000, free 400, buffer ratio 0.5 and expansion 0.1, that is min(200, 100) = 100, so at most
    // 1100 is proposed.
    const int64_t allowed = std::min(
        Trunc(static_cast<double>(free_container_space) * options.max_expansion_buffer_ratio),
        Trunc(static_cast<double>(last) * options.max_heap_expansion));
    proposal = std::min({last + allowed, wanted, cap});
    VLOG(1) << "Increasing heap target. Max heap size: " << ToHumanReadableBytes(last + allowed)
            << ". Wanted heap size: " << ToHumanReadableBytes(wanted)
            << ". Actual proposed heap size based on ahs calculation: "
            << ToHumanReadableBytes(proposal);
  } else if (heap_change_ratio < 1) {
    VLOG(1) << "previous_heap_sizes.back(): " << ToHumanReadableBytes(last);
    // The option is the share of the heap that must remain, not the share given up: 0.9 of 1000
    // gives a minimum of 901. The added 1 keeps the minimum positive even for a share of 0.
    const int64_t initial_minimum =
        Trunc(static_cast<double>(last) * options.max_heap_shrinkage + 1.0);
    VLOG(1) << "initial minimum_heap_size: " << ToHumanReadableBytes(initial_minimum);
    int64_t minimum = initial_minimum;
    if (free_ratio < threshold) {
      // The scarcer the free space, the further one pass may shrink the heap. Continuing with
      // threshold 0.4 and free ratio 0.2, the minimum drops from 901 to 0.5 * 901 + 1, cut to 451;
      // with no free space it is 1.
      minimum = Trunc((free_ratio / threshold) * static_cast<double>(initial_minimum) + 1.0);
      VLOG(1) << "Since free_container space ratio: " << free_ratio
              << " is below threshold: " << threshold
              << " we allow minimum_heap_size: " << ToHumanReadableBytes(minimum)
              << " to be lower than expected, which would be: "
              << ToHumanReadableBytes(initial_minimum);
    }
    proposal = std::max(wanted, minimum);
    VLOG(1) << "Reducing heap target. Effective average heap size: "
            << ToHumanReadableBytes(average_heap)
            << " Min heap size: " << ToHumanReadableBytes(minimum)
            << ". Wanted heap size: " << ToHumanReadableBytes(wanted)
            << ". Actual proposed heap size based on ahs calculation: "
            << ToHumanReadableBytes(proposal);
  }
  // The growing branch is already capped; this covers the other two, where the last heap size or
  // the minimum may lie above the reserve line.
  return std::min(proposal, cap);
}

// Returns an empty string when the file may be used, otherwise the reason for the caller's log
// line. Both the directory and the file must belong to the effective user, and the directory must
// not be writable by group or others, because whoever can write a directory can replace the files
// in it.
std::string HsperfFileProblem(const std::string& path) {
  constexpr char kNotPrivate[] =
      "it or its directory is not this user's own, or others may write the directory";
  const uid_t me = geteuid();
  struct stat dir;
  const std::string dir_path(file::Dirname(path));
  // lstat examines a symbolic link itself instead of its target, so a link fails the S_ISDIR test
  // here and the S_ISREG test below.
  if (lstat(dir_path.c_str(), &dir) != 0) {
    return errno == ENOENT ? "it no longer exists"
                           : core::StrCat("its directory cannot be examined: ", strerror(errno));
  }
  if (!S_ISDIR(dir.st_mode) || dir.st_uid != me || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return kNotPrivate;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // The JVM may remove the file between the directory listing and this check, so a vanished file
    // gets its own wording.
    return errno == ENOENT ? "it no longer exists"
                           : core::StrCat("it cannot be examined: ", strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != me) return kNotPrivate;
  return "";
}

}  // namespace ahs_internal

std::string AhsWorker::HsperfPath(std::string_view user, int pid) {
  return std::string(kHsperfDirPrefix) + std::string(user) + "/" + std::to_string(pid);
}

core::StatusOr<std::unique_ptr<hsperf_reader::HsperfReaderInterface>>
AhsWorker::CreateHsperfReader() {
  std::vector<std::pair<std::string, FileStat>> matches;
  if (core::Status status = file::MatchAndStat(kHsperfGlob, &matches, file::Defaults());
      !status.ok()) {
    LOG(ERROR) << "Could not stat hsperf directory and find matching files.";
    return status;
  }
  if (matches.empty()) return core::NotFoundError("No Hsperf file found in directory!");
  const int pid = getpid();
  // The slash makes the whole file name match: for process 123 it accepts ".../123" but not
  // ".../4123".
  const std::string suffix = "/" + std::to_string(pid);
  for (const auto& [path, stat] : matches) {
    // The length check comes first because the subtraction in the next condition would wrap around
    // for a shorter path.
    if (path.size() <= suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // A refused file does not end the search: the pattern spans the directories of all users, and
    // another one may hold a file with the same process number.
    if (const std::string problem = ahs_internal::HsperfFileProblem(path); !problem.empty()) {
      LOG(WARNING) << "Passing over the performance-data file " << path << ": " << problem;
      continue;
    }
    return std::unique_ptr<hsperf_reader::HsperfReaderInterface>(
        new hsperf_reader::HsperfReader(path));
  }
  return core::NotFoundError(
      core::StrFormat("No Hsperf file found for current java process: %d", pid));
}

// Builds a worker only if everything a pass relies on can be read now: the control group, the
// performance data, the G1 collector and the heap size. Any failure returns a status and frees the
// partly built worker.
core::StatusOr<std::unique_ptr<AhsWorker>> AhsWorker::Create(
    const AhsOptions& options, std::unique_ptr<hsperf_reader::HsperfReaderInterface> hsperf,
    std::unique_ptr<tesk::MemoryUpscalingDataReader> upscaling,
    FlagAddressFunction flag_address) {
  std::unique_ptr<AhsWorker> worker(new AhsWorker);
  worker->flag_address_getter_ = std::move(flag_address);
  worker->hsperf_reader_ = std::move(hsperf);
  worker->memory_upscaling_data_reader_ = std::move(upscaling);
  worker->options_ = options;

  const double target = static_cast<double>(options.target_gc_cpu_overhead);
  // Published before the checks that can fail, so the exported target is the configured one even
  // if no worker results.
  ahs_metrics_.computed_target_gc_cpu_overhead.store(target, std::memory_order_relaxed);
  ahs_metrics_.flag_target_gc_cpu_overhead.store(target, std::memory_order_relaxed);
  ahs_metrics_.effective_average_gc_cpu_overhead.store(0, std::memory_order_relaxed);

  core::StatusOr<std::pair<std::string, int>> container_path = GetContainerPath();
  if (!container_path.ok()) return std::move(container_path).status();
  std::tie(worker->container_path_, worker->cgroup_version_) = *std::move(container_path);

  core::StatusOr<HsperfEntries> entries = worker->hsperf_reader_->Parse();
  if (!entries.ok()) return std::move(entries).status();
  const auto policy = entries->find(kPolicyName);
  if (policy == entries->end()) {
    return core::FailedPreconditionError(
        "Could not find sun.gc.policy.name in hsperf file entries. Cannot identify garbage "
        "collector.");
  }
  const std::string* collector = std::get_if<std::string>(&policy->second);
  // Only G1 is accepted. An entry that holds a number instead of a name is refused as well, and
  // the number is printed in the message.
  if (collector == nullptr || *collector != kG1) {
    return core::FailedPreconditionError(
        core::StrFormat("Provided GC: %s is not compatible with AHS.",
                        collector != nullptr ? *collector
                                             : std::to_string(std::get<int64_t>(policy->second))));
  }
  // Starting points for the first difference in Work. No overhead sample is recorded yet, as a
  // single reading gives no difference.
  worker->previous_gc_thread_time_ = ObtainGCThreadTimes(*entries);
  worker->previous_cpu_usage_ = base::CPUUsage();
  // Each history keeps at least its newest entry, which the proposal starts from.
  worker->history_capacity_ = std::max(1, options.history_size);
  core::StatusOr<double> heap_size = ObtainCurrentHeapSize(*entries);
  if (!heap_size.ok()) {
    LOG(ERROR) << "Failed to get current heap size!";
    return std::move(heap_size).status();
  }
  VLOG(1) << "InitialHeapSize: " << ToHumanReadableBytes(Trunc(*heap_size));
  worker->previous_heap_sizes_.push_back(Trunc(*heap_size));
  return worker;
}

// One pass: sleep, read the heap size and the group's usage and limit, store the expansion flag,
// take an overhead sample, then store the proposal flag. The caller has to repeat it. An error
// ends the pass where it occurs, and whatever was stored before that stays in effect.
core::Status AhsWorker::Work() {
  // Sleeping first gives even the first pass an interval to measure since Create took its
  // readings.
  CoreInternalSleepFor(core::Milliseconds(options_.thread_sleep_time_ms));
  core::StatusOr<HsperfEntries> entries = hsperf_reader_->Parse();
  if (!entries.ok()) return std::move(entries).status();
  core::StatusOr<double> heap_size = ObtainCurrentHeapSize(*entries);
  if (!heap_size.ok()) {
    LOG(ERROR) << "Could not read from hsperf file!";
    return std::move(heap_size).status();
  }
  const int64_t heap = Trunc(*heap_size);
  if (previous_heap_sizes_.empty() ||
      *heap_size != static_cast<double>(previous_heap_sizes_.back())) {
    VLOG(1) << "New CurrentHeapSize: " << ToHumanReadableBytes(heap);
  }
  // Must precede the proposal, which takes the last entry as the current heap size.
  Append(previous_heap_sizes_, heap, history_capacity_);

  int64_t usage;
  core::StatusOr<int64_t> limit;
  if (cgroup_version_ == 2) {
    int64_t group_limit = 0;
    // Usage is read even when the limit is overridden, because both calculations need it. The
    // upscaling reader plays no part for version 2.
    core::Status status = ReadUnifiedGroup(container_path_, &usage, &group_limit);
    if (!status.ok()) return status;
    limit = options_.container_limit_override > 0 ? options_.container_limit_override
                                                  : group_limit;
  } else {
    tesk::utils::ContainerError error;
    // Without swap accounting the memory-and-swap files are absent: memory alone is counted.
    const bool memsw = access((container_path_ + "memory." + kUsageParam).c_str(), F_OK) == 0 ||
                       access((container_path_ + "memory.usage_in_bytes").c_str(), F_OK) != 0;
    if (!tesk::utils::GetContainerParam(tesk::utils::kResourceTypeMemory, container_path_,
                                        memsw ? kUsageParam : "usage_in_bytes", &usage,
                                        &error)) {
      return core::NotFoundError("Error for GetContainerParam(): " + error.message);
    }
    limit = ahs_internal::GetContainerLimit(memory_upscaling_data_reader_, options_,
                                            container_path_);
  }
  if (!limit.ok()) return std::move(limit).status();
  // A group without a limit: the machine's memory is what the process can have.
  if (*limit >= kNoLimitBytes) {
    const int64_t machine = MachineMemoryBytes();
    if (machine > 0) limit = machine;
  }
  VLOG(1) << "Container usage: " << ToHumanReadableBytes(usage);
  VLOG(1) << "Effective container limit (tolvane-aware): " << ToHumanReadableBytes(*limit);

  int64_t expansion =
      ahs_internal::ComputeNewCurrentMaxExpansionSize(*limit, usage, heap, options_);
  if (expansion < 0) return core::FailedPreconditionError("Maximum expansion size is negative");
  // A full container gives 0; the value stored in the flag is at least 1.
  if (expansion == 0) expansion = 1;
  // An empty getter and an unknown flag name are handled alike: the pass ends with an error before
  // any overhead sample is taken.
  void* expansion_flag = flag_address_getter_ ? flag_address_getter_(kMaxExpansionFlag) : nullptr;
  if (expansion_flag == nullptr) {
    LOG(ERROR) << "Flag not found: " << kMaxExpansionFlag;
    return core::NotFoundError(
        core::StrFormat("Failed to set CurrentMaxExpansionSize to: %d", expansion));
  }
  // Stored before the proposal is computed, so the JVM has the new expansion bound even if the
  // rest of the pass fails.
  StoreFlag(expansion_flag, expansion);
  VLOG(1) << "Set CurrentMaxExpansionSize to: " << ToHumanReadableBytes(expansion);

  const core::Duration gc_time = ObtainGCThreadTimes(*entries);
  const core::Duration cpu_time = base::CPUUsage();
  const core::Duration gc_diff = gc_time - previous_gc_thread_time_;
  const core::Duration cpu_diff = cpu_time - previous_cpu_usage_;
  VLOG(1) << "cur_gc_cpu_usage: " << core::FormatDuration(gc_time);
  VLOG(1) << "prev_gc_cpu_usage: " << core::FormatDuration(previous_gc_thread_time_);
  VLOG(1) << "gc cpu usage diff: " << core::FormatDuration(gc_diff);
  VLOG(1) << "cur_cpu_usage: " << core::FormatDuration(cpu_time);
  VLOG(1) << "prev_cpu_usage: " << core::FormatDuration(previous_cpu_usage_);
  VLOG(1) << "cpu usage diff: " << core::FormatDuration(cpu_diff);
  // When there is no sample the older ones stay in place and the average is formed from them
  // alone.
  if (const std::optional<double> overhead = ahs_internal::GcCpuOverhead(gc_diff, cpu_diff)) {
    Append(previous_gc_cpu_overheads_, *overhead, history_capacity_);
  } else {
    VLOG(1) << "No process CPU time since the last pass: no GC CPU overhead sample this pass";
  }

  // Clamped at zero, so a group above its limit reads as full and gets the highest target instead
  // of a negative ratio.
  const int64_t free = Trunc(AtLeastZero(static_cast<double>(*limit - usage)));
  // The histories are passed by value, so the calculation works on copies and the worker's own
  // stay unchanged.
  int64_t proposal = ahs_internal::ComputeNewProposedHeapSize(
      *limit, free, previous_gc_cpu_overheads_, previous_heap_sizes_, options_, ahs_metrics_);
  if (proposal < 0) return core::FailedPreconditionError("Proposed heap size is negative");
  if (proposal == 0) proposal = 1;
  void* proposal_flag = flag_address_getter_ ? flag_address_getter_(kProposedHeapFlag) : nullptr;
  if (proposal_flag == nullptr) {
    LOG(ERROR) << "Flag not found: " << kProposedHeapFlag;
    return core::NotFoundError(
        core::StrFormat("Failed to set ProposedHeapSize to: %d", proposal));
  }
  StoreFlag(proposal_flag, proposal);
  VLOG(1) << "Set ProposedHeapSize to: " << ToHumanReadableBytes(proposal);

  // The baselines move only after a complete pass. After an early error the next differences reach
  // back to the last complete pass, for GC time and CPU time alike, so their quotient still covers
  // one common interval.
  previous_gc_thread_time_ = gc_time;
  previous_cpu_usage_ = cpu_time;
  return core::Status();
}

}  // namespace adaptable_heap_worker

// The figures of the last pass, for com.vornel.zuraradi.java.ahs.AdaptableHeapExport.
extern "C" {

// The JVM binds native methods by this exact symbol name, so renaming the Java package, class or
// method requires the same change here. The value is the target after the adjustment for scarce
// free space; until a pass computes one it is the configured target from Create.
JNIEXPORT jdouble JNICALL
Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsComputedTargetGcCpuOverhead0(JNIEnv*,
                                                                                     jclass) {
  return adaptable_heap_worker::AhsWorker::ahs_metrics_.computed_target_gc_cpu_overhead.load(
      std::memory_order_relaxed);
}

// The target as configured, written by Create and not changed by passes; comparing it with the
// computed target shows how much a full container has raised it.
JNIEXPORT jdouble JNICALL
Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsFlagTargetGcCpuOverhead0(JNIEnv*,
                                                                                 jclass) {
  return adaptable_heap_worker::AhsWorker::ahs_metrics_.flag_target_gc_cpu_overhead.load(
      std::memory_order_relaxed);
}

// The decayed average in percent. It is 0 between Create and the first computed proposal, and NaN
// if a proposal is computed before any overhead sample exists, so Java callers must be ready for
// both.
JNIEXPORT jdouble JNICALL
Java_com_vornel_zuraradi_java_ahs_AdaptableHeapExport_ahsEffectiveAverageGcCpuOverhead0(
    JNIEnv*, jclass) {
  return adaptable_heap_worker::AhsWorker::ahs_metrics_.effective_average_gc_cpu_overhead.load(
      std::memory_order_relaxed);
}

}  // extern "C"
