/*
 * Wraps a kernel switch-to group behind an object that holds its descriptor. The create functions
 * make an object only when the kernel gives a descriptor, and it must pass through a successful
 * Destroy before deletion. Threads join and leave for themselves, and failing to do so ends the
 * process. The polling, requeue and acknowledge calls hand the kernel's answer back to the caller.
 */
#include "dunmerrick/api/base/switchto_group.h"

#include <cerrno>

#include "core/base/internal/raw_logging.h"
#include "dunmerrick/api/base/vornel_syscalls.h"

namespace dunmerrick {
namespace api {
namespace base {

namespace {

// PollWait passes this size with the mask instead of sizeof(sigset_t), which is larger in the C
// library.
constexpr long kGroupSigsetBytes = 8;

struct VersionCheck {
  VornelSyscallNum n;
  int major;
  int minor;
};

constexpr VersionCheck kLevel1Checks[] = {{kSwgInterfaceLevel, 2, 0}};
constexpr VersionCheck kLevel2Checks[] = {
    {kSwgInterfaceLevel, 2, 1}, {kSwgCreate1, 0, 1}, {kSwgPollWait, 0, 1}, {kSwgAcknowledge, 0, 0}};

template <size_t N>
bool AllHold(const VersionCheck (&checks)[N]) {
  for (const VersionCheck& c : checks) {
    if (!VornelSyscalls::HaveVersion(c.n, c.major, c.minor)) return false;
  }
  return true;
}

}  // namespace

SwitchToGroup* SwitchToGroup::Create() {
  const int descriptor = VornelSyscalls::swg_create();
  return descriptor < 0 ? nullptr : new SwitchToGroup(descriptor);
}

SwitchToGroup* SwitchToGroup::Create1(unsigned long arg) {
  const int descriptor = VornelSyscalls::swg_create1(arg);
  return descriptor < 0 ? nullptr : new SwitchToGroup(descriptor);
}

SwitchToGroup::~SwitchToGroup() {
  RAW_CHECK(state_.load() == kDestroyed, "Destroy() must be called first");
}

bool SwitchToGroup::Destroy() {
  // If the kernel refuses, state_ stays as it was, so Destroy can be called again and the
  // destructor's check still fails.
  if (VornelSyscalls::swg_delete(descriptor_) != 0) return false;
  state_.exchange(kDestroyed);
  return true;
}

int SwitchToGroup::ApiLevel() {
  // The stricter table goes first: a kernel that lacks, say, kSwgAcknowledge falls through to the
  // single level 1 check, and failing that to 0.
  if (AllHold(kLevel2Checks)) return 2;
  if (AllHold(kLevel1Checks)) return 1;
  return 0;
}

bool SwitchToGroup::Available() { return ApiLevel() != 0; }

void SwitchToGroup::AddCurrent() {
  // The returned id is not needed; the call goes through CurrentQTID, which asks the kernel unless
  // this thread's id is cached.
  SwitchTo::GetDestinationTarget();  // the kernel needs the caller's QTID to exist
  const int answer = VornelSyscalls::swg_add(descriptor_);
  if (answer != 0) RAW_LOG(FATAL, "swg_add: %d", answer);
}

void SwitchToGroup::Leave() {
  const int answer = VornelSyscalls::swg_leave();
  if (answer != 0) RAW_LOG(FATAL, "swg_leave: %d", answer);
}

// Polls and BecomeDesignate answer a member's source target, an address: the whole answer counts.
int64_t SwitchToGroup::PollForWaiter() {
  return VornelSyscalls::InvokeLong(kSwgPoll, descriptor_);
}

int64_t SwitchToGroup::PollWait(sigset_t* mask) {
  return VornelSyscalls::InvokeLong(kSwgPollWait, descriptor_, reinterpret_cast<long>(mask),
                                    kGroupSigsetBytes);
}

int64_t SwitchToGroup::BecomeDesignate(DestinationTarget target, int* out) {
  return VornelSyscalls::InvokeLong(kSwgBecomeDesignate, static_cast<long>(target),
                                    reinterpret_cast<long>(out));
}

int SwitchToGroup::RequeueWaiter(DestinationTarget target) {
  return VornelSyscalls::swg_unpoll(descriptor_, static_cast<unsigned long>(target));
}

int SwitchToGroup::BlockingPoll(DestinationTarget target, int arg) {
  int answer;
  // Only -EINTR repeats the call; every other answer, errors included, goes to the caller.
  do {
    answer = VornelSyscalls::swg_wait_for_poll(descriptor_, static_cast<unsigned long>(target), arg);
  } while (answer == -EINTR);
  return answer;
}

int SwitchToGroup::Ack(DestinationTarget target) {
  return VornelSyscalls::Invoke(kSwgAcknowledge, descriptor_, static_cast<long>(target));
}

}  // namespace base
}  // namespace api
}  // namespace dunmerrick
