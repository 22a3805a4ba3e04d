/*
 * Mirrors three boolean flags into plain globals through update callbacks, and tears down the
 * channel state: the calling thread's mapped page and, on request, the statics that the whole
 * process shares. The callbacks are declared ahead of the flags because the flag definitions take
 * their addresses, and defined after them because their bodies read the flags. The teardown takes
 * no lock, so a process-wide reset must not run while another thread uses the statics.
 */
#include "dunmerrick/api/base/kuchannel.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "core/base/internal/raw_logging.h"
#include "core/flags/flag.h"

namespace {

bool g_dunmerrick_api_kuchannel_disable = false;
bool g_dunmerrick_api_thread_timers_disable = false;
bool g_dunmerrick_api_preempt_protect_disable = false;

void OnKuchannelDisableChange();
void OnThreadTimersDisableChange();
void OnPreemptProtectDisableChange();

}  // namespace

CORE_FLAG(bool, dunmerrick_api_kuchannel_disable, false, "Disable the use of Kuchannel")
    .OnUpdate(&OnKuchannelDisableChange);
CORE_FLAG(bool, dunmerrick_api_thread_timers_disable, false,
          "Disable the use of per-thread timers")
    .OnUpdate(&OnThreadTimersDisableChange);
CORE_FLAG(bool, dunmerrick_api_preempt_protect_disable, false,
          "Disable the use of per-thread short-term preemption protection")
    .OnUpdate(&OnPreemptProtectDisableChange);

namespace {

void OnKuchannelDisableChange() {
  g_dunmerrick_api_kuchannel_disable = core::GetFlag(FLAGS_dunmerrick_api_kuchannel_disable);
}
void OnThreadTimersDisableChange() {
  g_dunmerrick_api_thread_timers_disable =
      core::GetFlag(FLAGS_dunmerrick_api_thread_timers_disable);
}
void OnPreemptProtectDisableChange() {
  g_dunmerrick_api_preempt_protect_disable =
      core::GetFlag(FLAGS_dunmerrick_api_preempt_protect_disable);
}

}  // namespace

namespace dunmerrick {
namespace api {
namespace base {

// One pointer per thread, unlike the statics below, so a thread can release only its own page.
thread_local void* Kuchannel::local_instance_ = nullptr;
int32_t Kuchannel::major_version_ = 0;
int32_t Kuchannel::minor_version_ = 0;
int32_t Kuchannel::fields_[Kuchannel::kNumFields] = {};
bool Kuchannel::initialized_ = false;
bool Kuchannel::init_failed_ = false;
bool Kuchannel::have_thread_timers_ = false;
int32_t Kuchannel::local_pid_ = 0;

void Kuchannel::Uninitialize(bool reset_process_state) {
  if (local_instance_ != nullptr) {
    if (munmap(local_instance_, kPageBytes) != 0) {
      RAW_LOG(FATAL, "munmap failed: %s", strerror(errno));
    }
    // Cleared so that a second call skips munmap; the address may by then belong to another
    // mapping.
    local_instance_ = nullptr;
  }
  // Without the reset, the shared versions, fields and state keep their values for the other
  // threads.
  if (!reset_process_state) return;
  major_version_ = 0;
  minor_version_ = 0;
  memset(fields_, 0, sizeof(fields_));
  initialized_ = false;
  init_failed_ = false;
  have_thread_timers_ = false;
  local_pid_ = 0;
}

}  // namespace base
}  // namespace api
}  // namespace dunmerrick
