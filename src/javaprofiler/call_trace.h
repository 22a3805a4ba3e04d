// A call trace as the JVM's asynchronous stack walker fills it: the layout is the JVM's published
// one, since the JVM and native callers outside the program read and write these records.
#ifndef JAVAPROFILER_CALL_TRACE_H_
#define JAVAPROFILER_CALL_TRACE_H_

#include <jni.h>

namespace vornel {
namespace javaprofiler {

// A frame's `lineno` for a native frame found by native unwinding; its `method_id` then holds the
// program counter.
inline constexpr jint kNativeFrameLineNumber = -99;

struct JVMPI_CallFrame {
  // Java frame: the bytecode index; kNativeFrameLineNumber: a native frame; -1: the fake
  // garbage-collection frame.
  jint lineno;
  jmethodID method_id;
};

struct JVMPI_CallTrace {
  JNIEnv* env_id;            // of the sampled thread; null for native and fake traces
  jint num_frames;           // after the walker, 0 or below is its error code
  JVMPI_CallFrame* frames;   // caller-owned; frame 0 is the innermost
};

}  // namespace javaprofiler
}  // namespace vornel

#endif  // JAVAPROFILER_CALL_TRACE_H_
