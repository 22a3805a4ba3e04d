// A stand-in for the production kernel's extra system calls, for tests: it announces a base
// system-call number, answers version queries from a table, answers every other qsyscall with a
// set result and records the calls. Linked only into test binaries.
//
// get_qtid answers the caller's kernel thread id when its set result is 0. With EmulateSwitchTo,
// switch-to behaves like the kernel's: every thread has one wake-up word (keyed by its thread id,
// which is its QTID); resume sets the target's word and wakes it, wait consumes the caller's word
// or sleeps until it is set or the deadline passes (-110), switch does both. A tear records the
// caller's restartable-sequence cpu_id at that moment. The futex system call passes through to
// the real kernel except for the swap operation, which answers -38 unless EmulateFutexSwap.
//
// With EmulateGroups, the switch-to group calls keep groups of member threads. The fake cannot see
// a member blocking in a real system call: a member "blocks in the kernel" only inside
// BlockInKernel, which reports the block to the designate running the member (blocks of a member
// that no designate runs go unseen), runs the blocking call, waits until a designate took the
// report (and, in a group made by create1, acknowledged it), queues itself as ready for the designates' polls and then
// waits until a designate runs it (BecomeDesignate or BlockingPoll on it, or the waiter form of
// the switch). A new member waits in AddCurrent until a designate runs it; a member that parks in a
// switch-to wait or leaves frees its designate (BecomeDesignate answers 0 with out flag 1). The
// plain poll answers -11 when no member is ready; the poll-wait waits. Members otherwise run
// freely: the fake does not limit how many run at once.
//
// One fake at a time, in a forked child (the probe's state is process-wide): installing it and
// removing it forget the probe, so the next call probes the backend then in use. Recording
// allocates nothing and takes no lock; configure the answers before the first call.
#ifndef DUNMERRICK_API_BASE_TESTING_FAKE_VORNEL_KERNEL_H_
#define DUNMERRICK_API_BASE_TESTING_FAKE_VORNEL_KERNEL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "dunmerrick/api/base/vornel_syscalls.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace fake_kernel {

class FakeVornelKernel {
 public:
  // The system-call number announced for qsyscall 0 unless another is given.
  static constexpr long kDefaultBase = 1000;
  static constexpr int kMaxCalls = 256;

  struct Call {
    long number;       // the system-call number (base + qsyscall)
    long args[6];
    bool through_libc; // made through the C library's syscall() rather than the raw instruction
    // Switch-to waits and switches (operations 1 and 2) with a relative timespec: its value in
    // nanoseconds when the call was made; -1 otherwise.
    int64_t relative_nanos;
  };

  // Installs the fake as the backend; `aux_value` is what the auxiliary vector's entry 1024
  // holds (0: no qsyscalls announced). Every version query answers -38 until set.
  explicit FakeVornelKernel(unsigned long aux_value = kDefaultBase);
  // Restores the real kernel.
  ~FakeVornelKernel();
  FakeVornelKernel(const FakeVornelKernel&) = delete;
  FakeVornelKernel& operator=(const FakeVornelKernel&) = delete;

  // The answer of the version query about qsyscall n (a version word, or a negative errno).
  void SetVersion(int n, long answer) { versions_[n] = answer; }
  // Answers version queries for every qsyscall with major.minor.
  void SetAllVersions(int major, int minor);
  // The answer of qsyscall n itself (default 0).
  void SetResult(int n, long result) { results_[n] = result; }
  // Carries out switch-to operations 0 to 3 and 6 instead of answering the set result.
  void EmulateSwitchTo() { emulate_switchto_ = true; }
  // Keeps switch-to groups (implies EmulateSwitchTo).
  void EmulateGroups() {
    emulate_switchto_ = true;
    emulate_groups_ = true;
  }
  // Called by a member of a group on its own thread: reports a block in the kernel, runs
  // `blocking_call` and comes back once a designate runs the member again. A thread in no group
  // only runs the call.
  static void BlockInKernel(const std::function<void()>& blocking_call);
  // Blocks reported by BlockInKernel so far.
  int num_kernel_blocks() const { return kernel_blocks_.load(); }
  // The next `count` waits of switch-to answer -4 (interrupted) before waiting.
  void InterruptNextWaits(int count) { pending_interrupts_.store(count); }
  // The futex swap operation: with `supported`, a wake and a wait done by the fake; `first_answer`
  // (when not 0) is the answer of the first swap call instead.
  void EmulateFutexSwap(bool supported, int first_answer = 0) {
    futex_swap_supported_ = supported;
    swap_first_answer_.store(first_answer);
  }
  int num_futex_swaps() const { return futex_swaps_.load(std::memory_order_relaxed); }
  // Whether a resume of the thread with this id waits to be consumed.
  bool HasPendingResume(long tid);
  // The restartable-sequence cpu_id of the thread that made the last tear call.
  int32_t cpu_id_at_last_tear() const { return cpu_id_at_tear_.load(); }

