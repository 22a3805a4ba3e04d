// Scoped holders of JNI references and local frames. A holder belongs to the thread whose JNIEnv
// it uses.
//   ScopedLocalRef<jclass> c(env->FindClass(...), LocalRefDeleter(env));
// deletes the local reference at scope end; ScopedGlobalRef deletes a global reference through
// the calling thread's environment (leaking it, with a warning, on a thread without one);
// ScopedLocalFrame pushes a local frame and pops it at scope end unless a result was captured.
// EnsureCallbackLocalRoom opens a JVMTI callback that makes JNI calls.
#ifndef UTIL_JAVA_SCOPED_LOCAL_REF_H_
#define UTIL_JAVA_SCOPED_LOCAL_REF_H_

#include <jni.h>

#include <memory>
#include <type_traits>

#include "core/log/check.h"

namespace util {
namespace java {

class LocalRefDeleter {
 public:
  LocalRefDeleter() = default;
  explicit LocalRefDeleter(JNIEnv* env) : env_(env) {}
  LocalRefDeleter(const LocalRefDeleter&) = default;
  // Moving a holder onto another requires both to use the same environment.
  LocalRefDeleter& operator=(const LocalRefDeleter& rhs) {
    CHECK(env_ == rhs.env_);
    return *this;
  }
  void operator()(jobject ref) const {
    if (ref != nullptr) env_->DeleteLocalRef(ref);
  }
  JNIEnv* env() const { return env_; }

 private:
  JNIEnv* env_ = nullptr;
};

template <typename T>
using ScopedLocalRef = std::unique_ptr<std::remove_pointer_t<T>, LocalRefDeleter>;

template <typename T>
ScopedLocalRef<T> MakeScopedLocalRef(JNIEnv* env, T ref) {
  return ScopedLocalRef<T>(ref, LocalRefDeleter(env));
}

class GlobalRefDeleter {
 public:
  void operator()(jobject ref) const;
};

template <typename T>
using ScopedGlobalRef = std::unique_ptr<std::remove_pointer_t<T>, GlobalRefDeleter>;

class ScopedLocalFrame {
 public:
  ScopedLocalFrame(JNIEnv* env, int capacity)
      : env_(env), pushed_(env->PushLocalFrame(capacity) == 0) {}
  ScopedLocalFrame(const ScopedLocalFrame&) = delete;
  ScopedLocalFrame& operator=(const ScopedLocalFrame&) = delete;
  // False when the JVM could not make the frame (its OutOfMemoryError is pending).
  bool pushed() const { return pushed_; }
  ~ScopedLocalFrame() {
    if (pushed_ && !captured_) env_->PopLocalFrame(nullptr);
  }

  // Pops the frame, returning a reference to `result` valid in the outer frame; null when the
  // frame was not pushed or a result was captured already.
  jobject CaptureResultImpl(jobject result) {
    if (!pushed_ || captured_) return nullptr;
    captured_ = true;
    return env_->PopLocalFrame(result);
  }
  template <typename T>
  T CaptureResult(T result) {
    return static_cast<T>(CaptureResultImpl(result));
  }

 private:
  JNIEnv* env_;
  bool captured_ = false;
  bool pushed_;
};

// The room a JVMTI callback asks for before its JNI calls; more than the 32 references JNI's
// checks allow any frame, since they record only a capacity asked for above that.
constexpr jint kCallbackLocalRoom = 64;

// A callback posted inside a JNI call of a native method (a sampled allocation in
// NewObjectArray, a class prepared for FindClass, a contended MonitorEnter) runs in a frame of its
// own, but JNI's checks count the native's local references too against that frame's room: one
// holding more than 32 drew "WARNING: JNI local refs: N, exceeds capacity: 32" under -Xcheck:jni
// at the callback's first JNI call, naming the native method. Asking for room makes them count
// from every reference alive. A popped local frame is checked against the callback's frame again,
// so a frame of its own does not do. Without the room (out of memory) the callback goes on, its
// OutOfMemoryError cleared.
inline void EnsureCallbackLocalRoom(JNIEnv* env) {
  if (env->EnsureLocalCapacity(kCallbackLocalRoom) != JNI_OK) env->ExceptionClear();
}

}  // namespace java
}  // namespace util

#endif  // UTIL_JAVA_SCOPED_LOCAL_REF_H_
