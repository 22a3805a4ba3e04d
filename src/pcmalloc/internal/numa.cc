/*
 * Builds the table from CPU to partition by walking the NUMA nodes in sysfs and parsing their CPU
 * lists. InitNumaTopology first settles whether awareness is wanted and how memory is to be bound,
 * then assigns nodes to partitions round robin. ParseCpulist works through a 16-byte buffer,
 * carrying an unfinished number from one read to the next, so it needs no allocation and accepts
 * reads of any size.
 */
#include "pcmalloc/internal/numa.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/base/internal/sysinfo.h"
#include "core/strings/numbers.h"
#include "dunmerrick/api/base/percpu.h"
#include "pcmalloc/internal/environment.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/util.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

const char* sysfs_node_root = "/sys/devices/system/node";

// A CPU number below CPU_SETSIZE, white space around it allowed.
bool ParseCpu(std::string_view text, int64_t* cpu) {
  return core::numbers_internal::safe_strto64_base(text, cpu, 10) && *cpu >= 0 &&
         *cpu < CPU_SETSIZE;
}

}  // namespace

// This system's build asks for no NUMA awareness by default.
__attribute__((weak)) bool default_want_numa_aware();

std::optional<cpu_set_t> ParseCpulist(ssize_t (*read)(void* arg, char* buf, size_t count),
                                      void* arg) {
  cpu_set_t set;
  CPU_ZERO(&set);
  char buf[16];
  // Bytes at the front of buf that are read but not yet parsed.
  size_t carried = 0;
  // First CPU of a range whose dash has been consumed, or -1 when no range is open.
  int64_t range_start = -1;
  while (true) {
    // A full buffer without a delimiter holds no CPU number (a zero-byte read would look like
    // the end of the list and cut the number).
    if (carried == sizeof(buf)) return std::nullopt;
    const ssize_t rc = read(arg, buf + carried, sizeof(buf) - carried);
    if (rc < 0) return std::nullopt;
    carried += static_cast<size_t>(rc);
    const std::string_view text(buf, carried);
    if (rc == 0 && (carried == 0 || text == "\n")) {
      // A range still open at the end ("0-") has lost its last CPU.
      if (range_start >= 0) return std::nullopt;
      return set;
    }

    const size_t dash = text.find('-');
    const size_t comma = text.find(',');
    size_t consumed = 0;
    if (dash != std::string_view::npos && (comma == std::string_view::npos || dash < comma)) {
      // A range has one dash ("1-2-3" is no list).
      if (range_start >= 0) return std::nullopt;
      if (!ParseCpu(text.substr(0, dash), &range_start)) return std::nullopt;
      consumed = dash + 1;
    } else if (comma != std::string_view::npos || rc == 0) {
      // Without a comma the number is complete only at the end of input; until then it may go on
      // in the next read, so nothing is consumed and the loop reads more.
      const size_t end = comma != std::string_view::npos ? comma : carried;
      int64_t cpu;
      if (!ParseCpu(text.substr(0, end), &cpu)) return std::nullopt;
      if (range_start >= 0) {
        if (cpu < range_start) return std::nullopt;  // "5-3" is no range
        for (int64_t c = range_start; c <= cpu; ++c) CPU_SET(static_cast<size_t>(c), &set);
        range_start = -1;
      } else {
        CPU_SET(static_cast<size_t>(cpu), &set);
      }
      consumed = comma != std::string_view::npos ? comma + 1 : carried;
    }
    // The unparsed tail moves to the front; source and destination can overlap, hence memmove.
    memmove(buf, buf + consumed, carried - consumed);
    carried -= consumed;
  }
}

// Stores the pointer, not a copy, so the string must outlive its use by OpenSysfsCpulist.
void SetSysfsNodeRootForTesting(const char* root) { sysfs_node_root = root; }

int OpenSysfsCpulist(size_t node) {
  char path[4096];
  snprintf(path, sizeof(path), "%s/node%zu/cpulist", sysfs_node_root, node);
  return signal_safe_open(path, O_RDONLY | O_CLOEXEC);
}

bool InitNumaTopology(size_t cpu_to_scaled_partition[CPU_SETSIZE + 2], uint64_t* partition_to_nodes,
                      NumaBindMode* bind_mode, size_t num_partitions, size_t scale_by,
                      int (*open_node_cpulist)(size_t node)) {
  // Done before any early return, so partition 0 includes node 0 even when awareness stays off.
  partition_to_nodes[0] |= uint64_t{1};
  if (num_partitions == 1) return false;

  if (!base::subtle::percpu::IsFast()) return false;

  const char* e = thread_safe_getenv("PCMALLOC_NUMA_AWARE");
  if (e == nullptr) {
    // A weak function without a definition has a null address, so the address is tested before the
    // call.
    if (&default_want_numa_aware == nullptr || !default_want_numa_aware()) return false;
    *bind_mode = NumaBindMode::kNone;
  } else if (strcmp(e, "no-binding") == 0) {
    *bind_mode = NumaBindMode::kNone;
  } else if (strcmp(e, "advisory-binding") == 0 || strcmp(e, "1") == 0) {
    *bind_mode = NumaBindMode::kAdvisory;
  } else if (strcmp(e, "strict-binding") == 0) {
    *bind_mode = NumaBindMode::kStrict;
  } else if (strcmp(e, "0") == 0) {
    return false;
  } else {
    Crash(kCrashPlain, __FILE__, __LINE__, "bad PCMALLOC_NUMA_AWARE env var", e);
  }

  PCMALLOC_CHECK(core::base_internal::NumCPUs() <= CPU_SETSIZE);

  bool numa_aware = false;
  // Nodes are probed upwards from 0, and the first one that does not exist ends the walk.
  for (size_t node = 0;; ++node) {
    const int fd = open_node_cpulist(node);
    if (fd == -1) {
      PCMALLOC_CHECK(errno == ENOENT);
      break;
    }
    const size_t partition = node % num_partitions;
    partition_to_nodes[partition] |= uint64_t{1} << node;
    // Entries for partition 0 are zero, which the caller's zeroed table already holds, so the list
    // is not parsed.
    if (partition == 0) {
      signal_safe_close(fd);
      continue;
    }
    const std::optional<cpu_set_t> node_cpus =
        ParseCpulist([fd](char* buf, size_t count) { return signal_safe_read(fd, buf, count); });
    PCMALLOC_CHECK(node_cpus.has_value());
    for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &*node_cpus)) {
        // CPU 3 in partition 1 with scale_by 86 sets entry 5 to 86.
        cpu_to_scaled_partition[cpu + 2] = partition * scale_by;
        // Awareness needs at least one CPU outside partition 0; nodes without CPUs do not turn it
        // on.
        numa_aware = true;
      }
    }
    signal_safe_close(fd);
  }
  return numa_aware;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
