/*
 * Drives a java.util.concurrent.Semaphore through JNI and builds on it an event that merges
 * repeated signals. Initialize has to succeed first: it looks up the method ids, then keeps the
 * Java semaphore and the MILLISECONDS constant as global references that the later calls use.
 * Acquire, DrainPermits and Release check that state, call Java through the calling thread's
 * JNIEnv and then clear any exception, so that it does not spill into the thread's next JNI call.
 */
#include "zuraradi/zuvo/debuglets/java/jni_semaphore.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

// Replaces the global reference in `*slot` by a new one to `object` (null for null).
void ReplaceSemaphoreGlobalRef(jobject* slot, jobject object) {
  // The old reference is deleted before the new one is made, so `object` must not be `*slot`
  // itself. If NewGlobalRef fails, the slot ends up null, not dangling.
  if (*slot != nullptr) jni()->DeleteGlobalRef(*slot);
  *slot = JniNewGlobalRef(object);
}

}  // namespace

JniSemaphore::~JniSemaphore() {
  if (milliseconds_ != nullptr) jni()->DeleteGlobalRef(milliseconds_);
  if (semaphore_ != nullptr) jni()->DeleteGlobalRef(semaphore_);
}

bool JniSemaphore::Initialize() {
  JNIEnv* env = jni();
  // The ids outlive this local handle because the object kept in semaphore_ holds its class
  // loaded.
  JavaClass semaphore_class;
  if (!semaphore_class.FindWithJNI("java/util/concurrent/Semaphore")) return false;
  jmethodID constructor = semaphore_class.GetConstructor("(I)V");
  try_acquire_ = semaphore_class.GetInstanceMethod("tryAcquire", "()Z");
  try_acquire_timed_ = semaphore_class.GetInstanceMethod(
      "tryAcquire", "(IJLjava/util/concurrent/TimeUnit;)Z");
  drain_permits_ = semaphore_class.GetInstanceMethod("drainPermits", "()I");
  release_ = semaphore_class.GetInstanceMethod("release", "()V");
  if (constructor == nullptr || try_acquire_ == nullptr || try_acquire_timed_ == nullptr ||
      drain_permits_ == nullptr || release_ == nullptr) {
    LOG(ERROR) << "java.util.concurrent.Semaphore methods not found";
    return false;
  }
  // With zero permits, the first Wait blocks until a Signal.
  JniLocalRef semaphore(env->NewObject(semaphore_class.get(), constructor, jint{0}));
  if (!JniCheckNoException("new java.util.concurrent.Semaphore()")) return false;
  ReplaceSemaphoreGlobalRef(&semaphore_, semaphore.get());
  if (semaphore_ == nullptr) {
    LOG(ERROR) << "java.util.concurrent.Semaphore could not be constructed";
    return false;
  }
  JavaClass time_unit_class;
  if (!time_unit_class.FindWithJNI("java/util/concurrent/TimeUnit")) return false;
  JniLocalRef milliseconds = JniGetEnumValue(time_unit_class.get(), "MILLISECONDS");
  ReplaceSemaphoreGlobalRef(&milliseconds_, milliseconds.get());
  return milliseconds_ != nullptr;
}

bool JniSemaphore::Acquire(int timeout_ms) {
  if (semaphore_ == nullptr || try_acquire_ == nullptr || try_acquire_timed_ == nullptr) {
    LOG(ERROR) << "Class not initialized";
    return false;
  }
  JNIEnv* env = jni();
  // The arguments are variadic, so their widths must match (IJ...) exactly: a plain int where Java
  // reads a long would corrupt the call. A timeout of 100 becomes tryAcquire(1, 100L,
  // MILLISECONDS).
  const jboolean acquired =
      timeout_ms != 0 ? env->CallBooleanMethod(semaphore_, try_acquire_timed_, jint{1},
                                               static_cast<jlong>(timeout_ms), milliseconds_)
                      : env->CallBooleanMethod(semaphore_, try_acquire_);
  // Checked in a statement of its own: inside the && below it would be skipped when `acquired` is
  // false, leaving the exception pending.
  const bool no_exception = JniCheckNoException("java.util.concurrent.Semaphore.tryAcquire");
  return acquired && no_exception;
}

int JniSemaphore::DrainPermits() {
  if (semaphore_ == nullptr || drain_permits_ == nullptr) {
    LOG(ERROR) << "Class not initialized";
    return 0;
  }
  const jint count = jni()->CallIntMethod(semaphore_, drain_permits_);
  if (!JniCheckNoException("java.util.concurrent.Semaphore.drainPermits")) return 0;
  return count;
}

bool JniSemaphore::Release() {
  if (semaphore_ == nullptr || release_ == nullptr) {
    LOG(ERROR) << "Class not initialized";
    return false;
  }
  jni()->CallVoidMethod(semaphore_, release_);
  return JniCheckNoException("java.util.concurrent.Semaphore.release");
}

bool AutoResetEvent::Wait(int timeout_ms) {
  // After three Signals, Acquire takes one permit and DrainPermits the other two. A Signal landing
  // between the two calls is absorbed as well, so callers must look for work after Wait returns.
  if (!semaphore_->Acquire(timeout_ms)) return false;
  semaphore_->DrainPermits();
  return true;
}

std::unique_ptr<AutoResetEvent> NewJniAutoResetEvent() {
  return std::make_unique<AutoResetEvent>(std::make_unique<JniSemaphore>());
}

}  // namespace zuraradi::zuvo
