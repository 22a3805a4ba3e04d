// The messages of codez.proto (beside this file), written by hand (msg/plain_message.h) with its
// fields and numbers until the schema compiler generates them. Being proto3, no field has
// presence: zeros, false and empty texts are not written.
#ifndef VUREVURED_JAVA_AGENT_CODEZ_MESSAGES_H_
#define VUREVURED_JAVA_AGENT_CODEZ_MESSAGES_H_

#include <cstdint>
#include <string>

#include "msg/plain_message.h"

namespace vurevured_java_agent {

// One entry of a compiled method's address-location map.
class Location : public msg::plain::Message<Location> {
  MSG_PLAIN_MESSAGE(Location, "vurevured_java_agent.Location");
  MSG_IMPLICIT(int64_t, memory_address, 1);
  MSG_IMPLICIT(int64_t, method_location, 2);
};

// One method matched by a query: its signature and its latest compiled code.
class Method : public msg::plain::Message<Method> {
  MSG_PLAIN_MESSAGE(Method, "vurevured_java_agent.Method");
  MSG_IMPLICIT_STRING(signature, 1);
  MSG_IMPLICIT(int64_t, base_address, 2);
  MSG_IMPLICIT_STRING(machine_code, 3);
  MSG_REPEATED(Location, location_list, 4);
};

class CodezMethodQueryResults : public msg::plain::Message<CodezMethodQueryResults> {
  MSG_PLAIN_MESSAGE(CodezMethodQueryResults, "vurevured_java_agent.CodezMethodQueryResults");
  MSG_IMPLICIT_STRING(method_name, 1);
  MSG_IMPLICIT(bool, lp64, 2);
  MSG_REPEATED(Method, methods, 3);
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_CODEZ_MESSAGES_H_
