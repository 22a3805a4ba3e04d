/*
 * Captures call traces into plain frame buffers and turns them into owned JStackTrace objects.
 * GrabStackTrace has AsyncGetCallTraceCaller run the walker stored in the GetASGCT slot, and
 * TraceFromCallFrames trims the result and copies it into a JStackTrace; where the walker gives
 * nothing usable, JVMTI may supply the frames instead. NativeStackTrace fills the same buffer
 * layout with program counters, marked by their line number. Until the slot is filled, walker
 * calls return null.
 */
#include "vurevured/java/agent/stack_trace.h"

#include <ucontext.h>

#include <algorithm>

#include "core/debugging/stacktrace.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "util/hash/crc.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/startup_method_ids.h"

namespace vurevured_java_agent {

namespace {

using vornel::javaprofiler::kNativeFrameLineNumber;

constexpr int kMaxAsgctFrames = 256;
constexpr int kMaxUnwoundFrames = 256;
constexpr jint kMaxJvmtiFrames = 64;
constexpr jint kAsgctGcActive = -2;
constexpr jint kAsgctNotWalkableNotJava = -5;
constexpr jint kAsgctNotWalkableJava = -6;
constexpr jint kAsgctLowestCode = -16;
constexpr int kTraceTooFewFrames = -11;

// The JVM of a stored trace's class references, attached to the calling thread for as long as the
// object lives: a thread that had no JNI environment is attached as a daemon and detached again.
class ScopedJniAttach {
 public:
  explicit ScopedJniAttach(JavaVM* jvm) : jvm_(jvm) {
    void* env = nullptr;
    jint result = jvm_->GetEnv(&env, JNI_VERSION_1_2);
    if (result == JNI_OK) {
      env_ = static_cast<JNIEnv*>(env);
      return;
    }
    if (result == JNI_EDETACHED) {
      result = jvm_->AttachCurrentThreadAsDaemon(&env, nullptr);
      if (result == JNI_OK) {
        env_ = static_cast<JNIEnv*>(env);
        attached_ = true;
        return;
      }
    }
    error_ = result;
  }
  ~ScopedJniAttach() {
    // Only an attachment made here is undone; detaching a thread that was already attached would
    // take the JNI environment from code still using it.
    if (attached_) jvm_->DetachCurrentThread();
  }
  ScopedJniAttach(const ScopedJniAttach&) = delete;
  ScopedJniAttach& operator=(const ScopedJniAttach&) = delete;

  JNIEnv* env() const { return env_; }
  jint error() const { return error_; }

