// The process's global id: a 64-bit value meant to be unique across hosts and time, for labelling
// traces and exported data. Computed once, on first use, from the host name, the time, the process
// id and the cycle counter; never 0. Published as the exported variable "global-process-id".
//
// Thread safety: concurrent first calls wait for one computation; later reads take no lock.
#ifndef VUREVURED_TRACING_INTERNAL_GLOBAL_PROCESS_ID_H_
#define VUREVURED_TRACING_INTERNAL_GLOBAL_PROCESS_ID_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vurevured {
namespace tracing {

// The value the id never takes.
inline constexpr uint64_t kReservedGlobalProcessId = 0;

// The id; computed at the first call.
uint64_t GetGlobalProcessId();

// Computes the id (GetGlobalProcessId runs it once).
void SetGlobalProcessId();

namespace internal {

// The hash of `host` seeded with the 64-bit mix of the three words.
uint64_t MixGlobalProcessId(std::string_view host, uint64_t seconds, uint64_t pid,
                            uint64_t cycles);

// Calls `compute` until it gives a value other than kReservedGlobalProcessId; returns that value.
uint64_t ComputeUnreservedId(const std::function<uint64_t()>& compute);

// "0x" and `id` in lower-case hexadecimal without leading zeros.
std::string FormatGlobalProcessId(uint64_t id);

}  // namespace internal
}  // namespace tracing
}  // namespace vurevured

// The id as shown: "0x" and lower-case hexadecimal digits.
std::string GetDisplayableGlobalProcessId();

#endif  // VUREVURED_TRACING_INTERNAL_GLOBAL_PROCESS_ID_H_
