// AgentThread: a thread of the debugger agent. JvmtiAgentThread runs its function on a new Java
// thread started through JVMTI RunAgentThread (so it is attached to the JVM and stays out of the
// application's threads); the function runs with the thread's JNIEnv stored (set_thread_jni) and
// with IsInAgentThread true.
//
// One owner starts, joins and destroys a thread object; destruction does not join.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_THREAD_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_THREAD_H_

#include <jni.h>

#include <functional>
#include <memory>
#include <string>

namespace zuraradi::zuvo {

class AgentThread {
 public:
  virtual ~AgentThread() = default;
  // Starts `thread_proc` on a new thread; `name` only appears in log lines. False (logged) when
  // a thread is running already or none could be started.
  virtual bool Start(const std::string& name, std::function<void()> thread_proc) = 0;
  virtual bool IsStarted() const = 0;
  // Waits for the thread to end and forgets it; nothing without a thread.
  virtual void Join() = 0;
  // Sleeps on the calling thread.
  virtual void Sleep(int ms) = 0;
};

class JvmtiAgentThread : public AgentThread {
 public:
  JvmtiAgentThread() = default;
  JvmtiAgentThread(const JvmtiAgentThread&) = delete;
  JvmtiAgentThread& operator=(const JvmtiAgentThread&) = delete;
  ~JvmtiAgentThread() override;

  bool Start(const std::string& name, std::function<void()> thread_proc) override;
  bool IsStarted() const override { return thread_ != nullptr; }
  void Join() override;
  void Sleep(int ms) override;

  // Whether the calling thread is one of the agent's own.
  static bool IsInAgentThread();

 private:
  jobject thread_ = nullptr;  // the java.lang.Thread, a global reference
};

// Makes a new JvmtiAgentThread.
std::unique_ptr<AgentThread> NewJvmtiAgentThread();

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVMTI_AGENT_THREAD_H_
