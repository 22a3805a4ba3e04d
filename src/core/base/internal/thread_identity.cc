#include "core/base/internal/thread_identity.h"

#include <pthread.h>
#include <signal.h>

#include "core/base/internal/call_once.h"
#include "core/base/internal/raw_logging.h"

namespace core {
namespace base_internal {

namespace thread_identity_internal {
// Initial-exec: the allocator and signal handlers read it, so it must never allocate on access.
constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadIdentity*
    thread_identity_ptr = nullptr;
}  // namespace thread_identity_internal

namespace {
once_flag init_thread_identity_key_once;
pthread_key_t thread_identity_pthread_key;

void AllocateThreadIdentityKey(ThreadIdentityReclaimerFunction reclaimer) {
  int rc = pthread_key_create(&thread_identity_pthread_key, reclaimer);
  RAW_CHECK(rc == 0, "pthread_key_create failed");
}
}  // namespace

void CreateThreadIdentityKey(ThreadIdentityReclaimerFunction reclaimer) {
  // The key is created once, in cooperative mode: a thread taking its first identity may be
  // running under the cooperative scheduler.
  CallOnceImpl(ControlWord(&init_thread_identity_key_once), kCooperativeAndKernel,
               AllocateThreadIdentityKey, reclaimer);
}

void SetCurrentThreadIdentity(ThreadIdentity* identity,
                              ThreadIdentityReclaimerFunction reclaimer) {
  CreateThreadIdentityKey(reclaimer);
  // Block signals while both stores happen, so that a handler never sees one without the other.
  sigset_t all_signals;
  sigset_t saved;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &saved);
  pthread_setspecific(thread_identity_pthread_key, identity);
  thread_identity_internal::thread_identity_ptr = identity;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void ClearCurrentThreadIdentity() { thread_identity_internal::thread_identity_ptr = nullptr; }

}  // namespace base_internal
}  // namespace core
