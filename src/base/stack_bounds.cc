#include "base/stack_bounds.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/attributes.h"
#include "core/base/internal/raw_logging.h"

extern char** environ;

// Keeps this unit (and with it the strong bounds query) in every program that links the runtime.
extern "C" const char VornelRuntimeStackBoundsLinked = 0;

namespace {

// The highest usable word lies this far below the top of a stack.
constexpr uintptr_t kTopWordBytes = 8;
constexpr long kWaitStepNanos = 1000 * 1000;

// Positions in the C library's thread descriptor (the object pthread_self() points at) of the
// stack block's address, its size and the guard size at its low end, for the C library this
// program is built against. A thread that the C library started has a non-null block; the main
// thread has none.
constexpr size_t kStackBlockOffset = 1680;
constexpr size_t kStackBlockSizeOffset = 1688;
constexpr size_t kGuardSizeOffset = 1696;

enum Layout : int { kLayoutUnchecked = 0, kLayoutConfirmed = 1, kLayoutMismatch = 2 };
CORE_CONST_INIT std::atomic<int> descriptor_layout{kLayoutUnchecked};

struct StackBlock {
  uintptr_t block;
  uintptr_t size;
  uintptr_t guard;
};

StackBlock ReadStackBlock(pthread_t thread) {
  const auto* descriptor = reinterpret_cast<const char*>(thread);
  StackBlock b;
  memcpy(&b.block, descriptor + kStackBlockOffset, sizeof b.block);
  memcpy(&b.size, descriptor + kStackBlockSizeOffset, sizeof b.size);
  memcpy(&b.guard, descriptor + kGuardSizeOffset, sizeof b.guard);
  return b;
}

// Main-thread bounds: computed once, by the thread whose id is in `started_tid`.
CORE_CONST_INIT std::atomic<bool> main_stack_inited{false};
CORE_CONST_INIT std::atomic<uintptr_t> main_stack_lo{0};
CORE_CONST_INIT std::atomic<uintptr_t> main_stack_hi{~uintptr_t{0}};
CORE_CONST_INIT std::atomic<int> started_tid{0};

int KernelTid() { return static_cast<int>(syscall(SYS_gettid)); }

void Raise(uintptr_t* top, uintptr_t candidate) {
  if (candidate > *top) *top = candidate;
}

void ComputeMainStackLimits() {
  uintptr_t top = 0;
  if (const auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) {
    Raise(&top, reinterpret_cast<uintptr_t>(execfn) + strlen(execfn));
  }
  Raise(&top, getauxval(AT_PLATFORM));
  Raise(&top, getauxval(AT_RANDOM));
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    Raise(&top, reinterpret_cast<uintptr_t>(*env));
  }
  const auto page = static_cast<uintptr_t>(getpagesize());
  top = (top + page - 1) / page * page;
  uintptr_t bottom = 0;
  struct rlimit limit;
  if (syscall(SYS_prlimit64, 0, RLIMIT_STACK, nullptr, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < top) {
    bottom = top - limit.rlim_cur;
  }
  if (bottom > main_stack_lo.load(std::memory_order_relaxed)) {
    main_stack_lo.store(bottom, std::memory_order_relaxed);
  }
  if (top < main_stack_hi.load(std::memory_order_relaxed)) {
    main_stack_hi.store(top, std::memory_order_relaxed);
  }
  main_stack_inited.store(true, std::memory_order_release);
}

// The C library's answer for the calling thread compared with the descriptor's fields.
bool DescriptorMatchesCLibrary() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* addr = nullptr;
  size_t size = 0;
  const bool got = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!got) return false;
  const StackBlock b = ReadStackBlock(pthread_self());
  return b.block != 0 && b.block + b.guard == reinterpret_cast<uintptr_t>(addr) &&
         b.block + b.size == reinterpret_cast<uintptr_t>(addr) + size;
}

void* CheckOnHelperThread(void* result) {
  *static_cast<bool*>(result) = DescriptorMatchesCLibrary();
  return nullptr;
}

__attribute__((constructor)) void ConfirmDescriptorLayout() {
  bool matches = false;
  pthread_t helper;
  if (pthread_create(&helper, nullptr, CheckOnHelperThread, &matches) == 0) {
    pthread_join(helper, nullptr);
  }
  if (!matches) {
    RAW_LOG(WARNING,
            "The C library's thread descriptor does not hold the stack block where expected; "
            "thread stack bounds come from the memory map");
  }
  descriptor_layout.store(matches ? kLayoutConfirmed : kLayoutMismatch, std::memory_order_release);
}

void ReportNoThread() {
  char message[160];
  const int n = snprintf(message, sizeof message, "%s:%d: Unable to find current thread %zu\n",
                         core::raw_log_internal::Basename(__FILE__), __LINE__,
                         static_cast<size_t>(KernelTid()));
  if (n > 0) {
    core::raw_log_internal::AsyncSignalSafeWriteToStderr(
        message,
        static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message - 1);
  }
}

void GetLimits(VornelStackLimits* limits) {
  if (descriptor_layout.load(std::memory_order_acquire) == kLayoutConfirmed) {
    const StackBlock b = ReadStackBlock(pthread_self());
    if (b.block != 0) {
      *limits = {0, b.block + b.guard, b.block + b.size - kTopWordBytes};
      return;
    }
    libunwind_init_main_stack_limits();
    *limits = {1, main_stack_lo.load(std::memory_order_relaxed),
               main_stack_hi.load(std::memory_order_relaxed) - kTopWordBytes};
    return;
  }
  uintptr_t low, high;
  if (!core::debugging_internal::ThreadStackBoundsFromMap(&low, &high)) {
    ReportNoThread();
    *limits = {0, 0, 0};
    return;
  }
  *limits = {KernelTid() == getpid() ? 1 : 0, low, high};
}

}  // namespace

extern "C" void libunwind_init_main_stack_limits() {
  if (main_stack_inited.load(std::memory_order_acquire)) return;
  const int self = KernelTid();
  int expected = 0;
  if (started_tid.compare_exchange_strong(expected, self, std::memory_order_acq_rel) ||
      expected == self) {
    // The first caller, or a signal handler that interrupted it on the same thread.
    ComputeMainStackLimits();
    return;
  }
  while (!main_stack_inited.load(std::memory_order_acquire)) {
    const struct timespec step = {0, kWaitStepNanos};
    nanosleep(&step, nullptr);
  }
}

extern "C" void libunwind_get_thread_stack_limits(VornelStackLimits* limits) {
  const int saved_errno = errno;
  GetLimits(limits);
  errno = saved_errno;
}

extern "C" void libunwind_get_thread_stack_low_high(uintptr_t* low, uintptr_t* high) {
  VornelStackLimits limits;
  libunwind_get_thread_stack_limits(&limits);
  *low = limits.stack_low;
  *high = limits.stack_high;
}

namespace base {
namespace stack_bounds_internal {

bool DescriptorLayoutConfirmed() {
  return descriptor_layout.load(std::memory_order_acquire) == kLayoutConfirmed;
}

}  // namespace stack_bounds_internal
}  // namespace base
