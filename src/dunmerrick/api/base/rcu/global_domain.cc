#include "dunmerrick/api/base/rcu/global_domain.h"

namespace rcu {
namespace internal {

constinit ::dunmerrick::api::base::rcu::Domain GlobalDomain::d;

}  // namespace internal
}  // namespace rcu
