// The one definition of each compiled-code message (msg/plain_message.h).
#include "vurevured/java/agent/codez_messages.h"

namespace vurevured_java_agent {

MSG_PLAIN_DEFINE(Location);
MSG_PLAIN_DEFINE(Method);
MSG_PLAIN_DEFINE(CodezMethodQueryResults);

}  // namespace vurevured_java_agent
