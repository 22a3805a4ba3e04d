// Kuchannel: the production kernel's per-thread channel page. Nothing in this system creates
// one; Uninitialize releases the calling thread's page when it has one and can reset the
// process-wide channel state. The three flags of the channel (dunmerrick_api_kuchannel_disable,
// dunmerrick_api_thread_timers_disable, dunmerrick_api_preempt_protect_disable) are mirrored
// into plain bools for the channel's set-up to read.
#ifndef DUNMERRICK_API_BASE_KUCHANNEL_H_
#define DUNMERRICK_API_BASE_KUCHANNEL_H_

#include <cstdint>

namespace dunmerrick {
namespace api {
namespace base {

class Kuchannel {
 public:
  static constexpr int kNumFields = 38;
  static constexpr int kPageBytes = 4096;

  Kuchannel() = delete;

  // Unmaps the thread's page (failure is fatal) and, with `reset_process_state`, zeroes the
  // process-wide versions, fields and state.
  static void Uninitialize(bool reset_process_state);

  // Whether the thread has a page.
  static bool HasLocalInstanceForTesting() { return local_instance_ != nullptr; }

 private:
  static thread_local void* local_instance_;
  static int32_t major_version_;
  static int32_t minor_version_;
  static int32_t fields_[kNumFields];
  static bool initialized_;
  static bool init_failed_;
  static bool have_thread_timers_;
  static int32_t local_pid_;
};

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_KUCHANNEL_H_
