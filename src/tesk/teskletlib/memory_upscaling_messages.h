// The node agent's memory-upscaling record, tesk::MemoryUpscalingData. Written by hand
// (msg/plain_message.h) with the fields and numbers of memory_upscaling.schema, from which the
// schema compiler will generate it.
#ifndef TESK_TESKLETLIB_MEMORY_UPSCALING_MESSAGES_H_
#define TESK_TESKLETLIB_MEMORY_UPSCALING_MESSAGES_H_

#include <cstdint>

#include "msg/plain_message.h"

namespace tesk {

class MemoryUpscalingData : public msg::plain::Message<MemoryUpscalingData> {
  MSG_PLAIN_MESSAGE(MemoryUpscalingData, "tesk.MemoryUpscalingData");
  MSG_OPTIONAL(int64_t, memory_bytes_potential, 1, 0);  // bytes of memory the task could be given
};

}  // namespace tesk

#endif  // TESK_TESKLETLIB_MEMORY_UPSCALING_MESSAGES_H_
