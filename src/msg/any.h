// Any: a message of any type carried as its type URL and its serialised bytes. A message written
// by hand (msg/plain_message.h).
#ifndef MSG_ANY_H_
#define MSG_ANY_H_

#include "msg/plain_message.h"

namespace msg {

class Any : public msg::plain::Message<Any> {
  MSG_PLAIN_MESSAGE(Any, "msg.Any");
  MSG_OPTIONAL_STRING(type_url, 1);
  MSG_OPTIONAL_STRING(value, 2);
};

}  // namespace msg

#endif  // MSG_ANY_H_
