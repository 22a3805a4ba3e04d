#include "pcmalloc/internal/cache_topology.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/strings/numbers.h"
#include "pcmalloc/internal/util.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

const char* sysfs_cpu_root = "/sys/devices/system/cpu";

// The first bytes of a CPU list hold its first CPU.
constexpr size_t kCpuListReadBytes = 10;

}  // namespace

void SetSysfsCpuRootForTesting(const char* root) { sysfs_cpu_root = root; }

namespace {

const char* SysfsCpuRoot() {
  if (&PCMallocSysfsCpuRootForTesting != nullptr) {
    if (const char* root = PCMallocSysfsCpuRootForTesting(); root != nullptr) return root;
  }
  return sysfs_cpu_root;
}

}  // namespace

int BuildCpuToL3CacheMap_FindFirstNumberInBuf(std::string_view current) {
  current = current.substr(0, current.find('-'));
  current = current.substr(0, current.find(','));
  int32_t first_cpu = 0;
  if (!core::numbers_internal::safe_strto32_base(current, &first_cpu, 10)) return -1;
  if (first_cpu < 0 || static_cast<size_t>(first_cpu) >= kMaxCpus) return -1;
  return first_cpu;
}

int BuildCpuToL3CacheMap(uint8_t l3_cache_index[kMaxCpus], int* cpus_found) {
  memset(l3_cache_index, 0, kMaxCpus);
  if (cpus_found != nullptr) *cpus_found = 0;
  // Not allowed to look (a sandbox), out of descriptors, an unreadable list: no L3 information.
  auto no_information = [&] {
    memset(l3_cache_index, 0, kMaxCpus);
    if (cpus_found != nullptr) *cpus_found = 0;
    return 0;
  };
  // The paths are put together by hand: the C library's formatted printing would be the only
  // use of its code in a program that prints nothing, and would make some 128 KiB of it resident.
  const char* root = SysfsCpuRoot();
  const size_t root_len = strlen(root);
  static constexpr char kCpu[] = "/cpu";
  static constexpr char kList[] = "/cache/index3/shared_cpu_list";
  char path[4096];
  // Room for the root, the longest CPU number, both fixed parts and the terminator.
  if (root_len > sizeof(path) - (sizeof(kCpu) - 1) - 21 - sizeof(kList)) return no_information();
  memcpy(path, root, root_len);
  memcpy(path + root_len, kCpu, sizeof(kCpu) - 1);
  char* const number = path + root_len + sizeof(kCpu) - 1;
  int next_shard = 0;
  for (size_t cpu = 0; cpu < kMaxCpus; ++cpu) {
    char* const end = core::numbers_internal::FastIntToBuffer(uint64_t{cpu}, number);
    memcpy(end, kList, sizeof(kList));
    const int fd = signal_safe_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) break;
      return no_information();
    }
    char buf[kCpuListReadBytes];
    const ssize_t r = signal_safe_read(fd, buf, sizeof(buf), nullptr);
    signal_safe_close(fd);
    if (r < 0) return no_information();
    const int first_cpu = BuildCpuToL3CacheMap_FindFirstNumberInBuf(
        std::string_view(buf, static_cast<size_t>(r)));
    // A list that names no CPU, or whose first CPU lies above this one (a CPU always shares its
    // own cache), describes no topology the map can follow.
    if (first_cpu < 0 || static_cast<size_t>(first_cpu) > cpu) return no_information();
    if (static_cast<size_t>(first_cpu) == cpu) {
      l3_cache_index[cpu] = static_cast<uint8_t>(next_shard++);
    } else {
      l3_cache_index[cpu] = l3_cache_index[first_cpu];
    }
    if (cpus_found != nullptr) *cpus_found = static_cast<int>(cpu + 1);
  }
  return next_shard;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
