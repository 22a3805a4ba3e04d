// The debugger's worker threads are Java threads and sleep on a java.util.concurrent.Semaphore
// held through JNI rather than on a native lock. Semaphore is the interface, JniSemaphore its
// implementation over the Java object, and AutoResetEvent the event built on it: however many
// Signal calls come before a Wait, that Wait returns true and leaves no permit behind.
//
// Any thread attached to the JVM may call any operation at once (the Java semaphore synchronises
// itself; each call uses the calling thread's jni()). A JniSemaphore holds global references, so
// it must be destroyed while JNI calls are still possible.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_SEMAPHORE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_SEMAPHORE_H_

#include <jni.h>

#include <functional>
#include <memory>

namespace zuraradi::zuvo {

class Semaphore {
 public:
  virtual ~Semaphore() = default;
  // Prepares the semaphore with no permits; true on success.
  virtual bool Initialize() = 0;
  // Takes one permit, waiting up to `timeout_ms` milliseconds (0: not at all); true when taken.
  virtual bool Acquire(int timeout_ms) = 0;
  // Takes every permit available now and returns their number.
  virtual int DrainPermits() = 0;
  // Adds one permit; false when it could not be added.
  virtual bool Release() = 0;
};

// Calls on a JniSemaphore whose Initialize did not succeed write "Class not initialized" and do
// nothing else (Acquire returns false at once, DrainPermits 0). A Java exception in a call (such
// as the waiting thread being interrupted) is logged and cleared, and the call reports failure.
class JniSemaphore : public Semaphore {
 public:
  JniSemaphore() = default;
  JniSemaphore(const JniSemaphore&) = delete;
  JniSemaphore& operator=(const JniSemaphore&) = delete;
  ~JniSemaphore() override;

  bool Initialize() override;
  bool Acquire(int timeout_ms) override;
  int DrainPermits() override;
  bool Release() override;

 private:
  jobject semaphore_ = nullptr;     // java.util.concurrent.Semaphore, global reference
  jobject milliseconds_ = nullptr;  // TimeUnit.MILLISECONDS, global reference
  jmethodID try_acquire_ = nullptr;          // tryAcquire()Z
  jmethodID try_acquire_timed_ = nullptr;    // tryAcquire(IJLjava/util/concurrent/TimeUnit;)Z
  jmethodID drain_permits_ = nullptr;        // drainPermits()I
  jmethodID release_ = nullptr;              // release()V
};

class AutoResetEvent {
 public:
  explicit AutoResetEvent(std::unique_ptr<Semaphore> semaphore)
      : semaphore_(std::move(semaphore)) {}

  bool Initialize() { return semaphore_->Initialize(); }
  // True when the event was signalled within `timeout_ms` milliseconds (0: only when signalled
  // already); the signal is then used up.
  bool Wait(int timeout_ms);
  // False when the signal could not be given (the Java call raised, say StackOverflowError on
  // a thread that has almost no stack left): a waiter is then not woken by it.
  bool Signal() { return semaphore_->Release(); }

 private:
  std::unique_ptr<Semaphore> semaphore_;
};

// Makes a new event over a new, uninitialised JniSemaphore.
std::unique_ptr<AutoResetEvent> NewJniAutoResetEvent();

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_SEMAPHORE_H_
