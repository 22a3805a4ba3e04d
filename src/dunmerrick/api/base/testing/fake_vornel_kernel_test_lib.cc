/*
 * Stands in for the kernel inside a test process: the constructor makes this object the
 * system-call backend, and static entry points forward each call to it. Answer sorts a call by
 * number into futex emulation, version queries, group emulation, switch-to emulation or a preset
 * result. Group calls share one mutex and one condition variable, and a thread in a group moves
 * between ready, waiting, running and blocked under them. Switch-to waits use one futex word per
 * thread instead, so a wake-up can arrive before the wait. The destructor puts the real backend
 * back and forgets the probe.
 */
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

// The backend's functions take no context argument, so they reach the object through this pointer.
// It is set from construction to destruction.
FakeVornelKernel* installed = nullptr;

constexpr int kAbsoluteTimeFlag = 4;
constexpr int kFutexSwapCommand = 60;
constexpr long kNanosPerSecond = 1000000000;

// Calls the C library directly rather than the backend, so an emulated futex call cannot come back
// into Answer. The -1 and errno pair becomes a negative errno, the form that Answer returns.
long RealFutex(const long (&args)[6]) {
  const long r = syscall(SYS_futex, args[0], args[1], args[2], args[3], args[4], args[5]);
  return r < 0 ? -errno : r;
}

long Gettid() { return syscall(SYS_gettid); }

// Splits a non-negative count: 1500000000 becomes 1 second and 500000000 nanoseconds.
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

// The base is narrowed to 32 bits and sign-extended just as the probe does it, so both agree on
// it: 0xffffff00 gives -256 on either side.
FakeVornelKernel::FakeVornelKernel(unsigned long aux_value)
    : aux_value_(aux_value), base_(static_cast<int32_t>(static_cast<uint32_t>(aux_value))) {
  RAW_CHECK(installed == nullptr, "one fake kernel at a time");
  // Until a test sets versions, every version query fails and the probe finds no qsyscall
  // supported.
  for (long& v : versions_) v = -ENOSYS;
  for (long& r : results_) r = 0;
  // Set before the backend is replaced, because the entry points dereference it without a check.
  installed = this;
  // Static storage, since the backend setter keeps only the pointer.
  static constexpr VornelSyscallBackend kBackend = {&RawSyscall, &LibcSyscall, &Getauxval};
  SetVornelSyscallBackendForTesting(&kBackend);
  // The process may have probed the real kernel already (any per-CPU use does): probe the fake.
  VornelSyscalls::ResetForTesting();
}

FakeVornelKernel::~FakeVornelKernel() {
  // The real backend returns before the pointer is cleared, so that new calls stop arriving here
  // first.
  SetVornelSyscallBackendForTesting(nullptr);
  VornelSyscalls::ResetForTesting();
  installed = nullptr;
}

void FakeVornelKernel::SetAllVersions(int major, int minor) {
  // Version 1.4 becomes 65536 | 4 = 65540. A minor above 65535 would spill into the major.
  for (long& v : versions_) v = static_cast<long>(major) << 16 | minor;
}

