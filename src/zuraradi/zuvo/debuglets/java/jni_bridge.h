// JniBridge: the Bridge over the Java hub client. It is built from the factory of the hub client
// object and the two conversions of breakpoints; it knows no message format itself.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_BRIDGE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_BRIDGE_H_

#include <functional>
#include <memory>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/bridge.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"

namespace zuraradi::zuvo {

class JniBridge : public Bridge {
 public:
  using HubClientFactory = std::function<JniLocalRef()>;
  using BreakpointSerializer = std::function<SerializedBreakpoint(const BreakpointModel&)>;
  using BreakpointParser =
      std::function<std::unique_ptr<BreakpointModel>(const SerializedBreakpoint&)>;

  JniBridge(HubClientFactory hub_client_factory, BreakpointSerializer serializer,
            BreakpointParser parser)
      : hub_client_factory_(std::move(hub_client_factory)),
        serializer_(std::move(serializer)),
        parser_(std::move(parser)) {}

  const HubClientFactory& hub_client_factory() const { return hub_client_factory_; }
  const BreakpointSerializer& serializer() const { return serializer_; }
  const BreakpointParser& parser() const { return parser_; }

 private:
  HubClientFactory hub_client_factory_;
  BreakpointSerializer serializer_;
  BreakpointParser parser_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_BRIDGE_H_
