// The one definition of the memory-upscaling record message (msg/plain_message.h).
#include "tesk/teskletlib/memory_upscaling_messages.h"

namespace tesk {

MSG_PLAIN_DEFINE(MemoryUpscalingData);

}  // namespace tesk
