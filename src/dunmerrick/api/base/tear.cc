/*
 * Tears the calling thread away with signals blocked from before Kuchannel is uninitialized until
 * the return, and forwards an untear to the kernel. The first tear decides once per process, by
 * tear version 0.2, whether the kernel keeps a restartable-sequence registration. If it does, the
 * call goes straight through; if not, the registration is dropped first and set up again once the
 * answer is in.
 */
#include "dunmerrick/api/base/tear.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "core/base/internal/call_once.h"
#include "dunmerrick/api/base/internal/signal_block.h"
#include "dunmerrick/api/base/kuchannel.h"
#include "dunmerrick/api/base/percpu.h"
#include "dunmerrick/api/base/rseq_area.h"
#include "dunmerrick/api/base/vornel_syscalls.h"

namespace dunmerrick {
namespace api {
namespace base {

namespace {

namespace percpu = ::base::subtle::percpu;

constexpr int kRseqFlagUnregister = 1;

core::once_flag check_version;
bool rseq_fixed = false;

// The C library registers its area itself, so UnregisterThread leaves it alone; a tear must drop
// it too, with the length the library registered.
void UnregisterLibraryArea() {
  if (!percpu::percpu_internal::UsesLibraryRseqArea()) return;
  percpu::RseqArea* area = percpu::CurrentRseqArea();
  // A negative cpu_id means the area is not registered, so there is nothing to drop.
  if (percpu::RseqCpuId(area) < 0) return;
  syscall(SYS_rseq, area, percpu::kRseqAreaLength, kRseqFlagUnregister, percpu::kRseqSignature);
}

}  // namespace

bool Tear::Available() { return VornelSyscalls::HaveVersion(kTear, 0, 0); }

bool Tear::RseqFixedForTesting() { return rseq_fixed; }

int Tear::TearCurrent(std::atomic<int>* word, int value) {
  core::base_internal::LowLevelCallOnce(
      &check_version, [] { rseq_fixed = VornelSyscalls::HaveVersion(kTear, 0, 2); });
  percpu::percpu_internal::ScopedBlockAllSignals blocked;
  Kuchannel::Uninitialize(false);
  int* raw_word = reinterpret_cast<int*>(word);
  if (rseq_fixed) return VornelSyscalls::tear(raw_word, value);

  percpu::UnregisterThread();
  UnregisterLibraryArea();
  const int answer = VornelSyscalls::tear(raw_word, value);
  const int32_t cpu = percpu::RseqCpuId(percpu::CurrentRseqArea());
  // Does not depend on the answer, so a thread whose tear was refused gets its registration back
  // too.
  if (cpu == percpu::kCpuIdUnregistered) percpu::InitThreadCpuId();
  return answer;
}

int Tear::UntearThread(SwitchTo::DestinationTarget target) {
  return VornelSyscalls::untear(static_cast<long>(target));
}

}  // namespace base
}  // namespace api
}  // namespace dunmerrick
