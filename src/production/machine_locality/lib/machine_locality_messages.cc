// The one definition of each machine-locality message (msg/plain_message.h).
#include "production/machine_locality/lib/machine_locality_messages.h"

namespace security_prodid {

MSG_PLAIN_DEFINE(VornelMachineIdentityProto);

}  // namespace security_prodid

namespace production {
namespace machine_locality {

MSG_PLAIN_DEFINE(UsageTimestamp);
MSG_PLAIN_DEFINE(ProdHostnameUsage);

}  // namespace machine_locality
}  // namespace production
