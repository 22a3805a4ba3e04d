// The one definition of the user-space monitor message (msg/plain_message.h).
#include "tesk/teskletlib/userspace_monitor_messages.h"

namespace tesk {

MSG_PLAIN_DEFINE(UserspaceData);

}  // namespace tesk