// Returns the kernel's form of an answer, a negative errno on failure, for both entry points. The
// futex number is tested first because it is an ordinary system-call number, not one relative to
// base_.
long FakeVornelKernel::Answer(long number, const long (&args)[6], bool through_libc) {
  if (number == SYS_futex) return FutexCall(args);
  const long n = number - base_;
  if (n < 0 || n >= VornelSyscalls::kNumSyscalls) return -ENOSYS;
  // Raw version queries are only counted and leave no entry in calls_, so probing does not disturb
  // the record of the other calls.
  if (n == kVersionQuery && !through_libc) {
    version_queries_.fetch_add(1, std::memory_order_relaxed);
    const long asked = args[0];
    return asked >= 0 && asked < VornelSyscalls::kNumSyscalls ? versions_[asked] : -ENOSYS;
  }
  // The atomic increment gives each calling thread a slot of its own. The counter keeps rising
  // past kMaxCalls, so it can exceed the number of stored calls.
  const int slot = num_calls_.fetch_add(1, std::memory_order_relaxed);
  if (slot < kMaxCalls) {
    calls_[slot].number = number;
    for (int i = 0; i < 6; ++i) calls_[slot].args[i] = args[i];
    calls_[slot].through_libc = through_libc;
    calls_[slot].relative_nanos = -1;
    // The relative timeout is copied now because the caller's timespec need not outlive the call:
    // 2 s and 5 ns are stored as 2000000005. The value stays -1 when there is no relative timeout.
    if (n == kSwitchTo && (args[0] == 1 || args[0] == 2) && (args[2] & kAbsoluteTimeFlag) == 0 &&
        args[3] != 0) {
      const timespec* rel = reinterpret_cast<const timespec*>(args[3]);
      calls_[slot].relative_nanos = rel->tv_sec * kNanosPerSecond + rel->tv_nsec;
    }
  }
  // The thread id is written only when the preset result is success, so a test that presets an
  // error leaves the output untouched.
  if (n == kGetQtid && results_[n] == 0) *reinterpret_cast<long*>(args[0]) = Gettid();
  if (n == kTear) {
    cpu_id_at_tear_.store(::base::subtle::percpu::RseqCpuId(
        ::base::subtle::percpu::CurrentRseqArea()));
  }
  // Groups get the first look even at switch-to calls: they update their own state, then usually
  // pass the call on to the switch-to emulation below.
  if (emulate_groups_) {
    const long answer = GroupCall(n, args);
    if (answer != kNotAGroupCall) return answer;
  }
  if (n == kSwitchTo && emulate_switchto_) return SwitchToCall(args);
  return results_[n];
}

// Maps a descriptor back to its slot; the caller holds groups_mu_. A deleted group is still found,
// so callers that need a working one also test `live`.
FakeVornelKernel::Group* FakeVornelKernel::GroupOf(long descriptor) {
  const long i = descriptor - kFirstGroupDescriptor;
  if (i < 0 || i >= kMaxGroups || !groups_[i].used) return nullptr;
  return &groups_[i];
}

// The caller holds groups_mu_. A ready member must also leave its group's queue, or a later poll
// would hand out a thread that already runs. An unknown thread is ignored.
void FakeVornelKernel::RunMemberLocked(long tid) {
  auto it = members_.find(tid);
  if (it == members_.end()) return;
  Member& m = it->second;
  if (m.state == MemberState::kReady) {
    std::deque<long>& ready = groups_[m.group].ready;
    for (auto r = ready.begin(); r != ready.end(); ++r) {
      if (*r == tid) {
        ready.erase(r);
        break;
      }
    }
  }
  m.state = MemberState::kRunning;
  groups_cv_.notify_all();
}

