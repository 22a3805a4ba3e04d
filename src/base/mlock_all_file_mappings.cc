// The optional module that keeps every file-backed page of the process locked, also those of
// files mapped after start-up.
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/mlock.h"
#include "base/mlock_flags.h"
#include "base/vornel_initializer.h"
#include "core/base/internal/malloc_hook.h"
#include "core/log/log.h"

// Keeps this unit in every program that links the runtime: it only registers an initialiser.
extern "C" const char VornelRuntimeMlockAllFileMappingsLinked = 0;

namespace {

constexpr int kMlockAttempts = 3;

// Runs after every mmap of the process, on the thread that mapped.
void MlockFileMappingsHook(const void* result, const void*, size_t length, int, int flags, int fd,
                           off_t) {
  if ((flags & MAP_ANONYMOUS) != 0 || result == MAP_FAILED || fd < 0) return;
  int rc = -1;
  for (int i = 0; i < kMlockAttempts; ++i) {
    rc = static_cast<int>(syscall(SYS_mlock, result, length));  // not the sanitizers' no-op
    if (rc == 0 || errno != EAGAIN) break;
  }
  if (rc != 0) PLOG(ERROR) << "mlock() failed. address=" << result << " size=" << length;
}

}  // namespace

void MlockAllFileMappings() {
  base::LockAllExecutablePages(nullptr);
  if (core::base_internal::MallocHook::AddMmapHook(MlockFileMappingsHook)) {
    LOG(INFO) << "mmap hook installed for mlock'ing file-backed pages.";
  } else {
    LOG(ERROR) << "AddMmapHook() failed.";
  }
}

REGISTER_MODULE_INITIALIZER(mlock_all_file_mappings_init, {
  if (FLAGS_mlock_all_file_mappings) MlockAllFileMappings();
});
