/*
 * Runs a C++ function on a new Java thread and lets the owner wait for its end. Start packs the
 * name and function into a heap struct and hands it through JVMTI to the trampoline, which owns it
 * from then on. The global reference in thread_ marks the object as started until Join clears it,
 * and only then can Start succeed again.
 */
#include "zuraradi/zuvo/debuglets/java/jvmti_agent_thread.h"

#include <jvmti.h>

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

thread_local bool in_debugger_agent_thread = false;

// What the new thread runs, handed over through RunAgentThread's argument.
struct AgentThreadStart {
  std::string name;
  std::function<void()> thread_proc;
};

// Entry point on the new thread. The unique_ptr frees the struct when the function returns.
void JNICALL AgentThreadTrampoline(jvmtiEnv*, JNIEnv* env, void* arg) {
  std::unique_ptr<AgentThreadStart> start(static_cast<AgentThreadStart*>(arg));
  set_thread_jni(env);
  // Set before the function runs, so whatever it calls on this thread sees IsInAgentThread as
  // true.
  in_debugger_agent_thread = true;
  LOG(INFO) << "Agent thread started: " << start->name;
  start->thread_proc();
  LOG(INFO) << "Agent thread exited: " << start->name;
  in_debugger_agent_thread = false;
}

}  // namespace

JvmtiAgentThread::~JvmtiAgentThread() {
  if (thread_ != nullptr) jni()->DeleteGlobalRef(thread_);
}

bool JvmtiAgentThread::Start(const std::string& name, std::function<void()> thread_proc) {
  // A thread whose function has returned still counts as running here until Join is called.
  if (thread_ != nullptr) {
    LOG(ERROR) << "Thread already running";
    return false;
  }
  // Named: an unnamed thread would take the program's first "Thread-N" number.
  ExceptionOr<JniLocalRef> made = jniproxy::Thread()->NewObject(name);
  made.LogException();
  // A local reference is valid only on this thread and until its frame ends, while Join and the
  // destructor need the object later.
  thread_ = JniNewGlobalRef(made.GetData().get());
  if (thread_ == nullptr) {
    LOG(ERROR) << "Failed to create new java.lang.Thread object";
    return false;
  }
  auto start = std::make_unique<AgentThreadStart>(AgentThreadStart{name, std::move(thread_proc)});
  const jvmtiError error = jvmti()->RunAgentThread(static_cast<jthread>(thread_),
                                                   AgentThreadTrampoline, start.get(),
                                                   JVMTI_THREAD_NORM_PRIORITY);
  // The trampoline did not run, so `start` still frees the struct; clearing thread_ allows another
  // Start.
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "RunAgentThread failed, error: " << error;
    jni()->DeleteGlobalRef(thread_);
    thread_ = nullptr;
    return false;
  }
  // The new thread may already have deleted the struct; release() gives up the pointer without
  // reading it.
  start.release();  // the new thread owns it
  return true;
}

void JvmtiAgentThread::Join() {
  if (thread_ == nullptr) return;
  jniproxy::Thread()->join(thread_);
  jni()->DeleteGlobalRef(thread_);
  thread_ = nullptr;
}

void JvmtiAgentThread::Sleep(int ms) { jniproxy::Thread()->sleep(static_cast<jlong>(ms)); }

bool JvmtiAgentThread::IsInAgentThread() { return in_debugger_agent_thread; }

std::unique_ptr<AgentThread> NewJvmtiAgentThread() { return std::make_unique<JvmtiAgentThread>(); }

}  // namespace zuraradi::zuvo
