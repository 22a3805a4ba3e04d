// The one definition of msg::Any (msg/plain_message.h).
#include "msg/any.h"

namespace msg {

MSG_PLAIN_DEFINE(Any);

}  // namespace msg
