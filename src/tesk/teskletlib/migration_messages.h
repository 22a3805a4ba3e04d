// The node agent's migration records: tesk::CheckpointsInfo (the latest checkpoint of the task)
// and tesk::RestoresInfo (the latest restore and the clock offsets it applied). Written by hand
// (msg/plain_message.h) with the fields and numbers of migration.schema, from which the schema
// compiler will generate them.
#ifndef TESK_TESKLETLIB_MIGRATION_MESSAGES_H_
#define TESK_TESKLETLIB_MIGRATION_MESSAGES_H_

#include <cstdint>

#include "msg/plain_message.h"

namespace tesk {

class CheckpointsInfo : public msg::plain::Message<CheckpointsInfo> {
  MSG_PLAIN_MESSAGE(CheckpointsInfo, "tesk.CheckpointsInfo");
  MSG_OPTIONAL(int64_t, latest_checkpoint_timestamp, 1, 0);  // microseconds since the epoch
  MSG_OPTIONAL(int32_t, number_of_checkpoints, 2, 0);
};

class RestoresInfo : public msg::plain::Message<RestoresInfo> {
  MSG_PLAIN_MESSAGE(RestoresInfo, "tesk.RestoresInfo");
  MSG_OPTIONAL(int64_t, latest_restore_timestamp, 1, 0);  // microseconds since the epoch
  MSG_OPTIONAL(int64_t, virtual_cycle_offset, 2, 0);      // processor cycles
  MSG_OPTIONAL(int64_t, virtual_monotonic_offset, 3, 0);  // nanoseconds
  MSG_OPTIONAL(int64_t, virtual_boot_time_offset, 4, 0);  // nanoseconds
};

}  // namespace tesk

#endif  // TESK_TESKLETLIB_MIGRATION_MESSAGES_H_
