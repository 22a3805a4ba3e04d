// The one definition of each profile message (msg/plain_message.h).
#include "vurevured/profiles/proto/profile_messages.h"

namespace vurevured {
namespace profiles {

MSG_PLAIN_DEFINE(ValueType);
MSG_PLAIN_DEFINE(Label);
MSG_PLAIN_DEFINE(Sample);
MSG_PLAIN_DEFINE(Mapping);
MSG_PLAIN_DEFINE(Line);
MSG_PLAIN_DEFINE(Location);
MSG_PLAIN_DEFINE(Function);
MSG_PLAIN_DEFINE(Profile);

}  // namespace profiles
}  // namespace vurevured
