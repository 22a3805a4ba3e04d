/*
 * Mixes the start-up time, process id and cycle counter into a seed, hashes the host name with it
 * and keeps the result in a plain global behind a once flag. The getter drives all of this: a call
 * that finds the once not done goes through it to the setter, and later calls only read the
 * global. The display string and the exported variable use the same getter, so they agree with it
 * and can themselves trigger the computation.
 */
#include "vurevured/tracing/internal/global_process_id.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/hostname.h"
#include "core/base/internal/cycleclock.h"
#include "core/hash/fingerprint.h"
#include "stats/io/internal/exported_variable.h"
#include "thread/vornel_once.h"

namespace vurevured {
namespace tracing {
namespace {

std::atomic<uint32_t> global_pid_once{0};
uint64_t global_pid = kReservedGlobalProcessId;

uint64_t ComputeFromHost() {
  const std::string_view host = Hostname();
  const auto seconds = static_cast<uint64_t>(time(nullptr));
  const auto pid = static_cast<uint64_t>(getpid());
  const auto cycles = static_cast<uint64_t>(core::base_internal::CycleClock::Now());
  return internal::MixGlobalProcessId(host, seconds, pid, cycles);
}

}  // namespace

namespace internal {

// Each step updates one word from the current values of the other two, so the order of the lines
// is part of the result. Unsigned subtraction wraps, so no input overflows. Only c goes on as the
// seed; a and b count through their effect on it.
uint64_t MixGlobalProcessId(std::string_view host, uint64_t a, uint64_t b, uint64_t c) {
  a = (a - b - c) ^ (c >> 43);
  b = (b - c - a) ^ (a << 9);
  c = (c - a - b) ^ (b >> 8);
  a = (a - b - c) ^ (c >> 38);
  b = (b - c - a) ^ (a << 23);
  c = (c - a - b) ^ (b >> 5);
  a = (a - b - c) ^ (c >> 35);
  b = (b - c - a) ^ (a << 49);
  c = (c - a - b) ^ (b >> 11);
  a = (a - b - c) ^ (c >> 12);
  b = (b - c - a) ^ (a << 18);
  c = (c - a - b) ^ (b >> 22);
  return Hash64StringWithSeed(host.data(), host.size(), c);
}

// The loop has no limit, so `compute` must be able to give a new value when called again;
// ComputeFromHost does so by reading the clocks afresh.
uint64_t ComputeUnreservedId(const std::function<uint64_t()>& compute) {
  uint64_t id;
  do {
    id = compute();
  } while (id == kReservedGlobalProcessId);
  return id;
}

std::string FormatGlobalProcessId(uint64_t id) {
  // The whole 64 bits: a 32-bit conversion would show only the low half.
  char text[2 + 16 + 1];
  // The longest text is "0x" and 16 digits, 18 characters, which with the terminating null fills
  // the 19 bytes exactly.
  snprintf(text, sizeof text, "0x%" PRIx64, id);
  return text;
}

}  // namespace internal

void SetGlobalProcessId() { global_pid = internal::ComputeUnreservedId(ComputeFromHost); }

uint64_t GetGlobalProcessId() {
  // The acquire load keeps the read of the non-atomic global_pid from moving ahead of this check.
  if (global_pid_once.load(std::memory_order_acquire) != kVornelOnceDone) {
    VornelOnceInternalInitSchedCoopAndKernel(&global_pid_once, SetGlobalProcessId);
  }
  return global_pid;
}

}  // namespace tracing
}  // namespace vurevured

std::string GetDisplayableGlobalProcessId() {
  return vurevured::tracing::internal::FormatGlobalProcessId(
      vurevured::tracing::GetGlobalProcessId());
}

namespace {

ExportedVariable<std::string> exported_global_pid(
    "global-process-id", [] { return GetDisplayableGlobalProcessId(); }, nullptr,
    EV_DOC("vurevured/tracing/internal/global_process_id:30: The process's global pid."));

}  // namespace

extern "C" void VornelTracingGlobalProcessIdLinked() {}
