// JvmEvalCallStack: the call-stack reader over JVMTI, with the cache that makes frame keys.
//
// Every distinct (method, location) pair is described once: the method's names and source file
// are fetched from JVMTI the first time the method shows up in a stack, its line table once per
// location, and repeated hits at one location reuse one key. Keys index the frame table, which
// only grows: records are appended, never moved or changed, and freed with the reader. An unload
// event drops the method's cached strings and locations, not the records already made. Prepare
// describes a pair before any read meets it, as a read would.
//
// Thread safety: Read runs on several hit threads at once; the read mutex serialises reads with
// each other and with unloads, the cache mutex guards the frame table and the method cache for
// every operation. Lock order: read mutex, then cache mutex.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVAL_CALL_STACK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVAL_CALL_STACK_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/eval_call_stack.h"

// The most frames one read returns (the innermost ones). Below 0 reads as 0.
VORNEL_DECLARE_int32(zuvo_max_stack_depth);

namespace zuraradi::zuvo {

class JvmEvalCallStack : public EvalCallStack {
 public:
  // What the reader keeps per method.
  struct MethodCache {
    std::string class_signature;
    std::string class_generic;
    std::string method_name;
    std::string source_file_name;
    std::map<jlocation, int32_t> locations;  // location -> key of its FrameInfo
  };

  JvmEvalCallStack() = default;
  JvmEvalCallStack(const JvmEvalCallStack&) = delete;
  JvmEvalCallStack& operator=(const JvmEvalCallStack&) = delete;

  void Read(jthread thread, std::vector<JvmFrame>* frames) override;
  const FrameInfo& ResolveCallFrameKey(int32_t key) const override;
  int32_t InjectFrame(const FrameInfo& frame_info) override;
  void JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address) override;

  // Describes a frame of `method` at `location` now, as a read that met it would, so that the
  // first read there finds its description made (a breakpoint's own frame, when it is set).
  void Prepare(jmethodID method, jlocation location);

  // The source line of `frame`: the line-table entry nearest at or before its location (the
  // earlier entry on ties; an entry after the location loses to any at or before it), or -1 for
  // a native method, missing line information or an empty table.
  static int32_t GetMethodLocationLineNumber(const jvmtiFrameInfo& frame);

  // The line that `location` has in a line table, as GetMethodLocationLineNumber chooses it;
  // -1 for an empty table.
  static int32_t LineOfLocation(const jvmtiLineNumberEntry* table, jint count, jlocation location);

 private:
  int32_t DecodeFrame(const jvmtiFrameInfo& frame);
  static void LoadMethodCache(jmethodID method, MethodCache* cache);

  core::Mutex read_mu_;
  mutable core::Mutex cache_mu_;
  std::vector<std::unique_ptr<FrameInfo>> frames_;  // guarded by cache_mu_; index = key
  std::map<jmethodID, MethodCache> methods_;        // guarded by cache_mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVAL_CALL_STACK_H_
