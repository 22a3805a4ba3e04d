// EvalCallStack: the reader of the call stacks of suspended Java threads that breakpoint hits
// capture.
//
// A read yields one JvmFrame per frame, top frame first: the JVMTI frame record and a key. The key
// names a FrameInfo, an immutable description of the frame's method location (class, method,
// source file, line) that the reader keeps for its whole life, so a snapshot captured on the hit
// thread can be formatted on another thread long after the hit thread resumed.
//
// Implementations may be used from several threads at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zuraradi::zuvo {

class EvalCallStack {
 public:
  // One frame of one read.
  struct JvmFrame {
    // As JVMTI GetStackTrace gave it; `method` is null once a scrubbing reader blanked the frame.
    jvmtiFrameInfo frame_info{};
    // The frame's FrameInfo in the reader that made the frame.
    int32_t frame_info_key = -1;
  };

  // The description of one method location. Never changed once the reader handed out its key.
  struct FrameInfo {
    std::string class_signature;   // "Lcom/x/Y;"; empty when unknown
    std::string class_generic;     // the class's generic signature; empty when it has none
    std::string method_name;       // empty when unknown
    std::string source_file_name;  // "Y.java"; empty when the class has no source attribute
    int32_t line_number = -1;      // -1 when unknown
  };

  virtual ~EvalCallStack() = default;

  // Reads the stack of `thread` (a suspended java.lang.Thread, or the calling thread at a
  // breakpoint) into `frames`, top frame first. `frames` is cleared first and stays empty when the
  // stack cannot be read.
  virtual void Read(jthread thread, std::vector<JvmFrame>* frames) = 0;

  // The description that `key` names. `key` must come from Read or InjectFrame of this reader; it
  // is not checked. The reference stays valid for the reader's life.
  virtual const FrameInfo& ResolveCallFrameKey(int32_t key) const = 0;

  // Keeps a copy of `frame_info` and returns its new key.
  virtual int32_t InjectFrame(const FrameInfo& frame_info) = 0;

  // The JVM has unloaded the compiled code of `method` at `code_address`: whatever the reader
  // keeps per method is dropped; keys already handed out stay valid. A reader that keeps nothing
  // per method ignores it.
  virtual void JvmtiOnCompiledMethodUnload(jmethodID /*method*/, const void* /*code_address*/) {}
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_
