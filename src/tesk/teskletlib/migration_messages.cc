// The one definition of each migration record message (msg/plain_message.h).
#include "tesk/teskletlib/migration_messages.h"

namespace tesk {

MSG_PLAIN_DEFINE(CheckpointsInfo);
MSG_PLAIN_DEFINE(RestoresInfo);

}  // namespace tesk