// Runs under groups_mu_, which is released only inside condition waits and before the switch-to
// sleep. The answer kNotAGroupCall tells Answer to go on with its other emulations.
long FakeVornelKernel::GroupCall(long n, const long (&args)[6]) {
  const long self = Gettid();
  std::unique_lock<std::mutex> lock(groups_mu_);
  switch (n) {
    case kSwitchTo: {
      const long op = args[0];
      // The source is kept per thread and copied into the member when the thread joins, so it has
      // to be set before kSwgAdd to be what a poll answers.
      if (op == 0) sources_[self] = args[1];
      // The member parks: the designate that runs it is free again.
      auto me = members_.find(self);
      if ((op == 1 || op == 2 || op == 6) && me != members_.end() && me->second.designate != 0) {
        // This ends the designate's loop in kSwgBecomeDesignate, which then reports 1 through its
        // output.
        me->second.designate = 0;
        groups_cv_.notify_all();
      }
      if (op == 6) {
        auto target = members_.find(args[1]);
        if (target != members_.end() && target->second.state == MemberState::kWaiting) {
          RunMemberLocked(args[1]);
          // The target was started through its member state, not its futex word. The lock must go
          // before the sleep, or no other thread could make a group call meanwhile.
          lock.unlock();
          return WaitOnWaiterSwitchDeadline(args[3]);
        }
      }
      return kNotAGroupCall;
    }
    case kSwgCreate:
    case kSwgCreate1:
      for (int i = 0; i < kMaxGroups; ++i) {
        // Deletion leaves `used` set, so a deleted group's slot is passed over here and its
        // descriptor stays distinct from new ones.
        if (groups_[i].used) continue;
        groups_[i] = Group();
        groups_[i].used = groups_[i].live = true;
        groups_[i].needs_ack = n == kSwgCreate1;
        return kFirstGroupDescriptor + i;
      }
      return -ENOMEM;
    case kSwgAdd: {
      Group* g = GroupOf(args[0]);
      if (g == nullptr || !g->live) return -EINVAL;
      Member& m = members_[self];
      m = Member();
      m.group = static_cast<int>(g - groups_);
      m.source = sources_[self];
      // A new member runs once a designate picks it from the ready queue.
      m.state = MemberState::kReady;
      g->ready.push_back(self);
      groups_cv_.notify_all();
      // The joining thread sleeps here until RunMemberLocked marks it running or the group is
      // deleted; both end in 0.
      groups_cv_.wait(lock,
                      [&] { return !g->live || members_[self].state == MemberState::kRunning; });
      members_[self].state = MemberState::kRunning;
      return 0;
    }
    case kSwgLeave:
      // A designate running this member wakes, no longer finds the entry and stops waiting for it.
      members_.erase(self);
      groups_cv_.notify_all();
      return 0;
    case kSwgDelete: {
      Group* g = GroupOf(args[0]);
      if (g == nullptr) return -EINVAL;
      // Each wait on the group tests `live`, so this releases joining threads, pollers, designates
      // and members returning from a block.
      g->live = false;
      groups_cv_.notify_all();
      return 0;
    }
    case kSwgPoll:
    case kSwgPollWait: {
      // The plain poll answers at once (-EAGAIN with nobody ready); the poll-wait waits.
      Group* g = GroupOf(args[0]);
      if (g == nullptr) return -EINVAL;
      if (n == kSwgPoll && g->live && g->ready.empty()) return -EAGAIN;
      groups_cv_.wait(lock, [&] { return !g->live || !g->ready.empty(); });
      if (!g->live) return -ESRCH;
      // Members are handed out in the order they became ready. The one taken is off the queue but
      // not yet running: a designate or a switch must start it, or kSwgUnpoll must put it back.
      // The answer is its source, not its thread id.
      const long tid = g->ready.front();
      g->ready.pop_front();
      Member& m = members_[tid];
      m.state = MemberState::kWaiting;
      return m.source;
    }
    // Starts the target on behalf of the caller and sleeps until something happens to it. A block
    // answers the member's source with output 0; parking or leaving answers 0 with output 1; a
    // deleted group answers -ESRCH.
    case kSwgBecomeDesignate: {
      const long target = args[0];
      int* out = reinterpret_cast<int*>(args[1]);
      *out = 0;
      auto it = members_.find(target);
      if (it == members_.end()) return -ESRCH;
      Group* g = &groups_[it->second.group];
      if (it->second.state == MemberState::kWaiting || it->second.state == MemberState::kReady) {
        RunMemberLocked(target);
      }
      it->second.designate = self;
      // Until the member reports a block, parks or leaves.
      for (;;) {
        if (!g->live) return -ESRCH;
        // Looked up afresh on each pass, because the wait releases the lock and the member may
        // have erased its entry.
        it = members_.find(target);
        if (it == members_.end() || it->second.designate != self) {
          *out = 1;
          return 0;
        }
        if (it->second.block_reported) break;
        groups_cv_.wait(lock);
      }
      Member& m = it->second;
      m.block_reported = false;
      // KernelBlock waits for this flag, so the member cannot become ready again before its
      // designate has learnt of the block.
      m.block_taken = true;
      m.designate = 0;
      groups_cv_.notify_all();
      return m.source;
    }
    case kSwgUnpoll: {
      Group* g = GroupOf(args[0]);
      auto it = members_.find(args[1]);
      // Only a member that a poll took can be put back; it joins the end of the queue.
      if (g == nullptr || it == members_.end() || it->second.state != MemberState::kWaiting) {
        return -EINVAL;
      }
      it->second.state = MemberState::kReady;
      g->ready.push_back(args[1]);
      groups_cv_.notify_all();
      return 0;
    }
    case kSwgWaitForPoll: {
      Group* g = GroupOf(args[0]);
      if (g == nullptr) return -EINVAL;
      const long target = args[1];
      // Wakes for a deleted group, a member that left, or one that is ready or already taken. Only
      // the ready case gives the member to this caller and answers 0.
      auto ready_or_gone = [&] {
        if (!g->live) return true;
        auto it = members_.find(target);
        return it == members_.end() || it->second.state == MemberState::kReady ||
               it->second.state == MemberState::kWaiting;
      };
      groups_cv_.wait(lock, ready_or_gone);
      if (!g->live) return -ESRCH;
      auto it = members_.find(target);
      if (it == members_.end()) return 1;
      // A member that another designate's poll took is that designate's to run: this wait ends
      // without it, as for a member that left.
      if (it->second.state == MemberState::kWaiting) return 1;
      // Used here for its removal from the queue. The running state it sets is overwritten before
      // the lock is released, so the sleeping member never sees it.
      RunMemberLocked(target);
      it->second.state = MemberState::kWaiting;
      return 0;
    }
    case kSwgAcknowledge: {
      auto it = members_.find(args[1]);
      if (it == members_.end()) return -EINVAL;
      // Matters for groups made with kSwgCreate1, whose members wait for it after a block.
      it->second.acked = true;
      groups_cv_.notify_all();
      return 0;
    }
    default:
      return kNotAGroupCall;
  }
}

