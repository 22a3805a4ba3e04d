// The machine-identity record (security_prodid.VornelMachineIdentityProto) and the host-name usage
// report (production.machine_locality.ProdHostnameUsage) with its timestamp. Written by hand
// (msg/plain_message.h) with the fields and numbers of machine_locality.schema.
#ifndef PRODUCTION_MACHINE_LOCALITY_LIB_MACHINE_LOCALITY_MESSAGES_H_
#define PRODUCTION_MACHINE_LOCALITY_LIB_MACHINE_LOCALITY_MESSAGES_H_

#include <cstdint>

#include "msg/plain_message.h"

namespace security_prodid {

class VornelMachineIdentityProto : public msg::plain::Message<VornelMachineIdentityProto> {
  MSG_PLAIN_MESSAGE(VornelMachineIdentityProto, "security_prodid.VornelMachineIdentityProto");
  MSG_OPTIONAL_STRING(fqdn, 1);
};

}  // namespace security_prodid

namespace production {
namespace machine_locality {

// The standard timestamp message: seconds and nanoseconds since the Unix epoch.
class UsageTimestamp : public msg::plain::Message<UsageTimestamp> {
  MSG_PLAIN_MESSAGE(UsageTimestamp, "msg.Timestamp");
  MSG_OPTIONAL(int64_t, seconds, 1, 0);
  MSG_OPTIONAL(int32_t, nanos, 2, 0);
};

class ProdHostnameUsage : public msg::plain::Message<ProdHostnameUsage> {
  MSG_PLAIN_MESSAGE(ProdHostnameUsage, "production.machine_locality.ProdHostnameUsage");
  MSG_OPTIONAL_STRING(parsing_hostname, 1);
  MSG_OPTIONAL_MESSAGE(UsageTimestamp, timestamp, 2);
  MSG_OPTIONAL_STRING(stack_trace, 3);
  MSG_OPTIONAL_STRING(build_id, 4);
  MSG_OPTIONAL_STRING(target_name, 5);
  MSG_OPTIONAL_STRING(symbolize_url, 6);
};

}  // namespace machine_locality
}  // namespace production

#endif  // PRODUCTION_MACHINE_LOCALITY_LIB_MACHINE_LOCALITY_MESSAGES_H_
