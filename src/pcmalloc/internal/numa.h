// The machine's NUMA layout as the allocator sees it: which partition each CPU's allocations
// belong to. This system configures one partition, so NUMA awareness stays off and every CPU maps
// to partition 0; the general form reads the nodes' CPU lists from sysfs.
#ifndef PCMALLOC_INTERNAL_NUMA_H_
#define PCMALLOC_INTERNAL_NUMA_H_

#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace pcmalloc {
namespace pcmalloc_internal {

enum class NumaBindMode : int32_t {
  kNone = 0,      // NUMA aware, memory not bound
  kAdvisory = 1,
  kStrict = 2,
};

// Reads a kernel CPU list ("0-3,8,10-11\n") through `read` (buffer, count -> bytes read, 0 at
// the end, negative on an error), in pieces of any size. Empty when reading fails or the text is
// malformed (a range without its end, ending below its start or with two dashes) or names a CPU
// of CPU_SETSIZE or more.
std::optional<cpu_set_t> ParseCpulist(ssize_t (*read)(void* arg, char* buf, size_t count),
                                      void* arg);

template <typename F>
std::optional<cpu_set_t> ParseCpulist(F&& read) {
  using Fn = std::remove_reference_t<F>;
  return ParseCpulist(
      [](void* arg, char* buf, size_t count) -> ssize_t {
        return (*static_cast<Fn*>(arg))(buf, count);
      },
      &read);
}

// Opens the CPU list of NUMA node `node` read-only: the descriptor, or -1 with errno.
int OpenSysfsCpulist(size_t node);

// Where OpenSysfsCpulist looks ("/sys/devices/system/node"); tests point it at a directory of
// their own holding node<N>/cpulist files. Not thread-safe.
void SetSysfsNodeRootForTesting(const char* root);

// Fills the CPU-to-partition table (CPU + 2 -> partition x scale_by; the two negative CPU ids
// land on entries 0 and 1, which stay partition 0) and the partitions' node masks. Returns whether
// NUMA awareness is on, which needs more than one partition, restartable sequences and
// PCMALLOC_NUMA_AWARE. A malformed PCMALLOC_NUMA_AWARE, more than CPU_SETSIZE CPUs, an
// unexpected open error or an unreadable CPU list ends the process.
bool InitNumaTopology(size_t cpu_to_scaled_partition[CPU_SETSIZE + 2], uint64_t* partition_to_nodes,
                      NumaBindMode* bind_mode, size_t num_partitions, size_t scale_by,
                      int (*open_node_cpulist)(size_t node));

// The topology of the process, with `NumPartitions` partitions.
template <size_t NumPartitions, size_t ScaleBy = 1>
class NumaTopology {
 public:
  // Reads the topology once, at allocator start-up.
  void Init() {
    numa_aware_ = InitNumaTopology(cpu_to_scaled_partition_, partition_to_nodes_, &bind_mode_,
                                   NumPartitions, ScaleBy, OpenSysfsCpulist);
  }

  bool numa_aware() const { return numa_aware_; }
  size_t active_partitions() const { return numa_aware_ ? NumPartitions : 1; }
  NumaBindMode bind_mode() const { return bind_mode_; }
  uint64_t GetPartitionNodes(size_t partition) const { return partition_to_nodes_[partition]; }

  // The partition of `cpu` (which may be one of the negative ids), times ScaleBy.
  size_t GetCpuScaledPartition(int cpu) const {
    return cpu_to_scaled_partition_[static_cast<size_t>(cpu + 2)];
  }

 private:
  size_t cpu_to_scaled_partition_[CPU_SETSIZE + 2] = {};
  uint64_t partition_to_nodes_[NumPartitions] = {};
  NumaBindMode bind_mode_ = NumaBindMode::kNone;
  bool numa_aware_ = false;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_NUMA_H_
