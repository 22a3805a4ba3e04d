// The process's default fibre domain and the creation of custom domains.
//
// The kind of a new domain follows the kernel's features and the fibre-domain flags: the futex
// domain when asked for, the switch-to-group domain when asked for and the kernel has groups, the
// switch-to domain when the kernel offers switch-to (unless the pthread compatibility mode is on),
// otherwise the pthread domain in compatibility mode and the futex domain else.
//
// DefaultDomain() creates the default domain and its FIFO root scheduler once, on first use, and
// keeps them for the life of the process; it is safe from any thread. Before creating it, the
// process's soft limit on threads is raised towards 131072 when the hard limit allows it.
#ifndef THREAD_FIBER_INIT_DOMAIN_H_
#define THREAD_FIBER_INIT_DOMAIN_H_

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "thread/scheduling/domain.h"
#include "thread/scheduling/scheduler.h"

namespace thread {

struct CreateCustomDomainOptions {
  std::string name;          // empty: "default"
  int32_t concurrency = -1;  // -1: the flag, else about the number of processors
};

// The default domain, created on the first call.
base::scheduling::Domain* DefaultDomain();

// Chooses, names and creates a domain (see the header comment); logs its choice at INFO.
base::scheduling::Domain* CreateCustomDomain(const CreateCustomDomainOptions& options);

// This system has no UMCG domain: false, and asking for one ends the process.
bool UseUmcgDomain();
base::scheduling::Domain* NewUmcgDomain(std::string_view name, int concurrency);

namespace internal {

enum class DomainKind { kFutex, kSwg, kSwitchTo, kPthread };

// "futex", "swg", "switchto" or "pthread".
const char* DomainKindName(DomainKind kind);

// The option when >= 0, else the flag value when >= 0, else n + n / 10 for n processors.
int ResolveDomainConcurrency(int option, int flag, int num_cpus);

struct DomainChoice {
  bool use_futex_flag;
  bool use_swg_flag;
  bool pthread_compatibility_flag;
  bool futex_available;
  bool swg_available;
  bool switchto_available;
};

// First match wins: futex asked and available, swg asked and available, switch-to available
// without compatibility mode, pthread without futex or in compatibility mode, futex.
DomainKind ChooseDomainKind(const DomainChoice& choice);

// The soft limit to set for threads given the current limits, or `soft` itself to leave it.
rlim_t RaisedThreadSoftLimit(rlim_t soft, rlim_t hard);

// Raises the process's soft RLIMIT_NPROC as RaisedThreadSoftLimit says; failures are logged.
void RaiseThreadLimit();

// The default domain's root scheduler (creates the domain on the first call).
base::scheduling::Scheduler* DefaultRootScheduler();

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_INIT_DOMAIN_H_
