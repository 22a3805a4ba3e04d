/*
 * Picks a kind of fibre domain from the flags and from what the kernel offers, then names, logs
 * and creates it. The choice, the concurrency and the thread limit are worked out by small
 * functions that take plain values, while CreateCustomDomain and RaiseThreadLimit gather the real
 * inputs and act on the results. The default domain takes the same path with empty options, behind
 * a once word that also guards its root scheduler. Both pointers are written inside that one
 * initialization, so they may be read only after going through DefaultDomain().
 */
#include "thread/fiber/init_domain.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/commandlineflags.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/sysinfo.h"
#include "core/flags/flag.h"
#include "core/log/log.h"
#include "thread/fiber/futex_domain.h"
#include "thread/fiber/ordered_scheduler.h"
#include "thread/fiber/pthread_domain.h"
#include "thread/fiber/swg_domain.h"
#include "thread/fiber/switchto_domain.h"
#include "thread/vornel_once.h"

VORNEL_DEFINE_int32(fibers_default_domain_concurrency, -1,
                    "Default domain concurrency, ~NumCPUs() when unspecified");
VORNEL_DEFINE_bool(fibers_use_pthread_compatibility_mode, false,
                   "Enable to disable the use of SwitchTo.  Should only be used for debugging.");
VORNEL_DEFINE_bool(fibers_increase_thread_rlimit, true,
                   "Automatically attempt to increase thread rlimit where permitted.");
CORE_FLAG(bool, fibers_use_futex_domain, false, "Use futex domain as the default fiber domain.");
CORE_FLAG(bool, fibers_experimental_use_swg_domain, false,
          "Use an SWG Domain as the default domain. This is an experimental/test flag. Not for "
          "prod.");

