// JniBridge: the Bridge over the Java hub client, called through the proxies of jni_proxies.h.
// It is built from the factory of the hub client object and the two conversions of breakpoints;
// it knows no message format itself. Updates leave through a bounded transmit queue that retries
// failed sends (transmit_queue.h).
//
// `mu_` guards the queue, the shutdown flag and the hub client's replacement, and is never held
// during a Java call: TransmitBreakpointUpdates releases it around each send, and Shutdown calls
// the hub's shutdown outside it, so that a hub whose shutdown waits for a send in progress cannot
// deadlock the JVM's death. The calls of the worker's main thread read the hub client without the
// mutex: Bind sets it on that same thread before any of them.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_BRIDGE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_BRIDGE_H_

#include <jni.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/bridge.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/transmit_queue.h"

namespace zuraradi::zuvo {

class JniBridge : public Bridge {
 public:
  // Makes a new hub client object (an owned local reference; null on failure).
  using HubClientFactory = std::function<JniLocalRef()>;
  using BreakpointSerializer = std::function<SerializedBreakpoint(const BreakpointModel&)>;
  // Null when the record cannot be read.
  using BreakpointParser =
      std::function<std::unique_ptr<BreakpointModel>(const SerializedBreakpoint&)>;

  JniBridge(HubClientFactory hub_client_factory, BreakpointSerializer serializer,
            BreakpointParser parser)
      : hub_client_factory_(std::move(hub_client_factory)),
        serializer_(std::move(serializer)),
        parser_(std::move(parser)) {}
  JniBridge(const JniBridge&) = delete;
  JniBridge& operator=(const JniBridge&) = delete;
  // Deletes the hub client's global reference: the JVM must still take JNI calls.
  ~JniBridge() override;

  bool Bind(ClassPathLookup* class_path_lookup) override;
  void Shutdown() override;
  bool RegisterDebuggee(bool* is_enabled, const DebuggeeLabels& labels) override;
  HubResult ListActiveBreakpoints(
      std::vector<std::unique_ptr<BreakpointModel>>* breakpoints) override;
  void EnqueueBreakpointUpdate(std::unique_ptr<BreakpointModel> breakpoint) override;
  void TransmitBreakpointUpdates() override;
  bool HasPendingMessages() const override;
  bool RegisterBreakpointCanary(const std::string& breakpoint_id) override;
  bool ApproveBreakpointCanary(const std::string& breakpoint_id) override;
  bool IsEnabled(bool* is_enabled) override;

  const HubClientFactory& hub_client_factory() const { return hub_client_factory_; }
  const BreakpointSerializer& serializer() const { return serializer_; }
  const BreakpointParser& parser() const { return parser_; }

 private:
  using Queue = TransmitQueue<SerializedBreakpoint>;

  HubClientFactory hub_client_factory_;
  BreakpointSerializer serializer_;
  BreakpointParser parser_;
  mutable core::Mutex mu_;
  bool is_shutdown_ = false;    // guarded by mu_
  jobject hub_client_ = nullptr;  // global reference; replaced under mu_
  Queue transmit_queue_;        // guarded by mu_
  // Whether the last send failed; used by the transmitting thread only.
  bool transmit_failing_ = false;
  // Whether the last registration or list call failed; used by the worker's main thread only.
  bool list_failing_ = false;

  // Logs the failure of a registration or list call when the calls start failing.
  void NoteListFailure(jobject exception);
  // Logs that the hub answers again after failures.
  void NoteListAnswered();
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_BRIDGE_H_