void FakeVornelKernel::BlockInKernel(const std::function<void()>& blocking_call) {
  if (installed == nullptr || !installed->emulate_groups_) {
    blocking_call();
    return;
  }
  installed->KernelBlock(blocking_call);
}

// Reports the block, makes the blocking call, then queues the thread as ready and holds it until
// it is picked again. A thread without a designate just makes the call.
void FakeVornelKernel::KernelBlock(const std::function<void()>& blocking_call) {
  const long self = Gettid();
  Group* g;
  {
    std::lock_guard<std::mutex> lock(groups_mu_);
    auto it = members_.find(self);
    // Only a member that a designate runs has its block seen.
    if (it == members_.end() || it->second.designate == 0) {
      g = nullptr;
    } else {
      g = &groups_[it->second.group];
      Member& m = it->second;
      m.state = MemberState::kBlocked;
      m.block_reported = true;
      m.block_taken = false;
      m.acked = false;
      kernel_blocks_.fetch_add(1);
      groups_cv_.notify_all();
    }
  }
  // Made without the lock, so the designate can take the block and run other members meanwhile.
  blocking_call();
  if (g == nullptr) return;
  std::unique_lock<std::mutex> lock(groups_mu_);
  Member& m = members_[self];
  // The member rejoins only after its designate took the block and, where the group asks for it,
  // the acknowledgement came. The reference stays valid across the waits because an entry is
  // erased only by its own thread.
  groups_cv_.wait(lock, [&] { return !g->live || (m.block_taken && (!g->needs_ack || m.acked)); });
  if (!g->live) {
    m.state = MemberState::kRunning;
    return;
  }
  m.state = MemberState::kReady;
  g->ready.push_back(self);
  groups_cv_.notify_all();
  groups_cv_.wait(lock, [&] { return !g->live || m.state == MemberState::kRunning; });
  m.state = MemberState::kRunning;
}