namespace thread {

namespace {

// The soft thread limit is raised to at most this many threads.
constexpr rlim_t kWantedThreadLimit = 131072;

base::scheduling::Domain* default_domain = nullptr;
base::scheduling::Scheduler* root_scheduler = nullptr;
std::atomic<uint32_t> init_domain_once{0};

// The order matters: threads count against the limit, so it is raised before a domain exists, and
// the root scheduler needs the domain it is built on.
void InitDefaultDomain() {
  if (FLAGS_fibers_increase_thread_rlimit) internal::RaiseThreadLimit();
  default_domain = CreateCustomDomain(CreateCustomDomainOptions());
  root_scheduler = NewRootFIFOScheduler(default_domain);
}

base::scheduling::Domain* NewDomainOfKind(internal::DomainKind kind, const std::string& name,
                                          int concurrency) {
  switch (kind) {
    case internal::DomainKind::kFutex:
      return NewFutexDomain(name, concurrency);
    case internal::DomainKind::kSwg:
      return NewSwgDomain(name, concurrency);
    case internal::DomainKind::kPthread:
      return NewPthreadDomain(name, concurrency);
    case internal::DomainKind::kSwitchTo:
      return NewSwitchToDomain(name, concurrency);
  }
  // Reached only for a value outside the enumeration, since each enumerator returns above.
  return nullptr;
}

}  // namespace

base::scheduling::Domain* DefaultDomain() {
  // The acquire load lets later calls skip the once machinery and still see the pointers written
  // by the thread that ran the initialization.
  if (init_domain_once.load(std::memory_order_acquire) != kVornelOnceDone) {
    VornelOnceInternalInitSchedCoopAndKernel(&init_domain_once, &InitDefaultDomain);
  }
  return default_domain;
}

base::scheduling::Domain* CreateCustomDomain(const CreateCustomDomainOptions& options) {
  const int concurrency = internal::ResolveDomainConcurrency(
      options.concurrency, FLAGS_fibers_default_domain_concurrency,
      core::base_internal::NumCPUs());
  const std::string prefix = options.name.empty() ? std::string("default") : options.name;
  internal::DomainChoice choice;
  choice.use_futex_flag = core::GetFlag(FLAGS_fibers_use_futex_domain);
  choice.use_swg_flag = core::GetFlag(FLAGS_fibers_experimental_use_swg_domain);
  choice.pthread_compatibility_flag = FLAGS_fibers_use_pthread_compatibility_mode;
  // The flags add up as 0 or 1 each. Two or more are reported but not refused: the order of tests
  // in ChooseDomainKind settles which one counts.
  const int flags_set = choice.use_futex_flag + choice.use_swg_flag +
                        choice.pthread_compatibility_flag;
  if (flags_set >= 2) RAW_LOG(ERROR, "More than one fiber domain flag set.");
  choice.futex_available = FutexDomainAvailable();
  choice.swg_available = SwgDomainAvailable();
  choice.switchto_available = SwitchToDomainAvailable();
  const internal::DomainKind kind = internal::ChooseDomainKind(choice);
  // The kind goes in front, so "jobs" on a futex domain becomes "futex-jobs" and empty options
  // give "futex-default". The log line prints this full name as its prefix.
  const std::string name = std::string(internal::DomainKindName(kind)) + "-" + prefix;
  LOG(INFO) << "Fiber init: default domain = " << internal::DomainKindName(kind)
            << ", concurrency = " << concurrency << ", prefix = " << name;
  return NewDomainOfKind(kind, name, concurrency);
}

bool UseUmcgDomain() { return false; }

base::scheduling::Domain* NewUmcgDomain(std::string_view /*name*/, int /*concurrency*/) {
  RAW_LOG(FATAL, "UMCG domain unavailable.");
  return nullptr;
}

namespace internal {

const char* DomainKindName(DomainKind kind) {
  switch (kind) {
    case DomainKind::kFutex:
      return "futex";
    case DomainKind::kSwg:
      return "swg";
    case DomainKind::kSwitchTo:
      return "switchto";
    case DomainKind::kPthread:
      return "pthread";
  }
  return "unknown";
}

// Zero counts as given; only a negative value falls through. The tenth is an integer division: 10
// processors give 11, 20 give 22, but 9 stay 9.
int ResolveDomainConcurrency(int option, int flag, int num_cpus) {
  if (option >= 0) return option;
  if (flag >= 0) return flag;
  return num_cpus + num_cpus / 10;
}

// The futex flag is tested first, so it wins even over compatibility mode. A flag whose domain is
// unavailable is passed over: the swg flag without groups ends at switch-to if the kernel has it.
// The last return is reached only with the futex available and compatibility mode off.
DomainKind ChooseDomainKind(const DomainChoice& c) {
  if (c.futex_available && c.use_futex_flag) return DomainKind::kFutex;
  if (c.swg_available && c.use_swg_flag) return DomainKind::kSwg;
  if (c.switchto_available && !c.pthread_compatibility_flag) return DomainKind::kSwitchTo;
  if (!c.futex_available || c.pthread_compatibility_flag) return DomainKind::kPthread;
  return DomainKind::kFutex;
}

// A soft limit equal to the hard one has no room to grow. Soft 1000 with hard 2000 gives 2000, and
// with an unlimited hard limit gives 131072. An unlimited soft limit compares above the target and
// is left alone.
rlim_t RaisedThreadSoftLimit(rlim_t soft, rlim_t hard) {
  if (soft >= kWantedThreadLimit || soft == hard) return soft;
  return hard < kWantedThreadLimit ? hard : kWantedThreadLimit;
}

void RaiseThreadLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) {
    LOG(ERROR) << "Unexpected getrlimit() failure: " << strerror(errno);
    return;
  }
  const rlim_t wanted = RaisedThreadSoftLimit(limit.rlim_cur, limit.rlim_max);
  if (wanted == limit.rlim_cur) return;
  // Only the soft value changes and it stays within the hard one, so the call needs no privilege.
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    LOG(ERROR) << "Unexpected setrlimit() failure: " << strerror(errno);
  }
}

base::scheduling::Scheduler* DefaultRootScheduler() {
  // Called for its effect: `root_scheduler` is set by the same initialization and is null before
  // it.
  DefaultDomain();
  return root_scheduler;
}

}  // namespace internal
}  // namespace thread
