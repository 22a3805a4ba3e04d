#include "dunmerrick/api/base/testing/fake_vornel_kernel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "dunmerrick/api/base/vornel_syscall_backend.h"
#include "core/base/internal/raw_logging.h"
#include "dunmerrick/api/base/rseq_area.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace fake_kernel {
namespace {

FakeVornelKernel* installed = nullptr;

constexpr int kAbsoluteTimeFlag = 4;
constexpr int kFutexSwapCommand = 60;
constexpr long kNanosPerSecond = 1000000000;

long RealFutex(const long (&args)[6]) {
  const long r = syscall(SYS_futex, args[0], args[1], args[2], args[3], args[4], args[5]);
  return r < 0 ? -errno : r;
}

long Gettid() { return syscall(SYS_gettid); }

timespec FromNanos(int64_t nanos) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return ts;
}

int64_t Now(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

}  // namespace

FakeVornelKernel::FakeVornelKernel(unsigned long aux_value)
    : aux_value_(aux_value), base_(static_cast<int32_t>(static_cast<uint32_t>(aux_value))) {
  RAW_CHECK(installed == nullptr, "one fake kernel at a time");
  for (long& v : versions_) v = -ENOSYS;
  for (long& r : results_) r = 0;
  installed = this;
  static constexpr VornelSyscallBackend kBackend = {&RawSyscall, &LibcSyscall, &Getauxval};
  SetVornelSyscallBackendForTesting(&kBackend);
}

FakeVornelKernel::~FakeVornelKernel() {
  SetVornelSyscallBackendForTesting(nullptr);
  installed = nullptr;
}

void FakeVornelKernel::SetAllVersions(int major, int minor) {
  for (long& v : versions_) v = static_cast<long>(major) << 16 | minor;
}

long FakeVornelKernel::Answer(long number, const long (&args)[6], bool through_libc) {
  if (number == SYS_futex) return FutexCall(args);
  const long n = number - base_;
  if (n < 0 || n >= VornelSyscalls::kNumSyscalls) return -ENOSYS;
  if (n == kVersionQuery && !through_libc) {
    version_queries_.fetch_add(1, std::memory_order_relaxed);
    const long asked = args[0];
    return asked >= 0 && asked < VornelSyscalls::kNumSyscalls ? versions_[asked] : -ENOSYS;
  }
  const int slot = num_calls_.fetch_add(1, std::memory_order_relaxed);
  if (slot < kMaxCalls) {
    calls_[slot].number = number;
    for (int i = 0; i < 6; ++i) calls_[slot].args[i] = args[i];
    calls_[slot].through_libc = through_libc;
    calls_[slot].relative_nanos = -1;
    if (n == kSwitchTo && (args[0] == 1 || args[0] == 2) && (args[2] & kAbsoluteTimeFlag) == 0 &&
        args[3] != 0) {
      const timespec* rel = reinterpret_cast<const timespec*>(args[3]);
      calls_[slot].relative_nanos = rel->tv_sec * kNanosPerSecond + rel->tv_nsec;
    }
  }
  if (n == kGetQtid && results_[n] == 0) *reinterpret_cast<long*>(args[0]) = Gettid();
  if (n == kTear) {
    cpu_id_at_tear_.store(::base::subtle::percpu::RseqCpuId(
        ::base::subtle::percpu::CurrentRseqArea()));
  }
  if (n == kSwitchTo && emulate_switchto_) return SwitchToCall(args);
  return results_[n];
}

std::atomic<int>* FakeVornelKernel::WordOf(long tid) {
  for (ThreadWord& t : thread_words_) {
    long seen = t.tid.load();
    if (seen == tid) return &t.word;
    if (seen == 0 && t.tid.compare_exchange_strong(seen, tid)) return &t.word;
    if (seen == tid) return &t.word;  // another call claimed the entry for the same thread
  }
  return nullptr;
}

