// JvmDynamicLogger: the dynamic logger over java.util.logging. Initialize takes the logger and the
// level objects of INFO, WARNING and ERROR from the agent's Java class DynamicLogHelper, once;
// every Log is then one Logger.logp call. A failing application logger never disturbs the hit
// thread: Java exceptions of setLevel and logp are cleared without a word.
//
// Read-only after Initialize: Log may run on many threads at once. The destructor deletes global
// references and must run while the JVM takes JNI calls.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_DYNAMIC_LOGGER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_DYNAMIC_LOGGER_H_

#include <jni.h>

#include <string>

#include "zuraradi/zuvo/debuglets/java/dynamic_logger.h"

namespace zuraradi::zuvo {

class JvmDynamicLogger : public DynamicLogger {
 public:
  JvmDynamicLogger() = default;
  JvmDynamicLogger(const JvmDynamicLogger&) = delete;
  JvmDynamicLogger& operator=(const JvmDynamicLogger&) = delete;
  ~JvmDynamicLogger() override;

  // Takes the levels and the logger from DynamicLogHelper (each that fails stays null, logged)
  // and lets the logger pass records of INFO and above. Called once, after construction.
  void Initialize();

  bool IsAvailable() const override { return logger_ != nullptr; }
  void Log(BreakpointModel::LogLevel level, const ResolvedSourceLocation& source_location,
           const std::string& message) override;

 private:
  // Global references, null until Initialize fills them.
  jobject logger_ = nullptr;
  jobject info_level_ = nullptr;
  jobject warning_level_ = nullptr;
  jobject error_level_ = nullptr;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_DYNAMIC_LOGGER_H_
