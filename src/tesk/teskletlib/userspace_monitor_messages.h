// tesk::UserspaceData, one report to the node agent's usage-monitor socket: the task handle and
// the serialised report of the monitor that sent it. Written by hand (msg/plain_message.h) with the
// fields and numbers of userspace_monitor.schema.
#ifndef TESK_TESKLETLIB_USERSPACE_MONITOR_MESSAGES_H_
#define TESK_TESKLETLIB_USERSPACE_MONITOR_MESSAGES_H_

#include "msg/plain_message.h"

namespace tesk {

class UserspaceData : public msg::plain::Message<UserspaceData> {
  MSG_PLAIN_MESSAGE(UserspaceData, "tesk.UserspaceData");
  MSG_OPTIONAL_STRING(task_handle, 1);
  MSG_OPTIONAL_STRING(payload, 2);
};

}  // namespace tesk

#endif  // TESK_TESKLETLIB_USERSPACE_MONITOR_MESSAGES_H_
