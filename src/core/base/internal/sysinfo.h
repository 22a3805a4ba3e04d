// Facts about the machine and the calling thread, each computed once and cached: the number of
// CPUs, the nominal time-stamp counter frequency and the kernel thread id. NominalCPUFrequency
// and GetCachedTID are safe once warm in signal handlers; NumCPUs and GetTID always are (NumCPUs
// while the CPU list can be read).
#ifndef CORE_BASE_INTERNAL_SYSINFO_H_
#define CORE_BASE_INTERNAL_SYSINFO_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace core {
namespace base_internal {

// The number of CPU ids the kernel may report: the highest id listed as possible, plus one, so
// that arrays indexed by the CPU a thread runs on cover every CPU, including ones that are offline
// now or come online later. Falls back to the configured count when the list cannot be read.
int NumCPUs();

// The nominal frequency of the time-stamp counter in Hz: from the kernel's tsc_freq_khz when it
// can be read, else measured against the monotonic clock.
double NominalCPUFrequency();

// The kernel thread id, through the gettid system call on every call.
pid_t GetTID();

// GetTID, cached per thread after the first call; a child made by fork sees its own id.
pid_t GetCachedTID();

// (CLOCK_MONOTONIC_RAW in nanoseconds, time-stamp counter), read as close together as ten tries
// allow.
std::pair<int64_t, int64_t> GetTimeTscPair();

namespace sysinfo_internal {
// Reads a decimal number that makes up the whole file (an optional trailing newline allowed).
bool ReadLongFromFile(const char* file, long* value);

// The highest CPU id in a kernel CPU list ("0-3,8-11", an optional trailing newline) plus one;
// 0 when the text is not such a list.
int CpuCountFromList(const char* text, size_t length);

// CpuCountFromList over the file's contents, else sysconf's configured count (at least 1).
int CpuCountFromPossibleFile(const char* file);

// `*cache` when set, else CpuCountFromPossibleFile(file), stored in `*cache`. Takes no lock and
// waits for no other count, so a signal handler may call it while its thread is counting.
int CachedCpuCount(std::atomic<int>* cache, const char* file);
}  // namespace sysinfo_internal

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_SYSINFO_H_
