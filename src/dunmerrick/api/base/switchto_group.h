// SwitchToGroup: a kernel group of threads that take turns on the processor through switch-to.
//
// A group lives from Create to Destroy and must be destroyed through Destroy before the object is
// deleted. Every call returns the kernel's answer unchanged (a negative errno on failure, -38 when
// the kernel lacks groups); Create answers null then. Thread-safe; Destroy publishes its state with
// an atomic exchange.
#ifndef DUNMERRICK_API_BASE_SWITCHTO_GROUP_H_
#define DUNMERRICK_API_BASE_SWITCHTO_GROUP_H_

#include <signal.h>

#include <atomic>
#include <cstdint>

#include "dunmerrick/api/base/switchto.h"

namespace dunmerrick {
namespace api {
namespace base {

class SwitchToGroup {
 public:
  using DestinationTarget = SwitchTo::DestinationTarget;

  // A new group, or null when the kernel refuses.
  static SwitchToGroup* Create();
  static SwitchToGroup* Create1(unsigned long arg);

  SwitchToGroup(const SwitchToGroup&) = delete;
  SwitchToGroup& operator=(const SwitchToGroup&) = delete;
  // Fatal unless Destroy succeeded.
  ~SwitchToGroup();

  // Deletes the kernel group; false (and the group stays live) when the kernel refuses.
  bool Destroy();

  // The interface level the kernel offers: 0 (none), 1 or 2.
  static int ApiLevel();
  static bool Available();

  // Adds the calling thread to the group; takes it out of its group. Failures are fatal.
  void AddCurrent();
  static void Leave();

  int64_t PollForWaiter();
  int64_t PollWait(sigset_t* mask);
  static int64_t BecomeDesignate(DestinationTarget target, int* out);
  int RequeueWaiter(DestinationTarget target);
  int BlockingPoll(DestinationTarget target, int arg);
  int Ack(DestinationTarget target);

  int descriptor() const { return descriptor_; }

 private:
  static constexpr uint8_t kLive = 0;
  static constexpr uint8_t kDestroyed = 1;

  explicit SwitchToGroup(int descriptor) : descriptor_(descriptor) {}

  int32_t descriptor_;
  std::atomic<uint8_t> state_{kLive};
};

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_SWITCHTO_GROUP_H_