// Turns the timespec pointer of operation 6 into the plain nanosecond count that WaitOnOwnWord
// takes for absolute times: 3 s and 7 ns become 3000000007.
long FakeVornelKernel::WaitOnWaiterSwitchDeadline(long time) {
  if (time == 0) return WaitOnOwnWord(0, 0);
  const timespec* abs = reinterpret_cast<const timespec*>(time);
  return WaitOnOwnWord(kAbsoluteTimeFlag, abs->tv_sec * kNanosPerSecond + abs->tv_nsec);
}

// Finds or claims a thread's entry without a lock; id 0 marks a free one. Entries are not released
// here, so a full table gives null for a new thread.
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
  // The value returned by fetch_sub decides, so two threads that both saw one pending interrupt do
  // not both take it.
  if (pending_interrupts_.load() > 0 && pending_interrupts_.fetch_sub(1) > 0) return -EINTR;
  std::atomic<int>* word = WordOf(Gettid());
  if (word == nullptr) return -ENOMEM;
  // The deadline as an absolute time on `clock`, or none.
  bool has_deadline = time != 0;
  clockid_t clock = CLOCK_REALTIME;
  int64_t deadline = 0;
  if (has_deadline) {
    // An absolute time is the nanosecond count itself on the real-time clock. A relative one is a
    // pointer to a timespec, added to the current monotonic time.
    if ((flags & kAbsoluteTimeFlag) != 0) {
      deadline = time;
    } else {
      const timespec* rel = reinterpret_cast<const timespec*>(time);
      clock = CLOCK_MONOTONIC;
      deadline = Now(clock) + rel->tv_sec * kNanosPerSecond + rel->tv_nsec;
    }
  }
  for (;;) {
    // Consumes a wake-up that came before the wait. If one arrives after this exchange, the futex
    // call sees a word other than 0 and returns at once. The loop also absorbs signals and
    // spurious returns.
    if (word->exchange(0) == 1) return 0;
    const timespec abs = FromNanos(deadline);
    // The bitset form takes an absolute timeout, so repeated passes do not extend the deadline.
    const int op = FUTEX_WAIT_BITSET | (clock == CLOCK_REALTIME ? FUTEX_CLOCK_REALTIME : 0);
    const long r = syscall(SYS_futex, word, op, 0, has_deadline ? &abs : nullptr, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    if (r < 0 && errno == ETIMEDOUT) return -ETIMEDOUT;
  }
}

// Looks without consuming the wake-up, though it may claim a table entry for the thread.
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
    // Stored before the wake, so a target not yet asleep still finds it. Several resumes before
    // one wait count as one.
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
      // A failed resume is answered at once, without putting the caller to sleep.
      return r != 0 ? r : WaitOnOwnWord(flags, time);
    }
    case 3:
      return resume(target);
    case 6: {
      const long r = resume(target);
      if (r != 0) return r;
      return WaitOnWaiterSwitchDeadline(time);
    }
    default:
      return -EINVAL;
  }
}

long FakeVornelKernel::FutexCall(const long (&args)[6]) {
  // The mask drops flag bits such as the private one before the command is compared.
  if ((args[1] & FUTEX_CMD_MASK) != kFutexSwapCommand) return RealFutex(args);
  futex_swaps_.fetch_add(1);
  // The exchange makes a preset answer apply to one swap only; later ones proceed normally.
  const int first = swap_first_answer_.exchange(0);
  if (first != 0) return first;
  if (!futex_swap_supported_) return -ENOSYS;
  // A swap is done as two real calls: wake one waiter on the fifth argument's word, then wait on
  // the first while it holds the expected value. Waking comes first because the caller may sleep
  // until that thread acts. The wait's result is the answer.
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

// Only the entry from which the probe reads the base is present; others read as absent.
unsigned long FakeVornelKernel::Getauxval(unsigned long type) {
  return type == 1024 ? installed->aux_value_ : 0;
}

}  // namespace fake_kernel
}  // namespace base
}  // namespace api
}  // namespace dunmerrick