// Waits for the caller's wake-up, with flags and time as the switch-to call takes them.
long FakeVornelKernel::WaitOnOwnWord(int flags, long time) {
  if (pending_interrupts_.load() > 0 && pending_interrupts_.fetch_sub(1) > 0) return -EINTR;
  std::atomic<int>* word = WordOf(Gettid());
  if (word == nullptr) return -ENOMEM;
  // The deadline as an absolute time on `clock`, or none.
  bool has_deadline = time != 0;
  clockid_t clock = CLOCK_REALTIME;
  int64_t deadline = 0;
  if (has_deadline) {
    if ((flags & kAbsoluteTimeFlag) != 0) {
      deadline = time;
    } else {
      const timespec* rel = reinterpret_cast<const timespec*>(time);
      clock = CLOCK_MONOTONIC;
      deadline = Now(clock) + rel->tv_sec * kNanosPerSecond + rel->tv_nsec;
    }
  }
  for (;;) {
    if (word->exchange(0) == 1) return 0;
    const timespec abs = FromNanos(deadline);
    const int op = FUTEX_WAIT_BITSET | (clock == CLOCK_REALTIME ? FUTEX_CLOCK_REALTIME : 0);
    const long r = syscall(SYS_futex, word, op, 0, has_deadline ? &abs : nullptr, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    if (r < 0 && errno == ETIMEDOUT) return -ETIMEDOUT;
  }
}

bool FakeVornelKernel::HasPendingResume(long tid) {
  std::atomic<int>* word = WordOf(tid);
  return word != nullptr && word->load() != 0;
}

long FakeVornelKernel::SwitchToCall(const long (&args)[6]) {
  const long op = args[0];
  const long target = args[1];
  const int flags = static_cast<int>(args[2]);
  const long time = args[3];
  auto resume = [this](long tid) {
    std::atomic<int>* word = WordOf(tid);
    if (word == nullptr) return static_cast<long>(-ESRCH);
    word->store(1);
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    return 0L;
  };
  switch (op) {
    case 0:
      return 0;
    case 1:
      return WaitOnOwnWord(flags, time);
    case 2: {
      const long r = resume(target);
      return r != 0 ? r : WaitOnOwnWord(flags, time);
    }
    case 3:
      return resume(target);
    case 6: {
      const long r = resume(target);
      if (r != 0) return r;
      if (time == 0) return WaitOnOwnWord(0, 0);
      const timespec* abs = reinterpret_cast<const timespec*>(time);
      return WaitOnOwnWord(kAbsoluteTimeFlag, abs->tv_sec * kNanosPerSecond + abs->tv_nsec);
    }
    default:
      return -EINVAL;
  }
}

long FakeVornelKernel::FutexCall(const long (&args)[6]) {
  if ((args[1] & FUTEX_CMD_MASK) != kFutexSwapCommand) return RealFutex(args);
  futex_swaps_.fetch_add(1);
  const int first = swap_first_answer_.exchange(0);
  if (first != 0) return first;
  if (!futex_swap_supported_) return -ENOSYS;
  const long wake[6] = {args[4], FUTEX_WAKE_PRIVATE, 1, 0, 0, 0};
  RealFutex(wake);
  const long wait[6] = {args[0], FUTEX_WAIT_PRIVATE, args[2], args[3], 0, 0};
  return RealFutex(wait);
}

long FakeVornelKernel::RawSyscall(long number, long a1, long a2, long a3, long a4, long a5,
                                  long a6) {
  const long args[6] = {a1, a2, a3, a4, a5, a6};
  return installed->Answer(number, args, false);
}

long FakeVornelKernel::LibcSyscall(long number, long a1, long a2, long a3, long a4, long a5,
                                   long a6) {
  const long args[6] = {a1, a2, a3, a4, a5, a6};
  const long answer = installed->Answer(number, args, true);
  if (answer < 0) {  // the C library's convention
    errno = static_cast<int>(-answer);
    return -1;
  }
  return answer;
}

unsigned long FakeVornelKernel::Getauxval(unsigned long type) {
  return type == 1024 ? installed->aux_value_ : 0;
}

}  // namespace fake_kernel
}  // namespace base
}  // namespace api
}  // namespace dunmerrick