 private:
  JavaVM* jvm_;
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
  jint error_ = JNI_OK;
};

// Frames [first, end) of `trace` as JVMTI records, after `start_depth` frames and (when
// `skip_top_native`) the leading native frames.
JStackTrace* TraceFromCallFrames(jvmtiEnv* jvmti, JNIEnv* jni, const JVMPI_CallTrace& trace,
                                 int start_depth, bool skip_top_native, bool keep_class_refs) {
  const int count = std::min(trace.num_frames, kMaxAsgctFrames);
  int native = 0;
  if (skip_top_native) {
    while (native < count && trace.frames[native].lineno == kNativeFrameLineNumber) ++native;
  }
  // Native frames are counted from the top and start_depth is added to them: with 10 frames, 3
  // leading native ones and start_depth 2, first is 5 and frames 5 to 9 are copied. A start beyond
  // the end, or an error code in num_frames, gives an empty trace.
  const int first = start_depth + native;
  jvmtiFrameInfo frames[kMaxAsgctFrames];
  int n = 0;
  for (int i = std::max(first, 0); i < count; ++i, ++n) {
    frames[n].method = trace.frames[i].method_id;
    frames[n].location = static_cast<jlocation>(trace.frames[i].lineno);
  }
  return new JStackTrace(jvmti, jni, first < count ? n : 0, frames, keep_class_refs);
}

}  // namespace

ASGCTType& JStackTrace::GetASGCT() {
  static ASGCTType asgct = nullptr;
  return asgct;
}

JStackTrace::JStackTrace(jvmtiEnv* jvmti, JNIEnv* jni, int count, jvmtiFrameInfo* frames,
                         bool keep_class_refs) {
  // The JavaVM is stored rather than the JNIEnv, because an environment is valid only on its own
  // thread and the destructor may run on another. On failure the trace stays empty.
  const jint result = jni->GetJavaVM(&jvm_);
  if (result != JNI_OK) {
    LOG(ERROR) << "Failed to get JavaVM handle: " << result;
    jvm_ = nullptr;
    return;
  }
  frames_.reserve(count);
  FrameInfo scratch;
  for (int i = 0; i < count; ++i) {
    // A native frame's method_id holds a program counter, which must not reach JVMTI as a method
    // id.
    if (keep_class_refs && frames[i].location != kNativeFrameLineNumber) {
      AddJavaFrame(jvmti, jni, frames[i], &scratch);
    } else {
      frames_.push_back({frames[i].method, frames[i].location, kFakeClassRef});
    }
  }
}

void JStackTrace::AddJavaFrame(jvmtiEnv* jvmti, JNIEnv* jni, const jvmtiFrameInfo& frame,
                               FrameInfo* scratch) {
  jclass klass = nullptr;
  if (jvmti->GetMethodDeclaringClass(frame.method, &klass) != JVMTI_ERROR_NONE) {
    frames_.push_back({frame.method, frame.location, nullptr});
    return;
  }
  scratch->method_id = frame.method;
  scratch->location = frame.location;
  scratch->class_ref = jni->NewWeakGlobalRef(klass);
  if (scratch->class_ref == nullptr) {
    LOG(ERROR) << "Ran out of memory for a weak global ref!  Dropping frame to avoid future segv.";
  } else {
    frames_.push_back(*scratch);
  }
  // Freed per frame, so that local references do not pile up over a deep trace.
  jni->DeleteLocalRef(klass);
}

JStackTrace::~JStackTrace() {
  if (jvm_ == nullptr) return;
  bool has_refs = false;
  for (const FrameInfo& f : frames_) has_refs |= f.class_ref != kFakeClassRef;
  if (!has_refs) return;
  ScopedJniAttach attach(jvm_);
  JNIEnv* env = attach.env();
  if (env == nullptr) {
    LOG(ERROR) << "Failed to attach to the stored JVM to free class references " << attach.error();
    return;
  }
  for (const FrameInfo& f : frames_) {
    if (f.class_ref == kFakeClassRef || f.class_ref == nullptr) continue;
    if (!env->IsSameObject(f.class_ref, nullptr)) env->DeleteWeakGlobalRef(f.class_ref);
  }
}

// Passes keep_class_refs as false, so a failed asynchronous walk ends in null and the JVMTI
// fallback, with `thread`, is not reached.
JStackTrace* JStackTrace::GrabStackTrace(jvmtiEnv* jvmti, jobject thread, int start_depth,
                                         bool skip_top_native) {
  JNIEnv* jni = AgentHelperFunctions::CurrentJniEnv();
  if (jni == nullptr) {
    LOG(ERROR) << "No JNI environment associated with the current thread";
    return nullptr;
  }
  return GrabStackTrace(jvmti, jni, thread, start_depth, skip_top_native, false);
}

JStackTrace* JStackTrace::GrabStackTrace(jvmtiEnv* jvmti, JNIEnv* jni, jobject thread,
                                         int start_depth, bool skip_top_native,
                                         bool keep_class_refs) {
  AwaitStartupMethodIds();
  JVMPI_CallFrame buffer[kMaxAsgctFrames];
  JVMPI_CallTrace trace = {nullptr, 0, buffer};
  AsyncGetCallTraceCaller caller(jni, &trace);
  JVMPI_CallTrace* walked = caller.Call(0);
  // The garbage-collection case returns a non-null trace with error() at -2, so the error is
  // tested too; otherwise the fake frame would be taken for a real trace.
  if (walked != nullptr && caller.error() >= 0) {
    return TraceFromCallFrames(jvmti, jni, *walked, start_depth, skip_top_native,
                               keep_class_refs);
  }
  // These two codes end the attempt even with keep_class_refs. Other codes, and an error() of 0
  // from a missing walker or an empty walk, go on to JVMTI when class references are wanted.
  if (caller.error() == kAsgctNotWalkableNotJava || caller.error() == kAsgctNotWalkableJava ||
      !keep_class_refs) {
    LOG(ERROR) << "Failed to get the stack trace: " << caller.error();
    return nullptr;
  }
  jvmtiFrameInfo frames[kMaxJvmtiFrames];
  jint count = 0;
  const jvmtiError error =
      jvmti->GetStackTrace(thread, start_depth, kMaxJvmtiFrames, frames, &count);
  if (error != JVMTI_ERROR_NONE) {
    // At the VM's end (a program's daemon threads still calling in) every call fails so.
    if (error != JVMTI_ERROR_WRONG_PHASE) {
      LOG(ERROR) << "Failed to get the stack trace: " << static_cast<int>(error);
    }
    return nullptr;
  }
  return new JStackTrace(jvmti, jni, count, frames, true);
}

// Equal traces must hash alike, so class_ref is left out: two weak references to one class can
// differ in value. The CRC reads raw bytes, so method_id and location must stay the first members
// of FrameInfo, with no padding between them.
size_t JStackTrace::PtrHashFcn(const JStackTrace* trace) {
  const CRC* crc = CRC::Default(64, 0);
  uint64_t lo = 0;
  uint64_t hi = 0;
  crc->Empty(&lo, &hi);
  for (const FrameInfo& f : trace->frames_) {
    // The method id and the location: the first 16 bytes of the frame.
    crc->Extend(&lo, &hi, &f, sizeof(f.method_id) + sizeof(f.location));
  }
  CHECK(0 == hi);
  return static_cast<size_t>(lo);
}

// Compares the two fields that PtrHashFcn covers; change both functions together, or equal traces
// could get different hashes.
bool JStackTrace::PtrEqualityFcn(const JStackTrace* a, const JStackTrace* b) {
  if (a == b) return true;
  if (a->frames_.size() != b->frames_.size()) return false;
  for (size_t i = 0; i < a->frames_.size(); ++i) {
    if (a->frames_[i].method_id != b->frames_[i].method_id ||
        a->frames_[i].location != b->frames_[i].location) {
      return false;
    }
  }
  return true;
}

size_t JStackTrace::GetHash() const {
  static const Hash hash;
  return hash(this);
}

bool JStackTrace::IsEqualTo(const JStackTrace& other) const {
  static const Equal equal;
  return equal(this, &other);
}

AsyncGetCallTraceCaller::AsyncGetCallTraceCaller(JVMPI_CallTrace* trace)
    : AsyncGetCallTraceCaller(AgentHelperFunctions::CurrentJniEnv(), trace) {}

AsyncGetCallTraceCaller::AsyncGetCallTraceCaller(JNIEnv* jni, JVMPI_CallTrace* trace)
    : fake_trace_{nullptr, 1, &fake_frame_},
      trace_(trace),
      fake_frame_{-1, JStackTrace::GetFakeGCMethod()} {
  trace_->env_id = jni;
  trace_->num_frames = 0;
}

bool AsyncGetCallTraceCaller::IsCurrentThreadAttached() {
  return AgentHelperFunctions::CurrentJniEnv() != nullptr;
}

JVMPI_CallTrace* AsyncGetCallTraceCaller::Call(void* ucontext, int min_frames, int max_frames) {
  const ASGCTType asgct = JStackTrace::GetASGCT();
  if (asgct == nullptr) return nullptr;
  int expected = 0;
  // The exchange lets one call through in the object's lifetime, even when calls race. A missing
  // walker returns earlier and does not use up that call.
  if (!called_.compare_exchange_strong(expected, 1)) return nullptr;
  asgct(trace_, max_frames, ucontext);
  const jint count = trace_->num_frames;
  if (count > 0) {
    if (count >= min_frames) return trace_;
    // With min_frames 3 and 2 frames walked, error() becomes -11 and the caller gets null, though
    // the buffer still holds the 2 frames.
    error_ = kTraceTooFewFrames;
    return nullptr;
  }
  // A value under -16 is not recorded: -16 reaches error(), while -17 leaves it at 0.
  if (count < kAsgctLowestCode) return nullptr;
  error_ = count;
  if (count == kAsgctGcActive) {
    // The fake frame is copied into the caller's buffer (which holds max_frames >= 1 frames):
    // pointing the caller's trace at this object's frame would leave it dangling once the caller
    // is gone.
    trace_->env_id = fake_trace_.env_id;
    trace_->num_frames = fake_trace_.num_frames;
    trace_->frames[0] = fake_frame_;
    return trace_;
  }
  return nullptr;
}

JVMPI_CallTrace* AsyncGetCallTraceCaller::Call(int min_frames) {
  // The context is captured here, so the walk starts in this function. The caller's buffer must
  // have room for 256 frames, the depth the walker is given.
  ucontext_t context;
  if (getcontext(&context) != 0) return nullptr;
  return Call(&context, min_frames, kMaxAsgctFrames);
}

NativeStackTrace::NativeStackTrace(JVMPI_CallTrace* trace) : trace_(trace) {
  trace_->env_id = nullptr;
  trace_->num_frames = 0;
}

JVMPI_CallTrace* NativeStackTrace::Get(void* ucontext, int max_num_frames, int skip) {
  CHECK(max_num_frames > 0);
  void* pcs[kMaxUnwoundFrames];
  // Unwinds to the full local limit rather than max_num_frames, so that handler frames dropped
  // below do not use up the caller's room.
  int depth = core::GetStackTraceWithContext(pcs, kMaxUnwoundFrames, skip, ucontext, nullptr);
  if (depth < 0) return nullptr;
  // The walk passes the handler's frames, then the signal trampoline, before it reaches the
  // interrupted instruction. How many handler frames there are depends on who dispatches the
  // signal (a chaining or intercepting layer adds its own), so the trace starts at the
  // interrupted instruction itself whenever the walk found it.
  int first = 0;
  if (ucontext != nullptr) {
    const void* interrupted = reinterpret_cast<void*>(
        static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
    first = static_cast<int>(std::find(pcs, pcs + depth, interrupted) - pcs);
    if (first == depth) first = 0;
  }
  // With 40 addresses, the interrupted one at index 5 and max_num_frames 32, 35 remain and pcs[5]
  // to pcs[36] are stored.
  depth = std::min(depth - first, max_num_frames);
  trace_->num_frames = depth;
  for (int i = 0; i < depth; ++i) {
    trace_->frames[i].lineno = kNativeFrameLineNumber;
    // The program counter travels in the method id slot; the line number set above tells readers
    // to resolve it as native code.
    trace_->frames[i].method_id = reinterpret_cast<jmethodID>(pcs[first + i]);
  }
  return trace_;
}

namespace stack_converters {

JStackTrace* MakeStackTraceFromASGCT(jvmtiEnv* jvmti, JNIEnv* jni, JVMPI_CallTrace* trace,
                                     int skip, bool skip_top_native, bool keep_class_refs) {
  return TraceFromCallFrames(jvmti, jni, *trace, skip, skip_top_native, keep_class_refs);
}

}  // namespace stack_converters

}  // namespace vurevured_java_agent
