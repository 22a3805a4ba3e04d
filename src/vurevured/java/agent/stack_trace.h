// Java call traces: the owned trace JStackTrace (weak references to the frames' classes, a CRC-64
// hash and equality over method ids and locations, so that a trace can key a hash table), the one
// call of the JVM's asynchronous stack walker into a caller's buffer, the native unwinder's trace,
// and the grabbing of the current thread's Java trace with the JVMTI walk as fallback.
//
// AsyncGetCallTraceCaller::Call with a signal context and NativeStackTrace::Get are
// async-signal-safe: they write only the caller's buffers and the stack, and take no lock.
#ifndef VUREVURED_JAVA_AGENT_STACK_TRACE_H_
#define VUREVURED_JAVA_AGENT_STACK_TRACE_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "javaprofiler/call_trace.h"

namespace vurevured_java_agent {

using vornel::javaprofiler::JVMPI_CallFrame;
using vornel::javaprofiler::JVMPI_CallTrace;

// The JVM's asynchronous stack walker: fills `trace` with at most `depth` frames of the current
// thread, starting from the signal context `ucontext`.
using ASGCTType = void (*)(JVMPI_CallTrace* trace, jint depth, void* ucontext);

// One frame of a JStackTrace.
struct FrameInfo {
  jmethodID method_id;
  // The bytecode index, or kNativeFrameLineNumber for a native frame whose method_id holds a
  // program counter.
  jlocation location;
  // A weak global reference to the declaring class; null when reading the class failed;
  // JStackTrace::kFakeClassRef when no reference was taken.
  jweak class_ref;
};

class JStackTrace {
 public:
  static inline const jweak kFakeClassRef = reinterpret_cast<jweak>(uintptr_t{0xFFFFFFFF});

  // Keeps weak references to the frames' classes when `keep_class_refs` (native frames excepted).
  JStackTrace(jvmtiEnv* jvmti, JNIEnv* jni, int count, jvmtiFrameInfo* frames,
              bool keep_class_refs);
  JStackTrace(const JStackTrace&) = delete;
  JStackTrace& operator=(const JStackTrace&) = delete;
  // Frees the class references, attaching the thread to the JVM for that when it has no JNI
  // environment (and detaching it again afterwards).
  virtual ~JStackTrace();

  // The method id of the fake garbage-collection frame: no real method has it.
  static jmethodID GetFakeGCMethod() {
    return reinterpret_cast<jmethodID>(uintptr_t{0xFFFFFFFF});
  }
  // The process-wide AsyncGetCallTrace entry point (null when the JVM has none); the agent's load
  // stores it.
  static ASGCTType& GetASGCT();

  // The current thread's trace through its JNI environment; null (logged) when it has none.
  static JStackTrace* GrabStackTrace(jvmtiEnv* jvmti, jobject thread, int start_depth,
                                     bool skip_top_native);
  // The current thread's trace from frame `start_depth` (after the leading native frames when
  // `skip_top_native`), by the asynchronous walker or, when that fails and `keep_class_refs`, by
  // JVMTI for `thread` (null: the current thread). Null (logged) on failure.
  static JStackTrace* GrabStackTrace(jvmtiEnv* jvmti, JNIEnv* jni, jobject thread,
                                     int start_depth, bool skip_top_native, bool keep_class_refs);

  static size_t PtrHashFcn(const JStackTrace* trace);
  static bool PtrEqualityFcn(const JStackTrace* a, const JStackTrace* b);
  struct Hash {
    size_t operator()(const JStackTrace* t) const { return PtrHashFcn(t); }
  };
  struct Equal {
    bool operator()(const JStackTrace* a, const JStackTrace* b) const {
      return PtrEqualityFcn(a, b);
    }
  };
  size_t GetHash() const;
  bool IsEqualTo(const JStackTrace& other) const;

  const std::vector<FrameInfo>& frames() const { return frames_; }

 private:
  void AddJavaFrame(jvmtiEnv* jvmti, JNIEnv* jni, const jvmtiFrameInfo& frame, FrameInfo* scratch);

  std::vector<FrameInfo> frames_;
  JavaVM* jvm_ = nullptr;
};

// One call of AsyncGetCallTrace into a caller-owned trace; a second call returns null.
class AsyncGetCallTraceCaller {
 public:
  // The trace's environment is the current thread's JNI environment.
  explicit AsyncGetCallTraceCaller(JVMPI_CallTrace* trace);
  AsyncGetCallTraceCaller(JNIEnv* jni, JVMPI_CallTrace* trace);
  AsyncGetCallTraceCaller(const AsyncGetCallTraceCaller&) = delete;
  AsyncGetCallTraceCaller& operator=(const AsyncGetCallTraceCaller&) = delete;

  static bool IsCurrentThreadAttached();

  // Walks from the signal context: the trace when it has at least `min_frames` frames; the fake
  // one-frame GC trace when the walker reported garbage collection; else null, with error()
  // holding the walker's code (or -11 for a too short trace). Async-signal-safe.
  JVMPI_CallTrace* Call(void* ucontext, int min_frames, int max_frames);
  // As above from the caller's own context, with at most 256 frames.
  JVMPI_CallTrace* Call(int min_frames);

  int error() const { return error_; }

 private:
  JVMPI_CallTrace fake_trace_;
  JVMPI_CallTrace* trace_;
  JVMPI_CallFrame fake_frame_;
  int error_ = 0;
  std::atomic<int> called_{0};
};

// The native unwinder's trace in a caller-owned buffer: frames of line kNativeFrameLineNumber
// whose method id is the program counter.
class NativeStackTrace {
 public:
  explicit NativeStackTrace(JVMPI_CallTrace* trace);

  // Unwinds the caller's stack skipping `skip` frames; with a signal context the trace starts at
  // the interrupted instruction, whatever handler frames the skip left. Null when the unwinder
  // fails. Async-signal-safe.
  JVMPI_CallTrace* Get(void* ucontext, int max_frames, int skip);

 private:
  JVMPI_CallTrace* trace_;
};

namespace stack_converters {

// A new trace of `trace`'s frames (at most 256) from `skip` (after the leading native frames when
// `skip_top_native`).
JStackTrace* MakeStackTraceFromASGCT(jvmtiEnv* jvmti, JNIEnv* jni, JVMPI_CallTrace* trace,
                                     int skip, bool skip_top_native, bool keep_class_refs);

}  // namespace stack_converters

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_STACK_TRACE_H_