  // Calls other than version queries, in order (the first kMaxCalls are kept). Read them once
  // the calling threads are joined.
  int num_calls() const {
    const int n = num_calls_.load(std::memory_order_relaxed);
    return n < kMaxCalls ? n : kMaxCalls;
  }
  const Call& call(int i) const { return calls_[i]; }
  // Version queries made so far.
  int num_version_queries() const { return version_queries_.load(std::memory_order_relaxed); }

  long base() const { return base_; }

 private:
  static long RawSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
  static long LibcSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
  static unsigned long Getauxval(unsigned long type);
  long Answer(long number, const long (&args)[6], bool through_libc);
  long SwitchToCall(const long (&args)[6]);
  long FutexCall(const long (&args)[6]);
  // The wake-up word of the thread with this id (made on first use); null when the table is full.
  std::atomic<int>* WordOf(long tid);
  long WaitOnOwnWord(int flags, long time);
  // The answer of a group call, or kNotAGroupCall when the call is not one the groups answer.
  long GroupCall(long n, const long (&args)[6]);
  static constexpr long kNotAGroupCall = -1000000;
  // The wait of the waiter form of the switch: `time` points at an absolute timespec, or is 0.
  long WaitOnWaiterSwitchDeadline(long time);
  // Runs a waiting member (held by a designate or polled): it leaves BlockInKernel.
  void RunMemberLocked(long tid);
  void KernelBlock(const std::function<void()>& blocking_call);

  // Switch-to groups, all under groups_mu_.
  static constexpr int kMaxGroups = 8;
  static constexpr int kFirstGroupDescriptor = 3;
  enum class MemberState { kRunning, kBlocked, kReady, kWaiting };
  struct Member {
    int group = -1;
    long source = 0;
    MemberState state = MemberState::kRunning;
    long designate = 0;           // the designate thread that runs the member, or 0
    bool block_reported = false;  // a block its designate has not taken yet
    bool block_taken = false;
    bool acked = false;
  };
  struct Group {
    bool used = false;
    bool live = false;
    bool needs_ack = false;
    std::deque<long> ready;    // members ready to run, for the polls
    std::deque<long> blocked;  // members whose block no designate took yet
  };
  Group* GroupOf(long descriptor);
  std::mutex groups_mu_;
  std::condition_variable groups_cv_;
  Group groups_[kMaxGroups];
  std::map<long, Member> members_;  // by thread id
  std::map<long, long> sources_;    // source targets by thread id
  bool emulate_groups_ = false;
  std::atomic<int> kernel_blocks_{0};

  static constexpr int kMaxThreads = 1024;
  struct ThreadWord {
    std::atomic<long> tid{0};
    std::atomic<int> word{0};
  };

  unsigned long aux_value_;
  long base_;
  long versions_[VornelSyscalls::kNumSyscalls];
  long results_[VornelSyscalls::kNumSyscalls];
  Call calls_[kMaxCalls];
  std::atomic<int> num_calls_{0};
  std::atomic<int> version_queries_{0};
  bool emulate_switchto_ = false;
  std::atomic<int> pending_interrupts_{0};
  bool futex_swap_supported_ = false;
  std::atomic<int> swap_first_answer_{0};
  std::atomic<int> futex_swaps_{0};
  std::atomic<int32_t> cpu_id_at_tear_{0};
  ThreadWord thread_words_[kMaxThreads];
};

}  // namespace fake_kernel
}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_TESTING_FAKE_VORNEL_KERNEL_H_
