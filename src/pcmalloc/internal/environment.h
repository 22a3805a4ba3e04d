// The allocator's only way to read the environment: a scan of environ that takes no lock and
// allocates nothing, so it works inside the allocator and before the C library is ready. It is
// the production-kernel layer's function (same rule: the first entry "NAME=" wins; null when
// absent). Must not race with changes of the environment.
#ifndef PCMALLOC_INTERNAL_ENVIRONMENT_H_
#define PCMALLOC_INTERNAL_ENVIRONMENT_H_

#include "dunmerrick/api/base/signal_safe_io.h"

namespace pcmalloc {
namespace pcmalloc_internal {

using ::dunmerrick::api::base::internal::thread_safe_getenv;

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_ENVIRONMENT_H_
