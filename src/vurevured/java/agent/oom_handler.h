// OOMHandler: native functions that run when the JVM reports that it ran out of memory (the
// resource-exhausted event with the out-of-memory flag). Native libraries add and remove them
// through the agent's exported functions. Add, remove and run are serialised by one mutex; the
// functions run with it held, so a function must not add or remove callbacks.
#ifndef VUREVURED_JAVA_AGENT_OOM_HANDLER_H_
#define VUREVURED_JAVA_AGENT_OOM_HANDLER_H_

#include <vector>

#include "core/synchronization/mutex.h"

namespace vurevured_java_agent {

class OOMHandler {
 public:
  using Callback = void (*)();

  // Appends `callback` (duplicates allowed). Always true.
  bool AddOOMCallback(Callback callback);
  // Removes every entry equal to `callback`, keeping the others' order. Always true.
  bool RemoveOOMCallback(Callback callback);
  // Calls every callback in registration order.
  void RunOOMCallbacks();

 private:
  std::vector<Callback> callbacks_; // guarded by mutex_
  core::Mutex mutex_;
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_OOM_HANDLER_H_
