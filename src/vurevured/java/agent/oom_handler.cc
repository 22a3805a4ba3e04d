/*
 * Keeps callbacks in the order added and runs them with the mutex held; a callback added twice
 * runs twice, and one removal drops both entries.
 */
#include "vurevured/java/agent/oom_handler.h"

#include <algorithm>

namespace vurevured_java_agent {

bool OOMHandler::AddOOMCallback(Callback callback) {
  core::MutexLock lock(&mutex_);
  callbacks_.push_back(callback);
  return true;
}

bool OOMHandler::RemoveOOMCallback(Callback callback) {
  core::MutexLock lock(&mutex_);
  callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), callback), callbacks_.end());
  return true;
}

void OOMHandler::RunOOMCallbacks() {
  core::MutexLock lock(&mutex_);
  for (Callback callback : callbacks_) callback();
}

}  // namespace vurevured_java_agent
