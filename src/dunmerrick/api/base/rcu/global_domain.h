// The process-wide read-copy-update domain: the default domain of the read-copy-update views and
// maps. It is constant-initialised, so it works from any static initialiser, and it does not own
// its resources: its destructor, registered to run at process exit, does nothing.
#ifndef DUNMERRICK_API_BASE_RCU_GLOBAL_DOMAIN_H_
#define DUNMERRICK_API_BASE_RCU_GLOBAL_DOMAIN_H_

#include "dunmerrick/api/base/rcu/rcu.h"

namespace rcu {
namespace internal {

struct GlobalDomain {
  static ::dunmerrick::api::base::rcu::Domain d;
};

}  // namespace internal
}  // namespace rcu

#endif  // DUNMERRICK_API_BASE_RCU_GLOBAL_DOMAIN_H_
